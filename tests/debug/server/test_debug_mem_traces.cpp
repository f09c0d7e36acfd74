// The read, MMIO-write and write traces, the byte watchpoints and the cycle watch over the
// loopback: empty rings answer with their headers, range tables keep their limits, dumps clamp
// their counts and walk wrapped rings in order, and rings filled through the test seams show
// their records.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "debug/debug_server.h"
#include "debug/debug_trace.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "tests/debug/server/debug_harness.h"

namespace {

using debug_test::Json;
using debug_test::hex8;
using MemTraceTest = debug_test::ServerTest;

// Runs before anything is recorded, so it pins the shape of each reply rather than its data: a
// dump of an empty ring still succeeds, echoes the request's id and carries an entries array with
// nothing in it.
TEST_F(MemTraceTest, EveryEmptyRingDumpsItsHeaderAlone)
{
    for (const char* cmd : {"rtrace_dump", "mmio_dump", "wtrace_dump", "wtrace_all_dump", "wtrace_trans_dump",
                            "call_focus_dump", "wtrace_boot_dump"}) {
        const Json r = ask(std::string("{\"cmd\":\"") + cmd + "\",\"id\":3}");
        EXPECT_TRUE(r["ok"].boolean) << cmd;
        EXPECT_EQ(r["id"].number, 3) << cmd;
        EXPECT_EQ(r["total"].number, 0) << cmd;
        EXPECT_EQ(r["entries"].type, Json::Array) << cmd;
        EXPECT_TRUE(r["entries"].items.empty()) << cmd;
        EXPECT_EQ(r["emitted"].number, 0) << cmd;
        // The boot trace reports how much it holds as "stored", while the other six dumps call it
        // "available", so the two names cannot be checked by one line.
        if (std::string(cmd) == "wtrace_boot_dump") {
            EXPECT_EQ(r["stored"].number, 0);
        } else {
            // The type is checked next to the value so that the zero below is known to be a number
            // in the reply and not an absent field.
            EXPECT_EQ(r["available"].type, Json::Number) << cmd;
            EXPECT_EQ(r["available"].number, 0) << cmd;
        }
    }
    // The capacities are the ring sizes in records. The ranges are the counts a fresh server
    // starts with, so a change to the default tables has to be repeated here and in the range
    // tests below.
    const struct {
        const char* cmd;
        double capacity;
        double ranges;  // -1: no ranges field
    } stats[] = {{"rtrace_stats", 262144, 2},       {"wtrace_stats", 262144, 22},   {"wtrace_all_stats", 4194304, -1},
                 {"wtrace_trans_stats", 1048576, 1}, {"call_focus_stats", 1048576, -1}};
    for (const auto& s : stats) {
        const Json r = ask(std::string("{\"cmd\":\"") + s.cmd + "\"}");
        EXPECT_EQ(r["total"].number, 0) << s.cmd;
        EXPECT_EQ(r["capacity"].number, s.capacity) << s.cmd;
        EXPECT_EQ(r["oldest_seq"].number, 0) << s.cmd;
        EXPECT_EQ(r["newest_seq"].number, 0) << s.cmd;
        // A negative value in the table selects the opposite check: the field must be absent from
        // the reply altogether, not merely zero.
        if (s.ranges >= 0) {
            EXPECT_EQ(r["ranges"].number, s.ranges) << s.cmd;
        } else {
            EXPECT_EQ(debug_test::member(r, "ranges"), nullptr) << s.cmd;
        }
    }
    // The boot trace is asked separately because its stats have a "full" flag, which must be false
    // while nothing has been stored.
    const Json boot = ask("wtrace_boot_stats");
    EXPECT_EQ(boot["capacity"].number, 262144);
    EXPECT_EQ(boot["ranges"].number, 1);
    EXPECT_FALSE(boot["full"].boolean);
}

// The steps build on one another: the 22 default ranges lose one, the table is filled to its
// limit, then a single request replaces everything. Moving a step changes the slot numbers and
// counts expected after it.
TEST_F(MemTraceTest, WriteTraceRangeTableKeepsItsOrderAndLimit)
{
    Json r = ask("wtrace_ranges");
    // Asserted rather than expected, because the lines below index the first and the last of the
    // 22 ranges.
    ASSERT_EQ(r["count"].number, 22);
    EXPECT_EQ(r["ranges"][0]["lo"].text, "0x00079EB0");
    EXPECT_EQ(r["ranges"][21]["hi"].text, "0x00007270");

    // Valid slots are 0 to 21 here, so -1 and 22 are the nearest misses on either side. A request
    // with no slot at all gets the same error and does not fall back to slot 0.
    for (const char* bad : {"{\"cmd\":\"wtrace_del\",\"slot\":-1}", "{\"cmd\":\"wtrace_del\",\"slot\":22}",
                            "{\"cmd\":\"wtrace_disarm\"}"}) {
        r = ask(bad);
        EXPECT_FALSE(r["ok"].boolean) << bad;
        EXPECT_EQ(r["error"].text, "invalid slot") << bad;
    }
    EXPECT_TRUE(ask("{\"cmd\":\"wtrace_del\",\"slot\":0}")["ok"].boolean);
    r = ask("wtrace_ranges");
    // Deleting closes the gap instead of leaving a hole: the former slot 1 now answers as slot 0,
    // so a slot number a client remembers is stale after any deletion below it.
    ASSERT_EQ(r["count"].number, 21);
    EXPECT_EQ(r["ranges"][0]["lo"].text, "0x00079DF0") << "the rest moved down one slot";
    EXPECT_EQ(r["ranges"][0]["slot"].number, 0);

    // Fill to 64 (the alias arms too); the next one fails and the count stays.
    for (int i = 21; i < 64; ++i) {
        // Odd values of i go through wtrace_arm and even ones through wtrace_add, so both names
        // must append to the same table. For i = 21 the request has lo 0x80100150 and the reply
        // shows slot 21 with lo 0x00100150.
        r = ask("{\"cmd\":\"" + std::string(i % 2 ? "wtrace_arm" : "wtrace_add") + "\",\"lo\":\"" +
                hex8(0x80100000u + 16 * i) + "\",\"hi\":\"" + hex8(0x80100008u + 16 * i) + "\"}");
        ASSERT_TRUE(r["ok"].boolean) << i;
        EXPECT_EQ(r["slot"].number, i);
        EXPECT_EQ(r["lo"].text, hex8(0x00100000u + 16 * i)) << "masked to the physical address";
    }
    // This would be the 65th range. The refusal must leave the table alone, which the count and
    // the list length below confirm.
    r = ask("{\"cmd\":\"wtrace_add\",\"lo\":\"1000\",\"hi\":\"2000\"}");
    EXPECT_FALSE(r["ok"].boolean);
    EXPECT_EQ(r["error"].text, "max ranges reached");
    r = ask("wtrace_ranges");
    EXPECT_EQ(r["count"].number, 64);
    EXPECT_EQ(r["ranges"].items.size(), 64u) << "all 64 in one line";

    // One empty range disarms the trace.
    r = ask("{\"cmd\":\"wtrace_range\",\"lo\":\"80001000\",\"hi\":\"0x00001000\"}");
    EXPECT_TRUE(r["ok"].boolean);
    // The low bound 0x80001000 masks to 0x00001000, which equals the high bound, so the range
    // covers nothing. The count drops from 64 to 0 because wtrace_range replaces the whole table
    // instead of adding to it.
    EXPECT_EQ(ask("wtrace_stats")["ranges"].number, 0);
    // Each bound is required, and the error names the one that is missing.
    EXPECT_EQ(ask("{\"cmd\":\"wtrace_range\",\"lo\":\"10\"}")["error"].text, "missing hi");
    EXPECT_EQ(ask("{\"cmd\":\"wtrace_range\",\"hi\":\"10\"}")["error"].text, "missing lo");
    ask("{\"cmd\":\"wtrace_range\",\"lo\":\"10\",\"hi\":\"20\"}");
    // A range with a real extent becomes the only one in the table, which gives wtrace_disarm_all
    // something to remove.
    EXPECT_EQ(ask("wtrace_stats")["ranges"].number, 1);
    EXPECT_TRUE(ask("wtrace_disarm_all")["ok"].boolean);
    EXPECT_EQ(ask("wtrace_ranges")["count"].number, 0);
}

// Covers how the read trace parses addresses, then its own limit of 8 ranges, which is much lower
// than the 64 of the write trace.
TEST_F(MemTraceTest, ReadTraceRangesAcceptEveryAddressForm)
{
    Json r = ask("rtrace_ranges");  // one fragment per line
    ASSERT_EQ(r["count"].number, 2);
    EXPECT_EQ(r["ranges"][0]["lo"].text, "0x1F801800");
    EXPECT_EQ(r["ranges"][1]["hi"].text, "0x1F801078");

    // The lo texts are pasted into the request as raw JSON, quotes included. A quoted address is
    // read as hexadecimal with or without a prefix, while a bare number is decimal, so 4096
    // becomes 0x00001000. The last form also shows the upper-case prefix and the masking to a
    // physical address.
    const struct {
        const char* lo;
        const char* want;
    } forms[] = {{"\"1F801800\"", "0x1F801800"}, {"\"0x1F801800\"", "0x1F801800"}, {"4096", "0x00001000"},
                 {"\"0X9F801800\"", "0x1F801800"}};
    // Slots 0 and 1 belong to the two default ranges.
    int slot = 2;
    for (const auto& f : forms) {
        r = ask(std::string("{\"cmd\":\"rtrace_arm\",\"lo\":") + f.lo + ",\"hi\":\"1F801804\"}");
        EXPECT_EQ(r["slot"].number, slot++) << f.lo;
        EXPECT_EQ(r["lo"].text, f.want) << f.lo;
    }
    EXPECT_EQ(ask("{\"cmd\":\"rtrace_arm\",\"hi\":\"1\"}")["error"].text, "missing lo");
    EXPECT_EQ(ask("{\"cmd\":\"rtrace_arm\",\"lo\":\"1\"}")["error"].text, "missing hi");
    // Two defaults and four forms make six ranges, so these two requests fill slots 6 and 7 and
    // the third is refused. The ranges are identical on purpose: duplicates are not merged, and
    // each uses up a slot.
    ask("{\"cmd\":\"rtrace_arm\",\"lo\":\"1\",\"hi\":\"2\"}");
    ask("{\"cmd\":\"rtrace_arm\",\"lo\":\"1\",\"hi\":\"2\"}");
    r = ask("{\"cmd\":\"rtrace_arm\",\"lo\":\"1\",\"hi\":\"2\"}");
    EXPECT_EQ(r["error"].text, "max ranges reached");
    r = ask("rtrace_ranges");
    EXPECT_EQ(r["count"].number, 8);
    EXPECT_EQ(r["ranges"].items.size(), 8u);
    EXPECT_EQ(ask("rtrace_stats")["ranges"].number, 8);
}

// Builds a record for the test seam. Address and frame vary so that the dump filters have
// something to select; the other values are fixed and distinct, so a dump that mixed up two fields
// would show it.
WriteTraceRecord write_record(uint32_t addr, uint32_t frame)
{
    WriteTraceRecord r{};
    r.addr = addr;
    r.old_value = 0x11;
    r.new_value = 0x22;
    r.ra = 0x80012345;
    r.s5 = 0xCAFEF00D;
    r.frame = frame;
    r.w = 4;
    // Negative on purpose: the dump has to print this field as a signed number.
    r.dma_ch = -1;
    return r;
}

TEST_F(MemTraceTest, WriteTraceDumpClampsCountsFiltersAndOrders)
{
    // Record i gets frame i and one of 100 addresses four bytes apart, so each address comes back
    // every 100 frames. The filter check further down depends on that pattern.
    for (uint32_t i = 0; i < 3000; ++i) {
        ASSERT_TRUE(debug_trace_test_push_wtrace(write_record(0x1000 + 4 * (i % 100), i)));
    }
    // The count is held between 1 and 2048: 0 and -5 are raised to 1, 5000 is cut to 2048, and 7
    // passes unchanged. The total and available figures do not depend on it.
    const struct {
        const char* count;
        double emitted;
    } counts[] = {{"0", 1}, {"-5", 1}, {"5000", 2048}, {"7", 7}};
    for (const auto& c : counts) {
        const Json r = ask(std::string("{\"cmd\":\"wtrace_dump\",\"count\":") + c.count + "}");
        EXPECT_EQ(r["emitted"].number, c.emitted) << c.count;
        EXPECT_EQ(r["entries"].items.size(), size_t(c.emitted)) << c.count;
        EXPECT_EQ(r["total"].number, 3000);
        EXPECT_EQ(r["available"].number, 3000);
    }
    Json r = ask("{\"cmd\":\"wtrace_dump\",\"count\":2}");
    EXPECT_EQ(r["entries"][0]["seq"].number, 0) << "oldest first";
    EXPECT_EQ(r["entries"][1]["seq"].number, 1);
    const Json& e = r["entries"][0];
    EXPECT_EQ(e["addr"].text, "0x00001000");
    EXPECT_EQ(e["old"].text, "0x00000011");
    EXPECT_EQ(e["new"].text, "0x00000022");
    EXPECT_EQ(e["s5"].text, "0xCAFEF00D");
    EXPECT_EQ(e["w"].number, 4);
    EXPECT_EQ(e["dma_ch"].number, -1);

    // With "newest" the walk starts at the last of the 3000 records, sequence 2999, and goes
    // backwards, so the entries come in descending order.
    r = ask("{\"cmd\":\"wtrace_dump\",\"count\":2,\"newest\":1}");
    EXPECT_EQ(r["entries"][0]["seq"].number, 2999);
    EXPECT_EQ(r["entries"][1]["seq"].number, 2998);

    // Half-open address window (masked), inclusive frames.
    r = ask("{\"cmd\":\"wtrace_dump\",\"addr_lo\":\"80001008\",\"addr_hi\":\"0x100C\",\"frame_lo\":100,"
            "\"frame_hi\":302,\"count\":100}");
    // The window from 0x1008 up to 0x100C holds one address, that of records with i % 100 == 2.
    // Between frames 100 and 302 those are 102, 202 and 302. The last one is there only because
    // the upper frame counts as inside.
    ASSERT_EQ(r["emitted"].number, 3);
    EXPECT_EQ(r["entries"][0]["frame"].number, 102);
    EXPECT_EQ(r["entries"][2]["frame"].number, 302);

    // Clearing forgets the records, not the ranges; the alias clears too.
    EXPECT_TRUE(ask("wtrace_reset")["ok"].boolean);
    r = ask("wtrace_stats");
    EXPECT_EQ(r["total"].number, 0);
    EXPECT_EQ(r["ranges"].number, 22);
    EXPECT_EQ(ask("wtrace_dump")["emitted"].number, 0);
}

// Pushes five records more than the ring holds, so sequences 0 to 4 are overwritten and a dump has
// to begin at 5.
TEST_F(MemTraceTest, WrappedMmioRingWalksFromTheOldestKept)
{
    MmioTraceRecord m{};
    for (uint32_t i = 0; i < kMmioTraceCapacity + 5; ++i) {
        m.addr = 0x1F801800 + (i & 3);
        m.frame = i;
        m.w = 1;
        ASSERT_TRUE(debug_trace_test_push_mmio(m));
    }
    Json r = ask("{\"cmd\":\"mmio_dump\",\"count\":2}");
    // The total counts every push, while available stops at the capacity; the difference is the
    // number of records lost.
    EXPECT_EQ(r["total"].number, kMmioTraceCapacity + 5);
    EXPECT_EQ(r["available"].number, kMmioTraceCapacity);
    EXPECT_EQ(r["entries"][0]["seq"].number, 5);
    EXPECT_EQ(r["entries"][1]["seq"].number, 6);
    r = ask("{\"cmd\":\"mmio_dump\",\"count\":1,\"newest\":1,\"addr\":\"1F801800\"}");
    // The newest record was pushed with i = capacity + 4. It has address 0x1F801800, and so passes
    // the filter, only while the capacity is a multiple of four.
    EXPECT_EQ(r["entries"][0]["seq"].number, kMmioTraceCapacity + 4);
    EXPECT_EQ(r["entries"][0]["val"].text, "0x00000000");
    EXPECT_TRUE(ask("mmio_clear")["ok"].boolean);
    EXPECT_EQ(ask("mmio_dump")["total"].number, 0);

    // The read trace takes the same record type but has its own ring, so its total starts from
    // zero here.
    m.addr = 0x1F801070;
    debug_trace_test_push_rtrace(m);
    r = ask("{\"cmd\":\"rtrace_stats\"}");
    EXPECT_EQ(r["total"].number, 1);
    // Sequences start at 0, so one record gives a newest_seq of 0, just as an empty ring does.
    // Only the total tells the two apart.
    EXPECT_EQ(r["newest_seq"].number, 0);
    EXPECT_EQ(ask("rtrace_dump")["entries"][0]["addr"].text, "0x1F801070");
    ask("rtrace_clear");
    EXPECT_EQ(ask("rtrace_stats")["total"].number, 0);
}

TEST_F(MemTraceTest, RingsThatWereNeverAllocatedSaySo)
{
    // The rings are released between stop and start so that the pump is not running while they go
    // away. It has to run again before the requests below.
    pump_.stop();
    debug_trace_test_release();
    pump_.start();
    // Each ring has its own error text, so a client can tell which trace is absent. A plain
    // wtrace_dump says just "trace".
    const std::pair<const char*, const char*> dumps[] = {
        {"rtrace_dump", "rtrace not initialized"},         {"mmio_dump", "mmio trace not initialized"},
        {"wtrace_dump", "trace not initialized"},          {"wtrace_all_dump", "wtrace_all not initialized"},
        {"wtrace_trans_dump", "wtrace_trans not initialized"}, {"call_focus_dump", "call_focus not initialized"},
        {"wtrace_boot_dump", "boot trace not initialized"}};
    for (const auto& [cmd, error] : dumps) {
        const Json r = ask(cmd);
        EXPECT_FALSE(r["ok"].boolean) << cmd;
        EXPECT_EQ(r["error"].text, error) << cmd;
    }
    // Unlike the dumps, these clear, reset and stats commands must succeed without a ring, since
    // they have no records to hand out.
    for (const char* cmd : {"wtrace_stats", "wtrace_clear", "mmio_clear", "wtrace_boot_reset", "call_focus_reset",
                            "wtrace_all_reset", "wtrace_trans_reset", "rtrace_clear"}) {
        EXPECT_TRUE(ask(cmd)["ok"].boolean) << cmd;
    }
}

TEST_F(MemTraceTest, WatchpointsTakeFreeSlotsInOrder)
{
    memory_get_ram_ptr()[0x2000] = 0x5A;
    Json r = ask("{\"cmd\":\"watch\",\"addr\":\"80002000\"}");
    EXPECT_EQ(r["slot"].number, 0);
    EXPECT_EQ(r["addr"].text, "0x80002000") << "not masked";
    // A repeated address is not recognised as a duplicate. It takes a slot of its own, which the
    // unwatch steps below rely on.
    EXPECT_EQ(ask("{\"cmd\":\"watch\",\"addr\":\"0x80002000\"}")["slot"].number, 1) << "the same address twice";
    for (int slot = 2; slot < 8; ++slot) {
        EXPECT_EQ(ask("{\"cmd\":\"watch\",\"addr\":\"" + hex8(0x80003000u + slot) + "\"}")["slot"].number, slot);
    }
    r = ask("{\"cmd\":\"watch\",\"addr\":\"80004000\"}");
    EXPECT_EQ(r["error"].text, "all watchpoint slots full (max 8)");

    // Removes just the lowest slot with this address. Slot 1 keeps its copy, so a second unwatch
    // still succeeds and the third finds nothing.
    EXPECT_TRUE(ask("{\"cmd\":\"unwatch\",\"addr\":\"80002000\"}")["ok"].boolean);
    EXPECT_EQ(ask("{\"cmd\":\"watch\",\"addr\":\"80004000\"}")["slot"].number, 0) << "the lower slot was freed";
    EXPECT_TRUE(ask("{\"cmd\":\"unwatch\",\"addr\":\"80002000\"}")["ok"].boolean) << "slot 1 held it too";
    EXPECT_EQ(ask("{\"cmd\":\"unwatch\",\"addr\":\"80002000\"}")["error"].text, "watchpoint not found");
    EXPECT_EQ(ask("{\"cmd\":\"unwatch\"}")["error"].text, "missing addr");
    EXPECT_EQ(ask("{\"cmd\":\"watch\"}")["error"].text, "missing addr");
}

TEST_F(MemTraceTest, CycleWatchClampsAndRecordsVisitsOfItsAnchor)
{
    EXPECT_EQ(ask("{\"cmd\":\"cyc_watch\"}")["error"].text, "cyc_watch requires pc");
    // The number of hits is held between 1 and 1024. No end is given, so each reply must also
    // report region 0 and an end of zero.
    const struct {
        const char* n;
        double max_hits;
    } clamps[] = {{"0", 1}, {"5000", 1024}, {"-3", 1}, {"20", 20}};
    for (const auto& c : clamps) {
        const Json r = ask(std::string("{\"cmd\":\"cyc_watch\",\"pc\":\"80010000\",\"n\":") + c.n + "}");
        EXPECT_EQ(r["max_hits"].number, c.max_hits) << c.n;
        EXPECT_EQ(r["region"].number, 0);
        EXPECT_EQ(r["end"].text, "0x00000000");
        EXPECT_EQ(r["anchor_phys"].text, "0x00010000");
    }

    // Three visits (one repeated at the same cycle) with n 2: two hits, then disarmed.
    ask("{\"cmd\":\"cyc_watch\",\"pc\":\"80010000\",\"n\":2}");
    // The cycle counter is a global of the emulated machine. The test sets it by hand to place
    // each visit at a known time and puts it back afterwards.
    const uint64_t saved = psx_cycle_count;
    psx_cycle_count = 1000;
    debug_server_dirty_break_maybe_pause(0x80010000, nullptr);
    // Same physical address as the call above, through another segment, and the cycle count has
    // not moved, so it is taken as one visit and not as a second hit.
    debug_server_dirty_break_maybe_pause(0xA0010000, nullptr);  // the same visit
    psx_cycle_count = 1500;
    // Four bytes past the anchor, so it must not count even though the cycle has changed.
    debug_server_dirty_break_maybe_pause(0x80010004, nullptr);
    psx_cycle_count = 2000;
    debug_server_dirty_break_maybe_pause(0x00010000, nullptr);
    psx_cycle_count = 3000;
    // The visits at 1000 and 2000 have used up both hits and the watch has disarmed itself, so
    // this one leaves no entry.
    debug_server_dirty_break_maybe_pause(0x80010000, nullptr);
    Json r = ask("cyc_watch_dump");
    EXPECT_EQ(r["hits"].number, 2);
    EXPECT_EQ(r["armed"].number, 0);
    ASSERT_EQ(r["entries"].items.size(), 2u);
    // Without an end address an entry holds the cycle count at the visit itself, not a difference.
    EXPECT_EQ(r["entries"][0]["cycles"].number, 1000);
    EXPECT_EQ(r["entries"][1]["cycles"].number, 2000);
    EXPECT_EQ(r["entries"][1]["hit_index"].number, 1);

    // A region: cycles from the anchor to the end.
    r = ask("{\"cmd\":\"cyc_watch\",\"pc\":\"80010000\",\"end\":\"80010100\"}");
    EXPECT_EQ(r["region"].number, 1);
    EXPECT_EQ(r["end_phys"].text, "0x00010100");
    // Reaching the anchor at 4000 only starts the measurement. The hit is recorded at the end
    // address, with 4250 - 4000 = 250 cycles. One hit is below the limit, so the watch stays
    // armed.
    psx_cycle_count = 4000;
    debug_server_dirty_break_maybe_pause(0x80010000, nullptr);
    psx_cycle_count = 4250;
    debug_server_dirty_break_maybe_pause(0x80010100, nullptr);
    r = ask("cyc_watch_dump");
    EXPECT_EQ(r["hits"].number, 1);
    EXPECT_EQ(r["armed"].number, 1);
    EXPECT_EQ(r["entries"][0]["cycles"].number, 250);
    psx_cycle_count = saved;

    EXPECT_TRUE(ask("cyc_watch_clear")["ok"].boolean);
    r = ask("cyc_watch_dump");
    EXPECT_EQ(r["hits"].number, 0);
    EXPECT_EQ(r["armed"].number, 0);
    EXPECT_EQ(r["anchor"].text, "0x00000000");
    EXPECT_EQ(r["max_hits"].number, 16) << "kept";
    EXPECT_TRUE(r["entries"].items.empty());
}

}  // namespace
