// The package store: scanning the installed versions and answering what the selection makes of
// them.
#include <algorithm>
#include <system_error>
#include <vector>

#include "mods/mod_files.h"
#include "mods/mod_package_manager.h"
#include "mods/mod_resolve_steps.h"
#include "mods/mod_selection.h"
#include "mods/mod_values.h"
#include "runtime/core/psx_log.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

// The folders directly inside `dir` (links followed), sorted by name so that a scan does the same
// whatever order the file system lists them in.
bool list_folders(const fs::path& dir, std::vector<fs::path>& out, std::error_code& ec)
{
    out.clear();
    fs::directory_iterator it(dir, ec);
    // The non-throwing constructor and increment report through `ec`, so a listing that fails at
    // the start or halfway ends the loop and makes the function return false, with `out` possibly
    // part filled.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // The entry's type has its own error code so that a dangling link cannot end the loop
        // through its `!ec` test.
        std::error_code type_ec;
        const bool folder = it->is_directory(type_ec);
        if (type_ec && type_ec != std::errc::no_such_file_or_directory) {
            ec = type_ec;   // a dangling link is not a folder; any other failure is the scan's
            break;
        }
        if (folder) {
            out.push_back(it->path());
        }
    }
    std::sort(out.begin(), out.end());
    return !ec;
}

}  // namespace

// The result points into `packages`, so it is good only until that entry is removed or the map is
// cleared, as `scan` and `set_root` do.
const ModPackage* find_selected(const ModPackageMap& packages, const std::string& id, const ModSelection& selection)
{
    const auto entry = packages.find(id);
    if (entry == packages.end() || entry->second.empty()) {
        return nullptr;
    }
    const ModPackageVersions& versions = entry->second;
    if (!selection.version.empty()) {
        const auto it = versions.find(selection.version);
        return it == versions.end() ? nullptr : &it->second;
    }
    const ModPackage* best = nullptr;
    for (const auto& [version, package] : versions) {
        // Versions are visited in byte order, where "1.10.0" comes before "1.9.0"; comparing by
        // precedence keeps 1.10.0 when 1.9.0 follows. The strict `>` is what lets the first of two
        // equal versions stand.
        if (best == nullptr || compare_semver(version, best->version) > 0) {
            best = &package;
        }
    }
    return best;
}

// The `implicit` flag is tested as well as the id, so a feature named "legacy" without that flag
// does not make the package a legacy one.
bool is_legacy_package(const ModPackage& package)
{
    return package.features.size() == 1 && package.features[0].implicit && package.features[0].id == "legacy";
}

ModPackageManager::ModPackageManager(fs::path mods_root) : root(std::move(mods_root)) {}

// Selections go together with the packages, so after a change of root both maps stay empty until
// `scan` and `load_state` fill them again.
void ModPackageManager::set_root(fs::path mods_root)
{
    root = std::move(mods_root);
    packages.clear();
    selections.clear();
}

// The old packages are dropped before anything is read, so pointers from earlier queries dangle
// even when the scan fails. A failed scan keeps the packages entered up to that point.
// `selections` is not touched.
bool ModPackageManager::scan(std::string* error)
{
    packages.clear();
    const fs::path packages_dir = root / "packages";
    std::error_code ec;
    if (!fs::exists(packages_dir, ec) || ec) {
        return true;
    }
    std::vector<fs::path> id_dirs;
    std::vector<fs::path> version_dirs;
    // One `ec` serves the whole walk: each failure below breaks out with it still set, and the
    // single test after the loops turns it into the error.
    if (list_folders(packages_dir, id_dirs, ec)) {
        for (const fs::path& id_dir : id_dirs) {
            if (!list_folders(id_dir, version_dirs, ec)) {
                break;
            }
            for (const fs::path& version_dir : version_dirs) {
                const fs::path manifest = version_dir / "manifest.toml";
                // A manifest that is simply not there leaves `ec` clear, and only this folder is
                // passed over; a set `ec` means the test itself failed, which ends the scan.
                if (!fs::exists(manifest, ec)) {
                    if (ec) {
                        break;
                    }
                    continue;
                }
                ModPackage package;
                // No error string is passed, so the reason is dropped here. `package` is new for
                // each folder, so nothing of a failed read reaches the next one.
                if (!read_manifest(manifest, package)) {
                    continue;
                }
                // The folder names are what the store, the installer and remove_version go by: a
                // package that sits under other names is left out, but it does not take the
                // others with it.
                if (id_dir.filename().string() != package.id || version_dir.filename().string() != package.version) {
                    psx_log_err("mod package skipped: package path does not match manifest id/version: %s",
                                manifest.string().c_str());
                    continue;
                }
                const std::string id = package.id;
                const std::string version = package.version;
                // The keys come from the manifest but equal the folder names after the check
                // above, so two folders cannot claim the same slot.
                packages[id][version] = std::move(package);
            }
            // The inner `break` leaves only the version loop. Without this test the next
            // `list_folders` call would overwrite `ec` and the failure would be lost.
            if (ec) {
                break;
            }
        }
    }
    if (ec) {
        return mod_fail(error, "cannot scan packages: " + ec.message());
    }
    return true;
}

const ModSelection& ModPackageManager::selection_of(const std::string& id) const
{
    return mod_resolve::selection_in(selections, id);
}

const ModPackage* ModPackageManager::selected_package(const std::string& id) const
{
    return find_selected(packages, id, selection_of(id));
}

const ModFeature* ModPackageManager::selected_feature(const std::string& id, const std::string& feature) const
{
    const ModPackage* package = selected_package(id);
    return package != nullptr ? find_feature(*package, feature) : nullptr;
}

bool ModPackageManager::feature_enabled(const std::string& id, const std::string& feature) const
{
    const ModPackage* package = selected_package(id);
    const ModFeature* f = package != nullptr ? find_feature(*package, feature) : nullptr;
    // A non-null `f` implies a non-null `package`, which is what allows the dereference here.
    return f != nullptr && is_feature_enabled(*package, selection_of(id), *f);
}

fs::path ModPackageManager::feature_resource_path(const std::string& id, const std::string& feature,
                                                  const std::string& resource) const
{
    const ModPackage* package = selected_package(id);
    return package != nullptr ? effective_resource_path(*package, selection_of(id), feature, resource) : fs::path();
}

std::string ModPackageManager::feature_option_value(const std::string& id, const std::string& feature,
                                                    const std::string& option) const
{
    const ModPackage* package = selected_package(id);
    return package != nullptr ? effective_option_value(*package, selection_of(id), feature, option) : std::string();
}

}  // namespace KestravinV4
