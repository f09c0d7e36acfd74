// The trap and escape forms of generated code: what a SYSCALL, BREAK, trapping add, misaligned
// access, RFE and the BIOS's context-restore routine hand to the runtime. Generated units and the
// interpreter include this next to psx_runtime.h.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/traps.h"

// The code field that BREAK passes: instruction bits 6..25.
inline constexpr uint32_t psx_break_code(uint32_t insn) { return (insn >> 6) & 0xFFFFFu; }

// ADD/ADDI: false when the signed sum overflows (the destination must stay unwritten and
// psx_arith_overflow follows); else the sum's low 32 bits in *sum.
inline bool psx_add_no_overflow(uint32_t a, uint32_t b, uint32_t* sum)
{
    const int64_t s = static_cast<int64_t>(static_cast<int32_t>(a)) + static_cast<int64_t>(static_cast<int32_t>(b));
    if (((static_cast<uint64_t>(s) + 0x80000000ull) >> 32) != 0) {
        return false;
    }
    *sum = static_cast<uint32_t>(s);
    return true;
}

// SUB: false when the signed difference overflows, as psx_add_no_overflow.
inline bool psx_sub_no_overflow(uint32_t a, uint32_t b, uint32_t* difference)
{
    const int64_t d = static_cast<int64_t>(static_cast<int32_t>(a)) - static_cast<int64_t>(static_cast<int32_t>(b));
    if (((static_cast<uint64_t>(d) + 0x80000000ull) >> 32) != 0) {
        return false;
    }
    *difference = static_cast<uint32_t>(d);
    return true;
}

// Every exception writes CAUSE.BD. An instruction in a branch delay slot raises its exception as
// the branch's: the trap routine is given the branch's address (pc, or BREAK's argument) and BD is
// set; otherwise it is given the instruction's own address and BD is cleared. Trap forms write the
// bit right before they call the routine.
inline void psx_cause_set_bd(CPUState* ctx, bool in_delay_slot)
{
    uint32_t& cause = ctx->cop0[PSX_COP0_CAUSE];
    cause = in_delay_slot ? cause | PSX_CAUSE_BD : cause & ~PSX_CAUSE_BD;
}

// The alignment test of LW/SW (width 4) and LH/LHU/SH (width 2).
inline constexpr bool psx_misaligned(uint32_t addr, uint32_t width) { return (addr & (width - 1)) != 0; }

// RFE in the delay slot of JR k0: pop the SR mode stack and arm the handler's escape, which the
// dispatcher takes once the function has left through its exit sequence.
inline void psx_rfe(CPUState* ctx)
{
    ctx->cop0[PSX_COP0_SR] = psx_sr_pop_mode(ctx->cop0[PSX_COP0_SR]);
    psx_rfe_mark_escape();
}
