// A host clock that tests drive: it never waits. Each counter read moves it on by `step` ticks
// (so a spin on the counter ends), and a sleep jumps it to the sleep's deadline and is recorded.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/host_time.h"

namespace test_support {

struct FakeHostClock {
    static inline uint64_t now = 0;
    static inline uint64_t step = 0;
    static inline std::vector<uint64_t> sleeps;  // ticks each sleep asked for

    static uint64_t counter()
    {
        now += step;
        return now;
    }
    static void sleep_until(uint64_t deadline)
    {
        sleeps.push_back(deadline > now ? deadline - now : 0);
        if (deadline > now) {
            now = deadline;
        }
    }
    // Nanosecond ticks by default, starting well away from 0 (0 means "no deadline" to a pacer).
    static void install(uint64_t frequency = 1000000000, uint64_t start = 1000000000, uint64_t step_ticks = 1000)
    {
        now = start;
        step = step_ticks;
        sleeps.clear();
        static HostClock clock{};
        clock = HostClock{counter, frequency, sleep_until};
        host_clock_install(&clock);
    }
    static uint64_t slept()
    {
        uint64_t sum = 0;
        for (uint64_t s : sleeps) {
            sum += s;
        }
        return sum;
    }
};

}  // namespace test_support
