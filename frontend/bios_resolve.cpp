/*
 * Turns a named file, a remembered choice or a file dialog into the path of one BIOS image whose
 * backend has been activated. resolve_bios_for_runtime picks the source; resolve_bios_path only
 * searches for a name and checks no contents, so its result still has to pass identification. The
 * permission for the build's own image and the game name are read at the time of the call, so both
 * must be set before it.
 */
#include "frontend/bios_resolve.h"

#include <cstring>
#include <sstream>
#include <vector>

#include "frontend/bios_identify.h"
#include "frontend/bios_rom_lookup.h"
#include "frontend/host_dialogs.h"
#include "frontend/launch.h"
#include "frontend/launch_steps.h"
#include "frontend/runtime_paths.h"
#include "platform/file_io.h"
#include "runtime/core/psx_log.h"
#include "runtime/recompiled/psx_bios_registry.h"

namespace fs = std::filesystem;

namespace {

bool s_openbios_allowed = true;
std::string s_picker_game_name = "Kestravin";
constexpr const char* s_bundled_bios_rel = "bios/openbios.bin";

// The build's own image from beside the executable, activated; empty after "Bundled BIOS
// Missing". A wrong file there is "missing" too: it is never offered as a mismatch.
fs::path take_own_image(const PsxBiosBackend* own, const char* argv0)
{
    // The search may return a path that does not exist, hence the existence test. Comparing with
    // `own` also refuses a valid image of another backend, and activation comes last so that it
    // runs only for the right file.
    const fs::path path = resolve_bios_path(s_bundled_bios_rel, argv0);
    if (!path.empty() && runtime_path_exists(path) && bios_backend_for_file(path, nullptr, nullptr) == own &&
        launch_steps::psx_bios_activate(own)) {
        return path;
    }
    // The image and its id may both be null; the message then shows empty parentheses.
    const char* id = own->image && own->image->image_id ? own->image->image_id : "";
    launcher_warning("Bundled BIOS Missing",
                     std::string("This build ships its own BIOS (") + id +
                         "), but the bundled image is missing or does not match.\n\nExpected next to "
                         "the executable:\n" +
                         s_bundled_bios_rel +
                         "\n\nReinstall or rebuild.");
    return {};
}

fs::path first_run_picker(const char* argv0)
{
    const std::string& g = s_picker_game_name;
    const std::string a = bios_accepted_images();
    launch_notice(HostBoxIcon::Information, (g + " — PlayStation BIOS needed").c_str(),
                  g + " requires a PlayStation BIOS.\n\nStep 1 of 2 — PlayStation BIOS\n\nIn the next "
                      "window, select your PlayStation BIOS dump. This build requires the exact image it "
                      "was compiled from: " +
                      a +
                      ". Usually named SCPH1001.BIN and exactly 512 KB. Dump from your own console or "
                      "otherwise legally obtain it.\n\n(This is NOT the game disc — that is asked for "
                      "next.)");
    const std::string title = g + " — Step 1 of 2: select PlayStation BIOS (" + a + ")";
    const std::vector<PickerFilter> filters = {{"PlayStation BIOS (*.bin)", "*.bin"},
                                               {"All Files (*.*)", "*.*"}};
    // Asks again until a file is accepted or the dialog gives none. A rejected file is not
    // remembered, because bios.cfg is written only after validation.
    for (;;) {
        fs::path picked;
        if (!pick_runtime_file(title, filters, picked, "--bios")) {
            return {};
        }
        if (validate_bios_for_launch(picked)) {
            write_cached_path(argv0, "bios.cfg", picked);
            return picked;
        }
    }
}

}  // namespace

void bios_resolve_set_own_image_allowed(bool allowed) { s_openbios_allowed = allowed; }

void bios_resolve_set_game_name(const std::string& name)
{
    if (!name.empty()) {
        s_picker_game_name = name;
    }
}

const std::string& picker_game_name() { return s_picker_game_name; }

void bios_resolve_reset_for_test()
{
    s_openbios_allowed = true;
    s_picker_game_name = "Kestravin";
}

fs::path resolve_bios_for_runtime(const char* text, const char* argv0, bool explicit_choice)
{
    // The own image counts only when the build has one and the game allows it; `own` alone may be
    // non-null while its use is forbidden.
    const PsxBiosBackend* own = launch_steps::psx_bios_bundled();
    const bool use_own = own && s_openbios_allowed;
    // With nothing to select, the named file and bios.cfg are not even looked at.
    if (!launch_steps::psx_bios_has_selectable() && use_own) {
        return take_own_image(own, argv0);
    }
    fs::path candidate;
    // An explicit name shuts out bios.cfg: if that file is not found, the remembered choice is not
    // tried and control goes on to the own image or the picker. Text that is only the built-in
    // default is ignored here.
    if (text && *text && explicit_choice) {
        candidate = resolve_bios_path(text, argv0);
    } else {
        const fs::path cached = read_cached_path(argv0, "bios.cfg");
        if (!cached.empty() && runtime_path_exists(cached)) {
            candidate = cached;
        }
    }
    if (!candidate.empty() && runtime_path_exists(candidate)) {
        if (validate_bios_for_launch(candidate)) {
            return candidate;
        }
        // A rejected explicit or remembered image never leads to the picker.
        return use_own ? take_own_image(own, argv0) : fs::path();
    }
    if (use_own) {
        return take_own_image(own, argv0);
    }
    // An empty registry means that no picked file could be accepted, so the picker would ask
    // forever; this test has to come before it.
    if (launch_steps::psx_bios_registry_count() == 0) {
        launcher_warning("Setup host — finish Generate & rebuild",
                         "This executable is the first-run setup host (no game/BIOS code linked).\n\n"
                         "Use Generate & rebuild in the launcher. After that succeeds, open this same "
                         "shortcut again — it starts the game from build-release/ (where bios/, mods/, "
                         "and settings live).\n\nOr run build-release/<game>.exe directly.");
        return {};
    }
    return first_run_picker(argv0);
}

// The order of the steps is the priority: an exact hit beats a token match, and places near the
// executable come after the path as given. Only the last fallbacks return a path that was not
// found.
fs::path resolve_bios_path(const char* text, const char* argv0)
{
    if (!text || !*text) {
        return {};
    }
    const fs::path p(text);
    if (runtime_path_exists(p)) {
        return absolute_or_same(p);
    }
    // The lookup returns its argument unchanged when it finds nothing, so a different path means a
    // hit.
    const fs::path r = KestravinV4::resolve_bios_rom(p);
    if (r != p) {
        return absolute_or_same(r);
    }
    // Joining a directory with an absolute path yields just that path, so the searches below could
    // add nothing.
    if (p.is_absolute()) {
        return p;
    }
    const fs::path exe_dir = exe_dir_from_argv(argv0);
    if (const fs::path u = find_upward(exe_dir, p); !u.empty()) {
        return u / p;
    }
    // Tries the token lookup in each directory from the executable's up to the root: for /opt/game
    // these are /opt/game, /opt and /. The root is its own parent on some platforms and has none
    // on others, so both tests are needed to end the loop.
    for (fs::path d = absolute_or_same(exe_dir);; d = d.parent_path()) {
        const fs::path joined = d / p;
        const fs::path hit = KestravinV4::resolve_bios_rom(joined);
        if (hit != joined && runtime_path_exists(hit)) {
            return hit;
        }
        if (!d.has_parent_path() || d.parent_path() == d) {
            break;
        }
    }
    const fs::path q = fs::path("kestravin-v4") / p;
    if (const fs::path u = find_upward(exe_dir, q); !u.empty()) {
        return u / q;
    }
    return p;
}

fs::path read_cached_path(const char* argv0, const char* name)
{
    std::string text;
    if (file_io_read_regular(exe_dir_from_argv(argv0) / name, FILE_IO_TEXT_MAX_BYTES, text) !=
        FileReadResult::Ok) {
        return {};
    }
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line)) {
        return {};
    }
    // getline already removed the line feed; this drops the carriage return of a file saved with
    // CRLF, which would otherwise become part of the path.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    // A blank first line gives an empty path, which callers take as no remembered choice.
    return fs::path(line);
}

void write_cached_path(const char* argv0, const char* name, const fs::path& path)
{
    const fs::path file = exe_dir_from_argv(argv0) / name;
    int err = 0;
    if (!file_io_write_atomic(file, path.string() + "\n", &err)) {
        psx_log_err("could not remember the choice in %s: %s", file.c_str(), std::strerror(err));
    }
}
