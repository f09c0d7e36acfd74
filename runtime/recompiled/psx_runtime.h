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
#include <type_traits>

#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/psx_latency.h"
#include "runtime/core/psx_load_timing.h"
#include "runtime/core/overlay_hooks.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/psx_bios_registry.h"

// Load/store shadow checker: replay sends every charge the slow way; any mode sends loads there;
// while the recording suppression is raised nothing is recorded.
extern int32_t g_ls_replay_active;
extern int32_t g_ls_mode;
extern int32_t g_ls_suppress_record;
// Data-shard recording sends every load the slow way.
extern int32_t g_ds_recording;
// Set while the debug server watches RAM word reads; such reads must reach the bus.
extern int32_t g_ram_read_watch_active;
// Above 0 while DMA makes bus accesses.
extern int32_t g_dma_exec_depth;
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
// After every SWC2 while the precise-vertex shadow works (g_pgxp_active): it decides whether
// register r carries a vertex. Otherwise the store costs one predictable branch.
void gte_precision_store_word(uint32_t addr, uint32_t r);
extern int g_pgxp_active;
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

// -------------------------------------------------------------------------------------------------
// Counted charges. Inside a block, generated code counts the one-cycle charges of its steps in a
// local counter and hands them over before anything that could look at the clock: a call out of
// the unit, a store, a load's own charge, a block exit. Handing over n counted cycles is exactly n
// charges of one cycle in a row; in the common case (inside a generated function, no replay, no
// conservative stepping, no device service, no local accumulator, no overflow) that is one add to
// the batch.
//
// Whether that common case holds, apart from the overflow, changes only when runtime code runs.
// Generated code therefore keeps the answer in a local (`fast`): it asks at its entry, at every
// block start that a resume or the runtime's interrupt check leads to, and after every call out of
// the unit; the routines below that call out ask again before they return.

// Out of line: n charges of one cycle each, in order.
void psx_cyc_charge_ones(uint32_t n);

// True when charging through the batch is a plain add to it, overflow apart.
inline bool psx_cyc_fast()
{
    const bool slow = (g_ls_replay_active | g_event_step_conservative | psx_in_device_service) != 0;
    return !(slow | (g_psx_cyc_local_acc != nullptr) | (g_psx_cyc_bb_defer <= 0));
}

// Generated code's `fast` is a PsxGenFast: bit 0 is psx_cyc_fast's answer; the bits above remember
// that the last block-exit check passed inline, and how, with nothing run out of the unit since.
// Every ask stores a plain 0 or 1 and so forgets them. The routines below take either type; on a
// plain bool (runtime code, tests) they behave as they always did.
using PsxGenFast = uint8_t;
inline constexpr PsxGenFast PSX_GEN_QUIET_NONE = 2;  // nothing pending
inline constexpr PsxGenFast PSX_GEN_QUIET_SR = 4;    // a line pending while SR keeps it out

// Hands the counted cycles over (fast: what psx_cyc_fast says now).
template <class Fast>
inline void psx_cyc_commit(uint32_t& counted, Fast& fast)
{
    const uint32_t n = counted;
    if (n == 0) {
        return;
    }
    counted = 0;
    const uint32_t batch = g_psx_cyc_batch;
    if (__builtin_expect(fast & (batch + n >= batch), 1)) {
        g_psx_cyc_batch = batch + n;
        return;
    }
    psx_cyc_charge_ones(n);
    fast = psx_cyc_fast();
}

// Hands the counted cycles over, then charges n more.
template <class Fast>
inline void psx_cyc_commit_and_charge(uint32_t& counted, Fast& fast, uint32_t n)
{
    const uint32_t ones = counted;
    counted = 0;
    const uint32_t batch = g_psx_cyc_batch;
    const uint32_t sum = batch + ones + n;
    if (__builtin_expect(fast & (sum >= batch), 1)) {
        g_psx_cyc_batch = sum;
        return;
    }
    psx_cyc_charge_ones(ones);
    psx_cyc_charge(n);
    fast = psx_cyc_fast();
}

// Hands the counted cycles over, then flushes the batch into the clock.
template <class Fast>
inline void psx_cyc_commit_and_flush(uint32_t& counted, Fast& fast)
{
    const uint32_t ones = counted;
    counted = 0;
    const uint32_t batch = g_psx_cyc_batch + ones;
    if (__builtin_expect(fast & (batch >= ones), 1)) {
        if (batch != 0) {
            g_psx_cyc_batch = 0;
            g_psx_cyc_batch_limit = 0;
            psx_cycle_count += batch;
            if (__builtin_expect(psx_cycle_count >= psx_next_service_cycle, 0)) {
                psx_devices_service_to_now();
                fast = psx_cyc_fast();
            }
        }
        return;
    }
    psx_cyc_charge_ones(ones);
    psx_cyc_batch_flush();
    fast = psx_cyc_fast();
}

// How a routine charges its cycles: at once, or counted for a later commit. `settle` runs before
// anything that may look at the clock, `called` after a call out of the unit.
struct PsxChargeNow {
    void one() const { psx_cyc_charge(1); }
    void more(uint32_t n) const { psx_cyc_charge(n); }
    void settle() const {}
    void called() const {}
};
template <class Fast>
struct PsxChargeCounted {
    uint32_t& counted;
    Fast& fast;
    void one() const { ++counted; }
    // While charging is plain, a charge of n and n charges of one are the same add to the batch,
    // so the n join the count (which every call out and exit hands over while `fast` still holds).
    void more(uint32_t n) const
    {
        if (__builtin_expect(fast & 1, 1)) {
            counted += n;
        } else {
            psx_cyc_commit_and_charge(counted, fast, n);
        }
    }
    void settle() const { psx_cyc_commit(counted, fast); }
    void called() const { fast = psx_cyc_fast(); }
};
template <class Fast>
PsxChargeCounted(uint32_t&, Fast&) -> PsxChargeCounted<Fast>;

// A register mask known when the code is generated: its window clears unroll completely.
template <uint32_t M>
using PsxMask = std::integral_constant<uint32_t, M>;

// The instruction's own cycle: free inside an open load window, else charged.
template <class Charge>
inline void psx_cyc_absorb_or_charge(CPUState* ctx, Charge charge)
{
    uint8_t& window = ctx->lat[ctx->absorb_idx];
    if (window > 0) {
        --window;
    } else {
        charge.one();
    }
}
inline void psx_cyc_absorb_or_charge(CPUState* ctx) { psx_cyc_absorb_or_charge(ctx, PsxChargeNow{}); }

// A register the instruction names ends its own window.
inline void psx_cyc_end_windows(CPUState* ctx, uint32_t mask)
{
    while (mask != 0) {
        ctx->lat[__builtin_ctz(mask)] = 0;
        mask &= mask - 1;
    }
}
template <uint32_t M>
inline void psx_cyc_end_windows(CPUState* ctx, PsxMask<M>)
{
    if constexpr (M != 0) {
        ctx->lat[__builtin_ctz(M)] = 0;
        psx_cyc_end_windows(ctx, PsxMask<(M & (M - 1))>{});
    }
}

// The load issued by the previous instruction opens its window now. OR, not assignment: a
// coprocessor read can leave a register pending while another window is still open.
inline void psx_cyc_retire(CPUState* ctx)
{
    const uint8_t p = ctx->pending_load;
    ctx->lat[p] = static_cast<uint8_t>(ctx->pending_latency);
    ctx->absorb_idx = static_cast<uint8_t>(ctx->absorb_idx | (p & 0x1F));
    ctx->last_load = p;
    ctx->pending_load = PSX_NO_LOAD_REG;
}

// The per-instruction step of every instruction without a timed routine of its own.
inline void psx_cyc_step(CPUState* ctx, uint32_t mask)
{
    psx_cyc_absorb_or_charge(ctx);
    psx_cyc_end_windows(ctx, mask & ~1u);
    psx_cyc_retire(ctx);
}

// What is known before a load of the load pending then: nothing (read it), or that there is none
// (generated code knows it after an instruction that retired one).
struct PsxPendingRead {
    static uint8_t of(const CPUState* ctx) { return ctx->pending_load; }
};
struct PsxPendingNone {
    static constexpr uint8_t of(const CPUState*) { return PSX_NO_LOAD_REG; }
};

// The cycles a load costs besides its own (p = the load pending before it): 7 with nothing
// pending, 5 right after another load.
inline uint32_t psx_cyc_load_extra(uint8_t p, uint32_t rt) { return p == rt ? 5u : 5u + ((p >> 4) & 2u); }

// A new load closes the open window and gives a still-pending load (p) no window of its own; a
// load into the register that is still pending simply replaces it.
inline void psx_cyc_load_retire(CPUState* ctx, uint32_t rt, uint8_t p)
{
    const uint8_t q = p == rt ? 0 : p;
    ctx->lat[q] = static_cast<uint8_t>(ctx->pending_latency);
    ctx->last_load = q;
    ctx->pending_load = PSX_NO_LOAD_REG;
    ctx->lat[ctx->absorb_idx | (q & 0x1F)] = 0;
    ctx->absorb_idx = 0;
    ctx->pending_latency = PSX_LOAD_WINDOW;
}

// Timing of a RAM load on the fast path; false when the load-delay model is off (nothing charged,
// nothing changed).
template <class Mask, class Charge, class Pending = PsxPendingRead>
inline bool psx_cyc_load_fast_timing(CPUState* ctx, uint32_t rt, Mask mask, Charge charge, Pending = {})
{
    int32_t model = g_psx_load_delay;
    if (model < 0) {
        model = psx_load_delay_enabled();
    }
    if (model == 0) {
        return false;
    }
    psx_cyc_absorb_or_charge(ctx, charge);
    if (mask == 0) {
        ctx->lat[PSX_NO_LOAD_REG] = 0;
    }
    psx_cyc_end_windows(ctx, mask);
    // The charge touches only the clock, so it may come before the retirement; after it, the
    // fields the retirement writes stay where the next instructions read them.
    const uint8_t p = Pending::of(ctx);
    charge.more(psx_cyc_load_extra(p, rt));
    psx_cyc_load_retire(ctx, rt, p);
    ctx->pending_load = static_cast<uint8_t>(rt);
    return true;
}

// Whether a load at addr takes the slow path: any load/store shadow mode, data-shard recording, or
// an address outside RAM and its mirrors.
inline bool psx_cyc_load_is_slow(uint32_t addr)
{
    return g_ls_mode != 0 || (addr & PSX_NOT_RAM_BITS) != 0 || g_ds_recording != 0;
}

// Timed word load (rt = target register, mask = the instruction's register mask).
template <class Mask, class Charge, class Pending = PsxPendingRead>
inline uint32_t psx_cyc_load_word(CPUState* ctx, uint32_t addr, uint32_t rt, Mask mask, Charge charge, Pending pending = {})
{
    if (psx_cyc_load_is_slow(addr)) {
        charge.settle();
        const uint32_t value = psx_cyc_load_word_slow(ctx, addr, rt, mask);
        charge.called();
        return value;
    }
    psx_cyc_load_fast_timing(ctx, rt, mask, charge, pending);
    uint32_t value;
    // Aligned inside RAM whatever the address: a misaligned LW never gets here.
    std::memcpy(&value, g_psx_ram + (addr & (PSX_RAM_OFFSET_MASK & ~3u)), sizeof(value));
    return value;
}
inline uint32_t psx_cyc_load_word(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask)
{
    return psx_cyc_load_word(ctx, addr, rt, mask, PsxChargeNow{});
}

// Timed halfword load, zero-extended (the caller sign-extends for LH).
template <class Mask, class Charge, class Pending = PsxPendingRead>
inline uint16_t psx_cyc_load_half(CPUState* ctx, uint32_t addr, uint32_t rt, Mask mask, Charge charge, Pending pending = {})
{
    if (psx_cyc_load_is_slow(addr)) {
        charge.settle();
        const auto value = static_cast<uint16_t>(psx_cyc_load_half_slow(ctx, addr, rt, mask));
        charge.called();
        return value;
    }
    psx_cyc_load_fast_timing(ctx, rt, mask, charge, pending);
    uint16_t value;
    std::memcpy(&value, g_psx_ram + (addr & (PSX_RAM_OFFSET_MASK & ~1u)), sizeof(value));
    return value;
}
inline uint16_t psx_cyc_load_half(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask)
{
    return psx_cyc_load_half(ctx, addr, rt, mask, PsxChargeNow{});
}

// -------------------------------------------------------------------------------------------------
// Memory-access and coprocessor forms. Each keeps the order: cycle step (inside the timed load for
// loads), wait, value transfer, store PC, hook. Register arguments are numbers 0..31; a value bound
// for r0 is still timed but never written. Generated stores never touch RAM directly: every store
// goes through the context's hooks, so the bus sees it.

// Set on less than (SLT/SLTI signed, SLTU/SLTIU unsigned), on the operands' values. Generated code
// calls these instead of writing the comparison out: with an operand fixed when the code is
// generated (r0, a zero immediate, a register compared with itself) the written-out comparison is
// one the compiler warns is constant, and generated code builds with warnings as errors.
inline uint32_t psx_slt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a) < static_cast<int32_t>(b) ? 1u : 0u; }
inline uint32_t psx_sltu(uint32_t a, uint32_t b) { return a < b ? 1u : 0u; }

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
template <class Mask, class Charge>
inline uint32_t psx_lwl(CPUState* ctx, uint32_t addr, uint32_t old, uint32_t rt, Mask mask, Charge charge)
{
    return psx_lwl_merge(old, psx_cyc_load_word(ctx, addr & ~3u, rt, mask, charge), addr & 3);
}
template <class Mask, class Charge>
inline uint32_t psx_lwr(CPUState* ctx, uint32_t addr, uint32_t old, uint32_t rt, Mask mask, Charge charge)
{
    return psx_lwr_merge(old, psx_cyc_load_word(ctx, addr & ~3u, rt, mask, charge), addr & 3);
}
inline uint32_t psx_lwl(CPUState* ctx, uint32_t addr, uint32_t old, uint32_t rt, uint32_t mask)
{
    return psx_lwl(ctx, addr, old, rt, mask, PsxChargeNow{});
}
inline uint32_t psx_lwr(CPUState* ctx, uint32_t addr, uint32_t old, uint32_t rt, uint32_t mask)
{
    return psx_lwr(ctx, addr, old, rt, mask, PsxChargeNow{});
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

// A store of W bytes that the bus would make as nothing but a RAM write: the context's hooks are
// the bus's, no store watcher is armed, nothing records or flushes, the cache is not isolated, and
// the address is RAM below KSEG2 outside the kernel area (whose low-scratch rules the bus keeps),
// the text guard's pages and the words with watchers of their own. Such a store is made here
// exactly as the bus makes it (store PC, store count, bytes) and true returned; otherwise nothing
// happens and the caller goes through the hook.
template <uint32_t W>
inline bool psx_store_ram_direct(const CPUState* ctx, uint32_t ea, uint32_t v, uint32_t pc)
{
    bool hooks;
    if constexpr (W == 4) {
        hooks = ctx->write_word == psx_write_word;
    } else if constexpr (W == 2) {
        hooks = ctx->write_half == psx_write_half;
    } else {
        hooks = ctx->write_byte == psx_write_byte;
    }
    const uint32_t p = ea & PSX_RAM_OFFSET_MASK;
    bool plain = hooks & (g_psx_store_watch == 0) & (g_ls_mode == 0) & (g_overlay_flush_pending_cycles == nullptr) &
                 (ea < 0xC0000000u) & ((ea & PSX_NOT_RAM_BITS) == 0);
    if constexpr (W != 1) {
        plain &= g_ds_recording == 0;
    }
    if constexpr (W == 4) {
        plain &= (p != PSX_D44_WATCH_ADDR) & (pc != psx_bios_image.card_evcb_store_pc);
    }
    if (__builtin_expect(!plain, 0)) {
        return false;
    }
    const uint32_t* sr = g_memory_sr_ptr;
    if (__builtin_expect((sr != nullptr && (*sr & PSX_SR_ISOLATE_CACHE) != 0) || dirty_ram_store_is_watched(p, W), 0)) {
        return false;
    }
    g_debug_last_store_pc = pc;
    ++g_guest_store_count;
    std::memcpy(g_psx_ram + p, &v, W);  // the low W bytes: guest and host are little-endian
    return true;
}

// A store through the context's hook of its width.
template <uint32_t W>
inline void psx_store_hook(CPUState* ctx, uint32_t ea, uint32_t v)
{
    if constexpr (W == 4) {
        ctx->write_word(ea, v);
    } else if constexpr (W == 2) {
        ctx->write_half(ea, static_cast<uint16_t>(v));
    } else {
        ctx->write_byte(ea, static_cast<uint8_t>(v));
    }
}

// The part of a store after its step: the store PC, then the hook (v = the source register).
template <uint32_t W>
inline void psx_store(CPUState* ctx, uint32_t ea, uint32_t v, uint32_t pc)
{
    if (psx_store_ram_direct<W>(ctx, ea, v, pc)) {
        return;
    }
    g_debug_last_store_pc = pc;
    psx_store_hook<W>(ctx, ea, v);
}
inline void psx_store_word(CPUState* ctx, uint32_t ea, uint32_t v, uint32_t pc) { psx_store<4>(ctx, ea, v, pc); }
inline void psx_store_half(CPUState* ctx, uint32_t ea, uint32_t v, uint32_t pc) { psx_store<2>(ctx, ea, v, pc); }
inline void psx_store_byte(CPUState* ctx, uint32_t ea, uint32_t v, uint32_t pc) { psx_store<1>(ctx, ea, v, pc); }
inline void psx_store_swl(CPUState* ctx, uint32_t ea, uint32_t v, uint32_t pc)
{
    g_debug_last_store_pc = pc;
    psx_swl(ctx, ea, v);
}
inline void psx_store_swr(CPUState* ctx, uint32_t ea, uint32_t v, uint32_t pc)
{
    g_debug_last_store_pc = pc;
    psx_swr(ctx, ea, v);
}

// Stores (mask = the base and source registers' bits; pc = the store's guest address).
inline void psx_op_sw(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t mask, uint32_t pc)
{
    psx_cyc_step(ctx, mask);
    psx_store_word(ctx, ea, ctx->gpr[rt], pc);
}
inline void psx_op_sh(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t mask, uint32_t pc)
{
    psx_cyc_step(ctx, mask);
    psx_store_half(ctx, ea, ctx->gpr[rt], pc);
}
inline void psx_op_sb(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t mask, uint32_t pc)
{
    psx_cyc_step(ctx, mask);
    psx_store_byte(ctx, ea, ctx->gpr[rt], pc);
}
inline void psx_op_swl(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t mask, uint32_t pc)
{
    psx_cyc_step(ctx, mask);
    psx_store_swl(ctx, ea, ctx->gpr[rt], pc);
}
inline void psx_op_swr(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t mask, uint32_t pc)
{
    psx_cyc_step(ctx, mask);
    psx_store_swr(ctx, ea, ctx->gpr[rt], pc);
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
// ready (mask = rs and rt, or rd for MFHI/MFLO, or rs for MTHI/MTLO). Each form is its step, then
// its effect (which generated code makes after handing over its counted cycles).
inline void psx_op_mult_effect(CPUState* ctx, uint32_t rs, uint32_t rt)
{
    const uint32_t a = ctx->gpr[rs];
    const int64_t p = int64_t{static_cast<int32_t>(a)} * static_cast<int32_t>(ctx->gpr[rt]);
    ctx->lo = static_cast<uint32_t>(p);
    ctx->hi = static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32);
    psx_muldiv_set(ctx, psx_mult_latency_s(a));
}
inline void psx_op_multu_effect(CPUState* ctx, uint32_t rs, uint32_t rt)
{
    const uint32_t a = ctx->gpr[rs];
    const uint64_t p = uint64_t{a} * ctx->gpr[rt];
    ctx->lo = static_cast<uint32_t>(p);
    ctx->hi = static_cast<uint32_t>(p >> 32);
    psx_muldiv_set(ctx, psx_mult_latency_u(a));
}
inline void psx_op_div_effect(CPUState* ctx, uint32_t rs, uint32_t rt)
{
    const PsxDivResult r = psx_div(ctx->gpr[rs], ctx->gpr[rt]);
    ctx->lo = r.lo;
    ctx->hi = r.hi;
    psx_muldiv_set(ctx, PSX_DIV_LATENCY);
}
inline void psx_op_divu_effect(CPUState* ctx, uint32_t rs, uint32_t rt)
{
    const PsxDivResult r = psx_divu(ctx->gpr[rs], ctx->gpr[rt]);
    ctx->lo = r.lo;
    ctx->hi = r.hi;
    psx_muldiv_set(ctx, PSX_DIV_LATENCY);
}
inline void psx_op_mfhi_effect(CPUState* ctx, uint32_t rd)
{
    psx_set_gpr(ctx, rd, ctx->hi);
    psx_muldiv_stall(ctx);
}
inline void psx_op_mflo_effect(CPUState* ctx, uint32_t rd)
{
    psx_set_gpr(ctx, rd, ctx->lo);
    psx_muldiv_stall(ctx);
}
inline void psx_op_mult(CPUState* ctx, uint32_t rs, uint32_t rt, uint32_t mask)
{
    psx_cyc_step(ctx, mask);
    psx_op_mult_effect(ctx, rs, rt);
}
inline void psx_op_multu(CPUState* ctx, uint32_t rs, uint32_t rt, uint32_t mask)
{
    psx_cyc_step(ctx, mask);
    psx_op_multu_effect(ctx, rs, rt);
}
inline void psx_op_div(CPUState* ctx, uint32_t rs, uint32_t rt, uint32_t mask)
{
    psx_cyc_step(ctx, mask);
    psx_op_div_effect(ctx, rs, rt);
}
inline void psx_op_divu(CPUState* ctx, uint32_t rs, uint32_t rt, uint32_t mask)
{
    psx_cyc_step(ctx, mask);
    psx_op_divu_effect(ctx, rs, rt);
}
inline void psx_op_mfhi(CPUState* ctx, uint32_t rd, uint32_t mask)
{
    psx_cyc_step(ctx, mask);
    psx_op_mfhi_effect(ctx, rd);
}
inline void psx_op_mflo(CPUState* ctx, uint32_t rd, uint32_t mask)
{
    psx_cyc_step(ctx, mask);
    psx_op_mflo_effect(ctx, rd);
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
inline void psx_op_mfc0_effect(CPUState* ctx, uint32_t rt, uint32_t rd)
{
    psx_set_gpr(ctx, rt, ctx->cop0[rd & 31]);
    ctx->pending_latency = 0;
    ctx->pending_load = static_cast<uint8_t>(rt);
}
inline void psx_op_mfc0(CPUState* ctx, uint32_t rt, uint32_t rd)
{
    psx_cyc_step(ctx, 0);
    psx_op_mfc0_effect(ctx, rt, rd);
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
inline void psx_op_mtc2_effect(CPUState* ctx, uint32_t rt, uint32_t rd)
{
    psx_gte_stall(ctx);
    gte_write_data(ctx, rd, ctx->gpr[rt]);
}
inline void psx_op_mfc2_effect(CPUState* ctx, uint32_t rt, uint32_t rd)
{
    psx_gte_read(ctx, rt);
    psx_set_gpr(ctx, rt, gte_read_data(ctx, rd));
}
inline void psx_op_ctc2_effect(CPUState* ctx, uint32_t rt, uint32_t rd)
{
    psx_gte_stall(ctx);
    gte_write_ctrl(ctx, rd, ctx->gpr[rt]);
}
inline void psx_op_cfc2_effect(CPUState* ctx, uint32_t rt, uint32_t rd)
{
    psx_gte_read(ctx, rt);
    psx_set_gpr(ctx, rt, gte_read_ctrl(ctx, rd));
}
// rt is the GTE data register; LWC2 and SWC2 make no alignment test.
inline void psx_op_lwc2_effect(CPUState* ctx, uint32_t ea, uint32_t rt)
{
    psx_gte_stall(ctx);
    gte_write_data(ctx, rt, psx_cyc_lwc2_read(ctx, ea));
}
inline void psx_op_swc2_effect(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t pc)
{
    psx_gte_stall(ctx);
    g_debug_last_store_pc = pc;
    ctx->write_word(ea, gte_read_data(ctx, rt));
    if (g_pgxp_active != 0) {
        gte_precision_store_word(ea, rt);
    }
}
inline void psx_op_cop2_effect(CPUState* ctx, uint32_t instruction) { gte_execute(ctx, instruction & 0x1FFFFFFu); }
inline void psx_op_mtc2(CPUState* ctx, uint32_t rt, uint32_t rd)
{
    psx_cyc_step(ctx, 0);
    psx_op_mtc2_effect(ctx, rt, rd);
}
inline void psx_op_mfc2(CPUState* ctx, uint32_t rt, uint32_t rd)
{
    psx_cyc_step(ctx, 0);
    psx_op_mfc2_effect(ctx, rt, rd);
}
inline void psx_op_ctc2(CPUState* ctx, uint32_t rt, uint32_t rd)
{
    psx_cyc_step(ctx, 0);
    psx_op_ctc2_effect(ctx, rt, rd);
}
inline void psx_op_cfc2(CPUState* ctx, uint32_t rt, uint32_t rd)
{
    psx_cyc_step(ctx, 0);
    psx_op_cfc2_effect(ctx, rt, rd);
}
inline void psx_op_lwc2(CPUState* ctx, uint32_t ea, uint32_t rt)
{
    psx_cyc_step(ctx, 0);
    psx_op_lwc2_effect(ctx, ea, rt);
}
inline void psx_op_swc2(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t pc)
{
    psx_cyc_step(ctx, 0);
    psx_op_swc2_effect(ctx, ea, rt, pc);
}
inline void psx_op_cop2(CPUState* ctx, uint32_t instruction)
{
    psx_cyc_step(ctx, 0);
    psx_op_cop2_effect(ctx, instruction);
}

// -------------------------------------------------------------------------------------------------
// Generated code's forms: the routines above with the block's counted charges (`cyc`, a local of
// the generated function, handed over before every call out, store and exit; `fast`, its answer of
// psx_cyc_fast) and masks fixed when the code was generated. The generator emits a step as a tick, the window clears that are not
// known to be done, and the retirement of the pending load unless it knows none is pending.

// Outside load windows, which most instructions are, the instruction is charged.
inline void psx_gen_tick(CPUState* ctx, uint32_t& cyc)
{
    uint8_t& window = ctx->lat[ctx->absorb_idx];
    if (__builtin_expect(window > 0, 0)) {
        --window;
    } else {
        ++cyc;
    }
}

// The retirement when no load is pending: only the scratch slot and the last retired register
// change.
inline void psx_cyc_retire_none(CPUState* ctx)
{
    ctx->lat[PSX_NO_LOAD_REG] = static_cast<uint8_t>(ctx->pending_latency);
    ctx->last_load = PSX_NO_LOAD_REG;
}

// The retirement when the generator cannot tell whether a load is pending. Usually none is, and
// then the window index and the pending register keep their values: leaving them unwritten keeps
// the next instructions' window reads off the store.
inline void psx_gen_retire(CPUState* ctx)
{
    if (__builtin_expect(ctx->pending_load == PSX_NO_LOAD_REG, 1)) {
        psx_cyc_retire_none(ctx);
    } else {
        psx_cyc_retire(ctx);
    }
}

// Loads: the value, sign- or zero-extended to 32 bits (the caller writes it unless rt is r0).
// Idle: the generator knows that no load is pending before this one.
template <bool Idle>
using PsxGenPending = std::conditional_t<Idle, PsxPendingNone, PsxPendingRead>;
template <uint32_t M, bool Idle = false, class Fast>
inline uint32_t psx_gen_lw(CPUState* ctx, uint32_t& cyc, Fast& fast, uint32_t ea, uint32_t rt)
{
    return psx_cyc_load_word(ctx, ea, rt, PsxMask<M>{}, PsxChargeCounted{cyc, fast}, PsxGenPending<Idle>{});
}
template <uint32_t M, bool Idle = false, class Fast>
inline uint32_t psx_gen_lh(CPUState* ctx, uint32_t& cyc, Fast& fast, uint32_t ea, uint32_t rt)
{
    const auto v = static_cast<int16_t>(
        psx_cyc_load_half(ctx, ea, rt, PsxMask<M>{}, PsxChargeCounted{cyc, fast}, PsxGenPending<Idle>{}));
    return static_cast<uint32_t>(static_cast<int32_t>(v));
}
template <uint32_t M, bool Idle = false, class Fast>
inline uint32_t psx_gen_lhu(CPUState* ctx, uint32_t& cyc, Fast& fast, uint32_t ea, uint32_t rt)
{
    return psx_cyc_load_half(ctx, ea, rt, PsxMask<M>{}, PsxChargeCounted{cyc, fast}, PsxGenPending<Idle>{});
}
// A byte load, timed as psx_cyc_load_byte times it: its region cost goes straight to the clock
// (closing the batch), so device service may run before the access. Inline for a RAM byte that
// nobody observes, with the load-delay model on, no extra poll cost and plain charging; anything
// else goes out of line.
template <uint32_t M, bool Idle, class Fast>
inline uint8_t psx_gen_load_byte(CPUState* ctx, uint32_t& cyc, Fast& fast, uint32_t ea, uint32_t rt)
{
    const bool watched = (g_ls_mode | g_ls_replay_active | g_ds_recording | g_ram_read_watch_active) != 0;
    const bool direct = fast & !watched & (g_dma_exec_depth <= 0) & (g_psx_load_delay == 1) & (g_psx_poll_proof == 0) &
                        ((ea & PSX_NOT_RAM_BITS) == 0) & (ea < 0xC0000000u);
    if (__builtin_expect(!direct, 0)) {
        psx_cyc_commit(cyc, fast);
        const auto v = static_cast<uint8_t>(psx_cyc_load_byte(ctx, ea, rt, M));
        fast = psx_cyc_fast();
        return v;
    }
    psx_cyc_absorb_or_charge(ctx, PsxChargeCounted{cyc, fast});
    psx_cyc_end_windows(ctx, PsxMask<(M & ~1u)>{});
    const uint8_t p = PsxGenPending<Idle>::of(ctx);
    psx_cyc_load_retire(ctx, rt, p);
    // The counted cycles, the batch and the load's cost reach the clock together: with charging
    // plain, the same as handing the count over and then advancing the clock by the cost.
    const uint32_t n = psx_cyc_load_extra(p, rt);
    const uint32_t batch = g_psx_cyc_batch;
    const uint32_t sum = batch + cyc + n;
    if (__builtin_expect(sum >= batch, 1)) {
        cyc = 0;
        if (batch != 0) {
            g_psx_cyc_batch = 0;
            g_psx_cyc_batch_limit = 0;
        }
        psx_cycle_count += sum;
        if (__builtin_expect(psx_cycle_count >= psx_next_service_cycle, 0)) {
            psx_devices_service_to_now();
            fast = psx_cyc_fast();
        }
    } else {
        psx_cyc_commit(cyc, fast);
        psx_advance_cycles(n);
        fast = psx_cyc_fast();
    }
    ctx->pending_load = static_cast<uint8_t>(rt);
    return g_psx_ram[ea & PSX_RAM_OFFSET_MASK];
}
template <uint32_t M, bool Idle = false, class Fast>
inline uint32_t psx_gen_lb(CPUState* ctx, uint32_t& cyc, Fast& fast, uint32_t ea, uint32_t rt)
{
    const auto v = static_cast<int8_t>(psx_gen_load_byte<M, Idle>(ctx, cyc, fast, ea, rt));
    return static_cast<uint32_t>(static_cast<int32_t>(v));
}
template <uint32_t M, bool Idle = false, class Fast>
inline uint32_t psx_gen_lbu(CPUState* ctx, uint32_t& cyc, Fast& fast, uint32_t ea, uint32_t rt)
{
    return psx_gen_load_byte<M, Idle>(ctx, cyc, fast, ea, rt);
}
template <uint32_t M, class Fast>
inline uint32_t psx_gen_lwl(CPUState* ctx, uint32_t& cyc, Fast& fast, uint32_t ea, uint32_t old, uint32_t rt)
{
    return psx_lwl(ctx, ea, old, rt, PsxMask<M>{}, PsxChargeCounted{cyc, fast});
}
template <uint32_t M, class Fast>
inline uint32_t psx_gen_lwr(CPUState* ctx, uint32_t& cyc, Fast& fast, uint32_t ea, uint32_t old, uint32_t rt)
{
    return psx_lwr(ctx, ea, old, rt, PsxMask<M>{}, PsxChargeCounted{cyc, fast});
}

// Stores after their step: a plain RAM store looks at no clock and calls nothing, so the counted
// cycles stay counted; any other goes through the hook after they are handed over.
template <uint32_t W, class Fast>
inline void psx_gen_store(CPUState* ctx, uint32_t& cyc, Fast& fast, uint32_t ea, uint32_t v, uint32_t pc)
{
    if (__builtin_expect(psx_store_ram_direct<W>(ctx, ea, v, pc), 1)) {
        return;
    }
    psx_cyc_commit(cyc, fast);
    g_debug_last_store_pc = pc;
    psx_store_hook<W>(ctx, ea, v);
    fast = psx_cyc_fast();
}

// The instruction fetch. Whatever the switch and the replay state, a fetch whose entry already
// holds its address charges nothing and changes nothing (entries only take addresses on a miss
// with the model on, or from a saved image), so only the other fetches reach the runtime.
template <class Fast>
inline void psx_gen_fetch(CPUState* ctx, uint32_t& cyc, Fast& fast, uint32_t pc)
{
    if (__builtin_expect(g_psx_icache_tv[(pc >> 2) & (PSX_ICACHE_ENTRIES - 1)] == pc, 1)) {
        return;
    }
    psx_cyc_commit(cyc, fast);
    psx_icache_fetch(ctx, pc);
    fast = psx_cyc_fast();
}

// The common passes of the block-exit check, made exactly as the runtime's check makes them:
// nothing pending, or a line pending while the guest keeps interrupts off. 0 when the full check
// must run: the runtime's check not yet run since the last reset, cycles still batched, a handler
// running, a deferred thread switch, the idle skip on or not yet read, something deliverable, or
// the pass that runs the periodic polls. Otherwise the pass is made and its kind returned.
inline PsxGenFast psx_check_interrupts_fast_kind(const CPUState* ctx)
{
    PsxIrqFastPath& f = g_psx_irq_fast_path;
    const bool full = (f.inline_ok == 0) | (g_psx_cyc_batch != 0) | (g_psx_cyc_local_acc != nullptr) |
                      (in_exception != 0) | (f.defer_switch_pending != 0) |
                      (((f.maintenance + 1) & PSX_IRQ_MAINTENANCE_MASK) == 0);
    if (__builtin_expect(full, 0)) {
        return 0;
    }
    const uint32_t sr = ctx->cop0[PSX_COP0_SR];
    PsxGenFast kind;
    if (__builtin_expect((i_stat & i_mask) != 0, 0)) {
        if ((sr & (PSX_SR_IEC | PSX_SR_IM2)) == (PSX_SR_IEC | PSX_SR_IM2)) {
            return 0;
        }
        ++f.fast_sr;
        kind = PSX_GEN_QUIET_SR;
    } else {
        const bool soft = (ctx->cop0[PSX_COP0_CAUSE] & sr & PSX_SR_SOFT_IRQ_BITS) != 0;
        if (__builtin_expect(soft | (g_idle_skip_enabled != 0), 0)) {
            return 0;
        }
        ++f.fast_none;
        kind = PSX_GEN_QUIET_NONE;
    }
    ++f.entry;
    ++f.maintenance;
    if (g_ls_suppress_record > 0) {
        --g_ls_suppress_record;
    }
    return kind;
}
inline bool psx_check_interrupts_fast_pass(const CPUState* ctx) { return psx_check_interrupts_fast_kind(ctx) != 0; }

// The fast pass for generated code. What decides it is runtime state and the guest's SR and
// CAUSE; generated code changes none of them inline except by MTC0, after which it asks again, and
// its exits flush the batch first. So while `fast` remembers an inline pass of the same kind with
// nothing run out of the unit since, the answer is the same as then, and only the pass's counts
// and the periodic polls are left to make.
template <class Fast>
inline bool psx_gen_fast_pass(const CPUState* ctx, Fast& fast)
{
    if constexpr (std::is_same_v<Fast, PsxGenFast>) {
        const PsxGenFast quiet = fast & (PSX_GEN_QUIET_NONE | PSX_GEN_QUIET_SR);
        if (__builtin_expect(quiet != 0, 1)) {
            PsxIrqFastPath& f = g_psx_irq_fast_path;
            if (__builtin_expect((g_psx_cyc_batch != 0) | (((f.maintenance + 1) & PSX_IRQ_MAINTENANCE_MASK) == 0), 0)) {
                return false;
            }
            if (quiet == PSX_GEN_QUIET_NONE) {
                ++f.remembered_none;
            } else {
                ++f.remembered_sr;
            }
            ++f.maintenance;
            if (g_ls_suppress_record > 0) {
                --g_ls_suppress_record;
            }
            return true;
        }
        const PsxGenFast kind = psx_check_interrupts_fast_kind(ctx);
        fast = static_cast<PsxGenFast>(fast | kind);
        return kind != 0;
    } else {
        return psx_check_interrupts_fast_pass(ctx);
    }
}

// The block-exit interrupt check: its common passes inline, everything else the runtime's.
template <class Fast>
inline void psx_gen_check(CPUState* ctx, Fast& fast, uint32_t resume_pc)
{
    if (__builtin_expect(!psx_gen_fast_pass(ctx, fast), 0)) {
        psx_check_interrupts_at(ctx, resume_pc);
        fast = psx_cyc_fast();
    }
}
