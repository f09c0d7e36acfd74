/*
 * Answers what a package amounts to under a given selection, changing neither. Feature state and
 * option values are the two base lookups, and conditions and constraints are built on them.
 * package_constraints_satisfied hands the manifest's constraints one by one to
 * runtime_constraint_satisfied, which passes over those whose owner is off and sends the
 * ordered_integer kind to constraint_satisfied with a lookup bound to the selection. Results are
 * computed afresh on each call, so the editing code can judge an altered copy of a selection
 * before storing it. The digest helper at the end is independent of selections.
 */
#include "mods/mod_selection.h"

#include "cdrom/psx_sha256.h"
#include "mods/mod_values.h"

namespace KestravinV4 {

namespace {

// Null means that nothing is stored for the feature, and callers then fall back to the manifest.
// The pointer refers into `selection`, so it must not outlive it.
const ModFeatureSelection* feature_entry(const ModSelection& selection, std::string_view feature)
{
    const auto it = selection.features.find(std::string(feature));
    return it == selection.features.end() ? nullptr : &it->second;
}

// Whether `feature` names a feature of the package that is on under the selection.
bool feature_on(const ModPackage& package, const ModSelection& selection, std::string_view feature)
{
    const ModFeature* f = find_feature(package, feature);
    return f != nullptr && is_feature_enabled(package, selection, *f);
}

}  // namespace

bool is_feature_enabled(const ModPackage&, const ModSelection& selection, const ModFeature& feature)
{
    if (feature.implicit) {
        return selection.enabled;
    }
    const ModFeatureSelection* entry = feature_entry(selection, feature.id);
    // An entry can exist only to hold an option value or a resource path. Its `enabled` counts
    // once enabled_explicit is set; until then the manifest default applies.
    if (entry != nullptr && entry->enabled_explicit) {
        return entry->enabled;
    }
    return feature.default_enabled;
}

// Looks at features only, so a package that lists none counts as off even when the selection's own
// `enabled` is set.
bool has_enabled_feature(const ModPackage& package, const ModSelection& selection)
{
    for (const ModFeature& f : package.features) {
        if (is_feature_enabled(package, selection, f)) {
            return true;
        }
    }
    return false;
}

std::string effective_option_value(const ModPackage& package, const ModSelection& selection, std::string_view feature,
                                   std::string_view option)
{
    if (const ModFeature* f = find_feature(package, feature)) {
        // Values sit in one of two places: on the selection itself for the implicit feature, in
        // the feature's entry for the others. Whether the feature is on plays no part. With a
        // default of "1", a stored "3" gives "3", and no stored value gives "1".
        const std::map<std::string, std::string>* values = nullptr;
        if (f->implicit) {
            values = &selection.values;
        } else if (const ModFeatureSelection* entry = feature_entry(selection, feature)) {
            values = &entry->values;
        }
        if (values != nullptr) {
            if (const auto it = values->find(std::string(option)); it != values->end()) {
                return it->second;
            }
        }
    }
    const ModOption* o = find_option(package, feature, option);
    return o != nullptr ? o->default_value : std::string();
}

bool conditions_match(const ModPackage& package, const ModSelection& selection, std::string_view feature,
                      const ModConditions& conditions)
{
    // All conditions must match, and an empty set does. The comparison is on text, so "01" does
    // not match "1".
    for (const auto& [option, value] : conditions) {
        if (effective_option_value(package, selection, feature, option) != value) {
            return false;
        }
    }
    return true;
}

std::filesystem::path effective_resource_path(const ModPackage& package, const ModSelection& selection,
                                              std::string_view feature, std::string_view resource)
{
    const ModFeature* f = find_feature(package, feature);
    if (f == nullptr || f->implicit) {
        return {};
    }
    const ModFeatureSelection* entry = feature_entry(selection, feature);
    if (entry == nullptr) {
        return {};
    }
    const auto it = entry->resources.find(std::string(resource));
    // The path comes back as it was stored; whether it still exists on disk is not checked here.
    return it == entry->resources.end() ? std::filesystem::path() : std::filesystem::path(it->second);
}

bool package_constraints_satisfied(const ModPackage& package, const ModSelection& selection, std::string* owner,
                                   std::string* reason)
{
    // `owner` and `reason` are written only on failure and keep their old contents when every
    // constraint holds.
    for (const ModConstraint& c : package.constraints) {
        std::string why;
        if (!runtime_constraint_satisfied(package, selection, c, &why)) {
            if (owner) {
                *owner = c.feature;
            }
            if (reason) {
                *reason = why;
            }
            return false;
        }
    }
    return true;
}

bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* reason)
{
    if (!feature_on(package, selection, constraint.feature)) {
        return true;   // a missing or disabled owner constrains nothing
    }
    const auto fail = [&](std::string why) {
        if (reason) {
            *reason = std::move(why);
        }
        return false;
    };
    switch (constraint.kind) {
    case ModConstraintKind::ordered_integer:
        // The lookup reads the owner feature's effective values, so options the user never set
        // take part with their defaults.
        return constraint_satisfied(
            package, constraint,
            [&](const std::string& option) {
                return effective_option_value(package, selection, constraint.feature, option);
            },
            reason);
    case ModConstraintKind::requires_feature: {
        const ModFeature* required = find_feature(package, constraint.requires_feature);
        // `required` may still be null here, since the name is needed for the failure message too;
        // the id then stands in.
        const std::string name =
            required != nullptr && !required->name.empty() ? required->name : constraint.requires_feature;
        if (required == nullptr || !is_feature_enabled(package, selection, *required)) {
            return fail("requires " + name + " to be enabled");
        }
        // Without a required option, it is enough that the feature is on.
        if (constraint.requires_option.empty()) {
            return true;
        }
        if (effective_option_value(package, selection, constraint.requires_feature, constraint.requires_option) ==
            constraint.requires_value) {
            return true;
        }
        const ModOption* option = find_option(package, constraint.requires_feature, constraint.requires_option);
        const std::string label =
            option != nullptr && !option->label.empty() ? option->label : constraint.requires_option;
        return fail("requires " + name + " " + label + " = " + constraint.requires_value);
    }
    }
    // Each case above returns, so this is reached only by a kind with no case. Such a constraint
    // fails instead of being ignored.
    return fail("unsupported constraint kind");
}

// Compares neighbours only, which is enough to order the whole list. For nondecreasing values 1,
// 3, 2 the pair (1, 3) passes and (3, 2) fails because 2 < 3. Equal neighbours pass in both
// directions, and a list of fewer than two options passes without any value being parsed.
bool constraint_satisfied(const ModPackage& package, const ModConstraint& constraint, const ModOptionLookup& lookup,
                          std::string* reason)
{
    if (constraint.kind != ModConstraintKind::ordered_integer) {
        return false;
    }
    const auto label = [&](const std::string& id) {
        const ModOption* o = find_option(package, constraint.feature, id);
        return o != nullptr ? o->label : id;
    };
    for (size_t i = 1; i < constraint.options.size(); ++i) {
        const std::string& earlier = constraint.options[i - 1];
        const std::string& later = constraint.options[i];
        int64_t a = 0;
        int64_t b = 0;
        // A value that does not parse fails the constraint; it is not taken as 0.
        if (!parse_canonical_int64(lookup(earlier), a) || !parse_canonical_int64(lookup(later), b)) {
            if (reason) {
                *reason = "constraint references a non-integer value";
            }
            return false;
        }
        const bool nondecreasing = constraint.direction == ModOrderDirection::nondecreasing;
        if (nondecreasing ? b < a : a < b) {
            if (reason) {
                *reason = label(earlier) +
                          (nondecreasing ? " must be less than or equal to " : " must be greater than or equal to ") +
                          label(later);
            }
            return false;
        }
    }
    return true;
}

std::string fingerprint_text(std::string_view bytes)
{
    uint8_t digest[32];
    psx_sha256_compute(bytes.data(), bytes.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    // The high four bits come first: 0x3A gives '3' (0x3A >> 4 = 3), then 'a' (0x3A & 15 = 10).
    for (const uint8_t b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

}  // namespace KestravinV4
