// The demo's mod package (the one the build made for the tests' short disc) installed with the
// program's archive installer into the mods folder beside a copy of the program, and turned on or
// off the way a user does it: by writing the mods folder's state.toml.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "mods/mod_package_manager.h"

namespace demo_mod_test {

inline constexpr const char* kPackage = "kestravin.demo-mod";

struct Features {
    bool panel_colour = false;
    bool short_scene = false;
    bool bezel = false;
};

// Installs the package into `<program_dir>/mods` and writes its state.toml; the bezel's artwork is
// the picture the package ships. False with `error` set when the installer refuses the archive.
inline bool install_demo_mod(const std::filesystem::path& program_dir, const Features& on, std::string* error)
{
    const std::filesystem::path mods = program_dir / "mods";
    KestravinV4::ModPackageManager store;
    store.set_root(mods);
    std::string id, version;
    if (!store.install_archive(DEMO_MOD, &id, &version, error)) {
        return false;
    }
    if (id != kPackage || version != "1.0.0") {
        *error = "installed " + id + " " + version;
        return false;
    }
    const std::filesystem::path artwork = mods / "packages" / id / version / "bezel.png";
    std::ofstream state(mods / "state.toml");
    auto feature = [&](const char* name, bool enabled) {
        state << "\n[[feature]]\npackage_id = \"" << kPackage << "\"\nid = \"" << name
              << "\"\nenabled = " << (enabled ? "true" : "false") << "\n";
    };
    state << "format_version = 2\n";
    feature("panel-colour", on.panel_colour);
    feature("short-scene", on.short_scene);
    feature("bezel", on.bezel);
    state << "[feature.resources]\nartwork = \"" << artwork.string() << "\"\n";
    return bool(state.flush());
}

}  // namespace demo_mod_test
