// Rules on texts and numbers that the whole mod package code shares: ids, semantic versions and
// version constraints, option values, encodings, hex bytes, TOML quoting, entry conditions and the
// look-ups by id. Pure functions.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mods/mod_package.h"

namespace KestravinV4 {

class ConfigValue;

// A rule of the manifest broken; read_manifest reports the message after the manifest's path.
struct ModManifestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// 1 to 96 bytes of a-z, 0-9, '-', '.', '_', neither starting nor ending with '.'.
bool valid_id(std::string_view text);

struct ModSemver {
    int64_t major = 0;
    int64_t minor = 0;
    int64_t patch = 0;
    std::string prerelease;   // everything after the first '-', as written
    bool valid = false;
};

// MAJOR.MINOR.PATCH with an optional "-" and prerelease text; no build metadata.
ModSemver parse_semver(std::string_view text);
// Negative, zero or positive. Prereleases compare as plain text (alpha.10 < alpha.2); when either
// side is not a version the whole texts compare as text.
int compare_semver(std::string_view a, std::string_view b);
// "", "*", ">=X", "<=X", ">X", "<X", "^X" (same major, at least X), or the exact text.
bool version_satisfies(std::string_view version, std::string_view constraint);

// True when `text` is exactly the canonical decimal form of a signed 64-bit integer (no '+', no
// leading zero, no "-0", no blanks).
bool parse_canonical_int64(std::string_view text, int64_t& out);

bool valid_option_value(const ModOption& option, std::string_view value);
// Whether every value of [min, max] plus `addend` can be written in `encoding`.
bool option_range_fits_encoding(int64_t min, int64_t max, ModValueEncoding encoding, int64_t addend);

// Hex digit pairs; blanks and '_' are ignored. An odd digit count leaves `out` as it was; a bad
// digit leaves the bytes decoded before it.
bool parse_hex_bytes(std::string_view text, std::vector<uint8_t>& out);

// `text` as a TOML basic string, quotes included, that reads back as the same bytes.
std::string quote_toml(std::string_view text);

// Reads the conditions of one manifest entry (`when_option`/`when_value` and the `when` table)
// into `conditions`, checking them against the options of `feature`. `entry` names the entry in
// messages ("patch", "overlay", "plugin", "derived_disc"). Throws ModManifestError on a broken
// rule and the TOML reader's errors on a value of the wrong type.
void read_conditions(const ConfigValue& table, const std::vector<ModOption>& options, const std::string& feature,
                     ModConditions& conditions, const char* entry);

const ModFeature* find_feature(const ModPackage& package, std::string_view id);
const ModOption* find_option(const ModPackage& package, std::string_view feature, std::string_view id);
const ModOption* find_option(const std::vector<ModOption>& options, std::string_view feature, std::string_view id);

}  // namespace KestravinV4
