// The test programs of tests/mips as translated for these tests (registry written by CMake).
#pragma once

#include <cstdint>
#include <ostream>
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

extern const std::vector<TranslatedProgram> kTranslatedPrograms;
