// The guest bus over a plain RAM array and a recorder of executable-range marks, in place of the
// memory module.
#include "runtime/core/memory_hooks.h"
#include "runtime/core/text_guard.h"
#include "tests/mods/runtime/mod_runtime_test_util.h"

namespace mod_runtime_test {

// 2u << 20 is 0x200000 bytes, one more than the mask 0x1FFFFF in ram(), so a masked address cannot
// index past the end while the vector keeps this size.
std::vector<uint8_t> g_ram(2u << 20, 0);
std::vector<std::pair<uint32_t, uint32_t>> g_exec_marks;

}  // namespace mod_runtime_test

uint8_t psx_read_byte(uint32_t address) { return mod_runtime_test::ram(address); }

void psx_write_byte(uint32_t address, uint8_t value) { mod_runtime_test::ram(address) = value; }

void dirty_ram_mark_executable_range(uint32_t phys_addr, uint32_t len)
{
    mod_runtime_test::g_exec_marks.emplace_back(phys_addr, len);
}

uint16_t psx_read_half(uint32_t address)
{
    // Low byte first: bytes 22 11 read as 0x1122. Each byte is masked on its own, so a read at the
    // last byte wraps to offset 0.
    return uint16_t(mod_runtime_test::ram(address) | mod_runtime_test::ram(address + 1) << 8);
}

// The upper half is widened before the shift, which would otherwise happen in signed int.
uint32_t psx_read_word(uint32_t address) { return uint32_t(psx_read_half(address)) | uint32_t(psx_read_half(address + 2)) << 16; }

void psx_write_half(uint32_t address, uint16_t value)
{
    mod_runtime_test::ram(address) = uint8_t(value);
    mod_runtime_test::ram(address + 1) = uint8_t(value >> 8);
}

void psx_write_word(uint32_t address, uint32_t value)
{
    // Low half first, so 0xAABBCCDD is stored as DD CC BB AA.
    psx_write_half(address, uint16_t(value));
    psx_write_half(address + 2, uint16_t(value >> 16));
}
