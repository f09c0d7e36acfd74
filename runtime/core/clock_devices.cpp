/*
 * Forwards calls from the clock and the interrupt scheduler to the serial port, CD-ROM, GPU and
 * SPU through four tables of function pointers. Registration copies the caller's table, so it need
 * not outlive the call, and a null pointer empties the slot. The forwarders test the pointer they
 * need and fall back to a neutral answer, so they may run before a device registers.
 */
#include "runtime/core/clock_devices.h"

namespace {
PsxSioClockHooks s_sio{};
PsxCdromClockHooks s_cdrom{};
PsxGpuVblankHooks s_gpu{};
PsxSpuClockHooks s_spu{};
// The largest value, so a minimum over distances picks a real event first.
constexpr uint32_t kNoEvent = 0xFFFFFFFFu;
}  // namespace

// A device that arrives or leaves changes what service must ask.
void psx_register_sio_clock(const PsxSioClockHooks* hooks)
{
    // Cycles still owed belong to the old device, so they go through the old hooks before the
    // table changes; the reset then drops event times that came from that device.
    psx_clock_device_sync(PSX_CLOCK_SIO);
    s_sio = hooks ? *hooks : PsxSioClockHooks{};
    psx_clock_device_reset(PSX_CLOCK_SIO);
}
void psx_register_cdrom_clock(const PsxCdromClockHooks* hooks)
{
    psx_clock_device_sync(PSX_CLOCK_CDROM);
    s_cdrom = hooks ? *hooks : PsxCdromClockHooks{};
    psx_clock_device_reset(PSX_CLOCK_CDROM);
}
// The GPU and SPU are not stepped devices, so no cycles can be owed to them and the table is
// simply swapped.
void psx_register_gpu_vblank(const PsxGpuVblankHooks* hooks) { s_gpu = hooks ? *hooks : PsxGpuVblankHooks{}; }
void psx_register_spu_clock(const PsxSpuClockHooks* hooks) { s_spu = hooks ? *hooks : PsxSpuClockHooks{}; }

void clock_sio_advance(uint32_t cycles)
{
    if (s_sio.advance) {
        s_sio.advance(cycles);
    }
}

uint32_t clock_sio_cycles_to_irq(uint32_t line_mask)
{
    return s_sio.cycles_to_irq ? s_sio.cycles_to_irq(line_mask) : kNoEvent;
}

// Without its own step function a device is stepped every time; without a device there is nothing
// to step.
uint32_t clock_sio_cycles_to_step()
{
    if (!s_sio.advance) {
        return kNoEvent;
    }
    return s_sio.cycles_to_step ? s_sio.cycles_to_step() : 0;
}

int32_t clock_sio_get_seq() { return s_sio.get_seq ? s_sio.get_seq() : 0; }

bool clock_sio_card_protocol_active() { return s_sio.card_protocol_active && s_sio.card_protocol_active(); }

void clock_sio_card_unstick_pump()
{
    if (s_sio.card_unstick_pump) {
        s_sio.card_unstick_pump();
    }
}

void clock_cdrom_advance(uint32_t cycles)
{
    if (s_cdrom.advance) {
        s_cdrom.advance(cycles);
    }
}

uint32_t clock_cdrom_cycles_to_irq(uint32_t line_mask)
{
    return s_cdrom.cycles_to_irq ? s_cdrom.cycles_to_irq(line_mask) : kNoEvent;
}

uint32_t clock_cdrom_cycles_to_step()
{
    if (!s_cdrom.advance) {
        return kNoEvent;
    }
    return s_cdrom.cycles_to_step ? s_cdrom.cycles_to_step() : 0;
}

void clock_gpu_vblank_tick()
{
    if (s_gpu.vblank_tick) {
        s_gpu.vblank_tick();
    }
}

void clock_gpu_clear_deferred_present()
{
    if (s_gpu.clear_deferred_present) {
        s_gpu.clear_deferred_present();
    }
}

uint16_t clock_spu_ctrl_read() { return s_spu.ctrl_read ? s_spu.ctrl_read() : 0; }
