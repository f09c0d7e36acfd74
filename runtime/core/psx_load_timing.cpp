#include "runtime/core/psx_load_timing.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "interp/dirty_ram_interp.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dma.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_env.h"
#include "runtime/recompiled/psx_runtime.h"

int32_t g_psx_load_delay = -1;
int32_t g_psx_poll_proof = -1;
// The bus's RAM, which the timed paths read directly when nobody observes the access.
uint8_t* g_psx_ram = memory_get_ram_ptr();

namespace {

enum LoadKind { kWord, kHalf, kByte, kCop2 };

// Base cost by load kind (word and timing-only, halfword, byte, coprocessor-2 word).
struct Cost {
    uint8_t by_kind[4];
};
constexpr Cost kRam{{5, 5, 5, 4}};
constexpr Cost kPlain{{2, 2, 2, 1}};   // ROM, expansion, unlisted I/O, anything unmapped
constexpr Cost kSpu{{38, 18, 18, 37}};
constexpr Cost kCdrom{{26, 14, 8, 25}};
constexpr Cost kPort{{3, 3, 3, 2}};     // GPU, MDEC, memory control, serial, interrupts, DMA, timers

int s_mw = -1;           // PSX_MMIO_WAIT: device-specific I/O costs

bool in(uint32_t p, uint32_t lo, uint32_t hi) { return p >= lo && p <= hi; }

bool is_ram(uint32_t addr) { return (addr & 0x1F800000u) == 0; }

bool is_scratchpad(uint32_t addr) { return in(addr & 0x1FFFFFFFu, 0x1F800000u, 0x1F8003FFu); }

// RAM in KUSEG, KSEG0 or KSEG1 that may be read without the bus.
bool ram_direct_ok(uint32_t addr)
{
    return is_ram(addr) && addr <= 0xBFFFFFFFu && g_dma_exec_depth <= 0 && !g_ds_recording &&
           !g_ram_read_watch_active;
}

const Cost& io_cost(uint32_t p)
{
    if (!psx_env_switch(&s_mw, "PSX_MMIO_WAIT", PsxSwitchRule::OnUnlessZero)) {
        return kPlain;
    }
    // The CD-ROM first: its status polls are the most frequent I/O loads (the ranges are disjoint).
    if (in(p, 0x1F801800u, 0x1F80180Fu)) {
        return kCdrom;
    }
    if (in(p, 0x1F801C00u, 0x1F801FFFu)) {
        return kSpu;
    }
    if (in(p, 0x1F801810u, 0x1F801817u) || in(p, 0x1F801820u, 0x1F801827u) ||
        in(p, 0x1F801000u, 0x1F801023u) || in(p, 0x1F801040u, 0x1F80105Fu) ||
        in(p, 0x1F801070u, 0x1F801077u) || in(p, 0x1F801080u, 0x1F80113Fu)) {
        return kPort;
    }
    return kPlain;
}

uint32_t region_cost(uint32_t addr, LoadKind kind)
{
    const uint32_t p = addr & 0x1FFFFFFFu;
    if (is_ram(addr)) {
        return kRam.by_kind[kind];
    }
    if (in(p, 0x1F801000u, 0x1F802FFFu)) {
        return io_cost(p).by_kind[kind];
    }
    return kPlain.by_kind[kind];
}

bool model_on()
{
    const int32_t m = g_psx_load_delay;
    return (m < 0 ? psx_load_delay_enabled() : m) != 0;
}

// A poll loop on RAM can be made to cost more, so that it waits out device events sooner.
void poll_proof_charge()
{
    if (g_psx_poll_proof < 0) {
        const char* v = psx_env_get("PSX_POLL_PROOF");
        g_psx_poll_proof = v ? std::max(std::atoi(v), 0) : 0;
    }
    if (g_psx_poll_proof > 0 && !g_ls_replay_active) {
        psx_advance_cycles(static_cast<uint32_t>(g_psx_poll_proof));
    }
}

void timed_load(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask, LoadKind kind)
{
    if (!model_on()) {
        return;
    }
    psx_cyc_absorb_or_charge(ctx);
    psx_cyc_end_windows(ctx, mask & ~1u);
    const uint8_t p = ctx->pending_load;
    const uint8_t q = p == rt ? 0 : p;
    psx_cyc_load_retire(ctx, rt, p);
    if (is_scratchpad(addr)) {
        ctx->pending_latency = 0;
        ctx->pending_load = static_cast<uint8_t>(rt);
        return;
    }
    const uint32_t m = region_cost(addr, kind);
    ctx->pending_latency = m;
    // Straight to the clock, closing the batch: device service runs before the access when due.
    psx_advance_cycles(q == PSX_NO_LOAD_REG ? m + 2 : m);
    ctx->pending_load = static_cast<uint8_t>(rt);
    if (is_ram(addr)) {
        poll_proof_charge();
    }
}

}  // namespace

int psx_load_delay_enabled()
{
    if (g_psx_load_delay < 0) {
        static int cache = -1;
        g_psx_load_delay = psx_env_switch(&cache, "PSX_LOAD_DELAY", PsxSwitchRule::OnUnlessZero) ? 1 : 0;
    }
    return g_psx_load_delay;
}

uint32_t psx_cyc_load_word_slow(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask)
{
    timed_load(ctx, addr, rt, mask, kWord);
    return psx_read_word(addr);
}

uint32_t psx_cyc_load_half_slow(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask)
{
    timed_load(ctx, addr, rt, mask, kHalf);
    return psx_read_half(addr);
}

uint32_t psx_cyc_load_byte(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask)
{
    timed_load(ctx, addr, rt, mask, kByte);
    if (!g_ls_mode && !g_ls_replay_active && ram_direct_ok(addr)) {
        return g_psx_ram[addr & PSX_RAM_OFFSET_MASK];
    }
    return psx_read_byte(addr);
}

void psx_cyc_load_word_timing_only(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask)
{
    timed_load(ctx, addr, rt, mask, kWord);
}

uint32_t psx_cyc_lwc2_read(CPUState* ctx, uint32_t addr)
{
    if (model_on()) {
        ctx->lat[ctx->absorb_idx] = 0;
        ctx->absorb_idx = 0;
        if (is_scratchpad(addr)) {
            ctx->pending_latency = 0;
        } else {
            const uint32_t m = region_cost(addr, kCop2);
            ctx->pending_latency = m;
            psx_advance_cycles(ctx->last_load == PSX_NO_LOAD_REG ? m + 2 : m);
            if (is_ram(addr)) {
                poll_proof_charge();
            }
        }
        // The target is a GTE register: no general register waits for it.
        ctx->pending_load = PSX_NO_LOAD_REG;
    }
    if (g_ls_mode || g_ls_replay_active) {
        return psx_read_word(addr);
    }
    const uint32_t offset = addr & PSX_RAM_OFFSET_MASK;
    if (ram_direct_ok(addr) && offset <= PSX_RAM_OFFSET_MASK - 3) {
        uint32_t v;
        std::memcpy(&v, g_psx_ram + offset, sizeof(v));
        return v;
    }
    return psx_read_word(addr);
}
