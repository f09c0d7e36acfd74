// Start-up and shutdown steps that reach subsystems which are not part of the program yet.
//
// Each function stands for one call (or one group of calls) of the launch sequence into another
// subsystem, under the name that subsystem gives it, so the sequence keeps its order while the
// subsystems arrive. When a subsystem lands, its calls here become calls of the real functions
// (or the launch code calls them directly). Until then each does what an absent subsystem amounts
// to: nothing, "none", or "no failure".
#pragma once

#include <cstdint>
#include <string>

struct CPUState;
struct PsxBiosBackend;
struct LaunchValues;

namespace KestravinV4 {
struct GameConfig;
struct UserSettings;
}

namespace launch_pending {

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

// --- Diagnostics. ---
void psx_crash_trace_install_handlers();
void freeze_heartbeat_start(const char* tag);
void debug_server_shutdown();
// True when the device-event trace is armed; false while this build has none.
bool device_trace_arm(int on);
// The parity trace's set-up from PSX_PARITY_* (only called when PSX_PARITY_TRACE is on).
void parity_trace_setup_from_env();

// --- Save states. ---
// Save-state scope, rewind settings and PSX_LOAD_SLOT (only with an entry PC).
void savestate_setup(const LaunchValues& values, uint32_t bios_checksum);

// --- Determinism self-check. ---
void psx_selfcheck_init(CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc);

// --- Configuration layers still to be applied in full: the game.toml layer (runtime values,
// translation tables, widescreen tables, overlay-cache settings), the settings.toml layer (with
// its syntax-error handling, disc selection and controller settings) and the environment. ---
void apply_game_config_layer(const KestravinV4::GameConfig& game, LaunchValues& values);
void apply_settings_layer(const KestravinV4::UserSettings& settings, LaunchValues& values);
void apply_environment_overrides(LaunchValues& values);

// --- Mods, plugins, overlays and translation. ---
bool mod_runtime_initialize(const LaunchValues& values, std::string* error);
bool overlay_setup(const LaunchValues& values, std::string* error);  // false: set-up threw
bool mod_runtime_commit(const std::string& disc_path, std::string* error);
bool mod_runtime_clear_for_netplay(std::string* error);
// Mod-owned front-end values reset, plugins activated, their choices read back.
void activate_plugins(LaunchValues& values, bool netplay);
// The translation language, and the command line's renderer and window title.
void apply_language_renderer_title(LaunchValues& values);
std::string mod_runtime_effective_disc_path();

// --- Disc: what the launch does with a mounted disc besides identifying it. ---
void mod_runtime_enable_disc_patches();
// The disc speed divisor and instant-read rate of the layered configuration.
void disc_speed_setup(const LaunchValues& values);

// --- Devices. ---
void gpu_vblank_clear_deferred_present();
// Renderer choice, GPU/GTE/PGXP options, gpu_init, presentation options.
void video_setup(LaunchValues& values);
// The two pads from the players' devices and modes.
void players_and_pads(LaunchValues& values);
void spu_setup(LaunchValues& values);
void memcard_init_slots(const LaunchValues& values);
void memcard_flush_all();

// --- Front end: audio trace and pump (headless), else SDL, input mapping, audio, window and
// renderer; then the vblank callback. False when SDL, the window or the renderer fails (the
// launch ends with 1, after the front end's own message). ---
bool frontend_bring_up(LaunchValues& values);
void host_keymap_load(const char* config_ini);  // null: defaults only
// The GPU's vblank callback: the host frame, run at the end of every emulated vblank.
void gpu_set_vblank_callback(void (*fn)());

// --- Shutdown of the front end and the overlay machinery. ---
void overlay_shutdown();
void audio_close();
void controllers_close();
void renderers_shutdown();
void presentation_release();  // SDL texture, renderer and window

}  // namespace launch_pending
