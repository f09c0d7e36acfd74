/*
 * Checks the rules that turn a package and a stored selection into effective state: which features
 * are on, what value or path applies, and whether constraints hold. The tests take a common
 * package from selection_package and build selections by hand, so they need neither files nor a
 * store. A stored choice goes before the declared default, and the constraints of a feature that
 * is off hold whatever its values are. Failing constraints are also checked for their reason text.
 */
#include <gtest/gtest.h>

#include "mods/mod_selection.h"
#include "mods/mod_values.h"
#include "tests/mods/mods_test_util.h"

using namespace mods_test;

namespace {

// A feature-style package: "gfx" on by default, "audio" off, and a legacy-style view of the
// same options for the implicit feature.
ModPackage selection_package()
{
    ModPackage p;
    p.id = "pkg";
    p.features = {feature("gfx", true, "Graphics"), feature("audio", false, "Audio"), legacy_feature()};
    // The tests rely on these defaults: lo 3 and hi 5 are in order, and mode is stereo although
    // audio itself is off.
    p.options = {
        integer_option("gfx", "scale", 1, 8, 1, 2, "Scale"),
        integer_option("gfx", "lo", 0, 9, 1, 3, "Low"),
        integer_option("gfx", "hi", 0, 9, 1, 5, "High"),
        choice_option("audio", "mode", {"mono", "stereo"}, "stereo"),
        boolean_option("legacy", "old", true),
    };
    ModResource r;
    r.feature = "gfx";
    r.id = "pack";
    r.label = "Texture pack";
    p.resources.push_back(r);
    return p;
}

// `enabled` counts only with `explicit_choice`; without it the feature's declared default decides.
// Stored values apply either way.
ModFeatureSelection chosen(bool enabled, bool explicit_choice, std::map<std::string, std::string> values = {})
{
    ModFeatureSelection f;
    f.enabled = enabled;
    f.enabled_explicit = explicit_choice;
    f.values = std::move(values);
    return f;
}

TEST(ModSelectionRules, EffectiveFeatureState)
{
    const ModPackage p = selection_package();
    ModSelection legacy_on;
    legacy_on.enabled = true;
    ModSelection explicit_off;
    explicit_off.features["gfx"] = chosen(false, true);
    explicit_off.features["audio"] = chosen(true, false);   // not explicit: the default holds
    ModSelection explicit_on;
    explicit_on.features["audio"] = chosen(true, true);
    const struct {
        const char* name;
        const ModSelection* selection;
        const char* feature;
        bool on;
    } cases[] = {
        {"no selection: default on", nullptr, "gfx", true},
        {"no selection: default off", nullptr, "audio", false},
        {"no selection: implicit off", nullptr, "legacy", false},
        {"implicit follows package switch", &legacy_on, "legacy", true},
        {"package switch moves no feature", &legacy_on, "audio", false},
        {"explicit off beats default", &explicit_off, "gfx", false},
        {"entry without explicit keeps default", &explicit_off, "audio", false},
        {"explicit on beats default", &explicit_on, "audio", true},
    };
    // Used where the table has a null selection, so that the declared defaults show through.
    const ModSelection none;
    for (const auto& c : cases) {
        const ModSelection& s = c.selection ? *c.selection : none;
        const ModFeature* f = find_feature(p, c.feature);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(is_feature_enabled(p, s, *f), c.on) << c.name;
    }
    ModPackage only_off = p;
    // With gfx gone nothing is on by default, so the package switch decides through the legacy
    // feature.
    only_off.features = {feature("audio"), legacy_feature()};
    EXPECT_FALSE(has_enabled_feature(only_off, none));
    EXPECT_TRUE(has_enabled_feature(only_off, legacy_on));
    EXPECT_TRUE(has_enabled_feature(p, none));
}

TEST(ModSelectionRules, EffectiveOptionValues)
{
    const ModPackage p = selection_package();
    ModSelection s;
    s.values = {{"old", "false"}, {"scale", "7"}};   // package-level values belong to the implicit feature
    // scale is stored twice, 7 at package level and 4 here, and gfx must read the 4.
    s.features["gfx"] = chosen(false, false, {{"scale", "4"}});
    // A decoy: the implicit feature does not read values from an entry of its own, so old must
    // come out as "false".
    s.features["legacy"] = chosen(true, true, {{"old", "true"}});
    const struct {
        const char* feature;
        const char* option;
        const char* value;
    } cases[] = {
        {"gfx", "scale", "4"},        // stored in the feature's entry
        {"gfx", "lo", "3"},           // not stored: the default
        {"audio", "mode", "stereo"},  // no entry for the feature: the default
        {"legacy", "old", "false"},   // the implicit feature reads package-level values only
        {"gfx", "missing", ""},       // no such option
        {"nowhere", "scale", ""},     // no such feature, no such option
    };
    for (const auto& c : cases) {
        EXPECT_EQ(effective_option_value(p, s, c.feature, c.option), c.value) << c.feature << "/" << c.option;
    }
    EXPECT_TRUE(conditions_match(p, s, "gfx", {}));
    // All pairs have to match. lo is 3 by default and scale is 4 from the entry, so asking for
    // scale = 2 breaks the next set.
    EXPECT_TRUE(conditions_match(p, s, "gfx", {{"lo", "3"}, {"scale", "4"}}));
    EXPECT_FALSE(conditions_match(p, s, "gfx", {{"lo", "3"}, {"scale", "2"}}));
    // An unknown option reads as empty text, so expecting "0" fails and expecting empty text
    // holds.
    EXPECT_FALSE(conditions_match(p, s, "gfx", {{"missing", "0"}}));
    EXPECT_TRUE(conditions_match(p, s, "gfx", {{"missing", ""}}));
}

TEST(ModSelectionRules, ResourcePathIsOnlyTheStoredChoice)
{
    const ModPackage p = selection_package();
    ModSelection s;
    s.features["gfx"].resources["pack"] = "/data/textures";
    // The package declares pack for gfx alone, so this stored path must not be returned.
    s.features["legacy"].resources["pack"] = "/data/legacy";
    ModSelection empty_entry;
    // operator[] inserts an entry without resources, which is a different case from having no
    // entry.
    empty_entry.features["gfx"];
    EXPECT_EQ(effective_resource_path(p, s, "gfx", "pack"), std::filesystem::path("/data/textures"));
    EXPECT_EQ(effective_resource_path(p, s, "gfx", "other"), std::filesystem::path());
    EXPECT_EQ(effective_resource_path(p, s, "legacy", "pack"), std::filesystem::path());
    EXPECT_EQ(effective_resource_path(p, s, "nowhere", "pack"), std::filesystem::path());
    EXPECT_EQ(effective_resource_path(p, empty_entry, "gfx", "pack"), std::filesystem::path());
    EXPECT_EQ(effective_resource_path(p, ModSelection{}, "gfx", "pack"), std::filesystem::path());
}

// The options are checked in list order: nondecreasing over {lo, hi} asks lo <= hi, so the
// defaults 3 and 5 pass, and nonincreasing asks lo >= hi, so they fail. Equal values pass in both
// directions.
ModConstraint ordered(const char* owner, std::vector<std::string> options,
                      ModOrderDirection direction = ModOrderDirection::nondecreasing)
{
    ModConstraint c;
    c.feature = owner;
    c.kind = ModConstraintKind::ordered_integer;
    c.direction = direction;
    c.options = std::move(options);
    return c;
}

// Without an option the feature just has to be on; with one, its effective value must also equal
// `value`.
ModConstraint requiring(const char* owner, const char* feature, const char* option = "", const char* value = "")
{
    ModConstraint c;
    c.feature = owner;
    c.kind = ModConstraintKind::requires_feature;
    c.requires_feature = feature;
    c.requires_option = option;
    c.requires_value = value;
    return c;
}

TEST(ModSelectionRules, Constraints)
{
    const ModPackage p = selection_package();
    ModSelection none;
    ModSelection lo_above_hi;
    // hi is not stored, so its default 5 applies and lo = 7 breaks the order.
    lo_above_hi.features["gfx"] = chosen(true, true, {{"lo", "7"}});
    ModSelection padded;
    // "03" does not count as an integer, so the check fails instead of finding 3 <= 3.
    padded.features["gfx"] = chosen(true, true, {{"lo", "3"}, {"hi", "03"}});
    ModSelection gfx_off = lo_above_hi;
    gfx_off.features["gfx"].enabled = false;
    ModSelection audio_mono;
    audio_mono.features["audio"] = chosen(true, true, {{"mode", "mono"}});
    ModSelection audio_on;
    audio_on.features["audio"] = chosen(true, true);
    ModConstraint unknown_kind = requiring("gfx", "audio");
    // A kind the checker does not know has to fail with a reason, not pass as held.
    unknown_kind.kind = static_cast<ModConstraintKind>(7);
    // Ordered reasons show option labels, so lo appears as Low. Requirement reasons show the
    // feature's name, or its id when the package has no such feature, as with sound.
    const struct {
        const char* name;
        ModConstraint constraint;
        const ModSelection* selection;
        const char* reason;   // empty: holds
    } cases[] = {
        {"defaults in order", ordered("gfx", {"lo", "hi"}), &none, ""},
        {"later below earlier", ordered("gfx", {"lo", "hi"}), &lo_above_hi, "Low must be less than or equal to High"},
        {"non-increasing", ordered("gfx", {"lo", "hi"}, ModOrderDirection::nonincreasing), &none,
         "Low must be greater than or equal to High"},
        {"equal values pass both ways", ordered("gfx", {"hi", "hi"}, ModOrderDirection::nonincreasing), &none, ""},
        {"3 vs 03 is no integer", ordered("gfx", {"lo", "hi"}), &padded, "constraint references a non-integer value"},
        {"unknown option has no value", ordered("gfx", {"lo", "ghost"}), &none,
         "constraint references a non-integer value"},
        {"disabled owner always holds", ordered("gfx", {"lo", "hi"}), &gfx_off, ""},
        {"missing owner always holds", ordered("nowhere", {"lo", "hi"}), &lo_above_hi, ""},
        {"one option holds", ordered("gfx", {"lo"}), &none, ""},
        {"required feature off", requiring("gfx", "audio"), &none, "requires Audio to be enabled"},
        {"required feature missing", requiring("gfx", "sound"), &none, "requires sound to be enabled"},
        {"required feature on", requiring("gfx", "audio"), &audio_on, ""},
        {"required value held", requiring("gfx", "audio", "mode", "stereo"), &audio_on, ""},
        {"required value differs", requiring("gfx", "audio", "mode", "stereo"), &audio_mono,
         "requires Audio mode = stereo"},
        {"required option missing", requiring("gfx", "audio", "volume", "3"), &audio_on, "requires Audio volume = 3"},
        {"unknown kind", unknown_kind, &none, "unsupported constraint kind"},
    };
    for (const auto& c : cases) {
        // Filled beforehand so that a failure which sets no reason shows up as a mismatch.
        std::string reason = "untouched";
        const bool held = runtime_constraint_satisfied(p, *c.selection, c.constraint, &reason);
        EXPECT_EQ(held, std::string(c.reason).empty()) << c.name;
        if (!held) {
            EXPECT_EQ(reason, c.reason) << c.name;
        }
    }
}

TEST(ModSelectionRules, PackageConstraintsReportTheFirstFailure)
{
    ModPackage p = selection_package();
    // With the defaults, 3 <= 5 holds, audio is off, and the last one asks 5 <= 3. Two constraints
    // fail, and the one earlier in the list must be reported.
    p.constraints = {ordered("gfx", {"lo", "hi"}), requiring("gfx", "audio"), ordered("gfx", {"hi", "lo"})};
    std::string owner;
    std::string reason;
    EXPECT_FALSE(package_constraints_satisfied(p, ModSelection{}, &owner, &reason));
    EXPECT_EQ(owner, "gfx");
    EXPECT_EQ(reason, "requires Audio to be enabled");
    ModSelection s;
    s.features["audio"] = chosen(true, true);
    // lo = 5 equals the default hi, so the two opposite orders hold together. The null pointers
    // show that a caller may leave out both outputs.
    s.features["gfx"] = chosen(true, true, {{"lo", "5"}});
    EXPECT_TRUE(package_constraints_satisfied(p, s, nullptr, nullptr));

    // The ordered check on its own, as the manifest reader runs it over defaults.
    const ModConstraint c = ordered("gfx", {"lo", "hi"});
    EXPECT_TRUE(constraint_satisfied(p, c, [](const std::string& id) { return id == "lo" ? "-1" : "0"; }));
    // Option values do not tell whether a feature is on, and this form answers false for a
    // requirement.
    EXPECT_FALSE(constraint_satisfied(p, requiring("gfx", "audio"), [](const std::string&) { return "1"; }));
}

TEST(ModSelectionRules, FingerprintIsLowercaseSha256)
{
    // The well-known SHA-256 digests of the empty text and of "abc" pin both the algorithm and the
    // lowercase digits.
    EXPECT_EQ(fingerprint_text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(fingerprint_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The length 3 is needed because a string made from the bare literal would end at the NUL. The
    // digest has to cover all three bytes, and so differ from that of "a".
    EXPECT_EQ(fingerprint_text(std::string("a\0b", 3)), fingerprint_text(std::string("a\0b", 3)));
    EXPECT_NE(fingerprint_text(std::string("a\0b", 3)), fingerprint_text("a"));
}

}  // namespace
