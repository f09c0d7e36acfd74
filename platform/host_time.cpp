#include "platform/host_time.h"

#include <cerrno>
#include <ctime>

namespace {

constexpr uint64_t NS_PER_S = 1000000000ull;

uint64_t system_counter()
{
    timespec ts{};
    // CLOCK_MONOTONIC cannot fail for a valid pointer on Linux.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * NS_PER_S + uint64_t(ts.tv_nsec);
}

// An absolute deadline, so a signal that interrupts the sleep does not lengthen it when resumed.
void system_sleep_until(uint64_t deadline)
{
    timespec ts{};
    ts.tv_sec = time_t(deadline / NS_PER_S);
    ts.tv_nsec = long(deadline % NS_PER_S);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

constexpr HostClock SYSTEM_CLOCK{system_counter, NS_PER_S, system_sleep_until};

HostClock s_clock = SYSTEM_CLOCK;

// ticks * num / den without overflow for any counter value.
uint64_t scale(uint64_t ticks, uint64_t num, uint64_t den)
{
    return den == 0 ? 0 : uint64_t((unsigned __int128)ticks * num / den);
}

void sleep_ticks(uint64_t ticks)
{
    if (ticks == 0) {
        return;
    }
    s_clock.sleep_until(s_clock.counter() + ticks);
}

}  // namespace

void host_clock_install(const HostClock* clock) { s_clock = clock ? *clock : SYSTEM_CLOCK; }

uint64_t host_clock_counter() { return s_clock.counter(); }
uint64_t host_clock_frequency() { return s_clock.frequency; }

int64_t psx_host_mono_ms() { return int64_t(scale(s_clock.counter(), 1000, s_clock.frequency)); }

void psx_host_sleep_ms(uint32_t ms)
{
    if (ms > PSX_HOST_SLEEP_MS_MAX) {
        ms = PSX_HOST_SLEEP_MS_MAX;
    }
    // At least one tick: a clock too coarse for the request still sleeps.
    const uint64_t ticks = scale(ms, s_clock.frequency, 1000);
    sleep_ticks(ms != 0 && ticks == 0 ? 1 : ticks);
}

void psx_host_sleep_micros(uint64_t us)
{
    constexpr uint64_t max_us = uint64_t(PSX_HOST_SLEEP_MS_MAX) * 1000;
    if (us > max_us) {
        us = max_us;
    }
    const uint64_t ticks = scale(us, s_clock.frequency, 1000000);
    sleep_ticks(us != 0 && ticks == 0 ? 1 : ticks);
}
