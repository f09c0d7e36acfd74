// Guest threads on host fibers (the scheduler's fiber mode): every guest thread runs on a fiber of
// its own, and ChangeThread suspends the running thread's native stack in place. Fibers switch only
// inside ChangeThread and when a thread's top-level dispatch ends; everything stays on the
// emulation thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct CPUState;
struct PlatformFiber;

struct HostThread {
    uint32_t tcb;
    PlatformFiber* fiber;
    PlatformFiber* scheduler_fiber;   // where to go when the thread's top-level dispatch ends
    uint32_t return_tcb;              // made current again at that moment
    CPUState* ctx;
    uint32_t used;
    uint32_t owns;                    // the fiber was created for this record
    uint32_t done;                    // the thread's top-level dispatch has returned
};

inline constexpr int PSX_HOST_THREADS = 32;

// Fiber wrappers. convert: the calling thread's fiber (the current one when it already is a
// fiber), null on failure.
PlatformFiber* psx_fiber_convert_thread();
PlatformFiber* psx_fiber_current();
PlatformFiber* psx_fiber_create(size_t stack_bytes, void (*start)(void*), void* parameter);
void psx_fiber_switch(PlatformFiber* fiber);
void psx_fiber_destroy(PlatformFiber* fiber);

// Stack of every guest-thread fiber: PSX_FIBER_STACK_KB (decimal, at least 256), 1024 when unset
// or empty; decided at the first use and then kept.
size_t psx_fiber_stack_bytes();
// The decision itself, for a raw value (null = unset).
uint32_t psx_fiber_stack_kb_for(const char* value);

// Start routine of every guest-thread fiber; the parameter is its HostThread record.
void psx_thread_fiber_entry(void* record);

// ChangeThread in fiber mode from thread r to target t (after the common steps).
int psx_fiber_change_thread(CPUState* ctx, uint32_t r, uint32_t t);

// The record that runs tcb, null when none.
const HostThread* psx_host_thread_find(uint32_t tcb);

// Forgets every record (tests; nothing else calls it). Fibers are not freed.
void psx_fiber_reset();
