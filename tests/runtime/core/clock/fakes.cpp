#include "tests/runtime/core/clock/fakes.h"

#include "runtime/core/clock_devices.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_load_timing.h"
#include "runtime/core/timers.h"
#include "runtime/recompiled/psx_runtime.h"

FakeDevice g_fake_sio{"sio"}, g_fake_cdrom{"cdrom"}, g_fake_dma{"dma"}, g_fake_timers{"timers"};
std::vector<DeviceStep> g_device_log;
int g_gpu_ticks = 0;
int g_pump_calls = 0;
uint16_t g_spu_ctrl = 0;
uint8_t g_fake_ram[0x200000];

void FakeDevice::advance(uint32_t k)
{
    time += k;
    g_device_log.push_back({name, k, psx_cycle_count});
}

uint32_t FakeDevice::distance() const
{
    if (event_at == 0) {
        return kNone;
    }
    return event_at > time ? static_cast<uint32_t>(event_at - time) : 0;
}

// The memory bus's counters and RAM.
uint64_t g_guest_store_count = 0;
uint64_t g_mmio_access_count = 0;
uint8_t* memory_get_ram_ptr() { return g_fake_ram; }

// DMA and root counters.
int32_t g_dma_exec_depth = 0;
void dma_advance(uint32_t k) { g_fake_dma.advance(k); }
uint32_t dma_cycles_to_internal_event() { return g_fake_dma.distance(); }
uint32_t dma_cycles_to_irq(uint32_t) { return g_fake_dma.distance(); }
uint32_t dma_cycles_to_deliverable_irq(uint32_t) { return g_fake_dma.distance(); }
void timers_advance(uint32_t k) { g_fake_timers.advance(k); }
uint32_t timers_cycles_to_irq(uint32_t) { return g_fake_timers.distance(); }
// The stand-ins are stepped every time, as a device that reports no step point is, unless a test
// gives them step points (their events).
bool s_step_points = false;
uint32_t dma_cycles_to_step() { return s_step_points ? g_fake_dma.distance() : 0; }
uint32_t timers_cycles_to_step() { return s_step_points ? g_fake_timers.distance() : 0; }

// Watchers of memory that send loads to the bus; none is active here.
int32_t g_ds_recording = 0;
int32_t g_ram_read_watch_active = 0;

namespace {

void sio_advance(uint32_t k) { g_fake_sio.advance(k); }
uint32_t sio_cycles_to_irq(uint32_t) { return g_fake_sio.distance(); }
void cdrom_advance(uint32_t k) { g_fake_cdrom.advance(k); }
uint32_t cdrom_cycles_to_irq(uint32_t) { return g_fake_cdrom.distance(); }
uint32_t sio_cycles_to_step() { return g_fake_sio.distance(); }
uint32_t cdrom_cycles_to_step() { return g_fake_cdrom.distance(); }

// The GPU's tick raises line 0 itself, as the real one does.
void gpu_vblank_tick()
{
    ++g_gpu_ticks;
    psx_irq_raise(PSX_IRQ_VBLANK, 0);
}

uint16_t spu_ctrl_read() { return g_spu_ctrl; }
void pump() { ++g_pump_calls; }

}  // namespace

void fake_machine_reset()
{
    g_gpu_ticks = 0;
    g_pump_calls = 0;
    g_spu_ctrl = 0;
    s_step_points = false;
    const PsxSioClockHooks sio{sio_advance, sio_cycles_to_irq, nullptr, nullptr, nullptr, nullptr};
    const PsxCdromClockHooks cdrom{cdrom_advance, cdrom_cycles_to_irq, nullptr};
    const PsxGpuVblankHooks gpu{gpu_vblank_tick, nullptr};
    const PsxSpuClockHooks spu{spu_ctrl_read};
    psx_register_sio_clock(&sio);
    psx_register_cdrom_clock(&cdrom);
    psx_register_gpu_vblank(&gpu);
    psx_register_spu_clock(&spu);
    psx_set_midframe_audio_pump(nullptr);
    psx_cycles_reset_for_boot();
    // After the registrations, which hand the stand-ins whatever the last test left them owing.
    for (FakeDevice* d : {&g_fake_sio, &g_fake_cdrom, &g_fake_dma, &g_fake_timers}) {
        d->time = 0;
        d->event_at = 0;
    }
    g_device_log.clear();
    vblank_cycles = PSX_CYCLES_PER_NTSC_FRAME;
    g_idle_skip_count = 0;
    g_idle_skip_cycles = 0;
    g_psx_load_delay = -1;
    g_psx_poll_proof = -1;
    g_event_step_conservative = 0;
    interrupts_init();
    // Bring the devices' horizon in line with the clean clock.
    psx_devices_mmio_sync();
}

void fake_install_pump() { psx_set_midframe_audio_pump(pump); }

void fake_use_step_points()
{
    s_step_points = true;
    const PsxSioClockHooks sio{sio_advance, sio_cycles_to_irq, nullptr, nullptr, nullptr, sio_cycles_to_step};
    const PsxCdromClockHooks cdrom{cdrom_advance, cdrom_cycles_to_irq, cdrom_cycles_to_step};
    psx_register_sio_clock(&sio);
    psx_register_cdrom_clock(&cdrom);
    psx_clock_device_changed(PSX_CLOCK_DMA);
    psx_clock_device_changed(PSX_CLOCK_TIMERS);
    psx_devices_mmio_sync();
}

CPUState fake_context()
{
    CPUState ctx;
    psx_cpu_state_init(&ctx);
    return ctx;
}
