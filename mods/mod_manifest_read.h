// Shared by the parts of the manifest reader (not part of the module's public names): the three
// ways a key is read, and the reader's steps.
//
// required: absent or of the wrong type is the TOML reader's error.
// optional: absent gives the default; the wrong type is the TOML reader's error.
// lenient:  absent or of the wrong type gives the default.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "config/config_value.h"
#include "mods/mod_package.h"
#include "mods/mod_values.h"

namespace KestravinV4::mod_manifest {

[[noreturn]] inline void refuse(const std::string& message) { throw ModManifestError(message); }

inline const std::string& required_string(const ConfigValue& t, const char* key) { return t.at(key).as_string(); }
inline int64_t required_integer(const ConfigValue& t, const char* key) { return t.at(key).as_integer(); }
inline bool required_boolean(const ConfigValue& t, const char* key) { return t.at(key).as_boolean(); }

inline std::string optional_string(const ConfigValue& t, const char* key, const char* fallback = "")
{
    const ConfigValue* v = t.find(key);
    return v ? v->as_string() : std::string(fallback);
}

inline std::string lenient_string(const ConfigValue& t, const char* key, const char* fallback = "")
{
    return config_find_or<std::string>(t, key, fallback);
}
inline int64_t lenient_integer(const ConfigValue& t, const char* key, int64_t fallback)
{
    return config_find_or<int64_t>(t, key, fallback);
}
inline bool lenient_boolean(const ConfigValue& t, const char* key, bool fallback = false)
{
    return config_find_or<bool>(t, key, fallback);
}

// The array under `key`, or null when absent; another type is the TOML reader's error.
inline const ConfigArray* optional_array(const ConfigValue& t, const char* key)
{
    const ConfigValue* v = t.find(key);
    return v ? &v->as_array() : nullptr;
}

// Refuses the first key of `table` (in key order) that `allowed` does not list.
inline void only_keys(const ConfigValue& table, std::initializer_list<const char*> allowed, const char* message)
{
    for (const std::string& key : table.keys()) {
        bool known = false;
        for (const char* a : allowed) {
            known = known || key == a;
        }
        if (!known) {
            refuse(message + key);
        }
    }
}

// Exactly 64 characters 0-9 / a-f.
inline bool lowercase_sha256(const std::string& s)
{
    if (s.size() != 64) {
        return false;
    }
    for (const char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Where the package stands while its manifest is read.
struct ManifestScope {
    const ConfigValue& document;
    ModPackage& package;
    int64_t format_version = 0;
    bool feature_style = false;   // declares [[feature]]; else everything belongs to "legacy"

    // The `feature` of an entry that has one: required in a feature-style package, else "legacy"
    // whatever the entry says.
    std::string entry_feature(const ConfigValue& entry) const
    {
        return feature_style ? required_string(entry, "feature") : std::string("legacy");
    }
};

void read_patches(ManifestScope& scope);
void read_overlays(ManifestScope& scope);
void read_plugins(ManifestScope& scope);
void read_derived_discs(ManifestScope& scope);

}  // namespace KestravinV4::mod_manifest
