/*
 * Checks the sleep and millisecond functions, first on a fake clock that records the requested
 * sleeps and then on the system clock. The installed clock is shared by the whole process, so the
 * fake tests end by installing nullptr, and the system clock test does so before it starts.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/host_time.h"
#include "tests/support/fake_host_clock.h"

using test_support::FakeHostClock;

namespace {

constexpr uint64_t NS_PER_MS = 1000000;

TEST(HostTime, SleepsAreCappedAndZeroDoesNotSleep)
{
    struct Case {
        bool micros;
        uint64_t amount;
        uint64_t expect_ns;  // 0: no sleep at all
    };
    // In nanoseconds, 7 ms is 7000000 and 1500 us is 1500000. The two huge requests, one per unit,
    // must end at the same cap.
    const Case cases[] = {
        {false, 0, 0},
        {false, 7, 7 * NS_PER_MS},
        {false, 5000000, uint64_t(PSX_HOST_SLEEP_MS_MAX) * NS_PER_MS},
        {true, 0, 0},
        {true, 1500, 1500000},
        {true, 20000000000ull, uint64_t(PSX_HOST_SLEEP_MS_MAX) * NS_PER_MS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.micros ? "us " : "ms ") << c.amount);
        // Each case needs an empty sleep record, since the checks below expect no entry or exactly
        // one.
        FakeHostClock::install(1000000000, 1000000000, 0);
        if (c.micros) {
            psx_host_sleep_micros(c.amount);
        } else {
            psx_host_sleep_ms(uint32_t(c.amount));
        }
        if (c.expect_ns == 0) {
            EXPECT_TRUE(FakeHostClock::sleeps.empty());
        } else {
            ASSERT_EQ(FakeHostClock::sleeps.size(), 1u);
            EXPECT_EQ(FakeHostClock::sleeps[0], c.expect_ns);
        }
    }
    host_clock_install(nullptr);
}

TEST(HostTime, MillisecondsFromAnyCounter)
{
    // A coarse clock still sleeps for a short request; the millisecond reading never overflows.
    FakeHostClock::install(1000, 0, 0);
    psx_host_sleep_micros(10);
    ASSERT_EQ(FakeHostClock::sleeps.size(), 1u);
    // At 1000 ticks a second, 10 us is a hundredth of a tick; it is rounded up to one instead of
    // vanishing.
    EXPECT_EQ(FakeHostClock::sleeps[0], 1u);
    FakeHostClock::install(1000000000, 0x7000000000000000ull, 0);
    // Multiplying this counter by 1000 before dividing by the frequency would overflow 64 bits.
    EXPECT_EQ(psx_host_mono_ms(), int64_t(0x7000000000000000ull / NS_PER_MS));
    host_clock_install(nullptr);
}

TEST(HostTime, SystemClockSleepsAtLeastTheTimeAsked)
{
    host_clock_install(nullptr);
    EXPECT_EQ(host_clock_frequency(), 1000000000u);
    const uint64_t before = host_clock_counter();
    const int64_t before_ms = psx_host_mono_ms();
    psx_host_sleep_ms(3);
    EXPECT_GE(host_clock_counter() - before, 3 * NS_PER_MS);
    psx_host_sleep_micros(1500);
    EXPECT_GE(host_clock_counter() - before, 4500 * 1000u);
    // Both sleeps add up to 4.5 ms, so whole-millisecond readings must differ by at least 4.
    EXPECT_GE(psx_host_mono_ms() - before_ms, 4);
}

}  // namespace
