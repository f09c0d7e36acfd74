#include "frontend/launch_pending.h"

#include "frontend/launch_values.h"

namespace launch_pending {

uint32_t psx_bios_registry_count() { return 0; }
const PsxBiosBackend* psx_bios_registry_entry(uint32_t) { return nullptr; }
const PsxBiosBackend* psx_bios_bundled() { return nullptr; }
int psx_bios_has_selectable() { return 0; }
int psx_bios_activate(const PsxBiosBackend*) { return 0; }

void psx_bios_hle_plan(int out[4], const int*)
{
    for (int i = 0; i < 4; ++i) {
        out[i] = 0;
    }
}
void psx_bios_hle_configure(int, int) {}
const char* psx_bios_hle_backend_name() { return "LLE (recompiled BIOS)"; }
int psx_bios_hle_boot_skip_enabled() { return 0; }

void psx_hle_scheduler_set_default(int) {}
int psx_hle_scheduler_enabled() { return 1; }
void psx_scheduler_run(CPUState*) {}
void psx_icache_reset() {}

void fntrace_set_game_range(uint32_t, uint32_t) {}
uint64_t fntrace_seq() { return 0; }
const uint32_t* fntrace_entry(uint32_t)
{
    static const uint32_t empty[6] = {};
    return empty;
}

SliceDiag slice_diag() { return SliceDiag{}; }

void psx_crash_trace_install_handlers() {}
void freeze_heartbeat_start(const char*) {}
void debug_server_set_cpu(CPUState*) {}
void debug_server_shutdown() {}
void device_trace_arm(int) {}
void parity_trace_setup_from_env() {}
void clear_call_unit_depth() {}

void psx_netplay_config_defaults(NetplayLaunchConfig*) {}
void psx_netplay_apply_env(NetplayLaunchConfig*) {}
int psx_netplay_start(const NetplayLaunchConfig*) { return -1; }
void psx_netplay_cold_reset() {}
void psx_netplay_bind_guest_saves() {}
void psx_netplay_bind_cpu(CPUState*) {}
void psx_netplay_shutdown() {}
void psx_rewind_shutdown() {}
bool netplay_disc_policy(const LaunchValues&, std::string*) { return false; }
void savestate_setup(const LaunchValues&, uint32_t) {}
void psx_selfcheck_init(CPUState*, uint32_t, uint32_t) {}

void apply_game_config_layer(const KestravinV4::GameConfig&, LaunchValues&) {}
void apply_settings_layer(const KestravinV4::UserSettings&, LaunchValues&) {}
void apply_environment_overrides(LaunchValues&) {}

bool mod_runtime_initialize(const LaunchValues&, std::string*) { return true; }
bool overlay_setup(const LaunchValues&, std::string*) { return true; }
bool mod_runtime_commit(const std::string&, std::string*) { return true; }
bool mod_runtime_clear_for_netplay(std::string*) { return true; }
void activate_plugins(LaunchValues&, bool) {}
void apply_language_renderer_title(LaunchValues&) {}
std::string mod_runtime_effective_disc_path() { return {}; }

std::string resolve_disc_for_runtime(LaunchValues&) { return {}; }
bool mount_disc_and_identify(LaunchValues&) { return true; }

void host_frame_reset_for_boot() {}
void gpu_vblank_clear_deferred_present() {}
void video_setup(LaunchValues&) {}
void mdec_init() {}
void sio_init() {}
void players_and_pads(LaunchValues&) {}
void spu_setup(LaunchValues&) {}
void memcard_init_slots(const LaunchValues&) {}
void memcard_flush_all() {}

bool frontend_bring_up(LaunchValues&) { return true; }
void host_keymap_load(const char*) {}

void overlay_shutdown() {}
void audio_close() {}
void controllers_close() {}
void renderers_shutdown() {}
void presentation_release() {}

}  // namespace launch_pending
