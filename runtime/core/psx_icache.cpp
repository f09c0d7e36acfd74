#include "runtime/core/psx_icache.h"

#include <cstring>

#include "interp/dirty_ram_interp.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/overlay_hooks.h"
#include "runtime/core/psx_env.h"
#include "runtime/recompiled/psx_runtime.h"

uint32_t g_psx_icache_tv[PSX_ICACHE_ENTRIES];
int32_t g_psx_icache_active = -1;

namespace {

enum ShadowState { kIdle = 0, kRecorded = 1, kReplaying = 2 };

int s_icache_env = -1;
int s_icache_shadow_state = kIdle;
uint32_t s_icache_shadow_entry[PSX_ICACHE_ENTRIES];
uint32_t s_icache_shadow_live[PSX_ICACHE_ENTRIES];

constexpr uint32_t kUncachedFrom = 0xA0000000u;  // KSEG1 and KSEG2 bypass the cache
constexpr uint32_t kUncachedFetchCycles = 4;
constexpr uint32_t kLineFillCycles = 7;          // a fill from the line's first word

uint32_t entry_index(uint32_t addr) { return (addr >> 2) & (PSX_ICACHE_ENTRIES - 1); }

void invalidate_all()
{
    ++g_poll_skip_epoch;
    for (uint32_t& e : g_psx_icache_tv) {
        e = PSX_ICACHE_INVALID;
    }
}

// An all-zero array would hit for a fetch at address 0 before the first reset.
[[maybe_unused]] const bool s_starts_invalid = (invalidate_all(), true);

}  // namespace

void psx_icache_reset()
{
    g_psx_icache_active = psx_icache_enabled() ? 1 : 0;
    invalidate_all();
}

bool psx_icache_enabled()
{
    return psx_env_switch(&s_icache_env, "PSX_ICACHE", PsxSwitchRule::OnUnlessZero);
}

void psx_icache_fetch(CPUState* ctx, uint32_t pc)
{
    // A replay of the load/store shadow must not disturb the live cache's timing.
    if (g_ls_replay_active && s_icache_shadow_state != kReplaying) {
        return;
    }
    if (g_psx_icache_active < 0) {
        g_psx_icache_active = psx_icache_enabled() ? 1 : 0;
    }
    if (g_psx_icache_active == 0) {
        return;
    }
    if (g_psx_icache_tv[entry_index(pc)] == pc) {
        return;
    }
    ++g_poll_skip_epoch;  // a fill changes what the next fetches cost
    // The fetch stall absorbs whatever load latency was still open.
    ctx->lat[ctx->absorb_idx] = 0;
    ctx->absorb_idx = 0;
    if (pc >= kUncachedFrom) {
        psx_advance_cycles(kUncachedFetchCycles);
        return;
    }
    // The line is refilled from the missed word to its end; the words before it stay invalid.
    const uint32_t w = (pc >> 2) & 3;
    const uint32_t base = pc & ~0xFu;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t a = base + 4 * i;
        g_psx_icache_tv[entry_index(a)] = i >= w ? a : (a | PSX_ICACHE_INVALID);
    }
    psx_advance_cycles(kLineFillCycles - w);
}

void psx_icache_fetch_miss(CPUState* ctx, uint32_t pc) { psx_icache_fetch(ctx, pc); }

void psx_icache_fetch_fn(CPUState* ctx, uint32_t pc)
{
    // A hit has no effect at all, and looks at no clock: the cycles the running library holds
    // stay held. Anything else may fill and charge the clock, so they go first (an early charge
    // is always exact).
    if (g_psx_icache_tv[entry_index(pc)] == pc) {
        return;
    }
    if (g_overlay_flush_pending_cycles != nullptr) {
        g_overlay_flush_pending_cycles();
    }
    psx_icache_fetch(ctx, pc);
}

int psx_icache_shadow_record_begin()
{
    if (s_icache_shadow_state != kIdle) {
        return 0;
    }
    std::memcpy(s_icache_shadow_entry, g_psx_icache_tv, sizeof(g_psx_icache_tv));
    s_icache_shadow_state = kRecorded;
    return 1;
}

int psx_icache_shadow_replay_begin()
{
    if (s_icache_shadow_state != kRecorded) {
        return 0;
    }
    std::memcpy(s_icache_shadow_live, g_psx_icache_tv, sizeof(g_psx_icache_tv));
    std::memcpy(g_psx_icache_tv, s_icache_shadow_entry, sizeof(g_psx_icache_tv));
    s_icache_shadow_state = kReplaying;
    return 1;
}

void psx_icache_shadow_replay_end()
{
    if (s_icache_shadow_state != kReplaying) {
        return;
    }
    std::memcpy(g_psx_icache_tv, s_icache_shadow_live, sizeof(g_psx_icache_tv));
    s_icache_shadow_state = kIdle;
}

void psx_icache_shadow_abort()
{
    if (s_icache_shadow_state == kReplaying) {
        std::memcpy(g_psx_icache_tv, s_icache_shadow_live, sizeof(g_psx_icache_tv));
    }
    s_icache_shadow_state = kIdle;
}
