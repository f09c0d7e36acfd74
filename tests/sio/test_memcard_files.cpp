// The memory-card image files: creating missing cards formatted, refusing files that cannot be
// used without ever writing them, and write-backs that never destroy the previous card.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "sio/sio.h"
#include "tests/sio/sio_bus.h"
#include "tests/support/temp_files.h"

namespace {

// Starts with no card bound; a test that needs one binds it with memcard_init_slots().
class MemcardFiles : public sio_test::FreshSio {};

using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;
using Bytes = std::vector<uint8_t>;

Bytes formatted()
{
    Bytes b(MEMCARD_IMAGE_BYTES);
    memcard_format_image(b.data());
    return b;
}

// Byte i is seed + 7i modulo 256, so the values repeat only after 256 bytes, two sectors.
// Neighbouring sectors therefore differ, and data written one sector off shows up in a comparison.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return b;
}

TEST_F(MemcardFiles, MissingCardIsCreatedFormatted)
{
    TempDir dir;
    // The "cards" folder does not exist yet, so binding has to create it as well as the two files.
    memcard_init_slots((dir / "cards").c_str(), nullptr, nullptr);
    for (const char* name : {"card1.mcd", "card2.mcd"}) {
        const Bytes file = read_bytes(dir / "cards" / name);
        ASSERT_EQ(file.size(), MEMCARD_IMAGE_BYTES) << name;
        EXPECT_EQ(file[0], 'M');
        EXPECT_EQ(file[1], 'C');
        EXPECT_EQ(file[8064], 'M');
        EXPECT_EQ(file[8065], 'C');
        EXPECT_EQ(file, formatted());
    }
    EXPECT_EQ(memcard_is_present(0), 1);
    EXPECT_EQ(memcard_is_present(1), 1);
}

// The formatted layout, frame by frame.
TEST_F(MemcardFiles, FormattedLayout)
{
    const Bytes b = formatted();
    // The last byte of these frames is the XOR of the 127 before it: 'M' ^ 'C' is 0x4D ^ 0x43 =
    // 0x0E here, and 0xA0 ^ 0xFF ^ 0xFF = 0xA0 in a directory frame.
    EXPECT_EQ(b[127], 0x0E);
    EXPECT_EQ(b[128], 0xA0) << "directory frame 1";
    EXPECT_EQ(b[128 + 8], 0xFF);
    EXPECT_EQ(b[128 + 9], 0xFF);
    EXPECT_EQ(b[128 + 127], 0xA0);
    EXPECT_EQ(b[15 * 128 + 127], 0xA0) << "directory frame 15";
    EXPECT_EQ(b[16 * 128], 0xFF) << "broken-sector list";
    EXPECT_EQ(b[16 * 128 + 4], 0x00);
    // Frame 35 is the last of the broken-sector list, which starts at frame 16; frame 36 shows
    // that the 0xFF entries end there.
    EXPECT_EQ(b[35 * 128 + 9], 0xFF);
    EXPECT_EQ(b[36 * 128], 0x00);
    EXPECT_EQ(b[8191], 0x0E) << "frame 63 copies frame 0";
    EXPECT_EQ(b[8192], 0xFF);
    EXPECT_EQ(b[MEMCARD_IMAGE_BYTES - 1], 0xFF);
}

// A file that is there but cannot be used leaves the port empty and is never written.
TEST_F(MemcardFiles, UnusableExistingFileIsLeftAlone)
{
    TempDir dir;
    // Two kinds of unusable file: one of the wrong size on port 1, and a directory in place of the
    // file on port 2.
    const Bytes short_card = pattern(100000, 3);
    write_bytes(dir / "card1.mcd", short_card);
    std::filesystem::create_directory(dir / "card2.mcd");
    memcard_init_slots(dir.path().c_str(), nullptr, nullptr);
    EXPECT_EQ(memcard_is_present(0), 0);
    EXPECT_EQ(memcard_is_present(1), 0);
    EXPECT_EQ(read_bytes(dir / "card1.mcd"), short_card);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "card2.mcd"));
    // Flushing a port without a card succeeds, as there is nothing to write.
    EXPECT_EQ(memcard_flush(0), 0);
    memcard_flush_all();
    EXPECT_EQ(read_bytes(dir / "card1.mcd"), short_card);
}

// A link whose file is gone (an unmounted drive, a moved folder) is an unusable card file, not a
// missing one: the link stays as it is and nothing is created where it points. A link to a card
// is followed, for reading and for writing back.
TEST_F(MemcardFiles, DanglingLinkIsLeftAloneAndAValidLinkIsFollowed)
{
    TempDir dir;
    namespace fs = std::filesystem;
    // The folder in the target is missing too, so the check further down also catches a folder
    // created on the way to the card.
    const fs::path gone = dir / "unmounted" / "card1.mcd";
    fs::create_symlink(gone, dir / "card1.mcd");
    const Bytes card = pattern(MEMCARD_IMAGE_BYTES, 5);
    write_bytes(dir / "real2.mcd", card);
    // A relative target is resolved from the link's own folder, not from the working directory.
    fs::create_symlink("real2.mcd", dir / "card2.mcd");

    testing::internal::CaptureStderr();
    memcard_init_slots(dir.path().c_str(), nullptr, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(memcard_is_present(0), 0);
    EXPECT_NE(err.find((dir / "card1.mcd").string() + " (it is a symbolic link to " + gone.string() +
                       ", which does not exist); port 1 has no card and the file is left as it is"),
              std::string::npos)
        << err;
    memcard_flush_all();
    EXPECT_TRUE(fs::is_symlink(dir / "card1.mcd"));
    EXPECT_EQ(fs::read_symlink(dir / "card1.mcd"), gone);
    EXPECT_FALSE(fs::exists(dir / "unmounted"));

    ASSERT_EQ(memcard_is_present(1), 1);
    Bytes sector(MEMCARD_SECTOR_BYTES);
    ASSERT_EQ(memcard_read_sector(1, 3, sector.data()), 0);
    EXPECT_TRUE(std::equal(sector.begin(), sector.end(), card.begin() + 3 * MEMCARD_SECTOR_BYTES));
    const Bytes written = pattern(MEMCARD_SECTOR_BYTES, 0x77);
    ASSERT_EQ(memcard_write_sector(1, 3, written.data()), 0);
    ASSERT_EQ(memcard_flush(1), 0);
    // Replacing the file at the link's own path would turn the link into a plain file and leave
    // real2.mcd with the old card, so both the link and its target are checked.
    EXPECT_TRUE(fs::is_symlink(dir / "card2.mcd"));
    Bytes expected = card;
    std::copy(written.begin(), written.end(), expected.begin() + 3 * MEMCARD_SECTOR_BYTES);
    EXPECT_EQ(read_bytes(dir / "real2.mcd"), expected);
}

// Permissions do not bind root: as root the cards are bound in a child that runs as "nobody".
TEST_F(MemcardFiles, UnreadableExistingFileIsNotOverwritten)
{
    TempDir dir;
    const Bytes card = pattern(MEMCARD_IMAGE_BYTES, 9);
    write_bytes(dir / "card1.mcd", card);
    ASSERT_EQ(chmod((dir / "card1.mcd").c_str(), 0), 0);
    // Anyone may create or replace files in the folder, so folder permissions cannot be what
    // protects the unreadable card from the child.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because a process that has given up root can no longer change it.
        // Exit code 3 keeps a failed switch apart from 1, a card wrongly present.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(3);
        }
        memcard_init_slots(dir.path().c_str(), nullptr, nullptr);
        const int absent = memcard_is_present(0) == 0;
        memcard_flush_all();
        // The result travels in the exit status, since a failed expectation in the child would not
        // reach the parent. _exit() also skips the destructors and test reporting that belong to
        // the parent.
        _exit(absent ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "port 1 has no card";
    ASSERT_EQ(chmod((dir / "card1.mcd").c_str(), 0600), 0);
    EXPECT_EQ(read_bytes(dir / "card1.mcd"), card);
}

TEST_F(MemcardFiles, SectorWriteRewritesOnlyItsBytes)
{
    TempDir dir;
    const Bytes card = pattern(MEMCARD_IMAGE_BYTES, 1);
    write_bytes(dir / "card1.mcd", card);
    memcard_init_slots(dir.path().c_str(), nullptr, nullptr);
    // The pattern has no 'MC' at its start, so an image of the right size counts as a card even
    // when it is not formatted.
    ASSERT_EQ(memcard_is_present(0), 1);
    const Bytes sector = pattern(128, 0x80);
    ASSERT_EQ(memcard_write_sector(0, 5, sector.data()), 0);
    ASSERT_EQ(memcard_flush(0), 0);
    Bytes expected = card;
    // Sector 5 starts at 5 * 128 = 640.
    std::copy(sector.begin(), sector.end(), expected.begin() + 640);
    EXPECT_EQ(read_bytes(dir / "card1.mcd"), expected);

    Bytes back(128);
    EXPECT_EQ(memcard_read_sector(0, 5, back.data()), 0);
    EXPECT_EQ(back, sector);
    // Sectors run from 0 to 1023 and ports from 0 to 1, so this read and the write after it are
    // each one past the end.
    EXPECT_EQ(memcard_read_sector(0, 1024, back.data()), -1);
    EXPECT_EQ(memcard_write_sector(2, 0, sector.data()), -1);
    EXPECT_EQ(memcard_read_sector(1, 0, back.data()), 0) << "card2 was created";
}

// With the file-size limit below a card, the write-back fails: the file keeps its previous card
// byte for byte and the change is written once space allows.
TEST_F(MemcardFiles, FailedWriteBackKeepsThePreviousCard)
{
    TempDir dir;
    const MemcardSlotConfig off = {nullptr, 0};
    memcard_init_slots(dir.path().c_str(), nullptr, &off);
    const Bytes before = read_bytes(dir / "card1.mcd");
    ASSERT_EQ(before.size(), MEMCARD_IMAGE_BYTES);

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit is lowered, so the old value can be restored without special rights.
    small.rlim_cur = 65536;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const Bytes sector = pattern(128, 0x42);
    // Sector 70 starts at 70 * 128 = 8960, well under the limit. Writing just that sector in place
    // would succeed, so the failure expected next depends on the write-back writing out a whole
    // card.
    ASSERT_EQ(memcard_write_sector(0, 70, sector.data()), 0);
    EXPECT_EQ(memcard_flush(0), -1);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(read_bytes(dir / "card1.mcd"), before);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"card1.mcd"}) << "no temporary file stays behind";

    int32_t dirty = 0;
    memcard_debug_info(0, nullptr, 0, nullptr, nullptr, &dirty);
    // The failed flush leaves the card marked as changed, which is why the next flush writes the
    // sector without another memcard_write_sector().
    EXPECT_EQ(dirty, 1);
    memcard_flush_all();
    Bytes expected = before;
    std::copy(sector.begin(), sector.end(), expected.begin() + 70 * 128);
    EXPECT_EQ(read_bytes(dir / "card1.mcd"), expected);
}

TEST_F(MemcardFiles, DisabledPortCreatesNothing)
{
    TempDir dir;
    const MemcardSlotConfig off = {nullptr, 0};
    memcard_init_slots(dir.path().c_str(), nullptr, &off);
    EXPECT_TRUE(std::filesystem::exists(dir / "card1.mcd"));
    EXPECT_FALSE(std::filesystem::exists(dir / "card2.mcd"));
    EXPECT_EQ(memcard_is_present(1), 0);
}

TEST_F(MemcardFiles, ConfiguredPathWinsOverTheFolder)
{
    TempDir dir;
    const std::string own = (dir / "mine.mcd").string();
    const MemcardSlotConfig one = {own.c_str(), 1};
    // The setting replaces the folder for port 1 only; port 2 has none and still gets its card
    // from "cards".
    memcard_init_slots((dir / "cards").c_str(), &one, nullptr);
    EXPECT_TRUE(std::filesystem::exists(dir / "mine.mcd"));
    EXPECT_FALSE(std::filesystem::exists(dir / "cards" / "card1.mcd"));
    EXPECT_TRUE(std::filesystem::exists(dir / "cards" / "card2.mcd"));
}

// A folder or card path too long for the record is refused whole, never cut to a shorter path
// that would name some other file.
TEST_F(MemcardFiles, OverlongPathsAreRefused)
{
    TempDir dir;
    // Each name is 200 characters, within the usual limit of 255 for one name, so it is the total
    // of over 600 that makes the path too long.
    const std::string long_dir = (dir / std::string(200, 'a') / std::string(200, 'b') / std::string(200, 'c')).string();
    memcard_init_slots(long_dir.c_str(), nullptr, nullptr);
    EXPECT_EQ(memcard_is_present(0), 0);
    EXPECT_EQ(memcard_is_present(1), 0);
    // A path cut short would still begin with this folder, so its absence shows that nothing was
    // created along the way.
    EXPECT_FALSE(std::filesystem::exists(dir / std::string(200, 'a')));

    const std::string long_card = long_dir + "/card.mcd";
    const MemcardSlotConfig one = {long_card.c_str(), 1};
    memcard_init_slots(dir.path().c_str(), &one, nullptr);
    EXPECT_EQ(memcard_is_present(0), 0);
    // One refused path does not affect the other port.
    EXPECT_EQ(memcard_is_present(1), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / std::string(200, 'a')));
}

TEST_F(MemcardFiles, SummaryCountsUsedDirectoryFrames)
{
    TempDir dir;
    Bytes card = formatted();
    // Directory frame n is bit n - 1 of the mask, so frames 2 and 7 set bits 1 and 6, giving 0x42.
    // The other frames keep the formatted 0xA0 and count as free.
    card[2 * 128] = 0x51;
    card[7 * 128] = 0x52;
    write_bytes(dir / "c.mcd", card);
    MemcardSummary s{};
    ASSERT_EQ(memcard_summary_path((dir / "c.mcd").c_str(), &s), 0);
    EXPECT_EQ(s.exists, 1);
    EXPECT_EQ(s.valid, 1);
    EXPECT_EQ(s.used_frames, 2u);
    EXPECT_EQ(s.used_mask, (1u << 1) | (1u << 6));
    EXPECT_EQ(s.total_frames, 15u);
    // A missing file is a valid answer, not an error: the call still returns 0 and reports it
    // through exists.
    ASSERT_EQ(memcard_summary_path((dir / "none.mcd").c_str(), &s), 0);
    EXPECT_EQ(s.exists, 0);
}

}  // namespace
