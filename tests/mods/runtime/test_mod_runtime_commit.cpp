/*
 * Takes mod packages from files on disk through initialisation and commit, then checks what the
 * runtime holds. Each test writes manifests, and where needed a state.toml, under a temporary
 * folder, calls initialize() and then mod_runtime_commit() with a disc path. The outcome is read
 * back from the error text, the fingerprint, the sector indices and the saved state file. The
 * runtime is shared state reached through mods(), not an object the test owns, so a test that
 * rewrites a package calls initialize() again before the next commit.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "mods/mod_runtime_launch.h"
#include "tests/mods/disc/disc_test_util.h"
#include "tests/mods/runtime/mod_runtime_test_util.h"
#include "tests/support/temp_files.h"

using namespace mod_runtime_test;

namespace {

namespace fs = std::filesystem;

// A mods folder and a stock disc of four raw sectors, each filled with its own byte.
class Commit : public RuntimeTest {
protected:
    void SetUp() override
    {
        // Sector 0 holds 0x40, sector 1 holds 0x41, and so on up to 0x43, which makes 9,408 bytes.
        // The guards and hashes in the tests below are worked out from these values and must
        // change with them.
        for (uint8_t lba = 0; lba < 4; ++lba) {
            disc_.insert(disc_.end(), 2352, uint8_t(0x40 + lba));
        }
        test_support::write_bytes(disc(), disc_);
        disc_sha_ = disc_test::sha256_text(disc_);
    }

    fs::path root() const { return dir_ / "mods"; }
    fs::path disc() const { return dir_ / "stock.bin"; }
    fs::path state_file() const { return root() / "state.toml"; }

    void install(const std::string& id, const std::string& body, const std::string& target_keys = "")
    {
        // TOML gives a key to the table header above it, so `target_keys` must come straight after
        // game_id to land in [[target]]. `body` comes last and has to open its own table.
        test_support::write_file(root() / "packages" / id / "1.0.0" / "manifest.toml",
                                 "format_version = 5\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"" + id +
                                     "\"\n[[target]]\ngame_id = \"game\"\n" + target_keys + body);
    }
    void put(const std::string& relative, const std::string& bytes)
    {
        test_support::write_file(root() / relative, bytes);
    }
    void enable_legacy(const std::vector<std::string>& ids)
    {
        // This form enables whole packages by id. The packages it is used for declare no feature
        // that could be on by default.
        std::string text = "format_version = 2\n";
        for (const std::string& id : ids) {
            text += "[[package]]\nid = \"" + id + "\"\nenabled = true\n";
        }
        put("state.toml", text);
    }
    // A feature-style package "ov" whose default feature "f" lays `payload` over disc_raw bytes from
    // `offset`, expecting the stock bytes there to have `stock_sha`.
    void install_overlay(uint64_t offset, const std::string& payload, const std::string& stock_sha)
    {
        // The payload's own hash is computed here and is therefore right; only `stock_sha` can be
        // made wrong by the caller. The id is fixed, so a second call rewrites the same package.
        install("ov",
                "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n"
                "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = " +
                    std::to_string(offset) + "\nfile = \"payload.bin\"\nsha256 = \"" +
                    disc_test::sha256_text(std::vector<uint8_t>(payload.begin(), payload.end())) +
                    "\"\nexpected_sha256 = \"" + stock_sha + "\"\n",
                "disc_sha256 = \"" + disc_sha_ + "\"\n");
        test_support::write_file(root() / "packages" / "ov" / "1.0.0" / "payload.bin", payload);
    }

    bool initialize(std::string* error = nullptr)
    {
        // The executable path names a file that does not exist, so these launches have no
        // executable to match a package against.
        return mod_runtime_initialize(root(), "game", 0x80010000, dir_ / "no-such.exe", error);
    }

    test_support::TempDir dir_;
    std::vector<uint8_t> disc_;
    std::string disc_sha_;
};

TEST_F(Commit, AfterAFailedInitialisationTheStockDiscIsMounted)
{
    put("state.toml", "format_version = 9\n");
    std::string error;
    EXPECT_FALSE(initialize(&error));
    EXPECT_NE(error.find("unsupported state format_version"), std::string::npos) << error;
    // A preset text shows whether the callee writes to it: a successful commit leaves it alone,
    // while clearing for netplay empties it.
    error = "untouched";
    EXPECT_TRUE(mod_runtime_commit(disc(), &error));
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(mod_runtime_effective_disc_path().empty());
    EXPECT_TRUE(mod_runtime_fingerprint().empty());
    EXPECT_TRUE(mod_runtime_clear_for_netplay(&error));
    EXPECT_EQ(error, "");
}

// An installed copy of the program may sit in a folder it cannot write.
TEST_F(Commit, WithoutAModsFolderNothingIsCreated)
{
    ASSERT_TRUE(initialize());
    std::string error;
    EXPECT_TRUE(mod_runtime_commit(disc(), &error)) << error;
    // The commit succeeds with an empty plan and must not create the folder just to save a
    // selection.
    EXPECT_FALSE(fs::exists(root()));
    EXPECT_TRUE(mods().plan.ok);
    EXPECT_TRUE(mod_runtime_effective_disc_path().empty());
}

TEST_F(Commit, ResolutionErrorsAreJoinedByOneLineFeed)
{
    // Both packages name an executable; the launch has none, so neither targets it.
    const std::string exe_key = "exe_sha256 = \"" + std::string(64, '1') + "\"\n";
    install("a", "", exe_key);
    install("b", "", exe_key);
    enable_legacy({"a", "b"});
    ASSERT_TRUE(initialize());
    std::string error;
    // There is no disc path here, and the failed commit leaves the disc hash empty. The messages
    // come in package order, with no line feed after the last.
    EXPECT_FALSE(mod_runtime_commit("", &error));
    EXPECT_EQ(error,
              "package does not target this game/image: a\npackage does not target this game/image: b");
    EXPECT_TRUE(mod_runtime_fingerprint().empty());
    EXPECT_TRUE(mods().disc_sha256.empty());
}

TEST_F(Commit, OverlayStockBytesAreChecked)
{
    // Sector 1's bytes are 0x41; the overlay covers 100 of them.
    const std::string payload(100, 'P');
    // Offset 2362 is byte 10 of sector 1, and the range ends at 2461, well inside that sector. The
    // hash of 64 'b's does not match the stock bytes.
    install_overlay(2352 + 10, payload, std::string(64, 'b'));
    ASSERT_TRUE(initialize());
    std::string error;
    EXPECT_FALSE(mod_runtime_commit(disc(), &error));
    EXPECT_EQ(error, "ov/f: stock overlay range checksum failed");
    EXPECT_FALSE(fs::exists(state_file())) << "the selection is not saved";
    EXPECT_TRUE(mod_runtime_fingerprint().empty());

    // A range past the image's end: the hashing message stands.
    install_overlay(4 * 2352 - 50, payload, std::string(64, 'b'));
    // The range starts at 9,358, so its 100 bytes run 50 past the end of the 9,408-byte image.
    ASSERT_TRUE(initialize());
    EXPECT_FALSE(mod_runtime_commit(disc(), &error));
    EXPECT_EQ(error, "overlay expected range exceeds stock image");

    install_overlay(2352 + 10, payload, disc_test::sha256_text(std::vector<uint8_t>(100, 0x41)));
    ASSERT_TRUE(initialize());
    ASSERT_TRUE(mod_runtime_commit(disc(), &error)) << error;
    EXPECT_TRUE(fs::exists(state_file()));
    // Sector 1 lists overlay 0, the plan's only overlay.
    EXPECT_EQ(mods().raw_overlay_index, (ModSectorIndex{{1, {0}}}));
    EXPECT_EQ(mods().disc_sha256, disc_sha_);
}

TEST_F(Commit, ACommittedPlanAndClearingItForNetplay)
{
    // The disc patch sits at 7,156, which is byte 100 of sector 3, where the stock bytes are 0x43.
    // The main_exe patch cannot be checked yet, so the commit accepts it and the entry decision
    // stays pending.
    install("p",
            "[[patch]]\ntarget = \"disc_raw\"\noffset = " + std::to_string(2352 * 3 + 100) +
                "\nexpected = \"4343\"\nreplace = \"5151\"\n"
                "[[patch]]\ntarget = \"main_exe\"\naddress = 0x80010000\nexpected = \"00\"\nreplace = \"01\"\n");
    enable_legacy({"p"});
    ASSERT_TRUE(initialize());
    EXPECT_TRUE(mod_runtime_fingerprint().empty());
    std::string error = "untouched";
    ASSERT_TRUE(mod_runtime_commit(disc(), &error)) << error;
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(mod_runtime_fingerprint(), mods().plan.id);
    EXPECT_EQ(mod_runtime_fingerprint().size(), 64u);
    EXPECT_EQ(mods().raw_write_index.size(), 1u);
    EXPECT_EQ(mods().raw_write_index.count(3), 1u);
    EXPECT_TRUE(mods().user_write_index.empty());
    EXPECT_TRUE(mod_runtime_effective_disc_path().empty());
    EXPECT_EQ(mods().entry_decision, ModEntryDecision::pending);

    const std::string saved = test_support::read_file(state_file());
    const auto stamp = fs::last_write_time(state_file());
    // Switched on first, so that the later check proves clearing turns disc patches off again.
    mod_runtime_enable_disc_patches();
    const auto logs = captured([&] { EXPECT_TRUE(mod_runtime_clear_for_netplay(&error)); });
    EXPECT_EQ(logs.first, "kestravin: mods cleared for netplay (vanilla session)\n");
    EXPECT_EQ(error, "");
    EXPECT_TRUE(mod_runtime_fingerprint().empty());
    EXPECT_TRUE(mod_runtime_effective_disc_path().empty());
    EXPECT_TRUE(mods().raw_write_index.empty());
    EXPECT_FALSE(mods().disc_patches_enabled);
    // Equal text and an equal time stamp show that the file is not even rewritten: the saved
    // selection outlives the netplay session.
    EXPECT_EQ(test_support::read_file(state_file()), saved);
    EXPECT_EQ(fs::last_write_time(state_file()), stamp);
    EXPECT_EQ(mods().disc_sha256, disc_sha_) << "the stock disc's fingerprint is kept";
}

}  // namespace
