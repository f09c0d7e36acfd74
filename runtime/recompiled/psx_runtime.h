// The runtime header of generated code: the inline routines that every generated unit, and every
// runtime file that charges guest cycles the way generated code does (the interpreter among them),
// compiles into itself, so the common case never leaves the unit.
//
// Cycle bookkeeping: charges gather in a 32-bit batch that reaches the 64-bit clock only at block
// exits and function returns (inside generated functions) or when it would reach its limit (outside
// them). Load delay: a load opens a window after the following instruction; up to
// `pending_latency` further instructions that leave the loaded register alone run free inside it.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/core/cpu_state.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/psx_latency.h"
#include "runtime/core/psx_load_timing.h"

// Load/store shadow checker: replay sends every charge the slow way; any mode sends loads there.
extern int32_t g_ls_replay_active;
extern int32_t g_ls_mode;
// Data-shard recording sends every load the slow way.
extern int32_t g_ds_recording;
// The 2 MiB guest RAM.
extern uint8_t* g_psx_ram;
// The guest PC of the store being made; generated code sets it before each store.
extern uint32_t g_debug_last_store_pc;

// The GTE's register transfers and commands.
uint32_t gte_read_data(const CPUState* ctx, uint32_t r);
uint32_t gte_read_ctrl(const CPUState* ctx, uint32_t r);
void gte_write_data(CPUState* ctx, uint32_t r, uint32_t v);
void gte_write_ctrl(CPUState* ctx, uint32_t r, uint32_t v);
uint64_t gte_execute(CPUState* ctx, uint32_t command);
// After every SWC2: the precise-vertex shadow decides whether register r carries a vertex.
void gte_precision_store_word(uint32_t addr, uint32_t r);
// Address-error report of a misaligned word or halfword access in BIOS code.
void psx_unaligned_access(CPUState* ctx, uint32_t addr, uint32_t pc);

inline constexpr uint32_t PSX_RAM_OFFSET_MASK = 0x1FFFFFu;
// Addresses with any of these bits set are not RAM (or one of its mirrors) in any segment.
inline constexpr uint32_t PSX_NOT_RAM_BITS = 0x1F800000u;
inline constexpr uint8_t PSX_LOAD_WINDOW = 5;

// Adds cycles to the clock and runs device service when the horizon is reached.
inline void psx_cyc_add_to_clock(uint32_t n)
{
    psx_cycle_count += n;
    if (!psx_in_device_service && psx_cycle_count >= psx_next_service_cycle) {
        psx_devices_service_to_now();
    }
}

// Charges n cycles without batching: the open batch is closed into the same charge.
inline void psx_advance_cycles(uint32_t n)
{
    const uint32_t batch = g_psx_cyc_batch;
    if (batch != 0) {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        const uint32_t sum = batch + n;
        if (sum < batch) {
            // The sum does not fit: the batch goes first, on its own.
            psx_cyc_add_to_clock(batch);
        } else {
            n = sum;
        }
    }
    if (n == 0) {
        return;
    }
    if (g_ls_replay_active || g_event_step_conservative) {
        psx_advance_cycles_slow(n);
        return;
    }
    psx_cyc_add_to_clock(n);
}

// Charges n cycles through the batch.
inline void psx_cyc_charge(uint32_t n)
{
    if (g_ls_replay_active || g_event_step_conservative) {
        psx_advance_cycles(n);
        return;
    }
    if (psx_in_device_service) {
        psx_cycle_count += n;
        return;
    }
    if (uint32_t* acc = g_psx_cyc_local_acc) {
        const uint32_t old = *acc;
        const uint32_t sum = old + n;
        if (sum < old || sum > PSX_CYC_LOCAL_ACC_MAX) {
            *acc = 0;
            g_psx_cyc_local_acc = nullptr;
            psx_advance_cycles(old);
            g_psx_cyc_local_acc = acc;
            *acc = n;
        } else {
            *acc = sum;
        }
        return;
    }
    const uint32_t batch = g_psx_cyc_batch;
    const uint32_t sum = batch + n;
    if (sum < batch) {
        psx_advance_cycles(n);
        return;
    }
    if (g_psx_cyc_bb_defer > 0) {
        g_psx_cyc_batch = sum;
        return;
    }
    if (batch == 0) {
        if (psx_cycle_count >= psx_next_service_cycle) {
            g_psx_cyc_batch_limit = 1;
        } else {
            const uint64_t to_horizon = psx_next_service_cycle - psx_cycle_count;
            g_psx_cyc_batch_limit = to_horizon < PSX_CYC_BATCH_MAX ? static_cast<uint32_t>(to_horizon)
                                                                   : PSX_CYC_BATCH_MAX;
        }
    }
    if (sum < g_psx_cyc_batch_limit) {
        g_psx_cyc_batch = sum;
    } else {
        psx_advance_cycles(n);
    }
}

// Moves the local accumulator and the batch into the clock.
inline void psx_cyc_batch_flush()
{
    if (uint32_t* acc = g_psx_cyc_local_acc) {
        const uint32_t held = *acc;
        if (held != 0) {
            *acc = 0;
            g_psx_cyc_local_acc = nullptr;
            psx_advance_cycles(held);
            g_psx_cyc_local_acc = acc;
        }
    }
    const uint32_t batch = g_psx_cyc_batch;
    if (batch == 0) {
        return;
    }
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    if (g_ls_replay_active || g_event_step_conservative) {
        psx_advance_cycles_slow(batch);
        return;
    }
    psx_cyc_add_to_clock(batch);
}

// Leaves one level of generated-function nesting; the outermost level flushes.
inline void psx_cyc_bb_defer_end()
{
    if (g_psx_cyc_bb_defer > 0) {
        --g_psx_cyc_bb_defer;
    }
    if (g_psx_cyc_bb_defer == 0) {
        psx_cyc_batch_flush();
    }
}

// The instruction's own cycle: free inside an open load window, else charged.
inline void psx_cyc_absorb_or_charge(CPUState* ctx)
{
    uint8_t& window = ctx->lat[ctx->absorb_idx];
    if (window > 0) {
        --window;
    } else {
        psx_cyc_charge(1);
    }
}

// A register the instruction names ends its own window.
inline void psx_cyc_end_windows(CPUState* ctx, uint32_t mask)
{
    while (mask != 0) {
        ctx->lat[__builtin_ctz(mask)] = 0;
        mask &= mask - 1;
    }
}

// The per-instruction step of every instruction without a timed routine of its own.
inline void psx_cyc_step(CPUState* ctx, uint32_t mask)
{
    psx_cyc_absorb_or_charge(ctx);
    psx_cyc_end_windows(ctx, mask & ~1u);
    // The load issued by the previous instruction opens its window now. OR, not assignment: a
    // coprocessor read can leave a register pending while another window is still open.
    const uint8_t p = ctx->pending_load;
    ctx->lat[p] = static_cast<uint8_t>(ctx->pending_latency);
    ctx->absorb_idx = static_cast<uint8_t>(ctx->absorb_idx | (p & 0x1F));
    ctx->last_load = p;
    ctx->pending_load = PSX_NO_LOAD_REG;
}

// Timing of a RAM load on the fast path; false when the load-delay model is off (nothing charged,
// nothing changed).
inline bool psx_cyc_load_fast_timing(CPUState* ctx, uint32_t rt, uint32_t mask)
{
    int32_t model = g_psx_load_delay;
    if (model < 0) {
        model = psx_load_delay_enabled();
    }
    if (model == 0) {
        return false;
    }
    psx_cyc_absorb_or_charge(ctx);
    if (mask == 0) {
        ctx->lat[PSX_NO_LOAD_REG] = 0;
    }
    psx_cyc_end_windows(ctx, mask);
    // A new load closes the open window and gives a still-pending load no window of its own; a
    // load into the register that is still pending simply replaces it.
    const uint8_t p = ctx->pending_load;
    uint8_t q;
    uint32_t extra;
    if (p == rt) {
        q = 0;
        extra = 5;
    } else {
        q = p;
        extra = 5u + ((p >> 4) & 2u);  // 7 with nothing pending, 5 right after another load
    }
    ctx->lat[q] = static_cast<uint8_t>(ctx->pending_latency);
    ctx->last_load = q;
    ctx->pending_load = PSX_NO_LOAD_REG;
    ctx->lat[ctx->absorb_idx | (q & 0x1F)] = 0;
    ctx->absorb_idx = 0;
    ctx->pending_latency = PSX_LOAD_WINDOW;
    psx_cyc_charge(extra);
    ctx->pending_load = static_cast<uint8_t>(rt);
    return true;
}

// Timed word load (rt = target register, mask = the instruction's register mask).
inline uint32_t psx_cyc_load_word(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask)
{
    if (g_ls_mode != 0 || (addr & PSX_NOT_RAM_BITS) != 0 || g_ds_recording != 0) {
        return psx_cyc_load_word_slow(ctx, addr, rt, mask);
    }
    psx_cyc_load_fast_timing(ctx, rt, mask);
    uint32_t value;
    // Aligned inside RAM whatever the address: a misaligned LW never gets here.
    std::memcpy(&value, g_psx_ram + (addr & (PSX_RAM_OFFSET_MASK & ~3u)), sizeof(value));
    return value;
}

// Timed halfword load, zero-extended (the caller sign-extends for LH).
inline uint16_t psx_cyc_load_half(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask)
{
    if (g_ls_mode != 0 || (addr & PSX_NOT_RAM_BITS) != 0 || g_ds_recording != 0) {
        return static_cast<uint16_t>(psx_cyc_load_half_slow(ctx, addr, rt, mask));
    }
    psx_cyc_load_fast_timing(ctx, rt, mask);
    uint16_t value;
    std::memcpy(&value, g_psx_ram + (addr & (PSX_RAM_OFFSET_MASK & ~1u)), sizeof(value));
    return value;
}

// -------------------------------------------------------------------------------------------------
// Memory-access and coprocessor forms. Each keeps the order: cycle step (inside the timed load for
// loads), wait, value transfer, store PC, hook. Register arguments are numbers 0..31; a value bound
// for r0 is still timed but never written. Generated stores never touch RAM directly: every store
// goes through the context's hooks, so the bus sees it.

// Writes a general register; r0 stays 0.
inline void psx_set_gpr(CPUState* ctx, uint32_t r, uint32_t v)
{
    if (r != 0) {
        ctx->gpr[r] = v;
    }
}

// Lane merges of the unaligned word instructions, k = address & 3 (little-endian): LWL and SWL
// move the bytes up to and including the addressed one, LWR and SWR the bytes from it on.
inline uint32_t psx_lwl_merge(uint32_t old, uint32_t w, uint32_t k)
{
    const uint32_t s = 8 * k;
    return (old & (0x00FFFFFFu >> s)) | (w << (24 - s));
}
inline uint32_t psx_lwr_merge(uint32_t old, uint32_t w, uint32_t k)
{
    const uint32_t s = 8 * k;
    return (old & ~(0xFFFFFFFFu >> s)) | (w >> s);
}
inline uint32_t psx_swl_merge(uint32_t m, uint32_t v, uint32_t k)
{
    const uint32_t s = 24 - 8 * k;
    return (m & ~(0xFFFFFFFFu >> s)) | (v >> s);
}
inline uint32_t psx_swr_merge(uint32_t m, uint32_t v, uint32_t k)
{
    const uint32_t s = 8 * k;
    return (m & (0x00FFFFFFu >> (24 - s))) | (v << s);
}

// Unaligned word loads: a timed load of the aligned word, merged into old (register rt's value).
// The second load of an LWL/LWR pair finds its own register pending and replaces it.
inline uint32_t psx_lwl(CPUState* ctx, uint32_t addr, uint32_t old, uint32_t rt, uint32_t mask)
{
    return psx_lwl_merge(old, psx_cyc_load_word(ctx, addr & ~3u, rt, mask), addr & 3);
}
inline uint32_t psx_lwr(CPUState* ctx, uint32_t addr, uint32_t old, uint32_t rt, uint32_t mask)
{
    return psx_lwr_merge(old, psx_cyc_load_word(ctx, addr & ~3u, rt, mask), addr & 3);
}

// Unaligned word stores: read-modify-write of the aligned word through the hooks (the read is
// untimed), even when the store covers the whole word.
inline void psx_swl(CPUState* ctx, uint32_t addr, uint32_t value)
{
    const uint32_t a = addr & ~3u;
    ctx->write_word(a, psx_swl_merge(ctx->read_word(a), value, addr & 3));
}
inline void psx_swr(CPUState* ctx, uint32_t addr, uint32_t value)
{
    const uint32_t a = addr & ~3u;
    ctx->write_word(a, psx_swr_merge(ctx->read_word(a), value, addr & 3));
}

// Loads (mask = the base register's bit; the loaded register is handled by the pending load).
inline void psx_op_lw(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t mask)
{
    psx_set_gpr(ctx, rt, psx_cyc_load_word(ctx, ea, rt, mask));
}
inline void psx_op_lh(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t mask)
{
    const auto v = static_cast<int16_t>(psx_cyc_load_half(ctx, ea, rt, mask));
    psx_set_gpr(ctx, rt, static_cast<uint32_t>(static_cast<int32_t>(v)));
}
inline void psx_op_lhu(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t mask)
{
    psx_set_gpr(ctx, rt, psx_cyc_load_half(ctx, ea, rt, mask));
}
inline void psx_op_lb(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t mask)
{
    const auto v = static_cast<int8_t>(psx_cyc_load_byte(ctx, ea, rt, mask));
    psx_set_gpr(ctx, rt, static_cast<uint32_t>(static_cast<int32_t>(v)));
}
inline void psx_op_lbu(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t mask)
{
    psx_set_gpr(ctx, rt, psx_cyc_load_byte(ctx, ea, rt, mask));
}
inline void psx_op_lwl(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t mask)
{
    psx_set_gpr(ctx, rt, psx_lwl(ctx, ea, ctx->gpr[rt], rt, mask));
}
inline void psx_op_lwr(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t mask)
{
    psx_set_gpr(ctx, rt, psx_lwr(ctx, ea, ctx->gpr[rt], rt, mask));
}

// Stores (mask = the base and source registers' bits; pc = the store's guest address).
inline void psx_op_sw(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t mask, uint32_t pc)
{
    psx_cyc_step(ctx, mask);
    g_debug_last_store_pc = pc;
    ctx->write_word(ea, ctx->gpr[rt]);
}
inline void psx_op_sh(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t mask, uint32_t pc)
{
    psx_cyc_step(ctx, mask);
    g_debug_last_store_pc = pc;
    ctx->write_half(ea, static_cast<uint16_t>(ctx->gpr[rt]));
}
inline void psx_op_sb(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t mask, uint32_t pc)
{
    psx_cyc_step(ctx, mask);
    g_debug_last_store_pc = pc;
    ctx->write_byte(ea, static_cast<uint8_t>(ctx->gpr[rt]));
}
inline void psx_op_swl(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t mask, uint32_t pc)
{
    psx_cyc_step(ctx, mask);
    g_debug_last_store_pc = pc;
    psx_swl(ctx, ea, ctx->gpr[rt]);
}
inline void psx_op_swr(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t mask, uint32_t pc)
{
    psx_cyc_step(ctx, mask);
    g_debug_last_store_pc = pc;
    psx_swr(ctx, ea, ctx->gpr[rt]);
}

// BIOS code traps a misaligned word or halfword access (game code makes no such test). The
// checked forms return false when the access trapped: nothing was loaded or stored, and the
// generated function closes its level and returns. A load traps before any of its cycles; a store
// after its step and before its store PC.
inline bool psx_aligned_or_trap(CPUState* ctx, uint32_t ea, uint32_t align_mask, uint32_t pc)
{
    if ((ea & align_mask) == 0) {
        return true;
    }
    psx_unaligned_access(ctx, ea, pc);
    return false;
}
inline bool psx_op_lw_checked(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t mask, uint32_t pc)
{
    if (!psx_aligned_or_trap(ctx, ea, 3, pc)) {
        return false;
    }
    psx_op_lw(ctx, ea, rt, mask);
    return true;
}
inline bool psx_op_lh_checked(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t mask, uint32_t pc)
{
    if (!psx_aligned_or_trap(ctx, ea, 1, pc)) {
        return false;
    }
    psx_op_lh(ctx, ea, rt, mask);
    return true;
}
inline bool psx_op_lhu_checked(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t mask, uint32_t pc)
{
    if (!psx_aligned_or_trap(ctx, ea, 1, pc)) {
        return false;
    }
    psx_op_lhu(ctx, ea, rt, mask);
    return true;
}
inline bool psx_op_sw_checked(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t mask, uint32_t pc)
{
    psx_cyc_step(ctx, mask);
    if (!psx_aligned_or_trap(ctx, ea, 3, pc)) {
        return false;
    }
    g_debug_last_store_pc = pc;
    ctx->write_word(ea, ctx->gpr[rt]);
    return true;
}
inline bool psx_op_sh_checked(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t mask, uint32_t pc)
{
    psx_cyc_step(ctx, mask);
    if (!psx_aligned_or_trap(ctx, ea, 1, pc)) {
        return false;
    }
    g_debug_last_store_pc = pc;
    ctx->write_half(ea, static_cast<uint16_t>(ctx->gpr[rt]));
    return true;
}

// Quotient and remainder as the divider leaves them, including division by zero and the one
// signed overflow.
struct PsxDivResult {
    uint32_t lo;
    uint32_t hi;
};
inline PsxDivResult psx_div(uint32_t n, uint32_t d)
{
    const auto sn = static_cast<int32_t>(n);
    const auto sd = static_cast<int32_t>(d);
    if (sd == 0) {
        return {sn >= 0 ? 0xFFFFFFFFu : 1u, n};
    }
    if (n == 0x80000000u && d == 0xFFFFFFFFu) {
        return {0x80000000u, 0};
    }
    return {static_cast<uint32_t>(sn / sd), static_cast<uint32_t>(sn % sd)};
}
inline PsxDivResult psx_divu(uint32_t n, uint32_t d)
{
    if (d == 0) {
        return {0xFFFFFFFFu, n};
    }
    return {n / d, n % d};
}

// Multiply and divide: HI and LO are written at once; a reader waits until the result would be
// ready (mask = rs and rt, or rd for MFHI/MFLO, or rs for MTHI/MTLO).
inline void psx_op_mult(CPUState* ctx, uint32_t rs, uint32_t rt, uint32_t mask)
{
    psx_cyc_step(ctx, mask);
    const uint32_t a = ctx->gpr[rs];
    const int64_t p = int64_t{static_cast<int32_t>(a)} * static_cast<int32_t>(ctx->gpr[rt]);
    ctx->lo = static_cast<uint32_t>(p);
    ctx->hi = static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32);
    psx_muldiv_set(ctx, psx_mult_latency_s(a));
}
inline void psx_op_multu(CPUState* ctx, uint32_t rs, uint32_t rt, uint32_t mask)
{
    psx_cyc_step(ctx, mask);
    const uint32_t a = ctx->gpr[rs];
    const uint64_t p = uint64_t{a} * ctx->gpr[rt];
    ctx->lo = static_cast<uint32_t>(p);
    ctx->hi = static_cast<uint32_t>(p >> 32);
    psx_muldiv_set(ctx, psx_mult_latency_u(a));
}
inline void psx_op_div(CPUState* ctx, uint32_t rs, uint32_t rt, uint32_t mask)
{
    psx_cyc_step(ctx, mask);
    const PsxDivResult r = psx_div(ctx->gpr[rs], ctx->gpr[rt]);
    ctx->lo = r.lo;
    ctx->hi = r.hi;
    psx_muldiv_set(ctx, PSX_DIV_LATENCY);
}
inline void psx_op_divu(CPUState* ctx, uint32_t rs, uint32_t rt, uint32_t mask)
{
    psx_cyc_step(ctx, mask);
    const PsxDivResult r = psx_divu(ctx->gpr[rs], ctx->gpr[rt]);
    ctx->lo = r.lo;
    ctx->hi = r.hi;
    psx_muldiv_set(ctx, PSX_DIV_LATENCY);
}
inline void psx_op_mfhi(CPUState* ctx, uint32_t rd, uint32_t mask)
{
    psx_cyc_step(ctx, mask);
    psx_set_gpr(ctx, rd, ctx->hi);
    psx_muldiv_stall(ctx);
}
inline void psx_op_mflo(CPUState* ctx, uint32_t rd, uint32_t mask)
{
    psx_cyc_step(ctx, mask);
    psx_set_gpr(ctx, rd, ctx->lo);
    psx_muldiv_stall(ctx);
}
// No latency: the multiply/divide unit's ready time stays as it was.
inline void psx_op_mthi(CPUState* ctx, uint32_t rs, uint32_t mask)
{
    psx_cyc_step(ctx, mask);
    ctx->hi = ctx->gpr[rs];
}
inline void psx_op_mtlo(CPUState* ctx, uint32_t rs, uint32_t mask)
{
    psx_cyc_step(ctx, mask);
    ctx->lo = ctx->gpr[rs];
}

// System-control coprocessor. MFC0's target becomes a pending load with no window of its own:
// the next step retires it, merging its number into the window index.
inline void psx_op_mfc0(CPUState* ctx, uint32_t rt, uint32_t rd)
{
    psx_cyc_step(ctx, 0);
    psx_set_gpr(ctx, rt, ctx->cop0[rd & 31]);
    ctx->pending_latency = 0;
    ctx->pending_load = static_cast<uint8_t>(rt);
}
// A newly enabled interrupt is seen at the next block exit's interrupt check.
inline void psx_op_mtc0(CPUState* ctx, uint32_t rt, uint32_t rd)
{
    psx_cyc_step(ctx, 0);
    ctx->cop0[rd & 31] = ctx->gpr[rt];
}

// GTE transfers and commands; every register access goes through the GTE's routines, which apply
// each register's extension, masking and side effects. Writers wait until the GTE is free; readers
// also leave their target pending with the wait as its window. A command waits inside the GTE.
inline void psx_op_mtc2(CPUState* ctx, uint32_t rt, uint32_t rd)
{
    psx_cyc_step(ctx, 0);
    psx_gte_stall(ctx);
    gte_write_data(ctx, rd, ctx->gpr[rt]);
}
inline void psx_op_mfc2(CPUState* ctx, uint32_t rt, uint32_t rd)
{
    psx_cyc_step(ctx, 0);
    psx_gte_read(ctx, rt);
    psx_set_gpr(ctx, rt, gte_read_data(ctx, rd));
}
inline void psx_op_ctc2(CPUState* ctx, uint32_t rt, uint32_t rd)
{
    psx_cyc_step(ctx, 0);
    psx_gte_stall(ctx);
    gte_write_ctrl(ctx, rd, ctx->gpr[rt]);
}
inline void psx_op_cfc2(CPUState* ctx, uint32_t rt, uint32_t rd)
{
    psx_cyc_step(ctx, 0);
    psx_gte_read(ctx, rt);
    psx_set_gpr(ctx, rt, gte_read_ctrl(ctx, rd));
}
// rt is the GTE data register; LWC2 and SWC2 make no alignment test.
inline void psx_op_lwc2(CPUState* ctx, uint32_t ea, uint32_t rt)
{
    psx_cyc_step(ctx, 0);
    psx_gte_stall(ctx);
    gte_write_data(ctx, rt, psx_cyc_lwc2_read(ctx, ea));
}
inline void psx_op_swc2(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t pc)
{
    psx_cyc_step(ctx, 0);
    psx_gte_stall(ctx);
    g_debug_last_store_pc = pc;
    ctx->write_word(ea, gte_read_data(ctx, rt));
    gte_precision_store_word(ea, rt);
}
inline void psx_op_cop2(CPUState* ctx, uint32_t instruction)
{
    psx_cyc_step(ctx, 0);
    gte_execute(ctx, instruction & 0x1FFFFFFu);
}
