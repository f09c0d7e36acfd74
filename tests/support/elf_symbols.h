// Sections and symbols of the 32-bit little-endian ELF files the build writes (the MIPS test
// programs, the BIOS), read straight from the section headers, independently of the tools that
// wrote or convert them.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

// The whole file; empty when it cannot be read.
inline std::vector<uint8_t> read_binary(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline uint32_t read_le32(const std::vector<uint8_t>& b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

struct ElfSection {
    std::string name;
    uint32_t type, flags, addr, offset, size, link;
};

// Every section header; none when the file is too short to be an ELF file.
inline std::vector<ElfSection> elf_sections(const std::vector<uint8_t>& elf)
{
    std::vector<ElfSection> out;
    if (elf.size() < 52) return out;
    const uint32_t shoff = read_le32(elf, 32);
    const uint32_t shnum = elf[48] | elf[49] << 8, shstrndx = elf[50] | elf[51] << 8;
    const uint32_t names = read_le32(elf, shoff + shstrndx * 40 + 16);
    for (uint32_t s = 0; s < shnum; ++s) {
        const size_t at = shoff + s * 40;
        out.push_back({reinterpret_cast<const char*>(elf.data() + names + read_le32(elf, at)), read_le32(elf, at + 4),
                       read_le32(elf, at + 8), read_le32(elf, at + 12), read_le32(elf, at + 16),
                       read_le32(elf, at + 20), read_le32(elf, at + 24)});
    }
    return out;
}

// The value of the named symbol, from the first symbol table that has it.
inline std::optional<uint32_t> elf_find_symbol(const std::vector<uint8_t>& elf, const std::string& name)
{
    const std::vector<ElfSection> sections = elf_sections(elf);
    for (const ElfSection& s : sections) {
        if (s.type != 2) continue;  // SHT_SYMTAB
        const uint32_t strtab = sections[s.link].offset;
        for (uint32_t k = 0; k < s.size / 16; ++k) {
            const size_t sym = s.offset + k * 16;
            if (name == reinterpret_cast<const char*>(elf.data() + strtab + read_le32(elf, sym))) {
                return read_le32(elf, sym + 4);
            }
        }
    }
    return std::nullopt;
}

// The value of symbol in the ELF file at path; 0 when the file or the symbol is missing.
inline uint32_t elf_file_symbol(const std::string& path, const std::string& symbol)
{
    return elf_find_symbol(read_binary(path), symbol).value_or(0);
}
