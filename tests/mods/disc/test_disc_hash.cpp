/*
 * Checks the SHA-256 fingerprints taken of disc images, whole or by byte range, and how a cue
 * sheet leads to its data file. Expected digests are mostly computed in memory with sha256_text
 * over slices of the same image, so offsets and sector layouts are tested independently of the
 * code that reads the disc. Raw, 2048-byte-sector and CHD images are covered. The two kinds of
 * hash treat failure differently: a failed whole-file hash clears the digest, while a failed range
 * leaves the earlier one in place.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mods/mod_disc_hash.h"
#include "mods/mod_resolution.h"
#include "tests/mods/disc/disc_test_util.h"
#include "tests/support/temp_files.h"

namespace {

using namespace KestravinV4;
namespace fs = std::filesystem;
using test_support::TempDir;

// `sectors` raw sectors whose every byte tells its sector and position apart.
std::vector<uint8_t> numbered_raw_image(uint32_t sectors)
{
    std::vector<uint8_t> image(sectors * 2352u);
    for (size_t i = 0; i < image.size(); ++i) {
        // The last term marks each block of 256 positions, since position * 7 alone repeats after
        // 256. Position 256 of sector 0 gives 1792 + 1, stored as 1, where position 0 gives 0.
        image[i] = static_cast<uint8_t>((i / 2352) * 37 + (i % 2352) * 7 + (i % 2352) / 256);
    }
    return image;
}

// Copies n bytes from offset at. The range is not checked, so it must lie inside bytes.
std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, size_t at, size_t n)
{
    return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// The digest expected for a range of length zero, which is a valid request and not an error.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(DiscHash, ChdHashesAsTheRawImageOfItsSectorsWhateverTheExtensionCase)
{
    std::string from_bin;
    std::string error;
    ASSERT_TRUE(sha256_file(MODE1_BIN, from_bin, &error)) << error;
    // Ties the raw file's digest to an independent computation first, so that the CHD comparison
    // below cannot pass on two equally wrong values.
    EXPECT_EQ(from_bin, disc_test::sha256_text(test_support::read_bytes(MODE1_BIN)));

    TempDir dir;
    // An upper-case copy: if the extension were matched by case, the compressed file itself would
    // be hashed and the digest would differ.
    fs::copy_file(MODE1_CHD, dir / "DISC.CHD");
    for (const fs::path& chd : {fs::path(MODE1_CHD), dir / "DISC.CHD"}) {
        std::string from_chd;
        ASSERT_TRUE(sha256_file(chd, from_chd, &error)) << chd << ": " << error;
        EXPECT_EQ(from_chd, from_bin) << chd;
    }
}

TEST(DiscHash, FileHashOfEmptyPathCueSheetAndUnreadableFiles)
{
    TempDir dir;
    const std::vector<uint8_t> image = numbered_raw_image(2);
    test_support::write_bytes(dir / "game.bin", image);
    test_support::write_file(dir / "game.cue", "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    // Starts non-empty so that a call which leaves the digest alone can be told from one that
    // clears it.
    std::string digest = "old";
    std::string error;

    // An empty path succeeds with an empty digest; it means no image rather than an unreadable
    // one.
    ASSERT_TRUE(sha256_file("", digest, &error));
    EXPECT_EQ(digest, "");

    ASSERT_TRUE(sha256_file(dir / "game.cue", digest, &error)) << error;
    EXPECT_EQ(digest, disc_test::sha256_text(image)) << "the sheet is hashed through its data file";

    // A FIFO exists under an ordinary image name, but a plain blocking open would wait for a
    // writer, so the hash must refuse it without hanging.
    ASSERT_EQ(mkfifo((dir / "pipe.iso").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.iso");
    for (const char* name : {"missing.bin", "pipe.iso", "folder.iso"}) {
        digest = "old";
        EXPECT_FALSE(sha256_file(dir / name, digest, &error)) << name;
        EXPECT_EQ(digest, "") << name;
        EXPECT_EQ(error, "cannot fingerprint image: " + (dir / name).string()) << name;
    }
    test_support::write_file(dir / "bad.chd", "not a chd");
    // A file with the .chd extension that does not decode has its own message, distinct from that
    // of a file which cannot be read.
    EXPECT_FALSE(sha256_file(dir / "bad.chd", digest, &error));
    EXPECT_EQ(error, "cannot decode image fingerprint: " + (dir / "bad.chd").string());
}

TEST(DiscHash, RawImagePathReadsTheFirstFileOfASheet)
{
    struct Case {
        const char* sheet;
        const char* file;   // beside the sheet; nullptr: refused with `error` + the sheet's path
        const char* error;
    };
    // The first row shows leading blanks, a lower-case keyword and the first of two files winning.
    // An unquoted name ends at the first blank, so a b.bin gives a. A line whose quote is never
    // closed is passed over and the next FILE line is used. A FILE line without a name counts as
    // no source, and a name that climbs out of the sheet's folder is refused.
    const Case cases[] = {
        {"REM x\n   \tfile \"a b.bin\" BINARY\nFILE \"other.bin\" BINARY\n", "a b.bin", nullptr},
        {"FILE a b.bin BINARY\n", "a", nullptr},
        {"FILE \"broken.bin BINARY\r\nFILE \"good.bin\" BINARY\r\n", "good.bin", nullptr},
        {"TRACK 01 MODE2/2352\nFILE\n", nullptr, "disc CUE has no source file: "},
        {"FILE \"../outside.bin\" BINARY\n", nullptr, "disc CUE names a file outside its folder: "},
    };
    for (const Case& c : cases) {
        TempDir dir;
        fs::create_directory(dir / "disc");
        // Only the sheet is written, so the expected path comes from its text alone and the data
        // file need not exist. The upper-case extension must still be taken for a sheet.
        test_support::write_file(dir / "disc" / "x.CUE", c.sheet);
        std::string error = "untouched";
        const fs::path got = raw_image_path(dir / "disc" / "x.CUE", &error);
        if (c.file) {
            EXPECT_EQ(got, dir / "disc" / c.file) << c.sheet;
            // Success leaves the caller's error text as it was.
            EXPECT_EQ(error, "untouched") << c.sheet;
        } else {
            EXPECT_TRUE(got.empty()) << c.sheet;
            EXPECT_EQ(error, c.error + (dir / "disc" / "x.CUE").string()) << c.sheet;
        }
    }
    std::string error;
    // A path that is not a sheet comes back unchanged, even if nothing exists there; a sheet has
    // to be opened, so a missing one fails.
    EXPECT_EQ(raw_image_path("/nowhere/disc.bin", &error), fs::path("/nowhere/disc.bin"));
    EXPECT_TRUE(raw_image_path("/nowhere/disc.cue", &error).empty());
    EXPECT_EQ(error, "cannot open disc CUE: /nowhere/disc.cue");
}

TEST(DiscHash, RangesOfARawImageInBothUnits)
{
    TempDir dir;
    const std::vector<uint8_t> image = numbered_raw_image(3);
    test_support::write_bytes(dir / "game.bin", image);
    test_support::write_file(dir / "game.cue", "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    std::string digest;
    std::string error;

    // The last 100 user bytes of sector 0 and the first 100 of sector 1, without the 304 bytes of
    // error correction and headers between them.
    std::vector<uint8_t> user = slice(image, 24 + 1948, 100);
    // User data starts 24 bytes into these sectors. User offset 1948 leaves 100 bytes in sector 0,
    // and the other 100 start at file offset 2352 + 24 = 2376.
    const std::vector<uint8_t> next = slice(image, 2352 + 24, 100);
    user.insert(user.end(), next.begin(), next.end());
    ASSERT_TRUE(sha256_disc_range(dir / "game.cue", ModPatchTarget::disc_user, 1948, 200, digest, &error)) << error;
    EXPECT_EQ(digest, disc_test::sha256_text(user));

    // Raw offsets are plain file offsets. Bytes 2000 to 6999 touch all three sectors, headers
    // included.
    ASSERT_TRUE(sha256_disc_range(dir / "game.bin", ModPatchTarget::disc_raw, 2000, 5000, digest, &error)) << error;
    EXPECT_EQ(digest, disc_test::sha256_text(slice(image, 2000, 5000)));

    // A range may end exactly at the end of the image.
    ASSERT_TRUE(sha256_disc_range(dir / "game.bin", ModPatchTarget::disc_raw, image.size() - 10, 10, digest, &error));
    EXPECT_EQ(digest, disc_test::sha256_text(slice(image, image.size() - 10, 10)));
    // User offset 6143 is the last user byte: sector 2, position 24 + 2047, or file offset 6775.
    // The bytes after it in that sector cannot be reached in this unit.
    ASSERT_TRUE(sha256_disc_range(dir / "game.bin", ModPatchTarget::disc_user, 3 * 2048 - 1, 1, digest, &error));
    EXPECT_EQ(digest, disc_test::sha256_text(slice(image, 2 * 2352 + 24 + 2047, 1)));

    ASSERT_TRUE(sha256_disc_range(dir / "game.bin", ModPatchTarget::disc_raw, 123, 0, digest, &error));
    EXPECT_EQ(digest, kEmptyDigest);
}

TEST(DiscHash, RangesPastTheEndFailAndKeepTheDigest)
{
    TempDir dir;
    test_support::write_bytes(dir / "game.bin", numbered_raw_image(3));
    // 2048-byte sectors: user offsets are file offsets.
    const std::vector<uint8_t> iso = slice(numbered_raw_image(3), 0, 3 * 2048);
    test_support::write_bytes(dir / "game.iso", iso);
    struct Case {
        const char* file;
        ModPatchTarget target;
        uint64_t offset;
        uint64_t length;
    };
    // The ranges ending at 11 pass the end by a single byte. With UINT64_MAX - 5 and length 100 a
    // plain sum wraps to 94, which would look like a valid end. With length 4 the sum does not
    // wrap, but converting the offset to 2352-byte sectors would.
    const Case cases[] = {
        {"game.bin", ModPatchTarget::disc_raw, 3 * 2352 - 10, 11},
        {"game.bin", ModPatchTarget::disc_user, 3 * 2048 - 10, 11},
        {"game.bin", ModPatchTarget::disc_user, UINT64_MAX - 5, 4},
        {"game.iso", ModPatchTarget::disc_user, 3 * 2048 - 10, 11},
        {"game.iso", ModPatchTarget::disc_raw, UINT64_MAX - 5, 100},
    };
    for (const Case& c : cases) {
        std::string digest = "previous";
        std::string error;
        EXPECT_FALSE(sha256_disc_range(dir / c.file, c.target, c.offset, c.length, digest, &error)) << c.file;
        EXPECT_EQ(error, "overlay expected range exceeds stock image") << c.file << " " << c.offset;
        EXPECT_EQ(digest, "previous");
    }
    std::string digest;
    std::string error;
    // The range crosses offset 2048, and in this layout the bytes on either side are adjacent, so
    // one plain slice is the expected result.
    ASSERT_TRUE(sha256_disc_range(dir / "game.iso", ModPatchTarget::disc_user, 2040, 20, digest, &error)) << error;
    EXPECT_EQ(digest, disc_test::sha256_text(slice(iso, 2040, 20)));

    // An image that cannot be opened is reported with its path, unlike a range that is too long.
    EXPECT_FALSE(sha256_disc_range(dir / "missing.bin", ModPatchTarget::disc_raw, 0, 1, digest, &error));
    EXPECT_EQ(error, "cannot open stock image range: " + (dir / "missing.bin").string());
}

TEST(DiscHash, RangesOfAChdMatchTheRawImage)
{
    const std::vector<uint8_t> bin = test_support::read_bytes(MODE1_BIN);
    // The slices below rely on the test image being 200 raw sectors.
    ASSERT_EQ(bin.size(), 200u * 2352u);
    std::string digest;
    std::string error;
    // Starts in sector 16 and ends in sector 18, so the raw bytes must join up across two sector
    // boundaries.
    ASSERT_TRUE(sha256_disc_range(MODE1_CHD, ModPatchTarget::disc_raw, 2352 * 16 + 2000, 3000, digest, &error)) << error;
    EXPECT_EQ(digest, disc_test::sha256_text(slice(bin, 2352 * 16 + 2000, 3000)));

    // Mode 1 keeps its user data 16 bytes into the sector.
    std::vector<uint8_t> user = slice(bin, 2352 * 16 + 16 + 2000, 48);
    // The first 48 bytes finish sector 16, since 2000 + 48 = 2048, and the remaining 52 of the 100
    // come from the start of sector 17's user data.
    const std::vector<uint8_t> next = slice(bin, 2352 * 17 + 16, 52);
    user.insert(user.end(), next.begin(), next.end());
    ASSERT_TRUE(sha256_disc_range(MODE1_CHD, ModPatchTarget::disc_user, 2048 * 16 + 2000, 100, digest, &error)) << error;
    EXPECT_EQ(digest, disc_test::sha256_text(user));

    digest = "previous";
    // Starts on the last byte and asks for two, so it is one byte too long.
    EXPECT_FALSE(sha256_disc_range(MODE1_CHD, ModPatchTarget::disc_raw, bin.size() - 1, 2, digest, &error));
    EXPECT_EQ(error, "overlay expected range exceeds stock CHD");
    EXPECT_EQ(digest, "previous");

    TempDir dir;
    test_support::write_file(dir / "bad.chd", "not a chd");
    EXPECT_FALSE(sha256_disc_range(dir / "bad.chd", ModPatchTarget::disc_raw, 0, 1, digest, &error));
    EXPECT_EQ(error, "cannot open stock CHD range: " + (dir / "bad.chd").string());
}

} // namespace
