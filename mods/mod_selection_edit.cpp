// Editing the selection state, and removing an installed version.
#include <system_error>

#include "mods/mod_files.h"
#include "mods/mod_package_manager.h"
#include "mods/mod_selection.h"
#include "mods/mod_values.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

// Creates the entry if there is none. Option values and resource paths already in it stay, so
// switching a feature off and on again does not lose them.
void enable_explicitly(ModSelection& selection, const std::string& feature, bool enabled)
{
    ModFeatureSelection& entry = selection.features[feature];
    entry.enabled = enabled;
    entry.enabled_explicit = true;
}

// Where an installed version lives, checked so that deleting it stays inside the packages folder:
// both names are single folder names, and no link on the way leads elsewhere. The version folder
// itself may be a link; then only the link goes.
bool removable_version_folder(const fs::path& root, const std::string& id, const std::string& version,
                              fs::path& folder, std::string* error)
{
    const auto refuse = [&](const std::string& why) { return mod_fail(error, "cannot remove package version: " + why); };
    // Both names become path components below, so they are checked before any path is built from
    // them.
    if (!safe_folder_name(id) || !safe_folder_name(version)) {
        return refuse("the package's folder name is not a plain name");
    }
    const fs::path packages_dir = root / "packages";
    folder = packages_dir / id / version;
    std::error_code ec;
    // canonical resolves links and fails on a path that does not exist, so a missing packages
    // folder or package folder is refused here.
    const fs::path packages_real = fs::canonical(packages_dir, ec);
    if (ec) {
        return refuse(ec.message());
    }
    // Only the parent is resolved. Resolving the version folder as well would follow it if it is a
    // link, and the check would then judge the link's target instead of its place.
    const fs::path parent_real = fs::canonical(folder.parent_path(), ec);
    if (ec) {
        return refuse(ec.message());
    }
    // For packages/foo/1.0 the resolved parent is packages/foo, whose own parent must be the real
    // packages folder. If foo is a link to /data/foo, that parent is /data and the removal is
    // refused.
    if (parent_real.parent_path() != packages_real) {
        return refuse(folder.string() + " lies outside the packages folder");
    }
    return true;
}

}  // namespace

// Walks depth first through what `feature` requires, switching each required feature on and
// storing the option values asked for. It does not switch on `feature` itself. Changes made before
// a failure stay in `selection`, so the caller passes a copy it can throw away.
bool apply_feature_requirements(const ModPackage& package, ModSelection& selection, const std::string& feature,
                                std::set<std::string>& visiting, std::string* error)
{
    if (!visiting.insert(feature).second) {
        return true;   // a requirement cycle closes here
    }
    for (const ModConstraint& c : package.constraints) {
        if (c.kind != ModConstraintKind::requires_feature || c.feature != feature) {
            continue;
        }
        const ModFeature* required = find_feature(package, c.requires_feature);
        // An implicit feature follows the package-level flag, so an explicit feature entry could
        // not switch it on.
        if (required == nullptr || required->implicit) {
            visiting.erase(feature);
            return mod_fail(error, feature + ": has an invalid feature requirement");
        }
        enable_explicitly(selection, c.requires_feature, true);
        if (!c.requires_option.empty()) {
            // Replaces the user's stored value. If two enabled owners ask for different values of
            // one option, the last one written stays and commit_checked then refuses the edit.
            selection.features[c.requires_feature].values[c.requires_option] = c.requires_value;
        }
        if (!apply_feature_requirements(package, selection, c.requires_feature, visiting, error)) {
            visiting.erase(feature);
            return false;
        }
    }
    // `visiting` holds only the current path, which is why each exit after the insert removes the
    // name again. If A requires B and C, and both require D, then D is walked twice and is not
    // mistaken for a cycle.
    visiting.erase(feature);
    return true;
}

// Repeats until a pass changes nothing, because switching one feature off can break a requirement
// already checked in the same pass. Take "A requires B" listed before "B requires C", with C off:
// the first pass finds B still on for A and then switches B off, the second switches A off, the
// third changes nothing.
void cascade_unsatisfied_feature_requirements(const ModPackage& package, ModSelection& selection)
{
    // Each change switches a feature off for good, so the passes end.
    for (bool changed = true; changed;) {
        changed = false;
        for (const ModConstraint& c : package.constraints) {
            if (c.kind != ModConstraintKind::requires_feature) {
                continue;
            }
            const ModFeature* owner = find_feature(package, c.feature);
            // An implicit owner ignores its feature entry, so switching it off here would have no
            // effect and the loop would not end.
            if (owner == nullptr || owner->implicit) {
                continue;
            }
            if (is_feature_enabled(package, selection, *owner) &&
                !runtime_constraint_satisfied(package, selection, c)) {
                enable_explicitly(selection, c.feature, false);
                changed = true;
            }
        }
    }
}

bool ModPackageManager::set_enabled(const std::string& id, bool enabled, std::string* error)
{
    if (packages.find(id) == packages.end()) {
        return mod_fail(error, "package is not installed");
    }
    const ModPackage* package = selected_package(id);
    if (package == nullptr) {
        return mod_fail(error, "package/version is not installed");
    }
    if (!is_legacy_package(*package)) {
        return mod_fail(error, "feature-style packages must be enabled per feature");
    }
    // This flag is what is_feature_enabled reads for implicit features; other features do not look
    // at it.
    selections[id].enabled = enabled;
    return true;
}

bool ModPackageManager::select_version(const std::string& id, const std::string& version, std::string* error)
{
    const auto it = packages.find(id);
    if (it == packages.end() || it->second.find(version) == it->second.end()) {
        return mod_fail(error, "package version is not installed");
    }
    // Only the version changes. Stored flags, values and resource paths stay and are read against
    // the newly selected version.
    selections[id].version = version;
    return true;
}

bool ModPackageManager::set_option(const std::string& id, const std::string& option, const std::string& value,
                                   std::string* error)
{
    const ModPackage* package = selected_package(id);
    if (package == nullptr) {
        return mod_fail(error, "package/version is not installed");
    }
    if (!is_legacy_package(*package)) {
        return mod_fail(error, "feature-style package options must name a feature");
    }
    // Options of such packages are declared under the feature id "legacy", while their values are
    // stored on the selection itself, where effective_option_value looks for an implicit feature.
    const ModOption* o = find_option(*package, "legacy", option);
    if (o == nullptr) {
        return mod_fail(error, "unknown package option");
    }
    if (!valid_option_value(*o, value)) {
        return mod_fail(error, "invalid option value");
    }
    selections[id].values[option] = value;
    return true;
}

// Last step of the feature edits: the edited copy replaces the stored selection only if the
// package's constraints hold for it, so a refused edit leaves the stored choices as they were. On
// success `copy` is moved from and must not be used again. The message names the feature that owns
// the failed constraint, which need not be the one being edited.
bool ModPackageManager::commit_checked(const std::string& id, const std::string& feature, const ModPackage& package,
                                       ModSelection& copy, std::string* error)
{
    std::string owner;
    std::string reason;
    if (!package_constraints_satisfied(package, copy, &owner, &reason)) {
        return mod_fail(error, id + "/" + (owner.empty() ? feature : owner) + ": " + reason);
    }
    selections[id] = std::move(copy);
    return true;
}

bool ModPackageManager::set_feature_enabled(const std::string& id, const std::string& feature, bool enabled,
                                            std::string* error)
{
    const ModPackage* package = selected_package(id);
    const ModFeature* f = package != nullptr ? find_feature(*package, feature) : nullptr;
    if (f == nullptr || f->implicit) {
        return mod_fail(error, "unknown package feature");
    }
    // The edit works on a copy, so requirements applied halfway vanish if a later one fails.
    ModSelection copy = selections[id];
    if (enabled) {
        std::set<std::string> visiting;
        if (!apply_feature_requirements(*package, copy, feature, visiting, error)) {
            return false;
        }
        enable_explicitly(copy, feature, true);
    } else {
        enable_explicitly(copy, feature, false);
        // Switching off is not refused because others depend on the feature; those that require it
        // go off too.
        cascade_unsatisfied_feature_requirements(*package, copy);
    }
    return commit_checked(id, feature, *package, copy, error);
}

bool ModPackageManager::set_feature_option(const std::string& id, const std::string& feature,
                                           const std::string& option, const std::string& value, std::string* error)
{
    const ModPackage* package = selected_package(id);
    const ModFeature* f = package != nullptr ? find_feature(*package, feature) : nullptr;
    const ModOption* o = package != nullptr ? find_option(*package, feature, option) : nullptr;
    if (f == nullptr || o == nullptr || f->implicit) {
        return mod_fail(error, "unknown feature option");
    }
    if (!valid_option_value(*o, value)) {
        return mod_fail(error, "invalid feature option value");
    }
    ModSelection copy = selections[id];
    // A new entry is not explicit: the feature keeps its manifest default state.
    copy.features[feature].values[option] = value;
    // A new value can break another feature's requirement: if A requires B's option to be "2" and
    // it is set to "1", A is switched off. Ordering constraints are not repaired this way;
    // breaking one makes commit_checked refuse the edit.
    cascade_unsatisfied_feature_requirements(*package, copy);
    return commit_checked(id, feature, *package, copy, error);
}

bool ModPackageManager::set_feature_resource_path(const std::string& id, const std::string& feature,
                                                  const std::string& resource, const fs::path& path,
                                                  std::string* error)
{
    const ModPackage* package = selected_package(id);
    const ModResource* r = nullptr;
    if (package != nullptr) {
        for (const ModResource& candidate : package->resources) {
            // Both ids must match, since two features may each have a resource of the same id.
            if (candidate.feature == feature && candidate.id == resource) {
                r = &candidate;
                break;
            }
        }
    }
    const ModFeature* f = r != nullptr ? find_feature(*package, feature) : nullptr;
    if (f == nullptr || f->implicit) {
        return mod_fail(error, "unknown feature resource");
    }
    if (path.empty()) {
        return mod_fail(error, "resource path is empty");
    }
    std::error_code ec;
    // With an error code, status does not throw. A path that is missing or cannot be examined
    // comes back as neither a directory nor a regular file, so the checks below refuse it.
    const fs::file_status status = fs::status(path, ec);
    if (r->format == "directory" || r->format == "folder") {
        if (!fs::is_directory(status)) {
            return mod_fail(error, "selected resource path is not a directory");
        }
    } else if (!fs::is_regular_file(status)) {
        return mod_fail(error, "selected resource path is not a file");
    }
    // Written without commit_checked because no constraint reads resource paths. A new entry is
    // not explicit, so choosing a path does not switch the feature on.
    selections[id].features[feature].resources[resource] = path.string();
    return true;
}

// Every refusal comes before the deletion, and the record in memory changes last.
bool ModPackageManager::remove_version(const std::string& id, const std::string& version, std::string* error)
{
    const ModPackage* selected = selected_package(id);
    // A selected version with no feature on may be removed; being selected alone does not protect
    // it.
    if (selected != nullptr && selected->version == version && has_enabled_feature(*selected, selection_of(id))) {
        return mod_fail(error, "cannot remove an active package version");
    }
    for (const auto& [other_id, versions] : packages) {
        if (other_id == id) {
            continue;
        }
        const ModSelection& other_selection = selection_of(other_id);
        const ModPackage* other = find_selected(packages, other_id, other_selection);
        if (other == nullptr || !has_enabled_feature(*other, other_selection)) {
            continue;
        }
        for (const ModRequirement& dependency : other->dependencies) {
            // Asks whether the version being removed meets the dependency, not whether another
            // installed one would do. If 1.0 and 1.1 both satisfy it, removing either is refused
            // while the dependent package is active.
            if (dependency.id == id && version_satisfies(version, dependency.version)) {
                return mod_fail(error, "cannot remove a version required by " + other_id);
            }
        }
    }
    const auto entry = packages.find(id);
    if (entry == packages.end() || entry->second.find(version) == entry->second.end()) {
        return mod_fail(error, "package version is not installed");
    }
    fs::path folder;
    if (!removable_version_folder(root, id, version, folder, error)) {
        return false;
    }
    // remove_all takes a link as a link: nothing it points at is entered or deleted.
    std::error_code ec;
    fs::remove_all(folder, ec);
    // On an error the version stays in `packages`, so the removal can be tried again.
    if (ec) {
        return mod_fail(error, "cannot remove package version: " + ec.message());
    }
    entry->second.erase(version);
    // An id left without versions must go, because set_enabled takes its presence in `packages` as
    // installed. The entry in `selections` is kept.
    if (entry->second.empty()) {
        packages.erase(entry);
    }
    return true;
}

}  // namespace KestravinV4
