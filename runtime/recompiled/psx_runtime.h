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

// Load/store shadow checker: replay sends every charge the slow way; any mode sends loads there.
extern int32_t g_ls_replay_active;
extern int32_t g_ls_mode;
// Data-shard recording sends every load the slow way.
extern int32_t g_ds_recording;
// Load-delay model: -1 unread, 0 off, 1 on.
extern int32_t g_psx_load_delay;
// The 2 MiB guest RAM.
extern uint8_t* g_psx_ram;
// The guest PC of the store being made; generated code sets it before each store.
extern uint32_t g_debug_last_store_pc;

int psx_load_delay_enabled();
uint32_t psx_cyc_load_word_slow(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t psx_cyc_load_half_slow(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t psx_cyc_load_byte(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask);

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
