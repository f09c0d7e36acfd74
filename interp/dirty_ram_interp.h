// Dirty-RAM interpreter state that the memory bus reads and clears, and the load/store shadow
// checker's hooks on every bus access.
#pragma once

#include <cstdint>

extern int32_t g_ls_mode;             // 0 off, 1 record, 2 replay
extern int32_t g_ls_suppress_record;  // while positive nothing is recorded

uint32_t ls_read_hook(uint32_t addr, uint8_t width, uint32_t value);
void ls_write_hook(uint32_t addr, uint8_t width, uint32_t value);

// Interpreter caches per 4 KB page: executed pages (one bit each) and, per RAM word, the
// dispatch-PC and executed-PC bits (128 bytes per page).
extern uint32_t g_dirty_ram_exec_page_bitmap[16];
extern uint8_t g_dirty_ram_dispatch_pc_bitmap[65536];
extern uint8_t g_dirty_ram_exec_pc_bitmap[65536];

struct CPUState;

// The game-text route: runs a RAM address that the BIOS table may not serve (compiled game code,
// an overlay function or the interpreter). 1 when it ran something (the context's pc then holds
// where execution continues, 0 meaning nowhere); 0 when the address cannot run at all.
int dirty_ram_dispatch(CPUState* ctx, uint32_t pc, uint32_t return_pc);
// Execution phase: 0 none, 1 interpreter, 2 native overlay, 3 compiled code, 4 GPU GP0.
extern int32_t g_exec_phase;
// Set while the interpreter's instruction log is frozen.
extern int32_t g_insn_log_frozen;
