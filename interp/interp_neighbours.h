// What the interpreter and the game-text route use of other subsystems whose own headers do not
// declare it yet. Each line names its owner; once an owner's own header exists it declares the
// same name.
#pragma once

#include <cstdint>

struct CPUState;

// Exception delivery, system calls and fatal traps have their own headers.
#include "runtime/core/exceptions.h"
#include "runtime/core/traps.h"

// Mod runtime: the entry hook of every interpretation run.
void psx_mod_function_entry(CPUState* ctx, uint32_t pc);

// Precise-vertex shadow of interpreted instructions.
void psx_pgxp_alu(CPUState* ctx, uint32_t word, uint32_t result, uint32_t op1, uint32_t op2);
void psx_pgxp_muldiv(CPUState* ctx, uint32_t word, uint32_t hi, uint32_t lo);
void psx_pgxp_load(CPUState* ctx, uint32_t word, uint32_t addr, uint32_t value);
void psx_pgxp_store(CPUState* ctx, uint32_t word, uint32_t addr, uint32_t value);
void psx_pgxp_cop2(CPUState* ctx, uint32_t word, uint32_t value, uint32_t addr);
