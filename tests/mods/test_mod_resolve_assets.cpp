/*
 * Covers the parts of a plan that depend on something besides patches: derived discs, overlay
 * files, plugins and chosen resources. Entries are first narrowed to those whose feature is on and
 * whose conditions hold, and just these are checked against the disk, the registry or the
 * selection. Tests keep a reference to the package in the store, change it, and resolve again, so
 * later steps build on the state left by earlier ones.
 */
#include <gtest/gtest.h>

#include "mods/mod_resolution.h"
#include "tests/mods/mods_resolve_util.h"

using namespace mods_test;

namespace {

class ResolveAssets : public ResolveTest {
protected:
    // An overlay of `bytes`, written as `name` into the package's folder.
    ModOverlay overlay_of(const ModPackage& p, const std::string& feature, const std::string& name,
                          const std::string& bytes, uint64_t offset, int64_t order = 0)
    {
        // File, hash and size come from the same bytes, so the overlay is accepted until a test
        // changes the file. The package's directory must be known by then, so the package is added
        // before its overlays are made.
        test_support::write_file(p.directory / name, bytes);
        ModOverlay o;
        o.feature = feature;
        o.target = ModPatchTarget::disc_user;
        o.offset = offset;
        o.file = p.directory / name;
        o.sha256 = fingerprint_text(bytes);
        o.size = bytes.size();
        o.order = order;
        return o;
    }

    static ModPlugin plugin_of(const std::string& feature, const std::string& id, int64_t order = 0)
    {
        ModPlugin p;
        p.feature = feature;
        p.id = id;
        p.order = order;
        return p;
    }
};

// An empty when_value gives an entry without conditions, which applies whatever the options say.
// Otherwise the option "mode" must have that value. The fixture writes no file at the patch path,
// and plans are still expected to be ok.
ModDerivedDisc derived_disc(const std::string& when_value = "")
{
    ModDerivedDisc d;
    d.patch = "/pkg/patch.vcdiff";
    d.patch_sha256 = fingerprint_text("patch");
    d.output_size = 4096;
    d.output_sha256 = fingerprint_text("output");
    if (!when_value.empty()) {
        d.conditions["mode"] = when_value;
    }
    return d;
}

TEST_F(ResolveAssets, DerivedDiscs)
{
    ModPackage& alpha = add_enabled_legacy("alpha");
    alpha.options = {choice_option("legacy", "mode", {"a", "b"}, "a")};
    // Mode stays at its default "a", so the entry for "b" drops out and one provider is left.
    alpha.derived_discs = {derived_disc("b"), derived_disc("a")};
    ModResolution plan = resolve();
    ASSERT_TRUE(plan.ok) << plan.errors.front();
    ASSERT_EQ(plan.derived_discs.size(), 1u);
    const ModResolution::DerivedDisc& d = plan.derived_discs[0];
    EXPECT_EQ(d.kind, "vcdiff");
    EXPECT_EQ(d.patch, "/pkg/patch.vcdiff");
    EXPECT_EQ(d.output_size, 4096u);
    EXPECT_EQ(d.package, "alpha");

    // Two that match in one package name it twice; one in each of two packages names both.
    alpha.derived_discs = {derived_disc(), derived_disc("a")};
    EXPECT_EQ(resolve().errors,
              std::vector<std::string>{"more than one derived-disc provider is active: alpha, alpha"});
    alpha.derived_discs = {derived_disc()};
    add_enabled_legacy("beta").derived_discs = {derived_disc()};
    plan = resolve();
    EXPECT_EQ(plan.errors, std::vector<std::string>{"more than one derived-disc provider is active: alpha, beta"});
    // The error names the packages in its text only; unlike a collision it comes without a
    // diagnostic.
    EXPECT_TRUE(plan.diagnostics.empty());
    EXPECT_TRUE(plan.derived_discs.empty());
}

TEST_F(ResolveAssets, OverlaysInOrderAndRecheckedOnDisk)
{
    ModPackage& p = add(package("p", {feature("f", true)}));
    // Orders 2, 1, 1 give second, third, first: lower numbers go first and equal ones keep their
    // place in the list. The offsets 0, 10 and 20 keep the two-byte payloads apart, so no
    // collision interferes.
    p.overlays = {overlay_of(p, "f", "first.bin", "11", 0, 2), overlay_of(p, "f", "second.bin", "22", 10, 1),
                  overlay_of(p, "f", "third.bin", "33", 20, 1)};
    // The hash expected of the disc is carried into the plan unchanged; resolving here does not
    // compare it with a disc.
    p.overlays[0].expected_sha256 = fingerprint_text("stock");
    ModResolution plan = resolve();
    ASSERT_TRUE(plan.ok) << plan.errors.front();
    ASSERT_EQ(plan.overlays.size(), 3u);
    EXPECT_EQ(plan.overlays[0].payload, (std::vector<uint8_t>{'2', '2'}));
    EXPECT_EQ(plan.overlays[1].payload, (std::vector<uint8_t>{'3', '3'}));
    EXPECT_EQ(plan.overlays[2].payload, (std::vector<uint8_t>{'1', '1'}));
    EXPECT_EQ(plan.overlays[2].expected_sha256, fingerprint_text("stock"));
    EXPECT_EQ(plan.overlays[2].package, "p");
    EXPECT_EQ(plan.overlays[2].feature, "f");

    // Same size, other bytes; and a file that went away.
    test_support::write_file(p.directory / "second.bin", "2X");
    std::filesystem::remove(p.directory / "third.bin");
    // Payloads are read again on this call rather than kept from the last one, and both bad files
    // are reported, not just the first.
    plan = resolve();
    EXPECT_EQ(plan.errors, (std::vector<std::string>{"p/f: overlay payload changed after installation",
                                                     "p/f: cannot open " + (p.directory / "third.bin").string()}));
    EXPECT_TRUE(plan.overlays.empty());
}

TEST_F(ResolveAssets, OverlayWhenFeatureOfAnotherPackage)
{
    ModPackage& p = add(package("p", {feature("f", true)}));
    ModOverlay when_off = overlay_of(p, "f", "a.bin", "a", 0);
    when_off.has_when_feature = true;
    when_off.when_feature_package = "other";
    when_off.when_feature_feature = "x";
    // This overlay applies while x is not on. The other one leaves the field at its default and
    // applies while x is on.
    when_off.when_feature_enabled = false;
    ModOverlay when_on = overlay_of(p, "f", "b.bin", "b", 100);
    when_on.has_when_feature = true;
    when_on.when_feature_package = "other";
    when_on.when_feature_feature = "x";
    p.overlays = {when_off, when_on};
    add(package("other", {feature("x", true), feature("y", true)}));
    // With y explicitly off, x alone keeps "other" in the plan. Turning x off later therefore
    // removes the whole package, not just a feature.
    store_.selections["other"].features["y"] = {false, true, {}, {}};

    // Joins the first payload byte of the planned overlays, so the result also shows if both or
    // neither were picked.
    const auto selected = [&] {
        const ModResolution plan = resolve();
        EXPECT_TRUE(plan.ok) << plan.errors.front();
        std::string out;
        for (const ModResolution::Overlay& o : plan.overlays) {
            out += char(o.payload[0]);
        }
        return out;
    };
    EXPECT_EQ(selected(), "b") << "the other package takes part with x on";
    store_.selections["other"].features["x"] = {false, true, {}, {}};
    EXPECT_EQ(selected(), "a") << "installed, but no longer taking part";
    store_.packages.erase("other");
    EXPECT_EQ(selected(), "a") << "not installed";
}

TEST_F(ResolveAssets, PluginsAgainstTheRegistry)
{
    ModPackage& p = add(package("p", {feature("f", true), feature("off", false)}));
    p.options = {boolean_option("f", "fancy")};
    // The condition does not hold with "fancy" at its default, so this plugin is left out. Neither
    // it nor psx.never is registered by this test, and the plan is ok: plugins that are not active
    // are not looked up.
    ModPlugin conditioned = plugin_of("f", "psx.fancy");
    conditioned.conditions["fancy"] = "true";
    p.plugins = {plugin_of("f", "psx.late", 3), plugin_of("f", "psx.vblank-only", 1), plugin_of("off", "psx.never"),
                 conditioned};
    // One of the two callbacks is enough to count as registered, whichever it is.
    fake_plugins()["psx.late"] = {true, false};
    fake_plugins()["psx.vblank-only"] = {false, true};
    ModResolution plan = resolve();
    ASSERT_TRUE(plan.ok) << plan.errors.front();
    // The order numbers 1 and 3 put vblank-only first although it is listed second.
    ASSERT_EQ(plan.plugins.size(), 2u);
    EXPECT_EQ(plan.plugins[0].id, "psx.vblank-only");
    EXPECT_EQ(plan.plugins[1].id, "psx.late");
    EXPECT_EQ(plan.plugins[1].package, "p");
    EXPECT_EQ(plan.plugins[1].feature, "f");

    fake_plugins()["psx.late"] = {false, false};   // an entry without callbacks is not registered
    EXPECT_EQ(resolve().errors, std::vector<std::string>{"p/f: trusted plugin is unavailable: psx.late"});
}

TEST_F(ResolveAssets, Resources)
{
    ModPackage& p = add(package("p", {feature("f", true), feature("off", false)}));
    ModResource chosen;
    chosen.feature = "f";
    chosen.id = "art";
    ModResource optional = chosen;
    optional.id = "extra";
    ModResource needed = chosen;
    needed.id = "bios";
    needed.required = true;
    ModResource unused = needed;
    unused.feature = "off";
    // Of the four, "extra" has no path but is optional and is left out quietly, and the last is
    // required by a feature that is off. Only "bios" of the active feature is reported.
    p.resources = {chosen, optional, needed, unused};
    store_.selections["p"].features["f"].resources["art"] = "/art/frame.png";
    EXPECT_EQ(resolve().errors, std::vector<std::string>{"p/f: required resource not selected: bios"});

    store_.selections["p"].features["f"].resources["bios"] = "/nowhere/bios.bin";   // not looked at
    const ModResolution plan = resolve();
    ASSERT_TRUE(plan.ok) << plan.errors.front();
    ASSERT_EQ(plan.resources.size(), 2u);
    EXPECT_EQ(plan.resources[0].id, "art");
    EXPECT_EQ(plan.resources[0].path, "/art/frame.png");
    EXPECT_EQ(plan.resources[1].id, "bios");

    // The implicit feature never has a chosen path.
    ModPackage& legacy = add_enabled_legacy("old");
    // The package p holds its own copy of this record, so the change does not reach it. Its bios
    // path is still selected, which leaves one error, the one for "old".
    needed.feature = "legacy";
    legacy.resources = {needed};
    EXPECT_EQ(resolve().errors, std::vector<std::string>{"old/legacy: required resource not selected: bios"});
}

}  // namespace
