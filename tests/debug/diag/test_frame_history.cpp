// The frame recorder, the phase sampler and the freeze dump's trace sections.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "debug/call_traces.h"
#include "debug/debug_trace.h"
#include "debug/dump_sink.h"
#include "debug/freeze_sections.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"
#include "runtime/recompiled/psx_cps.h"
#include "tests/debug/diag/diag_fixture.h"

namespace {

using FrameHistoryTest = diag_test::DiagTest;

// What a section writer puts in a dump (kept whole in the sink's buffer: no file behind it).
std::string section(void (*writer)(DumpSink*, uint32_t), uint32_t cap)
{
    // Static keeps a mebibyte off the stack. Each call starts a new sink at the front of the same
    // buffer, so the text is copied into a string before the next call overwrites it.
    static char buf[1 << 20];
    DumpSink sink{-1, buf, sizeof buf, 0, false};
    writer(&sink, cap);
    return std::string(buf, sink.len);
}

// A dump may be written when tracing was never started. Each writer must then still give a valid
// JSON value, so the list is empty rather than missing.
TEST_F(FrameHistoryTest, SectionsOfRingsWithoutStorageAreEmptyLists)
{
    debug_trace_test_release();
    for (auto* writer : {debug_server_freeze_dump_wtrace_all_json, debug_server_freeze_dump_wtrace_json,
                         debug_server_freeze_dump_frame_history_json, debug_server_freeze_dump_sio_pc_json,
                         debug_server_freeze_dump_thread_trace_json, debug_server_freeze_dump_restore_trace_json,
                         debug_server_freeze_dump_fn_entry_json, debug_server_freeze_dump_dirty_block_json}) {
        // The cap is well above zero, so the empty list comes from the missing storage and not
        // from the limit.
        EXPECT_EQ(section(writer, 100), "[]");
        writer(nullptr, 100);  // no file: nothing happens
    }
}

TEST_F(FrameHistoryTest, WriteSectionsListTheNewestOldestFirst)
{
    // Starting gives the rings their storage; the records are then pushed straight in, without any
    // guest store.
    debug_trace_start();
    for (uint32_t i = 0; i < 5; ++i) {
        WriteAllRecord a{};
        a.addr = 0x1000 + i;
        a.new_value = i;
        a.w = 4;
        ASSERT_TRUE(debug_trace_test_push_all(a));
    }
    WriteTraceRecord w{};
    w.addr = 0x7514;
    w.old_value = 1;
    w.new_value = 2;
    w.t1 = 0x77;
    w.frame = 9;
    w.w = 2;
    ASSERT_TRUE(debug_trace_test_push_wtrace(w));
    // A cap of 2 over five records picks seq 3 and 4 and prints 3 first. Addresses and values are
    // eight hex digits, while seq, frame and width are plain decimal numbers.
    EXPECT_EQ(section(debug_server_freeze_dump_wtrace_all_json, 2),
              "[{\"seq\":3,\"addr\":\"0x00001003\",\"new\":\"0x00000003\",\"pc\":\"0x00000000\",\"ra\":\"0x00000000\","
              "\"frame\":0,\"w\":4},{\"seq\":4,\"addr\":\"0x00001004\",\"new\":\"0x00000004\",\"pc\":\"0x00000000\","
              "\"ra\":\"0x00000000\",\"frame\":0,\"w\":4}]");
    // A cap of zero means no records; it does not mean no limit.
    EXPECT_EQ(section(debug_server_freeze_dump_wtrace_all_json, 0), "[]");
    const std::string wt = section(debug_server_freeze_dump_wtrace_json, 100);
    // rfind with position 0 matches only at the very start, so this checks the opening of the
    // list. The next check pins its end, and the fields in between are not compared.
    EXPECT_EQ(wt.rfind("[{\"seq\":0,\"addr\":\"0x00007514\",\"old\":\"0x00000001\",\"new\":\"0x00000002\",", 0), 0u) << wt;
    EXPECT_NE(wt.find("\"t1\":\"0x00000077\",\"frame\":9,\"w\":2}]"), std::string::npos) << wt;
    debug_trace_test_reset();
}

TEST_F(FrameHistoryTest, ThreadAndRestoreSectionsListTheNewestOldestFirst)
{
    // Both rings are filled side by side with different contents, so a section that read the wrong
    // ring would show it.
    for (uint32_t i = 0; i < 3; ++i) {
        ThreadTraceRecord t{};
        // The kinds run 8, 9, 10 for seq 0, 1, 2. The cap of 2 below therefore leaves kinds 9 and
        // 10, whose printed names are checked too.
        t.kind = 8 + i;
        t.target_tcb = 0x200 + i;
        thread_trace_append(t);
        RestoreTraceRecord r{};
        r.kind = 2;
        r.byte_seq = 7 + i;
        restore_trace_append(r);
    }
    const std::string threads = section(debug_server_freeze_dump_thread_trace_json, 2);
    EXPECT_EQ(threads.rfind("[{\"seq\":1,\"kind\":9,\"name\":\"switch_back\",", 0), 0u) << threads;
    EXPECT_NE(threads.find("},{\"seq\":2,\"kind\":10,\"name\":\"fiber_entry\""), std::string::npos) << threads;
    EXPECT_NE(threads.find("\"target_tcb\":\"0x00000202\""), std::string::npos);
    // The cap is larger than the three records held, so the list starts at seq 0 and ends with
    // byte_seq 7 + 2 = 9.
    const std::string restores = section(debug_server_freeze_dump_restore_trace_json, 100);
    EXPECT_EQ(restores.rfind("[{\"seq\":0,\"kind\":2,\"name\":\"rfe_escape\",\"jmp\":0,", 0), 0u) << restores;
    EXPECT_NE(restores.find("\"byte_seq\":9,"), std::string::npos);

    thread_trace_clear();
    restore_trace_clear();
    EXPECT_EQ(section(debug_server_freeze_dump_thread_trace_json, 2), "[]");
    EXPECT_EQ(section(debug_server_freeze_dump_restore_trace_json, 2), "[]");
}

// Entry records carry their own sequence number, and that number decides the slot they go into.
TEST_F(FrameHistoryTest, FunctionEntrySectionListsTheNewestRecordsTheRingStillHolds)
{
    ASSERT_TRUE(fn_trace_start());
    for (uint64_t seq = 0; seq < 3; ++seq) {
        FnEntryRecord r{};
        r.seq = seq;
        r.func = 0x80010000u + uint32_t(seq) * 0x10;
        r.t1 = 0x77;
        r.frame = 4;
        fn_trace_test_put_entry(r);
    }
    EXPECT_EQ(section(debug_server_freeze_dump_fn_entry_json, 2),
              "[{\"seq\":1,\"func\":\"0x80010010\",\"ra\":\"0x00000000\",\"a0\":\"0x00000000\",\"a1\":\"0x00000000\","
              "\"a2\":\"0x00000000\",\"a3\":\"0x00000000\",\"t1\":\"0x00000077\",\"frame\":4},{\"seq\":2,"
              "\"func\":\"0x80010020\",\"ra\":\"0x00000000\",\"a0\":\"0x00000000\",\"a1\":\"0x00000000\","
              "\"a2\":\"0x00000000\",\"a3\":\"0x00000000\",\"t1\":\"0x00000077\",\"frame\":4}]");

    // A slot overwritten by a record a whole ring later no longer answers for the older number.
    FnEntryRecord newer{};
    // The ring holds 262144 records, so seq 262145 falls into the slot of seq 1. The writer has to
    // compare the number stored in a slot with the one it looks for, or the new record would be
    // listed as seq 1.
    newer.seq = 1 + kFnTraceRingSize;
    newer.func = 0x80020000;
    fn_trace_test_put_entry(newer);
    // The largest possible cap must be cut down to what the ring can hold.
    const std::string all = section(debug_server_freeze_dump_fn_entry_json, 0xFFFFFFFFu);
    EXPECT_EQ(all.find("0x80010010"), std::string::npos) << all.substr(0, 200);
    EXPECT_NE(all.find("\"seq\":262145,\"func\":\"0x80020000\""), std::string::npos);
}

TEST_F(FrameHistoryTest, RecorderKeepsTheGuestStateOfEachFrame)
{
    CPUState cpu{};
    cpu.gpr[4] = 0x1234;
    cpu.cop0[PSX_COP0_SR] = 0x40000401;
    cpu.cop0[PSX_COP0_EPC] = 0x80010020;
    s_frame_count = 5;
    // Recording needs both the storage and a CPU context. Without them the call returns quietly
    // and even the history count stays at 0.
    debug_server_record_frame();  // no storage yet, no context: nothing
    EXPECT_EQ(frame_history_count(), 0u);

    ASSERT_TRUE(frame_history_start());
    debug_server_set_cpu(&cpu);
    setenv("PSX_DISPLAY_RING", "0", 1);
    memory_get_ram_ptr()[0x100] = 0xAB;
    // Slot 1 watches guest address 0x80000100, which is RAM offset 0x100, so its first byte must
    // be the 0xAB stored above. Slot 0 is not set up and stays zero.
    frame_history_set_snapshot(1, true, 0x80000100);
    for (uint64_t f = 5; f < 8; ++f) {
        s_frame_count = f;
        debug_server_record_frame();
    }
    EXPECT_EQ(s_frame_count, 7u);  // the front end's counter is left to the front end
    // The count is the last frame number plus one, 7 + 1 = 8, not the number of records made,
    // which is three.
    EXPECT_EQ(frame_history_count(), 8u);
    const FrameHistoryRecord* r = frame_history_get(6);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->frame, 6u);
    EXPECT_EQ(r->verify, -1);
    EXPECT_EQ(r->gpr[4], 0x1234u);
    EXPECT_EQ(r->sr, 0x40000401u);
    EXPECT_EQ(r->epc, 0x80010020u);
    EXPECT_EQ(r->total_dispatches, 6u);
    EXPECT_STREQ(r->last_func, "(no tracking)");
    EXPECT_EQ(r->snapshot_addrs[1], 0x80000100u);
    EXPECT_EQ(r->snapshot[1][0], 0xAB);
    EXPECT_EQ(r->snapshot[0][0], 0);
    // Frame 4 is below the count but was never recorded, so callers must be ready for null even
    // inside the counted range.
    EXPECT_EQ(frame_history_get(4), nullptr);
    EXPECT_EQ(display_ring_get(0), nullptr);  // switched off
    // The fingerprints count the records really made: three for frames 5, 6 and 7. Index 0 goes
    // back from the newest, so index 2 is frame 5.
    EXPECT_EQ(fingerprint_total(), 3u);
    EXPECT_EQ(fingerprint_get_back(0).frame, 7u);
    EXPECT_EQ(fingerprint_get_back(2).frame, 5u);
    EXPECT_EQ(fingerprint_get_back(0).write_count, 0u);

    const std::string s = section(debug_server_freeze_dump_frame_history_json, 2);
    EXPECT_EQ(s.rfind("[{\"frame\":6,\"verify\":-1,\"sr\":\"0x40000401\",", 0), 0u) << s;
    EXPECT_NE(s.find("\"last_func\":\"(no tracking)\"},{\"frame\":7,"), std::string::npos) << s;
    // Guest RAM outlives this test, so the changed byte is put back.
    memory_get_ram_ptr()[0x100] = 0;
}

// In quiet mode frame 40 still moves the count to 41, but no record and no fingerprint is stored,
// so looking the frame up gives null.
TEST_F(FrameHistoryTest, FmvQuietOnlyMovesTheHistoryCount)
{
    ASSERT_TRUE(frame_history_start());
    CPUState cpu{};
    debug_server_set_cpu(&cpu);
    debug_server_set_fmv_quiet(1);
    s_frame_count = 40;
    debug_server_record_frame();
    EXPECT_EQ(frame_history_count(), 41u);
    EXPECT_EQ(frame_history_get(40), nullptr);
    EXPECT_EQ(fingerprint_total(), 0u);
}

TEST_F(FrameHistoryTest, PhaseSamplerBucketsBySecondAndCountsHotFunctions)
{
    // The phase is a global the sampler reads on each call; it is saved here and restored at the
    // end so later tests see the old value.
    const int32_t saved_phase = g_exec_phase;
    g_exec_phase = 3;
    g_psx_last_fn_entry = 0x80012340;
    // Times are in milliseconds: 5000, 5999 and 5500 all divide down to second 5. The two samples
    // in phase 3 count as compiled, the one in phase 1 as interpreted.
    phase_sampler_sample(5000);
    phase_sampler_sample(5999);
    g_exec_phase = 1;
    phase_sampler_sample(5500);
    PhaseBucket b = phase_sampler_bucket(5);
    EXPECT_EQ(b.second, 5u);
    EXPECT_EQ(b.total, 3u);
    EXPECT_EQ(b.compiled, 2u);
    EXPECT_EQ(b.interp, 1u);
    // Repeats the sampler's hash to find the home slot: the address without its two low bits,
    // times a 32-bit constant with wrap-around, modulo the table size. The two must change
    // together.
    const uint32_t slot = ((0x80012340u >> 2) * 0x9E3779B1u) % kPhaseHotSlots;
    // Passing false selects the compiled table. Its count is 2 because the sample in phase 1 had
    // the same address but does not belong here.
    EXPECT_EQ(phase_sampler_hot_slot(false, slot).addr, 0x80012340u);
    EXPECT_EQ(phase_sampler_hot_slot(false, slot).count, 2u);

    phase_sampler_sample(69000);  // second 69 shares bucket 5 and starts it over
    b = phase_sampler_bucket(5);
    EXPECT_EQ(b.second, 69u);
    EXPECT_EQ(b.total, 1u);
    EXPECT_EQ(b.interp, 1u);
    EXPECT_EQ(b.compiled, 0u);
    // The totals are kept apart from the buckets: the three samples lost when bucket 5 started
    // over still count, giving 3 + 1 = 4.
    const PhaseTotals t = phase_sampler_totals();
    EXPECT_EQ(t.samples, 4u);
    EXPECT_EQ(t.interp, 2u);
    EXPECT_EQ(t.compiled, 2u);

    // Sixteen other functions on one probe run: the seventeenth is dropped.
    g_exec_phase = 3;
    // Empties the hot-function tables, so that the address sampled above cannot take up a place in
    // the run.
    phase_sampler_reset_for_test();
    int placed = 0;
    for (uint32_t a = 4; placed < 17; a += 4) {
        // Only addresses whose home slot is 0 are used, so they all compete for the same sixteen
        // places.
        if (((a >> 2) * 0x9E3779B1u) % kPhaseHotSlots == 0) {
            g_psx_last_fn_entry = a;
            phase_sampler_sample(1000);
            ++placed;
        }
    }
    EXPECT_EQ(phase_sampler_totals().compiled_drops, 1u);
    g_exec_phase = saved_phase;
    g_psx_last_fn_entry = 0;
}

}  // namespace
