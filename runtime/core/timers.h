// Root counters: three 16-bit counters at 0x1F801100 + 16 n (+0 count, +4 mode, +8 target) that
// count guest cycles or a slower derived clock and raise interrupt lines 4..6 on target or wrap.
// The hardware's synchronisation modes (mode bits 0..2) are stored but have no effect.
#pragma once

#include <cstdint>

inline constexpr int TIMER_COUNT = 3;
inline constexpr uint32_t TIMERS_BASE = 0x1F801100u;

// Mode register bits.
inline constexpr uint32_t TIMER_MODE_RESET_ON_TARGET = 1u << 3;
inline constexpr uint32_t TIMER_MODE_IRQ_ON_TARGET = 1u << 4;
inline constexpr uint32_t TIMER_MODE_IRQ_ON_WRAP = 1u << 5;
inline constexpr uint32_t TIMER_MODE_IRQ_REPEAT = 1u << 6;
inline constexpr uint32_t TIMER_MODE_IRQ_TOGGLE = 1u << 7;
inline constexpr uint32_t TIMER_MODE_CLOCK_SOURCE = 1u << 8;  // counters 0, 1: dot clock, hblank
inline constexpr uint32_t TIMER_MODE_DIV8 = 1u << 9;          // counter 2: one count per 8 cycles
inline constexpr uint32_t TIMER_MODE_IRQ_OUT_HIGH = 1u << 10; // interrupt output, active low
inline constexpr uint32_t TIMER_MODE_REACHED_TARGET = 1u << 11;
inline constexpr uint32_t TIMER_MODE_REACHED_WRAP = 1u << 12;

// Cycles per count of the derived clocks.
inline constexpr uint32_t TIMER_DOTCLOCK_CYCLES = 5u;
inline constexpr uint32_t TIMER_HBLANK_CYCLES = 2146u;
inline constexpr uint32_t TIMER_DIV8_CYCLES = 8u;

extern uint64_t g_timer_irq_fired[TIMER_COUNT];

void timers_init();
uint32_t timers_read(uint32_t addr);
void timers_write(uint32_t addr, uint32_t value);
void timers_advance(uint32_t cycles);
// Cycles until the next interrupt of a counter whose line (4 + n) is set in mask; 0xFFFFFFFF none.
uint32_t timers_cycles_to_irq(uint32_t mask);
// Cycles until the next target or wrap of any counter: device service need not step the counters
// before then (see runtime/core/clock_devices.h).
uint32_t timers_cycles_to_step();

// The whole state as one block: three values per array, counter 0 first. Setting refuses, with
// nothing changed, a mode beyond bit 12, a toggle other than 0 or 1, or a remainder not below the
// divider of the counter's mode.
void timers_get_snapshot(uint16_t* counters, uint32_t* modes, uint16_t* targets, uint32_t* toggles,
                         uint32_t* remainders);
bool timers_set_snapshot(const uint16_t* counters, const uint32_t* modes, const uint16_t* targets,
                         const uint32_t* toggles, const uint32_t* remainders);

// For the freeze diagnostics; any output may be none; nothing for n > 2.
void timers_get_debug(int n, uint16_t* out_counter, uint16_t* out_target, uint32_t* out_mode,
                      uint64_t* out_fired);

// Older whole-frame stepping, kept for reference; nothing calls it.
void timers_tick(uint32_t count);
