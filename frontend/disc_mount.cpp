/*
 * Puts the chosen disc into the emulated drive and derives the launch state that depends on it.
 * Mounting goes first and can end the launch; after it the selected image is identified, and its
 * region sets the drive's licence letters and, for PAL, the frame timing that pacing reads. An
 * empty drive is a valid outcome and still gets the later setup steps. The netplay check mounts
 * nothing: it identifies the image against the game's expectations and passes the fingerprint to
 * the lobby.
 */
#include "frontend/disc_mount.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include "cdrom/cdrom.h"
#include "cdrom/disc_identity.h"
#include "cdrom/disc_path.h"
#include "cdrom/iso_reader.h"
#include "config/config_loader.h"
#include "frontend/disc_resolve.h"
#include "frontend/frame_pacing.h"
#include "frontend/host_dialogs.h"
#include "frontend/launch_settings.h"
#include "frontend/launch_values.h"
#include "frontend/load_accel_setup.h"
#include "frontend/runtime_paths.h"
#include "frontend/text_guard_arm.h"
#include "mods/mod_runtime.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_log.h"
#include "savestate/psx_lobby_client.h"

namespace {

// `why`: what the image reader found wrong, when it said more than "no".
std::string not_mounted_text(const std::string& disc, const KestravinV4::DiscPathResolution& r,
                             const std::string& why)
{
    std::string text =
        "The disc image was found and verified, but the CD-ROM drive could not mount it, so the game would boot "
        "with an empty drive.\n\nSelected:\n" +
        disc;
    // Shown only when resolution redirected the selection, for example from a data file to its cue
    // sheet.
    if (!r.mount_path.empty() && r.mount_path != disc) {
        text += "\nMounted as:\n" + r.mount_path.string();
    }
    if (!r.note.empty()) {
        text += "\n\n" + r.note;
    }
    // The resolver's note and the reader's error can be the same sentence, which is then printed
    // once.
    if (!why.empty() && why != r.note) {
        text += "\n\n" + why;
    }
    return text + "\n\nIf this is a .cue, check that every FILE line it names exists next to it; selecting the .bin "
                  "directly also works.";
}

// The letters the drive reports in GetID's licence string; the BIOS compares them with its own
// region. An unknown region keeps the drive's current letters.
const char* scex_for_region(const std::string& region)
{
    if (region == "PAL") {
        return "SCEE";
    }
    if (region == "NTSC-J") {
        return "SCEI";
    }
    if (region == "NTSC-U") {
        return "SCEA";
    }
    return nullptr;
}

}  // namespace

bool launch_mount_disc(LaunchValues& v)
{
    const std::string& disc = v.mount_disc_path;
    if (disc.empty()) {
        // No disc was asked for, so the has-disc test below is skipped and an empty drive does not
        // count as a failure.
        cdrom_init(nullptr);
    } else {
        // The drive mounts what identification looks at: a data file's own cue sheet when it has a
        // usable one, so that its audio tracks are there too.
        const KestravinV4::DiscPathResolution r = KestravinV4::resolve_disc_path(disc);
        const std::string mount = r.mount_path.empty() ? disc : r.mount_path.string();
        cdrom_init(mount.c_str());
        if (!cdrom_has_disc()) {
            // The drive only answers yes or no, so the same path is opened a second time just to
            // obtain the reader's error text.
            PS1::ISOReader probe;
            probe.Open(mount);
            launcher_warning("Disc Could Not Be Mounted", not_mounted_text(disc, r, probe.LastError()));
            return false;
        }
    }
    launch_register_warm_cd_routes(v);

    if (!disc.empty()) {
        const KestravinV4::GameConfig* game = v.game;
        const KestravinV4::DiscIdentity id = KestravinV4::identify_disc(
            disc, expected_serial_for_disc(disc, v.game_id), game ? game->disc_crc : 0, game && game->has_disc_crc,
            false);
        cdrom_set_disc_scex(scex_for_region(id.region));
        // The three values change together: cycles per guest frame, the guest's own period and the
        // period the host paces to. Other regions leave them as they are. Setting the last one
        // drops an earlier match to the panel until the display is probed again.
        if (id.region == "PAL") {
            vblank_cycles = PSX_CYCLES_PER_PAL_FRAME;
            g_guest_frame_period_ms = GUEST_FRAME_PERIOD_PAL_MS;
            g_frame_period_ms = GUEST_FRAME_PERIOD_PAL_MS;
        }
        if (!id.region.empty()) {
            psx_log("disc region %s (serial %s)", id.region.c_str(), id.serial.c_str());
        }
    }
    if (v.game) {
        arm_text_image_guard(v.game_exe.string(), v.load_address, disc);
    }
    mod_runtime_enable_disc_patches();
    launch_disc_speed_setup(v);
    return true;
}

NetplayDiscCheck launch_netplay_disc_check(const LaunchValues& v)
{
    KestravinV4::NetplayDiscExpect expect;
    if (const KestravinV4::GameConfig* game = v.game) {
        expect.require_cue = game->require_cue;
        expect.required_tracks = game->required_tracks;
        expect.check_leadout = game->has_required_leadout_lba;
        expect.required_leadout_lba = uint32_t(game->required_leadout_lba);
        expect.required_disc_fp = game->required_disc_fp;
        // A game of several discs names each disc's fingerprint beside it in its disc list.
        const std::string stem = uppercase_ascii(std::filesystem::path(v.disc_path).stem().string());
        // Pairs are compared up to the shorter list, by upper-cased stem, so Game2.bin matches a
        // listed Game2.cue. With fingerprints {"", "ab12"} the second disc expects "ab12", while
        // the first keeps the game-wide value set above.
        const size_t n = std::min(game->discs.size(), game->required_disc_fps.size());
        for (size_t k = 0; k < n; ++k) {
            if (!game->required_disc_fps[k].empty() && uppercase_ascii(game->discs[k].stem().string()) == stem) {
                expect.required_disc_fp = game->required_disc_fps[k];
            }
        }
    }
    const KestravinV4::DiscIdentity id = KestravinV4::identify_disc(
        v.disc_path, expected_serial_for_disc(v.disc_path, v.game_id), 0, false, false, expect);
    // Called whatever the policy decided; without a fingerprint the lobby receives an empty
    // string.
    psx_lobby_set_disc_fp(id.toc_fingerprint.c_str());
    NetplayDiscCheck check;
    check.policy_ok = id.netplay_ok;
    check.verified = id.netplay_ok && !id.toc_fingerprint.empty();
    check.reason = id.netplay_message;
    return check;
}
