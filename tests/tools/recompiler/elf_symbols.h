// Symbol values from the ELF files of the MIPS test programs (32-bit little-endian ELF).
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::vector<uint8_t> read_binary(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline uint32_t read_le32(const std::vector<uint8_t>& b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The value of symbol in the ELF file at path; 0 when the file or the symbol is missing.
inline uint32_t elf_file_symbol(const std::string& path, const std::string& symbol)
{
    const std::vector<uint8_t> elf = read_binary(path);
    if (elf.size() < 52) return 0;
    const uint32_t shoff = read_le32(elf, 32), shnum = elf[48] | elf[49] << 8;
    for (uint32_t s = 0; s < shnum; ++s) {
        const size_t sh = shoff + s * 40;
        if (read_le32(elf, sh + 4) != 2) continue;  // SHT_SYMTAB
        const uint32_t strtab = read_le32(elf, shoff + read_le32(elf, sh + 24) * 40 + 16);
        const uint32_t off = read_le32(elf, sh + 16), size = read_le32(elf, sh + 20);
        for (uint32_t k = 0; k < size / 16; ++k) {
            const size_t sym = off + k * 16;
            if (symbol == reinterpret_cast<const char*>(elf.data() + strtab + read_le32(elf, sym))) {
                return read_le32(elf, sym + 4);
            }
        }
    }
    return 0;
}
