// The entry points that device service and the interrupt scheduler need of devices that live
// outside the core (serial port, CD-ROM, GPU, SPU). Each device registers them at its init; until
// it does, the calls below report no event, progress or state and do nothing.
#pragma once

#include <cstdint>

struct PsxSioClockHooks {
    void (*advance)(uint32_t cycles);
    uint32_t (*cycles_to_irq)(uint32_t line_mask);
    int32_t (*get_seq)();                 // progress sequence number, one step per byte
    bool (*card_protocol_active)();       // a memory-card exchange is in progress
    void (*card_unstick_pump)();          // the memory-card hand-off workaround's periodic pump
};

struct PsxCdromClockHooks {
    void (*advance)(uint32_t cycles);
    uint32_t (*cycles_to_irq)(uint32_t line_mask);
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
int32_t clock_sio_get_seq();
bool clock_sio_card_protocol_active();
void clock_sio_card_unstick_pump();
void clock_cdrom_advance(uint32_t cycles);
uint32_t clock_cdrom_cycles_to_irq(uint32_t line_mask);
void clock_gpu_vblank_tick();
void clock_gpu_clear_deferred_present();
uint16_t clock_spu_ctrl_read();
