/*
 * Takes one launch from the command line to the exit code. SDL_main gathers settings layer by
 * layer into a LaunchValues record, resolves the BIOS and the disc from it, resets what an earlier
 * launch in the process may have left, brings up memory, devices and front end, and then runs the
 * guest on a CPUState that lives in its own frame. Later steps read what earlier ones stored in
 * the record, so their order matters. Failures before the guest starts return 1, or 2 for a bad
 * command line; netplay requests are turned away just before the guest context is made.
 */
#include "frontend/launch.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "config/config_loader.h"
#include "config/game_options.h"
#include "coproc/gte.h"
#include "coproc/mdec.h"
#include "debug/debug_server.h"
#include "debug/device_trace.h"
#include "debug/parity_trace.h"
#include "frontend/bios_identify.h"
#include "frontend/bios_resolve.h"
#include "frontend/disc_mount.h"
#include "frontend/disc_resolve.h"
#include "frontend/host_frame.h"
#include "frontend/host_signals.h"
#include "frontend/launch_cli.h"
#include "frontend/launch_exit.h"
#include "frontend/launch_pending.h"
#include "frontend/overlay_setup.h"
#include "frontend/launch_steps.h"
#include "frontend/launch_settings.h"
#include "frontend/launch_values.h"
#include "frontend/netplay_front.h"
#include "frontend/runtime_paths.h"
#include "interp/dirty_ram_interp.h"
#include "mods/mod_plugins.h"
#include "mods/mod_runtime_launch.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/starvation_ring.h"
#include "runtime/core/timers.h"
#include "runtime/core/trap_neighbours.h"
#include "runtime/recompiled/bios_hle.h"
#include "runtime/recompiled/bios_hle_plan.h"
#include "runtime/recompiled/fntrace.h"
#include "runtime/recompiled/psx_bios_registry.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "savestate/psx_netplay.h"
#include "sio/sio.h"
#include "xlate/text_xlate.h"

namespace fs = std::filesystem;
using KestravinV4::GameConfig;

int g_headless = 0;
const char* g_active_config_path = nullptr;

namespace {

// Backs g_active_config_path, which points into this string; being static, it outlives the
// SDL_main call that sets it.
std::string s_active_config_path;
// Counts boots in this process. From 2 on a launch is logged as a rematch and leaves the exit
// handlers alone.
int s_emu_session = 0;

// A switch that decides when set at all, else leaves the layered value.
bool env_or(const char* name, bool layered)
{
    const char* value = psx_env_get(name);
    // Once the variable is set, the layered value no longer counts, whichever way the switch is
    // decided.
    return value ? psx_switch_decide(value, PsxSwitchRule::OnWhenSet) : layered;
}

// --- Steps with launch logic of their own. ---

bool setup_memcard_dir(LaunchValues& v)
{
    if (v.cli.memcard_dir) {
        fs::path dir(*v.cli.memcard_dir);
        if (!dir.is_absolute()) {
            // A relative directory counts from the program's folder, not the working directory:
            // with the program in /opt/k, "a/../saves" becomes /opt/k/saves.
            dir = v.program_dir / dir;
        }
        dir = dir.lexically_normal();
        v.memcard_dir = dir;
        // Card paths set by earlier layers are dropped, so they cannot point outside the directory
        // given on the command line.
        v.card1.clear();
        v.card2.clear();
        std::error_code ec;
        fs::create_directories(dir, ec);
        // A directory that already exists is no error; one that cannot be made ends the launch
        // here, before the guest has anything to save.
        if (ec) {
            psx_log_err("cannot create --memcard-dir %s: %s", dir.c_str(), ec.message().c_str());
            return false;
        }
        psx_log("CLI writable-state directory = %s", dir.c_str());
    }
    if (v.memcard_dir.empty()) {
        v.memcard_dir = v.program_dir;
    }
    return true;
}

OverlaySetupInputs overlay_setup_inputs(const KestravinV4::GameConfig& game, const LaunchValues& v)
{
    OverlaySetupInputs in;
    in.exe_dir = v.program_dir;
    in.project_dir = game.project_root;
    in.game_id = v.game_id;
    in.capture_history = game.runtime.overlay_capture_history;
    in.capture_persist_dir = game.runtime.overlay_capture_persist_dir;
    in.codegen_hash = KestravinV4::overlay_codegen_config_hash(game);
    in.native_block = game.runtime.overlay_native_block;
    in.backend = game.runtime.overlay_backend;
    // The present flags travel beside the values, so a command set to an empty string can be told
    // from one that was not set.
    in.cmd_present = game.runtime.overlay_autocompile_cmd.present;
    in.cmd = game.runtime.overlay_autocompile_cmd.value;
    in.cmd_tcc_present = game.runtime.overlay_autocompile_cmd_tcc.present;
    in.cmd_tcc = game.runtime.overlay_autocompile_cmd_tcc.value;
    in.game_toml = game.config_path;
    return in;
}

void setup_game_options(const LaunchValues& v, const fs::path& config_path)
{
    std::vector<KestravinV4::GameOption> options;
    try {
        options = KestravinV4::load_game_options(config_path.parent_path() / "game_options.toml");
    } catch (const std::exception& e) {
        // A file that cannot be loaded costs the options their persistence, not the launch: the
        // function returns nothing for the caller to act on.
        psx_log_err("game_options.toml ignored: %s", e.what());
        return;
    }
    if (options.empty()) {
        return;
    }
    // Parallel arrays, one entry per option in the same order, because game_options_configure
    // takes plain pointers and one count. A field added here must be pushed for every option, or
    // the indexes drift apart.
    std::vector<uint32_t> addrs;
    std::vector<uint8_t> sizes;
    std::vector<const char*> names;
    std::vector<int32_t> mins;
    std::vector<int32_t> maxs;
    for (const KestravinV4::GameOption& o : options) {
        addrs.push_back(o.addr);
        sizes.push_back(uint8_t(o.size));
        names.push_back(o.name.c_str());
        // Limits are held in 64 bits and clamped before narrowing: a minimum of -5000000000
        // becomes INT_MIN instead of wrapping to some other number. An option without a range gets
        // the full 32-bit span.
        mins.push_back(o.has_range ? int32_t(std::clamp<int64_t>(o.min, INT_MIN, INT_MAX)) : INT_MIN);
        maxs.push_back(o.has_range ? int32_t(std::clamp<int64_t>(o.max, INT_MIN, INT_MAX)) : INT_MAX);
    }
    // The file is named after the game, so games sharing a directory keep separate values: id
    // "abc" gives abc.options, no id gives game.options.
    const fs::path values = v.memcard_dir / ((v.game_id.empty() ? std::string("game") : v.game_id) + ".options");
    const int count = int(options.size());
    game_options_configure(values.c_str(), addrs.data(), sizes.data(), names.data(), mins.data(), maxs.data(),
                           count);
    psx_log("game options persistence armed (%d field(s)) -> %s", count, values.c_str());
}

// Netplay needs a transport this build does not have: every request ends the launch.
int refuse_netplay(const LaunchValues& v)
{
    // A copy, so the player and slot values settled below do not reach the launch record.
    NetplayConfig net = v.cli.netplay;
    bool verified = false;
    // Without a disc there is nothing to check; verified stays false and the next test refuses the
    // request.
    if (!v.disc_path.empty()) {
        const NetplayDiscCheck disc = launch_netplay_disc_check(v);
        if (!disc.policy_ok) {
            psx_log_err("netplay refused — disc mount not valid for online (%s)",
                        disc.reason.empty() ? "TOC fingerprint missing or policy failed" : disc.reason.c_str());
            return 1;
        }
        verified = disc.verified;
    }
    if (!verified) {
        psx_log_err("netplay refused — no verified disc TOC fingerprint (mount the supported .cue dump)");
        return 1;
    }
    if (net.bind[0] == '\0') {
        psx_log_err("netplay refused — empty bind (bind='%s' peer='%s' session=%u)", net.bind, net.peer,
                    net.session_id);
        return 1;
    }
    net.input_player = netplay_settle_input_player(net.input_player);
    net.slots = 2;
    const int rc = psx_netplay_start(&net);
    if (rc < 0) {
        psx_log_err("netplay start failed (%d) — built without kestravin-net, or bind/peer invalid (slot=%d "
                    "bind=%s peer=%s)",
                    rc, net.local_slot, net.bind, net.peer);
    }
    // Returned whatever psx_netplay_start answered, so the caller ends the launch in either case.
    return 1;
}

// Weighs what the settings ask for against what the BIOS image and the game can support, then
// configures the result. The wishes come from v, with the environment on top; the warnings tell
// which of them fell back to the real BIOS code.
void plan_bios_hle(const LaunchValues& v)
{
    // The id may be null, and printing null through %s is undefined, so an empty string stands in.
    const char* id = psx_bios_image.image_id ? psx_bios_image.image_id : "";
    PsxBiosHlePlanInput in{};
    in.hle = env_or("PSX_BIOS_HLE", v.bios_hle) ? 1 : 0;
    in.keep_intro = env_or("PSX_BIOS_HLE_KEEP_INTRO", v.bios_hle_keep_intro) ? 1 : 0;
    in.fast_boot = v.fast_boot ? 1 : 0;
    // An address of 0 means the image lacks that anchor, just as entry_pc 0 means no game entry is
    // known.
    in.has_event_anchor = psx_bios_image.deliver_event_ret != 0 ? 1 : 0;
    in.has_shell_entry = psx_bios_image.shell_entry_phys != 0 ? 1 : 0;
    in.has_game_entry = v.entry_pc != 0 ? 1 : 0;
    PsxBiosHlePlan plan{};
    psx_bios_hle_plan(&plan, &in);
    if (plan.warn_no_event_anchor) {
        psx_log("bios_hle kernel-call tier unavailable on %s (no DeliverEvent anchor); kernel calls stay LLE", id);
    }
    if (plan.warn_no_shell_entry) {
        psx_log("BIOS boot-skip unavailable on %s (no shell entry anchor); playing the real intro", id);
    }
    psx_bios_hle_configure(int(plan.event_tier), int(plan.boot_skip));
    psx_log("bios_backend=%s  bios_boot=%s  image=%s", psx_bios_hle_backend_name(),
            psx_bios_hle_boot_skip_enabled() ? "HLE (shell skipped)" : "LLE (real intro)", id);
}

// Returns the first config.ini found, the program folder's ahead of the working directory's, or
// null when neither exists. The pointer belongs to storage, which must stay alive and unchanged
// while it is used.
const char* hotkey_config_path(const LaunchValues& v, std::string& storage)
{
    std::error_code ec;
    for (const fs::path& p : {v.program_dir / "config.ini", fs::path("config.ini")}) {
        // With an error code passed, a path that cannot be examined counts as not found instead of
        // throwing.
        if (fs::is_regular_file(p, ec)) {
            storage = p.string();
            return storage.c_str();
        }
    }
    return nullptr;
}

void flush_memcards_at_exit() { launch_steps::memcard_flush_all(); }
void save_game_options_at_exit() { game_options_save_now(); }

}  // namespace

// Puts the launch globals back to their starting values, so that the next SDL_main in the process
// counts as session 1 and not as a rematch.
void launch_reset_for_test()
{
    // The session count drives both the rematch wording and the registration of exit handlers.
    s_emu_session = 0;
    s_active_config_path.clear();
    g_active_config_path = nullptr;
    g_headless = 0;
}

extern "C" int SDL_main(int argc, char* argv[])
{
    // 1. Line-buffered output; the first line tells that the program started at all.
    std::setvbuf(stdout, nullptr, _IOLBF, 512);
    std::setvbuf(stderr, nullptr, _IOLBF, 512);
    std::fputs("kestravin: main() entered\n", stderr);
    std::fflush(stderr);

    // 2. Signals before any thread exists.
    host_signals_start();

    // 3-4. Netplay record, command line, headless.
    LaunchValues v;
    // argc may be 0, and then argv[0] is null or absent; the path searches below receive null
    // instead.
    v.argv0 = argc > 0 ? argv[0] : nullptr;
    // Defaults first, then the environment, and both before the parser is given v.cli: values laid
    // down later replace earlier ones.
    psx_netplay_config_defaults(&v.cli.netplay);
    psx_netplay_apply_env(&v.cli.netplay);
    std::string cli_error;
    switch (launch_parse_command_line(argc, argv, v.cli, &cli_error)) {
    case LaunchCliResult::Run: break;
    // Help is a success and goes to stdout, so it can be piped; a bad option returns 2, which
    // tells it apart from the 1 of a failed launch.
    case LaunchCliResult::Help: std::fputs(launch_usage_text(), stdout); return 0;
    case LaunchCliResult::Error: psx_log_err("%s (kestravin --help lists the options)", cli_error.c_str()); return 2;
    }
    // Crash and exit handlers once a run is asked for: --help and a mistyped option leave the
    // folder as it was, without a last-run report.
    launch_steps::crash_handlers_install();
    if (v.cli.headless) {
        g_headless = 1;
    }

    // 5. Game configuration in effect.
    fs::path config_path;
    if (v.cli.game_path) {
        config_path = *v.cli.game_path;
        if (!config_path.is_absolute()) {
            const fs::path found = resolve_existing_runtime_path(v.cli.game_path->c_str(), v.argv0);
            // When the search finds nothing, the path stays as given, so a load error names what
            // the user typed.
            if (!found.empty()) {
                config_path = found;
            }
        }
    } else {
        // An empty result is allowed: with no game.toml the launch goes on without a game, and the
        // steps that need one are skipped.
        config_path = resolve_existing_runtime_path("game.toml", v.argv0);
    }
    s_active_config_path = config_path.string();
    g_active_config_path = config_path.empty() ? nullptr : s_active_config_path.c_str();

    // 6. Built-in defaults.
    v.program_dir = exe_dir_from_argv(v.argv0);
    v.bios_path = v.cli.bios_path;
    v.bios_explicit = v.cli.bios_explicit;

    // 7-8. game.toml.
    std::optional<GameConfig> game;
    // game stays empty if there is no configuration, and later steps test it before using it. A
    // configuration that exists but does not load ends the launch, rather than booting with half
    // its settings.
    if (!config_path.empty()) {
        try {
            game = KestravinV4::load_game_config(config_path);
        } catch (const std::exception& e) {
            // Found by the search rather than given: no option to name.
            psx_log_err(v.cli.game_path ? "failed to load --game %s: %s" : "failed to load %s: %s",
                        config_path.c_str(), e.what());
            return 1;
        }
        launch_apply_game_layer(*game, v);
        psx_log("loaded game config %s (%s, %s)", config_path.c_str(), game->name.c_str(), game->id.c_str());
    }
    // Comes after the game layer, which may fill in the name, and before the BIOS is resolved
    // below.
    bios_resolve_set_game_name(v.game_name);

    // 9-10. settings.toml, then the environment.
    launch_apply_settings_file(v.program_dir / "settings.toml", v);
    launch_apply_mod_clamps_and_env(v);

    // 11-12. Writable-state directory and game options.
    if (!setup_memcard_dir(v)) {
        return 1;
    }
    // Needs the directory settled just above, and a loaded game, since game_options.toml is looked
    // for beside its configuration.
    if (game) {
        setup_game_options(v, config_path);
    }

    // 13-18. Mods, overlay cache, plugins, language.
    const bool netplay = v.cli.netplay.enabled != 0;
    std::string error;
    // A failure here is only logged; mods stop the launch when they cannot be committed, or
    // cleared for netplay.
    if (!KestravinV4::mod_runtime_initialize(v.program_dir / "mods", v.game_id, v.entry_pc, v.game_exe, &error)) {
        psx_log_err("mods unavailable: %s", error.c_str());
    }
    // The test for a game comes first because the setup inputs are read from it; without one, or
    // with the cache switched off, the setup is not called at all.
    if (game && game->runtime.overlay_cache && !overlay_setup_on_thread(overlay_setup_inputs(*game, v), &error)) {
        psx_log_err("overlay cache init failed: %s", error.c_str());
        return 1;
    }
    // Exactly one of the next two steps runs: a local launch commits the selected mods against the
    // configured disc, a netplay launch clears them.
    if (!netplay && !KestravinV4::mod_runtime_commit(v.configured_disc, &error)) {
        psx_log_err("cannot launch with selected mods: %s", error.c_str());
        return 1;
    }
    if (netplay && !KestravinV4::mod_runtime_clear_for_netplay(&error)) {
        psx_log_err("cannot clear mods for netplay: %s", error.c_str());
        return 1;
    }
    // Order matters from here to the read-back: mod-owned values are reset before the plugins are
    // activated, and v takes up the results only after the netplay aspect has been applied as
    // well.
    launch_reset_mod_owned(v);
    mod_runtime_activate_plugins();
    apply_netplay_local_viewport_aspect(netplay ? 1 : 0);
    launch_read_back_plugins(v);
    // Follows the read-back, so the language is taken from v after the plugins have had their
    // turn.
    text_xlate_set_language(v.language.c_str());

    // 19. BIOS.
    const fs::path bios = resolve_bios_for_runtime(v.bios_path.c_str(), v.argv0, v.bios_explicit);
    if (bios.empty()) {
        psx_log_err("no BIOS selected; exiting.");
        return 1;
    }
    // From here on the record holds the resolved path, which is the one validated and loaded
    // below.
    v.bios_path = bios.string();

    // 20-21. Disc.
    if (game || v.cli.disc_path || !v.configured_disc.empty()) {
        v.disc_path = resolve_disc_for_runtime(v.configured_disc, v.cli.disc_path ? v.cli.disc_path->c_str() : nullptr,
                                               v.game_id, v.argv0)
                          .string();
    }
    // A game cannot do without a disc, whereas a launch without a game goes on with an empty path.
    if (game && v.disc_path.empty()) {
        psx_log_err("no disc image selected; exiting.");
        return 1;
    }
    // Only the path to mount switches to the mods' disc; disc_path keeps the stock image, which
    // the netplay check and the failed-boot watch go by.
    const std::string effective = KestravinV4::mod_runtime_effective_disc_path().string();
    if (!effective.empty()) {
        psx_log("stock disc remains %s; mounting private mod cache %s", v.disc_path.c_str(), effective.c_str());
        v.mount_disc_path = effective;
    } else {
        v.mount_disc_path = v.disc_path;
    }

    // 22-23. Boot.
    ++s_emu_session;
    const char* rematch = s_emu_session >= 2 ? " (rematch)" : "";
    psx_rt_log("loading BIOS from %s%s", v.bios_path.c_str(), rematch);
    // These globals outlive a launch. In a second one, cycle counts, frame counts or call depths
    // left from the first would otherwise carry over into the new guest.
    psx_cycles_reset_for_boot();
    starvation_ring_reset();
    host_frame_reset_for_boot();
    launch_steps::gpu_vblank_clear_deferred_present();
    psx_netplay_cold_reset();
    s_frame_count = 0;
    g_debug_current_func_addr = 0;
    g_debug_last_store_pc = 0;
    g_call_unit_depth = 0;
    g_psx_dispatch_depth = 0;

    // 24-25. The BIOS once more, just before its ROM is loaded.
    if (!validate_bios_for_launch(v.bios_path)) {
        psx_log_err("BIOS activate failed for %s%s", v.bios_path.c_str(), rematch);
        return 1;
    }
    if (s_emu_session >= 2) {
        psx_log("rematch BIOS activated id=%s bundled=%d deliver_event_ret=0x%x shell_entry=0x%x",
                psx_bios_image.image_id ? psx_bios_image.image_id : "", int(psx_bios_image.bundled),
                psx_bios_image.deliver_event_ret, psx_bios_image.shell_entry_phys);
    }
    // The BIOS checksum asked for further down is that of the ROM loaded here, so memory has to
    // come up first.
    memory_init(v.bios_path.c_str());

    // 26-36. Devices in their fixed order. The GTE has no state of its own outside the context;
    // it only joins the boot-state loader.
    gte_init();
    launch_steps::video_setup(v);
    dma_init();
    mdec_init();
    timers_init();
    interrupts_init();
    sio_init();
    psx_event_step_conservative_env_init();
    launch_steps::players_and_pads(v);
    launch_steps::spu_setup(v);
    // A failed mount ends the launch before the memory card slots, exit handlers and front end are
    // set up.
    if (!launch_mount_disc(v)) {
        return 1;
    }
    launch_steps::memcard_init_slots(v);

    // 37. Exit handlers run in reverse: game options are saved first, memory cards flushed second.
    if (s_emu_session == 1) {
        std::atexit(flush_memcards_at_exit);
        std::atexit(save_game_options_at_exit);
        launch_steps::freeze_heartbeat_start("psx-runtime");
    }
    // An entry of 0 means that no game program is known; function tracing gets no range then, and
    // save states are not set up below.
    if (v.entry_pc != 0) {
        fntrace_set_game_range(v.entry_pc);
    }

    // 39-40. Front end; netplay.
    if (!launch_steps::frontend_bring_up(v)) {
        return 1;
    }
    launch_steps::gpu_set_vblank_callback(sdl_vblank_present);
    // The front end is already up at this point, but the guest context is not yet made, so there
    // are no pointers into it to take back.
    if (netplay) {
        return refuse_netplay(v);
    }

    // 41-43. The guest context, BIOS high-level emulation, reset vector.
    CPUState ctx;
    psx_cpu_state_init(&ctx);
    psx_icache_reset();
    // Waits until the BIOS is activated and the game's entry is settled, since the plan depends on
    // both.
    plan_bios_hle(v);
    // The guest starts where the hardware would after a reset, with the status register at its
    // reset value; the BIOS goes on from there.
    ctx.pc = PSX_RESET_VECTOR;
    ctx.cop0[PSX_COP0_SR] = PSX_SR_AT_RESET;

    // 44-46. Hotkeys, save states, bindings of the context.
    std::string config_ini;
    // config_ini is declared outside the call because the path handed over points into it.
    launch_steps::host_keymap_load(hotkey_config_path(v, config_ini));
    if (v.entry_pc != 0) {
        launch_steps::savestate_setup(v, memory_get_bios_checksum());
    }
    psx_netplay_bind_guest_saves();
    // Memory and interrupts work on the guest's own COP0 registers through these pointers, so ctx
    // must stay in place until they are cleared at the end.
    memory_set_sr_ptr(&ctx.cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&ctx.cop0[PSX_COP0_CAUSE]);
    debug_server_set_cpu(&ctx);
    psx_netplay_bind_cpu(&ctx);
    launch_pending::psx_selfcheck_init(&ctx, memory_get_bios_checksum(), v.entry_pc);

    // 47-48. What runs, and the traces.
    psx_rt_log("executing from PC=0x%08X", ctx.pc);
    psx_log("thread scheduler = %s (PSX_HLE_SCHEDULER)",
            psx_hle_scheduler_enabled() ? "HLE (deterministic TCB)" : "LLE (host fibers)");
    std::fflush(stdout);
    // Read at each launch, not cached: they are asked once per launch.
    const bool parity = psx_switch_decide(psx_env_get("PSX_PARITY_TRACE"), PsxSwitchRule::OnWhenSet);
    const bool devtrace = psx_switch_decide(psx_env_get("PSX_DEVTRACE"), PsxSwitchRule::OnWhenSet);
    if (parity) {
        parity_trace_setup_from_env();
    }
    // Either switch arms the device trace. If its ring cannot be allocated the run goes on without
    // it, since the trace only observes.
    if (parity || devtrace) {
        if (device_trace_arm(1)) {
            psx_log("device-event trace ARMED");
        } else {
            psx_log_err("device-event trace could not be armed (no memory for its ring)");
        }
    }

    // 49-50. The guest, until its top-level dispatch returns (or a stop is asked for before it
    // starts); then the exit trace and the teardown. A BIOS that finds no program to start on the
    // disc ends the run from inside the guest, as a failed boot.
    launch_exit_set_guest_context(&ctx);
    launch_watch_for_failed_boot(v.disc_path);
    // A stop request that arrived during the setup skips the guest, yet the finish and the
    // clearing of pointers still take place.
    if (!host_stop_requested()) {
        launch_steps::psx_scheduler_run(&ctx);
    }
    launch_exit_set_guest_context(nullptr);
    // Runs while the pointers into ctx are still set, so the teardown can look at the guest's
    // final state; they are cleared afterwards.
    const int code = launch_finish_run(&ctx);
    // The context ends with this frame: nothing may go on pointing into it.
    memory_set_sr_ptr(nullptr);
    psx_irq_set_cause_ptr(nullptr);
    debug_server_set_cpu(nullptr);
    psx_netplay_bind_cpu(nullptr);
    return code;
}
