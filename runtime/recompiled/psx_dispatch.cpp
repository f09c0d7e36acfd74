#include "runtime/recompiled/psx_dispatch.h"

#include "debug/debug_server.h"
#include "interp/dirty_ram_interp.h"
#include "interp/mips_decoder.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/kernel_bless.h"
#include "runtime/core/text_guard.h"
#include "runtime/core/memory.h"
#include "runtime/recompiled/fntrace.h"
#include "runtime/recompiled/psx_game_dispatch.h"
#include "runtime/recompiled/psx_runtime.h"
#include "runtime/recompiled/recompiled_neighbours.h"

uint32_t g_psx_dispatch_depth = 0;
int (*g_psx_bios_hle_hook)(CPUState* ctx, uint32_t phys_pc) = nullptr;
uint32_t g_psx_call_bail = 0;
uint64_t g_psx_bail_first = 0;
uint64_t g_psx_bail_resolved = 0;
uint64_t g_psx_bail_flattened = 0;
uint32_t g_debug_current_func_addr = 0;
uint64_t g_dispatch_static_hits = 0;

namespace {

constexpr uint32_t REG_T0 = 8;
constexpr uint32_t REG_SP = 29;
constexpr uint32_t REG_RA = 31;
constexpr uint32_t SCRATCHPAD_LO = 0x1F800000;
constexpr uint32_t SCRATCHPAD_HI = 0x1F8003FF;

bool in_window(uint32_t addr, uint32_t lo, uint32_t size)
{
    return addr - lo < size;
}

bool in_scratchpad(uint32_t sp)
{
    return sp >= SCRATCHPAD_LO && sp <= SCRATCHPAD_HI;
}

// The kernel call vectors hold "lui t0, hi; addiu t0, t0, lo; jr t0; nop" until a game patches
// them. Running that stub here saves a dispatcher round trip per BIOS call; it is charged what the
// compiled stub would cost.
bool emulate_vector_stub(CPUState* ctx, uint32_t pc, uint32_t phys)
{
    uint32_t w[4];
    for (uint32_t i = 0; i < 4; ++i) {
        w[i] = ctx->read_word(phys + 4 * i);
    }
    if ((w[0] >> 16) != 0x3C08 || (w[1] >> 16) != 0x2508 || w[2] != 0x01000008 || w[3] != 0) {
        return false;
    }
    psx_icache_fetch(ctx, pc);
    for (uint32_t i = 0; i < 4; ++i) {
        psx_cyc_step(ctx, mips_cycle_mask(mips_decode(w[i])));
    }
    const uint32_t target = (w[0] << 16) + uint32_t(int32_t(int16_t(w[1] & 0xFFFF)));
    ctx->gpr[REG_T0] = target;
    ctx->pc = target;
    return true;
}

// Both forms of the code the BIOS copies to RAM reach the same rows: the shell by its ROM address,
// the kernel by its RAM address.
uint32_t table_key(const PsxBiosDispatchData* d, uint32_t pc, uint32_t phys)
{
    if ((pc & PSX_NOT_RAM_BITS) == 0) {
        const uint32_t key = pc & PSX_RAM_OFFSET_MASK;
        return in_window(key, d->shell_lo, d->shell_size) ? d->shell_rom + (key - d->shell_lo) : key;
    }
    if (in_window(phys, d->kernel_rom, d->kernel_size)) {
        return d->kernel_lo + (phys - d->kernel_rom);
    }
    return phys;
}

const BiosDispatchEntry* find_row(const PsxBiosDispatchData* d, uint32_t key)
{
    uint32_t lo = 0;
    uint32_t hi = d->row_count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const uint32_t at = d->rows[mid].pc;
        if (at == key) {
            return &d->rows[mid];
        }
        if (at < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return nullptr;
}

bool game_text_route(CPUState* ctx, uint32_t pc, uint32_t phys, bool in_shell, uint32_t return_pc)
{
    const bool game_text = psx_game_address_in_text(pc) != 0;
    bool route;
    if (in_shell && fntrace_is_game_started()) {
        // The game's executable now occupies the shell's addresses. The page test records a
        // diverged page for later; its answer does not change the route.
        if (game_text) {
            (void)dirty_ram_text_native_ok(phys);
        }
        route = true;
    } else if (in_shell && game_text && dirty_ram_text_native_ok(phys)) {
        route = true;
    } else {
        route = game_text && dirty_ram_is_dirty(phys);
    }
    return route && dirty_ram_dispatch(ctx, pc, return_pc) != 0;
}

// One dispatch: leaves the next PC (or 0) in the context.
void dispatch_one(const PsxBiosDispatchData* d, CPUState* ctx, uint32_t pc, uint32_t return_pc)
{
    const uint32_t phys = pc & PSX_PHYS_MASK;
    const bool in_shell = in_window(phys, d->shell_lo, d->shell_size);

    if (g_psx_bios_hle_hook != nullptr && g_psx_bios_hle_hook(ctx, phys) != 0) {
        ctx->pc = ctx->gpr[REG_RA];
        if (in_shell && psx_game_address_in_text(pc)) {
            (void)dirty_ram_text_native_ok(phys);
        }
        return;
    }
    if (((pc & 0x1FFFFFEF) == 0xA0 || phys == 0xC0) && emulate_vector_stub(ctx, pc, phys)) {
        return;
    }
    if (game_text_route(ctx, pc, phys, in_shell, return_pc)) {
        return;
    }

    const uint32_t key = table_key(d, pc, phys);
    const BiosDispatchEntry* row = find_row(d, key);
    if (row != nullptr && in_window(key, d->kernel_lo, d->kernel_size) && !psx_kernel_bless_dispatchable(key)) {
        row = nullptr;  // the kernel's RAM no longer holds the code this row was compiled from
    }
    if (row != nullptr) {
        g_debug_current_func_addr = key;
        debug_server_trace_dispatch(key);
        row->fn(ctx);
        ++g_dispatch_static_hits;
        return;
    }
    if (dirty_ram_dispatch(ctx, pc, return_pc) == 0) {
        psx_unknown_dispatch(ctx, pc, key);
    }
}

// The call came back to return_pc.
void finish_call(CPUState* ctx, uint32_t depth0, uint32_t return_pc)
{
    --g_psx_dispatch_depth;
    ctx->pc = 0;
    if (depth0 != 0) {
        return;
    }
    psx_check_interrupts_at(ctx, return_pc);
    // A PC left by the check other than the return address means an interrupt sent execution
    // elsewhere.
    if (psx_same_phys(ctx->pc, return_pc)) {
        ctx->pc = 0;
    }
}

}  // namespace

void psx_dispatch_impl(const PsxBiosDispatchData* d, CPUState* ctx, uint32_t pc, uint32_t return_pc)
{
    const uint32_t depth0 = g_psx_dispatch_depth++;
    const uint32_t sp0 = ctx->gpr[REG_SP];
    for (;;) {
        fntrace_record(ctx, pc);
        ctx->pc = 0;
        dispatch_one(d, ctx, pc, return_pc);
        psx_rfe_escape_check(ctx);

        uint32_t next = ctx->pc;
        const uint32_t sp = ctx->gpr[REG_SP];
        if (next == 0 && g_psx_call_bail == 0) {
            if (return_pc == 0) {
                --g_psx_dispatch_depth;
                if (depth0 == 0) {
                    psx_check_interrupts(ctx);
                }
                return;
            }
            const uint32_t ra = ctx->gpr[REG_RA];
            if (sp == sp0 && psx_same_phys(ra, return_pc)) {
                finish_call(ctx, depth0, return_pc);
                return;
            }
            // The callee returned elsewhere: unwind to the dispatcher it belongs to.
            next = ra;
            ctx->pc = ra;
            g_psx_call_bail = 1;
            ++g_psx_bail_first;
        }
        if (g_psx_call_bail != 0) {
            if (return_pc != 0 && psx_same_phys(next, return_pc) && sp == sp0) {
                g_psx_call_bail = 0;
                ++g_psx_bail_resolved;
                finish_call(ctx, depth0, return_pc);
                return;
            }
            if (depth0 != 0) {
                --g_psx_dispatch_depth;
                return;
            }
            g_psx_call_bail = 0;
            ++g_psx_bail_flattened;
            pc = next;
            continue;
        }
        if (return_pc != 0 && next == return_pc) {
            // A callee that moved the stack to or from the scratchpad still returns to its caller.
            const bool stack_switched = in_scratchpad(sp0) != in_scratchpad(sp);
            if (sp == sp0 || (stack_switched && psx_same_phys(ctx->gpr[REG_RA], return_pc))) {
                finish_call(ctx, depth0, return_pc);
                return;
            }
        }
        pc = next;
    }
}
