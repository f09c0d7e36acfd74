/*
 * Pins the canonical text of a plan and the id hashed from it. One test goes from a manifest
 * through scan, selection and resolve to fixed strings; another hands hand-made records to
 * canonical_resolution to see the format of its lines. The rest check that an empty plan has an id
 * too, and that random stores give the same result however often they are resolved and in
 * whichever order they were installed.
 */
#include <gtest/gtest.h>

#include <random>

#include "mods/mod_resolution.h"
#include "tests/mods/mods_resolve_util.h"

using namespace mods_test;

namespace {

class PlanText : public ResolveTest {};

// The example plan, from its manifest: legacy package alpha 1.0.0, enabled, speed 2, one write.
TEST_F(PlanText, GoldenTextAndId)
{
    // The manifest declares no feature, so its option and patch belong to the implicit feature
    // "legacy". Speed defaults to 1; selecting 2 below shows that the text carries the selected
    // value.
    install("alpha", "1.0.0",
            "[[option]]\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 1\n"
            "[[patch]]\ntarget = \"main_exe\"\naddress = 0x80010000\n"
            "expected = \"00000000\"\nreplace = \"01000000\"\n");
    // The package must be scanned into the store before it can be enabled or given an option
    // value.
    ASSERT_EQ(scan_error(), "");
    ASSERT_TRUE(store_.set_enabled("alpha", true));
    ASSERT_TRUE(store_.set_option("alpha", "speed", "2"));
    const ModResolution plan = resolve();
    ASSERT_TRUE(plan.ok) << plan.errors.front();
    // Text and id are both compared with literals. Comparing the id with a hash of the computed
    // text would not notice a change of the format, which gives existing plans new ids.
    EXPECT_EQ(canonical_resolution(plan.packages, store_.selections, plan.writes, plan.overlays, plan.derived_discs,
                                   plan.plugins, plan.resources, kResolveDisc),
              "source_disc=6bf99799d0ef91be6c25a22943f74caaf655814b216ee8cb52ef61223d4f2d06\n"
              "alpha@1.0.0\n"
              "feature:legacy=enabled\n"
              "feature:legacy:speed=2\n"
              "main_exe@80010000:00000000>01000000:alpha:legacy\n");
    EXPECT_EQ(plan.id, "4ce66a8ce613907f96432e340c626938949a2e10225509b3e4e1618a314222c1");
}

TEST(PlanTextLines, EveryKindOfLine)
{
    ModPackage p = package("pk", {feature("on", true), feature("off", false)}, "2.1.0-rc.1");
    // The options are listed out of feature order, while the text groups them under their feature.
    // Option n is left at its default 3 and m is selected as 7 over its default 1.
    p.options = {integer_option("off", "n", 0, 9, 1, 3), boolean_option("on", "b", true),
                 integer_option("on", "m", 0, 9, 1, 1)};
    std::map<std::string, ModSelection> selections;
    selections["pk"].features["on"].values["m"] = "7";

    // The offset is left unset and prints as 0.
    ModResolution::Write at_zero;
    at_zero.target = ModPatchTarget::disc_raw;
    at_zero.expected = {0xab};
    at_zero.replace = {0xcd};
    at_zero.package = "pk";
    at_zero.feature = "on";
    ModResolution::Write sparse;
    sparse.target = ModPatchTarget::disc_user;
    // Offsets are printed in hex without a prefix, so 4096 becomes 1000.
    sparse.offset = 4096;
    sparse.expected = hex("0001020304050607");
    // A sparse write prints its full guard and then its fields, as offset=bytes with a comma after
    // each one, including the last.
    sparse.fields = {{0, {0xff}}, {4, {0x0a, 0x0b}}};
    sparse.package = "pk";
    sparse.feature = "on";
    // The payload byte is not part of the text; the hash stands for it. An empty expected hash
    // leaves its place empty, which gives the two colons in a row.
    ModResolution::Overlay raw{ModPatchTarget::disc_raw, 0x930, {1}, std::string(64, 'a'), "", "pk", "on"};
    ModResolution::Overlay user{ModPatchTarget::disc_user, 0, {1}, std::string(64, 'b'), std::string(64, 'c'), "pk",
                                "on"};
    // The patch path does not appear in the text, so moving the file keeps the id. The output size
    // is printed in decimal, unlike the offsets.
    ModResolution::DerivedDisc derived{"vcdiff", "/x/p.vcdiff", std::string(64, 'd'), 123456, std::string(64, 'e'),
                                       "pk"};
    ModResolution::Plugin plugin{"psx.bezel", "pk", "on"};
    // A resource, by contrast, is named by its path, and spaces and non-ASCII bytes go in
    // unescaped.
    ModResolution::Resource resource{"pk", "on", "art", "/home/user/Bilder/rahmen ä.png"};

    const std::string a64(64, 'a');
    EXPECT_EQ(canonical_resolution({&p}, selections, {at_zero, sparse}, {raw, user}, {derived}, {plugin}, {resource},
                                   ""),
              "source_disc=\n"
              "pk@2.1.0-rc.1\n"
              "feature:on=enabled\n"
              "feature:on:b=true\n"
              "feature:on:m=7\n"
              "feature:off=disabled\n"
              "feature:off:n=3\n"
              "disc_raw@0:ab>cd:pk:on\n"
              "sparse_disc_user@1000:guard=0001020304050607:owned=0=ff,4=0a0b,:pk:on\n"
              "disc_raw_overlay@930:" + a64 + "::pk:on\n"
              "disc_user_overlay@0:" + std::string(64, 'b') + ":" + std::string(64, 'c') + ":pk:on\n"
              "derived_disc:vcdiff:" + std::string(64, 'd') + ":123456:" + std::string(64, 'e') + ":pk\n"
              "plugin:psx.bezel:pk:on\n"
              "resource:pk:on:art=/home/user/Bilder/rahmen ä.png\n");

    EXPECT_EQ(hex_bytes({0, 10, 255}), "000aff");
    EXPECT_EQ(hex_bytes({}), "");

    // What names the plan: a value waiting in a disabled feature, and the order of the writes.
    const auto id = [&](const std::vector<ModResolution::Write>& writes) {
        return fingerprint_text(canonical_resolution({&p}, selections, writes, {}, {}, {}, {}, ""));
    };
    const std::string base = id({at_zero, sparse});
    EXPECT_NE(id({sparse, at_zero}), base);
    // The line for n turns from 3 to 4 although the feature is off, and that alone gives another
    // id.
    selections["pk"].features["off"].values["n"] = "4";
    EXPECT_NE(id({at_zero, sparse}), base);
}

TEST_F(PlanText, EmptyPlanStillHasAnId)
{
    // Its only feature is off, so the package takes no part and the text is just the line for the
    // disc, here with an empty value.
    add(package("off", {feature("f", false)}));
    const ModResolution plan = store_.resolve(kResolveGame, kResolveExe, "");
    ASSERT_TRUE(plan.ok);
    EXPECT_EQ(plan.id, fingerprint_text("source_disc=\n"));
    EXPECT_TRUE(plan.packages.empty());
}

// Random stores, installed twice in opposite orders: resolving either, any number of times, gives
// the same plan, whatever it is.
TEST(PlanIdProperty, SameSelectionSameId)
{
    int ok_plans = 0;
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        // The standard fixes the number sequence of std::mt19937 but not that of its
        // distributions. Taking the remainder in roll keeps a seed tied to the same store on
        // different platforms.
        std::mt19937 random(seed);
        const auto roll = [&](int n) { return int(random() % uint32_t(n)); };
        const int count = 2 + roll(5);
        std::vector<std::pair<std::string, std::string>> manifests;   // id, tables
        ModSelectionMap selections;
        for (int i = 0; i < count; ++i) {
            const std::string id = "pkg" + std::to_string(i);
            std::string tables;
            const int features = 1 + roll(3);
            for (int f = 0; f < features; ++f) {
                const std::string fid = "f" + std::to_string(f);
                tables += "[[feature]]\nid = \"" + fid + "\"\nname = \"F\"\ndefault_enabled = " +
                          (roll(2) ? "true" : "false") + "\n";
                tables += "[[option]]\nfeature = \"" + fid +
                          "\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 3\ndefault = 0\n";
                if (roll(3) == 0) {
                    // The value counts as a choice only together with enabled_explicit, so both
                    // are set.
                    selections[id].features[fid].enabled = roll(2) != 0;
                    selections[id].features[fid].enabled_explicit = true;
                }
                if (roll(3) == 0) {
                    selections[id].features[fid].values["n"] = std::to_string(roll(5));   // 4 is out of range
                }
                for (int k = roll(3); k > 0; --k) {
                    char words[32];
                    // There are just 24 addresses, 0x80010000 to 0x8001005c in steps of 4, so that
                    // patches of different features often meet. With one-byte guards two of them
                    // overlap only at an equal address.
                    snprintf(words, sizeof words, "0x%x", 0x80010000u + 4u * uint32_t(roll(24)));
                    tables += "[[patch]]\nfeature = \"" + fid + "\"\ntarget = \"main_exe\"\naddress = " + words +
                              "\nexpected = \"0" + std::to_string(roll(2)) + "\"\n";
                    tables += roll(2) ? "replace = \"ff\"\n"
                                      : "replace_from = { option = \"n\", encoding = \"u8\", addend = 1 }\n";
                }
            }
            if (roll(4) == 0) {
                // The number may be that of the package itself or close a cycle, so failing plans
                // are compared as well.
                tables += "[[dependency]]\nid = \"pkg" + std::to_string(roll(count)) + "\"\n";
            }
            manifests.push_back({id, tables});
        }

        // Declared inside the loop, so a seed does not see the packages of the one before. The
        // managers come after it and are therefore destroyed first.
        test_support::TempDir dir;
        ModPackageManager first(dir / "first");
        ModPackageManager second(dir / "second");
        for (size_t i = 0; i < manifests.size(); ++i) {
            const auto& [id, tables] = manifests[i];
            // The mirrored index makes the two stores receive the same manifests in opposite
            // order: with three, 0 1 2 and 2 1 0.
            const auto& [rid, rtables] = manifests[manifests.size() - 1 - i];
            test_support::write_file(dir / "first/packages" / id / "1.0.0/manifest.toml",
                                     package_manifest(id, "1.0.0", tables));
            test_support::write_file(dir / "second/packages" / rid / "1.0.0/manifest.toml",
                                     package_manifest(rid, "1.0.0", rtables));
        }
        std::string error;
        ASSERT_TRUE(first.scan(&error)) << error;
        ASSERT_TRUE(second.scan(&error)) << error;
        ASSERT_EQ(first.packages.size(), manifests.size()) << "seed " << seed;
        first.selections = selections;
        second.selections = selections;

        const ModResolution a = first.resolve(kResolveGame, kResolveExe, kResolveDisc);
        const ModResolution again = first.resolve(kResolveGame, kResolveExe, kResolveDisc);
        const ModResolution b = second.resolve(kResolveGame, kResolveExe, kResolveDisc);
        // Failed plans have to agree too, down to the order of their errors. `again` repeats on
        // one store, `b` uses the one installed in reverse.
        for (const ModResolution* other : {&again, &b}) {
            EXPECT_EQ(other->ok, a.ok) << "seed " << seed;
            EXPECT_EQ(other->id, a.id) << "seed " << seed;
            EXPECT_EQ(other->errors, a.errors) << "seed " << seed;
            EXPECT_EQ(other->writes.size(), a.writes.size()) << "seed " << seed;
        }
        // Only an ok plan with at least one write counts, because two failed or empty plans say
        // little about the id.
        ok_plans += a.ok && !a.writes.empty();
    }
    // Keeps the test from passing on failures alone if the generator or the rules change.
    EXPECT_GE(ok_plans, 6) << "too few seeds gave a plan to compare";
}

}  // namespace
