#include "frontend/launch_steps.h"

#include <algorithm>
#include <iterator>

#include "cdrom/cdrom.h"
#include "config/config_loader.h"
#include "debug/crash_trace.h"
#include "debug/freeze_watch.h"
#include "frontend/host_keymap.h"
#include "frontend/launch.h"
#include "frontend/launch_values.h"
#include "frontend/pad_sampling.h"
#include "frontend/present.h"
#include "frontend/psx_sdl_audio.h"
#include "frontend/savestate_menu_front.h"
#include "frontend/video_bring_up.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "runtime/core/psx_log.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/recompiled/fntrace.h"
#include "runtime/recompiled/psx_bios_registry.h"
#include "savestate/savestate.h"
#include "savestate/state_digest.h"
#include "sio/sio.h"
#include "spu/spu.h"
#include "spu/spu_shadow.h"

namespace launch_steps {

void crash_handlers_install() { psx_crash_trace_install_handlers(); }
void freeze_heartbeat_start(const char* backend) { ::freeze_heartbeat_start(backend); }

uint32_t psx_bios_registry_count()
{
    return ::psx_bios_registry_count < PSX_BIOS_REGISTRY_MAX ? ::psx_bios_registry_count : PSX_BIOS_REGISTRY_MAX;
}
const PsxBiosBackend* psx_bios_registry_entry(uint32_t index)
{
    return index < psx_bios_registry_count() ? ::psx_bios_registry[index] : nullptr;
}
const PsxBiosBackend* psx_bios_bundled() { return ::psx_bios_bundled(); }
int psx_bios_has_selectable() { return ::psx_bios_has_selectable(); }
int psx_bios_activate(const PsxBiosBackend* backend) { return ::psx_bios_activate(backend); }

void psx_scheduler_run(CPUState* ctx) { (void)::psx_scheduler_run(ctx); }

uint64_t fntrace_seq() { return g_fntrace_ring != nullptr ? g_fntrace_seq : 0; }
const uint32_t* fntrace_entry(uint32_t index)
{
    // The exit trace reads six words: frame, target, return address, a0, a1, stack pointer.
    static uint32_t words[6];
    const PsxFntraceRecord* ring = g_fntrace_ring;
    if (ring == nullptr) {
        std::fill(std::begin(words), std::end(words), 0u);
        return words;
    }
    const PsxFntraceRecord& r = ring[index];
    words[0] = r.frame;
    words[1] = r.pc;
    words[2] = r.ra;
    words[3] = r.a0;
    words[4] = r.a1;
    words[5] = r.sp;
    return words;
}

void savestate_setup(const LaunchValues& values, uint32_t bios_checksum)
{
    const PsxBiosBackend* own = ::psx_bios_bundled();
    const bool own_active = own != nullptr && ::psx_bios_active == own;
    const uint32_t own_wordsum = own != nullptr && own->image != nullptr ? own->image->image_wordsum : 0;
    savestate_set_disc_scope(values.discs.size() > 1 ? values.disc_number : 0);
    savestate_configure(values.memcard_dir.c_str(), bios_checksum, values.entry_pc, own_active ? "openbios" : "scph1001",
                        own_wordsum);
    // Rewind is inert in this build; its setters have nothing to take.
    savestate_set_cdrom_post_load(cdrom_accelerate_after_savestate);
    savestate_menu_front_install();  // before any load can finish
    // Replay digests split the port's state block where the port says its sections end.
    state_digest_register_sio_sections([](SioSnapshotSections* out) {
        sio_snapshot_section_ends(out);
        return 1;
    });
    savestate_stage_env_load_slot();
}

void gpu_vblank_clear_deferred_present() { ::gpu_vblank_clear_deferred_present(); }
// The command line's renderer over the layered one (the other layers reach the video settings
// once they are applied in full).
void video_setup(LaunchValues& values)
{
    if (values.cli.renderer >= 0) {
        g_video_renderer = values.cli.renderer;
    }
    video_choose_renderer(values.cli.netplay.enabled != 0);
}

// The players from their layered settings, then each pad port: a keyboard player is digital;
// developer input keeps port 1 connected without a device. With netplay the session's canonical
// pads instead (never in this build). The game's configuration gives the legacy pad switch.
void players_and_pads(LaunchValues& values)
{
    if (values.game != nullptr) {
        const KestravinV4::RuntimeConfig& rc = values.game->runtime;
        // The serial port's start-up clears it, so it is set here rather than with the layers.
        sio_set_legacy_cfg(rc.legacy_pad_config ? 1 : 0);
    }
    for (int i = 0; i < 2; ++i) {
        const LaunchValues::Player& p = values.players[i];
        player_input_configure(g_players[i], p.device.c_str(), p.mode, p.deadzone);
    }
    if (values.cli.netplay.enabled != 0) {
        sio_netplay_canonicalize_session_pads();
        return;
    }
    constexpr uint8_t kCentre = 0x80;
    const bool any = dev_any_input_enabled();
    for (int i = 0; i < 2; ++i) {
        const PlayerInput& p = g_players[i];
        bool connected = p.device != PLAYER_DEVICE_NONE || (i == 0 && any);
        int32_t mode = p.pad_mode;
        if (sio_pad_on_multitap(i) && !sio_get_multitap_analog()) {
            mode = PAD_MODE_DIGITAL;
        } else if (p.device == PLAYER_DEVICE_KEYBOARD) {
            connected = true;
            mode = PAD_MODE_DIGITAL;
        }
        sio_set_pad_connected(i, connected ? 1 : 0);
        sio_set_pad_analog(i, mode == PAD_MODE_ANALOG ? 1 : 0, kCentre, kCentre, kCentre, kCentre);
        sio_set_pad_config_capable(i, mode != PAD_MODE_DIGITAL ? 1 : 0);
    }
}
// The float shadow's setting before spu_init, which resets the shadow with it.
void spu_setup(LaunchValues& values)
{
    spu_shadow_set_enabled(values.audio_spu_hq ? 1 : 0);
    if (spu_shadow_enabled()) {
        psx_log("SPU float-shadow enabled (verified-enhancement)");
    }
    ::spu_init();
    sdl_audio_set_render(spu_render);
}
// Both ports from the layered folder and card paths; the game's configuration decides whether the
// other title's card workaround may run.
void memcard_init_slots(const LaunchValues& values)
{
    const std::string dir = values.memcard_dir.string();
    const std::string path1 = values.card1.string();
    const std::string path2 = values.card2.string();
    const MemcardSlotConfig slot1 = {path1.c_str(), values.card1_enabled ? 1 : 0};
    const MemcardSlotConfig slot2 = {path2.c_str(), values.card2_enabled ? 1 : 0};
    ::memcard_init_slots(dir.c_str(), &slot1, &slot2);
    sio_set_card_unstick_enabled(values.game != nullptr && values.game->runtime.yol_card_unstick ? 1 : 0);
}
uint32_t memcard_flush_all()
{
    uint32_t failed = 0;
    for (int port = 0; port < 2; ++port) {
        failed |= ::memcard_flush(port) != 0 ? 1u << port : 0u;
    }
    return failed;
}

bool frontend_bring_up(LaunchValues& values)
{
    const std::string& title = values.cli.window_title ? *values.cli.window_title : values.window_title;
    return video_frontend_bring_up(values.argv0, title.c_str());
}
void host_keymap_load(const char* config_ini) { ::host_keymap_load(config_ini); }

void gpu_set_vblank_callback(void (*fn)()) { ::gpu_set_vblank_callback(fn); }
void audio_close() { audio_output_shutdown(); }
void controllers_close()
{
    close_player(g_players[0]);
    close_player(g_players[1]);
}
void presentation_release() { ::presentation_release(); }

}  // namespace launch_steps
