// The dispatch, call, thread and frame-history commands over the loopback: the function-entry
// trace's arming and windows, the unknown-dispatch summary that recounts its table, the rings of
// the core read as seeded, the thread and restore traces, the per-frame history with its
// snapshots, the frame recorder and the start-up switches that arm them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/bioscall_trace.h"
#include "debug/call_traces.h"
#include "debug/debug_server.h"
#include "debug/frame_history.h"
#include "debug/ram_read_watch.h"
#include "debug/unknown_dispatch.h"
#include "gpu/gpu_diag.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/recompiled/bios_hle.h"
#include "runtime/recompiled/fntrace.h"
#include "tests/debug/server/debug_harness.h"

namespace {

using debug_test::Json;

// Runs both before and after each test, so a test neither inherits records from another suite in
// the same process nor leaves its own behind.
void histories_reset_state()
{
    fntrace_reset_for_test();
    unknown_dispatch_reset_for_test();
    bioscall_trace_reset_for_test();
    frame_history_reset_for_test();
    ram_read_watch_reset_for_test();
    thread_trace_clear();
    restore_trace_clear();
    // The records and their counter are cleared together: the counter tells a reader how much of
    // the ring is filled, so clearing one alone would leave the two out of step.
    std::memset(g_irqctx_ring, 0, sizeof g_irqctx_ring);
    g_irqctx_seq = 0;
    std::memset(g_thread_ctx_ring, 0, sizeof g_thread_ctx_ring);
    g_thread_ctx_ring_seq = 0;
    gpu_diag_reset_for_tests();
    debug_server_reset_for_test();
    s_frame_count = 0;
    // These variables are set by tests in this file and would otherwise arm the recorder or the
    // trace in a server started later.
    unsetenv("PSX_DISPLAY_RING");
    unsetenv("PSX_RECORD_FRAME");
    unsetenv("PSX_FNTRACE_ARM");
    // Comes after the unsetenv calls, so that values looked up from now on come from the cleaned
    // environment and not from an earlier lookup.
    psx_env_forget_for_test();
}

// Wraps the server fixture in the reset above and adds the helpers for seeding the function trace
// and for comparing entries by sequence number.
class HistoriesTest : public debug_test::ServerTest {
protected:
    void SetUp() override
    {
        // Has to precede the base SetUp because server start-up reads the environment, as the last
        // test shows; a variable left over would arm something before the first request.
        histories_reset_state();
        ServerTest::SetUp();
    }
    void TearDown() override
    {
        // The server is taken down before the rings and counters it reads are cleared.
        ServerTest::TearDown();
        histories_reset_state();
    }

    // n function-entry records: record i entered 0x80010000 + 4 * (i % 4) at frame i.
    static void seed_fntrace(uint32_t n)
    {
        // Installs a zeroed ring of full capacity as the global one, bypassing the arming. The
        // loop below does not wrap, so n must not exceed PSX_FNTRACE_RECORDS.
        g_fntrace_ring = static_cast<PsxFntraceRecord*>(std::calloc(PSX_FNTRACE_RECORDS, sizeof(PsxFntraceRecord)));
        // A fatal assertion in a helper leaves just the helper; the test that called it goes on.
        ASSERT_NE(g_fntrace_ring, nullptr);
        for (uint32_t i = 0; i < n; ++i) {
            // Record 9, for example, has frame 9, target 0x80010000 + 4 * (9 % 4) = 0x80010004 and
            // return address 0x80020009, the values the dump test looks for.
            g_fntrace_ring[i] = PsxFntraceRecord{i, 0x80010000u + 4 * (i % 4), 0x80020000u + i, 1, 2, 3, 4, 5, 0x801FFF00};
        }
        // The counter holds the number of records written so far, so the newest one has sequence
        // number n - 1.
        g_fntrace_seq = n;
    }

    // Keeps the order of the reply, so one comparison checks both which records were chosen and
    // how they were sorted.
    static std::vector<double> seqs(const Json& entries)
    {
        std::vector<double> out;
        for (const Json& e : entries.items) {
            out.push_back(e["seq"].number);
        }
        return out;
    }
};

TEST_F(HistoriesTest, FunctionTraceArmingKeepsItsListAndZeroClears)
{
    Json r = ask("{\"cmd\":\"fntrace_arm\",\"id\":4,\"target\":\"0x80010000\"}");
    EXPECT_EQ(r["target"].text, "0x80010000");
    EXPECT_EQ(r["armed"].number, 1);
    // The same address without the 0x prefix is still read as hexadecimal, so it has to be
    // recognised as the target already in the list.
    r = ask("{\"cmd\":\"fntrace_arm\",\"target\":\"80010000\"}");
    EXPECT_EQ(r["armed"].number, 1) << "a target already armed is not added twice";

    r = ask("{\"cmd\":\"fntrace_arm\",\"target\":\"0xFFFFFFFF\"}");
    EXPECT_TRUE(r["ok"].boolean);
    EXPECT_EQ(r["target"].text, "0xFFFFFFFF");
    EXPECT_EQ(r["armed"].number, 1) << "record-all leaves the list as it is";

    // Reads the list back to show that the record-all value 0xFFFFFFFF was not stored as a target.
    r = ask("fntrace_armed");
    EXPECT_EQ(r["count"].number, 1);
    ASSERT_EQ(r["targets"].items.size(), 1u);
    EXPECT_EQ(r["targets"][0].text, "0x80010000");

    r = ask("{\"cmd\":\"fntrace_arm\",\"id\":6,\"target\":\"0x0\"}");
    EXPECT_TRUE(r["ok"].boolean);
    EXPECT_EQ(r["id"].number, 6);
    // member() gives a null pointer for a key that is absent, which tells a reply without the
    // field from one in which it is 0.
    EXPECT_EQ(debug_test::member(r, "armed"), nullptr) << "0 answers like fntrace_arm_clear";
    EXPECT_EQ(fntrace_arm_count(), 0u);

    // Leaving the target out is an error and is not taken as 0, which would have cleared the list.
    r = ask("fntrace_arm");
    EXPECT_EQ(r["error"].text, "missing target");
}

TEST_F(HistoriesTest, FunctionTraceDumpWindows)
{
    seed_fntrace(10);
    // Without sequence bounds the dump runs backwards from the newest record and reports both
    // bounds as 0.
    Json r = ask("fntrace_dump");
    EXPECT_EQ(r["total"].number, 10);
    EXPECT_EQ(r["available"].number, 10);
    EXPECT_EQ(r["seq_lo"].number, 0);
    EXPECT_EQ(r["seq_hi"].number, 0);
    EXPECT_EQ(seqs(r["entries"]), (std::vector<double>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0})) << "newest first";
    EXPECT_EQ(r["emitted"].number, 10);
    EXPECT_EQ(r["entries"][0]["target"].text, "0x80010004");
    EXPECT_EQ(r["entries"][0]["ra"].text, "0x80020009");
    EXPECT_EQ(r["entries"][0]["frame"].number, 9);

    // Giving either bound switches to ascending order. The upper bound is exclusive, is cut to the
    // total of 10, and means the total when it is 0; with 9 and 4 the lower one is pulled down to
    // 4 and nothing is left. The target range also excludes its upper end, or record 6 at
    // 0x80010008 would appear, and count applies to the matches: 9 and 5, not the last two records
    // examined.
    const struct {
        const char* args;
        std::vector<double> seqs;
        double seq_lo, seq_hi;
    } cases[] = {
        {"\"seq_hi\":\"0\"", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 10},
        {"\"seq_lo\":3,\"seq_hi\":6", {3, 4, 5}, 3, 6},
        {"\"seq_lo\":\"0x8\"", {8, 9}, 8, 10},
        {"\"seq_lo\":7,\"seq_hi\":500", {7, 8, 9}, 7, 10},
        {"\"seq_lo\":9,\"seq_hi\":4", {}, 4, 4},
        {"\"count\":2", {9, 8}, 0, 0},
        {"\"target_lo\":\"0x80010004\",\"target_hi\":\"0x80010008\",\"count\":2", {9, 5}, 0, 0},
    };
    for (const auto& c : cases) {
        r = ask(std::string("{\"cmd\":\"fntrace_dump\",") + c.args + "}");
        EXPECT_EQ(seqs(r["entries"]), c.seqs) << c.args;
        EXPECT_EQ(r["seq_lo"].number, c.seq_lo) << c.args;
        EXPECT_EQ(r["seq_hi"].number, c.seq_hi) << c.args;
    }

    // Clearing resets the total too, so numbering starts again at 0.
    EXPECT_TRUE(ask("fntrace_clear")["ok"].boolean);
    r = ask("fntrace_dump");
    EXPECT_EQ(r["total"].number, 0);
    EXPECT_TRUE(r["entries"].items.empty());
}

TEST_F(HistoriesTest, DispatchCountersCheckAndTail)
{
    // Three misses at two addresses: the first two differ just in the later arguments, so they
    // count as one unique target.
    psx_unknown_dispatch_record(0x80100000, 0x00100000, 0x80010010, 1, 2);
    psx_unknown_dispatch_record(0x80100000, 0x00100000, 0x80010014, 3, 4);
    psx_unknown_dispatch_record(0x80200000, 0x00200000, 0x80010018, 5, 6);
    Json r = ask("dispatch_stats");
    EXPECT_EQ(r["miss_total"].number, 3);
    EXPECT_EQ(r["miss_unique"].number, 2);
    // The number depends on what ran before, so its type alone is checked.
    EXPECT_EQ(r["static_hits"].type, Json::Number);

    r = ask("{\"cmd\":\"dispatch_check\",\"addr\":\"0x80010000\"}");
    EXPECT_EQ(r["addr"].text, "0x80010000");
    EXPECT_FALSE(r["found"].boolean) << "nothing fills the dispatch table";
    EXPECT_EQ(r["total"].number, 0);
    // A missing address is read as 0, which equals the zero stored in an unused slot, so found is
    // true here although nothing was registered.
    r = ask("{\"cmd\":\"dispatch_check\"}");
    EXPECT_TRUE(r["found"].boolean) << "address 0 meets an empty slot";

    // Compares the raw bytes, because parsing would hide the layout of the reply: the line break
    // inside the empty list and the blank line at its end. Nine entries were asked for and none
    // exist.
    const std::string raw = debug_test::debug_exchange(port_, "{\"cmd\":\"dispatch_tail\",\"id\":2,\"count\":9}\n");
    EXPECT_EQ(raw, "{\"id\":2,\"ok\":true,\"total\":0,\"count\":0,\"addrs\":[\n]}\n\n");
    Json tail;
    EXPECT_TRUE(debug_test::parses(raw, &tail));
}

TEST_F(HistoriesTest, UnknownDispatchSummaryRecountsWhatTheRingStillHolds)
{
    // One record for a first target, then exactly a ring full of another, so the last write pushes
    // the first record out.
    psx_unknown_dispatch_record(0x80300000, 0x00300000, 0, 0, 0);
    for (uint32_t i = 0; i < kUnknownDispatchRingSize; ++i) {
        psx_unknown_dispatch_record(0x80400000, 0x00400000, 0, 0, 0);
    }
    // Without tail the summary comes from the running table, which still knows the target that has
    // left the ring: 1 + 65536 = 65537 calls in total.
    Json r = ask("unknown_dispatch_log");
    EXPECT_EQ(r["total"].number, 65537);
    EXPECT_EQ(r["unique"].number, 2);
    ASSERT_EQ(r["summary"].items.size(), 2u);
    // The summary is ordered by count and not by arrival; the target recorded first comes second
    // with its single call.
    EXPECT_EQ(r["summary"][0]["phys"].text, "0x00400000");
    EXPECT_EQ(r["summary"][0]["count"].number, 65536);
    EXPECT_EQ(r["summary"][1]["phys"].text, "0x00300000");

    // The presence of tail, even as 0, makes the command count again from the records still in the
    // ring.
    r = ask("{\"cmd\":\"unknown_dispatch_log\",\"tail\":0}");
    EXPECT_EQ(r["unique"].number, 1) << "the first target has left the ring";
    ASSERT_EQ(r["summary"].items.size(), 1u);
    EXPECT_EQ(r["summary"][0]["count"].number, 65536);

    r = ask("{\"cmd\":\"unknown_dispatch_log\",\"tail\":2}");
    EXPECT_EQ(r["tail"].number, 2);
    // Sequence numbers start at 0, so the last two of 65537 records are 65535 and 65536, listed
    // oldest first.
    EXPECT_EQ(seqs(r["entries"]), (std::vector<double>{65535, 65536}));
    EXPECT_EQ(r["entries"][1]["addr"].text, "0x80400000");
}

TEST_F(HistoriesTest, BiosCallLogAndEmulationRing)
{
    // The first and third calls share table and index and differ in their arguments, which gives
    // three calls but two unique ones.
    psx_bioscall_record(0xA0, 0x3F, 0xBFC01000, 1, 2, 3, 4, 0x80010000);
    psx_bioscall_record(0xB0, 0x08, 0xBFC02000, 5, 6, 7, 8, 0x80010004);
    psx_bioscall_record(0xA0, 0x3F, 0xBFC01000, 9, 9, 9, 9, 0x80010008);
    Json r = ask("bioscall_dump");
    EXPECT_EQ(r["total"].number, 3);
    EXPECT_EQ(r["unique"].number, 2);
    ASSERT_EQ(r["counts"].items.size(), 2u);
    r = ask("{\"cmd\":\"bioscall_dump\",\"table\":\"0xA0\"}");
    ASSERT_EQ(r["counts"].items.size(), 1u);
    EXPECT_EQ(r["counts"][0]["count"].number, 2);
    EXPECT_EQ(r["counts"][0]["index"].number, 0x3F);

    // The limit of 2 is applied before the filter: records 1 and 2 are looked at, and record 1 has
    // index 0x08, so one entry is left. Record 0 also has index 63 but is not reached.
    r = ask("{\"cmd\":\"bioscall_dump\",\"tail\":2,\"index\":63}");
    EXPECT_EQ(r["tail"].number, 2) << "calls examined";
    ASSERT_EQ(r["entries"].items.size(), 1u);
    EXPECT_EQ(r["entries"][0]["seq"].number, 2);
    EXPECT_EQ(r["entries"][0]["a0"].text, "0x00000009");

    r = ask("hle_dump");
    EXPECT_EQ(r["backend"].text, psx_bios_hle_backend_name());
    // The reset above does not touch this ring, so the reply is compared with the live counter and
    // not with a fixed number.
    EXPECT_EQ(r["total"].number, double(psx_hle_ring_seq()));
    r = ask("{\"cmd\":\"hle_dump\",\"tail\":5}");
    EXPECT_EQ(r["entries"].type, Json::Array);
    EXPECT_EQ(r["truncated"].number, 0);
}

TEST_F(HistoriesTest, StackInterruptAndThreadContextRings)
{
    // Seeds three unrelated rings in one loop, writing to the arrays directly. Record i carries i
    // in several fields, so an entry in a reply can be traced back to its slot.
    for (uint32_t i = 0; i < 3; ++i) {
        g_spdom_ring[i] = PsxSpdomRecord{i, 100 + i, 0x801F0000, 0x800E0000 + i, 0x80030000, 0x80040000, 0x100, i};
        IrqContextEntry e{};
        e.seq = i;
        e.frame = 10 + i;
        // A negative depth checks that the field is printed as a signed number.
        e.dma_depth = -1;
        e.take_pc = 0x80050000 + i;
        g_irqctx_ring[i] = e;
        g_thread_ctx_ring[i] = ThreadContextEntry{i, 20 + i, uint8_t(i % 2), 0x200 + i, 0x80060000, 0, 0, 0, 0};
    }
    // The counters have to match the three records written, since they tell the commands how many
    // entries are filled.
    g_spdom_seq = 3;
    g_irqctx_seq = 3;
    g_thread_ctx_ring_seq = 3;

    Json r = ask("{\"cmd\":\"sp_ring\",\"count\":2}");
    EXPECT_EQ(r["total"].number, 3);
    EXPECT_EQ(seqs(r["entries"]), (std::vector<double>{1, 2}));
    EXPECT_EQ(r["entries"][1]["new_sp"].text, "0x800E0002");
    // This ring raises a count of 0 to 1, whereas thread_ctx_ring below takes it literally and
    // returns nothing.
    r = ask("{\"cmd\":\"sp_ring\",\"count\":0}");
    EXPECT_EQ(r["entries"].items.size(), 1u) << "count is at least 1";

    // The records have frames 10, 11 and 12, so the lower bound drops the first one and includes
    // its own value.
    r = ask("{\"cmd\":\"irqctx_ring\",\"frame_lo\":11}");
    EXPECT_EQ(seqs(r["entries"]), (std::vector<double>{1, 2}));
    EXPECT_EQ(r["emitted"].number, 2);
    EXPECT_EQ(r["entries"][0]["dma_depth"].number, -1);
    EXPECT_EQ(r["entries"][0]["take_pc"].text, "0x80050001");
    // Record 0 does have frame 10, but a count of 1 stops the search at record 2 with frame 12.
    // Here count limits the records examined and not the matches.
    r = ask("{\"cmd\":\"irqctx_ring\",\"frame_lo\":10,\"frame_hi\":10,\"count\":1}");
    EXPECT_TRUE(r["entries"].items.empty()) << "only the newest record is examined";

    r = ask("thread_ctx_ring");
    EXPECT_EQ(r["available"].number, 3);
    ASSERT_EQ(r["entries"].items.size(), 3u);
    // The third field of the seeded records is i % 2, where 0 is shown as save and 1 as restore.
    EXPECT_EQ(r["entries"][0]["op"].text, "save");
    EXPECT_EQ(r["entries"][1]["op"].text, "restore");
    EXPECT_EQ(r["entries"][2]["tcb"].text, "0x00000202");
    r = ask("{\"cmd\":\"thread_ctx_ring\",\"count\":0}");
    EXPECT_TRUE(r["entries"].items.empty());
}

TEST_F(HistoriesTest, ThreadAndRestoreTraces)
{
    Json r = ask("thread_trace");
    EXPECT_EQ(r["total"].number, 0);
    EXPECT_EQ(r["available"].number, 0);
    EXPECT_TRUE(r["entries"].items.empty());
    EXPECT_EQ(r["oldest_seq"].number, 0);
    r = ask("restore_trace");
    EXPECT_TRUE(r["entries"].items.empty());

    // Gives thread records of kinds 8, 9, 8, 9, 8 with current_tcb from 0x100 to 0x104, and
    // restore records of kinds 1 to 5 at byte positions 0, 10, 20, 30 and 40. The append calls
    // assign the sequence numbers from 0.
    for (uint32_t i = 0; i < 5; ++i) {
        ThreadTraceRecord t{};
        t.kind = i % 2 == 0 ? 8 : 9;
        t.current_tcb = 0x100 + i;
        t.target_tcb = 0x200;
        t.frame = i;
        thread_trace_append(t);
        RestoreTraceRecord x{};
        x.kind = 1 + i;
        x.byte_seq = 10 * i;
        restore_trace_append(x);
    }
    // A plain count takes the newest matches but lists them oldest first; newest reverses the
    // list, and a lower sequence bound makes count start from that end. The tcb filter matches
    // either side of a switch: 0x102 is the current thread of record 2, while 0x200 is the target
    // of all five, so there the inclusive frame range does the narrowing.
    const struct {
        const char* args;
        std::vector<double> seqs;
    } cases[] = {
        {"\"count\":2", {3, 4}},
        {"\"count\":2,\"newest\":1", {4, 3}},
        {"\"count\":2,\"seq_lo\":1", {1, 2}},
        {"\"kind\":9", {1, 3}},
        {"\"kind\":8,\"newest\":1,\"count\":2", {4, 2}},
        {"\"tcb\":\"0x102\"", {2}},
        {"\"tcb\":\"0x200\",\"frame_lo\":1,\"frame_hi\":2", {1, 2}},
        {"\"count\":0", {}},
    };
    for (const auto& c : cases) {
        r = ask(std::string("{\"cmd\":\"thread_trace\",") + c.args + "}");
        EXPECT_EQ(seqs(r["entries"]), c.seqs) << c.args;
        // The emitted field has to agree with the length of the list.
        EXPECT_EQ(r["emitted"].number, double(c.seqs.size())) << c.args;
    }
    r = ask("{\"cmd\":\"thread_trace\",\"count\":1}");
    EXPECT_EQ(r["entries"][0]["name"].text, "switch_to");
    EXPECT_EQ(r["entries"][0]["current_tcb"].text, "0x00000104");

    // The newest record has kind 5, which has no name and must still be listed.
    r = ask("{\"cmd\":\"restore_trace\",\"count\":1}");
    ASSERT_EQ(r["entries"].items.size(), 1u) << "one record fits the budget of one";
    EXPECT_EQ(r["entries"][0]["name"].text, "unknown");
    r = ask("{\"cmd\":\"restore_trace\",\"count\":3}");
    // Records 2, 3 and 4 have kinds 3, 4 and 5, so the first two names below belong to kinds 3 and
    // 4.
    ASSERT_EQ(r["entries"].items.size(), 3u);
    EXPECT_EQ(r["entries"][0]["name"].text, "restore_resume");
    EXPECT_EQ(r["entries"][1]["name"].text, "rfe_resume");

    // The window starts at 20 - 10 = 10. A negative after counts as 0, so it ends at 20 and holds
    // records 1 and 2; taken literally the end would be 16 and record 2 would be lost.
    r = ask("{\"cmd\":\"restore_trace_window\",\"byte_seq\":20,\"before\":10,\"after\":-4}");
    EXPECT_EQ(r["byte_seq"].number, 20);
    EXPECT_EQ(seqs(r["entries"]), (std::vector<double>{1, 2}));
    // Going back 100 from 0 must not wrap around to a huge unsigned position. The omitted after
    // falls back to a default that reaches position 10 but not 20.
    r = ask("{\"cmd\":\"restore_trace_window\",\"byte_seq\":0,\"before\":100}");
    EXPECT_EQ(seqs(r["entries"]), (std::vector<double>{0, 1})) << "the low end stops at 0";
    EXPECT_EQ(ask("restore_trace_window")["error"].text, "missing byte_seq");

    EXPECT_TRUE(ask("thread_trace_clear")["ok"].boolean);
    EXPECT_TRUE(ask("restore_trace_clear")["ok"].boolean);
    EXPECT_EQ(ask("thread_trace")["total"].number, 0);
    EXPECT_EQ(ask("restore_trace")["total"].number, 0);
}

TEST_F(HistoriesTest, EmptyTransferLogs)
{
    // With no transfers the lists are still present as arrays, so a client can loop over them
    // without a special case.
    Json r = ask("a0_history");
    EXPECT_EQ(r["count"].number, 0);
    EXPECT_EQ(r["uploads"].type, Json::Array);
    r = ask("c0_history");
    EXPECT_EQ(r["count"].number, 0);
    EXPECT_EQ(r["reads"].type, Json::Array);
}

TEST_F(HistoriesTest, FrameHistoryRangesSnapshotsAndFingerprints)
{
    setenv("PSX_DISPLAY_RING", "0", 1);  // no picture ring: the records are what is tested
    // Each register gets a value that contains its own number, so a wrong order in the gpr list
    // would show: register 31 must read 0x101F.
    CPUState cpu{};
    for (uint32_t i = 0; i < 32; ++i) {
        cpu.gpr[i] = 0x1000 + i;
    }
    debug_server_set_cpu(&cpu);
    // Set before any frame is recorded, because a snapshot is stored along with its frame and
    // cannot be added afterwards.
    EXPECT_TRUE(ask("{\"cmd\":\"set_snapshot\",\"slot\":1,\"addr\":\"0x80000100\"}")["ok"].boolean);
    // Records frames 0 to 249. The frame counter is set first because debug_server_record_frame
    // files the record under it.
    for (uint64_t f = 0; f < 250; ++f) {
        s_frame_count = f;
        debug_server_record_frame();
    }

    Json r = ask("history");
    EXPECT_EQ(r["count"].number, 250);
    EXPECT_EQ(r["oldest"].number, 0);
    EXPECT_EQ(r["newest"].number, 249);
    EXPECT_EQ(ask("frame")["frame"].number, 249);

    r = ask("{\"cmd\":\"get_frame\",\"frame\":5}");
    EXPECT_EQ(r["frame"].number, 5);
    EXPECT_EQ(r["verify_pass"].number, -1);
    EXPECT_EQ(r["last_func"].text, "(no tracking)");
    ASSERT_EQ(r["gpr"].items.size(), 32u);
    EXPECT_EQ(r["gpr"][31].text, "0x0000101F");
    EXPECT_EQ(ask("{\"cmd\":\"get_frame\",\"frame\":250}")["error"].text, "frame not in buffer");
    EXPECT_EQ(ask("get_frame")["error"].text, "missing frame");

    // Both ends are included, so 10 to 210 asks for 201 frames and is refused, while 10 to 209 is
    // exactly the 200 allowed.
    EXPECT_EQ(ask("{\"cmd\":\"frame_range\",\"start\":10,\"end\":210}")["error"].text, "max 200 frames per request");
    r = ask("{\"cmd\":\"frame_range\",\"start\":10,\"end\":209}");
    ASSERT_EQ(r["frames"].items.size(), 200u);
    EXPECT_EQ(r["frames"][0]["frame"].number, 10);
    // The range runs past the newest frame. Frames 250 and 251 keep their places in the list,
    // marked as not available, so positions still correspond to frame numbers.
    r = ask("{\"cmd\":\"frame_range\",\"start\":248,\"end\":251}");
    ASSERT_EQ(r["frames"].items.size(), 4u);
    EXPECT_EQ(r["frames"][1]["verify"].number, -1);
    EXPECT_FALSE(r["frames"][2]["available"].boolean);
    EXPECT_EQ(r["frames"][2]["frame"].number, 250);
    // A range with its ends reversed is empty and not an error.
    EXPECT_TRUE(ask("{\"cmd\":\"frame_range\",\"start\":9,\"end\":3}")["frames"].items.empty());
    EXPECT_EQ(ask("{\"cmd\":\"frame_range\",\"start\":3}")["error"].text, "missing start/end");
    r = ask("{\"cmd\":\"frame_timeseries\",\"start\":249,\"end\":250}");
    ASSERT_EQ(r["ts"].items.size(), 2u);
    EXPECT_EQ(r["ts"][0]["f"].number, 249);
    // The time series puts null where a frame is missing, which also keeps the positions aligned.
    EXPECT_EQ(r["ts"][1].type, Json::Null);

    r = ask("first_failure");
    EXPECT_EQ(r["frame"].number, -1);
    EXPECT_EQ(r["message"].text, "no failures found");

    // The region covers 128 bytes from 0x80000100, so it ends before 0x80000180. A length of 0 is
    // raised to 1 and 200 is cut to 128; the last row ends exactly at the limit, 0x17C + 4 =
    // 0x180.
    const struct {
        const char* args;
        uint32_t addr;
        size_t bytes;
    } reads[] = {{"\"addr\":\"0x80000110\",\"len\":0", 0x80000110, 1},
                 {"\"addr\":\"0x80000100\",\"len\":200", 0x80000100, 128},
                 {"\"addr\":\"0x8000017C\",\"len\":4", 0x8000017C, 4}};
    for (const auto& c : reads) {
        r = ask(std::string("{\"cmd\":\"read_frame_ram\",\"frame\":7,") + c.args + "}");
        ASSERT_TRUE(r["ok"].boolean) << c.args << " " << r["error"].text;
        EXPECT_EQ(r["len"].number, double(c.bytes)) << c.args;
        std::string want;
        for (size_t i = 0; i < c.bytes; ++i) {
            char two[3];
            // The expected bytes are read from guest memory now. That equals the snapshot of frame
            // 7 because the test changes no memory after recording it.
            std::snprintf(two, sizeof two, "%02x", unsigned(debug_guest_peek_byte(c.addr + uint32_t(i))));
            want += two;
        }
        EXPECT_EQ(r["hex"].text, want) << c.args;
    }
    // One byte further on, 0x17D + 4 = 0x181 passes the end, and the read is refused as a whole
    // instead of being shortened.
    EXPECT_EQ(ask("{\"cmd\":\"read_frame_ram\",\"frame\":7,\"addr\":\"0x8000017D\",\"len\":4}")["error"].text,
              "address not in any snapshot region for this frame");
    EXPECT_EQ(ask("{\"cmd\":\"read_frame_ram\",\"frame\":7}")["error"].text, "missing addr");
    EXPECT_EQ(ask("{\"cmd\":\"read_frame_ram\",\"addr\":\"0x80000100\"}")["error"].text, "missing frame");
    EXPECT_EQ(ask("{\"cmd\":\"read_frame_ram\",\"frame\":900,\"addr\":\"0x80000100\"}")["error"].text,
              "frame not in buffer");

    EXPECT_EQ(ask("{\"cmd\":\"set_snapshot\",\"slot\":4,\"addr\":\"0x80000100\"}")["error"].text,
              "invalid slot (0-3)");
    EXPECT_EQ(ask("{\"cmd\":\"set_snapshot\",\"slot\":2}")["error"].text, "missing addr");
    r = ask("get_snapshots");
    EXPECT_EQ(r["snapshots"][1]["addr"].text, "0x80000100");
    EXPECT_EQ(r["snapshots"][1]["active"].number, 1);
    // Address 0 serves as the off switch of a slot, so the request succeeds and the slot becomes
    // inactive.
    r = ask("{\"cmd\":\"set_snapshot\",\"slot\":1,\"addr\":\"0\"}");
    EXPECT_EQ(r["addr"].text, "0x00000000");
    EXPECT_EQ(ask("get_snapshots")["snapshots"][1]["active"].number, 0);

    r = ask("{\"cmd\":\"frame_fingerprint\",\"count\":2}");
    EXPECT_EQ(r["total"].number, 250);
    EXPECT_EQ(r["available"].number, 250);
    ASSERT_EQ(r["entries"].items.size(), 2u);
    // Without frame bounds this command counts from the oldest record, so two entries begin at
    // frame 0 and not at 248.
    EXPECT_EQ(r["entries"][0]["frame"].number, 0);
    EXPECT_EQ(r["entries"][1]["wc"].number, 0);
    // Both frame bounds are included, which gives 100, 101 and 102.
    r = ask("{\"cmd\":\"frame_fingerprint\",\"frame_lo\":100,\"frame_hi\":102}");
    ASSERT_EQ(r["entries"].items.size(), 3u);
    EXPECT_EQ(r["entries"][2]["frame"].number, 102);
}

TEST_F(HistoriesTest, FrameRecorderArmsDumpsAndDisarms)
{
    // Watches reads in the given address range during frame 3. The frame counter is therefore set
    // to 3 before the reads are reported, or they would not be recorded.
    ram_read_watch_configure(0x1000, 0x2000, 3);
    s_frame_count = 3;
    debug_server_trace_ram_read_watch(0x1004, 0x11);
    debug_server_trace_ram_read_watch(0x1008, 0x22);
    debug_server_trace_ram_read_watch(0x100C, 0x33);

    Json r = ask("record_frame_dump");
    EXPECT_EQ(r["frame"].number, 3);
    EXPECT_EQ(r["total"].number, 3);
    EXPECT_EQ(r["overflow"].number, 0);
    ASSERT_EQ(r["entries"].items.size(), 3u);
    EXPECT_EQ(r["entries"][0]["kind"].text, "ramr");
    EXPECT_EQ(r["entries"][2]["val"].text, debug_test::hex8(0x33));
    r = ask("{\"cmd\":\"record_frame_dump\",\"offset\":1,\"count\":1}");
    ASSERT_EQ(r["entries"].items.size(), 1u);
    // The index i counts from the start of the whole recording and not from the requested offset
    // page.
    EXPECT_EQ(r["entries"][0]["i"].number, 1);
    // The kind filter is applied to the entries; the three RAM reads are of another kind, so none
    // remain.
    EXPECT_TRUE(ask("{\"cmd\":\"record_frame_dump\",\"kind\":3}")["entries"].items.empty());
    r = ask("record_reads_dump");
    // The total covers the whole recording, so it stays 3 although the list of port reads is
    // empty.
    EXPECT_EQ(r["total"].number, 3);
    EXPECT_TRUE(r["entries"].items.empty()) << "the read watch records RAM reads, not port reads";

    // A frame ahead of the current one is armed, so nothing can be recorded yet.
    r = ask("{\"cmd\":\"record_frame\",\"frame\":7}");
    EXPECT_EQ(r["armed_frame"].number, 7);
    EXPECT_EQ(r["cur_frame"].number, 3);
    EXPECT_EQ(ask("record_frame_dump")["total"].number, 0) << "arming forgets the records";
    // Any negative frame disarms, and -5 is stored as -1, the one value that stands for off.
    r = ask("{\"cmd\":\"record_frame\",\"frame\":-5}");
    EXPECT_EQ(r["armed_frame"].number, -1);
    EXPECT_EQ(ram_read_watch_frame(), -1);
}

TEST_F(HistoriesTest, StartUpArmsTheRecorderAndTheTraceFromTheEnvironment)
{
    // SetUp already started a server with these variables unset. The pump is stopped first so that
    // it does not run while the server is being reset, and then a second start can read the new
    // environment.
    pump_.stop();
    debug_server_test_reset();
    // The frame may be written in hexadecimal: 0x10 is frame 16. The trace list on the next line
    // separates its addresses with a semicolon.
    setenv("PSX_RECORD_FRAME", "0x10", 1);
    setenv("PSX_FNTRACE_ARM", "0x80010000;0x80020000", 1);
    // Stored in the fixture's own member, so the ask() calls below go to the new server.
    port_ = debug_test::free_loopback_port();
    debug_server_init(port_);
    // Stops the test here if the port could not be opened, before the pump is started again and
    // requests are sent to nothing.
    ASSERT_TRUE(listening());
    pump_.start();

    EXPECT_EQ(ask("record_frame_dump")["frame"].number, 16);
    const Json r = ask("fntrace_armed");
    // Both addresses must arrive in the order given, which shows that the whole list was split and
    // not just its first item read.
    ASSERT_EQ(r["targets"].items.size(), 2u);
    EXPECT_EQ(r["targets"][1].text, "0x80020000");
}

}  // namespace
