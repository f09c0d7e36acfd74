// Native stack samples of one thread taken from another: the sampled thread is interrupted by a
// signal whose handler only records its return addresses (with a backtrace() primed beforehand)
// and posts a semaphore; the sampler names the addresses afterwards, outside the handler.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int THREAD_SAMPLE_MAX_FRAMES = 128;

// Makes the calling thread the one to sample and installs the signal handler. Once per process.
void thread_sampler_target_self();

// Interrupts the target thread, which must not be the caller, and copies up to `max` return
// addresses (innermost first) into out. Returns the count; 0 when there is no target, the caller
// is the target, or the target did not answer within timeout_ms. One sampler at a time.
int thread_sampler_take(uintptr_t* out, int max, int timeout_ms);

struct SampledFrame {
    char symbol[512];   // demangled where possible; "" when unknown
    uint64_t displacement;
    char module[520];   // the object's file path; "" when unknown
    uint64_t module_base;
};
// What is known about a code address (not for use inside a signal handler).
void thread_sampler_describe(uintptr_t addr, SampledFrame* out);
