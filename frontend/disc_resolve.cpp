/*
 * Takes each candidate disc through the same steps: normalise the path, then identify the image
 * and warn about what is wrong with it. A command-line disc is final, while a configured or
 * remembered one that fails gives way to the next source. The picker comes last, repeats until an
 * image is accepted or the user cancels, and is the one place that writes disc.cfg. Validation
 * looks up the expected serial in the shared table, so the table has to be filled before a disc is
 * resolved.
 */
#include "frontend/disc_resolve.h"


#include "cdrom/disc_identity.h"
#include "frontend/bios_resolve.h"
#include "frontend/host_dialogs.h"
#include "frontend/runtime_paths.h"

namespace fs = std::filesystem;

std::unordered_map<std::string, std::string> g_disc_serials;

namespace {

std::string stem_key(const fs::path& path) { return uppercase_ascii(path.stem().string()); }

// A candidate to validate at all; an error while asking counts as "does not exist".
bool usable(const fs::path& p) { return !p.empty() && runtime_path_exists(p); }

fs::path first_run_picker(const std::string& game_id, const char* argv0)
{
    const std::string& g = picker_game_name();
    launch_notice(HostBoxIcon::Information, (g + " — game disc image needed").c_str(),
                  "Step 2 of 2 — game disc image\n\nIn the next window, select your " + g +
                      (game_id.empty() ? std::string() : " (" + game_id + ")") +
                      " disc image ripped from your own disc.\n\nAccepted formats: .cue (preferred, with its "
                      ".bin next to it), .bin, .img, .iso, .car (Steam), or .chd.\n\n(This is NOT the BIOS — "
                      "the BIOS was already chosen.)");
    const std::string title =
        g + " — Step 2 of 2: select " + g + " disc image (.cue / .bin / .img / .iso / .car / .chd)";
    const std::vector<PickerFilter> filters = {
        {"PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd)", "*.cue;*.bin;*.img;*.iso;*.car;*.chd"},
        {"All Files (*.*)", "*.*"}};
    // A refused image has already shown its own message box, so the loop just opens the picker
    // again; a failed or cancelled pick ends it with an empty path.
    for (;;) {
        fs::path picked;
        if (!pick_runtime_file(title, filters, picked, "--disc")) {
            return {};
        }
        const fs::path disc = normalize_disc_path_for_launch(picked);
        if (validate_disc_for_launch(disc, game_id)) {
            // Stored after validation and in normalised form, so a picked Game.cue is remembered
            // as Game.bin when that file exists.
            write_cached_path(argv0, "disc.cfg", disc);
            return disc;
        }
    }
}

}  // namespace

void disc_serials_fill(const std::vector<fs::path>& discs, const std::vector<std::string>& serials)
{
    g_disc_serials.clear();
    for (size_t i = 0; i < discs.size() && i < serials.size(); ++i) {
        if (!serials[i].empty()) {
            g_disc_serials[stem_key(discs[i])] = serials[i];
        }
    }
}

std::string expected_serial_for_disc(const fs::path& disc_path, const std::string& fallback)
{
    if (g_disc_serials.empty()) {
        return fallback;
    }
    const auto it = g_disc_serials.find(stem_key(disc_path));
    // A filled table never uses the fallback: with one entry for GAME1, Game2.bin gets an empty
    // serial and validation skips the serial test instead of comparing with the game ID.
    return it == g_disc_serials.end() ? std::string() : it->second;
}

fs::path normalize_disc_path_for_launch(const fs::path& path)
{
    const fs::path abs = absolute_or_same(path);
    if (uppercase_ascii(abs.extension().string()) != ".CUE") {
        return abs;
    }
    // Both spellings are tried because file systems may be case-sensitive. A sheet whose data
    // files have other names, such as Game (Track 1).bin, finds neither and stays the cue sheet
    // itself.
    for (const char* ext : {".bin", ".BIN"}) {
        fs::path data = abs;
        data.replace_extension(ext);
        if (runtime_path_exists(data)) {
            return absolute_or_same(data);
        }
    }
    return abs;
}

bool validate_disc_for_launch(const fs::path& disc_path, const std::string& game_id)
{
    const std::string expected = expected_serial_for_disc(disc_path, game_id);
    const KestravinV4::DiscIdentity id = KestravinV4::identify_disc(disc_path, expected, 0, false, false);
    const bool serial_ok = expected.empty() || id.serial_match;
    std::string message = id.message;
    // Supplies a text only when identification gave none, so that the warning below does not start
    // with an empty explanation.
    if (id.opened && id.iso_header && !serial_ok && message.empty()) {
        message = "The disc header is readable, but it does not contain the expected game ID " +
                  uppercase_ascii(expected) + " in the early disc metadata.";
    }
    if (!id.opened) {
        launcher_warning("Disc Image Not Found", message + "\n\nSelected path:\n" + disc_path.string());
        return false;
    }
    if (!id.iso_header || !serial_ok) {
        launcher_warning("Disc Image Warning",
                         message + "\n\nThis may be the wrong game or a corrupt image. The runtime will try to run "
                                   "it anyway.");
    }
    return true;
}

fs::path resolve_disc_for_runtime(const std::string& configured, const char* cli_disc, const std::string& game_id,
                                  const char* argv0)
{
    // An empty argument counts as not given. Otherwise there is no separate existence test:
    // validation reports an image it cannot open, and the empty result keeps the configured disc
    // from being booted in its place.
    if (cli_disc && *cli_disc) {
        const fs::path disc = normalize_disc_path_for_launch(cli_disc);
        return validate_disc_for_launch(disc, game_id) ? disc : fs::path();
    }
    if (!configured.empty()) {
        // Paths here have no root name, so every configured path is asked for; an absolute one
        // is only checked.
        fs::path p(configured);
        const fs::path found = resolve_existing_runtime_path(configured.c_str(), argv0);
        if (!found.empty()) {
            p = found;
        }
        const fs::path disc = normalize_disc_path_for_launch(p);
        // The existence test comes first, so a configured file that has gone missing moves on to
        // the next source without a message box; the same holds for the remembered one below.
        if (usable(disc) && validate_disc_for_launch(disc, game_id)) {
            return disc;
        }
    }
    const fs::path remembered = read_cached_path(argv0, "disc.cfg");
    if (!remembered.empty()) {
        const fs::path disc = normalize_disc_path_for_launch(remembered);
        if (usable(disc) && validate_disc_for_launch(disc, game_id)) {
            return disc;
        }
    }
    return first_run_picker(game_id, argv0);
}
