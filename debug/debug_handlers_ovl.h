// The handlers of the debug commands over overlays, dirty RAM and the profilers (debug server
// internals), and the pieces of them that tests check on their own.
#pragma once

#include <cstdint>

#include "debug/phase_sampler.h"

// Overlay loader, capture store and compile job; event ring.
void handle_overlay_rescan(int32_t id, const char* line);
void handle_overlay_capture_dump(int32_t id, const char* line);
void handle_autocompile_run(int32_t id, const char* line);
void handle_autocompile_status(int32_t id, const char* line);
void handle_overlay_loader_status(int32_t id, const char* line);
void handle_overlay_candidates(int32_t id, const char* line);
void handle_overlay_cps_probe(int32_t id, const char* line);
void handle_overlay_native_block(int32_t id, const char* line);
void handle_overlay_native_on(int32_t id, const char* line);
void handle_overlay_native_off(int32_t id, const char* line);
void handle_overlay_diff_on(int32_t id, const char* line);
void handle_overlay_diff_off(int32_t id, const char* line);
void handle_overlay_irq_suppress_on(int32_t id, const char* line);
void handle_overlay_irq_ratelimit(int32_t id, const char* line);
void handle_overlay_irq_suppress_off(int32_t id, const char* line);
void handle_overlay_native_ring(int32_t id, const char* line);
void handle_overlay_shadow_dump(int32_t id, const char* line);
void handle_overlay_shadow_detail(int32_t id, const char* line);
void handle_overlay_fp_dump(int32_t id, const char* line);
void handle_overlay_native_event_granularity(int32_t id, const char* line);
void handle_overlay_dump(int32_t id, const char* line);
void handle_event_ring_dump(int32_t id, const char* line);
void handle_event_ring_tail(int32_t id, const char* line);
void handle_event_ring_clear(int32_t id, const char* line);

// Dirty-RAM interpreter, its watches and the text-image guard.
void handle_dirty_ram_stats(int32_t id, const char* line);
void handle_dirty_ram_unsupported(int32_t id, const char* line);
void handle_dirty_insn_log(int32_t id, const char* line);
void handle_dirty_flow_log(int32_t id, const char* line);
void handle_dirty_block_log(int32_t id, const char* line);
void handle_dirty_insn_dump_file(int32_t id, const char* line);
void handle_dirty_block_dump_file(int32_t id, const char* line);
void handle_kernel_bless(int32_t id, const char* line);
void handle_callret_watch(int32_t id, const char* line);
void handle_insn_freeze(int32_t id, const char* line);
void handle_insn_freeze_status(int32_t id, const char* line);
void handle_insn_freeze_target(int32_t id, const char* line);
void handle_insn_freeze_snapshot(int32_t id, const char* line);
void handle_ra_load_watch(int32_t id, const char* line);
void handle_s3_smear_watch(int32_t id, const char* line);
void handle_dirty_insn_gate(int32_t id, const char* line);
void handle_xprobe_arm(int32_t id, const char* line);
void handle_xprobe_watch(int32_t id, const char* line);
void handle_xprobe(int32_t id, const char* line);

// Function trace, profilers, parity and device-event traces, translation diagnostics.
void handle_fn_filter(int32_t id, const char* line);
void handle_fn_disable(int32_t id, const char* line);
void handle_fn_clear(int32_t id, const char* line);
void handle_fn_stats(int32_t id, const char* line);
void handle_fn_entry_dump(int32_t id, const char* line);
void handle_fn_exit_dump(int32_t id, const char* line);
void handle_fn_entry_tail(int32_t id, const char* line);
void handle_phase_profile(int32_t id, const char* line);
void handle_phase_hot(int32_t id, const char* line);
void handle_stack_profile(int32_t id, const char* line);
void handle_ce_profile(int32_t id, const char* line);
void handle_starv_ring(int32_t id, const char* line);
void handle_parity_ctl(int32_t id, const char* line);
void handle_parity_dump(int32_t id, const char* line);
void handle_devtrace_ctl(int32_t id, const char* line);
void handle_devtrace_dump(int32_t id, const char* line);
void handle_xlate(int32_t id, const char* line);

// The top entries of a hot table by count, largest first (at most `top`, clamped to 1..64): a new
// entry displaces the last kept one only when its count is strictly larger, and goes after kept
// entries of equal count. Returns how many were kept.
int phase_hot_select(const PhaseHotSlot* slots, uint32_t n, int top, PhaseHotSlot* out);
