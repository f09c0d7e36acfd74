// Stand-ins for the devices around the clock: each keeps its own time and reports the distance to
// one scheduled event, and every call lands in one log so tests can see order and sizes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/cpu_state.h"

inline constexpr uint32_t kNone = 0xFFFFFFFFu;

struct FakeDevice {
    const char* name;
    uint64_t time = 0;          // cycles this device has been advanced by
    uint64_t event_at = 0;      // its next event, in its own time; 0 = none
    void advance(uint32_t k);
    uint32_t distance() const;  // 0 when due, kNone when nothing is scheduled
};

struct DeviceStep {
    std::string device;
    uint32_t cycles;
    uint64_t clock;             // psx_cycle_count when the device was called
};

extern FakeDevice g_fake_sio, g_fake_cdrom, g_fake_dma, g_fake_timers;
extern std::vector<DeviceStep> g_device_log;
extern int g_gpu_ticks;
extern int g_pump_calls;
extern uint16_t g_spu_ctrl;
extern uint8_t g_fake_ram[0x200000];

// A clean machine: clock and interrupts reset, fakes registered with nothing scheduled, the NTSC
// vblank period, no idle skip counted, the load-timing switches unread and stepping by events.
void fake_machine_reset();
// Installs the front end's audio pump (counted in g_pump_calls).
void fake_install_pump();
// Every stand-in reports its event as its step point, so service leaves it owing until then.
void fake_use_step_points();
// A context in its power-on state.
CPUState fake_context();
