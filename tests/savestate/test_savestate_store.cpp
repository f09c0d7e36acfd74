// The store: where slot files live and what they are called, the one-time move of older files,
// thumbnails, whole-file reads and writes and the compatibility check.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/launch_steps.h"
#include "frontend/launch_values.h"
#include "runtime/recompiled/boot_state.h"
#include "runtime/core/psx_scheduler.h"
#include "savestate/savestate.h"
#include "tests/runtime/recompiled/boot_state/machine.h"
#include "tests/savestate/fake_savestate_neighbours.h"
#include "tests/support/temp_files.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

// kBios is the checksum of the BIOS in use. kOpenBiosSum is that of the built-in one, which the
// move of older files compares with their headers to choose a folder.
constexpr uint32_t kBios = 0x1234ABCDu;
constexpr uint32_t kEntry = 0x80010000u;
constexpr uint32_t kOpenBiosSum = 0x0B105000u;

// The store's state outlives a test, so it is reset on both sides. Each test configures the store
// itself, because the root, the folder name and the disc scope are what is being tested.
class Store : public ::testing::Test {
protected:
    void SetUp() override
    {
        savestate_reset_for_test();
        fake_savestate::reset();
    }
    void TearDown() override { savestate_reset_for_test(); }

    std::string slot_path(int slot)
    {
        char buf[1024];
        return savestate_slot_path(slot, buf, sizeof buf) ? std::string(buf) : std::string();
    }

    TempDir tmp;
};

// Builds the start of a state file: three little-endian words, then zeros up to `size`. A smaller
// size cuts the words short, so 5 leaves the magic and the first byte of the version.
std::vector<uint8_t> header_file(uint32_t magic, uint32_t version, uint32_t bios, size_t size = 36)
{
    std::vector<uint8_t> v(size);
    const uint32_t words[3] = {magic, version, bios};
    for (size_t i = 0; i < 12 && i < size; ++i) {
        v[i] = uint8_t(words[i / 4] >> (8 * (i % 4)));
    }
    return v;
}

TEST_F(Store, NamesSlotFilesUnderTheBiosFolderOfTheRoot)
{
    struct Case {
        std::string root_suffix;  // appended to the temporary root
        int disc;
        int slot;
        std::string want_tail;    // after the temporary root
    };
    // Trailing separators of both kinds are dropped from the root. A disc number adds a part to
    // the name when it is positive, so 0 and -3 both give the plain name.
    const Case cases[] = {
        {"", 0, 4, "/openbios/state_80010000_slot04.pst"},
        {"//", 0, 0, "/openbios/state_80010000_slot00.pst"},
        {"/\\/", 0, 11, "/openbios/state_80010000_slot11.pst"},
        {"", 2, 4, "/openbios/state_80010000_disc2_slot04.pst"},
        {"", -3, 1, "/openbios/state_80010000_slot01.pst"},
    };
    for (const Case& c : cases) {
        // Set before savestate_configure(), which already uses the scope when it looks for states
        // without a disc number.
        savestate_set_disc_scope(c.disc);
        savestate_configure((tmp.path().string() + c.root_suffix).c_str(), kBios, kEntry, "openbios", kOpenBiosSum);
        EXPECT_EQ(slot_path(c.slot), tmp.path().string() + c.want_tail) << c.root_suffix << " disc " << c.disc;
        EXPECT_EQ(std::string(savestate_root_dir()), tmp.path().string());
        EXPECT_TRUE(fs::is_directory(tmp / "openbios"));
    }
    // Back to plain names, so the refusals below depend on the slot number alone.
    savestate_set_disc_scope(0);
    // Each function that takes a slot has to check the range itself, since callers may reach any
    // of them first.
    for (int bad : {12, -1, 1000}) {
        char buf[64] = "x";
        EXPECT_EQ(savestate_slot_path(bad, buf, sizeof buf), 0);
        EXPECT_EQ(savestate_slot_exists(bad), 0);
        EXPECT_EQ(savestate_write_slot(bad, "abc", 3), 0);
        EXPECT_EQ(savestate_capture_thumb(bad), 0);
    }
}

TEST_F(Store, RootsWithoutTokenEmptyOrAtTheLimit)
{
    // The root folder keeps its one slash, since stripping it would turn the path into a relative
    // one. The separator is then added as usual, which gives the double slash below.
    savestate_configure("/", kBios, kEntry, "", 0);
    EXPECT_STREQ(savestate_dir(), "/");
    EXPECT_EQ(slot_path(3), "//state_80010000_slot03.pst");

    savestate_configure("", kBios, kEntry, "openbios", 0);
    EXPECT_EQ(savestate_is_configured(), 1);
    EXPECT_EQ(slot_path(0), "state_80010000_slot00.pst") << "relative to the working directory";

    // Root, separator and token would need 512 characters: the root alone.
    std::string root = tmp.path().string() + "/";
    // Fills the root up to 503 characters. With a separator and the eight of "openbios" that makes
    // 512, which leaves no room for the final zero in 512 bytes.
    root += std::string(503 - root.size(), 'r');
    savestate_configure(root.c_str(), kBios, kEntry, "openbios", 0);
    EXPECT_EQ(std::string(savestate_dir()), root);
    // One character less gives 502 + 1 + 8 = 511. Nothing is written to these folders: the names
    // alone are checked.
    root.pop_back();
    savestate_configure(root.c_str(), kBios, kEntry, "openbios", 0);
    EXPECT_EQ(std::string(savestate_dir()), root + "/openbios") << "511 characters still fit";

    // A root that does not fit is refused, never shortened into another folder.
    const std::string too_long = tmp.path().string() + "/" + std::string(600, 'x');
    savestate_configure(too_long.c_str(), kBios, kEntry, "openbios", 0);
    // The configuration that worked before is dropped as well, so a refused root cannot lead to
    // writes in the previous folder.
    EXPECT_EQ(savestate_is_configured(), 0);
    EXPECT_EQ(slot_path(0), "");
    EXPECT_EQ(savestate_write_slot(0, "abc", 3), 0);
}

TEST_F(Store, MovesLegacyFilesOnceIntoTheFolderOfTheirBios)
{
    const fs::path root = tmp.path();
    // Version 5 with the built-in BIOS's checksum: the one file here that belongs in the
    // "openbios" folder.
    write_bytes(root / "state_80010000_slot00.pst", header_file(BOOT_STATE_MAGIC, 5, kOpenBiosSum));
    write_bytes(root / "state_abc_slot01.pst", header_file(BOOT_STATE_MAGIC, 4, kOpenBiosSum));  // v4
    write_bytes(root / "state_80010000_slot02.pst", header_file(BOOT_STATE_MAGIC, 5, kOpenBiosSum, 5));
    // A whole version 5 header with another checksum, so it goes to the other folder.
    write_bytes(root / "state_80010000_slot03.pst", header_file(BOOT_STATE_MAGIC, 5, 0x99));
    write_bytes(root / "state_80010000_disc2_slot00.pst", {1, 2, 3});  // not of the old layout
    write_bytes(root / "state_80010000_slot04.pst", {4});
    write_bytes(root / "scph1001" / "state_80010000_slot04.pst", {9});  // already there

    testing::internal::CaptureStdout();
    // Passing the checksum of the built-in BIOS lets the move recognise its files. The folder name
    // given here does not decide where old files go.
    savestate_configure(root.c_str(), kBios, kEntry, "openbios", kOpenBiosSum);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(fs::exists(root / "openbios" / "state_80010000_slot00.pst"));
    EXPECT_TRUE(fs::exists(root / "scph1001" / "state_abc_slot01.pst")) << "version 4 is not the built-in BIOS";
    EXPECT_TRUE(fs::exists(root / "scph1001" / "state_80010000_slot02.pst")) << "too short to tell";
    EXPECT_TRUE(fs::exists(root / "scph1001" / "state_80010000_slot03.pst"));
    EXPECT_TRUE(fs::exists(root / "state_80010000_disc2_slot00.pst"));
    // Both copies are checked: a file already in the target folder is not overwritten, and the one
    // that could not move is not deleted.
    EXPECT_EQ(read_bytes(root / "state_80010000_slot04.pst"), std::vector<uint8_t>{4}) << "skipped, left in place";
    EXPECT_EQ(read_bytes(root / "scph1001" / "state_80010000_slot04.pst"), std::vector<uint8_t>{9});
    // Moved are slots 00 to 03. Slot 04 is skipped because its target exists, and the disc2 file
    // counts as neither, since its name is not of the old layout.
    EXPECT_EQ(test_support::read_file(root / ".pst_bios_isolated"), "kestravin-pst-bios-isolated-v1\nmoved=4\nskipped=1\n");
    EXPECT_EQ(out, "kestravin: savestate BIOS isolate — migrated 4 legacy .pst (skipped 1) under " + root.string() + "\n");

    // The marker stops a second move, even of new files.
    write_bytes(root / "state_80010000_slot05.pst", header_file(BOOT_STATE_MAGIC, 5, kOpenBiosSum));
    testing::internal::CaptureStdout();
    savestate_configure(root.c_str(), kBios, kEntry, "openbios", kOpenBiosSum);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(fs::exists(root / "state_80010000_slot05.pst"));
}

TEST_F(Store, AMultiDiscGameNamesUnscopedStatesItWillNotRead)
{
    write_bytes(tmp / "scph1001" / "state_80010000_slot00.pst", {1});
    // An empty marker will do, because its presence is what counts. It keeps the move from running
    // and printing its own line.
    write_bytes(tmp / ".pst_bios_isolated", {});
    // With a disc scope the file names carry the disc number, so the plain slot 00 file is not the
    // one looked for. The user is told, as the slot would otherwise just seem empty.
    savestate_set_disc_scope(1);
    testing::internal::CaptureStdout();
    savestate_configure(tmp.path().c_str(), kBios, kEntry, "scph1001", 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("kestravin: 1 savestate(s) in " + (tmp / "scph1001").string() + " predate per-disc naming"),
              std::string::npos)
        << out;
    EXPECT_EQ(savestate_slot_exists(0), 0);
}

TEST_F(Store, ThumbnailsSampleTheDisplayedPicture)
{
    savestate_configure(tmp.path().c_str(), kBios, kEntry, "openbios", 0);
    std::vector<uint32_t> px(128 * 96);

    // 640 / 128 and 480 / 96 are both 5, so the thumbnail takes each fifth pixel in both
    // directions.
    fake_savestate::g_display_width = 640;
    fake_savestate::g_display_height = 480;
    ASSERT_EQ(savestate_capture_thumb(3), 1);
    EXPECT_EQ(fs::file_size(tmp / "openbios" / "state_80010000_slot03.thumb"), SAVESTATE_THUMB_FILE_BYTES);
    ASSERT_EQ(savestate_read_thumb(3, px.data(), 128, 96), 1);
    EXPECT_EQ(px[0], 0xFF000000u);
    EXPECT_EQ(px[1], 0xFF000005u) << "every fifth column of 640";
    // The fake picture stores its coordinates in the colour, y shifted left by 12 and x below. The
    // last thumbnail pixel comes from x = 127 * 5 = 635 and y = 95 * 5 = 475.
    EXPECT_EQ(px[127 + 95 * 128], 0xFF000000u | 475u << 12 | 635u);

    fake_savestate::g_display_width = 0;  // unknown: 320 x 240
    fake_savestate::g_display_height = 0;
    ASSERT_EQ(savestate_capture_thumb(3), 1);
    ASSERT_EQ(savestate_read_thumb(3, px.data(), 128, 96), 1);
    // The division rounds down: 127 * 320 / 128 is 317.5 and 95 * 240 / 96 is 237.5, which give
    // column 317 and row 237.
    EXPECT_EQ(px[127 + 95 * 128], 0xFF000000u | 237u << 12 | 317u);

    // A display that is switched off still gives a thumbnail, opaque black all over, and not a
    // failure.
    fake_savestate::g_display_disabled = 1;
    ASSERT_EQ(savestate_capture_thumb(3), 1);
    ASSERT_EQ(savestate_read_thumb(3, px.data(), 128, 96), 1);
    EXPECT_EQ(px, std::vector<uint32_t>(128 * 96, 0xFF000000u));

    // The pixel count is the same as for 128 x 96, so the width and height themselves have to be
    // compared.
    EXPECT_EQ(savestate_read_thumb(3, px.data(), 96, 128), 0);
    const fs::path thumb = tmp / "openbios" / "state_80010000_slot03.thumb";
    std::vector<uint8_t> bytes = read_bytes(thumb);
    // Width and height are little-endian words at offsets 4 and 8. Both values fit in one byte, so
    // swapping the low bytes exchanges them.
    std::swap(bytes[4], bytes[8]);  // 96 x 128
    write_bytes(thumb, bytes);
    EXPECT_EQ(savestate_read_thumb(3, px.data(), 128, 96), 0);
    bytes.pop_back();
    write_bytes(thumb, bytes);
    EXPECT_EQ(savestate_read_thumb(3, px.data(), 128, 96), 0);
}

TEST_F(Store, SlotFilesRoundTripUpToTheImageBound)
{
    savestate_configure(tmp.path().c_str(), kBios, kEntry, "openbios", 0);
    // Junk start values: a failed read must set the outputs to null and 0, so that the caller has
    // nothing to free.
    uint8_t* data = reinterpret_cast<uint8_t*>(1);
    uint64_t size = 7;
    EXPECT_EQ(savestate_read_slot(2, &data, &size), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(savestate_slot_exists(2), 0);

    ASSERT_EQ(savestate_write_slot(2, "state", 5), 1);
    EXPECT_EQ(savestate_slot_exists(2), 1);
    int64_t mtime = 0;
    EXPECT_EQ(savestate_slot_mtime(2, &mtime), 1);
    EXPECT_GT(mtime, 0);
    ASSERT_EQ(savestate_read_slot(2, &data, &size), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "state");
    // The buffer from a successful read belongs to the caller and is released with free().
    std::free(data);

    // The same bound as a load: an image of 64 MiB is a state, one byte more is not.
    const std::string path = slot_path(2);
    // Growing the file fills it with zeros. A read checks the size but not the content, so this is
    // accepted although it is no valid state.
    fs::resize_file(path, BOOT_STATE_MAX_BYTES);
    ASSERT_EQ(savestate_read_slot(2, &data, &size), 1);
    EXPECT_EQ(size, BOOT_STATE_MAX_BYTES);
    std::free(data);
    fs::resize_file(path, BOOT_STATE_MAX_BYTES + 1);
    EXPECT_EQ(savestate_read_slot(2, &data, &size), 0);
    char reason[64];
    EXPECT_EQ(savestate_slot_compatible(2, reason, sizeof reason), 0);
    // A file over the bound is treated like one that is not there, so the reason is the same as
    // for an empty slot.
    EXPECT_STREQ(reason, "missing");
}

TEST_F(Store, AFailedWriteKeepsThePreviousSlotFile)
{
    savestate_configure(tmp.path().c_str(), kBios, kEntry, "openbios", 0);
    // 3000 bytes stay below the limit set later, and the 100000 of the second write go past it.
    // The two fill bytes differ, so a mixed file would be noticed.
    const std::vector<uint8_t> old(3000, 0x5A);
    ASSERT_EQ(savestate_write_slot(1, old.data(), old.size()), 1);

    // The disk is full for this process: files stop growing at 4 KiB.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::vector<uint8_t> bigger(100000, 0xA5);
    testing::internal::CaptureStderr();
    const int ok = savestate_write_slot(1, bigger.data(), bigger.size());
    const std::string err = testing::internal::GetCapturedStderr();
    // Lifted before anything is checked, so that a failure here cannot leave later tests with the
    // limit.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

    EXPECT_EQ(ok, 0);
    EXPECT_NE(err.find("savestate: write_slot fwrite('" + slot_path(1) + "')"), std::string::npos) << err;
    EXPECT_EQ(read_bytes(slot_path(1)), old) << "the previous state, byte for byte";
    // Counts what is in the folder: a new state must not be written straight over the old one, so
    // leftovers of the failed attempt would show up here as a second file.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(tmp / "openbios")) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u) << "no temporary file left behind";
}

TEST_F(Store, CompatibilityNamesWhatDiffers)
{
    char reason[256];
    // Asked before savestate_configure() to get the first reason in the order: no configuration,
    // then no file, then what is wrong in the file.
    EXPECT_EQ(savestate_slot_compatible(0, reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "not_configured");
    savestate_configure(tmp.path().c_str(), kBios, kEntry, "openbios", 0);
    EXPECT_EQ(savestate_slot_compatible(0, reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "missing");

    // The BIOS word is the one value made to differ. The words below match this build, so the
    // reason cannot come from another field.
    std::vector<uint8_t> image = header_file(BOOT_STATE_MAGIC, BOOT_STATE_VERSION, 0x77);
    const uint32_t rest[6] = {kEntry, PSX_CODEGEN_HASH, uint32_t(PSX_ABI_TAG), PSX_CODEGEN_VERSION, 0, 0};
    for (int w = 0; w < 6; ++w) {
        for (int b = 0; b < 4; ++b) {
            // The words follow the first three, so word w starts at 12 + 4 * w. Byte 2 of word 1
            // lands at 18.
            image[12 + 4 * w + b] = uint8_t(rest[w] >> (8 * b));
        }
    }
    // Sealed after the last edit. Otherwise the file would be reported as damaged and the BIOS
    // would not be compared.
    image_seal(image);
    ASSERT_EQ(savestate_write_slot(0, image.data(), image.size()), 1);
    EXPECT_EQ(savestate_slot_compatible(0, reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "bios=00000077(want 1234ABCD)");
    // The reason is optional: a caller that needs just the answer may pass null and 0.
    EXPECT_EQ(savestate_slot_compatible(0, nullptr, 0), 0);

    // A damaged file says so, whatever field the damage reached.
    image[9] ^= 0x04;
    ASSERT_EQ(savestate_write_slot(0, image.data(), image.size()), 1);
    EXPECT_EQ(savestate_slot_compatible(0, reason, sizeof reason), 0);
    EXPECT_EQ(std::string(reason).rfind("damaged(checksum ", 0), 0u) << reason;
}

// The thumbnail beside a slot shows the state in it: when a new one cannot be written, the old one
// goes rather than stand for the new state, and the failure is reported.
TEST_F(Store, AThumbnailThatCannotBeWrittenTakesTheStaleOneWithIt)
{
    savestate_configure(tmp.path().c_str(), kBios, kEntry, "openbios", 0);
    const fs::path thumb = tmp / "openbios" / "state_80010000_slot05.thumb";
    ASSERT_EQ(savestate_capture_thumb(5), 1);
    ASSERT_TRUE(fs::exists(thumb));

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // A thumbnail file is larger than 4 KiB, so the second capture cannot be written in full.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStderr();
    const int ok = savestate_capture_thumb(5);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

    EXPECT_EQ(ok, 0);
    // The message gives the slot, the path and the system's reason. The comparison is exact, so
    // nothing else may be printed.
    EXPECT_EQ(err, "savestate: thumbnail of slot 5 not written to " + thumb.string() + " (File too large)\n");
    EXPECT_FALSE(fs::exists(thumb));
    std::vector<uint32_t> px(128 * 96);
    EXPECT_EQ(savestate_read_thumb(5, px.data(), 128, 96), 0);

    // A state written without a picture leaves none of an earlier state beside it.
    ASSERT_EQ(savestate_capture_thumb(5), 1);
    // Writing the state removes the thumbnail by itself, so a caller that wants a picture has to
    // capture it after the write.
    ASSERT_EQ(savestate_write_slot(5, "state", 5), 1);
    EXPECT_FALSE(fs::exists(thumb));
}

}  // namespace

namespace {

// The launch step: the memory-card folder is the root, the disc number scopes the names only for
// a game of several discs, and a BIOS other than the build's own gets the "scph1001" folder.
TEST(StoreLaunch, ConfiguresFromTheLaunchValuesAndStagesTheLoadSlot)
{
    // This test has no fixture, so it resets the store itself here and at its end.
    savestate_reset_for_test();
    psx_scheduler_reset();  // staging a load needs the deterministic scheduler, the default
    TempDir tmp;
    LaunchValues v;
    v.entry_pc = 0x80010000u;
    v.memcard_dir = tmp.path();
    // Two discs make the disc number part of the file name, which gives "disc2" below.
    v.discs = {"a.cue", "b.cue"};
    v.disc_number = 2;
    setenv("PSX_LOAD_SLOT", "7", 1);
    testing::internal::CaptureStdout();
    // The step configures first and stages the load after that, because a load request is refused
    // while the store has no configuration.
    launch_steps::savestate_setup(v, 0x1234ABCDu);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kestravin: PSX_LOAD_SLOT=7 staged\n");
    char path[1024];
    ASSERT_EQ(savestate_slot_path(7, path, sizeof path), 1);
    EXPECT_EQ(std::string(path), (tmp / "scph1001" / "state_80010000_disc2_slot07.pst").string());
    EXPECT_EQ(savestate_pending(), 1);

    // Removed before the second run, which would otherwise stage the load again and print its
    // line.
    unsetenv("PSX_LOAD_SLOT");
    // disc_number is still 2. With a single disc it is ignored, and the plain name without a disc
    // part comes back, so the scope set by the first run must be cleared too.
    v.discs = {"a.cue"};
    launch_steps::savestate_setup(v, 0x1234ABCDu);
    ASSERT_EQ(savestate_slot_path(7, path, sizeof path), 1);
    EXPECT_EQ(std::string(path), (tmp / "scph1001" / "state_80010000_slot07.pst").string());
    // The store still points into the temporary folder, which goes away with `tmp`, and the load
    // for slot 7 has not been carried out.
    savestate_reset_for_test();
}

}  // namespace
