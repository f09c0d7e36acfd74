// The test programs of tests/mips that the differential runs (registry written by CMake).
#pragma once

#include <vector>

#include "tests/support/translated_program.h"

extern const std::vector<TranslatedProgram> kTranslatedPrograms;
