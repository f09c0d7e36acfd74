// Test stand-in for the runtime routines that generated code calls, with the names and
// signatures the generated units expect. The units of these tests include this header in place
// of the runtime's; the routines record what they are asked and keep no guest timing.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

// One place where generated code can be entered. Rows must ascend by pc with the segment bits
// masked off, or stub_lookup misses them.
struct GameDispatchEntry {
    uint32_t pc;
    // Put in ctx->pc before fn is called; 0 selects the function's entry.
    uint32_t resume_pc;
    // Index into the program's range table, meaningful only when range_count is not 0.
    uint32_t first_range;
    uint32_t range_count;
    void (*fn)(CPUState*);
};

// A stretch of guest code: start is a guest address, length counts bytes.
struct GameCodeRange {
    uint32_t start;
    uint32_t length;
};

// Nesting depth of deferred cycle batches; psx_cyc_bb_defer_end counts it down and flushes at 0.
extern int32_t g_psx_cyc_bb_defer;
extern int32_t g_psx_precise_slice;
extern uint32_t g_debug_last_store_pc;

void psx_cyc_step(CPUState* ctx, uint32_t mask);
// The stub's loads use addr alone; rt and mask only keep the signature.
uint32_t psx_cyc_load_word(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
uint16_t psx_cyc_load_half(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t psx_cyc_load_byte(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t psx_cyc_lwc2_read(CPUState* ctx, uint32_t addr);
void psx_cyc_batch_flush();
void psx_cyc_bb_defer_end();

// old supplies the bytes the load does not replace; the merged value is returned and the context
// is left unchanged.
uint32_t psx_lwl(CPUState* ctx, uint32_t addr, uint32_t old, uint32_t rt, uint32_t mask);
uint32_t psx_lwr(CPUState* ctx, uint32_t addr, uint32_t old, uint32_t rt, uint32_t mask);
void psx_swl(CPUState* ctx, uint32_t addr, uint32_t value);
void psx_swr(CPUState* ctx, uint32_t addr, uint32_t value);

void psx_muldiv_set(CPUState* ctx, uint32_t latency);
void psx_muldiv_stall(CPUState* ctx);
uint32_t psx_mult_latency_s(uint32_t value);
uint32_t psx_mult_latency_u(uint32_t value);
void psx_gte_stall(CPUState* ctx);
void psx_gte_read(CPUState* ctx, uint32_t reg);
void gte_execute(CPUState* ctx, uint32_t command);
uint32_t gte_read_data(CPUState* ctx, uint32_t reg);
void gte_write_data(CPUState* ctx, uint32_t reg, uint32_t value);
uint32_t gte_read_ctrl(CPUState* ctx, uint32_t reg);
void gte_write_ctrl(CPUState* ctx, uint32_t reg, uint32_t value);
void gte_precision_store_word(uint32_t addr, uint32_t reg);

void psx_icache_fetch(CPUState* ctx, uint32_t pc);
void psx_check_interrupts_at(CPUState* ctx, uint32_t resume_pc);
// Nonzero means ctx->pc was moved to the preset next address; 0 leaves it alone.
int psx_slice_block_impl(CPUState* ctx, uint32_t pc, uint32_t count, int force);
int psx_game_text_native_ok(uint32_t pc);

int psx_syscall(CPUState* ctx, uint32_t ignored);
// Records and returns; stub_run reports the trap before its next hand-over.
void psx_break(CPUState* ctx, uint32_t code, uint32_t pc);
void psx_arith_overflow(CPUState* ctx);
void psx_unaligned_access(CPUState* ctx, uint32_t addr, uint32_t pc);
void psx_unknown_dispatch(CPUState* ctx, uint32_t addr, uint32_t phys);
int psx_rfe_mark_escape();
int psx_restore_state_escape();
