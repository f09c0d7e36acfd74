/* The forms that the recompiler's library mode writes into overlay library code, in C for gcc and
   tcc. They do what the runtime's generated-code forms do for game code, but a library cannot see
   the runtime's globals: every service goes through the host table it was handed, and its cycles
   gather in the library's own count until they are charged through the table's cycle slot.

   Counting: a function counts the one-cycle charges of its steps in its local `cyc`; kv_commit
   moves them into kv_held, kv_flush charges kv_held. Before any service that may look at the clock
   (loads, the multiply/divide unit, the GTE, traps, interrupt checks) both are charged; a store
   and an instruction fetch only commit, since the bus charges what a library holds
   (overlay_flush_cycles) before a store can be seen, and the fetch service before a cache fill. Exactly one generated unit includes this file. */
#ifndef KESTRAVIN_OVERLAY_FORMS_H
#define KESTRAVIN_OVERLAY_FORMS_H

#include "kestravin_overlay.h"

static const OverlayHostCallbacks* kv_host;
static uint32_t kv_held;

enum {
    KV_NO_LOAD_REG = 32,
    KV_DIV_LATENCY = 37,
    KV_COP0_SR = 12,
    KV_COP0_CAUSE = 13
};
#define KV_CAUSE_BD 0x80000000u

/* ---- cycles ---- */

static inline void kv_flush(void)
{
    const uint32_t n = kv_held;
    if (n != 0) {
        kv_held = 0;
        (void)kv_host->psx_advance_cycles(n);
    }
}

static inline void kv_commit(uint32_t* cyc)
{
    const uint32_t n = *cyc;
    if (n == 0) {
        return;
    }
    *cyc = 0;
    if (kv_held + n < n) {
        kv_flush();
    }
    kv_held += n;
}

static inline void kv_sync(uint32_t* cyc)
{
    kv_commit(cyc);
    kv_flush();
}

/* The instruction's own cycle: free inside an open load window, else counted. */
static inline void kv_tick(CPUState* ctx, uint32_t* cyc)
{
    uint8_t* window = &ctx->lat[ctx->absorb_idx];
    if (*window > 0) {
        --*window;
    } else {
        ++*cyc;
    }
}

/* The load issued by the previous instruction opens its window now. */
static inline void psx_cyc_retire(CPUState* ctx)
{
    const uint8_t p = ctx->pending_load;
    ctx->lat[p] = (uint8_t)ctx->pending_latency;
    ctx->absorb_idx = (uint8_t)(ctx->absorb_idx | (p & 0x1F));
    ctx->last_load = p;
    ctx->pending_load = KV_NO_LOAD_REG;
}

static inline void psx_cyc_retire_none(CPUState* ctx)
{
    ctx->lat[KV_NO_LOAD_REG] = (uint8_t)ctx->pending_latency;
    ctx->last_load = KV_NO_LOAD_REG;
}

static inline void psx_gen_retire(CPUState* ctx)
{
    if (ctx->pending_load == KV_NO_LOAD_REG) {
        psx_cyc_retire_none(ctx);
    } else {
        psx_cyc_retire(ctx);
    }
}

/* ---- the runtime's checks ---- */

/* The instruction fetch: its cache timing. A fill charges what the library holds first (through
   its flush); a hit looks at no clock, so the counted cycles stay held. */
static inline void kv_fetch(CPUState* ctx, uint32_t* cyc, uint32_t pc)
{
    kv_commit(cyc);
    kv_host->psx_icache_fetch_fn(ctx, pc);
}

/* The block-exit interrupt check at resume_pc (the caller has charged everything). */
static inline void kv_check(CPUState* ctx, uint32_t resume_pc)
{
    if (kv_host->overlay_ci_at_wrapper != NULL) {
        kv_host->overlay_ci_at_wrapper(ctx, resume_pc);
    }
}

/* A call of a function of this library, made as a nested guest call through the host once the
   caller has charged everything and checked at the target. Nonzero when it came back to its return
   point and the caller goes on there natively; otherwise the caller returns at once, with pc (or
   the call bail) saying where the guest goes on: the target itself when the host declined to nest
   that deep, a return elsewhere, an interrupt taken, or the caller's own code no longer what was
   translated. */
static inline int kv_call(CPUState* ctx, uint32_t target, uint32_t return_pc)
{
    kv_host->overlay_dispatch_call_probed(ctx, target, return_pc);
    return *kv_host->g_psx_call_bail == 0 && ctx->pc == 0;
}

/* The precise slice at a block start: nonzero when the runtime ran the block itself. */
static inline int kv_slice(CPUState* ctx, uint32_t block_pc, uint32_t count, int force)
{
    kv_flush();
    return kv_host->psx_slice_block_impl != NULL && kv_host->psx_slice_block_impl(ctx, block_pc, count, force) != 0;
}

/* Entered at a PC without a resume point: reported, and nothing else touched. */
static inline void kv_bad_entry(CPUState* ctx, uint32_t entry, uint32_t requested_pc)
{
    kv_host->psx_native_bad_entry(ctx, entry, requested_pc);
}

/* ---- arithmetic ---- */

static inline uint32_t psx_slt(uint32_t a, uint32_t b) { return (int32_t)a < (int32_t)b ? 1u : 0u; }
static inline uint32_t psx_sltu(uint32_t a, uint32_t b) { return a < b ? 1u : 0u; }

/* Widescreen cull sites: the margin is the host's (none while its slot is empty); 64-bit, so a
   bound past the 32-bit range compares as the interpreter's does. */
static inline int64_t kv_ws_margin(void)
{
    return kv_host->psx_ws_x_margin != NULL ? (int64_t)kv_host->psx_ws_x_margin() : 0;
}

static inline uint32_t kv_ws_cull_slti(uint32_t value, int64_t immediate)
{
    return (int64_t)(int32_t)value < immediate + kv_ws_margin() ? 1u : 0u;
}

static inline uint32_t kv_ws_cull_slti_lower(uint32_t value, int64_t immediate)
{
    return (int64_t)(int32_t)value < immediate - kv_ws_margin() ? 1u : 0u;
}

static inline bool psx_add_no_overflow(uint32_t a, uint32_t b, uint32_t* sum)
{
    const int64_t s = (int64_t)(int32_t)a + (int64_t)(int32_t)b;
    if ((((uint64_t)s + 0x80000000ull) >> 32) != 0) {
        return false;
    }
    *sum = (uint32_t)s;
    return true;
}

static inline bool psx_sub_no_overflow(uint32_t a, uint32_t b, uint32_t* difference)
{
    const int64_t d = (int64_t)(int32_t)a - (int64_t)(int32_t)b;
    if ((((uint64_t)d + 0x80000000ull) >> 32) != 0) {
        return false;
    }
    *difference = (uint32_t)d;
    return true;
}

static inline void psx_set_gpr(CPUState* ctx, uint32_t r, uint32_t v)
{
    if (r != 0) {
        ctx->gpr[r] = v;
    }
}

/* ---- memory ---- */

static inline uint32_t kv_lw(CPUState* ctx, uint32_t* cyc, uint32_t ea, uint32_t rt, uint32_t mask)
{
    kv_sync(cyc);
    return kv_host->psx_cyc_load_word_slow(ctx, ea, rt, mask);
}
static inline uint32_t kv_lhu(CPUState* ctx, uint32_t* cyc, uint32_t ea, uint32_t rt, uint32_t mask)
{
    kv_sync(cyc);
    return (uint16_t)kv_host->psx_cyc_load_half_slow(ctx, ea, rt, mask);
}
static inline uint32_t kv_lh(CPUState* ctx, uint32_t* cyc, uint32_t ea, uint32_t rt, uint32_t mask)
{
    return (uint32_t)(int32_t)(int16_t)kv_lhu(ctx, cyc, ea, rt, mask);
}
static inline uint32_t kv_lbu(CPUState* ctx, uint32_t* cyc, uint32_t ea, uint32_t rt, uint32_t mask)
{
    kv_sync(cyc);
    return (uint8_t)kv_host->psx_cyc_load_byte(ctx, ea, rt, mask);
}
static inline uint32_t kv_lb(CPUState* ctx, uint32_t* cyc, uint32_t ea, uint32_t rt, uint32_t mask)
{
    return (uint32_t)(int32_t)(int8_t)kv_lbu(ctx, cyc, ea, rt, mask);
}

/* Unaligned word loads: a timed load of the aligned word, merged into old (little-endian lanes). */
static inline uint32_t kv_lwl(CPUState* ctx, uint32_t* cyc, uint32_t ea, uint32_t old, uint32_t rt, uint32_t mask)
{
    const uint32_t w = kv_lw(ctx, cyc, ea & ~3u, rt, mask);
    const uint32_t s = 8 * (ea & 3);
    return (old & (0x00FFFFFFu >> s)) | (w << (24 - s));
}
static inline uint32_t kv_lwr(CPUState* ctx, uint32_t* cyc, uint32_t ea, uint32_t old, uint32_t rt, uint32_t mask)
{
    const uint32_t w = kv_lw(ctx, cyc, ea & ~3u, rt, mask);
    const uint32_t s = 8 * (ea & 3);
    return (old & ~(0xFFFFFFFFu >> s)) | (w >> s);
}

static inline void kv_sw(CPUState* ctx, uint32_t* cyc, uint32_t ea, uint32_t v)
{
    kv_commit(cyc);
    ctx->write_word(ea, v);
}
static inline void kv_sh(CPUState* ctx, uint32_t* cyc, uint32_t ea, uint32_t v)
{
    kv_commit(cyc);
    ctx->write_half(ea, (uint16_t)v);
}
static inline void kv_sb(CPUState* ctx, uint32_t* cyc, uint32_t ea, uint32_t v)
{
    kv_commit(cyc);
    ctx->write_byte(ea, (uint8_t)v);
}

/* Unaligned word stores: read-modify-write of the aligned word through the hooks. */
static inline void kv_swl(CPUState* ctx, uint32_t ea, uint32_t v)
{
    const uint32_t a = ea & ~3u;
    const uint32_t s = 24 - 8 * (ea & 3);
    const uint32_t m = ctx->read_word(a);
    ctx->write_word(a, (m & ~(0xFFFFFFFFu >> s)) | (v >> s));
}
static inline void kv_swr(CPUState* ctx, uint32_t ea, uint32_t v)
{
    const uint32_t a = ea & ~3u;
    const uint32_t s = 8 * (ea & 3);
    const uint32_t m = ctx->read_word(a);
    ctx->write_word(a, (m & (0x00FFFFFFu >> (24 - s))) | (v << s));
}

/* ---- multiply and divide ---- */

static inline void psx_op_mult_effect(CPUState* ctx, uint32_t rs, uint32_t rt)
{
    const uint32_t a = ctx->gpr[rs];
    const int64_t p = (int64_t)(int32_t)a * (int64_t)(int32_t)ctx->gpr[rt];
    ctx->lo = (uint32_t)p;
    ctx->hi = (uint32_t)((uint64_t)p >> 32);
    kv_host->psx_muldiv_set(ctx, kv_host->psx_mult_latency_s(a));
}
static inline void psx_op_multu_effect(CPUState* ctx, uint32_t rs, uint32_t rt)
{
    const uint32_t a = ctx->gpr[rs];
    const uint64_t p = (uint64_t)a * ctx->gpr[rt];
    ctx->lo = (uint32_t)p;
    ctx->hi = (uint32_t)(p >> 32);
    kv_host->psx_muldiv_set(ctx, kv_host->psx_mult_latency_u(a));
}
/* Division by zero and the one signed overflow leave what the divider leaves. */
static inline void psx_op_div_effect(CPUState* ctx, uint32_t rs, uint32_t rt)
{
    const uint32_t n = ctx->gpr[rs];
    const uint32_t d = ctx->gpr[rt];
    if (d == 0) {
        ctx->lo = (int32_t)n >= 0 ? 0xFFFFFFFFu : 1u;
        ctx->hi = n;
    } else if (n == 0x80000000u && d == 0xFFFFFFFFu) {
        ctx->lo = 0x80000000u;
        ctx->hi = 0;
    } else {
        ctx->lo = (uint32_t)((int32_t)n / (int32_t)d);
        ctx->hi = (uint32_t)((int32_t)n % (int32_t)d);
    }
    kv_host->psx_muldiv_set(ctx, KV_DIV_LATENCY);
}
static inline void psx_op_divu_effect(CPUState* ctx, uint32_t rs, uint32_t rt)
{
    const uint32_t n = ctx->gpr[rs];
    const uint32_t d = ctx->gpr[rt];
    ctx->lo = d == 0 ? 0xFFFFFFFFu : n / d;
    ctx->hi = d == 0 ? n : n % d;
    kv_host->psx_muldiv_set(ctx, KV_DIV_LATENCY);
}
static inline void psx_op_mfhi_effect(CPUState* ctx, uint32_t rd)
{
    psx_set_gpr(ctx, rd, ctx->hi);
    kv_host->psx_muldiv_stall(ctx);
}
static inline void psx_op_mflo_effect(CPUState* ctx, uint32_t rd)
{
    psx_set_gpr(ctx, rd, ctx->lo);
    kv_host->psx_muldiv_stall(ctx);
}

/* ---- coprocessors and traps ---- */

/* MFC0's target becomes a pending load with no window of its own. */
static inline void psx_op_mfc0_effect(CPUState* ctx, uint32_t rt, uint32_t rd)
{
    psx_set_gpr(ctx, rt, ctx->cop0[rd & 31]);
    ctx->pending_latency = 0;
    ctx->pending_load = (uint8_t)rt;
}

/* Pop the status register's mode stack and arm the handler's escape. */
static inline void psx_rfe(CPUState* ctx)
{
    const uint32_t sr = ctx->cop0[KV_COP0_SR];
    ctx->cop0[KV_COP0_SR] = (sr & ~0x3Fu) | ((sr >> 2) & 0xFu);
    (void)kv_host->psx_rfe_mark_escape();
}

static inline void psx_cause_set_bd(CPUState* ctx, bool in_delay_slot)
{
    const uint32_t cause = ctx->cop0[KV_COP0_CAUSE];
    ctx->cop0[KV_COP0_CAUSE] = in_delay_slot ? cause | KV_CAUSE_BD : cause & ~KV_CAUSE_BD;
}

static inline int psx_syscall(CPUState* ctx, uint32_t ignored) { return kv_host->psx_syscall(ctx, ignored); }

static inline void psx_op_mtc2_effect(CPUState* ctx, uint32_t rt, uint32_t rd)
{
    kv_host->psx_gte_stall(ctx);
    kv_host->gte_write_data(ctx, rd, ctx->gpr[rt]);
}
static inline void psx_op_mfc2_effect(CPUState* ctx, uint32_t rt, uint32_t rd)
{
    kv_host->psx_gte_read(ctx, rt);
    psx_set_gpr(ctx, rt, kv_host->gte_read_data(ctx, rd));
}
static inline void psx_op_ctc2_effect(CPUState* ctx, uint32_t rt, uint32_t rd)
{
    kv_host->psx_gte_stall(ctx);
    kv_host->gte_write_ctrl(ctx, rd, ctx->gpr[rt]);
}
static inline void psx_op_cfc2_effect(CPUState* ctx, uint32_t rt, uint32_t rd)
{
    kv_host->psx_gte_read(ctx, rt);
    psx_set_gpr(ctx, rt, kv_host->gte_read_ctrl(ctx, rd));
}
static inline void psx_op_lwc2_effect(CPUState* ctx, uint32_t ea, uint32_t rt)
{
    kv_host->psx_gte_stall(ctx);
    kv_host->gte_write_data(ctx, rt, kv_host->psx_cyc_lwc2_read(ctx, ea));
}
static inline void psx_op_swc2_effect(CPUState* ctx, uint32_t ea, uint32_t rt, uint32_t pc)
{
    (void)pc;
    kv_host->psx_gte_stall(ctx);
    ctx->write_word(ea, kv_host->gte_read_data(ctx, rt));
    kv_host->gte_precision_store_word(ea, rt);
}
static inline void psx_op_cop2_effect(CPUState* ctx, uint32_t instruction)
{
    (void)kv_host->gte_execute(ctx, instruction & 0x1FFFFFFu);
}

#endif
