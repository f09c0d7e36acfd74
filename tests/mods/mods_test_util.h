// Records built in code and manifests written from text, for the mod package tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mods/mod_package.h"
#include "mods/mod_package_manager.h"
#include "tests/support/temp_files.h"

namespace mods_test {

using namespace KestravinV4;

inline ModOption integer_option(std::string feature, std::string id, int64_t min, int64_t max, int64_t step,
                                int64_t def, std::string label = "")
{
    ModOption o;
    o.feature = std::move(feature);
    o.id = std::move(id);
    o.label = label.empty() ? o.id : std::move(label);
    o.type = ModOptionType::integer;
    o.min = min;
    o.max = max;
    o.step = step;
    o.default_value = std::to_string(def);
    return o;
}

inline ModOption boolean_option(std::string feature, std::string id, bool def = false)
{
    ModOption o;
    o.feature = std::move(feature);
    o.id = std::move(id);
    o.label = o.id;
    o.type = ModOptionType::boolean;
    o.default_value = def ? "true" : "false";
    return o;
}

inline ModOption choice_option(std::string feature, std::string id, std::vector<std::string> values, std::string def)
{
    ModOption o;
    o.feature = std::move(feature);
    o.id = std::move(id);
    o.label = o.id;
    o.type = ModOptionType::choice;
    for (std::string& v : values) {
        o.choices.push_back({v, "Label " + v});
    }
    o.default_value = std::move(def);
    return o;
}

inline ModFeature feature(std::string id, bool default_enabled = false, std::string name = "")
{
    ModFeature f;
    f.id = std::move(id);
    f.name = name.empty() ? "Feature " + f.id : std::move(name);
    f.default_enabled = default_enabled;
    return f;
}

inline ModFeature legacy_feature()
{
    ModFeature f;
    f.id = "legacy";
    f.name = "Legacy";
    f.implicit = true;
    return f;
}

// A package folder of its own per test, with its manifest written from text.
class ManifestTest : public ::testing::Test {
protected:
    std::filesystem::path package_dir() const { return dir_ / "pkg"; }
    std::filesystem::path manifest_path() const { return package_dir() / "manifest.toml"; }

    void put(const std::string& name, const std::string& bytes) { test_support::write_file(package_dir() / name, bytes); }

    // "" when the manifest reads; else the reason, after checking that the report starts with the
    // manifest's path and ": ".
    std::string read(const std::string& text, ModPackage* out = nullptr)
    {
        test_support::write_file(manifest_path(), text);
        ModPackage scratch;
        ModPackage& package = out ? *out : scratch;
        std::string error = "untouched";
        if (ModPackageManager::read_manifest(manifest_path(), package, &error)) {
            EXPECT_EQ(error, "untouched");
            return "";
        }
        const std::string prefix = manifest_path().string() + ": ";
        EXPECT_EQ(error.compare(0, prefix.size(), prefix), 0) << error;
        return error.size() >= prefix.size() ? error.substr(prefix.size()) : error;
    }

    test_support::TempDir dir_;
};

// Manifest heads: a legacy package (no [[feature]]) and a feature-style one with features "f" and
// "g", each at `format_version`; `top` holds more top-level keys.
inline std::string legacy_head(int format_version = 5, const std::string& top = "")
{
    return "format_version = " + std::to_string(format_version) +
           "\nid = \"demo\"\nversion = \"1.0.0\"\nname = \"Demo\"\n" + top + "[[target]]\ngame_id = \"game\"\n";
}

inline std::string feature_head(int format_version = 5, const std::string& top = "")
{
    return legacy_head(format_version, top) +
           "[[feature]]\nid = \"f\"\nname = \"Eff\"\n"
           "[[feature]]\nid = \"g\"\nname = \"Gee\"\n";
}

}  // namespace mods_test
