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

inline constexpr uint32_t PSX_IRQ_LINES_MASK = 0x7FFu;
inline constexpr uint32_t PSX_CAUSE_IP2 = 1u << 10;
inline constexpr uint32_t PSX_SPU_CTRL_IRQ_ENABLE = 1u << 6;
// Event-ring source of the vblank's scheduling events.
inline constexpr int32_t PSX_EVENT_SOURCE_VBLANK = 16;

extern uint32_t i_stat;
extern uint32_t i_mask;
// Vblank period: NTSC unless the launch code finds a PAL disc.
extern uint32_t vblank_cycles;
extern uint64_t g_vblank_raise_count;

// Diagnostics of the SPU sample events.
extern uint64_t g_spu_sample_deadline_queries;
extern uint64_t g_spu_sample_enabled_queries;
extern uint64_t g_spu_sample_mode_rejects;
extern uint64_t g_spu_sample_pump_null_rejects;
extern uint64_t g_spu_sample_ctrl_rejects;
extern uint64_t g_spu_sample_service_checks;
extern uint64_t g_spu_sample_enabled_services;
extern uint64_t g_spu_sample_service_pumps;
extern uint64_t g_spu_sample_raw_boundaries;
extern uint64_t g_spu_sample_deferred_mismatches;
extern uint32_t g_spu_sample_last_query_phase;
extern uint32_t g_spu_sample_last_query_delta;
extern uint32_t g_spu_sample_last_service_phase;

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

// The two halves of interrupts_service_scheduled_events, for the full interrupt check: note the
// serial port's progress; raise the vblanks that are due (the caller is outside a handler).
void interrupts_note_sio_progress();
void interrupts_service_vblank();

// Full interrupt checks outside handlers since the last vblank.
void interrupts_count_dispatch();
uint32_t interrupts_dispatch_count();

// Exception delivery installs the reset of its own state here; interrupts_init and
// interrupts_resync_after_restore call it. Null uninstalls.
void interrupts_set_exception_reset_hook(void (*fn)());
