// Reading the BIOS build outputs in tests: files, little-endian words, ELF sections and symbols
// (the shared section-header reader; a missing section or symbol fails the test).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/elf_symbols.h"

using Bytes = std::vector<uint8_t>;

inline Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline uint32_t u32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

inline ElfSection elf_section(const Bytes& elf, const std::string& name) {
    for (const ElfSection& s : elf_sections(elf))
        if (s.name == name) return s;
    ADD_FAILURE() << "no section " << name;
    return {};
}

inline uint32_t elf_symbol(const Bytes& elf, const std::string& name) {
    const std::optional<uint32_t> value = elf_find_symbol(elf, name);
    if (!value) ADD_FAILURE() << "no symbol " << name;
    return value.value_or(0);
}
