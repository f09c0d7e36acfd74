// The device-event trace's ring.
#include <gtest/gtest.h>

#include <vector>

#include "tests/debug/diag/diag_fixture.h"

namespace {

using DeviceTraceTest = diag_test::DiagTest;

// A note made before arming is dropped and uses up no sequence number, so the first record kept
// afterwards is seq 0.
TEST_F(DeviceTraceTest, RecordsOnlyWhileArmed)
{
    device_trace_note(2, 0x55);
    EXPECT_EQ(device_trace_total(), 0u);
    ASSERT_TRUE(device_trace_arm(1));
    // The count does not fit in 32 bits. The record keeps only its low half, so 0x200000007 is
    // stored as frame 7.
    s_frame_count = 0x200000007ull;
    device_trace_note(2, 0x55);
    device_trace_note(0, 0);
    DeviceTraceRecord r[4];
    ASSERT_EQ(device_trace_get(r, 4), 2);
    EXPECT_EQ(r[0].seq, 0u);
    EXPECT_EQ(r[0].source, 2u);
    EXPECT_STREQ(device_source_str(r[0].source), "cdrom");
    EXPECT_EQ(r[0].value, 0x55u);
    EXPECT_EQ(r[0].frame, 7u);
    EXPECT_LE(r[0].cycle, r[1].cycle);
    EXPECT_STREQ(device_source_str(r[1].source), "vblank");
    EXPECT_STREQ(device_source_str(10), "pio");
    EXPECT_STREQ(device_source_str(11), "?");

    // Disarming stops new notes but keeps the old ones: the total stays at 2 until the reset
    // clears it.
    ASSERT_TRUE(device_trace_arm(0));
    device_trace_note(3, 1);
    EXPECT_EQ(device_trace_total(), 2u);
    device_trace_reset();
    EXPECT_EQ(device_trace_total(), 0u);
    EXPECT_EQ(device_trace_get(r, 4), 0);
}

TEST_F(DeviceTraceTest, RingWrapsAfterAMillionRaises)
{
    ASSERT_TRUE(device_trace_arm(1));
    // One note more than the ring holds: seq 0 is overwritten, leaving seq 1 as the oldest and
    // kDeviceTraceRingSize as the newest.
    for (uint32_t i = 0; i < kDeviceTraceRingSize + 1; ++i) {
        device_trace_note(int32_t(i % 11), int32_t(i));
    }
    EXPECT_EQ(device_trace_total(), uint64_t(kDeviceTraceRingSize) + 1);
    std::vector<DeviceTraceRecord> all(kDeviceTraceRingSize + 100);
    ASSERT_EQ(device_trace_get(all.data(), int(all.size())), int(kDeviceTraceRingSize));
    EXPECT_EQ(all[0].seq, 1u);
    EXPECT_EQ(all[0].value, 1u);
    EXPECT_EQ(all[kDeviceTraceRingSize - 1].seq, uint64_t(kDeviceTraceRingSize));
    // With room for a single record the newest is returned, not the oldest.
    DeviceTraceRecord last{};
    ASSERT_EQ(device_trace_get(&last, 1), 1);
    EXPECT_EQ(last.seq, uint64_t(kDeviceTraceRingSize));
}

}  // namespace
