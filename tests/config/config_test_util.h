// Small helpers for the configuration tests: the shared scratch folder and file writers, and PS-X EXE images.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_files.h"

namespace config_test {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::TempDir;
using test_support::write_bytes;
using test_support::write_file;

inline void put32(std::vector<uint8_t>& b, size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b[offset + i] = uint8_t(v >> (8 * i));
    }
}

struct ExeSpec {
    uint32_t pc0 = 0x80010000;
    uint32_t t_addr = 0x80010000;
    uint32_t t_size = 0x800;
    uint32_t b_addr = 0;
    uint32_t b_size = 0;
    uint32_t stack_word = 0;   // the word at 0x38
    uint8_t fill = 0x11;       // payload byte
};

// A PS-X EXE image whose payload is exactly t_size bytes of `fill`.
inline std::vector<uint8_t> make_exe(const ExeSpec& s)
{
    std::vector<uint8_t> b(2048 + size_t(s.t_size), s.fill);
    std::fill(b.begin(), b.begin() + 2048, 0);
    std::memcpy(b.data(), "PS-X EXE", 8);
    put32(b, 0x10, s.pc0);
    put32(b, 0x18, s.t_addr);
    put32(b, 0x1C, s.t_size);
    put32(b, 0x28, s.b_addr);
    put32(b, 0x2C, s.b_size);
    put32(b, 0x38, s.stack_word);
    return b;
}

}  // namespace config_test
