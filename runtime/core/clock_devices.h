// The entry points that device service and the interrupt scheduler need of devices that live
// outside the core (serial port, CD-ROM, GPU, SPU). Each device registers them at its init; until
// it does, the calls below report no event, progress or state and do nothing.
//
// Stepped devices and their next events. Device service keeps, for the serial port, the CD-ROM,
// DMA and the root counters, the absolute cycle of each one's next event (what its cycles-to-
// interrupt function reports) and of the next cycle at which stepping it does more than count
// time down (its cycles-to-step function); the soonest of them is cached. A device whose step is
// not due is not called: the cycles it is owed pile up and reach it in one advance when its step
// falls due or when anything looks at it. For that to change nothing, a device promises:
// - advance(a) then advance(b) equals advance(a + b) when no step point lies within a + b;
// - its cycles to its next event shrink by exactly the cycles it is advanced, up to that event;
// - cycles to step never exceed cycles to its next event (0: step it every time; no function:
//   the same as 0).
// And it tells the clock when either changes other than by its own advance:
// - `psx_clock_device_sync(dev)` first, in every entry point that reads or writes its timed
//   state (register reads and writes, state images, debug records, distance queries): the owed
//   cycles reach it, exactly as the clock would have delivered them;
// - `psx_clock_device_changed(dev)` after anything that may move its next event or step point
//   (register writes, restores, speed changes): the cached times are dropped and asked anew at the
//   next service;
// - `psx_clock_device_reset(dev)` at its init: nothing owed, nothing cached.
// The vblank counter is asked every time. The SPU sample event is asked at every full service and
// its answer kept for the I/O polls in between; `psx_clock_spu_event_changed()` drops it after
// anything that may change it (register writes, the audio pump hook, state images).
#pragma once

#include <cstdint>

enum PsxClockDevice : int {
    PSX_CLOCK_SIO = 0,
    PSX_CLOCK_CDROM = 1,
    PSX_CLOCK_DMA = 2,
    PSX_CLOCK_TIMERS = 3,
    PSX_CLOCK_STEPPED_DEVICES = 4,
};

// The device's owed cycles, as an inline test: one load and compare when nothing is owed.
extern uint64_t g_psx_clock_owed_mask;
void psx_clock_device_catch_up(PsxClockDevice dev);
inline void psx_clock_device_sync(PsxClockDevice dev)
{
    if (__builtin_expect((g_psx_clock_owed_mask >> dev) & 1, 0)) {
        psx_clock_device_catch_up(dev);
    }
}
void psx_clock_device_changed(PsxClockDevice dev);
void psx_clock_device_reset(PsxClockDevice dev);
void psx_clock_spu_event_changed();

struct PsxSioClockHooks {
    void (*advance)(uint32_t cycles);
    uint32_t (*cycles_to_irq)(uint32_t line_mask);
    int32_t (*get_seq)();                 // progress sequence number, one step per byte
    bool (*card_protocol_active)();       // a memory-card exchange is in progress
    void (*card_unstick_pump)();          // the memory-card hand-off workaround's periodic pump
    uint32_t (*cycles_to_step)();         // see above; none: stepped every time
};

struct PsxCdromClockHooks {
    void (*advance)(uint32_t cycles);
    uint32_t (*cycles_to_irq)(uint32_t line_mask);
    uint32_t (*cycles_to_step)();         // see above; none: stepped every time
};

struct PsxGpuVblankHooks {
    void (*vblank_tick)();
    void (*clear_deferred_present)();
};

struct PsxSpuClockHooks {
    uint16_t (*ctrl_read)();              // bit 6 = SPU interrupt enable
};

// A null pointer (or a null member) unregisters.
void psx_register_sio_clock(const PsxSioClockHooks* hooks);
void psx_register_cdrom_clock(const PsxCdromClockHooks* hooks);
void psx_register_gpu_vblank(const PsxGpuVblankHooks* hooks);
void psx_register_spu_clock(const PsxSpuClockHooks* hooks);

void clock_sio_advance(uint32_t cycles);
uint32_t clock_sio_cycles_to_irq(uint32_t line_mask);
uint32_t clock_sio_cycles_to_step();    // 0xFFFFFFFF without a device: nothing to step
int32_t clock_sio_get_seq();
bool clock_sio_card_protocol_active();
void clock_sio_card_unstick_pump();
void clock_cdrom_advance(uint32_t cycles);
uint32_t clock_cdrom_cycles_to_irq(uint32_t line_mask);
uint32_t clock_cdrom_cycles_to_step();
void clock_gpu_vblank_tick();
void clock_gpu_clear_deferred_present();
uint16_t clock_spu_ctrl_read();
