// The test programs of tests/mips as translated at build time (tests/tools/recompiler translates
// them once; every test program that runs them links those objects and writes its own registry).
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/recompiled/psx_game_dispatch.h"

struct TranslatedProgram {
    const char* name;
    const PsxGameTables* tables;
    const uint8_t* image;
    const uint32_t* image_base;
    const uint32_t* image_size;
};

inline void PrintTo(const TranslatedProgram& p, std::ostream* os)
{
    *os << p.name;
}

// Entry point of the program's EXE (build/mips/<name>.exe); 0 when it cannot be read.
inline uint32_t exe_entry(const std::string& program)
{
    std::ifstream f(std::filesystem::path(KESTRAVIN_BINARY_DIR) / "mips" / (program + ".exe"), std::ios::binary);
    const std::vector<uint8_t> exe((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    uint32_t pc = 0;
    if (exe.size() >= 0x14) {
        std::memcpy(&pc, exe.data() + 0x10, 4);
    }
    return pc;
}
