// Host time: a monotonic counter, and sleeps measured on it.
//
// Everything the front end times (frame pacing, the FPS readout, probe intervals) reads this one
// clock, so a test can install a clock of its own and check pacing without waiting.
#pragma once

#include <cstdint>

struct HostClock {
    uint64_t (*counter)();                   // monotonic ticks
    uint64_t frequency;                      // ticks per second; 0 = unknown
    void (*sleep_until)(uint64_t deadline);  // returns once counter() has reached the deadline
};

// Installs a clock (null: the system's CLOCK_MONOTONIC clock in nanoseconds, sleeping with
// clock_nanosleep on an absolute deadline). Main thread, before anything reads the clock.
void host_clock_install(const HostClock* clock);

uint64_t host_clock_counter();
uint64_t host_clock_frequency();

// Monotonic milliseconds of the host clock.
int64_t psx_host_mono_ms();

// Sleep at least this long; 0 returns at once. Milliseconds are capped at 1,000,000, microseconds
// at the same duration.
inline constexpr uint32_t PSX_HOST_SLEEP_MS_MAX = 1000000;
void psx_host_sleep_ms(uint32_t ms);
void psx_host_sleep_micros(uint64_t us);
