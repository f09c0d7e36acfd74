// Runs a test program through the game-text route, interpreted from RAM or as the generated code
// translated from it, and keeps what the differential compares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/cpu_state.h"
#include "tests/interp/differential/fake_traps.h"
#include "tests/support/translated_program.h"

enum class RunEnding { Returned, Trapped, Stuck };

struct Outcome {
    RunEnding ending = RunEnding::Stuck;
    TrapReport trap{};  // the last trap or delivered system call
    CPUState ctx{};
    std::vector<uint8_t> ram;
    uint64_t cycles = 0;
    std::vector<uint32_t> syscalls;
    uint64_t interpreted = 0;
    uint64_t overlay_native = 0;  // native overlay calls
};

// Where a run ends: the return address it starts with, and the vector of delivered system calls.
inline constexpr uint32_t kRunSentinel = 0x80000F00u;

struct RunOptions {
    uint32_t entry = 0;   // 0: the program's entry point
    bool icache = true;   // false: the instruction-cache model off, every fetch free
    // With compiled false: the generated functions become native overlay functions over the
    // program's RAM instead of compiled game code (the overlay loader runs them).
    bool as_overlay = false;
};

Outcome run_program(const TranslatedProgram& p, bool compiled, RunOptions options = {});

// The program of that name (a failure when it is not translated).
const TranslatedProgram& program_named(const std::string& name);
// A symbol of the program's ELF file (0 when missing).
uint32_t program_symbol(const std::string& program, const std::string& symbol);
