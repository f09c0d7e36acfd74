// The entry points the runtime calls in every run: the guest context, the ring of dispatches to
// addresses without code, the RAM read watch, the BIOS-call recorder and the fixed answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/cpu_state.h"
#include "runtime/recompiled/psx_cps.h"
#include "tests/debug/diag/diag_fixture.h"

namespace {

using DebugHooksTest = diag_test::DiagTest;

TEST_F(DebugHooksTest, GuestRegistersNeedARegisteredContext)
{
    EXPECT_EQ(debug_guest_ra(), 0u);
    EXPECT_EQ(debug_guest_sp(), 0u);
    CPUState cpu{};
    cpu.gpr[31] = 0x80012345;
    cpu.gpr[29] = 0x801FFF00;
    debug_server_set_cpu(&cpu);
    // The pointer itself is kept, not a copy of the registers, so a context has to outlive its
    // registration.
    EXPECT_EQ(debug_cpu_ptr, &cpu);
    EXPECT_EQ(debug_guest_ra(), 0x80012345u);
    EXPECT_EQ(debug_guest_sp(), 0x801FFF00u);
}

TEST_F(DebugHooksTest, SeventyThousandDispatchesToOneMissingAddress)
{
    s_frame_count = 3;
    // More calls than the ring has places, so the later ones overwrite the oldest, while the
    // totals go on counting past the ring's size.
    for (uint32_t i = 0; i < 70000; ++i) {
        psx_unknown_dispatch_record(0x80123450, 0x00123450, 0x80010000 + i, i, 7);
    }
    EXPECT_EQ(s_unknown_seq, 70000u);
    EXPECT_EQ(crash_trace_unknown_seq_get(), 70000u);
    EXPECT_EQ(s_unknown_unique_count, 1u);
    // The slot search starts at the word address modulo the table size. With one target, the other
    // slots must stay at zero.
    const uint32_t home = (0x00123450u >> 2) % kUnknownDispatchTargets;
    for (uint32_t slot = 0; slot < kUnknownDispatchTargets; ++slot) {
        const UnknownDispatchTarget t = crash_trace_unknown_target_get(slot);
        EXPECT_EQ(t.count, slot == home ? 70000u : 0u) << slot;
    }
    UnknownDispatchRecord r{};
    // The ring holds 65536 records, so the last one, number 69999, lies at 69999 - 65536 = 4463.
    crash_trace_unknown_get(&r, 4463);
    EXPECT_EQ(r.seq, 69999u);
    EXPECT_EQ(r.addr, 0x80123450u);
    EXPECT_EQ(r.phys, 0x00123450u);
    EXPECT_EQ(r.ra, 0x80010000u + 69999);
    EXPECT_EQ(r.a0, 69999u);
    EXPECT_EQ(r.a1, 7u);
    EXPECT_EQ(r.frame, 3u);
    crash_trace_unknown_get(&r, 4464);
    EXPECT_EQ(r.seq, 4464u);  // not yet overwritten by the second lap
    EXPECT_EQ(crash_trace_dispatch_seq_get(), 0u);
    EXPECT_EQ(crash_trace_dispatch_ring_get(5), 0u);
}

TEST_F(DebugHooksTest, DistinctTargetsProbeOnAndStopWhenFull)
{
    // Two targets with one home slot: the second takes the next slot.
    psx_unknown_dispatch_record(0x80000010, 0x10, 0, 0, 0);
    // 0x10 >> 2 is 4 and 0x1010 >> 2 is 1028, or 1024 + 4, so both searches start at slot 4. The
    // third call must find slot 5 again and not claim a new one.
    psx_unknown_dispatch_record(0x80001010, 0x1010, 0, 0, 0);
    psx_unknown_dispatch_record(0x80001010, 0x1010, 0, 0, 0);
    EXPECT_EQ(crash_trace_unknown_target_get(4).phys, 0x10u);
    EXPECT_EQ(crash_trace_unknown_target_get(5).phys, 0x1010u);
    EXPECT_EQ(crash_trace_unknown_target_get(5).count, 2u);
    // Physical 0 matches the first empty slot it meets without claiming it.
    psx_unknown_dispatch_record(0x80000000, 0, 0, 0, 0);
    // An empty slot also holds physical 0, so the search takes it for a match: its count rises,
    // but the number of unique targets stays at 2.
    EXPECT_EQ(crash_trace_unknown_target_get(0).count, 1u);
    EXPECT_EQ(s_unknown_unique_count, 2u);

    unknown_dispatch_reset_for_test();
    // Starts at 1 because physical 0 would claim no slot. Steps of 4 give each target the next
    // home slot until the table is full, and the last five find no place in it.
    for (uint32_t i = 1; i <= kUnknownDispatchTargets + 5; ++i) {
        psx_unknown_dispatch_record(0x80000000 + 4 * i, 4 * i, 0, 0, 0);
    }
    EXPECT_EQ(s_unknown_unique_count, kUnknownDispatchTargets);
    EXPECT_EQ(s_unknown_seq, uint64_t(kUnknownDispatchTargets) + 5);  // every dispatch is still in the ring
}

TEST_F(DebugHooksTest, ReadWatchKeepsTheWindowAndTheFrame)
{
    debug_server_trace_ram_read_watch(0x1000, 1);  // no window yet
    EXPECT_EQ(ram_read_watch_count(), 0u);
    EXPECT_EQ(g_ram_read_watch_active, 0);

    s_frame_count = 12;
    // The window takes in 0x1000 and leaves out 0x2000, and the last argument is the one frame in
    // which reads are kept. Of the five reads below, two pass both tests.
    ram_read_watch_configure(0x1000, 0x2000, 12);
    EXPECT_EQ(g_ram_read_watch_active, 1);
    debug_server_trace_ram_read_watch(0x0FFC, 1);  // below
    debug_server_trace_ram_read_watch(0x1000, 2);
    debug_server_trace_ram_read_watch(0x1FFC, 3);
    debug_server_trace_ram_read_watch(0x2000, 4);  // the upper bound is outside
    s_frame_count = 13;
    debug_server_trace_ram_read_watch(0x1004, 5);  // another frame
    ASSERT_EQ(ram_read_watch_count(), 2u);
    const RamAccessRecord r = ram_read_watch_get(1);
    EXPECT_EQ(r.kind, 4);
    EXPECT_EQ(r.addr, 0x1FFCu);
    EXPECT_EQ(r.value, 3u);
    EXPECT_EQ(r.pc, 0u);
    // An index past the count gives an empty record.
    EXPECT_EQ(ram_read_watch_get(2).addr, 0u);

    // A frame of -1 turns the watch off again.
    ram_read_watch_configure(0x1000, 0x2000, -1);
    EXPECT_EQ(g_ram_read_watch_active, 0);
}

TEST_F(DebugHooksTest, ReadWatchCountsWhatDoesNotFit)
{
    // Frame 0 matches the counter as the fixture leaves it, so each read below passes the frame
    // test.
    ram_read_watch_configure(0, 0x200000, 0);
    for (uint32_t i = 0; i < kRamReadWatchCapacity + 3; ++i) {
        // The mask keeps addresses word-aligned and below 0x100000, inside the window however
        // large i grows.
        debug_server_trace_ram_read_watch(i & 0xFFFFC, i);
    }
    EXPECT_EQ(ram_read_watch_count(), kRamReadWatchCapacity);
    // Once full, the watch keeps its first records and only counts the later reads.
    EXPECT_EQ(ram_read_watch_overflow(), 3u);
    ram_read_watch_clear();
    EXPECT_EQ(ram_read_watch_count(), 0u);
    EXPECT_EQ(ram_read_watch_overflow(), 0u);
}

TEST_F(DebugHooksTest, BiosCallsAreRingedAndCountedByTableAndIndex)
{
    g_debug_current_func_addr = 0xB0;
    s_frame_count = 4;
    for (int i = 0; i < 3; ++i) {
        psx_bioscall_record(0xA0, 0x3F, 0xBFC01234, 1, 2, 3, 4, 0x80010000);
    }
    psx_bioscall_record(0xB0, 0x3F, 0xBFC05678, 0, 0, 0, 0, 0x80010004);
    EXPECT_EQ(bioscall_trace_total(), 4u);
    // The same index in two tables makes two targets.
    EXPECT_EQ(bioscall_trace_unique_count(), 2u);
    const BiosCallRecord r = bioscall_trace_get(3);
    EXPECT_EQ(r.seq, 3u);
    EXPECT_EQ(r.table, 0xB0u);
    // func is the address passed with the call, while current_func is copied from the global set
    // above.
    EXPECT_EQ(r.func, 0xBFC05678u);
    EXPECT_EQ(r.current_func, 0xB0u);
    EXPECT_EQ(r.frame, 4u);
    EXPECT_EQ(r.ra, 0x80010004u);
    // Repeats the module's own hash to find the slot. The 0xA0 target was recorded first, into an
    // empty table, so it sits in its home slot and no search is needed.
    const uint32_t home = ((0x3Fu * 0x9E3779B1u) ^ (0xA0u >> 2)) % kBiosCallTargets;
    const BiosCallTarget t = bioscall_trace_target_get(home);
    EXPECT_EQ(t.table, 0xA0u);
    EXPECT_EQ(t.index, 0x3Fu);
    EXPECT_EQ(t.count, 3u);
}

TEST_F(DebugHooksTest, FixedAnswers)
{
    char buf[512];
    const int n = ce_profile_json(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, size_t(n)),
              "{\"cur_frame\":4294967295,\"cur_entries\":0,\"cur_max_kb\":0,\"trip\":{\"frame\":4294967295,\"kb\":0,"
              "\"base\":\"0x0\",\"dealloc\":\"0x0\",\"sp\":\"0x0\"},\"frames\":[]}");
    EXPECT_EQ(ce_profile_json(buf, 20), 0);  // a text that does not fit is not cut
    EXPECT_EQ(debug_server_get_tcp_drops(), 0u);
    debug_server_log_call_entry_fn(0x80045670);
    EXPECT_EQ(g_psx_last_fn_entry, 0x80045670u);
    // Put back by hand so that the address does not reach later tests.
    g_psx_last_fn_entry = 0;
}

TEST_F(DebugHooksTest, FmvQuietFollowsItsSwitch)
{
    struct Case {
        const char* env;
        int flag;
        bool quiet;
    } cases[] = {{nullptr, 1, true}, {"", 1, true}, {"1", 1, true}, {"0", 1, false}, {nullptr, 0, false}};
    // Quiet needs a nonzero flag, and "0" is the one setting here that overrides it. The last case
    // unsets the variable, so the loop leaves nothing in the environment.
    for (const Case& c : cases) {
        // Keeps the flag of one case from carrying over into the next.
        debug_server_reset_for_test();
        if (c.env != nullptr) {
            setenv("PSX_DEBUG_FMV_QUIET", c.env, 1);
        } else {
            unsetenv("PSX_DEBUG_FMV_QUIET");
        }
        debug_server_set_fmv_quiet(c.flag);
        EXPECT_EQ(debug_server_fmv_quiet(), c.quiet) << (c.env ? c.env : "(unset)") << " " << c.flag;
    }
}

}  // namespace
