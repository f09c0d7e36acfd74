// Runs translated test programs on the real runtime: guest RAM behind the bus, the program's
// tables installed, its image registered with the text guard, and every hand-over made through
// psx_dispatch_game_compiled. What the runtime does not have yet is recorded by fake_runtime.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/cpu_state.h"
#include "runtime/recompiled/psx_game_dispatch.h"
#include "tests/support/translated_program.h"
#include "tests/tools/recompiler/fake_runtime.h"

// The programs of tests/mips, translated at build time (registry written by CMake).
const TranslatedProgram* find_translated(const std::string& name);
extern const std::vector<std::string> kTranslatedNames;

// Boots the bus, loads the program's image where it belongs, registers it with the text guard
// and installs its tables; clears the fakes.
void load_program(const TranslatedProgram* program);
// A fresh context on the bus: sp near the top of RAM, ra = return_to, pc = 0.
void init_context(CPUState* ctx, uint32_t return_to);
// The installed row for pc, or null.
const GameDispatchEntry* lookup(uint32_t pc);
uint32_t ram_word(uint32_t addr);
uint8_t* ram();

struct Dispatch {
    uint32_t pc;
    const GameDispatchEntry* row;
    uint32_t last_fn_entry_after;
};
enum class RunEnd { Stopped, NoRow, Trap, Limit };
// Dispatches from start until pc reaches stop, a trap is reported, pc has no code, or limit
// hand-overs were made; every hand-over is appended to log when one is given.
RunEnd run(CPUState* ctx, uint32_t start, uint32_t stop, std::vector<Dispatch>* log = nullptr,
           uint64_t limit = 10'000'000);

// Symbol value from the program's ELF (build/mips/<name>.elf); 0 when absent.
uint32_t elf_symbol(const std::string& program, const std::string& symbol);
