// The debug commands over overlays, dirty RAM and the profilers over the loopback: every reply of
// the family is JSON; switches, windows and limits behave at their edges; the region dump writes
// one file per distinct region; the function-trace dumps honour what the ring still holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "debug/debug_handlers_ovl.h"
#include "debug/fn_trace.h"
#include "debug/parity_trace.h"
#include "interp/dirty_ram_interp.h"
#include "interp/dirty_ram_watch.h"
#include "overlay/overlay_dispatch.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/text_guard.h"
#include "tests/debug/server/debug_harness.h"

namespace overlay_profiler_test {

using debug_test::Json;
using debug_test::hex8;
namespace fs = std::filesystem;

// Puts the process-wide switches, logs and windows these tests change back to their idle values.
// Without it, a log left frozen or a window left armed by one test would alter the counts another
// one expects.
void reset_state()
{
    g_event_step_conservative = 0;
    dirty_ram_text_guard_reset_for_test();
    overlay_loader_native_block_clear();
    dirty_ram_watch_reset_for_test();
    g_insn_log_frozen = 0;
    g_dirty_ram_insn_log = {};
    g_dirty_ram_insn_log_seq = 0;
    g_callret_lo = g_callret_hi = 0;
    g_callret_seq = 0;
    parity_trace_reset_for_test();
}

// Resets the globals before the base fixture sets up and again after it has torn down, so they are
// not changed under a running server and nothing is left for later tests in the same process.
class OverlayProfilerTest : public debug_test::ServerTest {
protected:
    void SetUp() override
    {
        reset_state();
        ServerTest::SetUp();
    }
    void TearDown() override
    {
        ServerTest::TearDown();
        reset_state();
    }
};

// A broad check that no command of the family fails when sent with nothing but an id: optional
// arguments must have defaults, and the reply must carry the id back.
TEST_F(OverlayProfilerTest, EveryCommandOfTheFamilyAnswersJsonWithItsId)
{
    // The order matters a little: the on and off switches run in pairs and "off" comes last, so
    // native execution is disabled once the loop ends.
    for (const char* cmd :
         {"phase_profile", "starv_ring", "phase_hot", "xlate", "parity_dump", "parity_ctl", "devtrace_dump",
          "devtrace_ctl", "stack_profile", "xprobe", "xprobe_arm", "xprobe_watch", "ce_profile", "kernel_bless",
          "dirty_ram_stats", "dirty_ram_unsupported", "dirty_block_log", "dirty_flow_log", "dirty_insn_log",
          "dirty_insn_dump_file", "dirty_block_dump_file", "fn_filter", "fn_disable", "fn_clear", "fn_stats",
          "fn_entry_dump", "fn_entry_tail", "fn_exit_dump", "overlay_dump", "overlay_loader_status",
          "overlay_candidates", "overlay_native_ring", "overlay_irq_suppress_on", "overlay_irq_suppress_off",
          "overlay_irq_ratelimit", "event_ring_dump", "event_ring_tail", "event_ring_clear", "overlay_diff_on",
          "overlay_diff_off", "overlay_shadow_dump", "overlay_shadow_detail", "overlay_fp_dump", "dirty_insn_gate",
          "insn_freeze", "insn_freeze_status", "insn_freeze_target", "s3_smear_watch", "callret_watch",
          "insn_freeze_snapshot", "ra_load_watch", "overlay_native_on", "overlay_native_off", "overlay_native_block",
          "overlay_cps_probe", "overlay_capture_dump", "autocompile_status", "autocompile_run", "overlay_rescan"}) {
        const Json r = ask(std::string("{\"cmd\":\"") + cmd + "\",\"id\":41}");
        EXPECT_EQ(r["id"].number, 41) << cmd;
        EXPECT_TRUE(r["ok"].boolean) << cmd;
    }
    // The event-granularity switch refuses a request without its mode and changes nothing.
    g_event_step_conservative = 1;
    const Json r = ask("{\"cmd\":\"overlay_native_event_granularity\",\"id\":2}");
    // The flag was set to 1 beforehand, away from its idle value of 0, so a handler that applied a
    // default mode before refusing would be caught.
    EXPECT_FALSE(r["ok"].boolean);
    EXPECT_EQ(r["error"].text, "missing mode (conservative|normal)");
    EXPECT_EQ(g_event_step_conservative, 1);
    // The loop above has flipped these loader settings, and reset_state does not cover them, so
    // the test restores them itself.
    overlay_loader_set_native_exec(1);
    overlay_loader_set_diff_mode(0);
    overlay_loader_set_irq_suppress(0, 0);
}

// The mode is compared exactly. Another case or a trailing space does not produce an error; it
// selects normal, and the reply says which mode was taken.
TEST_F(OverlayProfilerTest, EventGranularityIsConservativeOnlyForTheExactWord)
{
    const struct {
        const char* mode;
        int flag;
        const char* reply;
    } cases[] = {{"conservative", 1, "conservative"}, {"Conservative", 0, "normal"}, {"normal", 0, "normal"},
                 {"conservative ", 0, "normal"}};
    for (const auto& c : cases) {
        // Starts from the opposite of the expected flag, so the check passes only if the request
        // really wrote it.
        g_event_step_conservative = 1 - c.flag;
        const Json r = ask(std::string("{\"cmd\":\"overlay_native_event_granularity\",\"mode\":\"") + c.mode + "\"}");
        EXPECT_TRUE(r["ok"].boolean) << c.mode;
        EXPECT_EQ(r["event_granularity"].text, c.reply) << c.mode;
        EXPECT_EQ(g_event_step_conservative, c.flag) << c.mode;
    }
}

// Follows the dump from the dirty bitmap to the files: neighbouring dirty pages join into one
// region, each region is named by the checksum of its bytes, and equal regions therefore share a
// file.
TEST_F(OverlayProfilerTest, OverlayDumpWritesOneFilePerDistinctDirtyRegion)
{
    // No dirty page: an empty list and no folder.
    Json r = ask("{\"cmd\":\"overlay_dump\",\"dir\":\"ovl\"}");
    EXPECT_EQ(r["regions"].type, Json::Array);
    EXPECT_TRUE(r["regions"].items.empty());
    // The folder is created only when there is something to write.
    EXPECT_FALSE(fs::exists(dir_.path() / "ovl"));

    // Pages 160-161 and 300-301 hold the same bytes; page 100 lies below the default start.
    uint8_t* ram = memory_get_ram_ptr();
    // Fills two pages at 0xA0000 and two at 0x12C000 with the same pattern. Equal contents at
    // different addresses are what lets the test tell one file per content from one file per
    // region.
    for (uint32_t i = 0; i < 8192; ++i) {
        ram[160 * 4096 + i] = uint8_t(i * 7);
        ram[300 * 4096 + i] = uint8_t(i * 7);
    }
    ram[100 * 4096] = 0x11;
    uint32_t words[16] = {};
    // One bit per 4096-byte page, 32 pages to a word: page 160 is bit 0 of word 5 and page 301 is
    // bit 13 of word 9. Sixteen words cover 512 pages, which is 2 MB.
    for (uint32_t p : {100u, 160u, 161u, 300u, 301u}) {
        words[p / 32] |= 1u << (p % 32);
    }
    dirty_ram_set_bitmap_words(words, 16);

    r = ask("{\"cmd\":\"overlay_dump\",\"dir\":\"ovl/deep\"}");
    // Five pages are marked, but page 100 is below the default start and the other four form two
    // adjacent pairs, so two regions remain.
    ASSERT_EQ(r["regions"].items.size(), 2u);
    const Json& a = r["regions"][0];
    const Json& b = r["regions"][1];
    EXPECT_EQ(a["addr"].text, "0x000A0000");
    EXPECT_EQ(b["addr"].text, "0x0012C000");
    EXPECT_EQ(a["size"].number, 8192);
    EXPECT_EQ(a["crc32"].text, b["crc32"].text);
    EXPECT_EQ(a["file"].text, b["file"].text);
    // The file name is the checksum text without its "0x" prefix. That is why the two regions,
    // with equal checksums, name the same file.
    EXPECT_EQ(a["file"].text, a["crc32"].text.substr(2) + ".bin");
    const fs::path file = dir_.path() / "ovl" / "deep" / a["file"].text;
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 8192u);
    // Counts the directory entries: the second region must reuse the first one's file and not add
    // another.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() / "ovl" / "deep"), fs::directory_iterator{}), 1);

    // "lo" moves the first page: from page 256 only the second region is left; from 0 page 100 joins.
    r = ask("{\"cmd\":\"overlay_dump\",\"dir\":\"ovl\",\"lo\":\"0x100000\"}");
    // 0x100000 is page 256, which lies after pages 160-161 and before 300-301.
    ASSERT_EQ(r["regions"].items.size(), 1u);
    EXPECT_EQ(r["regions"][0]["addr"].text, "0x0012C000");
    r = ask("{\"cmd\":\"overlay_dump\",\"dir\":\"ovl\",\"lo\":\"0\"}");
    ASSERT_EQ(r["regions"].items.size(), 3u);
    // Regions are listed by ascending address, so page 100, at 0x64000, comes first.
    EXPECT_EQ(r["regions"][0]["addr"].text, "0x00064000");

    // A folder outside the diagnostics folder is refused.
    r = ask("{\"cmd\":\"overlay_dump\",\"dir\":\"../escape\"}");
    EXPECT_FALSE(r["ok"].boolean);
    // Emulated RAM outlives the test, so the bytes written above are zeroed again.
    std::memset(ram + 100 * 4096, 0, 4096);
    std::memset(ram + 160 * 4096, 0, 8192);
    std::memset(ram + 300 * 4096, 0, 8192);
}

// The list has 64 places, shows masked addresses in the order they were added, and ignores
// whatever arrives once it is full.
TEST_F(OverlayProfilerTest, NativeBlockListKeepsSixtyFourAddresses)
{
    // One address more than the list can take. The 65th is dropped without pushing out an older
    // one, so entry 63 is still the 64th address sent.
    for (uint32_t i = 0; i < 65; ++i) {
        ask("{\"cmd\":\"overlay_native_block\",\"addr\":\"" + hex8(0x80100000u + i * 4) + "\"}");
    }
    Json r = ask("{\"cmd\":\"overlay_native_block\",\"addr\":\"0x80100000\"}");  // a duplicate
    EXPECT_EQ(r["count"].number, 64);
    ASSERT_EQ(r["blocked"].items.size(), 64u);
    EXPECT_EQ(r["blocked"][0].text, "0x00100000");
    EXPECT_EQ(r["blocked"][63].text, hex8(0x00100000u + 63 * 4));

    r = ask("{\"cmd\":\"overlay_native_block\",\"clear\":1,\"addr\":\"0x80200000\"}");
    // Clearing happens before the address in the same request is added; the other way round the
    // list would come back empty.
    EXPECT_EQ(r["count"].number, 1);
    ASSERT_EQ(r["blocked"].items.size(), 1u);
    EXPECT_EQ(r["blocked"][0].text, "0x00200000");
    EXPECT_EQ(r["hits"].number, 0);
}

// Walks the window through its states: armed, refused, replaced by an empty one, and disarmed in
// two ways. Each step begins with the window the previous one left.
TEST_F(OverlayProfilerTest, CallReturnWindowRules)
{
    Json r = ask("{\"cmd\":\"callret_watch\",\"lo\":\"0x80010000\",\"hi\":\"0x80020000\"}");
    EXPECT_TRUE(r["armed"].boolean);
    // The note is filled in only for the unusual cases, so an ordinary arming has none.
    EXPECT_EQ(r["note"].type, Json::Null);

    // "lo" alone is refused and the window stays.
    r = ask("{\"cmd\":\"callret_watch\",\"lo\":\"0x80030000\"}");
    EXPECT_FALSE(r["ok"].boolean);
    EXPECT_EQ(r["error"].text, "lo without hi");
    // The refusal still reports the window in force, and the globals below confirm that it was not
    // touched. The bounds keep their segment bits and are not masked.
    EXPECT_TRUE(r["armed"].boolean);
    EXPECT_EQ(r["lo"].text, "0x80010000");
    EXPECT_EQ(g_callret_lo, 0x80010000u);
    EXPECT_EQ(g_callret_hi, 0x80020000u);

    // Records show oldest first, at most the 64 the ring holds.
    g_callret_seq = 70;
    // Puts 70 records into 64 slots, so sequences 64 to 69 overwrite 0 to 5. The cycle field holds
    // the sequence, which makes the order visible: the dump must run from 6 to 69.
    for (uint32_t s = 0; s < 70; ++s) {
        g_callret_ring[s % CALLRET_RING_SIZE] = {};
        g_callret_ring[s % CALLRET_RING_SIZE].site = 0x80010000u + s * 4;
        g_callret_ring[s % CALLRET_RING_SIZE].cycle = s;
    }
    // A request without bounds only reads; it leaves the window and the records as they are.
    r = ask("{\"cmd\":\"callret_watch\"}");
    EXPECT_EQ(r["total"].number, 70);
    ASSERT_EQ(r["entries"].items.size(), 64u);
    EXPECT_EQ(r["entries"][0]["cyc"].number, 6);
    EXPECT_EQ(r["entries"][63]["pc"].text, hex8(0x80010000u + 69 * 4));

    // An empty window is set but records nothing.
    r = ask("{\"cmd\":\"callret_watch\",\"lo\":\"0x80020000\",\"hi\":\"0x80010000\"}");
    // The request itself succeeds, since the window was stored; only "armed" and the note say that
    // nothing will be recorded.
    EXPECT_TRUE(r["ok"].boolean);
    EXPECT_FALSE(r["armed"].boolean);
    EXPECT_EQ(r["note"].text, "empty window (hi <= lo) - NOT recording");
    // Setting a window starts the records afresh, so the sequence falls from 70 to 0.
    EXPECT_EQ(g_callret_seq, 0u);
    EXPECT_FALSE(callret_armed());

    // "lo":0 alone disarms with the legacy note; "disarm" disarms outright.
    ask("{\"cmd\":\"callret_watch\",\"lo\":\"0x80010000\",\"hi\":\"0x80020000\"}");
    // A zero low bound is the one case where "lo" may come without "hi"; any other value alone is
    // refused, as shown above.
    r = ask("{\"cmd\":\"callret_watch\",\"lo\":0}");
    EXPECT_TRUE(r["ok"].boolean);
    EXPECT_FALSE(r["armed"].boolean);
    EXPECT_EQ(r["note"].text, "disarmed (legacy lo=0 spelling; prefer disarm=true)");
    EXPECT_EQ(g_callret_hi, 0u);
    ask("{\"cmd\":\"callret_watch\",\"lo\":\"0x80010000\",\"hi\":\"0x80020000\"}");
    // The disarm flag wins over bounds given in the same request, which would otherwise have armed
    // the window again.
    r = ask("{\"cmd\":\"callret_watch\",\"disarm\":1,\"lo\":\"0x80010000\",\"hi\":\"0x80020000\"}");
    EXPECT_FALSE(r["armed"].boolean);
    EXPECT_FALSE(callret_armed());
}

// Each case arms the freeze, enters the address a set number of times and notes which entry froze
// the log. An nth of 0 means count only and never freeze.
TEST_F(OverlayProfilerTest, InstructionLogFreezesAtTheNthEntry)
{
    const struct {
        int nth;
        int entries;
        int frozen_after;  // entry that froze the log, 0 never
    } cases[] = {{0, 5, 0}, {1, 3, 1}, {3, 5, 3}};
    for (const auto& c : cases) {
        // Arming also clears the count and the frozen flag left by the previous case, so the cases
        // do not depend on each other.
        Json r = ask("{\"cmd\":\"insn_freeze\",\"addr\":\"0x80123450\",\"nth\":" + std::to_string(c.nth) + "}");
        EXPECT_EQ(r["freeze_addr"].text, "0x00123450");
        EXPECT_EQ(r["nth"].number, c.nth);
        int froze_at = 0;
        for (int e = 1; e <= c.entries; ++e) {
            dirty_ram_insn_freeze_note(0x80123454u);  // another address never counts
            // The address was armed as 0x80123450 and is matched by its physical form, so this
            // alias counts as one entry per round.
            dirty_ram_insn_freeze_note(0xA0123450u);
            if (froze_at == 0 && g_insn_log_frozen != 0) {
                froze_at = e;
            }
        }
        EXPECT_EQ(froze_at, c.frozen_after) << c.nth;
        // While frozen, the log takes no record.
        const uint64_t seq = g_dirty_ram_insn_log_seq;
        dirty_ram_log_marker(0x80010000u, 1, 56);
        // A marker moves the sequence on by one while the log runs and by nothing once it is
        // frozen.
        EXPECT_EQ(g_dirty_ram_insn_log_seq, seq + (c.frozen_after != 0 ? 0 : 1)) << c.nth;
        r = ask("{\"cmd\":\"insn_freeze_status\"}");
        // Freezing does not stop the counting: with nth 1 the log freezes at the first entry, yet
        // the count goes on to 3.
        EXPECT_EQ(r["count"].number, c.entries) << c.nth;
        EXPECT_EQ(r["frozen"].number, c.frozen_after != 0 ? 1 : 0) << c.nth;
        EXPECT_EQ(r["insn_log_seq"].number, double(g_dirty_ram_insn_log_seq));
    }
    // Re-arming clears the count and the frozen flag.
    const Json r = ask("{\"cmd\":\"insn_freeze\"}");
    EXPECT_EQ(r["freeze_addr"].text, "0x00123450");
    // Without arguments the address is kept from the last request but nth is not: it goes back to
    // 1, although the last case had set 3.
    EXPECT_EQ(r["nth"].number, 1);
    EXPECT_EQ(g_insn_log_frozen, 0);
    EXPECT_EQ(g_insn_freeze_count, 0u);
}

// Both captures must list a full register set even before anything has been caught; "valid" at 0
// is what marks the zeros as not captured.
TEST_F(OverlayProfilerTest, RegisterCapturesListAllThirtyTwoRegisters)
{
    for (const char* cmd : {"insn_freeze_snapshot", "ra_load_watch"}) {
        const Json r = ask(std::string("{\"cmd\":\"") + cmd + "\"}");
        ASSERT_EQ(r["regs"].type, Json::Object) << cmd;
        EXPECT_EQ(r["regs"].fields.size(), 32u) << cmd;
        EXPECT_EQ(r["regs"]["fp"].text, "0x00000000") << cmd;
        EXPECT_EQ(r["valid"].number, 0) << cmd;
    }
    Json r = ask("{\"cmd\":\"s3_smear_watch\",\"lo\":\"0x100\",\"hi\":\"0x200\"}");
    EXPECT_TRUE(r["armed"].boolean);
    EXPECT_EQ(r["excl"].text, "0x00000000");
    r = ask("{\"cmd\":\"s3_smear_watch\",\"lo\":\"0x300\"}");
    // The high bound is not carried over from the request before. It becomes 0, so the window is
    // empty and the watch is not armed.
    EXPECT_FALSE(r["armed"].boolean);
    EXPECT_EQ(r["hi"].text, "0x00000000");
}

TEST_F(OverlayProfilerTest, PhaseHotKeepsTheTopEntriesInOrder)
{
    for (const char* set : {"s", "static", "native", "x"}) {
        for (int top : {0, 1, 100}) {
            const Json r =
                ask(std::string("{\"cmd\":\"phase_hot\",\"set\":\"") + set + "\",\"top\":" + std::to_string(top) + "}");
            // In these requests a set name starting with "s" selects the static table, and the
            // others, the unknown "x" included, select native.
            EXPECT_EQ(r["set"].text, set[0] == 's' ? "static" : "native");
            // Only an upper bound is checked, because the number of entries depends on what has
            // been profiled. A top of 0 is treated as 1, and 100 is cut to 64.
            EXPECT_LE(r["top"].items.size(), top <= 1 ? 1u : 64u);
        }
    }
    // Selection: ties keep their scan order; a new entry displaces the last only when larger.
    PhaseHotSlot slots[] = {{0x10, 5}, {0, 99}, {0x20, 7}, {0x30, 5}, {0x40, 5}, {0x50, 6}, {0x60, 1}};
    PhaseHotSlot out[64];
    // With room for three, 0x20, 0x10 and 0x30 fill the list. 0x40 only ties with the last count
    // of 5 and is dropped, then 0x50 with 6 pushes out 0x30. The slot with address 0 counts as
    // unused, so its 99 is skipped.
    const int n = phase_hot_select(slots, 7, 3, out);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(out[0].addr, 0x20u);
    EXPECT_EQ(out[1].addr, 0x50u);
    EXPECT_EQ(out[2].addr, 0x10u);
    EXPECT_EQ(phase_hot_select(slots, 7, 0, out), 1);
    EXPECT_EQ(out[0].addr, 0x20u);
    // Six and not seven, because the unused slot is left out. The three entries with count 5 stay
    // in scan order behind 0x50, which puts 0x30 at index 3.
    EXPECT_EQ(phase_hot_select(slots, 7, 100, out), 6);
    EXPECT_EQ(out[5].addr, 0x60u);
    EXPECT_EQ(out[3].addr, 0x30u);
}

// Uses the test seam to place records at high sequence numbers, so the ring looks long since
// wrapped without 300,000 calls having to be traced.
TEST_F(OverlayProfilerTest, FunctionTraceDumpsShowWhatTheRingStillHolds)
{
    Json r = ask("{\"cmd\":\"fn_stats\"}");
    EXPECT_EQ(r["entry_total"].number, 0);
    EXPECT_EQ(r["entry_capacity"].number, 262144);
    EXPECT_EQ(r["filter_hi"].text, "0xFFFFFFFF");
    EXPECT_EQ(r["active"].number, 0);

    // Sequence 300,000 written: the default window starts at the oldest sequence kept.
    FnEntryRecord e = {};
    e.seq = 300000;
    e.func = 0x80045000u;
    e.exit_seq = 7;
    fn_trace_test_put_entry(e);
    FnEntryRecord before = {};
    before.seq = 299999;
    before.func = 0x80046000u;
    // The older record goes in second on purpose: the total must stay one past the highest
    // sequence, 300001, and not fall back.
    fn_trace_test_put_entry(before);
    r = ask("{\"cmd\":\"fn_entry_dump\",\"addr_lo\":\"80045000\",\"addr_hi\":\"80045004\"}");
    EXPECT_EQ(r["total"].number, 300001);
    // The ring keeps the last 262144 sequences, so the oldest is 300001 - 262144 = 37857, and a
    // dump without a lower bound starts there.
    EXPECT_EQ(r["oldest"].number, 300001 - 262144);
    EXPECT_EQ(r["seq_lo"].number, 300001 - 262144);
    // The address window admits only the record at 0x80045000; the one at 0x80046000 is held by
    // the ring but filtered out.
    ASSERT_EQ(r["entries"].items.size(), 1u);
    EXPECT_EQ(r["entries"][0]["seq"].number, 300000);
    EXPECT_EQ(r["entries"][0]["exit_seq"].number, 7);

    r = ask("{\"cmd\":\"fn_entry_tail\",\"count\":5}");
    ASSERT_EQ(r["entries"].items.size(), 2u);  // only the slots that still hold their sequence
    // A tail is listed oldest first, so sequence 299999 comes before 300000.
    EXPECT_EQ(r["entries"][0]["func"].text, "0x80046000");
    EXPECT_EQ(r["emitted"].number, 2);

    r = ask("{\"cmd\":\"fn_filter\",\"lo\":\"0x80010000\",\"hi\":\"0x80020000\"}");
    EXPECT_EQ(r["active"].number, 1);
    r = ask("{\"cmd\":\"fn_stats\"}");
    EXPECT_EQ(r["filter_lo"].text, "0x80010000");
    EXPECT_EQ(r["active"].number, 1);
    ask("{\"cmd\":\"fn_disable\"}");
    ask("{\"cmd\":\"fn_clear\"}");
    r = ask("{\"cmd\":\"fn_stats\"}");
    EXPECT_EQ(r["entry_total"].number, 0);
    EXPECT_EQ(r["active"].number, 0);
    // Disabling turns the filter off and clearing drops the records, but neither forgets the
    // bounds.
    EXPECT_EQ(r["filter_lo"].text, "0x80010000");
    EXPECT_EQ(fn_trace_entry_at(300000), nullptr);

    // Without the rings the dumps refuse; the counters still answer.
    fn_trace_reset_for_test();
    for (const char* cmd : {"fn_entry_dump", "fn_exit_dump", "fn_entry_tail"}) {
        r = ask(std::string("{\"cmd\":\"") + cmd + "\"}");
        EXPECT_FALSE(r["ok"].boolean) << cmd;
        EXPECT_EQ(r["error"].text, "not initialized") << cmd;
    }
    EXPECT_TRUE(ask("{\"cmd\":\"fn_clear\"}")["ok"].boolean);
    EXPECT_TRUE(ask("{\"cmd\":\"fn_stats\"}")["ok"].boolean);
}

// The parser takes two unsigned 32-bit numbers around a single separator, with blanks allowed
// around them, and refuses everything else.
TEST(FnTraceWindow, FilterTextNeedsTwoNumbersAndOneSeparator)
{
    // Bases follow the C prefixes, so "010" is 8 and "0x20" is 32. A blank alone is not a
    // separator, a minus sign before a number is refused, and 0x100000000 no longer fits. "5-3"
    // parses: judging the order of the bounds is left to the caller.
    const struct {
        const char* text;
        bool ok;
        uint32_t lo, hi;
    } cases[] = {{"0x80010000-0x80020000", true, 0x80010000u, 0x80020000u},
                 {" 16 : 0x20 ", true, 16, 32},
                 {"010;\t20", true, 8, 20},
                 {"1,2", true, 1, 2},
                 {"5-3", true, 5, 3},
                 {"1 2", false, 0, 0},
                 {"1-", false, 0, 0},
                 {"-1-5", false, 0, 0},
                 {"1-2x", false, 0, 0},
                 {"0x100000000-1", false, 0, 0},
                 {"", false, 0, 0}};
    for (const auto& c : cases) {
        uint32_t lo = 0;
        uint32_t hi = 0;
        EXPECT_EQ(fn_trace_parse_window(c.text, &lo, &hi), c.ok) << c.text;
        // The bounds are checked only after a successful parse; the test makes no promise about
        // them when it fails.
        if (c.ok) {
            EXPECT_EQ(lo, c.lo) << c.text;
            EXPECT_EQ(hi, c.hi) << c.text;
        }
    }
}

// A reversed window parses but covers nothing, so it is treated like unreadable text: the filter
// stays inactive and the bounds keep their defaults.
TEST(FnTraceWindow, StartUpReadsTheFilterFromTheEnvironment)
{
    const struct {
        const char* env;
        bool active;
    } cases[] = {{"0x1000-0x2000", true}, {"0x2000-0x1000", false}, {"junk", false}};
    for (const auto& c : cases) {
        ::setenv("PSX_FN_FILTER", c.env, 1);
        // Start-up is repeated for each case and must read the variable anew; otherwise the window
        // activated by the first case would still show in the second.
        ASSERT_TRUE(fn_trace_start());
        uint32_t lo = 0;
        uint32_t hi = 0;
        bool active = false;
        fn_trace_filter_get(&lo, &hi, &active);
        EXPECT_EQ(active, c.active) << c.env;
        EXPECT_EQ(hi, c.active ? 0x2000u : 0xFFFFFFFFu) << c.env;
    }
    ::unsetenv("PSX_FN_FILTER");
    // This test has no fixture, so it drops the rings that start-up created itself.
    fn_trace_reset_for_test();
}

TEST_F(OverlayProfilerTest, ParityDumpMergesOnlyRunsOfDispatchRecords)
{
    parity_trace_arm(1);
    // Stands in for memory: it returns zero for any address, so the records do not depend on RAM
    // contents.
    const PsxParityReadFn read = [](void*, uint32_t) { return 0u; };
    // Three records of kind 0 with different addresses, followed by two of kind 1 and one more of
    // kind 0. The kind 1 pair shares an address, so only its kind can keep it from merging.
    for (int i = 0; i < 3; ++i) {
        parity_trace_record(0, 0x80010000u + i, 0, 0, 0, read, nullptr);
    }
    for (int i = 0; i < 2; ++i) {
        parity_trace_record(1, 0x80020000u, 0, 0, 0, read, nullptr);
    }
    parity_trace_record(0, 0x80030000u, 0, 0, 0, read, nullptr);
    Json r = ask("{\"cmd\":\"parity_dump\"}");
    // Recorded entries are not merged in the ring; the merging below happens only when a dump asks
    // for transitions.
    EXPECT_EQ(r["count"].number, 6);
    EXPECT_EQ(r["entries"].items.size(), 6u);
    EXPECT_EQ(r["entries"][0]["reps"].number, 1);
    r = ask("{\"cmd\":\"parity_dump\",\"transitions\":1}");
    // The first three dispatches merge into their last; the other kind never merges.
    ASSERT_EQ(r["entries"].items.size(), 4u);
    // The six records shrink to four: one for the run of three, two for the kind 1 pair, and one
    // for the last dispatch, which cannot join the first run across the records between them.
    EXPECT_EQ(r["entries"][0]["reps"].number, 3);
    EXPECT_EQ(r["entries"][0]["pc"].text, "0x80010002");
    EXPECT_EQ(r["entries"][1]["reps"].number, 1);
    EXPECT_EQ(r["entries"][2]["reps"].number, 1);
    EXPECT_EQ(r["entries"][3]["pc"].text, "0x80030000");
    EXPECT_EQ(r["emitted"].number, 4);
}

// An oversized count on an empty ring must return an empty list rather than an error, and the
// translation figures must be present before anything has run.
TEST_F(OverlayProfilerTest, StarvationRingAndTranslationDefaults)
{
    Json r = ask("{\"cmd\":\"starv_ring\",\"count\":5000}");
    EXPECT_EQ(r["total"].number, 0);
    EXPECT_EQ(r["returned"].number, 0);
    EXPECT_TRUE(r["entries"].items.empty());
    r = ask("{\"cmd\":\"xlate\"}");
    EXPECT_EQ(r["xlate"].type, Json::Object);
    EXPECT_EQ(r["xlate"]["table_entries"].type, Json::Number);
}

TEST_F(OverlayProfilerTest, LogFilesAreWrittenInsideTheFolderOnly)
{
    Json r = ask("{\"cmd\":\"dirty_insn_dump_file\"}");
    EXPECT_EQ(r["entries"].number, 0);
    std::ifstream in(dir_.path() / "dirty_insn_log.json");
    std::stringstream text;
    text << in.rdbuf();
    // An empty log still gives a complete JSON array, so a reader of the file needs no special
    // case.
    EXPECT_EQ(text.str(), "[]\n");

    g_dirty_ram_block_log_seq = 1;
    g_dirty_ram_block_log.target = 0x80044000u;
    r = ask("{\"cmd\":\"dirty_block_dump_file\",\"path\":\"b.json\"}");
    EXPECT_EQ(r["entries"].number, 1);
    Json file;
    std::ifstream bin(dir_.path() / "b.json");
    std::stringstream btext;
    btext << bin.rdbuf();
    // The whole file has to parse before its first element is looked at.
    ASSERT_TRUE(debug_test::parses(btext.str(), &file));
    EXPECT_EQ(file[0]["target"].text, "0x80044000");
    r = ask("{\"cmd\":\"dirty_block_log\",\"target_lo\":\"0x80044004\"}");
    // The record starts at 0x80044000, just below the requested bound. It still counts as
    // available but is not emitted, which separates what the log holds from what the filter lets
    // through.
    EXPECT_EQ(r["available"].number, 1);
    EXPECT_EQ(r["emitted"].number, 0);

    // An absolute path outside the diagnostics folder must be refused by each of these writers,
    // not only by the one whose default name was tried above.
    for (const char* cmd : {"dirty_insn_dump_file", "event_ring_dump", "overlay_fp_dump"}) {
        r = ask(std::string("{\"cmd\":\"") + cmd + "\",\"path\":\"/tmp/outside.json\"}");
        EXPECT_FALSE(r["ok"].boolean) << cmd;
    }
}

}  // namespace overlay_profiler_test
