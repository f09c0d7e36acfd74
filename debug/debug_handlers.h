// The handlers of the debug server's command families (debug server internals).
#pragma once

#include <cstdint>

// Run control, input, memory and save states.
void handle_idle_skip(int32_t id, const char* line);
// A DebugCommand row stores a plain DebugCommandHandler pointer, so each signature here must keep
// that exact form: another parameter or a return value would no longer convert. With nothing
// returned, a failure reaches the client only as a reply the handler appends.
void handle_lockstep(int32_t id, const char* line);
void handle_lockstep_func(int32_t id, const char* line);
void handle_ping(int32_t id, const char* line);
void handle_latency(int32_t id, const char* line);
void handle_game_options(int32_t id, const char* line);
void handle_get_registers(int32_t id, const char* line);
// Guest addresses with the top bit set do not survive json_get_int, which saturates 2147549184 to
// 2147483647. A handler that takes an address needs json_get_addr, which turns the same argument
// into 0x80010000.
void handle_read_ram(int32_t id, const char* line);
void handle_write_ram(int32_t id, const char* line);
void handle_mem_words(int32_t id, const char* line);
void handle_set_input(int32_t id, const char* line);
void handle_press(int32_t id, const char* line);
void handle_pad_status(int32_t id, const char* line);
void handle_clear_input(int32_t id, const char* line);
void handle_input_route_clear(int32_t id, const char* line);
void handle_input_route_append(int32_t id, const char* line);
void handle_input_route_start(int32_t id, const char* line);
void handle_input_route_stop(int32_t id, const char* line);
void handle_input_route_status(int32_t id, const char* line);
void handle_savestate(int32_t id, const char* line);
void handle_savestate_status(int32_t id, const char* line);
// json_get_int gives its fallback for a bare true or false, so a switch argument read that way has
// to arrive as a number such as 0 or 1. Telling true from false takes json_get_str.
void handle_turbo(int32_t id, const char* line);
void handle_turbo_state(int32_t id, const char* line);
void handle_pause(int32_t id, const char* line);
void handle_continue(int32_t id, const char* line);
// Handlers occupy the emulation thread, so one that looped until the guest had moved on would wait
// for the very thread it holds, and the client would get the busy reply after 30,000 ms. Run
// control has to record what is wanted and return.
void handle_step(int32_t id, const char* line);
void handle_run_to_frame(int32_t id, const char* line);
void handle_dirty_break_range(int32_t id, const char* line);
void handle_dirty_break_clear(int32_t id, const char* line);
void handle_dirty_break_state(int32_t id, const char* line);

// Read, write and MMIO traces and watches.
void handle_watch(int32_t id, const char* line);
void handle_unwatch(int32_t id, const char* line);
void handle_wtrace_disarm_all(int32_t id, const char* line);
void handle_wtrace_ranges(int32_t id, const char* line);
void handle_wtrace_dump(int32_t id, const char* line);
void handle_wtrace_stats(int32_t id, const char* line);
void handle_wtrace_range(int32_t id, const char* line);
// An argument that is absent and one whose value equals the fallback look the same through
// json_get_int. Where the difference matters, test for the key first with json_get_str, which
// gives null only for an absent key when the buffer has room.
void handle_wtrace_add(int32_t id, const char* line);
void handle_wtrace_del(int32_t id, const char* line);
void handle_wtrace_clear(int32_t id, const char* line);
void handle_cyc_watch(int32_t id, const char* line);
void handle_cyc_watch_dump(int32_t id, const char* line);
void handle_cyc_watch_clear(int32_t id, const char* line);
void handle_mmio_dump(int32_t id, const char* line);
void handle_mmio_clear(int32_t id, const char* line);
void handle_rtrace_dump(int32_t id, const char* line);
void handle_rtrace_clear(int32_t id, const char* line);
void handle_rtrace_arm(int32_t id, const char* line);
void handle_rtrace_ranges(int32_t id, const char* line);
void handle_rtrace_stats(int32_t id, const char* line);

// Boot, all-writes, transition and call-focus traces.
void handle_wtrace_boot_dump(int32_t id, const char* line);
void handle_wtrace_boot_summary(int32_t id, const char* line);
void handle_wtrace_boot_stats(int32_t id, const char* line);
void handle_wtrace_boot_clear(int32_t id, const char* line);
void handle_wtrace_all_dump(int32_t id, const char* line);
void handle_wtrace_all_stats(int32_t id, const char* line);
void handle_wtrace_all_reset(int32_t id, const char* line);
void handle_wtrace_trans_dump(int32_t id, const char* line);
void handle_wtrace_trans_stats(int32_t id, const char* line);
void handle_wtrace_trans_reset(int32_t id, const char* line);
void handle_call_focus_dump(int32_t id, const char* line);
void handle_call_focus_stats(int32_t id, const char* line);
void handle_call_focus_reset(int32_t id, const char* line);

// CD-ROM, DMA, timers, interrupts and BIOS events.
void handle_bios_info(int32_t id, const char* line);
// Filters built on device_bounds treat -1 and an absent key alike, so lo 0 with hi -1 passes every
// value from 0 up. Both bounds come through json_get_int and therefore stop at 2147483647.
void handle_dma_state(int32_t id, const char* line);
void handle_load_transitions(int32_t id, const char* line);
void handle_turbo_audio_sink(int32_t id, const char* line);
void handle_turbo_loads(int32_t id, const char* line);
void handle_cdrom_timing(int32_t id, const char* line);
void handle_cdrom_bursts(int32_t id, const char* line);
void handle_cd_overwrite(int32_t id, const char* line);
void handle_cdrom_instant_rate(int32_t id, const char* line);
void handle_cd_read_log(int32_t id, const char* line);
void handle_dma_trace_clear(int32_t id, const char* line);
void handle_cdrom_trace_clear(int32_t id, const char* line);
void handle_cdrom_command_history_clear(int32_t id, const char* line);
void handle_cdrom_sector_history_clear(int32_t id, const char* line);
void handle_cdrom_timing_dump(int32_t id, const char* line);
void handle_imask_trace(int32_t id, const char* line);
void handle_evcb_walk_stats(int32_t id, const char* line);
void handle_cdrom_state(int32_t id, const char* line);
void handle_timers_state(int32_t id, const char* line);
void handle_cycles_to_next_event(int32_t id, const char* line);
void handle_vblank_rate(int32_t id, const char* line);
void handle_irq_state(int32_t id, const char* line);
void handle_warm_cd_route(int32_t id, const char* line);
void handle_vsync_query_hle(int32_t id, const char* line);
void handle_data_shards(int32_t id, const char* line);
// With window_a_first, asking for the newest 300 of 1000 records in a ring of 256 starts at 744,
// not 700, because the slots of 700 to 743 have been reused.
void handle_dma_cdrom_history(int32_t id, const char* line);
// A dump that goes through seq_ring_dump must clamp its count to at least 1 first, for example
// with device_arg_clamped: the count is cast to size_t, where a negative one turns huge, and a
// count of 0 less a margin wraps as well.
void handle_dma_trace_dump(int32_t id, const char* line);
void handle_cdrom_trace_dump(int32_t id, const char* line);
void handle_cdrom_command_history(int32_t id, const char* line);
void handle_cdrom_sector_history(int32_t id, const char* line);
void handle_cdrom_sector_dump(int32_t id, const char* line);
void handle_evcb_walk_dump(int32_t id, const char* line);
void handle_evcb_snapshot(int32_t id, const char* line);

// Serial port, memory cards and SPU.
void handle_card_mgr_clear(int32_t id, const char* line);
void handle_sio_ctrl_reg_clear(int32_t id, const char* line);
void handle_card_handoff(int32_t id, const char* line);
void handle_sio_irq_dump(int32_t id, const char* line);
void handle_card_data_writes_reset(int32_t id, const char* line);
void handle_card_data_writes(int32_t id, const char* line);
void handle_card_read_summary_reset(int32_t id, const char* line);
void handle_card_read_summary(int32_t id, const char* line);
void handle_card_txn_dump(int32_t id, const char* line);
void handle_sio_pc_trace(int32_t id, const char* line);
void handle_sio_trace(int32_t id, const char* line);
void handle_chain_trace(int32_t id, const char* line);
void handle_pace_state(int32_t id, const char* line);
void handle_sio_burst_stats(int32_t id, const char* line);
void handle_sio_arm_audit(int32_t id, const char* line);
void handle_audio_events(int32_t id, const char* line);
// A file name taken from the request has to pass debug_output_path before it is used; when that
// returns false, the text it leaves in `error` is what the reply should carry.
void handle_audio_wav(int32_t id, const char* line);
void handle_audio_stats(int32_t id, const char* line);
void handle_spu_events_reset(int32_t id, const char* line);
void handle_spu_events(int32_t id, const char* line);
// Bytes sent through device_add_hex cost two characters each, so 2048 bytes take 4096 characters
// of reply, added in eight pieces of 512.
void handle_spu_ram(int32_t id, const char* line);
void handle_spu_voices(int32_t id, const char* line);
void handle_spu_status(int32_t id, const char* line);
void handle_mc_status(int32_t id, const char* line);
void handle_sio_state(int32_t id, const char* line);
void handle_card_mgr_trace(int32_t id, const char* line);
void handle_card_trace_dump(int32_t id, const char* line);
void handle_card_buffer_dump(int32_t id, const char* line);
// When json_get_seq_window returns false, its error reply is already sent, so a window handler
// must return without adding another. On success no range is checked: byte_seq 3 with the default
// before of 8 starts at -5, which must be clamped before it meets an unsigned sequence number.
void handle_sio_irq_window(int32_t id, const char* line);
void handle_sio_ctrl_reg_window(int32_t id, const char* line);
void handle_sio_pc_window(int32_t id, const char* line);
void handle_sio_trace_window(int32_t id, const char* line);
void handle_sio_ctrl_reg_trace(int32_t id, const char* line);
