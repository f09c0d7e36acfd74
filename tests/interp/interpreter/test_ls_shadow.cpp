// The load/store shadow checker: recording through the bus, replays served from the trace, the
// shadow API's ownership rules, and the function and block checkers with their reports, whose
// replays run the real interpreter over code in RAM.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/memory_hooks.h"
#include "tests/interp/interpreter/harness.h"
#include "tests/support/mips_words.h"

using namespace mw;

namespace {

// Plays scripts of guest accesses through the bus while the shadow records or replays, then checks
// the counts, first mismatch and JSON text it hands back. record() lays down a trace, and
// run_script() acts either as the replay or as compiled code. The checker tests load a five-word
// function into RAM, enter it, act out its native run by script and leave, so that the checker
// interprets the real words against the trace. Mode, window and trace are global state, so each
// test, and each case in a loop, begins with harness::boot().
constexpr uint32_t kShadowData = 0x80020000u;

// One guest access as a script step: through the bus, as compiled code would make it.
struct Access {
    bool write;
    uint32_t addr;
    uint32_t value;  // written, or (reads) ignored
};

// Only reads are returned, so index 0 is the first read and not the first access, and a script of
// writes alone gives an empty vector.
std::vector<uint32_t> run_script(const std::vector<Access>& script)
{
    std::vector<uint32_t> reads;
    for (const Access& a : script) {
        if (a.write) {
            psx_write_word(a.addr, a.value);
        } else {
            reads.push_back(psx_read_word(a.addr));
        }
    }
    return reads;
}

// The ASSERTs leave this helper but not the test that called it: after a failure the test is
// marked failed and still goes on. The script has to fit in the trace, since the count is compared
// with its full length.
void record(const std::vector<Access>& script)
{
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    run_script(script);
    uint32_t count = 0;
    // Starts at -1 so that an out parameter left unwritten fails the check for 0 below.
    int32_t saw = -1;
    ASSERT_EQ(ls_shadow_record_end(&count, &saw), 1);
    ASSERT_EQ(count, script.size());
    ASSERT_EQ(saw, 0);
}

// The getter's return value must be the length of the text without its terminator; each caller
// gets that check along with the text.
std::string func_json()
{
    char buf[4096];
    const int n = ls_get_func_json(buf, sizeof buf);
    EXPECT_EQ(n, static_cast<int>(std::string(buf).size()));
    return buf;
}

// Leaves the returned length alone; ReportExcerptStopsShortOfTheBufferEnd checks it for this
// getter.
std::string block_json()
{
    char buf[4096];
    ls_get_diverge_json(buf, sizeof buf);
    return buf;
}

}  // namespace

TEST(LsShadow, RecordingPastTheTraceOverflowsAndRefusesTheReplay)
{
    harness::boot();
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    // One access more than the trace holds. The address wraps every 256 words, so the loop stays
    // within 0x400 bytes of kShadowData however long the trace is.
    for (uint32_t i = 0; i < LS_TRACE_RECORDS + 1; ++i) {
        psx_read_word(kShadowData + 4 * (i & 0xFF));
    }
    uint32_t count = 0;
    int32_t saw = 0;
    // Ending an overflowed recording returns 0 but still fills in the count, which stops at the
    // capacity.
    EXPECT_EQ(ls_shadow_record_end(&count, &saw), 0);
    EXPECT_EQ(count, LS_TRACE_RECORDS);
    EXPECT_EQ(ls_shadow_replay_begin(), 0);
    // A refused replay must leave the mode at 0, or bus accesses would go on being treated as part
    // of a shadow run.
    EXPECT_EQ(g_ls_mode, 0);
}

TEST(LsShadow, ReplayOutcomes)
{
    // Read, write, read, write: the replay scripts below reuse these entries by index and alter
    // one thing at a time.
    const std::vector<Access> recorded = {{false, kShadowData, 0}, {true, kShadowData + 4, 0x11}, {false, kShadowData + 8, 0},
                                          {true, kShadowData + 12, 0x22}};
    // result is what ls_shadow_replay_end returns. The last three fields are compared only when
    // kind is not 0, since the cases that merely differ in length report no mismatching access.
    struct Case {
        const char* name;
        std::vector<Access> replay;
        int result;
        int32_t kind;
        uint32_t consumed;
        uint32_t addr, expected, actual;
    };
    // A write with the wrong value still uses up its record, so that case consumes all 4; an
    // access of the wrong address or direction uses up none, so those consume 0. For these,
    // expected and actual hold addresses instead of values. A replay that is too short or too long
    // fails with kind 0, and a fifth access leaves consumed at 4.
    const std::vector<Case> cases = {
        {"the same accesses", recorded, 1, 0, 4, 0, 0, 0},
        {"a write of another value", {recorded[0], {true, kShadowData + 4, 0x99}, recorded[2], recorded[3]}, 0,
         LS_MISMATCH_WRITE_VALUE, 4, kShadowData + 4, 0x11, 0x99},
        {"a read of another address", {{false, kShadowData + 0x40, 0}}, 0, LS_MISMATCH_READ, 0, kShadowData + 0x40, kShadowData,
         kShadowData + 0x40},
        {"a write where a read was recorded", {{true, kShadowData, 5}}, 0, LS_MISMATCH_WRITE_ADDR, 0, kShadowData, kShadowData, kShadowData},
        {"stops early", {recorded[0], recorded[1]}, 0, 0, 2, 0, 0, 0},
        {"asks for more than was recorded", {recorded[0], recorded[1], recorded[2], recorded[3], recorded[0]}, 0, 0,
         4, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness::boot();
        harness::set_ram_word(kShadowData, 0x1234);
        harness::set_ram_word(kShadowData + 8, 0x5678);
        // Recorded while memory still holds 0x1234 and 0x5678; the words are changed only
        // afterwards, so a replay that read memory would return 0xDEAD.
        record(recorded);
        // The replay sees the recording, not memory, and leaves memory alone.
        harness::set_ram_word(kShadowData, 0xDEAD);
        // Put back to 0 after the recorded write of 0x11, so that a replayed write reaching memory
        // would show in the check at the end.
        harness::set_ram_word(kShadowData + 4, 0);
        ASSERT_EQ(ls_shadow_replay_begin(), 1);
        EXPECT_EQ(g_ls_replay_active, 1);
        const std::vector<uint32_t> reads = run_script(c.replay);
        // The empty check comes first because the case that only writes has no read to look at.
        // The address check leaves out the case that starts at +0x40, whose read does not match
        // the trace.
        if (!reads.empty() && c.replay[0].addr == kShadowData) {
            EXPECT_EQ(reads[0], 0x1234u);
        }
        // Starting values that no case expects for consumed and kind, so an output that is never
        // written cannot pass.
        uint32_t consumed = 0xFFFFFFFF, pc = 0, addr = 0, expected = 0, actual = 0;
        int32_t kind = -1;
        EXPECT_EQ(ls_shadow_replay_end(&consumed, &kind, &pc, &addr, &expected, &actual), c.result);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(consumed, c.consumed);
        if (c.kind != 0) {
            EXPECT_EQ(addr, c.addr);
            EXPECT_EQ(expected, c.expected);
            EXPECT_EQ(actual, c.actual);
        }
        EXPECT_EQ(harness::ram_word(kShadowData), 0xDEADu);
        EXPECT_EQ(harness::ram_word(kShadowData + 4), 0u);
        EXPECT_EQ(g_ls_mode, 0);
        EXPECT_EQ(g_ls_replay_active, 0);
    }
}

TEST(LsShadow, ReplayReadOfAnUnrecordedAddressGivesZero)
{
    harness::boot();
    // A nonzero word in memory, so the 0 read below can come neither from RAM nor from a
    // pass-through to the bus.
    harness::set_ram_word(kShadowData + 0x40, 0x77);
    record({{false, kShadowData, 0}});
    ASSERT_EQ(ls_shadow_replay_begin(), 1);
    EXPECT_EQ(psx_read_word(kShadowData + 0x40), 0u);
    // Drops the replay without asking for its result, which would be a mismatch here.
    ls_shadow_abort();
}

// Each case brings the shadow into a state with before and then makes one call. The 0 results show
// that a recording, a replay and the function checker exclude one another, and that an end call is
// refused unless its own kind of run is active.
TEST(LsShadow, OneOwnerAtATime)
{
    struct Case {
        const char* name;
        std::function<void()> before;
        std::function<int()> call;
        int want;
    };
    const std::vector<Case> cases = {
        {"record while recording", [] { ls_shadow_record_begin(); }, [] { return ls_shadow_record_begin(); }, 0},
        {"replay while recording", [] { ls_shadow_record_begin(); }, [] { return ls_shadow_replay_begin(); }, 0},
        {"record while replaying",
         [] {
             ls_shadow_record_begin();
             // Both outputs are optional, and null is accepted for them.
             ls_shadow_record_end(nullptr, nullptr);
             ls_shadow_replay_begin();
         },
         [] { return ls_shadow_record_begin(); }, 0},
        {"end a recording that never began", [] {}, [] { return ls_shadow_record_end(nullptr, nullptr); }, 0},
        {"end a replay while recording", [] { ls_shadow_record_begin(); },
         [] { return ls_shadow_replay_end(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }, 0},
        {"record while the function checker watches a function",
         [] {
             CPUState ctx = harness::new_context();
             // Frame 3 lies within the window 0 to 10 set on the next line; outside it the entry
             // would not be watched and the recording would be free to start.
             s_frame_count = 3;
             ls_func_set_window(0, 10);
             ls_func_enter(0x80010000u, &ctx);
         },
         [] { return ls_shadow_record_begin(); }, 0},
        {"record again after an abort",
         [] {
             ls_shadow_record_begin();
             // The abort gives up ownership, which is why this is the one case that wants 1.
             ls_shadow_abort();
         },
         [] { return ls_shadow_record_begin(); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases leave a recording or a replay running, so the next one needs a fresh boot.
        harness::boot();
        c.before();
        EXPECT_EQ(c.call(), c.want);
    }
}

TEST(LsShadow, SuppressionAndExceptions)
{
    harness::boot();
    // An end without a begin must leave the nesting count at 0; if it went below, the next begin
    // would not suppress anything.
    ls_suppress_end();
    EXPECT_EQ(g_ls_suppress_record, 0);
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    ls_suppress_begin();
    psx_read_word(kShadowData);  // the debug server's own access: not part of the trace
    ls_suppress_end();
    psx_read_word(kShadowData + 4);
    // The exception adds no record and does not fail the recording; it only sets the flag that
    // ls_shadow_record_end passes back.
    ls_note_exception_entry();
    uint32_t count = 0;
    int32_t saw = 0;
    EXPECT_EQ(ls_shadow_record_end(&count, &saw), 1);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(saw, 1);
    // The records can still be read after the recording has ended. Record 0 being the read at +4
    // shows that the suppressed read took up no slot.
    ASSERT_NE(ls_trace_record(0), nullptr);
    EXPECT_EQ(ls_trace_record(0)->addr, kShadowData + 4);
}

// ---- checkers -----------------------------------------------------------------------------------

namespace {

constexpr uint32_t kFunc = 0x80010000u;
// Placed in ra, so it is where the interpreted function ends, and the pc in reports of differences
// found only at the end.
constexpr uint32_t kExit = 0x80010100u;
constexpr uint32_t kFrame = 5;

// *a0 += 2, leaving the sum in t0.
const std::vector<uint32_t> kAddTwo = {lw(t0, 0, a0), addiu(t0, t0, 2), sw(t0, 0, a0), jr(ra), nop};

CPUState checker_context()
{
    CPUState ctx = harness::new_context();
    ctx.gpr[a0] = kShadowData;
    ctx.gpr[ra] = kExit;
    return ctx;
}

}  // namespace

TEST(LsFunctionChecker, ReplaysTheFunctionAndReportsTheFirstDifference)
{
    // R4 or W4 is the direction and the size in bytes, followed by address and value: 7 is read
    // and 7 + 2 = 9 is written.
    const std::string faithful_trace = "\"R4:80020000=00000007\",\"W4:80020000=00000009\"";
    struct Case {
        const char* name;
        std::vector<Access> native;
        std::function<void(CPUState*)> native_end;  // registers the native code leaves, besides t0
        uint32_t t0;
        std::string json;
    };
    // A replay counts as checked whether or not it finds a difference, so each case passes 1, and
    // none of them may touch a skip counter.
    const auto counters = [](int checked) {
        return "\"segments_checked\":" + std::to_string(checked) +
               ",\"skipped_irq\":0,\"skipped_overflow\":0,\"skipped_unhandled\":0,\"skipped_conflict\":0,"
               "\"skipped_disabled\":0,\"window\":[1,10],";
    };
    // With no difference the report stays empty, trace and operation counts included. The wrong
    // store is reported although t0 differs as well, since the comparison of registers comes after
    // the accesses. In the leftover case the two value fields hold counts: 3 accesses in the
    // trace, 2 of them replayed.
    const std::vector<Case> cases = {
        {"faithful", {{false, kShadowData, 0}, {true, kShadowData, 9}}, [](CPUState*) {}, 9,
         "{\"found\":0,\"kind\":\"none\",\"frame\":0,\"entry\":\"0x00000000\",\"pc\":\"0x00000000\",\"addr\":"
         "\"0x00000000\",\"interp_expected\":\"0x00000000\",\"compiled_actual\":\"0x00000000\",\"reg\":0," +
             counters(1) + "\"trace_ops\":0,\"replay_ops\":0,\"steps\":0,\"div_idx\":0,\"trace\":[]}"},
        {"a write of another value", {{false, kShadowData, 0}, {true, kShadowData, 10}}, [](CPUState*) {}, 10,
         "{\"found\":1,\"kind\":\"write-val\",\"frame\":5,\"entry\":\"0x80010000\",\"pc\":\"0x80010008\",\"addr\":"
         "\"0x80020000\",\"interp_expected\":\"0x00000009\",\"compiled_actual\":\"0x0000000A\",\"reg\":0," +
             counters(1) +
             "\"trace_ops\":2,\"replay_ops\":2,\"steps\":3,\"div_idx\":2,\"trace\":[\"R4:80020000=00000007\","
             "\"W4:80020000=0000000A\"]}"},
        {"a read of another address", {{false, kShadowData + 4, 0}, {true, kShadowData, 9}}, [](CPUState*) {}, 9,
         "{\"found\":1,\"kind\":\"read-addr\",\"frame\":5,\"entry\":\"0x80010000\",\"pc\":\"0x80010000\",\"addr\":"
         "\"0x80020000\",\"interp_expected\":\"0x80020000\",\"compiled_actual\":\"0x80020004\",\"reg\":0," +
             counters(1) +
             "\"trace_ops\":2,\"replay_ops\":0,\"steps\":1,\"div_idx\":0,\"trace\":[\"R4:80020004=00000000\","
             "\"W4:80020000=00000009\"]}"},
        {"a register the interpreter leaves alone", {{false, kShadowData, 0}, {true, kShadowData, 9}},
         [](CPUState* c) { c->gpr[v0] = 5; }, 9,
         "{\"found\":1,\"kind\":\"gpr\",\"frame\":5,\"entry\":\"0x80010000\",\"pc\":\"0x80010100\",\"addr\":"
         "\"0x00000000\",\"interp_expected\":\"0x00000000\",\"compiled_actual\":\"0x00000005\",\"reg\":2," +
             counters(1) + "\"trace_ops\":2,\"replay_ops\":2,\"steps\":4,\"div_idx\":2,\"trace\":[" +
             faithful_trace + "]}"},
        {"an access the interpreter never makes", {{false, kShadowData, 0}, {true, kShadowData, 9}, {true, kShadowData + 4, 1}},
         [](CPUState*) {}, 9,
         "{\"found\":1,\"kind\":\"trace-leftover\",\"frame\":5,\"entry\":\"0x80010000\",\"pc\":\"0x80010100\","
         "\"addr\":\"0x00000000\",\"interp_expected\":\"0x00000003\",\"compiled_actual\":\"0x00000002\",\"reg\":0," +
             counters(1) + "\"trace_ops\":3,\"replay_ops\":2,\"steps\":4,\"div_idx\":2,\"trace\":[" +
             faithful_trace + ",\"W4:80020004=00000001\"]}"},
        {"fewer accesses than the interpreter makes", {{false, kShadowData, 0}}, [](CPUState*) {}, 9,
         "{\"found\":1,\"kind\":\"trace-exhausted\",\"frame\":5,\"entry\":\"0x80010000\",\"pc\":\"0x80010008\","
         "\"addr\":\"0x00000000\",\"interp_expected\":\"0x00000001\",\"compiled_actual\":\"0x00000001\",\"reg\":0," +
             counters(1) +
             "\"trace_ops\":1,\"replay_ops\":1,\"steps\":3,\"div_idx\":1,\"trace\":[\"R4:80020000=00000007\"]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness::boot();
        harness::load_code(kFunc, kAddTwo);
        // The replay has to take this 7 from the trace, because by then the native run has already
        // made its own store to the same word.
        harness::set_ram_word(kShadowData, 7);
        s_frame_count = kFrame;
        ls_func_set_window(1, 10);
        CPUState ctx = checker_context();
        // The registers still have their entry values here; whatever changes after this call
        // counts as the compiled function's work.
        ls_func_enter(kFunc, &ctx);
        // While a function is watched, passing its leader hands back the same context and leaves
        // the recording running.
        EXPECT_EQ(ls_at_leader(kFunc, &ctx), &ctx);
        EXPECT_EQ(g_ls_mode, 1);
        // What the compiled function did.
        run_script(c.native);
        // The interpreter leaves 9 in t0, so even the faithful case would fail on a register
        // without this.
        ctx.gpr[t0] = c.t0;
        c.native_end(&ctx);
        ctx.pc = kExit;
        // The last argument says that the function gave a result; with 0 the segment is skipped,
        // as the next test shows.
        ls_func_exit(kFunc, &ctx, 1);
        EXPECT_EQ(g_ls_mode, 0);
        EXPECT_EQ(g_ls_replay_active, 0);
        EXPECT_EQ(func_json(), c.json);
    }
}

// None of these cases acts out the function's load and store faithfully, so a replay would have
// found a difference. A checked count of 0 next to the one raised skip counter shows that none was
// run.
TEST(LsFunctionChecker, SkipsWhatItCannotCompare)
{
    struct Case {
        const char* name;
        std::function<void(CPUState*)> during;  // between entry and exit
        uint32_t exit_pc;
        int result;
        uint32_t frame;
        const char* counter;
    };
    // Frame 11 is the first one past the window's end at 10. The conflict case leaves through
    // another address than it entered by, and the overflow loop runs to LS_TRACE_RECORDS
    // inclusive, one read more than fits.
    const std::vector<Case> cases = {
        {"outside the window", [](CPUState*) {}, kFunc, 1, 11, "\"skipped_disabled\":1"},
        {"an exception in between", [](CPUState*) { ls_note_exception_entry(); }, kFunc, 1, kFrame,
         "\"skipped_irq\":1"},
        {"another function's exit", [](CPUState*) {}, kFunc + 0x40, 1, kFrame, "\"skipped_conflict\":1"},
        {"no result", [](CPUState*) {}, kFunc, 0, kFrame, "\"skipped_unhandled\":1"},
        {"the trace overflowed",
         [](CPUState*) {
             for (uint32_t i = 0; i <= LS_TRACE_RECORDS; ++i) {
                 psx_read_word(kShadowData);
             }
         },
         kFunc, 1, kFrame, "\"skipped_overflow\":1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness::boot();
        harness::load_code(kFunc, kAddTwo);
        s_frame_count = c.frame;
        ls_func_set_window(1, 10);
        CPUState ctx = checker_context();
        ls_func_enter(kFunc, &ctx);
        ls_at_leader(kFunc, &ctx);
        c.during(&ctx);
        ls_func_exit(c.exit_pc, &ctx, c.result);
        const std::string json = func_json();
        EXPECT_NE(json.find(c.counter), std::string::npos) << json;
        EXPECT_NE(json.find("\"segments_checked\":0"), std::string::npos) << json;
        EXPECT_EQ(g_ls_mode, 0);
    }
}

TEST(LsBlockChecker, ReplaysABlockUpToTheNextLeader)
{
    harness::boot();
    harness::load_code(kFunc, kAddTwo);
    harness::set_ram_word(kShadowData, 7);
    s_frame_count = kFrame;
    ls_set_window(1, 10);
    CPUState ctx = checker_context();
    // With the block window set, a leader starts a recording by itself; no function entry is
    // needed.
    ls_at_leader(kFunc, &ctx);
    EXPECT_EQ(g_ls_mode, 1);
    // The block should store 9, so the replay differs at the store, its third instruction.
    run_script({{false, kShadowData, 0}, {true, kShadowData, 10}});
    ls_at_leader(kFunc + 12, &ctx);  // the jr is the next block's
    EXPECT_EQ(block_json(),
              "{\"found\":1,\"kind\":\"write-val\",\"frame\":5,\"block\":\"0x80010000\",\"pc\":\"0x80010008\","
              "\"addr\":\"0x80020000\",\"interp_expected\":\"0x00000009\",\"compiled_actual\":\"0x0000000A\","
              "\"reg\":0,\"blocks_checked\":1,\"window\":[1,10],\"div_idx\":2,\"trace\":[\"R4:80020000=00000007\","
              "\"W4:80020000=0000000A\"]}");
    // A kept divergence ends block checking.
    ls_at_leader(kFunc + 12, &ctx);
    // The same call would otherwise have begun recording the block at the jr.
    EXPECT_EQ(g_ls_mode, 0);
}

TEST(LsBlockChecker, ReportExcerptStopsShortOfTheBufferEnd)
{
    harness::boot();
    harness::load_code(kFunc, kAddTwo);
    s_frame_count = kFrame;
    ls_set_window(1, 10);
    CPUState ctx = checker_context();
    ls_at_leader(kFunc, &ctx);
    // Forty reads where the block makes one: the replay of the write meets a read.
    for (int i = 0; i < 40; ++i) {
        psx_read_word(kShadowData);
    }
    ls_at_leader(kFunc + 12, &ctx);
    char full[4096];
    const int n = ls_get_diverge_json(full, sizeof full);
    const std::string text(full);
    ASSERT_EQ(n, static_cast<int>(text.size()));
    ASSERT_NE(text.find("\"kind\":\"write-addr\""), std::string::npos) << text;
    // The 9 is the length of the searched text, so head is the offset of the first record.
    const size_t head = text.find("\"trace\":[") + 9;
    // A buffer that leaves one byte too few for a third record after two: it is not begun.
    const int small = static_cast<int>(head + 22 + 23 + 47);
    std::vector<char> buf(small);
    const int m = ls_get_diverge_json(buf.data(), small);
    const std::string cut(buf.data());
    EXPECT_EQ(m, static_cast<int>(cut.size()));
    EXPECT_LT(m, small);
    // The closing bracket and brace still fit after the cut, so the shortened report stays
    // well-formed JSON.
    EXPECT_EQ(cut.substr(head), "\"R4:80020000=00000000\",\"R4:80020000=00000000\"]}");
}
