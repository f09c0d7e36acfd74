/*
 * Collects the runtime services that compiled overlay code may call into one constant table and
 * keeps the record of bad native entries. Library code gets the address from overlay_host_table
 * once, through its init export, and afterwards reaches the runtime by the table's pointers. When
 * a native function cannot start at the PC asked for, it calls psx_native_bad_entry through its
 * slot, which raises g_native_bad_entry and notes the function and PC. The flag is only raised
 * here and must be cleared before the next native call, while the count keeps growing.
 */
#include "overlay/overlay_host.h"

#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/gpu_ws_cull.h"
#include "interp/dirty_ram_interp.h"
#include "interp/interp_neighbours.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_host_abi.h"
#include "overlay/overlay_loader_internal.h"
#include "runtime/core/psx_icache.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "runtime/recompiled/psx_runtime.h"

int32_t g_native_bad_entry = 0;

namespace {

// Owner and PC describe the latest bad entry only; the count covers every one and is not reset
// here.
uint64_t s_bad_entry_count = 0;
uint32_t s_bad_entry_owner = 0;
uint32_t s_bad_entry_pc = 0;

}  // namespace

void psx_native_bad_entry(CPUState*, uint32_t entry, uint32_t requested_pc)
{
    ++s_bad_entry_count;
    g_native_bad_entry = 1;
    s_bad_entry_owner = entry;
    s_bad_entry_pc = requested_pc;
}

// A caller may pass null for a value it does not want. Before the first bad entry all three read
// zero.
void overlay_loader_bad_entry_stats(uint32_t* owner, uint32_t* pc, uint64_t* count)
{
    if (owner) *owner = s_bad_entry_owner;
    if (pc) *pc = s_bad_entry_pc;
    if (count) *count = s_bad_entry_count;
}

uint64_t psx_advance_cycles_host(uint32_t cycles)
{
    // The clock has to be read before the charge, because the call moves it: at 1000, a charge of
    // 20 returns 1000.
    const uint64_t before = psx_cycle_count;
    psx_advance_cycles(cycles);
    return before;
}

namespace {

// The order must follow the fields of PgxpHooks. The load and store hooks have the same form, so
// swapping them would still compile.
const PgxpHooks s_pgxp_hooks = {psx_pgxp_load, psx_pgxp_store, psx_pgxp_alu, psx_pgxp_muldiv, psx_pgxp_cop2};

// One table for every library, filled before the first one loads. Generated library code calls the
// widescreen slots only at sites a game configures.
OverlayHostCallbacks make_callbacks()
{
    // Value-initialisation leaves the two reserved slots null. A new slot that gets no assignment
    // below is null as well, and the offset checks in the header do not notice that.
    OverlayHostCallbacks t{};
    t.overlay_dispatch_call_probed = overlay_dispatch_call_probed;
    t.overlay_ci_wrapper = overlay_ci_wrapper;
    t.overlay_ci_at_wrapper = overlay_ci_at_wrapper;
    t.psx_advance_cycles = psx_advance_cycles_host;
    t.gte_execute = gte_execute;
    t.psx_syscall = psx_syscall;
    t.psx_unknown_dispatch = psx_unknown_dispatch;
    t.psx_restore_state_escape = psx_restore_state_escape;
    // These three slots carry addresses, so library code sees the current bail state and not a
    // copy from start-up.
    t.g_psx_call_bail = &g_psx_call_bail;
    t.g_psx_bail_first = &g_psx_bail_first;
    t.g_psx_bail_resolved = &g_psx_bail_resolved;
    t.psx_native_bad_entry = psx_native_bad_entry;
    t.psx_cyc_load_word_slow = psx_cyc_load_word_slow;
    t.psx_cyc_load_half_slow = psx_cyc_load_half_slow;
    t.psx_cyc_load_byte = psx_cyc_load_byte;
    t.psx_cyc_lwc2_read = psx_cyc_lwc2_read;
    t.psx_icache_fetch_fn = psx_icache_fetch_fn;
    t.psx_muldiv_set = psx_muldiv_set;
    t.psx_muldiv_stall = psx_muldiv_stall;
    t.psx_mult_latency_s = psx_mult_latency_s;
    t.psx_mult_latency_u = psx_mult_latency_u;
    t.psx_gte_stall = psx_gte_stall;
    t.psx_gte_read = psx_gte_read;
    t.psx_slice_block_impl = psx_slice_block_impl;
    t.gte_read_data = gte_read_data;
    t.gte_read_ctrl = gte_read_ctrl;
    t.gte_write_data = gte_write_data;
    t.gte_write_ctrl = gte_write_ctrl;
    t.psx_rfe_mark_escape = psx_rfe_mark_escape;
    t.gte_precision_store_word = gte_precision_store_word;
    t.pgxp_hooks_table = &s_pgxp_hooks;
    t.psx_ws_x_margin = psx_ws_x_margin;
    t.psx_ws_player_x_bound = psx_ws_player_x_bound;
    t.psx_ws_plane_nx = psx_ws_plane_nx;
    t.psx_ws_depth_bound = psx_ws_depth_bound;
    t.psx_ws_cull_keep_result = psx_ws_cull_keep_result;
    t.psx_ws_xclip_bound = psx_ws_xclip_bound;
    t.psx_ws_angle_widen = psx_ws_angle_widen;
    t.psx_ws_aspect_cone_result = psx_ws_aspect_cone_result;
    t.psx_ws_backdrop_x = psx_ws_backdrop_x;
    t.psx_ws_backdrop_value = psx_ws_backdrop_value;
    t.psx_ws_sprite_tag = psx_ws_sprite_tag;
    return t;
}

const OverlayHostCallbacks s_callbacks = make_callbacks();

}  // namespace

const OverlayHostCallbacks* overlay_host_table()
{
    // The table has static storage, so a library may keep this pointer for as long as the process
    // runs.
    return &s_callbacks;
}
