// Wraps a linked MIPS ELF executable into a PS-X EXE: the 2048-byte header the console's loader
// reads, followed by the loadable bytes padded to a multiple of 2048.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PsxExeOptions {
    uint32_t stack_addr = 0x801FFFF0u;  // initial stack base (s_addr)
    uint32_t stack_size = 0;            // offset added to the base (s_size)
};

// Builds the image into exe. Any ELF that is malformed, not a little-endian 32-bit MIPS
// executable, or whose code, data, BSS or entry would not load into the console's 2 MB of RAM is
// refused with a message; exe is left empty then.
bool psxexe_from_elf(const std::vector<uint8_t>& elf, const PsxExeOptions& options,
                     std::vector<uint8_t>& exe, std::string& error);
