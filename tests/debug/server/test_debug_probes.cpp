// The PC probe, the probe and register-save rings, the watched word's store ring, the capture
// freeze frame and the freeze check over the loopback, and the start-up's read watch and probes
// from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "debug/debug_server.h"
#include "debug/fn_trace.h"
#include "debug/pc_probe.h"
#include "debug/probe_traces.h"
#include "debug/ram_read_watch.h"
#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_env.h"
#include "tests/debug/server/debug_harness.h"

namespace {

using debug_test::Json;

// Puts the process-wide state these tests touch back to its start: the probe, the rings, the
// function trace, guest memory, the read watch and the frame count. All of it outlives a fixture,
// so a test that skipped this would see the PCs and sequence numbers of the one before.
void reset_probe_state()
{
    pc_probe_reset_for_test();
    probe_traces_reset_for_test();
    fn_trace_clear();
    memory_reset_for_test();
    ram_read_watch_reset_for_test();
    s_frame_count = 0;
}

// Appends a record as the function-entry recorder would: the next sequence number.
bool push_fn_entry(FnEntryRecord record)
{
    // The ring pointer can be null. Nothing is pushed then, and the false result lets a test stop
    // at the cause rather than at a wrong count later.
    if (fn_trace_entry_ring() == nullptr) {
        return false;
    }
    // Sequence numbers start at 0, so the total before the push is the number of the new record.
    // Reading it after the put would be one too high.
    record.seq = fn_trace_entry_total();
    fn_trace_test_put_entry(record);
    return true;
}

// Resets the shared state outside the life of the base fixture: before its SetUp and after its
// TearDown. Keep that nesting, so that no reset happens between the base fixture's own two steps.
class ProbeCommandTest : public debug_test::ServerTest {
protected:
    void SetUp() override
    {
        reset_probe_state();
        debug_test::ServerTest::SetUp();
    }
    void TearDown() override
    {
        debug_test::ServerTest::TearDown();
        reset_probe_state();
    }
};

TEST_F(ProbeCommandTest, PcProbeArmAddsPresetsAndListsWithinItsLimits)
{
    // The expected PCs have lost their top bits: 0x80044580 comes back as 0x00044580. Preset PCs
    // take the first slots and listed ones follow, so first_pc and last_pc check the order as well
    // as the content.
    const struct {
        const char* request;
        int n_pcs;
        int sample_max;
        uint32_t first_pc;
        uint32_t last_pc;
    } cases[] = {
        // Out-of-range preset numbers arm preset 1.
        {R"({"cmd":"pc_probe_arm","qz_intro":7})", 9, 32, 0x00044580, 0x00044EC8},
        {R"({"cmd":"pc_probe_arm","qz_intro":-3,"n":100})", 9, 64, 0x00044580, 0x00044EC8},
        // The list's first PC is already in preset 2.
        {R"({"cmd":"pc_probe_arm","qz_intro":2,"pcs":"0x80044580,0x80099999"})", 9, 32, 0x00044580, 0x00099999},
        {R"({"cmd":"pc_probe_arm","qz_intro":5,"n":0})", 8, 1, 0x0006AAF0, 0x00044580},
        // Without "0x" a PC is a decimal number; zeros and repeats are skipped.
        {R"({"cmd":"pc_probe_arm","pcs":"80044580 0 0x80044580"})", 2, 32, 0x04C56224, 0x00044580},
        // 16 PCs at most.
        {R"({"cmd":"pc_probe_arm","qz_intro":1,"pcs":"0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8 0x9"})", 16, 32, 0x00044580,
         0x7},
    };
    // Nothing is cleared between the cases, so the counts also show that an arm replaces the
    // earlier PCs: the second case again has 9 slots, not 18.
    for (const auto& c : cases) {
        const Json r = ask(c.request);
        EXPECT_TRUE(r["ok"].boolean) << c.request;
        EXPECT_EQ(r["armed"].number, 1) << c.request;
        // Preset 2 has 8 PCs and its list adds only 0x80099999, which makes 9. Preset 1 has 9, so
        // of nine listed PCs seven still fit under the limit of 16, and 0x7 is the last one held.
        EXPECT_EQ(r["n_pcs"].number, c.n_pcs) << c.request;
        // Without "n" the limit is 32. Given values are clamped to 1..64, so 100 becomes 64 and 0
        // becomes 1.
        EXPECT_EQ(r["sample_max"].number, c.sample_max) << c.request;
        const Json d = ask("pc_probe_dump");
        EXPECT_EQ(d["armed"].number, 1) << c.request;
        // This has to be an ASSERT, because the checks below index the first and the last slot.
        ASSERT_EQ(d["slots"].items.size(), size_t(c.n_pcs)) << c.request;
        EXPECT_EQ(d["slots"][0]["pc"].text, debug_test::hex8(c.first_pc)) << c.request;
        EXPECT_EQ(d["slots"][size_t(c.n_pcs - 1)]["pc"].text, debug_test::hex8(c.last_pc)) << c.request;
        EXPECT_EQ(d["slots"][0]["count"].number, 0);
        EXPECT_EQ(d["samples_n"].number, 0);
        EXPECT_TRUE(d["samples"].items.empty());
    }
    EXPECT_EQ(ask(R"({"cmd":"pc_probe_arm","qz_intro":3})")["qz_intro"].number, 3) << "echoed as given";
}

TEST_F(ProbeCommandTest, PcProbeArmWithoutPcsRefusesAndClearDisarms)
{
    // Arms nine PCs first, so that the empty dump after the refusal shows a change and not merely
    // the start state.
    ask(R"({"cmd":"pc_probe_arm","qz_intro":1,"n":10})");
    // Arming starts from a cleared probe, so a refused arm leaves it disarmed and empty.
    Json r = ask(R"({"cmd":"pc_probe_arm","id":4,"pcs":""})");
    EXPECT_FALSE(r["ok"].boolean);
    EXPECT_EQ(r["id"].number, 4);
    EXPECT_EQ(r["error"].text, "pc_probe_arm needs pcs=... and/or qz_intro=1..5");
    r = ask("pc_probe_dump");
    EXPECT_EQ(r["armed"].number, 0);
    EXPECT_EQ(r["n_pcs"].number, 0);
    EXPECT_TRUE(r["slots"].items.empty());

    // A limit of 10 differs from the default of 32, so the last check can tell a kept limit from a
    // reset one.
    ask(R"({"cmd":"pc_probe_arm","qz_intro":4,"n":10})");
    r = ask(R"({"cmd":"pc_probe_clear","id":6})");
    EXPECT_TRUE(r["ok"].boolean);
    EXPECT_EQ(r["id"].number, 6);
    r = ask("pc_probe_dump");
    EXPECT_EQ(r["armed"].number, 0);
    EXPECT_EQ(r["n_pcs"].number, 0);
    EXPECT_EQ(r["sample_max"].number, 10) << "clearing keeps the sample limit";
}

TEST_F(ProbeCommandTest, ProbeTraceShowsTheNewestRecordsOldestFirst)
{
    // Takes the raw reply instead of using ask(), because the line feeds after the closing brace
    // cannot be seen once the text is parsed.
    std::string reply = debug_test::debug_exchange(port_, "{\"cmd\":\"probe_trace\",\"count\":0}\n");
    Json r;
    ASSERT_TRUE(debug_test::parses(reply, &r));
    EXPECT_EQ(r["total"].number, 0);
    EXPECT_TRUE(r["entries"].items.empty());
    EXPECT_EQ(reply.substr(reply.size() - 4), "]}\n\n") << "the closing text ends with an empty line";

    // The records get no sequence number here; the reply numbers them from 0 in push order. The PC
    // rises by 4 and the frame by 1, so both can be worked out from the number.
    for (uint32_t i = 0; i < 5; ++i) {
        ProbeTraceRecord rec{};
        rec.pc = 0x80010000 + 4 * i;
        rec.frame = 100 + i;
        rec.in_exc = uint8_t(i & 1);
        probe_trace_test_push(rec);
    }
    r = ask(R"({"cmd":"probe_trace","count":3})");
    EXPECT_EQ(r["total"].number, 5);
    EXPECT_EQ(r["available"].number, 5);
    ASSERT_EQ(r["entries"].items.size(), 3u);
    // Five records with a count of 3 leave numbers 2, 3 and 4. Number 2 has PC 0x80010000 + 8, and
    // the middle entry is the odd number 3, so its in_exc is 1.
    EXPECT_EQ(r["entries"][0]["seq"].number, 2);
    EXPECT_EQ(r["entries"][0]["pc"].text, "0x80010008");
    EXPECT_EQ(r["entries"][2]["seq"].number, 4);
    EXPECT_EQ(r["entries"][2]["frame"].number, 104);
    EXPECT_EQ(r["entries"][1]["in_exc"].number, 1);
    EXPECT_EQ(ask(R"({"cmd":"probe_trace","count":-5})")["entries"].items.size(), 0u) << "clamped to 0";

    EXPECT_TRUE(ask("probe_clear")["ok"].boolean);
    r = ask("probe_trace");
    // Clearing also restarts the total, so it is a count since the last clear and not since the
    // start.
    EXPECT_EQ(r["total"].number, 0);
    EXPECT_TRUE(r["entries"].items.empty());
}

// Builds a record from the four values the tests vary and fixes some others at distinct values, so
// that a mixed-up field shows in the dump. The fixed register values hint at their place: 0x77 in
// s[7], 0x33 in prev_s[3], 0xA2 in a[2]. Everything else stays 0, which the find test relies on
// for s1.
SregTraceRecord sreg_record(uint32_t tcb, uint32_t func, uint32_t frame, uint32_t s0)
{
    SregTraceRecord r{};
    r.tcb = tcb;
    r.func = func;
    r.frame = frame;
    r.s[0] = s0;
    r.s[7] = 0x77;
    r.prev_s[3] = 0x33;
    r.a[2] = 0xA2;
    r.stk40 = 0x40;
    r.task_submode = 9;
    r.reason = 2;
    return r;
}

// Collects the sequence numbers in reply order, so that one comparison checks the choice, the
// order and the number of entries. They are doubles because that is how the parsed JSON holds
// numbers.
std::vector<double> sreg_seqs(const Json& r)
{
    std::vector<double> seqs;
    for (const Json& e : r["entries"].items) {
        seqs.push_back(e["seq"].number);
    }
    return seqs;
}

TEST_F(ProbeCommandTest, SregTraceDumpWindowsAndFilters)
{
    // Every field follows from the sequence number: even ones have tcb 0x100 and odd ones 0x200,
    // func rises by 0x10 and the frame is 50 plus the number. The filter results below can be
    // worked out from that.
    for (uint32_t i = 0; i < 10; ++i) {
        sreg_trace_test_push(sreg_record(i % 2 == 0 ? 0x100 : 0x200, 0x80020000 + 0x10 * i, 50 + i, i));
    }
    Json r = ask("sreg_trace_stats");
    EXPECT_EQ(r["total"].number, 10);
    EXPECT_EQ(r["available"].number, 10);
    // The ring is far larger than the ten records pushed, so nothing is overwritten and the oldest
    // number stays 0 in the cases below.
    EXPECT_EQ(r["capacity"].number, 262144);

    // The two range filters end differently. func_hi is exclusive: 0x80020050 belongs to number 5,
    // which is left out. frame_hi is inclusive: 57 to 0x3A, which is 58, gives numbers 7 and 8. A
    // seq_lo beyond the newest record gives an empty list and not an error.
    const struct {
        const char* request;
        std::vector<double> seqs;
    } cases[] = {
        {R"({"cmd":"sreg_trace_dump","count":4})", {6, 7, 8, 9}},
        {R"({"cmd":"sreg_trace_dump","count":4,"newest":1})", {9, 8, 7, 6}},
        {R"({"cmd":"sreg_trace_dump","count":3,"seq_lo":"0x2"})", {2, 3, 4}},
        {R"({"cmd":"sreg_trace_dump","count":3,"seq_lo":99})", {}},
        // A filter looks from the oldest record on.
        {R"({"cmd":"sreg_trace_dump","count":3,"tcb":"0x200"})", {1, 3, 5}},
        {R"({"cmd":"sreg_trace_dump","func_lo":"80020020","func_hi":"0x80020050"})", {2, 3, 4}},
        {R"({"cmd":"sreg_trace_dump","frame_lo":"57","frame_hi":"0x3A","newest":1})", {8, 7}},
    };
    for (const auto& c : cases) {
        r = ask(c.request);
        EXPECT_EQ(sreg_seqs(r), c.seqs) << c.request;
        // The emitted count is what was sent, not what matched: five records have tcb 0x200, but a
        // count of 3 emits three.
        EXPECT_EQ(r["emitted"].number, double(c.seqs.size())) << c.request;
        EXPECT_EQ(r["oldest_seq"].number, 0) << c.request;
    }
    // A count of 1 picks the newest record, number 9. It is odd, so its tcb is 0x200; its s0 is 9
    // and its frame is 59.
    r = ask(R"({"cmd":"sreg_trace_dump","count":1})");
    // The reference can point into r, so r must keep this reply until the last check on e.
    const Json& e = r["entries"][0];
    EXPECT_EQ(e["tcb"].text, "0x00000200");
    EXPECT_EQ(e["s0"].text, "0x00000009");
    EXPECT_EQ(e["s7"].text, "0x00000077");
    EXPECT_EQ(e["prev_s3"].text, "0x00000033");
    EXPECT_EQ(e["a2"].text, "0x000000A2");
    EXPECT_EQ(e["stk40"].text, "0x00000040");
    EXPECT_EQ(e["task_submode"].text, "0x00000009");
    EXPECT_EQ(e["frame"].number, 59);
    EXPECT_EQ(e["reason"].number, 2);

    EXPECT_TRUE(ask("sreg_trace_clear")["ok"].boolean);
    r = ask("sreg_trace_dump");
    EXPECT_EQ(r["total"].number, 0);
    EXPECT_TRUE(r["entries"].items.empty());
}

TEST_F(ProbeCommandTest, SregTraceFindTakesTheFirstYieldWithZeroedRegisters)
{
    // An empty ring is no error: the reply is still ok, and only "found" tells that nothing
    // matched.
    Json r = ask(R"({"cmd":"sreg_trace_find","id":2})");
    EXPECT_TRUE(r["ok"].boolean);
    EXPECT_FALSE(r["found"].boolean);
    EXPECT_EQ(r["total"].number, 0);
    EXPECT_TRUE(r["entries"].items.empty());

    // seq 0..9; yields with s0 = s1 = 0 at 3 (tcb 0x100) and 7 (tcb 0x200).
    for (uint32_t i = 0; i < 10; ++i) {
        // Records 3 and 7 get both the yield address and s0 = 0; the others fail both conditions
        // with another address and s0 = 1. s1 is 0 in all ten, so s0 alone decides the zero test.
        const bool yield = i == 3 || i == 7;
        sreg_trace_test_push(sreg_record(i == 7 ? 0x200 : 0x100, yield ? 0x800171D4 : 0x80020000, 10 + i, yield ? 0 : 1));
    }
    r = ask(R"({"cmd":"sreg_trace_find","window":0})");
    EXPECT_TRUE(r["found"].boolean);
    EXPECT_EQ(r["match_seq"].number, 3);
    EXPECT_EQ(r["match_frame"].number, 13);
    // A window of 0 returns the match alone, without neighbours.
    EXPECT_EQ(sreg_seqs(r), (std::vector<double>{3}));

    r = ask(R"({"cmd":"sreg_trace_find","newest":1,"window":2})");
    EXPECT_EQ(r["match_seq"].number, 7);
    // The window counts records on each side, so a match at 7 with a window of 2 gives 5 to 9.
    EXPECT_EQ(sreg_seqs(r), (std::vector<double>{5, 6, 7, 8, 9}));

    // The search from the newest end passes over number 7, whose tcb is 0x200, and settles on 3.
    r = ask(R"({"cmd":"sreg_trace_find","tcb":"0x100","newest":1,"window":2})");
    EXPECT_EQ(r["match_seq"].number, 3);
    EXPECT_EQ(sreg_seqs(r), (std::vector<double>{1, 2, 3, 4, 5}));

    // 0x14 is 20, one past the newest frame of 19, so no record qualifies. The total still reports
    // the ten records held.
    r = ask(R"({"cmd":"sreg_trace_find","frame_lo":"0x14"})");
    EXPECT_FALSE(r["found"].boolean);
    EXPECT_EQ(r["total"].number, 10);
    EXPECT_TRUE(r["entries"].items.empty());
    // Without the yield and zero conditions the first record matches.
    r = ask(R"({"cmd":"sreg_trace_find","yield_only":0,"zero":0,"window":100})");
    EXPECT_EQ(r["match_seq"].number, 0);
    EXPECT_EQ(r["entries"].items.size(), 10u) << "the window is clamped to 80 and the ring holds 10";
}

TEST_F(ProbeCommandTest, D44RingShowsTheNewest32StoresOldestFirst)
{
    Json r = ask("d44_ring");
    EXPECT_EQ(r["total"].number, 0);
    EXPECT_TRUE(r["entries"].items.empty());

    // Each stored value is 0x1000 plus its sequence number. Of 40 stores the newest 32 are shown,
    // so the list starts at 40 - 32 = 8, with 0x1008 replacing the 0x1007 of store 7.
    for (uint32_t i = 0; i < 40; ++i) {
        psx_write_word(0x80079D44, 0x1000 + i);
    }
    r = ask(R"({"cmd":"d44_ring","id":12})");
    EXPECT_EQ(r["id"].number, 12);
    EXPECT_EQ(r["total"].number, 40);
    ASSERT_EQ(r["entries"].items.size(), 32u);
    EXPECT_EQ(r["entries"][0]["seq"].number, 8);
    EXPECT_EQ(r["entries"][0]["new"].text, "0x00001008");
    EXPECT_EQ(r["entries"][0]["old"].text, "0x00001007");
    EXPECT_EQ(r["entries"][31]["seq"].number, 39);
    EXPECT_EQ(r["entries"][31]["dma_ch"].number, -1) << "no DMA channel running";
}

TEST_F(ProbeCommandTest, CaptureFreezeStoresNonNegativeFramesAndComparesWithTheFrameCount)
{
    // The cases run in order against this fixed frame count, and some depend on the one before: a
    // missing or negative frame leaves the stored 500 alone. A stored 0 means no freeze, although
    // 500 is past it; otherwise the capture is frozen once the frame count has reached the stored
    // frame.
    s_frame_count = 500;
    const struct {
        const char* request;
        double freeze_frame;
        double frozen;
    } cases[] = {
        {R"({"cmd":"capture_freeze","frame":0})", 0, 0},
        {R"({"cmd":"capture_freeze","frame":500})", 500, 1},
        {R"({"cmd":"capture_freeze"})", 500, 1},
        {R"({"cmd":"capture_freeze","frame":-4})", 500, 1},
        {R"({"cmd":"capture_freeze","frame":501})", 501, 0},
        {R"({"cmd":"capture_freeze","frame":3})", 3, 1},
    };
    for (const auto& c : cases) {
        const Json r = ask(c.request);
        EXPECT_TRUE(r["ok"].boolean) << c.request;
        EXPECT_EQ(r["freeze_frame"].number, c.freeze_frame) << c.request;
        EXPECT_EQ(r["cur_frame"].number, 500) << c.request;
        EXPECT_EQ(r["frozen"].number, c.frozen) << c.request;
    }
    EXPECT_EQ(g_capture_freeze_frame, 3u);
}

TEST_F(ProbeCommandTest, FreezeCheckReportsEveryCounterInOrderAndAnEmptyHistogram)
{
    // The raw text is kept because the order of the keys is checked below, and the request asks
    // for a window of 0 to show that it is raised to 1.
    const std::string reply = debug_test::debug_exchange(port_, "{\"cmd\":\"freeze_check\",\"id\":8,\"window\":0}\n");
    Json r;
    ASSERT_TRUE(debug_test::parses(reply, &r));
    EXPECT_EQ(r["id"].number, 8);
    EXPECT_EQ(r["window"].number, 1);
    EXPECT_EQ(r["recent_total"].number, 0);
    EXPECT_EQ(r["recent_func_min"].text, "0x00000000");
    EXPECT_EQ(r["fn_entry_total"].number, 0);
    // The type is checked as well as the emptiness, since a missing or non-array value could also
    // have no items.
    EXPECT_EQ(r["hist"].type, Json::Array);
    EXPECT_TRUE(r["hist"].items.empty());
    EXPECT_EQ(r["sio_stat"].text.size(), 6u) << "four hexadecimal digits";
    EXPECT_EQ(r["paused"].number, 0);
    EXPECT_EQ(r["client_connected"].number, 0);
    const char* keys[] = {
        "id", "ok", "current_func", "last_store_pc", "total_checks", "dispatch_count", "in_exception",
        "post_exception_cooldown", "exception_entries", "exception_reentry_blocks", "sio_irq_pending",
        "sio_irq_countdown", "sio_stat", "sio_ctrl", "sio_card_active", "i_stat", "i_mask", "async_rfe_resume_pc",
        "dirty_safe_resume_pc", "async_rfe_set", "async_rfe_fire", "reach_dirty", "reach_traps", "reach_async",
        "dirty_ram_blocks", "dirty_ram_insns", "dirty_ram_aborts", "dirty_ram_guard_yields", "slice_fired",
        "slice_irq_taken", "slice_block", "slice_first_pc", "slice_first_insn", "slice_committed", "slice_istat",
        "slice_imask", "slice_sr", "slice_entry_deliverable", "fn_entry_total", "sio_irq_total", "sio_byte_seq",
        "mc_max_state", "mc_aborts", "mc_read_done", "tx_writes", "psx_cycle_count", "frame_count", "paused",
        "step_count", "run_to", "client_connected", "window", "recent_func_min", "recent_func_max", "recent_total",
        "pczero_count", "pczero_addr", "pczero_ra", "pczero_in_exc", "pczero_async_rfe", "pczero_dirty_safe",
        "nestgate_depth", "nestgate_rfepend", "nestgate_escreason", "nestgate_iec", "hist"};
    // The search below finds missing or misplaced keys but would pass over an extra one; this
    // count catches it. A new field in the reply has to be added to the list at its place.
    EXPECT_EQ(r.fields.size(), std::size(keys));
    size_t at = 0;
    for (const char* key : keys) {
        // Each search starts at the previous hit, so a key that comes too early is not found. The
        // quotes and the colon keep a short key such as "id" from matching inside a longer one.
        const size_t found = reply.find(std::string("\"") + key + "\":", at);
        ASSERT_NE(found, std::string::npos) << key << " missing or out of order";
        at = found;
    }
}

TEST_F(ProbeCommandTest, FreezeCheckHistogramKeepsTheSixteenBusiestFunctions)
{
    // 20 distinct functions once each: every newcomer after the 16th replaces the first pair.
    for (uint32_t i = 1; i <= 20; ++i) {
        FnEntryRecord rec{};
        rec.func = 0x80030000 + 0x100 * i;
        ASSERT_TRUE(push_fn_entry(rec));
    }
    // The window is larger than the number of entries, so only the 20 that exist are counted.
    Json r = ask(R"({"cmd":"freeze_check","window":65536})");
    EXPECT_EQ(r["fn_entry_total"].number, 20);
    EXPECT_EQ(r["recent_total"].number, 20);
    EXPECT_EQ(r["recent_func_min"].text, "0x80030100");
    EXPECT_EQ(r["recent_func_max"].text, "0x80031400");
    ASSERT_EQ(r["hist"].items.size(), 16u);
    // Functions 17 to 20 replaced the first pair one after the other, so it ends as function 20
    // and the pairs behind it still hold 2 to 16. All counts are 1, so sorting leaves this order.
    // The minimum above still comes from function 1, which has lost its pair.
    EXPECT_EQ(r["hist"][0]["func"].text, "0x80031400");
    for (uint32_t i = 1; i < 16; ++i) {
        EXPECT_EQ(r["hist"][i]["func"].text, debug_test::hex8(0x80030000 + 0x100 * (i + 1)));
        EXPECT_EQ(r["hist"][i]["count"].number, 1);
    }

    // Counted functions sort first, highest count first, ties in table order; the window takes the newest.
    fn_trace_clear();
    for (uint32_t func : {0x10u, 0x20u, 0x20u, 0x30u, 0x30u, 0x30u, 0x40u, 0x20u}) {
        FnEntryRecord rec{};
        rec.func = func;
        push_fn_entry(rec);
    }
    // Eight entries were pushed, so a window of 7 drops the oldest, 0x10. What remains is 0x20
    // three times, 0x30 three times and 0x40 once; 0x20 wins the tie because it was met first.
    r = ask(R"({"cmd":"freeze_check","window":7})");
    EXPECT_EQ(r["recent_total"].number, 7);
    ASSERT_EQ(r["hist"].items.size(), 3u);
    EXPECT_EQ(r["hist"][0]["func"].text, "0x00000020");
    EXPECT_EQ(r["hist"][0]["count"].number, 3);
    EXPECT_EQ(r["hist"][1]["func"].text, "0x00000030");
    EXPECT_EQ(r["hist"][2]["func"].text, "0x00000040");
    EXPECT_EQ(r["recent_func_min"].text, "0x00000020");
}

// The start-up reads the read-watch window and the probe list from the environment, even when it
// cannot listen.
TEST(DebugServerStartEnv, ReadWatchAndPcProbesComeFromTheEnvironment)
{
    reset_probe_state();
    // A null entry means that the variable is unset. In the first row preset 3 gives 8 PCs and the
    // list adds only 0x80010000, as its other PC is the preset's first, so 9 are armed. In the
    // last row the leading zero makes "010" octal, hence a lower bound of 8.
    const struct {
        const char* qz;
        const char* pcs;
        const char* watch;
        int n_pcs;
        uint32_t first_pc;
        uint32_t lo, hi;
    } cases[] = {
        {"3", "0x80010000, 0x8006A52C", "0x1000,0x2000", 9, 0x0006A52C, 0x1000, 0x2000},
        {"9", nullptr, "4096", 9, 0x00044580, 0, 0},           // other presets are preset 1; no comma: no window
        {"0", "0x80010000\t0x80010004", nullptr, 2, 0x00010000, 0, 0},  // "0..." picks no preset
        {nullptr, nullptr, "010,0x20", 0, 0, 8, 0x20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.watch != nullptr ? c.watch : "no watch");
        // Each row needs a fresh start, because a row that sets no window or no PCs would
        // otherwise show those of the row before.
        reset_probe_state();
        // Unsetting matters as much as setting: it removes the value of an earlier row or one
        // inherited from the shell that started the tests.
        const auto set = [](const char* name, const char* value) {
            if (value != nullptr) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        };
        set("PSX_QZ_INTRO_PROBE", c.qz);
        set("PSX_PC_PROBE", c.pcs);
        set("PSX_READ_WATCH", c.watch);
        debug_server_test_reset();
        // The variables are read during this call, so they have to be in place before it.
        debug_server_init(debug_test::free_loopback_port());
        const PcProbeState& p = pc_probe_state();
        EXPECT_EQ(p.n, c.n_pcs);
        EXPECT_EQ(p.armed, c.n_pcs > 0 ? 1 : 0);
        // Arming from the environment uses a sample limit of 48. With no PCs nothing is armed and
        // the default of 32 remains.
        EXPECT_EQ(p.sample_max, c.n_pcs > 0 ? 48u : 32u);
        if (c.n_pcs > 0) {
            EXPECT_EQ(p.slots[0].pc, c.first_pc);
        }
        uint32_t lo = 0;
        uint32_t hi = 0;
        ram_read_watch_window(&lo, &hi);
        EXPECT_EQ(lo, c.lo);
        EXPECT_EQ(hi, c.hi);
        debug_server_test_reset();
    }
    // The environment belongs to the whole process, so values left here would reach any later test
    // that starts the server.
    unsetenv("PSX_QZ_INTRO_PROBE");
    unsetenv("PSX_PC_PROBE");
    unsetenv("PSX_READ_WATCH");
    reset_probe_state();
}

}  // namespace
