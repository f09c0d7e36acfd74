/*
 * Checks what a scan of the packages folder loads into memory, and how queries answer from those
 * packages combined with the saved selections. The fixture tests mostly write manifests under a
 * root folder and then scan, while the plain tests fill the maps by hand. A scan replaces the
 * package map and leaves the selections alone; a new root clears both. Queries first settle which
 * version is selected and then look inside it.
 */
#include <gtest/gtest.h>

#include "mods/mod_files.h"
#include "mods/mod_package_manager.h"
#include "tests/mods/mods_test_util.h"

using namespace mods_test;

namespace {

class PackageStore : public StoreTest {};

// audio leaves out default_enabled, so this one manifest covers a feature that starts on and one
// that starts off.
const char* const kStoreFeatures =
    "[[feature]]\nid = \"gfx\"\nname = \"Graphics\"\ndefault_enabled = true\n"
    "[[feature]]\nid = \"audio\"\nname = \"Audio\"\n"
    "[[option]]\nfeature = \"gfx\"\nid = \"scale\"\nlabel = \"Scale\"\ntype = \"integer\"\nmin = 1\nmax = 8\n"
    "default = 2\n"
    "[[resource]]\nfeature = \"gfx\"\nid = \"pack\"\nlabel = \"Pack\"\n";

// Flattens the store to "id@version" strings in map order, so a test can compare the whole content
// at once. On the way it checks that each package agrees with the keys it is filed under.
std::vector<std::string> installed(const ModPackageManager& store)
{
    std::vector<std::string> out;
    for (const auto& [id, versions] : store.packages) {
        for (const auto& [version, package] : versions) {
            out.push_back(id + "@" + version);
            EXPECT_EQ(package.id, id);
            EXPECT_EQ(package.version, version);
        }
    }
    return out;
}

TEST_F(PackageStore, NoPackagesFolderIsAnEmptyStore)
{
    // An entry with no folder behind it shows that a scan drops old content even when there is
    // nothing to read.
    store_.packages["stale"]["1.0.0"] = ModPackage{};
    EXPECT_EQ(scan_error(), "");
    EXPECT_TRUE(store_.packages.empty());
}

TEST_F(PackageStore, ScanKeepsGoodFoldersAndSkipsTheRest)
{
    install("alpha", "1.0.0");
    install("alpha", "1.2.0");
    install("beta", "0.1.0", kStoreFeatures);
    put("packages/readme.txt", "a file among the id folders");
    put("packages/alpha/notes.txt", "a file among the version folders");
    std::filesystem::create_directories(version_dir("alpha", "2.0.0"));   // no manifest
    put("packages/alpha/3.0.0/manifest.toml", "format_version = 5\nid = \"alpha\"\n");   // does not read
    put("packages/alpha/1.0.1/manifest.toml", package_manifest("alpha", "1.0.2"));      // other version
    put("packages/gamma/1.0.0/manifest.toml", package_manifest("delta", "1.0.0"));      // other id
    store_.selections["alpha"].enabled = true;

    // Notices about skipped packages go to stderr and not into the returned error, so the scan has
    // to run between the two capture calls.
    testing::internal::CaptureStderr();
    EXPECT_EQ(scan_error(), "");
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(installed(store_), (std::vector<std::string>{"alpha@1.0.0", "alpha@1.2.0", "beta@0.1.0"}));
    EXPECT_EQ(store_.packages["alpha"]["1.2.0"].directory, version_dir("alpha", "1.2.0"));
    EXPECT_TRUE(store_.selections["alpha"].enabled) << "a scan leaves the selections alone";
    // Each misplaced package is named; an unreadable manifest is skipped quietly.
    EXPECT_NE(log.find("package path does not match manifest id/version: " +
                       (root() / "packages/alpha/1.0.1/manifest.toml").string()),
              std::string::npos)
        << log;
    EXPECT_NE(log.find((root() / "packages/gamma/1.0.0/manifest.toml").string()), std::string::npos) << log;
    EXPECT_EQ(log.find("3.0.0"), std::string::npos) << log;
}

TEST_F(PackageStore, FolderThatCannotBeListedFailsTheScan)
{
    install("alpha", "1.0.0");
    std::filesystem::create_directories(root() / "packages");
    // The link points to itself, so following it fails. One such entry fails the whole scan,
    // although alpha is a good package.
    std::filesystem::create_symlink("loop", root() / "packages" / "loop");
    const std::string error = scan_error();
    // Searching backwards from position 0 can match at the start only, which makes this a prefix
    // test; the rest of the message is left open.
    EXPECT_EQ(error.rfind("cannot scan packages: ", 0), 0u) << error;
}

TEST(PackageSelection, FindSelectedByPinOrPrecedence)
{
    ModPackageMap packages;
    // The versions separate precedence from byte order: as text "1.2.0" sorts after "1.10.0", but
    // its minor number is lower. The rc1 version ranks below its release.
    for (const char* v : {"1.2.0", "1.10.0", "1.10.0-rc1", "01.10.0"}) {
        packages["p"][v].version = v;
    }
    // Creates an id with no versions under it, which is a different case from an id that is
    // absent.
    packages["empty"];
    const auto pick = [&](const std::string& id, const std::string& pin) {
        ModSelection s;
        s.version = pin;
        const ModPackage* found = find_selected(packages, id, s);
        return found ? found->version : std::string("none");
    };
    // 1.10.0 and 01.10.0 rank equal: the first in byte order stays.
    EXPECT_EQ(pick("p", ""), "01.10.0");
    packages["p"].erase("01.10.0");
    EXPECT_EQ(pick("p", ""), "1.10.0") << "precedence, not byte order";
    EXPECT_EQ(pick("p", "1.2.0"), "1.2.0");
    EXPECT_EQ(pick("p", "1.0.0"), "none") << "a missing pin has no fallback";
    EXPECT_EQ(pick("empty", ""), "none");
    EXPECT_EQ(pick("absent", ""), "none");
}

TEST_F(PackageStore, QueriesAnswerForTheSelectedVersion)
{
    install("feat", "1.0.0", kStoreFeatures);
    // No feature is declared here, so the option belongs to the implicit feature "legacy".
    install("old", "1.0.0",
            "[[option]]\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 4\n");
    ASSERT_EQ(scan_error(), "");

    // No selection entries: manifest defaults, the implicit feature off, no resource chosen.
    EXPECT_TRUE(store_.feature_enabled("feat", "gfx"));
    EXPECT_FALSE(store_.feature_enabled("feat", "audio"));
    EXPECT_FALSE(store_.feature_enabled("old", "legacy"));
    EXPECT_FALSE(store_.feature_enabled("feat", "nope"));
    EXPECT_EQ(store_.feature_option_value("feat", "gfx", "scale"), "2");
    EXPECT_EQ(store_.feature_option_value("old", "legacy", "speed"), "4");
    EXPECT_EQ(store_.feature_resource_path("feat", "gfx", "pack"), std::filesystem::path());
    ASSERT_NE(store_.selected_feature("feat", "audio"), nullptr);
    EXPECT_EQ(store_.selected_feature("feat", "audio")->name, "Audio");
    EXPECT_TRUE(store_.selections.empty()) << "queries create no selection";

    store_.selections["feat"].features["gfx"].values["scale"] = "6";
    store_.selections["feat"].features["gfx"].resources["pack"] = "/tmp/pack.zip";
    // For the implicit feature the state sits on the package's selection itself, not in its
    // features map.
    store_.selections["old"].enabled = true;
    store_.selections["old"].values["speed"] = "7";
    EXPECT_EQ(store_.feature_option_value("feat", "gfx", "scale"), "6");
    EXPECT_EQ(store_.feature_resource_path("feat", "gfx", "pack"), std::filesystem::path("/tmp/pack.zip"));
    EXPECT_TRUE(store_.feature_enabled("old", "legacy"));
    EXPECT_EQ(store_.feature_option_value("old", "legacy", "speed"), "7");

    // A pin to a version that is not installed leaves nothing to answer with.
    store_.selections["feat"].version = "2.0.0";
    EXPECT_EQ(store_.selected_package("feat"), nullptr);
    // Even the saved value "6" is not returned, because without a selected package the option
    // cannot be looked up.
    EXPECT_EQ(store_.feature_option_value("feat", "gfx", "scale"), "");
    EXPECT_FALSE(store_.feature_enabled("feat", "gfx"));
    EXPECT_EQ(store_.selected_feature("feat", "gfx"), nullptr);
}

TEST(PackageStoreRoot, SetRootForgetsEverything)
{
    ModPackageManager store("/somewhere");
    store.packages["a"]["1.0.0"] = ModPackage{};
    store.selections["a"].enabled = true;
    store.set_root("/elsewhere");
    EXPECT_EQ(store.root, std::filesystem::path("/elsewhere"));
    EXPECT_TRUE(store.packages.empty());
    EXPECT_TRUE(store.selections.empty());
}

TEST(PackageFolderNames, SafeFolderName)
{
    // Dots are refused only when "." or ".." is the whole name, so "a..b" and "..." pass.
    for (const char* ok : {"1.0.0", "1.0.0-rc.1", "a..b", "...", "1.0.0-x y"}) {
        EXPECT_TRUE(safe_folder_name(ok)) << ok;
    }
    // The explicit length 8 keeps the NUL and the x after it; without it the string would end at
    // "1.0.0-" and the NUL would go untested.
    for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("1.0.0-/../x"),
                                  std::string("1.0.0-a\\b"), std::string("1.0.0-\0x", 8)}) {
        EXPECT_FALSE(safe_folder_name(bad)) << bad;
    }
}

}  // namespace
