// The phase sampler: once a millisecond, on a thread of its own, it notes what the emulation
// thread is running (interpreter, native overlay code, compiled code, GPU commands, an exception)
// into per-second buckets and two tables of hot addresses. Started by the debug server's start-up.
#pragma once

#include <cstdint>

inline constexpr int kPhaseBuckets = 64;
inline constexpr uint32_t kPhaseHotSlots = 4096;
inline constexpr uint32_t kPhaseHotProbes = 16;

struct PhaseBucket {
    uint64_t second;
    uint32_t total, interp, native, compiled, gpu, exception;
};

struct PhaseTotals {
    uint64_t samples, interp, native, compiled;
    uint64_t native_drops, compiled_drops;
};

struct PhaseHotSlot {
    uint32_t addr;  // 0: empty
    uint64_t count;
};

// The thread body: samples every millisecond for as long as the process lives.
[[noreturn]] void phase_sampler_main();
// Starts the thread once; later calls do nothing. False when it cannot be started.
bool phase_sampler_start();
// One sample taken at now_ms on the system's monotonic clock (the thread body's step).
void phase_sampler_sample(uint64_t now_ms);
// The sampler's clock (milliseconds); its second is now_ms / 1000.
uint64_t phase_sampler_now_ms();

PhaseBucket phase_sampler_bucket(int b);
PhaseTotals phase_sampler_totals();
// Slot i of the native-overlay (native true) or compiled-code hot table.
PhaseHotSlot phase_sampler_hot_slot(bool native, uint32_t i);

// Every count back to zero (tests; the thread must not be running).
void phase_sampler_reset_for_test();
