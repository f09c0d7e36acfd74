// The interpreter's diagnostics: hot-site statistics and their JSON, the boundary probe's watch
// list, rings, report and fatal trip, and the instruction-log marker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/psx_cycles.h"
#include "tests/interp/interpreter/harness.h"
#include "tests/support/mips_words.h"

using namespace mw;

namespace {

// Insists that the returned count equals the length of the text, so a writer that counts its
// terminator, or bytes it did not store, fails in each test that reads the report through here.
std::string hot_json()
{
    char buf[8192];
    const int n = dirty_ram_re954_json(buf, sizeof buf);
    EXPECT_EQ(n, static_cast<int>(std::string(buf).size()));
    return buf;
}

// Gives the entry of a site with no event so far. Its cur_frame is 4294967295, the largest 32-bit
// value, rather than 0, so an event in frame 0 still opens a new frame.
std::string idle(const char* name)
{
    // The trailing comma and newline belong to the entry, which lets the tests build a whole
    // report by joining entries in report order.
    return std::string("  \"") + name +
           "\": {\"max_per_frame\":0,\"cur_frame\":4294967295,\"cur_count\":0,\"history\":[]},\n";
}

// The probe's report with the host stack figures (which depend on the host) blanked.
std::string xprobe_json()
{
    char buf[1 << 16];
    const int n = dirty_ram_xprobe_json(buf, sizeof buf);
    std::string text(buf);
    EXPECT_EQ(n, static_cast<int>(text.size()));
    // Turns "stk":1234 into "stk":S. The key is six characters long, so the digits start at at +
    // 6. The key itself stays in the text, so the search has to resume one past it or it would
    // find the same place for good. The closing quote in the pattern keeps stk_kb_trip out of the
    // match.
    for (size_t at = text.find("\"stk\":"); at != std::string::npos; at = text.find("\"stk\":", at + 1)) {
        const size_t digits = at + 6;
        size_t end = digits;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            ++end;
        }
        text.replace(digits, end - digits, "S");
    }
    return text;
}

// Sends the events with the last argument alternating 0, 1, 0, 1. In the probe's report a 0
// appears as site 20 with a0 as its ds value, and a 1 as site 21 with v0.
void note_events(CPUState* ctx, uint32_t target, int events)
{
    for (int i = 0; i < events; ++i) {
        dirty_ram_xprobe_call_note(ctx, target, 0x80030010u, static_cast<uint8_t>(i & 1));
    }
}

}  // namespace

// ---- hot sites ----------------------------------------------------------------------------------

TEST(HotSites, JsonReport)
{
    // The events are plain function pointers, so their lambdas cannot capture and have to work
    // through the global counters and sites.
    struct Case {
        const char* name;
        void (*events)();
        std::string json;
    };
    const std::vector<Case> cases = {
        {"nothing seen", [] {},
         idle("reentry_interp_8001A954") + idle("dispatch_8001A954") + idle("dispatch_80046264")},
        {"three times in frame 10, then frame 11",
         [] {
             // Frame 10 stays open until the first event of frame 11 closes it. That moves its
             // count of 3 into max_per_frame and the history, stamped with the cycle count at
             // closing time, 123456, not the 0 that held while its events came in.
             s_frame_count = 10;
             for (int i = 0; i < 3; ++i) {
                 dirty_ram_hot_site_note(&g_site_dd954);
             }
             psx_cycle_count = 123456;
             s_frame_count = 11;
             dirty_ram_hot_site_note(&g_site_dd954);
         },
         idle("reentry_interp_8001A954") +
             "  \"dispatch_8001A954\": {\"max_per_frame\":3,\"cur_frame\":11,\"cur_count\":1,\"history\":"
             "[{\"f\":10,\"n\":3,\"cyc\":123456}]},\n" +
             idle("dispatch_80046264")},
        {"the re-entry and the second site",
         [] {
             // The second site gets one event in frame 2 and none later, so its frame is still
             // open at the end: the count is 1, but max_per_frame is 0 and the history empty,
             // since both change when a frame closes. The re-entry site closes frame 2 with one
             // event and frame 4 with two, both at cycle 9, and leaves frame 5 open.
             s_frame_count = 2;
             dirty_ram_hot_site_note(&g_site_interp);
             dirty_ram_hot_site_note(&g_site_dd264);
             psx_cycle_count = 9;
             s_frame_count = 4;
             dirty_ram_hot_site_note(&g_site_interp);
             dirty_ram_hot_site_note(&g_site_interp);
             s_frame_count = 5;
             dirty_ram_hot_site_note(&g_site_interp);
         },
         "  \"reentry_interp_8001A954\": {\"max_per_frame\":2,\"cur_frame\":5,\"cur_count\":1,\"history\":"
         "[{\"f\":2,\"n\":1,\"cyc\":9},{\"f\":4,\"n\":2,\"cyc\":9}]},\n" +
             idle("dispatch_8001A954") +
             "  \"dispatch_80046264\": {\"max_per_frame\":0,\"cur_frame\":2,\"cur_count\":1,\"history\":[]},\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sites noted by one case must be idle again in the next: the last case expects
        // dispatch_8001A954 untouched although the case before it used that site.
        harness::boot();
        psx_cycle_count = 0;
        c.events();
        EXPECT_EQ(hot_json(), c.json);
    }
}

TEST(HotSites, HistoryKeepsTheLast32FramesOldestFirst)
{
    harness::boot();
    // One event in each of the frames 0 to 39 closes 39 frames, 0 to 38, and leaves 39 open. With
    // room for 32 entries, the oldest one kept is frame 7.
    for (uint32_t f = 0; f < 40; ++f) {
        s_frame_count = f;
        psx_cycle_count = 100 + f;
        dirty_ram_hot_site_note(&g_site_dd264);
    }
    std::string history;
    // Each entry carries the cycle count of the frame after it, whose event closed it: frame 7
    // shows 100 + 7 + 1 = 108.
    for (uint32_t f = 7; f < 39; ++f) {
        history += (f == 7 ? "" : ",") + std::string("{\"f\":") + std::to_string(f) + ",\"n\":1,\"cyc\":" +
                   std::to_string(100 + f + 1) + "}";
    }
    EXPECT_EQ(hot_json(), idle("reentry_interp_8001A954") + idle("dispatch_8001A954") +
                              "  \"dispatch_80046264\": {\"max_per_frame\":1,\"cur_frame\":39,\"cur_count\":1,"
                              "\"history\":[" + history + "]},\n");
    // A small buffer: no history entry is begun with fewer than 96 bytes left, and nothing overruns.
    char small[200];
    // The count must be what was stored, unlike snprintf's result, which is the length a large
    // enough buffer would have needed. Being strictly below the size leaves a byte for the
    // terminator.
    const int n = dirty_ram_re954_json(small, sizeof small);
    EXPECT_LT(n, static_cast<int>(sizeof small));
    EXPECT_EQ(n, static_cast<int>(std::string(small).size()));
}

TEST(HotSites, ConfiguredAddressesReplaceTheDefaults)
{
    harness::boot();
    // The first address renames both the re-entry entry and the first dispatch entry, the second
    // one the last entry, so the report's keys follow the configuration.
    dirty_ram_hot_sites_set(0x80012340u, 0x80054320u);
    harness::load_code(0x80054320u, {jr(ra), nop});
    harness::load_code(DIRTY_HOT_SITE_B, {jr(ra), nop});
    CPUState ctx = harness::new_context();
    s_frame_count = 3;
    // This event comes from the interpreter's own dispatch, not from a direct call to the note
    // function. Both routines just return, so each run gives a site at most its entry to count.
    harness::run(&ctx, 0x80054320u);
    harness::run(&ctx, DIRTY_HOT_SITE_B);  // no longer a hot site
    EXPECT_EQ(hot_json(), idle("reentry_interp_80012340") + idle("dispatch_80012340") +
                              "  \"dispatch_80054320\": {\"max_per_frame\":0,\"cur_frame\":3,\"cur_count\":1,"
                              "\"history\":[]},\n");
}

// ---- boundary probe -----------------------------------------------------------------------------

TEST(Xprobe, WatchListFromTheEnvironment)
{
    harness::boot();
    // The list has to be in the environment before the first call-out, and it mixes the three
    // separators: comma, blank and semicolon.
    setenv("PSX_XPROBE_WATCH", "0x8001A954, 0x80046264;0x1234", 1);
    CPUState ctx = harness::new_context();
    dirty_ram_xprobe_call_note(&ctx, 0x80099000u, 0, 0);  // the first call-out reads the list
    ASSERT_EQ(dirty_ram_xprobe_watch_count(), 3);
    // Entries are kept as physical addresses, with the top three bits dropped: 0x8001A954 becomes
    // 0x0001A954.
    const uint32_t want[] = {0x0001A954u, 0x00046264u, 0x00001234u};
    for (int i = 0; i < 3; ++i) {
        uint32_t addr = 0;
        EXPECT_EQ(dirty_ram_xprobe_watch_get(i, &addr), 1);
        EXPECT_EQ(addr, want[i]);
    }
    // An index outside the list is refused before the output pointer is used, which is why null
    // can be passed here.
    EXPECT_EQ(dirty_ram_xprobe_watch_get(3, nullptr), 0);
    EXPECT_EQ(dirty_ram_xprobe_watch_get(-1, nullptr), 0);
    // The environment belongs to the whole process, so a list left behind could reach later tests.
    unsetenv("PSX_XPROBE_WATCH");
}

TEST(Xprobe, WatchListText)
{
    // Forty numbers, eight more than the list can hold.
    std::string many;
    for (int i = 1; i <= 40; ++i) {
        many += std::to_string(i) + " ";
    }
    struct Case {
        const char* name;
        const char* text;
        std::vector<uint32_t> want;
    };
    // A leading 0x means hexadecimal and a leading 0 octal, so 010 is 8. A bad item ends the parse
    // but keeps what came before it. Masking to 29 bits turns 0xA0001000 into 0x1000 and
    // 0xFFFFFFFF into 0x1FFFFFFF.
    const std::vector<Case> cases = {
        {"null", nullptr, {}},
        {"blanks only", " \t,; ", {}},
        {"stops at the first item that is not a number", "0x100 2 bogus 3", {0x100, 2}},
        {"the C prefixes", "0x10 010 10", {0x10, 8, 10}},
        {"physical addresses", "0xA0001000;0xFFFFFFFF", {0x00001000, 0x1FFFFFFF}},
        {"at most 32", many.c_str(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness::boot();
        // Starting from a filled list shows that null and blank text empty it, rather than leave
        // it as it was.
        dirty_ram_xprobe_watch_set("0x5 0x6");
        dirty_ram_xprobe_watch_set(c.text);  // replaces the list
        std::vector<uint32_t> got;
        uint32_t addr = 0;
        for (int i = 0; dirty_ram_xprobe_watch_get(i, &addr) != 0; ++i) {
            got.push_back(addr);
        }
        // The pointer, not the text, picks out the oversized case. Its last kept entry is 32, so
        // the surplus is dropped from the end and the first entries survive.
        if (c.text == many.c_str()) {
            ASSERT_EQ(got.size(), XPROBE_WATCH_MAX);
            EXPECT_EQ(got.back(), 32u);
        } else {
            EXPECT_EQ(got, c.want);
        }
    }
}

TEST(Xprobe, NothingWatchedRecordsNothingAndNeverTrips)
{
    harness::boot();
    unsetenv("PSX_XPROBE_WATCH");
    // With thresholds of 1 and no warm-up, a hundred events in one frame would trip at once if
    // their target were watched.
    dirty_ram_xprobe_arm(1, 1, 0);
    CPUState ctx = harness::new_context();
    s_frame_count = 9;
    note_events(&ctx, DIRTY_HOT_SITE_A, 100);
    EXPECT_EQ(g_xdet, nullptr);  // no ring is allocated for a probe that watches nothing
    EXPECT_EQ(g_xdet_seq, 0u);
    EXPECT_NE(xprobe_json().find("\"tripped\": 0"), std::string::npos);
}

TEST(Xprobe, UnwatchedTargetsAreIgnored)
{
    harness::boot();
    dirty_ram_xprobe_watch_set("0x8001A954");
    // Ten events are well over the armed count of 1, so the target's absence from the list is all
    // that holds them back.
    dirty_ram_xprobe_arm(1, 0, 0);
    CPUState ctx = harness::new_context();
    note_events(&ctx, 0x80046264u, 10);
    EXPECT_EQ(g_xdet_seq, 0u);
}

TEST(Xprobe, FrameTripWaitsForTheSixthEventAndTheWarmUp)
{
    harness::boot();
    dirty_ram_xprobe_watch_set("0x8001A954");
    CPUState ctx = harness::new_context();
    // The arguments are the frame threshold, the stack threshold and the warm-up frame. Twenty
    // events exceed 5, but frame 50 lies before frame 100.
    dirty_ram_xprobe_arm(5, 0, 100);
    s_frame_count = 50;  // before the warm-up: never
    note_events(&ctx, DIRTY_HOT_SITE_A, 20);
    dirty_ram_xprobe_arm(5, 0, 0);
    // A new frame restarts the count, so the twenty earlier events do not add to these five. Five
    // equals the threshold and a trip needs more. The report gives the current frame as trip_frame
    // even while tripped is 0.
    s_frame_count = 200;
    note_events(&ctx, DIRTY_HOT_SITE_A, 5);
    EXPECT_NE(xprobe_json().find("\"tripped\": 0, \"trip_frame\": 200"), std::string::npos);
}

TEST(XprobeDeathTest, FrameTripHaltsOnTheSixthEventThroughTheFatalStop)
{
    harness::boot();
    setenv("PSX_XPROBE_WATCH", "0x8001A954", 1);
    setenv("PSX_XPROBE_FRAME_TRIP", "5", 1);
    CPUState ctx = harness::new_context();
    s_frame_count = 3;
    // The statement runs in a child process, so the halt does not end the test program. The target
    // is the 0xA0000000 mirror of the watched address, which matches because physical addresses
    // are compared. If the sixth event returned, the child would reach the end of the statement
    // without exiting, and that fails the test.
    EXPECT_EXIT(
        {
            note_events(&ctx, 0xA001A954u, 5);
            std::fprintf(stderr, "five events passed\n");
            note_events(&ctx, 0xA001A954u, 1);
            std::fprintf(stderr, "the sixth passed\n");
        },
        testing::ExitedWithCode(1),
        "five events passed\n.*xprobe: interp<->compiled boundary onset trip \\(per-frame crossings/host-stack over "
        "armed threshold");
    unsetenv("PSX_XPROBE_WATCH");
    unsetenv("PSX_XPROBE_FRAME_TRIP");
}

TEST(Xprobe, JsonReport)
{
    harness::boot();
    dirty_ram_xprobe_watch_set("0x8001A954");
    CPUState ctx = harness::new_context();
    // Different values in a0 and v0 show which of them a record takes as ds.
    ctx.gpr[a0] = 0x11;
    ctx.gpr[v0] = 0x22;
    ctx.gpr[sp] = 0x801FFF00u;
    ctx.gpr[ra] = 0x80030010u;
    i_stat = 0x1;
    i_mask = 0x5;
    s_frame_count = 7;
    psx_cycle_count = 1000;
    dirty_ram_xprobe_call_note(&ctx, 0x8001A954u, 0x80030010u, 0);
    // The first event with a nonzero depth sets first_depth_frame and first_depth_cycle, here 7
    // and 1100, and they stay after the depth falls back to 0.
    g_mixed_depth = 2;
    psx_cycle_count = 1100;
    dirty_ram_xprobe_call_note(&ctx, 0x8001A954u, 0x80030010u, 1);
    g_mixed_depth = 0;
    s_frame_count = 8;
    psx_cycle_count = 1500;
    dirty_ram_xprobe_call_note(&ctx, 0x8001A954u, 0x80030010u, 0);
    psx_cycle_count = 1600;

    // Builds one expected record. The interrupt registers appear in the detail records but not in
    // the watched ones.
    const auto rec = [](const char* sep, int f, int cyc, const char* op, int site, const char* ds, int d,
                        bool irq) {
        std::string s = std::string(sep) + "{\"f\":" + std::to_string(f) + ",\"cyc\":" + std::to_string(cyc) +
                        ",\"op\":\"" + op + "\",\"site\":" + std::to_string(site) +
                        ",\"src\":\"0x80030010\",\"tgt\":\"0x8001A954\",\"ds\":\"" + ds +
                        "\",\"sp\":\"0x801FFF00\",\"ra\":\"0x80030010\",\"d\":" + std::to_string(d) + ",\"stk\":S";
        return s + (irq ? ",\"ist\":\"0x1\",\"imk\":\"0x5\"}" : "}");
    };
    const auto records = [&](const char* op, bool irq) {
        return rec("", 7, 1000, op, 20, "0x00000011", 0, irq) + rec(",", 7, 1100, op, 21, "0x00000022", 2, irq) +
               rec(",", 8, 1500, op, 20, "0x00000011", 0, irq);
    };
    // A summary's cyc runs from the first event of its frame to the closing: 1500 - 1000 = 500 for
    // frame 7, closed by the event in frame 8, and 1600 - 1500 = 100 for frame 8, closed by the
    // report itself.
    const std::string want =
        "{\n    \"tripped\": 0, \"trip_frame\": 8, \"mixed_depth_now\": 0,\n"
        "    \"first_depth_frame\": 7, \"first_depth_cycle\": 1100,\n"
        "    \"frame_trip\": 0, \"stk_kb_trip\": 0, \"warmup\": 0,\n"
        "    \"watched\": [" + records("RES", false) + "],\n"
        "    \"summary\": [{\"f\":7,\"cr\":2,\"a954\":2,\"dmax\":2,\"stk\":S,\"cyc\":500},"
        "{\"f\":8,\"cr\":1,\"a954\":1,\"dmax\":0,\"stk\":S,\"cyc\":100}],\n"
        "    \"detail\": [" + records("?", true) + "]\n  }";
    EXPECT_EQ(xprobe_json(), want);
    // Each report closes the frame being accumulated once more.
    EXPECT_EQ(g_xsum_seq, 2u);
    // Reading the report changes state: this second call appends a summary although no event came
    // in between.
    xprobe_json();
    EXPECT_EQ(g_xsum_seq, 3u);
}

TEST(Xprobe, DetailStartsShortlyBeforeTheCurrentFrame)
{
    harness::boot();
    dirty_ram_xprobe_watch_set("0x8001A954");
    CPUState ctx = harness::new_context();
    s_frame_count = 1;
    // Of these 40 records the detail shows the last 24, followed by the three of frame 2.
    note_events(&ctx, DIRTY_HOT_SITE_A, 40);
    s_frame_count = 2;
    note_events(&ctx, DIRTY_HOT_SITE_A, 3);
    const std::string json = xprobe_json();
    // The watched and summary arrays also hold objects that begin with an f field, so the text is
    // cut at the detail array before they are counted.
    const std::string detail = json.substr(json.find("\"detail\": ["));
    std::string frames;
    for (size_t at = detail.find("{\"f\":"); at != std::string::npos; at = detail.find("{\"f\":", at + 1)) {
        // Takes a single character after the five-character key, so the frame numbers in this test
        // must have one digit.
        frames += detail[at + 5];
    }
    EXPECT_EQ(frames, std::string(24, '1') + "222");
}

// ---- instruction-log marker -------------------------------------------------------------------------

TEST(LogMarker, WritesOneTaggedRecordUnlessTheLogIsFrozen)
{
    harness::boot();
    s_frame_count = 77;
    g_insn_log_frozen = 0;
    g_dirty_ram_insn_log_seq = 5;
    // A leftover value that must be gone afterwards, since the marker itself supplies no sp.
    g_dirty_ram_insn_log.sp = 0x1234;
    EXPECT_EQ(dirty_ram_log_marker(0x80010000u, 0xCAFE, 60), 77u);
    // The record carries the sequence number from before the increment: 5 in the record, 6 in the
    // counter.
    EXPECT_EQ(g_dirty_ram_insn_log.seq, 5u);
    EXPECT_EQ(g_dirty_ram_insn_log_seq, 6u);
    EXPECT_EQ(g_dirty_ram_insn_log.pc, 0x80010000u);
    EXPECT_EQ(g_dirty_ram_insn_log.insn, 0xCAFEu);
    EXPECT_EQ(g_dirty_ram_insn_log.frame, 77u);
    EXPECT_EQ(g_dirty_ram_insn_log.transferred, 4u);
    EXPECT_EQ(g_dirty_ram_insn_log.sp, 0u);  // the record is cleared first

    // While frozen, the call returns 1 instead of the frame, and both the counter and the earlier
    // record stay as they were.
    g_insn_log_frozen = 1;
    EXPECT_EQ(dirty_ram_log_marker(0x80020000u, 1, 57), 1u);
    EXPECT_EQ(g_dirty_ram_insn_log_seq, 6u);
    EXPECT_EQ(g_dirty_ram_insn_log.pc, 0x80010000u);
}
