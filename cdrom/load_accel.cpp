// VSync-query load acceleration: the gate in front of the game's VSync routine, the event-horizon
// skip, and the routine's query path re-enacted with the charges its compiled body makes.
#include "cdrom/load_accel.h"

#include <cinttypes>
#include <cstdio>

#include "cdrom/cdrom.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/interrupts.h"
#include "runtime/recompiled/psx_runtime.h"

namespace {

// MIPS register numbers, used both as indexes into ctx->gpr and as bit positions in the charge
// masks.
enum : uint32_t { V0 = 2, V1 = 3, A0 = 4, S0 = 16, S1 = 17, SP = 29, RA = 31 };
// Builds a charge mask with one bit per register: bit(SP) | bit(RA) is 0xA0000000. bit(0) names
// register zero and is not the same as an empty mask.
constexpr uint32_t bit(uint32_t r) { return 1u << r; }
// The high half of every data address the routine forms (its lui).
constexpr uint32_t DATA_HI = 0x80090000u;

int s_enabled = 1;
int s_horizon_enabled = 1;
int s_extra_horizon_enabled = 1;
int s_horizon_any = 0;
// Zero means no routine is configured, and psx_vsync_query_hle_try then declines every pc.
uint32_t s_cfg_func = 0;
uint32_t s_cfg_counter = 0;
uint32_t s_cfg_gpustat_ptr = 0;
uint32_t s_cfg_timer1_ptr = 0;
uint32_t s_cfg_timer1_cache = 0;
// Return addresses, compared with RA on entry. Entries at or beyond the count are stale and must
// not be read.
uint32_t s_horizon_sites[VSYNC_QUERY_HLE_SITES_MAX];
uint32_t s_horizon_site_count = 0;
uint32_t s_extra_horizon_sites[VSYNC_QUERY_HLE_SITES_MAX];
uint32_t s_extra_horizon_site_count = 0;
// Each gated call raises s_calls and exactly one of the four counters after it, so those four add
// up to s_calls.
uint64_t s_calls = 0;
uint64_t s_handled = 0;
uint64_t s_fallback_mode = 0;
uint64_t s_fallback_diagnostic = 0;
uint64_t s_fallback_layout = 0;
uint64_t s_horizon_hits = 0;
uint64_t s_horizon_cycles = 0;
uint64_t s_extra_horizon_hits = 0;
uint64_t s_extra_horizon_cycles = 0;

void (*s_observer)(const VsyncQueryHleCharge&) = nullptr;

bool in_list(const uint32_t* list, uint32_t count, uint32_t site)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (list[i] == site) {
            return true;
        }
    }
    return false;
}

void add_site(uint32_t* list, uint32_t* count, uint32_t site)
{
    // Zero, a duplicate and a site beyond the capacity are all dropped silently, so the count
    // never exceeds the array.
    if (site == 0 || in_list(list, *count, site) || *count >= VSYNC_QUERY_HLE_SITES_MAX) {
        return;
    }
    list[(*count)++] = site;
}

// The charges, as generated code makes them.
void step(CPUState* ctx, uint32_t pc, uint32_t mask)
{
    // The observer is told before the charge is made; kind 0 is a plain step and kind 1, in load,
    // a memory read.
    if (s_observer != nullptr) {
        s_observer(VsyncQueryHleCharge{0, pc, mask, 0, 0});
    }
    psx_cyc_step(ctx, mask);
}

void load(CPUState* ctx, uint32_t pc, uint32_t addr, uint32_t rt, uint32_t mask)
{
    if (s_observer != nullptr) {
        s_observer(VsyncQueryHleCharge{1, pc, mask, rt, addr});
    }
    // The address is passed by value, so rt may also be the register that formed it, as in the
    // pointer loads of handle.
    psx_set_gpr(ctx, rt, psx_cyc_load_word(ctx, addr, rt, mask));
}

void store(CPUState* ctx, uint32_t pc, uint32_t mask, uint32_t addr, uint32_t value)
{
    step(ctx, pc, mask);
    // Set before the write, so that whatever the write triggers already sees this instruction as
    // the last store.
    g_debug_last_store_pc = pc;
    ctx->write_word(addr, value);
}

// Kind of call site: 1 main list, 2 extra list, 0 neither.
int site_kind(uint32_t ra)
{
    // The main list wins when a site is in both, so switching the extra list off does not disable
    // such a site.
    if (in_list(s_horizon_sites, s_horizon_site_count, ra)) {
        return 1;
    }
    return in_list(s_extra_horizon_sites, s_extra_horizon_site_count, ra) ? 2 : 0;
}

// Moves time forward to the next event while a disc load is running, provided the call site
// qualifies. s_horizon_any admits every return address, even one from the extra list while that
// list is switched off.
void event_horizon(uint32_t ra)
{
    const int kind = site_kind(ra);
    if (!s_horizon_enabled || !cdrom_load_in_progress() ||
        !(s_horizon_any || kind == 1 || (kind == 2 && s_extra_horizon_enabled))) {
        return;
    }
    // Batched cycles first, so that the skip lands on the event rather than past it.
    psx_cyc_batch_flush();
    uint32_t skip = cycles_to_next_event();
    // An event 64 cycles away or less is too near to be worth a skip, so the distance to the
    // CD-ROM interrupt is tried instead.
    if (skip <= 64) {
        skip = cdrom_cycles_to_irq(0xFFFFFFFFu);
    }
    // A distance outside the limits cancels the skip altogether; it is not clamped, since a
    // shortened skip would stop short of the event.
    if (skip < VSYNC_QUERY_SKIP_MIN || skip > VSYNC_QUERY_SKIP_MAX) {
        return;
    }
    psx_advance_cycles(skip);
    // Hits are booked by list, not by the switch that admitted them: an unlisted site let in by
    // s_horizon_any counts with the main list.
    if (kind == 2) {
        ++s_extra_horizon_hits;
        s_extra_horizon_cycles += skip;
    } else {
        ++s_horizon_hits;
        s_horizon_cycles += skip;
    }
}

// The routine's query path from its entry F to the return, one instruction a line.
int handle(CPUState* ctx, uint32_t f, uint32_t counter, uint32_t gpustat_ptr, uint32_t timer1_ptr,
           uint32_t timer1_cache)
{
    // The charges below use the two device addresses as constants, so the pointer words must
    // really hold them. The test precedes every charge and register change, which lets the caller
    // run the routine's own body after a 0.
    if (ctx->read_word(gpustat_ptr) != VSYNC_QUERY_GPUSTAT_REG ||
        ctx->read_word(timer1_ptr) != VSYNC_QUERY_TIMER1_REG) {
        ++s_fallback_layout;
        return 0;
    }
    ++s_handled;
    uint32_t* r = ctx->gpr;
    // Skipping before the first instruction means the counter load at f + 68 sees whatever the
    // passing of time has changed. RA still holds the caller's return address here.
    event_horizon(r[RA]);

    // Fetches are charged once per group of four instructions, at f, f + 16 and so on, and again
    // where a jump lands.
    psx_icache_fetch(ctx, f);
    step(ctx, f, bit(V0));
    r[V0] = DATA_HI;
    load(ctx, f + 4, gpustat_ptr, V0, bit(V0));
    step(ctx, f + 8, bit(V1));
    r[V1] = DATA_HI;
    load(ctx, f + 12, timer1_ptr, V1, bit(V1));
    psx_icache_fetch(ctx, f + 16);
    step(ctx, f + 16, bit(SP));
    // The stack frame is really built, because the saved registers are read back from it at the
    // end. With SP at 0x801FFF00 it drops to 0x801FFEE0 and RA is stored at 0x801FFEF8.
    r[SP] -= 32;
    store(ctx, f + 20, bit(SP) | bit(RA), r[SP] + 24, r[RA]);
    store(ctx, f + 24, bit(SP) | bit(S1), r[SP] + 20, r[S1]);
    store(ctx, f + 28, bit(SP) | bit(S0), r[SP] + 16, r[S0]);
    // The two device reads are charged, not made: their registers hold 0 until overwritten.
    psx_icache_fetch(ctx, f + 32);
    psx_cyc_load_word_timing_only(ctx, VSYNC_QUERY_GPUSTAT_REG, S0, bit(V0));
    r[S0] = 0;
    psx_cyc_load_word_timing_only(ctx, VSYNC_QUERY_TIMER1_REG, V0, bit(V1));
    r[V0] = 0;
    step(ctx, f + 40, bit(V1));
    r[V1] = DATA_HI;
    load(ctx, f + 44, timer1_cache, V1, bit(V1));
    psx_icache_fetch(ctx, f + 48);
    step(ctx, f + 48, bit(0));
    step(ctx, f + 52, bit(V0) | bit(V1));
    // V0 is 0 here, so this wraps: a cached value of 0x1234 gives 0xFFFFEDCC, and S1 then keeps
    // 0xEDCC. Neither reaches the caller, as V0 is reloaded and S1 restored.
    r[V0] -= r[V1];
    step(ctx, f + 56, bit(A0));  // a0 is -1: the branch to the query path is taken
    step(ctx, f + 60, bit(S1) | bit(V0));
    r[S1] = r[V0] & 0xFFFF;
    // Interrupts are checked once the delay slot at f + 60 has taken effect, with the address of
    // the next instruction. Register state must be complete at each such check.
    psx_check_interrupts_at(ctx, f + 64);
    psx_icache_fetch(ctx, f + 64);
    step(ctx, f + 64, bit(V0));
    r[V0] = DATA_HI;
    // This is the routine's result: nothing later in the path writes V0.
    load(ctx, f + 68, counter, V0, bit(V0));
    step(ctx, f + 72, 0);
    // The delay slot of the jump at f + 72, which continues at f + 304.
    step(ctx, f + 76, bit(0));
    psx_check_interrupts_at(ctx, f + 304);
    psx_icache_fetch(ctx, f + 304);
    // The saved registers come back through memory in the order RA, S1, S0, undoing the three
    // stores before SP is raised again.
    load(ctx, f + 304, r[SP] + 24, RA, bit(SP));
    load(ctx, f + 308, r[SP] + 20, S1, bit(SP));
    load(ctx, f + 312, r[SP] + 16, S0, bit(SP));
    step(ctx, f + 316, bit(SP));
    r[SP] += 32;
    psx_icache_fetch(ctx, f + 320);
    step(ctx, f + 320, bit(RA) | bit(0));
    step(ctx, f + 324, bit(0));
    // Taken once, so the interrupt check and the final pc use the same address.
    const uint32_t ra = r[RA];
    psx_check_interrupts_at(ctx, ra);
    ctx->pc = ra;
    return 1;
}

int gate_and_handle(CPUState* ctx, uint32_t f, uint32_t counter, uint32_t gpustat_ptr, uint32_t timer1_ptr,
                    uint32_t timer1_cache)
{
    ++s_calls;
    // Only an argument of -1 selects the query path. Calls made while the feature is switched off
    // are counted under the same fallback.
    if (!s_enabled || ctx->gpr[A0] != 0xFFFFFFFFu) {
        ++s_fallback_mode;
        return 0;
    }
    if (g_precise_mode) {
        ++s_fallback_diagnostic;
        return 0;
    }
    return handle(ctx, f, counter, gpustat_ptr, timer1_ptr, timer1_cache);
}

}  // namespace

void psx_vsync_query_hle_configure(uint32_t func, uint32_t counter_addr, uint32_t gpustat_ptr_addr,
                                   uint32_t timer1_ptr_addr, uint32_t timer1_cache_addr)
{
    s_cfg_func = func;
    s_cfg_counter = counter_addr;
    s_cfg_gpustat_ptr = gpustat_ptr_addr;
    s_cfg_timer1_ptr = timer1_ptr_addr;
    s_cfg_timer1_cache = timer1_cache_addr;
}

int psx_vsync_query_hle_try(CPUState* ctx, uint32_t pc)
{
    // A pc that does not match leaves before the gate, so it does not show up in the statistics.
    if (s_cfg_func == 0 || pc != s_cfg_func) {
        return 0;
    }
    return gate_and_handle(ctx, s_cfg_func, s_cfg_counter, s_cfg_gpustat_ptr, s_cfg_timer1_ptr, s_cfg_timer1_cache);
}

// Works from the addresses passed in and neither reads nor changes the configured ones.
int psx_vsync_query_hle_enter(CPUState* ctx, uint32_t func, uint32_t counter_addr, uint32_t gpustat_ptr_addr,
                              uint32_t timer1_ptr_addr, uint32_t timer1_cache_addr)
{
    return gate_and_handle(ctx, func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, timer1_cache_addr);
}

// The setters reduce any nonzero value to 1, which keeps the flags in the statistics at 0 or 1.
void psx_vsync_query_hle_set_enabled(int on) { s_enabled = on != 0 ? 1 : 0; }
void psx_vsync_query_hle_set_horizon_enabled(int on) { s_horizon_enabled = on != 0 ? 1 : 0; }
void psx_vsync_query_hle_set_extra_horizon_enabled(int on) { s_extra_horizon_enabled = on != 0 ? 1 : 0; }
void psx_vsync_query_hle_set_horizon_any(int on) { s_horizon_any = on != 0 ? 1 : 0; }

// A site is the address the call returns to, not that of the call: a jal at 0x80010000 is
// registered as 0x80010008.
void psx_vsync_query_hle_add_event_horizon_site(uint32_t site)
{
    add_site(s_horizon_sites, &s_horizon_site_count, site);
}

void psx_vsync_query_hle_add_extra_event_horizon_site(uint32_t site)
{
    add_site(s_extra_horizon_sites, &s_extra_horizon_site_count, site);
}

int psx_vsync_query_hle_stats_json(char* buf, int size)
{
    if (buf == nullptr || size <= 0) {
        return 0;
    }
    // Writes the members without enclosing braces, for the caller to place inside an object. The
    // result is snprintf's, so a value of `size` or more means the text was cut off.
    return std::snprintf(buf, static_cast<size_t>(size),
                         "\"enabled\":%d,\"horizon_enabled\":%d,\"extra_horizon_enabled\":%d,\"horizon_any\":%d,"
                         "\"calls\":%" PRIu64 ",\"handled\":%" PRIu64 ",\"fallback_mode\":%" PRIu64
                         ",\"fallback_diagnostic\":%" PRIu64 ",\"fallback_layout\":%" PRIu64
                         ",\"horizon_sites\":%u,\"horizon_hits\":%" PRIu64 ",\"horizon_cycles\":%" PRIu64
                         ",\"extra_horizon_sites\":%u,\"extra_horizon_hits\":%" PRIu64
                         ",\"extra_horizon_cycles\":%" PRIu64,
                         s_enabled, s_horizon_enabled, s_extra_horizon_enabled, s_horizon_any, s_calls, s_handled,
                         s_fallback_mode, s_fallback_diagnostic, s_fallback_layout, s_horizon_site_count,
                         s_horizon_hits, s_horizon_cycles, s_extra_horizon_site_count, s_extra_horizon_hits,
                         s_extra_horizon_cycles);
}

void psx_vsync_query_hle_horizon_totals(uint64_t* hits, uint64_t* cycles)
{
    // Either pointer may be null when that total is not wanted.
    if (hits != nullptr) {
        *hits = s_horizon_hits + s_extra_horizon_hits;
    }
    if (cycles != nullptr) {
        *cycles = s_horizon_cycles + s_extra_horizon_cycles;
    }
}

// Holds a single observer: a new one replaces the last, and null turns observation off.
void psx_vsync_query_hle_observe(void (*fn)(const VsyncQueryHleCharge& charge)) { s_observer = fn; }

void psx_vsync_query_hle_reset_for_test()
{
    s_enabled = s_horizon_enabled = s_extra_horizon_enabled = 1;
    s_horizon_any = 0;
    psx_vsync_query_hle_configure(0, 0, 0, 0, 0);
    // Zeroing the counts is enough to empty both lists, since lookups stop at the count.
    s_horizon_site_count = s_extra_horizon_site_count = 0;
    s_calls = s_handled = s_fallback_mode = s_fallback_diagnostic = s_fallback_layout = 0;
    s_horizon_hits = s_horizon_cycles = s_extra_horizon_hits = s_extra_horizon_cycles = 0;
    s_observer = nullptr;
}
