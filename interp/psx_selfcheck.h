// Determinism self-check: proves, in the background of normal play, that restoring a snapshot and
// re-running the same frames with the same controller input gives the same machine, frame by frame.
//
// Every window (PSX_RB_SELFCHECK_INTERVAL frames apart) it snapshots the machine at a block edge,
// records per-frame device digests and the pads over PSX_RB_SELFCHECK_SPAN frames, then reloads
// the snapshot after a present: first for the warming passes, then three counted re-simulations
// that replay the recorded pads. #1 is compared with the recording (restore drift, reported), #2
// with #1 (cold), #3 with #2 (the verdict: PASS or FAIL). Optional random input ("mash") exercises
// the game unattended. Reports go to stderr as "kestravin: selfcheck ..." lines.
//
// The host frame calls it every frame (pads noted, finish_frame after pad sampling, flush_load
// after the present); the interrupt check reaches its block-edge poll through a hook slot that init
// fills only when the check is on. A load leaves the guest by the scheduler's long jump. Main
// (emulation) thread only.
#pragma once

#include <cstdint>

struct CPUState;

// Read once here: PSX_RB_SELFCHECK and its settings. Off unless asked for, and always off without
// the HLE scheduler (a load resumes the guest by its long jump).
void psx_selfcheck_init(CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc);
// After pad sampling, every frame; `hold` keeps a new window from starting.
void psx_selfcheck_finish_frame(int hold);
// After every present: the armed reload happens here.
void psx_selfcheck_flush_load();
// At block edges, with the PC at which execution would resume.
void psx_selfcheck_poll(CPUState* ctx, uint32_t pc);
// A pad the host frame set (ports 0..7); kept for replay while a window records.
void psx_selfcheck_note_pad(uint32_t port, uint16_t buttons, uint8_t a1, uint8_t a2, uint8_t a3, uint8_t a4,
                            uint8_t pad_type);
// 1 with the mash word stored when mashing applies; 0: the host frame samples real input.
int psx_selfcheck_mash_override(uint16_t* word);

bool psx_selfcheck_enabled();
bool psx_selfcheck_defer_present();
bool psx_selfcheck_resim_active();
bool psx_selfcheck_input_locked();
// The host frame must not sample host input: a replay feeds this frame's.
bool psx_selfcheck_replay_input();

// The register difference of two sets of 32 general registers as one line: "kestravin: selfcheck
// <label> gpr_diff n=<listed> r<i>=<a>/<b> ...", at most 12 listed and " ..." when more differ.
void psx_selfcheck_log_gpr_diff(const char* label, const uint32_t* a, const uint32_t* b);

// Windows reported so far.
uint32_t psx_selfcheck_windows_passed();
uint32_t psx_selfcheck_windows_failed();

// Tests: off, every setting unread, nothing held.
void psx_selfcheck_reset_for_test();
