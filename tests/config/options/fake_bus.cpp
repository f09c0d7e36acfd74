// Guest RAM for the game-options tests: the bus reads a plain 2 MB array.
#include "tests/config/options/fake_bus.h"

#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"

uint8_t g_test_ram[0x200000];
// This bus replaces the real one: stores must reach it, never the inline RAM path.
uint32_t g_psx_store_watch = PSX_STORE_WATCH_BUS_FAKE;

uint32_t psx_read_word(uint32_t a)
{
    return uint32_t(psx_read_half(a)) | (uint32_t(psx_read_half(a + 2)) << 16);
}
uint16_t psx_read_half(uint32_t a) { return uint16_t(psx_read_byte(a) | (psx_read_byte(a + 1) << 8)); }
uint8_t psx_read_byte(uint32_t a) { return g_test_ram[a & 0x1FFFFF]; }
void psx_write_word(uint32_t a, uint32_t v)
{
    psx_write_half(a, uint16_t(v));
    psx_write_half(a + 2, uint16_t(v >> 16));
}
void psx_write_half(uint32_t a, uint16_t v)
{
    psx_write_byte(a, uint8_t(v));
    psx_write_byte(a + 1, uint8_t(v >> 8));
}
void psx_write_byte(uint32_t a, uint8_t v) { g_test_ram[a & 0x1FFFFF] = v; }
