// The boot write buffer with its per-address summary, the transition and call-focus rings with
// their sequence windows, and the resets, over the loopback with rings filled through the seams.
#include <gtest/gtest.h>

#include <string>

#include "debug/debug_trace.h"
#include "tests/debug/server/debug_harness.h"

namespace {

using debug_test::Json;
using WriteTraceTest = debug_test::ServerTest;

// The frame is the low byte of pc, so 0x80010004 gives frame 4. Fields not set here stay zero.
WriteTraceRecord boot_record(uint32_t addr, uint32_t value, uint32_t pc)
{
    WriteTraceRecord r{};
    r.addr = addr;
    r.new_value = value;
    r.pc = pc;
    r.frame = pc & 0xFF;
    r.w = 2;
    return r;
}

TEST_F(WriteTraceTest, BootSummaryFollowsEachAddressInOrderOfFirstAppearance)
{
    Json r = ask("wtrace_boot_summary");
    EXPECT_EQ(r["distinct"].number, 0);
    EXPECT_FALSE(r["overflow"].boolean);
    EXPECT_TRUE(r["entries"].items.empty());

    // Writes to the two addresses alternate, so 0x7514 gets the even sequence numbers 0 to 8 and
    // 0x9000 the odd ones 1 to 9. The values include a zero start, a repeat and a drop, so that
    // first, last, minimum and transitions can be told apart.
    const uint32_t values[] = {0, 0xFF, 0xFF, 0x1, 0xFFFF};
    uint32_t pc = 0x80010000;
    for (const uint32_t v : values) {
        ASSERT_TRUE(debug_trace_test_push_boot(boot_record(0x7514, v, pc += 4)));
        ASSERT_TRUE(debug_trace_test_push_boot(boot_record(0x9000, 7, pc += 4)));
    }
    r = ask("wtrace_boot_summary");
    EXPECT_EQ(r["total"].number, 10);
    EXPECT_EQ(r["stored"].number, 10);
    ASSERT_EQ(r["distinct"].number, 2);
    const Json& a = r["entries"][0];
    EXPECT_EQ(a["addr"].text, "0x00007514");
    EXPECT_EQ(a["writes"].number, 5);
    EXPECT_EQ(a["first_seq"].number, 0);
    EXPECT_EQ(a["last_seq"].number, 8);
    EXPECT_EQ(a["first_new"].text, "0x00000000");
    EXPECT_EQ(a["last_new"].text, "0x0000FFFF");
    EXPECT_EQ(a["nonzero_writes"].number, 4);
    EXPECT_EQ(a["min_new"].text, "0x00000000");
    EXPECT_EQ(a["max_new"].text, "0x0000FFFF");
    EXPECT_EQ(a["or_new"].text, "0x0000FFFF");
    EXPECT_TRUE(a["has_ff"].boolean);
    EXPECT_TRUE(a["has_ffff"].boolean);
    // The write with sequence 0 stored zero. The next one to this address is number 2, with 0xFF.
    EXPECT_EQ(a["first_nonzero_seq"].number, 2);
    EXPECT_EQ(a["first_nonzero_new"].text, "0x000000FF");
    ASSERT_EQ(a["transitions"].items.size(), 4u);  // 0, FF, 1, FFFF: the repeated FF is no transition
    EXPECT_EQ(a["transitions"][1].text, "0x000000FF");
    EXPECT_EQ(a["transitions"][3].text, "0x0000FFFF");
    EXPECT_EQ(a["transition_count"].number, 4);
    const Json& b = r["entries"][1];
    EXPECT_EQ(b["writes"].number, 5);
    // Five equal writes of 7 make one transition: the first value counts, the repeats do not.
    EXPECT_EQ(b["transition_count"].number, 1);
    EXPECT_FALSE(b["has_ff"].boolean);

    // With room for one address, distinct stops at 1 although two were written, and overflow is
    // what tells the caller.
    r = ask("{\"cmd\":\"wtrace_boot_summary\",\"max_addrs\":1}");
    EXPECT_EQ(r["distinct"].number, 1);
    EXPECT_TRUE(r["overflow"].boolean);
    r = ask("{\"cmd\":\"wtrace_boot_summary\",\"addr_lo\":\"9000\",\"addr_hi\":\"9001\"}");
    EXPECT_EQ(r["distinct"].number, 1);
    // Leaving 0x7514 out by range is not overflow; the flag concerns only addresses that matched
    // and found no room.
    EXPECT_FALSE(r["overflow"].boolean);
    EXPECT_NE(debug_test::member(r["entries"][0], "first_nonzero_seq"), nullptr);

    // Newest order starts from the end, so the first of the ten records shown is number 9.
    r = ask("{\"cmd\":\"wtrace_boot_dump\",\"count\":3,\"newest\":1}");
    ASSERT_EQ(r["emitted"].number, 3);
    EXPECT_EQ(r["entries"][0]["seq"].number, 9);
    EXPECT_EQ(r["entries"][0]["w"].number, 2);
    EXPECT_TRUE(ask("wtrace_boot_reset")["ok"].boolean);
    EXPECT_EQ(ask("wtrace_boot_stats")["total"].number, 0);
}

TEST_F(WriteTraceTest, BootBufferKeepsItsFirstRecordsOnceFull)
{
    // Pushing still succeeds when the buffer is full, so a true result does not mean that the
    // record was stored.
    for (uint32_t i = 0; i < kBootTraceCapacity + 3; ++i) {
        ASSERT_TRUE(debug_trace_test_push_boot(boot_record(0x100, i, 0)));
    }
    Json r = ask("wtrace_boot_stats");
    EXPECT_EQ(r["total"].number, kBootTraceCapacity + 3);
    EXPECT_EQ(r["stored"].number, kBootTraceCapacity);
    // Sequence numbers go on for writes that are counted but not kept, so this is the total minus
    // one and not the number of the last stored record.
    EXPECT_EQ(r["newest_seq"].number, kBootTraceCapacity + 2);
    EXPECT_TRUE(r["full"].boolean);
    r = ask("{\"cmd\":\"wtrace_boot_dump\",\"count\":1,\"newest\":1}");
    EXPECT_EQ(r["entries"][0]["seq"].number, kBootTraceCapacity - 1) << "later writes are only counted";
}

TEST_F(WriteTraceTest, TransitionWindowClampsAndNewestIgnoresItsStart)
{
    for (uint32_t i = 0; i < 20; ++i) {
        WriteTransRecord t{};
        t.addr = 0x8000 + i;
        t.stk40 = i;
        ASSERT_TRUE(debug_trace_test_push_trans(t));
    }
    // An expected first_seq of -1 stands for no entry at all. Ranges exclude their upper end: 8004
    // to 8006 yields 0x8004 and 0x8005, records 4 and 5. With newest set, the dump starts at 19
    // whatever seq_lo says.
    const struct {
        const char* args;
        double first_seq;
        double emitted;
    } cases[] = {
        {"\"seq_lo\":\"010\"", 8, 12},        // base prefixes: a quoted 010 is octal
        {"\"seq_lo\":15", 15, 5},             // a bare number keeps its value
        {"\"seq_lo\":500", -1, 0},            // clamped to the total
        {"\"seq_lo\":3,\"newest\":1,\"count\":2", 19, 2},
        {"\"addr_lo\":\"8004\",\"addr_hi\":\"8006\"", 4, 2},
    };
    for (const auto& c : cases) {
        const Json r = ask(std::string("{\"cmd\":\"wtrace_trans_dump\",") + c.args + "}");
        EXPECT_EQ(r["available"].number, 20) << c.args;
        EXPECT_EQ(r["emitted"].number, c.emitted) << c.args;
        // An empty dump has no entry 0 to look at.
        if (c.emitted > 0) {
            EXPECT_EQ(r["entries"][0]["seq"].number, c.first_seq) << c.args;
        }
    }
    // Without newest the dump starts at the oldest record, whose stk40 is 0.
    EXPECT_EQ(ask("{\"cmd\":\"wtrace_trans_dump\",\"count\":1}")["entries"][0]["stk40"].text, "0x00000000");
    EXPECT_EQ(ask("wtrace_trans_stats")["newest_seq"].number, 19);
    ask("wtrace_trans_reset");
    EXPECT_EQ(ask("wtrace_trans_stats")["total"].number, 0);
}

TEST_F(WriteTraceTest, CallFocusFiltersByFunctionFrameAndSequence)
{
    for (uint32_t i = 0; i < 10; ++i) {
        CallFocusRecord c{};
        for (int k = 0; k < kCallFocusValues; ++k) {
            // Encodes record and slot in each value, so a field read from the wrong slot shows at
            // once: 7027 is slot 27 of record 7. Slots 0 and 3 are then overwritten to give the
            // filters something to select.
            c.v[k] = 1000 * i + uint32_t(k);
        }
        c.v[0] = i % 2 ? 0x80020000 : 0x80030000;  // func
        c.v[3] = i;                                 // frame
        ASSERT_TRUE(debug_trace_test_push_call_focus(c));
    }
    // Quoted 0x40 is 64, past the ten records, so the start moves to 10 and the window is empty.
    Json r = ask("{\"cmd\":\"call_focus_dump\",\"seq_lo\":\"0x40\"}");
    EXPECT_EQ(r["seq_lo"].number, 10) << "clamped to the total";
    EXPECT_EQ(r["emitted"].number, 0);

    // The function filter leaves the odd records and the frame range then drops 1 and 9, so both
    // conditions must hold together.
    r = ask("{\"cmd\":\"call_focus_dump\",\"func\":\"80020000\",\"frame_lo\":\"2\",\"frame_hi\":\"8\"}");
    ASSERT_EQ(r["emitted"].number, 3);  // frames 3, 5, 7
    EXPECT_EQ(r["entries"][0]["seq"].number, 3);
    const Json& e = r["entries"][2];
    EXPECT_EQ(e["func"].text, "0x80020000");
    EXPECT_EQ(e["frame"].number, 7);
    // 0x1B59 is 7001, that is 1000 * 7 + 1.
    EXPECT_EQ(e["ra"].text, "0x00001B59");  // value 1 of record 7
    EXPECT_EQ(e["obj"].text, "0x00001B6E");  // value 22
    EXPECT_EQ(e["obj30_0"].number, 7027);
    EXPECT_EQ(e["objea"].number, 7049);

    r = ask("{\"cmd\":\"call_focus_dump\",\"seq_lo\":2,\"seq_hi\":6,\"newest\":1,\"count\":2}");
    EXPECT_EQ(r["seq_hi"].number, 6);
    ASSERT_EQ(r["emitted"].number, 2);
    // The upper bound is exclusive, so the newest record in the window from 2 to 6 is number 5.
    EXPECT_EQ(r["entries"][0]["seq"].number, 5);
    // Five records match this function range, so the single result comes from the count: 0 is
    // raised to 1.
    r = ask("{\"cmd\":\"call_focus_dump\",\"func_lo\":\"80030000\",\"func_hi\":\"80030001\",\"count\":0}");
    EXPECT_EQ(r["emitted"].number, 1);
    EXPECT_EQ(r["entries"][0]["func"].text, "0x80030000");

    EXPECT_EQ(ask("call_focus_stats")["total"].number, 10);
    ask("call_focus_reset");
    EXPECT_EQ(ask("call_focus_stats")["total"].number, 0);
    EXPECT_EQ(ask("call_focus_dump")["available"].number, 0);
}

TEST_F(WriteTraceTest, AllWritesDumpShowsItsShortRecords)
{
    for (uint32_t i = 0; i < 5; ++i) {
        // The second value is the address, the third the new value and the sixth the frame, as the
        // checks below show.
        ASSERT_TRUE(debug_trace_test_push_all({0, 0x2000 + 4 * i, i, 0x80010000 + i, 0x80020000, 9, 4}));
    }
    // With no upper bound, records 1 to 4 match and count keeps the first two, so entry 1 is
    // record 2 with the value 2.
    Json r = ask("{\"cmd\":\"wtrace_all_dump\",\"addr_lo\":\"2004\",\"count\":2}");
    ASSERT_EQ(r["emitted"].number, 2);
    EXPECT_EQ(r["entries"][0]["addr"].text, "0x00002004");
    EXPECT_EQ(r["entries"][1]["new"].text, "0x00000002");
    EXPECT_EQ(r["entries"][1]["frame"].number, 9);
    EXPECT_EQ(ask("wtrace_all_stats")["total"].number, 5);
    ask("wtrace_all_reset");
    EXPECT_EQ(ask("wtrace_all_dump")["total"].number, 0);
}

}  // namespace
