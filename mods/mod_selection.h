// A package record evaluated against the user's selection: effective feature states, option
// values, conditions, resource paths and constraints; and the text digest of payloads and plans.
// Pure functions: a missing feature, option or entry has a stated result, never an error.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "mods/mod_package.h"

namespace KestravinV4 {

// The implicit feature follows the selection's package-level `enabled`; any other feature its
// explicit choice, else the manifest's default.
bool is_feature_enabled(const ModPackage& package, const ModSelection& selection, const ModFeature& feature);
bool has_enabled_feature(const ModPackage& package, const ModSelection& selection);

// The stored value of the option, else its default; empty when the option does not exist.
std::string effective_option_value(const ModPackage& package, const ModSelection& selection, std::string_view feature,
                                   std::string_view option);
bool conditions_match(const ModPackage& package, const ModSelection& selection, std::string_view feature,
                      const ModConditions& conditions);
// Only the user's stored choice: empty when nothing is chosen (manifest defaults do not count).
std::filesystem::path effective_resource_path(const ModPackage& package, const ModSelection& selection,
                                              std::string_view feature, std::string_view resource);

// The first failing constraint, in manifest order, gives its owner feature and reason.
bool package_constraints_satisfied(const ModPackage& package, const ModSelection& selection, std::string* owner,
                                   std::string* reason);
bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* reason = nullptr);

// Option id to value text.
using ModOptionLookup = std::function<std::string(const std::string&)>;
// An ordered_integer constraint over the values `lookup` gives; any other kind is false.
bool constraint_satisfied(const ModPackage& package, const ModConstraint& constraint, const ModOptionLookup& lookup,
                          std::string* reason = nullptr);

// SHA-256 of the bytes as 64 lowercase hex digits.
std::string fingerprint_text(std::string_view bytes);

}  // namespace KestravinV4
