/*
 * Follows resolving from the choice of participating packages through their order, dependencies,
 * conflicts, options and constraints to built-in resolvers. Each fixture test fills store_ with
 * packages and selections, calls resolve(), and compares the full error list, so an extra or
 * missing message fails it too. Problems are gathered rather than stopping at the first, and a
 * failed plan comes back with its package list empty.
 */
#include <gtest/gtest.h>

#include "mods/mod_resolution.h"
#include "tests/mods/mods_resolve_util.h"

using namespace mods_test;

namespace {

class Resolve : public ResolveTest {};

using Texts = std::vector<std::string>;

// A plan that nothing has filled in must not pass for a successful one, although it has no errors.
// Callers have to look at ok, not at whether errors is empty.
TEST(ModPlanRecord, DefaultPlanIsNotOk)
{
    const ModResolution plan;
    EXPECT_FALSE(plan.ok);
    EXPECT_TRUE(plan.id.empty());
    EXPECT_TRUE(plan.errors.empty());
}

TEST_F(Resolve, NothingInstalledIsAnOkPlanWithAnId)
{
    const ModResolution plan = resolve();
    EXPECT_TRUE(plan.ok);
    // With no package taking part, the disc line is the whole text behind the id.
    EXPECT_EQ(plan.id, fingerprint_text("source_disc=" + kResolveDisc + "\n"));
}

TEST_F(Resolve, Participants)
{
    add(package("defaults", {feature("on", true)}));         // no selection: its default takes part
    add(package("quiet", {legacy_feature()}));               // legacy without a selection never does
    add(package("off", {feature("f", false)}));
    ModPackage& pinned = add(package("pinned", {feature("f", false)}));
    store_.selections["pinned"].version = "9.0.0";            // reported though it would be off
    // Having no targets adds no second error: the package is reported for its version alone.
    pinned.targets.clear();
    ModPackage& elsewhere = add(package("elsewhere", {feature("f", true)}));
    // The game matches in the second entry but the executable hash does not, and a match has to
    // come from one entry as a whole.
    elsewhere.targets = {{"other-game", "", ""}, {"game", std::string(64, 'e'), ""}};
    ModPackage& exact = add(package("exact", {feature("f", true)}));
    // One matching entry is enough, wherever it stands in the list.
    exact.targets = {{"other-game", "", ""}, {"game", kResolveExe, kResolveDisc}};
    store_.selections["not-installed"].enabled = true;        // ignored

    const ModResolution plan = resolve();
    EXPECT_EQ(plan.errors, (Texts{"package does not target this game/image: elsewhere",
                                  "selected package/version is not installed: pinned"}));
    EXPECT_FALSE(plan.ok);
    EXPECT_TRUE(plan.packages.empty()) << "a failed plan holds nothing to apply";

    // With the two reported packages gone, the plan succeeds; "quiet", "off" and the selection for
    // "not-installed" leave no trace in it.
    store_.packages.erase("elsewhere");
    store_.packages.erase("pinned");
    const ModResolution good = resolve();
    ASSERT_TRUE(good.ok) << good.errors.front();
    EXPECT_EQ(order_of(good), (Texts{"defaults", "exact"}));
    EXPECT_TRUE(good.errors.empty());
    EXPECT_EQ(good.id.size(), 64u);
}

TEST_F(Resolve, DependencyOrder)
{
    add(package("a", {feature("f", true)}));
    add(package("b", {feature("f", true)}));
    add(package("c", {feature("f", true)}));
    EXPECT_EQ(order_of(resolve()), (Texts{"a", "b", "c"}));

    // Both dependencies come before a, and between themselves they go by id, not in the order
    // listed here: b, c, a.
    store_.packages["a"]["1.0.0"].dependencies = {{"c", "*"}, {"b", "^1.0.0"}};
    EXPECT_EQ(order_of(resolve()), (Texts{"b", "c", "a"}));

    // Now a needs b and b needs a. The cycle is reported once, by one of its members, and c is not
    // blamed.
    store_.packages["b"]["1.0.0"].dependencies = {{"a", "*"}};
    const ModResolution cycle = resolve();
    EXPECT_FALSE(cycle.ok);
    EXPECT_EQ(cycle.errors, (Texts{"dependency cycle includes a"}));
    EXPECT_TRUE(cycle.packages.empty());
}

TEST_F(Resolve, ChecksAreAllCollected)
{
    ModPackage& a = add(package("a", {legacy_feature()}));
    // Installed but switched off is not enough for a dependency, so "off" is reported. Package b
    // has version 1.0.0, which fails >=2.0.0 and satisfies *, so it is reported once.
    a.dependencies = {{"off", "*"}, {"b", ">=2.0.0"}, {"b", "*"}};
    // The conflict with "off" is not reported, because that package takes no part.
    a.conflicts = {"off", "b"};
    a.options = {integer_option("legacy", "speed", 0, 9, 1, 1)};
    a.resolver = "builtin:missing";
    store_.selections["a"].enabled = true;
    // Values of the implicit feature sit in the selection itself, those of declared features under
    // features[id]. 12 lies above the maximum of 9.
    store_.selections["a"].values["speed"] = "12";
    add(package("b", {feature("f", true)}));
    add(package("off", {feature("f", false)}));
    ModPackage& c = add(package("c", {feature("main", true), feature("extra", false)}));
    c.options = {integer_option("extra", "n", 0, 9, 1, 1)};
    c.constraints = {requires_feature_constraint("main", "extra")};
    store_.selections["c"].features["extra"].values["n"] = "99";   // bad, but its feature is off

    const ModResolution plan = resolve();
    EXPECT_EQ(plan.errors, (Texts{
                               "a requires enabled package off",
                               "a requires b >=2.0.0",
                               "a conflicts with b",
                               "a/legacy: invalid value for speed",
                               "a: built-in resolver is unavailable: missing",
                               "c/main: requires Feature extra to be enabled",
                           }));
    // These checks report through errors only, without a structured diagnostic as collisions have.
    EXPECT_TRUE(plan.diagnostics.empty());
}

TEST_F(Resolve, BuiltinResolver)
{
    ModPackage& p = add(package("gen", {feature("f", true)}));
    p.resolver = "builtin:gen";
    p.patches = {literal_patch("f", 0x80010000, "00", "01")};   // not looked at for a built-in package
    add(package("other", {feature("g", true)}));
    // The part after "builtin:" is the name looked up here.
    fake_resolvers()["gen"] = [](const ModPackage& package, const ModSelection& selection,
                                 const ModBuiltinResolverContext& context, std::vector<ModResolution::Write>& writes,
                                 std::vector<std::string>&) {
        // EXPECT rather than ASSERT, since a failing ASSERT returns without a value and would not
        // compile in a lambda that returns bool.
        EXPECT_EQ(package.id, "gen");
        // The package has no selection and takes part by default; the resolver is still called,
        // with an empty one.
        EXPECT_TRUE(selection.features.empty());
        EXPECT_EQ(context.packages->size(), 2u);
        EXPECT_NE(context.selections, nullptr);
        ModResolution::Write w;
        w.offset = 0x80020000;
        w.expected = {1, 2};
        w.replace = {3, 4};
        w.package = package.id;
        w.feature = "computed";
        writes.push_back(w);
        // The record is reused with its two-byte guard, so the single new byte no longer matches
        // it in length. The first write is valid and gives no error.
        w.offset = 0x80030000;
        w.replace = {3};   // not a valid write
        writes.push_back(w);
        return true;
    };
    ModResolution plan = resolve();
    EXPECT_EQ(plan.errors, (Texts{"gen/computed: resolver emitted invalid write"}));

    // A resolver that fails silently gets a general message; one that adds its own error, as
    // below, gets no second one.
    fake_resolvers()["gen"] = [](const ModPackage&, const ModSelection&, const ModBuiltinResolverContext&,
                                 std::vector<ModResolution::Write>&, std::vector<std::string>&) { return false; };
    EXPECT_EQ(resolve().errors, (Texts{"gen: built-in resolver failed"}));
    fake_resolvers()["gen"] = [](const ModPackage&, const ModSelection&, const ModBuiltinResolverContext&,
                                 std::vector<ModResolution::Write>&, std::vector<std::string>& errors) {
        errors.push_back("gen: no table for this game");
        return false;
    };
    EXPECT_EQ(resolve().errors, (Texts{"gen: no table for this game"}));
}

TEST_F(Resolve, ResolutionChangesNothingAndRepeats)
{
    ModPackage& p = add_enabled_legacy("alpha");
    p.patches = {literal_patch("legacy", 0x80010000, "00000000", "01000000")};
    const ModPackageMap packages_before = store_.packages;
    const size_t selections_before = store_.selections.size();
    const ModResolution first = resolve();
    const ModResolution second = resolve();
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.id, second.id);
    EXPECT_EQ(store_.selections.size(), selections_before);
    EXPECT_EQ(store_.packages.size(), packages_before.size());

    // A copy owns its lists; the package pointers still point into the store.
    const ModResolution copy = first;
    EXPECT_EQ(copy.writes.size(), 1u);
    // A plan does not own its packages: erasing one from the store leaves this pointer dangling in
    // the plan and in its copies.
    EXPECT_EQ(copy.packages.front(), &store_.packages["alpha"]["1.0.0"]);
}

}  // namespace
