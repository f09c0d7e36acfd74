// A PS-X EXE changed after the build without changing what it does: every nop of its code
// (sll zero, zero, 0) becomes another instruction that does nothing (addu zero, zero, zero), so the
// program behaves the same while its bytes are no longer the ones that were compiled.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/elf_symbols.h"

// Changes the nops of `exe` inside the .text section of `elf`, the ELF it was made from. Returns
// how many words changed; 0 when the executable or the section is missing.
inline uint32_t change_nops_in_text(std::vector<uint8_t>& exe, const std::vector<uint8_t>& elf)
{
    uint32_t text = 0, text_size = 0;
    for (const ElfSection& s : elf_sections(elf)) {
        if (s.name == ".text") {
            text = s.addr;
            text_size = s.size;
        }
    }
    if (exe.size() < 0x800 || text_size == 0) {
        return 0;
    }
    const uint32_t load = read_le32(exe, 0x18);
    uint32_t changed = 0;
    for (uint32_t a = text; a >= load && a < text + text_size; a += 4) {
        const size_t at = 0x800 + (a - load);
        if (at + 4 <= exe.size() && read_le32(exe, at) == 0) {
            exe[at] = 0x21;
            ++changed;
        }
    }
    return changed;
}
