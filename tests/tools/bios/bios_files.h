// Reading the BIOS build outputs in tests: files, little-endian words, ELF sections and symbols
// (straight from the section headers, independently of the tools that wrote them).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline uint32_t u32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
inline uint16_t u16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

struct ElfSection {
    std::string name;
    uint32_t type, addr, offset, size, link;
};

inline std::vector<ElfSection> elf_sections(const Bytes& elf) {
    std::vector<ElfSection> out;
    if (elf.size() < 52) return out;
    const uint32_t shoff = u32(elf, 32), shnum = u16(elf, 48), shstrndx = u16(elf, 50);
    const uint32_t names = u32(elf, shoff + shstrndx * 40 + 16);
    for (uint32_t s = 0; s < shnum; ++s) {
        const size_t at = shoff + s * 40;
        out.push_back({reinterpret_cast<const char*>(elf.data() + names + u32(elf, at)), u32(elf, at + 4),
                       u32(elf, at + 12), u32(elf, at + 16), u32(elf, at + 20), u32(elf, at + 24)});
    }
    return out;
}

inline ElfSection elf_section(const Bytes& elf, const std::string& name) {
    for (const ElfSection& s : elf_sections(elf))
        if (s.name == name) return s;
    ADD_FAILURE() << "no section " << name;
    return {};
}

inline uint32_t elf_symbol(const Bytes& elf, const std::string& name) {
    const std::vector<ElfSection> sections = elf_sections(elf);
    for (const ElfSection& s : sections) {
        if (s.type != 2) continue;  // SHT_SYMTAB
        const uint32_t strtab = sections[s.link].offset;
        for (uint32_t k = 0; k < s.size / 16; ++k) {
            const size_t sym = s.offset + k * 16;
            if (name == reinterpret_cast<const char*>(elf.data() + strtab + u32(elf, sym))) return u32(elf, sym + 4);
        }
    }
    ADD_FAILURE() << "no symbol " << name;
    return 0;
}
