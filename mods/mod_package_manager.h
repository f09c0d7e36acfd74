// The mod package store: installed package versions under one mods root and the user's selection
// for each package id.
//
// Layout under the mods root:
//   packages/<id>/<version>/manifest.toml   one installed package version with its payload files
//   state.toml                              the selection state
//   .staging/install-<crc>-…                an archive being installed
//   cache/<plan id>.bin                     derived disc images
//
// Operations that can fail return false and write the reason to an optional string.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "mods/mod_package.h"
#include "mods/mod_resolution.h"

namespace KestravinV4 {

// Package id to version to package; both levels in byte order (not version precedence).
using ModPackageVersions = std::map<std::string, ModPackage>;
using ModPackageMap = std::map<std::string, ModPackageVersions>;
using ModSelectionMap = std::map<std::string, ModSelection>;

// The pinned version when the selection names one (or null when that version is not installed),
// else the installed version of highest precedence; of equal ones the first in byte order.
const ModPackage* find_selected(const ModPackageMap& packages, const std::string& id, const ModSelection& selection);

// Whether the selected version's only feature is the implicit "legacy" one: its choices are held
// at package level.
bool is_legacy_package(const ModPackage& package);

// Switches on, in `selection`, every feature that `feature` requires, with the option values the
// requirements ask for, recursively. `visiting` holds the features on the current path: a cycle
// ends where it closes.
bool apply_feature_requirements(const ModPackage& package, ModSelection& selection, const std::string& feature,
                                std::set<std::string>& visiting, std::string* error = nullptr);
// Switches off (explicitly) every enabled feature whose requirement no longer holds, until none is
// left.
void cascade_unsatisfied_feature_requirements(const ModPackage& package, ModSelection& selection);

class ModPackageManager {
public:
    explicit ModPackageManager(std::filesystem::path mods_root = {});

    // Forgets every package and selection; touches no file.
    void set_root(std::filesystem::path mods_root);
    // Rebuilds `packages` from packages/<id>/<version>/manifest.toml. Unreadable manifests are
    // skipped; so is a folder whose names differ from its manifest's id and version, with a line
    // naming it. No packages folder is an empty store.
    bool scan(std::string* error = nullptr);

    // state.toml: read into `selections` (no file: none), written back whole. A failed write
    // leaves the previous file as it was.
    bool load_state(std::string* error = nullptr);
    bool save_state(std::string* error = nullptr) const;

    // Queries of the selected version under the stored selection (or a default one); none creates
    // a selection. A package without a selected version answers null, false or empty.
    const ModPackage* selected_package(const std::string& id) const;
    const ModFeature* selected_feature(const std::string& id, const std::string& feature) const;
    bool feature_enabled(const std::string& id, const std::string& feature) const;
    std::filesystem::path feature_resource_path(const std::string& id, const std::string& feature,
                                                const std::string& resource) const;
    std::string feature_option_value(const std::string& id, const std::string& feature,
                                     const std::string& option) const;

    // Editing the selection as a package manager front end would; nothing is saved. The feature
    // operations keep requirements and constraints satisfied and change nothing when they fail.
    bool set_enabled(const std::string& id, bool enabled, std::string* error = nullptr);
    bool select_version(const std::string& id, const std::string& version, std::string* error = nullptr);
    bool set_option(const std::string& id, const std::string& option, const std::string& value,
                    std::string* error = nullptr);
    bool set_feature_enabled(const std::string& id, const std::string& feature, bool enabled,
                             std::string* error = nullptr);
    bool set_feature_option(const std::string& id, const std::string& feature, const std::string& option,
                            const std::string& value, std::string* error = nullptr);
    bool set_feature_resource_path(const std::string& id, const std::string& feature, const std::string& resource,
                                   const std::filesystem::path& path, std::string* error = nullptr);
    // Deletes an installed version's folder, unless it is in use or another enabled package needs
    // it. The selection stays, even when it pins the removed version.
    bool remove_version(const std::string& id, const std::string& version, std::string* error = nullptr);

    // Installs the package of a ZIP archive (stored or deflated entries, manifest.toml at the top)
    // as packages/<id>/<version>, through a staging folder of its own under .staging, and enters it
    // in `packages`. An installed version is never replaced. `id` and `version` are written on
    // success only; the selection is not touched.
    bool install_archive(const std::filesystem::path& archive, std::string* id = nullptr,
                         std::string* version = nullptr, std::string* error = nullptr);

    // The plan for a launch of `game_id` with these executable and disc digests (lowercase hex, as
    // manifests write them). Every problem found is in `errors`; the plan is `ok` only without any.
    ModResolution resolve(const std::string& game_id, const std::string& exe_sha256,
                          const std::string& disc_sha256) const;

    // Reads and validates one manifest.toml into `package`, which is reset first. On failure
    // `error` gets the manifest's path, ": " and the one reason; the record must then be dropped.
    static bool read_manifest(const std::filesystem::path& path, ModPackage& package, std::string* error = nullptr);

    std::filesystem::path root;
    ModPackageMap packages;
    ModSelectionMap selections;

private:
    // The stored selection of `id`, or a default one.
    const ModSelection& selection_of(const std::string& id) const;
    // Commits `copy` as the selection of `id` when the package's constraints hold.
    bool commit_checked(const std::string& id, const std::string& feature, const ModPackage& package,
                        ModSelection& copy, std::string* error);
};

}  // namespace KestravinV4
