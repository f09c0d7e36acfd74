// Runs translated test programs against the stub runtime: guest RAM, a minimal dispatcher over
// the generated tables, and a record of every runtime call the generated code made.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/tools/recompiler/stub_runtime.h"

struct TranslatedProgram {
    const char* name;
    const GameDispatchEntry* rows;
    const uint32_t* row_count;
    const GameCodeRange* ranges;
    const uint32_t* range_count;
    const uint8_t* image;
    const uint32_t* image_base;
    const uint32_t* image_size;
};

// The programs of tests/mips, translated at build time (registry written by CMake).
const TranslatedProgram* find_translated(const std::string& name);
extern const std::vector<std::string> kTranslatedNames;

struct StubRecord {
    std::vector<uint8_t> ram;
    const TranslatedProgram* program = nullptr;
    uint64_t steps = 0, fetches = 0, flushes = 0, loads = 0, native_ok_calls = 0;
    std::vector<uint32_t> checks;  // PCs handed to the interrupt check
    uintptr_t stack_low = UINTPTR_MAX, stack_high = 0;  // native stack seen at interrupt checks
    int slice_answer = 0;
    uint32_t slice_next_pc = 0;
    std::vector<uint32_t> slice_pcs;
    int syscall_answer = 0;
    std::vector<uint32_t> syscall_a0;
    std::vector<std::pair<uint32_t, uint32_t>> breaks;  // code, pc
    std::vector<uint32_t> overflows;                    // pc at the trap
    std::vector<std::pair<uint32_t, uint32_t>> unknown;  // address, physical
};
extern StubRecord g_stub;

// Clears the record and RAM, and loads the program's image where it belongs.
void stub_reset(const TranslatedProgram* program);
// A fresh context on the stub's memory: sp near the top of RAM, ra = return_to, pc = 0.
void stub_init_context(CPUState* ctx, uint32_t return_to);
const GameDispatchEntry* stub_lookup(uint32_t pc);
uint32_t stub_ram_word(uint32_t addr);

struct Dispatch {
    uint32_t pc;
    const GameDispatchEntry* row;
    uint32_t last_fn_entry_after;
};
enum class RunEnd { Stopped, NoRow, Trap, Limit };
// Dispatches from start until pc reaches stop, a trap is reported, pc has no row, or limit
// hand-overs were made; every hand-over is appended to log when one is given.
RunEnd stub_run(CPUState* ctx, uint32_t start, uint32_t stop, std::vector<Dispatch>* log = nullptr,
                uint64_t limit = 10'000'000);

// Symbol value from the program's ELF (build/mips/<name>.elf); 0 when absent.
uint32_t elf_symbol(const std::string& program, const std::string& symbol);
// Entry point of the program's EXE.
uint32_t exe_entry(const std::string& program);
