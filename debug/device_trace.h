// The device-event trace: every interrupt request a device raises, with the guest cycle and the
// host frame. Emulation thread.
#pragma once

#include <cstdint>

struct DeviceTraceRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t frame;   // host frame, low 32 bits
    uint32_t source;  // the interrupt line
    uint32_t value;   // the detail word the raiser passed
};

inline constexpr uint32_t kDeviceTraceRingSize = 1048576;

const char* device_source_str(uint32_t source);

// False when the trace cannot be armed (its ring could not be allocated).
bool device_trace_arm(int flag);
bool device_trace_is_armed();
uint64_t device_trace_total();
void device_trace_reset();
// One raised interrupt, when armed (the interrupt controller, every raise; the vblank scheduling).
void device_trace_note(int32_t source, int32_t value);
// Copies the newest min(total, ring size, max) records, oldest first; returns how many.
int device_trace_get(DeviceTraceRecord* out, int max);

// Unarmed and empty (tests); the ring keeps its storage.
void device_trace_reset_for_test();
