// The index over the compiled game: is an address game text, may compiled code run for it, is it
// an entry point, and run it.
//
// The tables are data of the compiled game. Its dispatch unit defines them under these names and
// installs them from its static constructor, so the runtime links (and answers "no") without any
// game, and each program links whichever game it was built with:
//
//   const GameDispatchEntry k_psx_game_dispatch[N + 1] = { {pc, resume_pc, first, count, fn}, ...,
//                                                          {0, 0, 0, 0, nullptr} };
//   const GameCodeRange k_psx_game_code_ranges[M + 1] = { {start, length}, ..., {0, 0} };
//   const PsxGameTables k_psx_game_tables = { k_psx_game_dispatch, N, k_psx_game_code_ranges, M,
//                                             text_lo, text_size };
//   static void psx_cps_mark_game_ctor() __attribute__((constructor));
//   static void psx_cps_mark_game_ctor()
//   { g_psx_cps_mode = 1; psx_game_tables_install(&k_psx_game_tables); }
#pragma once

#include <cstdint>

struct CPUState;

// One row per function entry and per resume point, sorted strictly ascending by pc & 0x1FFFFFFF.
struct GameDispatchEntry {
    uint32_t pc;           // KSEG0 form
    uint32_t resume_pc;    // 0 for a function entry; pc for a resume point
    uint32_t first_range;  // index of the row's first code range
    uint32_t range_count;
    void (*fn)(CPUState* ctx);
};

// The guest code a native function was compiled from.
struct GameCodeRange {
    uint32_t start;   // KSEG0 guest address
    uint32_t length;  // bytes
};
static_assert(sizeof(GameCodeRange) == 2 * sizeof(uint32_t), "ranges are handed on as word pairs");

struct PsxGameTables {
    const GameDispatchEntry* dispatch;
    uint32_t dispatch_count;  // rows searched, the all-zero row not counted
    const GameCodeRange* code_ranges;
    uint32_t code_range_count;
    uint32_t text_lo;    // physical first byte of the game text
    uint32_t text_size;  // bytes of game text
};

extern const GameDispatchEntry k_psx_game_dispatch[];
extern const GameCodeRange k_psx_game_code_ranges[];
extern const PsxGameTables k_psx_game_tables;

// Installs the compiled game's tables (null uninstalls). The tables must live for the whole run.
void psx_game_tables_install(const PsxGameTables* tables);
const PsxGameTables* psx_game_tables();

// Every lookup compares addresses in their low 29 bits, so all segment views of one address agree.
int psx_game_address_in_text(uint32_t pc);
// 0 without a row or ranges; otherwise whether the row's code still equals the compiled image.
int psx_game_text_native_ok(uint32_t pc);
int psx_game_text_native_ok_full(uint32_t pc);
// 1 for an entry row or a resume row.
int psx_game_is_function_entry(uint32_t pc);
// Runs the compiled code for pc (entered at its entry, or at the resume point pc) and returns 1;
// 0 when there is no row or its code changed.
int psx_dispatch_game_compiled(CPUState* ctx, uint32_t pc);
