// Steps of the launch sequence and its shutdown that reach the subsystems around the launch code:
// the BIOS image registry, the scheduler and the function-entry trace (the launch tests script
// these through link seams), and the set-up and shutdown of the devices and the front end.
#pragma once

#include <cstdint>

struct CPUState;
struct PsxBiosBackend;
struct LaunchValues;

namespace launch_steps {
// --- Diagnostics: the crash and exit handlers (first thing), the freeze heartbeat (after the
// launch's own exit handlers). ---
void crash_handlers_install();
void freeze_heartbeat_start(const char* backend);

// --- BIOS image registry: the images whose code is compiled in. ---
uint32_t psx_bios_registry_count();
const PsxBiosBackend* psx_bios_registry_entry(uint32_t index);  // may be null
const PsxBiosBackend* psx_bios_bundled();
int psx_bios_has_selectable();
int psx_bios_activate(const PsxBiosBackend* backend);

// --- Scheduler and guest threads. ---
// Runs the guest until its top-level dispatch returns.
void psx_scheduler_run(CPUState* ctx);

// --- Function-entry trace: what the exit trace reports. ---
uint64_t fntrace_seq();
// Entry `index` (below PSX_FNTRACE_RECORDS) of the ring: frame, target, ra, a0, a1, sp.
const uint32_t* fntrace_entry(uint32_t index);

// --- Save states. ---
// Save-state scope, rewind settings and PSX_LOAD_SLOT (only with an entry PC).
void savestate_setup(const LaunchValues& values, uint32_t bios_checksum);

// --- Devices. ---
void gpu_vblank_clear_deferred_present();
// Renderer choice, GPU/GTE/PGXP options, gpu_init, presentation options.
void video_setup(LaunchValues& values);
// The two pads from the players' devices and modes.
void players_and_pads(LaunchValues& values);
void spu_setup(LaunchValues& values);
void memcard_init_slots(const LaunchValues& values);
// Writes both cards back; bit n set: card n + 1 could not be written (its file keeps the card
// it had, and the failure was reported).
uint32_t memcard_flush_all();

// --- Front end: audio trace and pump (headless), else SDL, input mapping, audio, window and
// renderer; then the vblank callback. False when SDL, the window or the renderer fails (the
// launch ends with 1, after the front end's own message). ---
bool frontend_bring_up(LaunchValues& values);
void host_keymap_load(const char* config_ini);  // null: defaults only
// The GPU's vblank callback: the host frame, run at the end of every emulated vblank.
void gpu_set_vblank_callback(void (*fn)());

// --- Shutdown of the front end. ---
void audio_close();
void controllers_close();
void presentation_release();  // SDL texture, renderer and window

}  // namespace launch_steps
