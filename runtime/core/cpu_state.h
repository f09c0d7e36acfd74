// The guest CPU context. Its layout is a binary interface: separately compiled overlay libraries
// see the same record (defined in C in cpu_state_abi.h for that reason), and save images hold its
// first 524 bytes verbatim.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/cpu_state_abi.h"

enum : uint32_t {
    PSX_COP0_SR = 12,
    PSX_COP0_CAUSE = 13,
    PSX_COP0_EPC = 14,
    PSX_RESET_VECTOR = 0xBFC00000u,
    PSX_SR_AT_RESET = 0x00400000u,   // BEV set
    PSX_NO_LOAD_REG = 32,            // "no register" slot of the load-window bookkeeping
    PSX_CPU_MACHINE_STATE_BYTES = 524,
};

static_assert(offsetof(CPUState, cop0) + 4 * PSX_COP0_SR == 0x0BC);
static_assert(offsetof(CPUState, cop0) + 4 * PSX_COP0_CAUSE == 0x0C0);
static_assert(offsetof(CPUState, cop0) + 4 * PSX_COP0_EPC == 0x0C4);
static_assert(offsetof(CPUState, gte_ctrl) + sizeof(uint32_t) * 32 == PSX_CPU_MACHINE_STATE_BYTES);

// Puts a context into its power-on state: everything zero, pc at the reset vector, SR with BEV,
// no pending load, and the memory hooks on the bus.
void psx_cpu_state_init(CPUState* ctx);
