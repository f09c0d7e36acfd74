/*
 * Keeps the newest device events in a ring that is allocated on the first arming and then
 * retained. While armed, each note is stamped with a running sequence, guest cycle and host frame;
 * the sequence also selects the slot and tells readers how much is held.
 */
#include "debug/device_trace.h"

#include <cstdlib>
#include <cstring>

#include "debug/ring_copy.h"
#include "runtime/recompiled/fntrace.h"

namespace {
bool s_armed = false;
uint64_t s_seq = 0;
// 32 MiB, taken when the trace is first armed.
DeviceTraceRecord* s_ring = nullptr;
}  // namespace

const char* device_source_str(uint32_t source)
{
    static const char* const names[] = {"vblank", "gpu", "cdrom", "dma", "timer0", "timer1",
                                        "timer2", "sio0", "sio1",  "spu", "pio"};
    return source < sizeof names / sizeof names[0] ? names[source] : "?";
}

bool device_trace_arm(int flag)
{
    if (flag != 0 && s_ring == nullptr) {
        s_ring = static_cast<DeviceTraceRecord*>(std::calloc(kDeviceTraceRingSize, sizeof *s_ring));
    }
    s_armed = flag != 0 && s_ring != nullptr;
    // Success means the state matches the request: arming without storage returns false, disarming
    // always returns true.
    return s_armed == (flag != 0);
}

bool device_trace_is_armed() { return s_armed; }
uint64_t device_trace_total() { return s_seq; }

void device_trace_reset()
{
    // Only the records go; an armed trace stays armed and restarts at sequence 0.
    s_seq = 0;
    if (s_ring != nullptr) {
        std::memset(s_ring, 0, size_t(kDeviceTraceRingSize) * sizeof *s_ring);
    }
}

void device_trace_note(int32_t source, int32_t value)
{
    if (!s_armed) {
        return;
    }
    s_ring[s_seq % kDeviceTraceRingSize] =
        DeviceTraceRecord{s_seq, parity_host_cycle(), parity_host_frame(), uint32_t(source), uint32_t(value)};
    ++s_seq;
}

int device_trace_get(DeviceTraceRecord* out, int max) { return ring_copy_newest(s_ring, s_seq, kDeviceTraceRingSize, out, max); }

void device_trace_reset_for_test()
{
    s_armed = false;
    device_trace_reset();
}
