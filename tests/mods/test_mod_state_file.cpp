/*
 * Checks how selections are written to state.toml and read back, and that the file stays whole
 * when saves fail, overlap or are killed. load puts a text on disk and reads it into
 * store_.selections; saved does the reverse and returns the file's text. Reading replaces the
 * earlier selection, and a read that fails keeps what it had taken in so far. Saving goes through
 * state.toml.tmp, so the tests put obstacles under that name, save from several threads, and kill
 * a child process in the middle of its saves.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "mods/mod_package_manager.h"
#include "tests/mods/mods_test_util.h"

using namespace mods_test;

namespace {

class StateFile : public StoreTest {
protected:
    std::filesystem::path state_path() const { return root() / "state.toml"; }

    // "" when the text loads; else the reason, after checking it is prefixed by the file's path.
    std::string load(const std::string& text)
    {
        put("state.toml", text);
        std::string error;
        if (store_.load_state(&error)) {
            return "";
        }
        const std::string prefix = state_path().string() + ": ";
        EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
        // An empty return means that the text loaded, so a message with nothing after the prefix
        // needs a text of its own.
        return error.size() > prefix.size() ? error.substr(prefix.size()) : "(no reason)";
    }

    std::string saved()
    {
        std::string error;
        EXPECT_TRUE(store_.save_state(&error)) << error;
        return test_support::read_file(state_path());
    }
};

TEST_F(StateFile, MissingFileIsAnEmptySelection)
{
    // A leftover choice, to show that loading without a file clears the selection and still
    // succeeds.
    store_.selections["x"].enabled = true;
    std::string error = "untouched";
    EXPECT_TRUE(store_.load_state(&error));
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(store_.selections.empty());
}

TEST_F(StateFile, RefusedFiles)
{
    // Ids with a capital letter are refused for packages, features and resources alike. Option
    // values may be text, integers or booleans, as ReadRules shows, but 1.5 and [1] are refused. A
    // feature table must say whether it is enabled, while a package table may leave that out.
    const struct {
        const char* name;
        std::string text;
        const char* reason;   // null: the TOML reader's own message
    } cases[] = {
        {"format 3", "format_version = 3\n", "unsupported state format_version"},
        {"no format", "[[package]]\nid = \"a\"\n", nullptr},
        {"syntax", "format_version = 2\n[[package]\n", nullptr},
        {"package not an array", "format_version = 2\npackage = 1\n", nullptr},
        {"bad package id", "format_version = 2\n[[package]]\nid = \"A\"\n", "invalid state package id"},
        {"float value", "format_version = 2\n[[package]]\nid = \"a\"\n[package.values]\nx = 1.5\n",
         "state option values must be scalar"},
        {"values not a table", "format_version = 2\n[[package]]\nid = \"a\"\nvalues = 3\n", nullptr},
        {"bad feature id", "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"F\"\nenabled = true\n",
         "invalid state feature identity"},
        {"feature without enabled", "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\n", nullptr},
        {"feature array value",
         "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n[feature.values]\nx = [1]\n",
         "state feature option values must be scalar"},
        {"bad resource id",
         "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n[feature.resources]\n"
         "\"R\" = \"/p\"\n",
         "invalid state feature resource id"},
        {"resource not text",
         "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n"
         "[feature.resources]\nr = 1\n",
         "state feature resource paths must be strings"},
    };
    for (const auto& c : cases) {
        const std::string reason = load(c.text);
        // Without a given reason the test asks just for a refusal, as load has already checked the
        // path prefix.
        if (c.reason) {
            EXPECT_EQ(reason, c.reason) << c.name;
        } else {
            EXPECT_NE(reason, "") << c.name;
        }
    }
}

TEST_F(StateFile, ReadRules)
{
    ASSERT_EQ(load("format_version = 2\n"
                   "[[package]]\nid = \"dup\"\nversion = \"1.0.0\"\nenabled = true\n[package.values]\nold = \"x\"\n"
                   "[[package]]\nid = \"dup\"\n"
                   "[[package]]\nid = \"vals\"\nversion = 7\nenabled = \"yes\"\n"
                   "[package.values]\nneg = -5\nflag = true\ntext = \"t\"\n\"a.b\" = \"dotted\"\n"
                   "[[feature]]\npackage_id = \"orphan\"\nid = \"f\"\nenabled = false\n"
                   "[feature.values]\nn = 12\n[feature.resources]\npack = \"/data/pack\"\n"),
              "");
    // The two dup tables count once, and the feature table of orphan creates a selection although
    // no package table names it.
    ASSERT_EQ(store_.selections.size(), 3u);
    const ModSelection& dup = store_.selections["dup"];
    EXPECT_FALSE(dup.enabled) << "a later table replaces the whole entry";
    EXPECT_EQ(dup.version, "");
    EXPECT_TRUE(dup.values.empty());
    const ModSelection& vals = store_.selections["vals"];
    EXPECT_EQ(vals.version, "") << "a version that is not text reads as none";
    // "yes" is text and not a boolean, which reads as off instead of refusing the file.
    EXPECT_FALSE(vals.enabled);
    // Scalars are kept as text, so -5 becomes "-5" and true becomes "true". The quoted key a.b
    // stays one name and opens no nested table.
    EXPECT_EQ(vals.values, (std::map<std::string, std::string>{
                               {"a.b", "dotted"}, {"flag", "true"}, {"neg", "-5"}, {"text", "t"}}));
    const ModSelection& orphan = store_.selections["orphan"];
    EXPECT_FALSE(orphan.enabled);
    ASSERT_EQ(orphan.features.count("f"), 1u);
    // A feature named in the file counts as an explicit choice even when off; otherwise one that
    // is on by default would come back on.
    EXPECT_TRUE(orphan.features.at("f").enabled_explicit);
    EXPECT_FALSE(orphan.features.at("f").enabled);
    EXPECT_EQ(orphan.features.at("f").values.at("n"), "12");
    EXPECT_EQ(orphan.features.at("f").resources.at("pack"), "/data/pack");

    // Format 1 has no feature tables.
    ASSERT_EQ(load("format_version = 1\n[[package]]\nid = \"a\"\n"
                   "[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n"),
              "");
    // The feature table is skipped without an error, which leaves the package alone.
    ASSERT_EQ(store_.selections.size(), 1u);
    EXPECT_TRUE(store_.selections["a"].features.empty());

    // What was read before a failure stays.
    EXPECT_EQ(load("format_version = 2\n[[package]]\nid = \"good\"\n[[package]]\nid = \"Bad\"\n"),
              "invalid state package id");
    EXPECT_EQ(store_.selections.count("good"), 1u);
}

TEST_F(StateFile, EmptySelectionSavesOneLine)
{
    // The blank line belongs to the table that follows it, so without tables the version line is
    // the whole file.
    EXPECT_EQ(saved(), "format_version = 2\n");
    EXPECT_FALSE(std::filesystem::exists(root() / "state.toml.tmp"));
}

// Launches commit their selection side by side: every save succeeds and leaves a whole file.
TEST_F(StateFile, SavesAtTheSameTimeAllSucceed)
{
    // Made beforehand so that the threads compete for the file and not for creating the folder.
    std::filesystem::create_directories(root());
    std::atomic<int> failures{0};
    std::vector<std::thread> savers;
    // Four savers with 40 saves each make 160. They have separate managers on the same root, so a
    // lock held inside one manager could not keep them apart.
    for (int t = 0; t < 4; ++t) {
        savers.emplace_back([&] {
            ModPackageManager store(root());
            store.selections["x"].enabled = true;
            for (int i = 0; i < 40; ++i) {
                std::string error;
                if (!store.save_state(&error)) {
                    ++failures;
                }
            }
        });
    }
    // The threads refer to `failures` and `this`, and the count is final only when they have
    // ended.
    for (std::thread& t : savers) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // The savers write equal selections, so this text is right whichever save came last.
    EXPECT_EQ(test_support::read_file(root() / "state.toml"), "format_version = 2\n\n[[package]]\nid = \"x\"\nenabled = true\n");
}

TEST_F(StateFile, SavedTextAndRoundTrip)
{
    // Installed and scanned for real because saving depends on the kind of package: leg has the
    // implicit feature, feat has named ones.
    install("leg", "1.0.0",
            "[[option]]\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 1\n");
    install("feat", "1.0.0",
            "[[feature]]\nid = \"gfx\"\nname = \"Graphics\"\ndefault_enabled = true\n"
            "[[feature]]\nid = \"audio\"\nname = \"Audio\"\n");
    ASSERT_EQ(scan_error(), "");
    ModSelection& leg = store_.selections["leg"];
    leg.enabled = true;
    leg.values = {{"speed", "3"}, {"a.b", "x"}};
    ModSelection& feat = store_.selections["feat"];
    feat.enabled = true;   // means nothing for a feature-style package, and is not kept
    // Storing a value makes an entry without an explicit switch. gfx is on by default, so it is
    // saved as enabled = true.
    feat.features["gfx"].values["scale"] = "4";   // never switched explicitly
    // `enabled` keeps its initial false, so this is an explicit off, which has to be written out
    // too.
    feat.features["audio"].enabled_explicit = true;
    feat.features["audio"].resources["pack"] = "/p/q \"x\"";
    // A version that is not installed right now keeps what was chosen for it.
    ModSelection& gone = store_.selections["gone"];
    // Kept in the file, unlike the switch of feat, because no installed package shows that it has
    // no meaning.
    gone.enabled = true;
    gone.version = "2.0.0";
    // The length 5 takes in the control character, which TOML text has to carry as an escape.
    gone.values["mode"] = std::string("fast\x01", 5);

    // Package tables come before feature tables, both sorted by id. A package's empty version and
    // false switch are left out, but a feature's switch is written even when false. The key a.b
    // needs quotes because a bare dotted key means a nested table in TOML.
    EXPECT_EQ(saved(), "format_version = 2\n"
                       "\n[[package]]\nid = \"feat\"\n"
                       "\n[[package]]\nid = \"gone\"\nversion = \"2.0.0\"\nenabled = true\n"
                       "[package.values]\nmode = \"fast\\u0001\"\n"
                       "\n[[package]]\nid = \"leg\"\nenabled = true\n[package.values]\n\"a.b\" = \"x\"\nspeed = \"3\"\n"
                       "\n[[feature]]\npackage_id = \"feat\"\nid = \"audio\"\nenabled = false\n"
                       "[feature.resources]\npack = \"/p/q \\\"x\\\"\"\n"
                       "\n[[feature]]\npackage_id = \"feat\"\nid = \"gfx\"\nenabled = true\n"
                       "[feature.values]\nscale = \"4\"\n");

    // A full copy, because load_state rebuilds the selections and the references taken above may
    // not outlive that.
    const ModSelectionMap before = store_.selections;
    std::string error;
    ASSERT_TRUE(store_.load_state(&error)) << error;
    EXPECT_EQ(store_.selections["leg"].values, before.at("leg").values);
    EXPECT_TRUE(store_.selections["leg"].enabled);
    EXPECT_FALSE(store_.selections["feat"].enabled);
    EXPECT_EQ(store_.selections["gone"].values, before.at("gone").values);
    EXPECT_TRUE(store_.selections["gone"].enabled);
    EXPECT_EQ(store_.selections["gone"].version, "2.0.0");
    const ModFeatureSelection& gfx = store_.selections["feat"].features["gfx"];
    EXPECT_TRUE(gfx.enabled_explicit) << "the default it stood at is now a choice";
    EXPECT_TRUE(gfx.enabled);
    EXPECT_EQ(gfx.values, before.at("feat").features.at("gfx").values);
    EXPECT_EQ(store_.selections["feat"].features["audio"].resources,
              before.at("feat").features.at("audio").resources);
}

TEST_F(StateFile, FailedSaveKeepsThePreviousFile)
{
    store_.selections["a"].version = "1.0.0";
    const std::string old_text = saved();
    // Makes the next text differ from old_text, so a save that went through after all would be
    // noticed.
    store_.selections["b"].version = "1.0.0";

    // Something that cannot be replaced under the temporary name.
    std::filesystem::create_directories(root() / "state.toml.tmp" / "inside");
    std::string error;
    // A folder with content can be neither opened for writing nor removed by a plain remove, so
    // the save has to stop before it touches state.toml.
    EXPECT_FALSE(store_.save_state(&error));
    EXPECT_EQ(error, "cannot write " + (root() / "state.toml.tmp").string());
    EXPECT_EQ(test_support::read_file(state_path()), old_text);
    // Frees the name, since create_symlink throws when its target name is taken.
    std::filesystem::remove_all(root() / "state.toml.tmp");

    // A link under the temporary name is replaced, not written through.
    test_support::write_file(dir_ / "outside.txt", "keep");
    std::filesystem::create_symlink(dir_ / "outside.txt", root() / "state.toml.tmp");
    const std::string new_text = saved();
    EXPECT_NE(new_text, old_text);
    EXPECT_EQ(test_support::read_file(dir_ / "outside.txt"), "keep");

    // outside.txt is a regular file, so no folder can be created beneath it.
    ModPackageManager nowhere(dir_ / "outside.txt" / "mods");
    EXPECT_FALSE(nowhere.save_state(&error));
    EXPECT_EQ(error.rfind("cannot create mods directory: ", 0), 0u) << error;
}

// A save cut short at any point leaves state.toml whole: the old text or the new one.
TEST_F(StateFile, KilledSaveLeavesOldOrNewText)
{
    // Large enough that a save takes a while to write.
    for (int i = 0; i < 3000; ++i) {
        store_.selections["package-" + std::to_string(i)].version = "1.0." + std::to_string(i);
    }
    // Two managers on one root differ in a single option value. Both are saved undisturbed first,
    // to learn the two complete texts that may be found after a kill.
    ModPackageManager other(root());
    other.selections = store_.selections;
    other.selections["package-0"].values["speed"] = "fast";
    ASSERT_TRUE(other.save_state());
    const std::string text_b = test_support::read_file(state_path());
    const std::string text_a = saved();
    ASSERT_NE(text_a, text_b);

    // Kills land anywhere in a cycle of two saves, however long the disk takes to flush one.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(store_.save_state());
    ASSERT_TRUE(other.save_state());
    const auto cycle_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    std::mt19937 random(84);
    // Delays reach twice the measured time of two saves, and at least 1000 microseconds: a cycle
    // of 3000 gives 0 to 6000, one of 200 gives 0 to 1000.
    std::uniform_int_distribution<int64_t> delay_us(0, std::max<int64_t>(2 * cycle_us, 1000));
    for (int round = 0; round < 24; ++round) {
        // The child sends a byte when it runs, so the delay counts from there and not from the
        // fork.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            (void)!write(ready[1], "r", 1);
            // The child stays here until it is killed; leaving the loop would carry on the test
            // run in a second process.
            for (;;) {
                store_.save_state();
                other.save_state();
            }
        }
        // With its own write end closed, the parent sees the end of the pipe if the child dies
        // before sending, instead of waiting forever.
        close(ready[1]);
        char byte = 0;
        (void)!read(ready[0], &byte, 1);
        close(ready[0]);
        usleep(useconds_t(delay_us(random)));
        // SIGKILL cannot be caught, so the child gets no chance to finish a write or tidy up.
        kill(child, SIGKILL);
        int status = 0;
        // Waits until the child is gone, so that no save is still under way when the file is read.
        waitpid(child, &status, 0);
        const std::string text = test_support::read_file(state_path());
        ASSERT_TRUE(text == text_a || text == text_b) << "round " << round << ": " << text.size() << " bytes";
    }
}

}  // namespace
