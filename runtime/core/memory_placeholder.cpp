// Open-bus stand-in for the memory bus until the real bus exists: reads give 0, writes vanish.
#include "runtime/core/memory_hooks.h"

uint32_t psx_read_word(uint32_t) { return 0; }
uint16_t psx_read_half(uint32_t) { return 0; }
uint8_t psx_read_byte(uint32_t) { return 0; }
void psx_write_word(uint32_t, uint32_t) {}
void psx_write_half(uint32_t, uint16_t) {}
void psx_write_byte(uint32_t, uint8_t) {}
