/*
 * Drives the edits of a selection: switching packages and features, setting options and resource
 * paths, pinning a version and removing one. Tests put packages built in code straight into
 * store_.packages, run an edit, then look at its error text and at store_.selections. Enabling a
 * feature pulls in what it requires, while disabling one, or changing an option it was required to
 * have, switches off its dependents. An edit that would break the value order of an enabled
 * feature is refused. Removal also touches the disk, so the fixture writes a folder for packages
 * that go through add.
 */
#include <gtest/gtest.h>

#include "mods/mod_package_manager.h"
#include "mods/mod_selection.h"
#include "tests/mods/mods_test_util.h"

using namespace mods_test;

namespace {

ModPackage edit_package(const std::string& id, const std::string& version, std::vector<ModFeature> features)
{
    ModPackage p;
    p.id = id;
    p.version = version;
    p.features = std::move(features);
    return p;
}

class SelectionEdit : public StoreTest {
protected:
    // Adds a package built in code to the store, with a folder on disk where it would live.
    ModPackage& add(ModPackage p)
    {
        p.directory = version_dir(p.id, p.version);
        // Gives the folder some content, so that removal has to delete more than an empty
        // directory.
        test_support::write_file(p.directory / "payload.bin", "bytes");
        const std::string id = p.id;
        const std::string version = p.version;
        // The reference points into the store, so constraints or dependencies changed through it
        // later are seen by the next edit.
        return store_.packages[id][version] = std::move(p);
    }

    ModPackage& add_legacy(const std::string& id, const std::string& version = "1.0.0")
    {
        ModPackage& p = add(edit_package(id, version, {legacy_feature()}));
        // Accepts 0 to 9, so the tests can store 3 and have 10 refused.
        p.options = {integer_option("legacy", "speed", 0, 9, 1, 1)};
        return p;
    }

    // f0 needs f1, f1 needs f2, and f2 needs f3 with o at v. As o starts at u, enabling f2 has to
    // change an option as well as switches. f4 stands apart and wants lo <= hi, with defaults 1
    // and 5.
    ModPackage& add_chain()
    {
        ModPackage& p = add(edit_package("chain", "1.0.0",
                                         {feature("f0"), feature("f1"), feature("f2"), feature("f3"), feature("f4")}));
        p.options = {choice_option("f3", "o", {"u", "v"}, "u"), integer_option("f4", "lo", 0, 9, 1, 1),
                     integer_option("f4", "hi", 0, 9, 1, 5)};
        p.constraints = {requires_feature_constraint("f0", "f1"), requires_feature_constraint("f1", "f2"),
                         requires_feature_constraint("f2", "f3", "o", "v")};
        // Kind and direction keep their defaults, which act as a nondecreasing integer order, as
        // the refusal texts for f4 show.
        ModConstraint ordered;
        ordered.feature = "f4";
        ordered.options = {"lo", "hi"};
        p.constraints.push_back(ordered);
        return p;
    }

    // `error` has to be a reference: callers pass the edit and error_ in one argument list, whose
    // evaluation order is not fixed, so a copy could be taken before the edit fills it.
    std::string error_of(bool ok, const std::string& error) { return ok ? "" : error; }

    // operator[] inserts what is missing, so asking for an absent entry creates an empty one in
    // store_.
    const ModFeatureSelection& entry(const std::string& id, const std::string& feature)
    {
        return store_.selections[id].features[feature];
    }

    // May still hold the text of an earlier failure, so read it together with the result of the
    // call.
    std::string error_;
};

TEST_F(SelectionEdit, PackageLevelChoices)
{
    add_legacy("leg");
    add(edit_package("feat", "1.0.0", {feature("f")}));
    add_legacy("two", "1.0.0");
    add_legacy("two", "2.0.0");

    // Package-level calls serve packages with the implicit legacy feature; one with named features
    // keeps its choices per feature and is turned away.
    EXPECT_EQ(error_of(store_.set_enabled("feat", true, &error_), error_),
              "feature-style packages must be enabled per feature");
    EXPECT_EQ(error_of(store_.set_enabled("none", true, &error_), error_), "package is not installed");
    EXPECT_EQ(error_of(store_.set_option("feat", "speed", "3", &error_), error_),
              "feature-style package options must name a feature");
    EXPECT_EQ(error_of(store_.set_option("leg", "other", "3", &error_), error_), "unknown package option");
    EXPECT_EQ(error_of(store_.set_option("leg", "speed", "10", &error_), error_), "invalid option value");
    EXPECT_EQ(error_of(store_.select_version("two", "3.0.0", &error_), error_), "package version is not installed");
    EXPECT_TRUE(store_.selections.empty()) << "failures create no selection";

    EXPECT_TRUE(store_.set_enabled("leg", true));
    EXPECT_TRUE(store_.set_option("leg", "speed", "3"));
    EXPECT_TRUE(store_.selections["leg"].enabled);
    EXPECT_EQ(store_.selections["leg"].values.at("speed"), "3");
    EXPECT_TRUE(store_.selections["leg"].features.empty());

    EXPECT_TRUE(store_.select_version("two", "1.0.0"));
    EXPECT_EQ(store_.selections["two"].version, "1.0.0");
    // Picking a version pins it without switching the package on.
    EXPECT_FALSE(store_.selections["two"].enabled);

    // The pin now names a version that is not there. Edits must fail and not fall back to the
    // installed 1.0.0 or 2.0.0.
    store_.selections["two"].version = "9.9.9";
    EXPECT_EQ(error_of(store_.set_enabled("two", true, &error_), error_), "package/version is not installed");
    EXPECT_EQ(error_of(store_.set_option("two", "speed", "1", &error_), error_), "package/version is not installed");
}

TEST_F(SelectionEdit, EnablingFollowsRequirementChains)
{
    add_chain();
    // The walk goes from f1 to f2 to f3 and marks all three as explicit. f0 requires f1, but that
    // direction is not followed, so f0 stays off.
    ASSERT_TRUE(store_.set_feature_enabled("chain", "f1", true, &error_)) << error_;
    for (const char* f : {"f1", "f2", "f3"}) {
        EXPECT_TRUE(entry("chain", f).enabled) << f;
        EXPECT_TRUE(entry("chain", f).enabled_explicit) << f;
    }
    // f2 requires this value, so the walk stores v over the default u.
    EXPECT_EQ(entry("chain", "f3").values.at("o"), "v");
    EXPECT_FALSE(store_.feature_enabled("chain", "f0"));
}

TEST_F(SelectionEdit, RequirementCycleEnablesBoth)
{
    ModPackage& p = add(edit_package("cyc", "1.0.0", {feature("f1"), feature("f2")}));
    // The two require each other, so a walk that did not stop at features already handled would go
    // round without end.
    p.constraints = {requires_feature_constraint("f1", "f2"), requires_feature_constraint("f2", "f1")};
    ASSERT_TRUE(store_.set_feature_enabled("cyc", "f1", true, &error_)) << error_;
    EXPECT_TRUE(store_.feature_enabled("cyc", "f1"));
    EXPECT_TRUE(store_.feature_enabled("cyc", "f2"));
}

TEST_F(SelectionEdit, BrokenRequirementChangesNothing)
{
    ModPackage& p = add(edit_package("bad", "1.0.0", {feature("f1"), feature("f2"), legacy_feature()}));
    // The requirement from f1 to f2 is good, but f2 names a feature the package lacks. The error
    // names f2, and f1 must not be left enabled halfway.
    p.constraints = {requires_feature_constraint("f1", "f2"), requires_feature_constraint("f2", "missing")};
    EXPECT_EQ(error_of(store_.set_feature_enabled("bad", "f1", true, &error_), error_),
              "f2: has an invalid feature requirement");
    ASSERT_EQ(store_.selections.count("bad"), 1u) << "the entry is made before the check";
    EXPECT_TRUE(store_.selections["bad"].features.empty());

    // p refers to the package in the store, so the next call sees these constraints. The implicit
    // feature exists, but it can neither be required nor be switched by set_feature_enabled.
    p.constraints = {requires_feature_constraint("f1", "legacy")};
    EXPECT_EQ(error_of(store_.set_feature_enabled("bad", "f1", true, &error_), error_),
              "f1: has an invalid feature requirement");
    EXPECT_EQ(error_of(store_.set_feature_enabled("bad", "legacy", true, &error_), error_), "unknown package feature");
    EXPECT_EQ(error_of(store_.set_feature_enabled("bad", "nope", true, &error_), error_), "unknown package feature");
}

TEST_F(SelectionEdit, DisablingCascadesToDependents)
{
    add_chain();
    ASSERT_TRUE(store_.set_feature_enabled("chain", "f0", true, &error_)) << error_;
    ASSERT_TRUE(store_.feature_enabled("chain", "f1"));
    // Disabling walks the opposite way: f1 required f2 and f0 required f1, so both go off as
    // explicit choices. f3 is what f2 required, so it stays on.
    ASSERT_TRUE(store_.set_feature_enabled("chain", "f2", false, &error_)) << error_;
    for (const char* f : {"f0", "f1", "f2"}) {
        EXPECT_FALSE(entry("chain", f).enabled) << f;
        EXPECT_TRUE(entry("chain", f).enabled_explicit) << f;
    }
    EXPECT_TRUE(store_.feature_enabled("chain", "f3"));

    // Setting f3's option away from what f2 needed does nothing to f2 now; with f2 on again it
    // switches f2 off, and f1 and f0 after it.
    ASSERT_TRUE(store_.set_feature_enabled("chain", "f0", true, &error_)) << error_;
    // Enabling f0 has set o back to v. The change to u is accepted and the dependents give way,
    // unlike the order check on f4, which refuses the change itself.
    ASSERT_TRUE(store_.set_feature_option("chain", "f3", "o", "u", &error_)) << error_;
    EXPECT_FALSE(store_.feature_enabled("chain", "f0"));
    EXPECT_FALSE(store_.feature_enabled("chain", "f1"));
    EXPECT_FALSE(store_.feature_enabled("chain", "f2"));
    EXPECT_TRUE(store_.feature_enabled("chain", "f3"));
}

TEST_F(SelectionEdit, FeatureOptionsAndConstraints)
{
    add_chain();
    // An option set on a feature without an entry leaves it at its default state.
    ASSERT_TRUE(store_.set_feature_option("chain", "f4", "lo", "3", &error_)) << error_;
    EXPECT_FALSE(entry("chain", "f4").enabled_explicit);
    EXPECT_EQ(entry("chain", "f4").values.at("lo"), "3");

    ASSERT_TRUE(store_.set_feature_enabled("chain", "f4", true, &error_)) << error_;
    const ModSelection before = store_.selections["chain"];
    // 7 is within 0 to 9 but above the default hi of 5, so the value is valid by itself and fails
    // on the constraint. The stored 3 has to remain.
    EXPECT_EQ(error_of(store_.set_feature_option("chain", "f4", "lo", "7", &error_), error_),
              "chain/f4: lo must be less than or equal to hi");
    EXPECT_EQ(store_.selections["chain"].features.at("f4").values, before.features.at("f4").values);
    EXPECT_EQ(error_of(store_.set_feature_option("chain", "f4", "lo", "x", &error_), error_),
              "invalid feature option value");
    EXPECT_EQ(error_of(store_.set_feature_option("chain", "f4", "mid", "1", &error_), error_),
              "unknown feature option");

    // Switching on a feature whose stored values break its constraint fails as a whole.
    ASSERT_TRUE(store_.set_feature_enabled("chain", "f4", false, &error_)) << error_;
    // Written past set_feature_option to plant a broken order, 8 above 5. It goes unnoticed while
    // f4 is off, since constraints of a disabled feature hold; enabling brings the check back.
    store_.selections["chain"].features["f4"].values["lo"] = "8";
    EXPECT_EQ(error_of(store_.set_feature_enabled("chain", "f4", true, &error_), error_),
              "chain/f4: lo must be less than or equal to hi");
    EXPECT_FALSE(store_.feature_enabled("chain", "f4"));
}

TEST_F(SelectionEdit, ResourcePaths)
{
    ModPackage& p = add(edit_package("res", "1.0.0", {feature("f")}));
    ModResource file;
    file.feature = "f";
    file.id = "disc";
    // `file` has no format set and takes a regular file, while "directory" and "folder" both ask
    // for a directory.
    ModResource folder = file;
    folder.id = "art";
    folder.format = "directory";
    ModResource other_folder = folder;
    other_folder.id = "more";
    other_folder.format = "folder";
    p.resources = {file, folder, other_folder};
    test_support::write_file(dir_ / "file.bin", "x");

    // The kind of path has to match the resource, so disc refuses an existing directory that art
    // and more accept. A missing file gets the same message as a wrong kind; an empty path has its
    // own.
    const struct {
        const char* resource;
        std::filesystem::path path;
        std::string error;
    } cases[] = {
        {"art", dir_ / "file.bin", "selected resource path is not a directory"},
        {"disc", dir_ / "missing.bin", "selected resource path is not a file"},
        {"disc", dir_.path(), "selected resource path is not a file"},
        {"disc", "", "resource path is empty"},
        {"none", dir_ / "file.bin", "unknown feature resource"},
        {"disc", dir_ / "file.bin", ""},
        {"art", dir_.path(), ""},
        {"more", dir_.path(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(store_.set_feature_resource_path("res", "f", c.resource, c.path, &error_), error_), c.error)
            << c.resource << " " << c.path;
    }
    EXPECT_EQ(store_.feature_resource_path("res", "f", "disc"), dir_ / "file.bin");
    EXPECT_EQ(store_.feature_resource_path("res", "f", "more"), dir_.path());
    EXPECT_FALSE(entry("res", "f").enabled_explicit) << "choosing a path switches nothing";
}

TEST_F(SelectionEdit, RemoveVersion)
{
    add(edit_package("lib", "1.0.0", {feature("f", true)}));
    add(edit_package("lib", "2.0.0", {feature("f", true)}));
    ModPackage& user = add(edit_package("user", "1.0.0", {feature("f", true)}));
    // user is on through its feature's default, so this counts from the start. It matches lib
    // 2.0.0 but not 1.0.0.
    user.dependencies = {{"lib", ">=2.0.0"}};

    // Without a pin 2.0.0 is the active version, and that is reported before the dependency.
    // Pinning 1.0.0 lets the dependency show.
    EXPECT_EQ(error_of(store_.remove_version("lib", "2.0.0", &error_), error_),
              "cannot remove an active package version");
    store_.selections["lib"].version = "1.0.0";
    EXPECT_EQ(error_of(store_.remove_version("lib", "2.0.0", &error_), error_),
              "cannot remove a version required by user");
    EXPECT_EQ(error_of(store_.remove_version("lib", "3.0.0", &error_), error_),
              "cannot remove a version required by user")
        << "the dependency is weighed before the version is looked up";
    // 0.5.0 does not satisfy >=2.0.0, so the dependency does not hold it back and the lookup
    // reports it missing.
    EXPECT_EQ(error_of(store_.remove_version("lib", "0.5.0", &error_), error_), "package version is not installed");

    // With the user switched off, the version goes, while the active 1.0.0 stays.
    store_.selections["user"].features["f"] = {false, true, {}, {}};
    // The explicit off beats the default of on, and a package that is off no longer holds on to
    // lib 2.0.0.
    ASSERT_TRUE(store_.remove_version("lib", "2.0.0", &error_)) << error_;
    EXPECT_FALSE(std::filesystem::exists(version_dir("lib", "2.0.0")));
    EXPECT_TRUE(std::filesystem::exists(version_dir("lib", "1.0.0") / "payload.bin"));
    EXPECT_EQ(store_.packages["lib"].count("2.0.0"), 0u);

    // The last version takes the id with it; the selection (pinned or not) stays.
    ASSERT_TRUE(store_.remove_version("user", "1.0.0", &error_)) << error_;
    EXPECT_EQ(store_.packages.count("user"), 0u);
    EXPECT_EQ(store_.selections.count("user"), 1u);
}

TEST_F(SelectionEdit, RemoveVersionStaysInsideThePackagesFolder)
{
    // An id folder that is a link to somewhere else: its versions are not deleted through it.
    test_support::write_file(dir_ / "elsewhere" / "1.0.0" / "keep.txt", "keep");
    std::filesystem::create_directories(root() / "packages");
    // Deleting linked/1.0.0 by its path would really delete elsewhere/1.0.0.
    std::filesystem::create_symlink(dir_ / "elsewhere", root() / "packages" / "linked");
    ModPackage linked = edit_package("linked", "1.0.0", {feature("f")});
    linked.directory = root() / "packages" / "linked" / "1.0.0";
    store_.packages["linked"]["1.0.0"] = linked;
    const std::string linked_error = error_of(store_.remove_version("linked", "1.0.0", &error_), error_);
    // rfind at position 0 tests for a prefix, which leaves the cause after it open.
    EXPECT_EQ(linked_error.rfind("cannot remove package version: ", 0), 0u) << linked_error;
    EXPECT_TRUE(std::filesystem::exists(dir_ / "elsewhere" / "1.0.0" / "keep.txt"));
    // A refused removal keeps the package listed, so the store still agrees with the disk.
    EXPECT_EQ(store_.packages["linked"].count("1.0.0"), 1u);

    // A version folder that is itself a link: the link goes, what it points at stays.
    std::filesystem::create_directories(root() / "packages" / "vlink");
    std::filesystem::create_symlink(dir_ / "elsewhere" / "1.0.0", root() / "packages" / "vlink" / "1.0.0");
    // `directory` is left unset, so removal has to find the link from the id and version.
    ModPackage vlink = edit_package("vlink", "1.0.0", {feature("f")});
    store_.packages["vlink"]["1.0.0"] = vlink;
    ASSERT_TRUE(store_.remove_version("vlink", "1.0.0", &error_)) << error_;
    // exists follows links and is also false for a dangling one. The next check shows that the
    // target is still there, so it is the link that went.
    EXPECT_FALSE(std::filesystem::exists(root() / "packages" / "vlink" / "1.0.0"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "elsewhere" / "1.0.0" / "keep.txt"));

    // A version text that would climb out as a folder name is refused before anything is touched.
    store_.packages["odd"]["1.0.0-/../../x"] = edit_package("odd", "1.0.0-/../../x", {feature("f")});
    // Below packages/odd this text steps up twice and ends at packages/x, outside the folder of
    // its id.
    const std::string odd_error = error_of(store_.remove_version("odd", "1.0.0-/../../x", &error_), error_);
    EXPECT_EQ(odd_error.rfind("cannot remove package version: ", 0), 0u) << odd_error;
}

}  // namespace
