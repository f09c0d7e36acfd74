// Root counters: their register window as the memory bus reaches it.
#pragma once

#include <cstdint>

uint32_t timers_read(uint32_t addr);
void timers_write(uint32_t addr, uint32_t value);
