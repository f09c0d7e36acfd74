// Packages built in code for the resolution tests, in a store of their own, and the registries
// those tests script.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mods/mod_package_manager.h"
#include "mods/mod_selection.h"
#include "mods/mod_values.h"
#include "tests/mods/fake_mod_registry.h"
#include "tests/mods/mods_test_util.h"

namespace mods_test {

inline const std::string kResolveGame = "game";
inline const std::string kResolveExe = fingerprint_text("exe");
inline const std::string kResolveDisc = fingerprint_text("disc");

inline std::vector<uint8_t> hex(const std::string& text)
{
    std::vector<uint8_t> out;
    // ASSERT_* works only in functions returning void, so malformed text is reported with EXPECT
    // and the caller still gets whatever out holds.
    EXPECT_TRUE(parse_hex_bytes(text, out)) << text;
    return out;
}

// A package that targets every launch.
inline ModPackage package(const std::string& id, std::vector<ModFeature> features, const std::string& version = "1.0.0")
{
    ModPackage p;
    p.id = id;
    p.version = version;
    p.name = id;
    p.targets = {{"*", "", ""}};
    p.features = std::move(features);
    return p;
}

// Both byte strings are given as hex text. Their lengths are not compared here, so a test can also
// build a patch whose two sides differ in size.
inline ModPatch literal_patch(const std::string& feature, uint64_t offset, const std::string& expected,
                              const std::string& replace, ModPatchTarget target = ModPatchTarget::main_exe)
{
    ModPatch patch;
    patch.feature = feature;
    patch.target = target;
    patch.offset = offset;
    patch.expected = hex(expected);
    patch.replace = hex(replace);
    return patch;
}

// The scripted registries are process-wide statics, so they are emptied on both sides of a test:
// entries left by earlier code cannot reach it, and its own cannot reach the next.
class ResolveTest : public StoreTest {
protected:
    ResolveTest() { clear_registries(); }
    ~ResolveTest() override { clear_registries(); }

    static void clear_registries()
    {
        fake_plugins().clear();
        fake_resolvers().clear();
    }

    // Into the store as if scanned, with its folder on disk.
    ModPackage& add(ModPackage p)
    {
        p.directory = version_dir(p.id, p.version);
        std::filesystem::create_directories(p.directory);
        // The keys are copied out first, so they do not depend on p, which the last statement
        // moves from. Adding the same id and version again assigns over the stored package.
        const std::string id = p.id;
        const std::string version = p.version;
        return store_.packages[id][version] = std::move(p);
    }

    // A legacy package, enabled.
    ModPackage& add_enabled_legacy(const std::string& id)
    {
        // Selections are keyed by id alone, so this enables the id and not one version of it.
        store_.selections[id].enabled = true;
        return add(package(id, {legacy_feature()}));
    }

    ModResolution resolve() const { return store_.resolve(kResolveGame, kResolveExe, kResolveDisc); }

    // Reduces a plan to its package ids in plan order, for comparison with a plain list. The plan
    // holds pointers, so the packages must still be alive here.
    static std::vector<std::string> order_of(const ModResolution& plan)
    {
        std::vector<std::string> out;
        for (const ModPackage* p : plan.packages) {
            out.push_back(p->id);
        }
        return out;
    }

    // Returned by value, so errors_of(resolve()) stays usable after the temporary plan is gone.
    static std::vector<std::string> errors_of(const ModResolution& plan) { return plan.errors; }
};

}  // namespace mods_test
