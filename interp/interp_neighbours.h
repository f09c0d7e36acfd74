// What the interpreter and the game-text route use of other subsystems whose own headers do not
// declare it yet. Each line names its owner; once an owner's own header exists it declares the
// same name.
#pragma once

#include <cstdint>

struct CPUState;

// Exception delivery: the interrupt poll's memory of its last check, the pending return from an
// exception handler, the resume PC of an asynchronous return, and the escape out of a handler.
bool psx_interrupts_checked_at_current_cycle(uint32_t pc);
extern uint32_t g_rfe_escape_pending;
extern uint32_t g_async_rfe_resume_pc;
extern uint64_t g_async_rfe_fire_count;
[[noreturn]] void psx_exception_longjmp();
int psx_rfe_mark_escape();

// System calls and fatal traps. ctx->pc holds the SYSCALL's address; afterwards it holds where to
// continue, 0 meaning after the SYSCALL.
int psx_syscall(CPUState* ctx, uint32_t ignored);
[[noreturn]] void psx_break(CPUState* ctx, uint32_t code, uint32_t pc);

// Mod runtime: the entry hook of every interpretation run.
void psx_mod_function_entry(CPUState* ctx, uint32_t pc);

// Precise-vertex shadow of interpreted instructions.
void psx_pgxp_alu(CPUState* ctx, uint32_t word, uint32_t result, uint32_t op1, uint32_t op2);
void psx_pgxp_muldiv(CPUState* ctx, uint32_t word, uint32_t hi, uint32_t lo);
void psx_pgxp_load(CPUState* ctx, uint32_t word, uint32_t addr, uint32_t value);
void psx_pgxp_store(CPUState* ctx, uint32_t word, uint32_t addr, uint32_t value);
void psx_pgxp_cop2(CPUState* ctx, uint32_t word, uint32_t value, uint32_t addr);
