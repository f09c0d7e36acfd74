#include "runtime/core/psx_latency.h"

#include "runtime/core/cpu_state.h"
#include "runtime/recompiled/psx_runtime.h"

namespace {

uint32_t mult_latency(uint32_t x) { return PSX_MULT_TAB24[__builtin_clz(x | 0x400u)]; }

// The time the guest has reached: the clock plus the charges still open (the batch, an installed
// local accumulator). The raw clock lags behind by whatever is batched, so a wait measured from
// it would charge again cycles the guest has already spent.
uint64_t guest_now() { return psx_get_cycle_count(); }

// Cycles from now until `ready`, 0 when it has passed.
uint32_t wait_for(uint64_t ready)
{
    const uint64_t now = guest_now();
    return now < ready ? static_cast<uint32_t>(ready - now) : 0;
}

}  // namespace

uint32_t psx_mult_latency_s(uint32_t x)
{
    // A negative operand costs what its ones' complement costs.
    return mult_latency(x ^ static_cast<uint32_t>(static_cast<int32_t>(x) >> 31));
}

uint32_t psx_mult_latency_u(uint32_t x) { return mult_latency(x); }

void psx_muldiv_set(CPUState* ctx, uint32_t latency) { ctx->muldiv_ready = guest_now() + latency; }

void psx_muldiv_stall(CPUState* ctx)
{
    const uint64_t now = guest_now();
    if (now >= ctx->muldiv_ready) {
        return;
    }
    if (ctx->muldiv_ready == now + 1) {
        ctx->muldiv_ready = now;
        return;
    }
    const uint32_t stall = static_cast<uint32_t>(ctx->muldiv_ready - now);
    // Instructions that would have run free under an open load window are spent waiting.
    uint8_t& window = ctx->lat[ctx->absorb_idx];
    window = stall >= window ? 0 : static_cast<uint8_t>(window - stall);
    psx_advance_cycles(stall);
}

uint32_t psx_gte_cmd_latency(uint32_t cmd) { return PSX_GTE_LAT_M1[cmd & 0x3F]; }

uint64_t psx_gte_set(CPUState* ctx, uint32_t latency)
{
    if (const uint32_t wait = wait_for(ctx->gte_ready)) {
        psx_advance_cycles(wait);
    }
    ctx->gte_ready = guest_now() + latency;
    return ctx->gte_ready;
}

void psx_gte_stall(CPUState* ctx)
{
    if (const uint32_t wait = wait_for(ctx->gte_ready)) {
        psx_advance_cycles(wait);
    }
}

void psx_gte_read(CPUState* ctx, uint32_t reg)
{
    const uint32_t wait = wait_for(ctx->gte_ready);
    ctx->pending_latency = wait;
    if (wait != 0) {
        psx_advance_cycles(wait);
    }
    ctx->pending_load = static_cast<uint8_t>(reg);
}
