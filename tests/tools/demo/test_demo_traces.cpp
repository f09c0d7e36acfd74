// The device-event trace over a whole run of the demo: every interrupt the devices raised, in
// order, the vblanks and the pad's serial port among them.
#include <gtest/gtest.h>

#include <vector>

#include "debug/device_trace.h"
#include "tests/tools/demo/demo_machine.h"

namespace {

void arm_device_trace(CPUState*) { ASSERT_TRUE(device_trace_arm(1)); }

TEST(DemoTraces, DeviceTraceHoldsTheRunsInterruptsInOrder)
{
    device_trace_reset_for_test();
    CPUState ctx;
    demo_boot(DEMO_DISC, &ctx, true, arm_device_trace);
    expect_demo_passed(ctx);
    const DemoResults r = demo_results();

    std::vector<DeviceTraceRecord> trace(kDeviceTraceRingSize);
    const int n = device_trace_get(trace.data(), int(trace.size()));
    device_trace_reset_for_test();
    ASSERT_GT(n, 0);
    uint64_t per_source[11] = {};
    for (int i = 0; i < n; ++i) {
        const DeviceTraceRecord& d = trace[size_t(i)];
        ASSERT_LT(d.source, 11u);
        ++per_source[d.source];
        if (i > 0) {
            ASSERT_EQ(d.seq, trace[size_t(i) - 1].seq + 1);
            ASSERT_GE(d.cycle, trace[size_t(i) - 1].cycle);
        }
    }
    EXPECT_GE(per_source[0], uint64_t(r.frames)) << "a vblank for every frame the scene showed";
    EXPECT_GT(per_source[7], 0u) << "the pad's serial port answered the demo's polls";
}

}  // namespace
