// Plan resolution: which packages take part, whether they fit together, in which order they act,
// and the sequence that builds and checks the plan. Every problem is collected; none stops the
// steps that follow until the plan is built.
#include <algorithm>

#include "mods/mod_registry.h"
#include "mods/mod_resolve_steps.h"
#include "mods/mod_selection.h"
#include "mods/mod_values.h"

namespace KestravinV4 {

namespace {

using mod_resolve::selection_in;

// One matching target is enough, but its game id, executable digest and disc digest must all fit
// together; values are not mixed between targets. A package that lists no targets matches nothing.
bool targets_launch(const ModPackage& package, const std::string& game_id, const std::string& exe_sha256,
                    const std::string& disc_sha256)
{
    for (const ModTarget& t : package.targets) {
        // An empty digest in the target accepts any image. An empty digest from the launch, as
        // when the file could not be hashed, matches only targets that leave that digest empty.
        if ((t.game_id == "*" || t.game_id == game_id) && (t.exe_sha256.empty() || t.exe_sha256 == exe_sha256) &&
            (t.disc_sha256.empty() || t.disc_sha256 == disc_sha256)) {
            return true;
        }
    }
    return false;
}

const char kBuiltinPrefix[] = "builtin:";
// sizeof counts the terminating NUL, so 9 - 1 gives the 8 characters to cut off a resolver name.
constexpr size_t kBuiltinPrefixLength = sizeof kBuiltinPrefix - 1;

// Needs the complete participant map, because dependencies and conflicts are looked up in it. It
// only appends to `errors` and goes on after a failure, so one pass reports all the problems of a
// package.
void check_participant(const ModPackage& p, const ModSelection& selection, bool stored,
                       const ModParticipantMap& participants, std::vector<std::string>& errors)
{
    for (const ModRequirement& dependency : p.dependencies) {
        const auto it = participants.find(dependency.id);
        // A dependency that is installed but has no feature on, or does not target this launch, is
        // absent from the map and is reported here too.
        if (it == participants.end()) {
            errors.push_back(p.id + " requires enabled package " + dependency.id);
        } else if (!version_satisfies(it->second->version, dependency.version)) {
            errors.push_back(p.id + " requires " + dependency.id + " " + dependency.version);
        }
    }
    // It is enough that one side names the conflict, since resolve() runs this check for both
    // packages. If both name it, two errors appear.
    for (const std::string& other : p.conflicts) {
        if (participants.count(other) != 0) {
            errors.push_back(p.id + " conflicts with " + other);
        }
    }
    std::string owner;
    std::string reason;
    if (!package_constraints_satisfied(p, selection, &owner, &reason)) {
        errors.push_back(p.id + "/" + owner + ": " + reason);
    }
    if (stored) {
        // Only what the user stored is checked: the manifest reader has checked the defaults.
        for (const ModOption& option : p.options) {
            const ModFeature* feature = find_feature(p, option.feature);
            // A bad value stored under a feature that is off does not block the launch.
            if (feature == nullptr || !is_feature_enabled(p, selection, *feature)) {
                continue;
            }
            // The implicit feature keeps its values in the selection itself, other features in
            // their own entry. A null pointer means that nothing is stored for the feature.
            const std::map<std::string, std::string>* values = &selection.values;
            if (!feature->implicit) {
                const auto entry = selection.features.find(feature->id);
                values = entry == selection.features.end() ? nullptr : &entry->second.values;
            }
            if (values == nullptr) {
                continue;
            }
            const auto value = values->find(option.id);
            if (value != values->end() && !valid_option_value(option, value->second)) {
                errors.push_back(p.id + "/" + feature->id + ": invalid value for " + option.id);
            }
        }
    }
    // Checked before the plan is built, because add_builtin_writes() returns without an error when
    // the lookup finds nothing.
    if (p.resolver.starts_with(kBuiltinPrefix)) {
        const std::string resolver = p.resolver.substr(kBuiltinPrefixLength);
        if (mod_find_builtin_resolver(resolver) == nullptr) {
            errors.push_back(p.id + ": built-in resolver is unavailable: " + resolver);
        }
    }
}

// An id missing from the state map has not been reached yet. in_progress marks the ids on the
// current recursion path, which is what tells a cycle from a dependency shared by two packages.
enum class Visit { in_progress = 1, done = 2 };

// Depth first, dependencies before dependents, otherwise ascending id order.
void visit(const std::string& id, const ModParticipantMap& participants, std::map<std::string, Visit>& state,
           ModResolution& plan)
{
    const auto known = state.find(id);
    if (known != state.end()) {
        // With A requiring B and B requiring A, the path A, B, A meets A while it is still in
        // progress. Returning here ends the recursion, and the recorded error makes resolve()
        // discard the order.
        if (known->second == Visit::in_progress) {
            plan.errors.push_back("dependency cycle includes " + id);
        }
        return;
    }
    state[id] = Visit::in_progress;
    // at() throws for an unknown id, so callers may pass only ids from the map; the filter below
    // keeps the recursive calls within that rule.
    const ModPackage* package = participants.at(id);
    std::vector<std::string> dependencies;
    for (const ModRequirement& dependency : package->dependencies) {
        if (participants.count(dependency.id) != 0) {
            dependencies.push_back(dependency.id);
        }
    }
    // Sorting makes the order independent of how the manifest lists its dependencies: if A
    // requires C and B, which require nothing, the plan gets B, C, A.
    std::sort(dependencies.begin(), dependencies.end());
    for (const std::string& dependency : dependencies) {
        visit(dependency, participants, state, plan);
    }
    state[id] = Visit::done;
    // Appended after the recursion, so that the dependencies already stand before this package.
    plan.packages.push_back(package);
}

}  // namespace

// The returned plan points at packages held by the manager, so it must be dropped before those are
// changed or cleared.
ModResolution ModPackageManager::resolve(const std::string& game_id, const std::string& exe_sha256,
                                         const std::string& disc_sha256) const
{
    ModResolution plan;
    ModParticipantMap participants;
    for (const auto& [id, versions] : packages) {
        const bool stored = selections.count(id) != 0;
        const ModSelection& selection = selection_in(selections, id);
        const ModPackage* package = find_selected(packages, id, selection);
        if (package == nullptr) {
            // Only a stored selection can ask for something that is not installed; without one the
            // package is simply left out.
            if (stored) {
                plan.errors.push_back("selected package/version is not installed: " + id);
            }
            continue;
        }
        // Tested before the targets, so that a package for another game raises no error while all
        // its features are off.
        if (!has_enabled_feature(*package, selection)) {
            continue;
        }
        if (targets_launch(*package, game_id, exe_sha256, disc_sha256)) {
            participants[id] = package;
        } else {
            plan.errors.push_back("package does not target this game/image: " + id);
        }
    }
    // A separate loop, because the checks need every participant to be known first.
    for (const auto& [id, package] : participants) {
        check_participant(*package, selection_in(selections, id), selections.count(id) != 0, participants,
                          plan.errors);
    }
    std::map<std::string, Visit> state;
    for (const auto& [id, package] : participants) {
        visit(id, participants, state, plan);
    }
    // The steps below rely on the checks above. With cycles or missing packages there is no usable
    // order, so only the errors are returned.
    if (!plan.errors.empty()) {
        plan.packages.clear();
        return plan;
    }

    // The context points at a local map and is valid only during this call.
    const ModBuiltinResolverContext context{&participants, &selections};
    for (const ModPackage* package : plan.packages) {
        const ModSelection& selection = selection_in(selections, package->id);
        // A built-in resolver takes the place of the manifest's patches and derived discs;
        // overlays, plugins and resources are still taken from the manifest.
        if (package->resolver.starts_with(kBuiltinPrefix)) {
            mod_resolve::add_builtin_writes(*package, selection, context, plan);
        } else {
            mod_resolve::add_derived_discs(*package, selection, plan);
            mod_resolve::add_patch_writes(*package, selection, plan);
        }
        mod_resolve::add_overlays(*package, selection, participants, selections, plan);
        mod_resolve::add_plugins(*package, selection, plan);
        mod_resolve::add_resources(*package, selection, plan);
    }
    // Runs after the loop because it compares contributions across packages, and may add errors of
    // its own.
    mod_resolve::check_collisions(plan);

    if (plan.errors.empty()) {
        plan.id = fingerprint_text(canonical_resolution(plan.packages, selections, plan.writes, plan.overlays,
                                                        plan.derived_discs, plan.plugins, plan.resources,
                                                        disc_sha256));
        plan.ok = true;
    } else {
        // A failed plan keeps its errors but no contributions, so a caller cannot apply half of
        // it.
        plan.packages.clear();
        plan.writes.clear();
        plan.overlays.clear();
        plan.derived_discs.clear();
        plan.plugins.clear();
        plan.resources.clear();
    }
    return plan;
}

}  // namespace KestravinV4
