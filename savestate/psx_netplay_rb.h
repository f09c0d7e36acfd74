// The rollback engine's interface: re-simulation, tip holding, media episodes and the confirmed
// frontier. This build has no rollback engine: queries answer "not rolling back", actions do
// nothing, and the recovery hook never offers a PC.
#pragma once

#include <cstdint>

struct CPUState;

int psx_netplay_rb_top_level_resume_active();
int psx_netplay_rb_recover_null_pc(CPUState* ctx, uint32_t* out_pc);  // 0: no replacement PC
int psx_netplay_rb_begin_rewind();
int psx_netplay_rb_tip_extend();
int psx_netplay_rb_rewind_suppressed();
int psx_netplay_rb_fmv_defer_rewind();
int psx_netplay_rb_fmv_media_active();
int psx_netplay_rb_lockstep_no_invent();
int psx_netplay_rb_fmv_settle_active();
int psx_netplay_rb_fmv_desync_hold();
int psx_netplay_rb_post_fmv_heal_eligible();
int psx_netplay_rb_fmv_episode_unsafe();
int psx_netplay_rb_media_kf_probe_match();
int psx_netplay_rb_media_kf_on_ready();
int psx_netplay_rb_media_kf_busy();
int psx_netplay_rb_take_promote_sweep();
int psx_netplay_rb_fmv_unlock_grace_active();
int psx_netplay_rb_boot_dig0_gate();
int psx_netplay_rb_active();
int psx_netplay_rb_is_resimulating();
int psx_netplay_rb_tip_holding();
uint32_t psx_netplay_rb_episode_target();
int psx_netplay_rb_tip_hold_invent_slack();
int psx_netplay_rb_tip_hold_rereplay_pending();
uint32_t psx_netplay_rb_tip_hold_rereplay_from();
int psx_netplay_rb_tip_runway();
int psx_netplay_rb_ignore_peer_frame_commit();
int psx_netplay_rb_abort_resim_core_mismatch();
int psx_netplay_rb_load_pending();
int psx_netplay_rb_baseline_fork_cap();
int psx_netplay_rb_try_admit();
uint32_t psx_netplay_rb_confirmed_frontier();
uint32_t psx_netplay_rb_confirmed_remaining();
uint32_t psx_netplay_rb_episode_count();
uint32_t psx_netplay_rb_take_replay_ticks();
uint64_t psx_netplay_rb_replay_ticks_total();
int psx_netplay_rb_phase();
int psx_netplay_rb_snap_count();
uint32_t psx_netplay_rb_sticky_bb_pc();  // 0: no sticky PC
int psx_netplay_rb_rtt_estimate_ms();

void psx_netplay_rb_bind(CPUState* ctx);
void psx_netplay_rb_start();
void psx_netplay_rb_shutdown();
void psx_netplay_rb_cold_reset();
void psx_netplay_rb_poll();
void psx_netplay_rb_flush_resume();
void psx_netplay_rb_request_snap();
void psx_netplay_rb_clear_fmv_desync_hold();
void psx_netplay_rb_request_post_fmv_heal_kf();
void psx_netplay_rb_poll_replay_stall();
void psx_netplay_rb_pump();
void psx_netplay_rb_boot_dig0_note_local(uint32_t digest);
void psx_netplay_rb_boot_dig0_note_peer(uint32_t digest);
void psx_netplay_rb_tip_hold_block_quiet();
void psx_netplay_rb_finish_frame();
void psx_netplay_rb_ownership_step();

// The whole context copied from src to dst, with the copy's PC 0 (a present digest must not
// depend on where the guest stands); nothing when either is null.
void psx_netplay_rb_cpu_for_present_digest(CPUState* dst, const CPUState* src);
