// Interrupt controller (I_STAT, I_MASK → CAUSE.IP2) and the events the runtime schedules itself:
// the vblank and the SPU sample events.
#pragma once

#include <cstdint>

enum PsxIrqLine : int32_t {
    PSX_IRQ_VBLANK = 0,
    PSX_IRQ_CDROM = 2,
    PSX_IRQ_DMA = 3,
    PSX_IRQ_TIMER0 = 4,
    PSX_IRQ_TIMER1 = 5,
    PSX_IRQ_TIMER2 = 6,
    PSX_IRQ_SIO = 7,
    PSX_IRQ_SPU = 9,
};

extern uint32_t i_stat;
extern uint32_t i_mask;

void psx_irq_raise(int32_t line, int32_t detail);
void psx_irq_refresh_cause_ip2();
void psx_irq_set_cause_ptr(uint32_t* cause);
void psx_set_midframe_audio_pump(void (*fn)());

uint32_t interrupts_cycles_to_vblank();
uint32_t interrupts_get_cycles_since_vblank();
void interrupts_set_cycles_since_vblank(uint32_t v);
void interrupts_advance_cycles(uint32_t n);
void interrupts_service_scheduled_events();
uint32_t psx_spu_sample_event_cycles_to_next();
void psx_spu_sample_event_service();
uint32_t cycles_to_next_event();
uint64_t interrupts_cosim_hash(uint64_t seed);
void interrupts_cosim_dump(uint32_t* out_since_vblank, int* out_in_exception);
void interrupts_init();
void interrupts_resync_after_restore();
