// Root counters: the entry points that device service, the idle skip and the interrupt
// scheduler use.
#pragma once

#include <cstdint>

void timers_advance(uint32_t cycles);
uint32_t timers_cycles_to_irq(uint32_t line_mask);
