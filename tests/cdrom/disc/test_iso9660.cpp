/*
 * Tests the ISO 9660 side of ISOReader: looking up, listing and reading files. The parameterized
 * fixture builds one small volume, writes it either as raw 2352-byte sectors or as plain 2048-byte
 * user data, and expects the same answers from both. The record tests instead lay out directory
 * bytes by hand with record, put and crafted_image, in order to reach layouts and damage that a
 * regular volume does not contain. Those images always use 2048-byte sectors.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "cdrom/iso_reader.h"
#include "disc_fixtures.h"

using namespace disc_test;
using PS1::ISOFileEntry;
using PS1::ISOReader;

namespace {

// Kept once and shared, as the volume is built from it and the read tests compare against it. Its
// 5000 bytes take two full sectors and 904 bytes of a third, which gives the tests both a sector
// boundary and a partial end.
const std::vector<uint8_t>& big_file()
{
    static const std::vector<uint8_t> bytes = pattern(5000, 77);
    return bytes;
}

// C.DAT lies two folders deep on purpose: lookups reach only one level below the root, so it must
// not be found.
mkdisc::Volume small_volume()
{
    return make_volume({
        {"SYSTEM.CNF", text_bytes("BOOT = cdrom:\\MAIN.EXE;1\r\n")},
        {"MAIN.EXE", pattern(3000, 1)},
        {"BIG.DAT", big_file()},
        {"MOVIE/INTRO.STR", pattern(4096, 2)},
        {"A/B/C.DAT", pattern(10, 3)},
    });
}

// The parameter is true for raw sectors and false for user data.
class Iso9660 : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        volume_ = small_volume();
        image_ = dir_ / "disc.img";
        write_bytes(image_, GetParam() ? raw_image(volume_) : user_image(volume_));
        // A fatal failure here makes gtest skip the test body, so the tests can rely on an open
        // reader.
        ASSERT_TRUE(reader_.Open(image_.string()));
    }

    // Members are destroyed in reverse order, so the reader goes before the folder that holds its
    // image.
    TempDir dir_;
    fs::path image_;
    mkdisc::Volume volume_;
    ISOReader reader_;
};

TEST_P(Iso9660, FindsFilesByPathIgnoringCase)
{
    // Either slash separates folders and one at the start is ignored. The version suffix is not
    // part of a name, so asking for "SYSTEM.CNF;1" fails. "A/B" is found as a folder one level
    // down, while the file inside it is out of reach.
    const struct {
        const char* path;
        const char* name;   // nullptr: not found
        bool dir;
    } cases[] = {
        {"system.cnf", "SYSTEM.CNF", false},
        {"SYSTEM.CNF", "SYSTEM.CNF", false},
        {"/SYSTEM.CNF", "SYSTEM.CNF", false},
        {"\\system.cnf", "SYSTEM.CNF", false},
        {"SYSTEM.CNF;1", nullptr, false},
        {"MOVIE/INTRO.STR", "INTRO.STR", false},
        {"movie\\intro.str", "INTRO.STR", false},
        {"MOVIE", "MOVIE", true},
        {"A/B", "B", true},
        {"A/B/C.DAT", nullptr, false},   // only one level below the root
        {"MOVIE/NONE.STR", nullptr, false},
        {"NOPE/INTRO.STR", nullptr, false},
        {"", nullptr, false},
    };
    for (const auto& c : cases) {
        ISOFileEntry e;
        const bool found = reader_.FindFile(c.path, e);
        // Fatal, because the entry is only meaningful if the lookup succeeded.
        ASSERT_EQ(found, c.name != nullptr) << c.path;
        if (found) {
            EXPECT_EQ(e.name, c.name) << c.path;
            EXPECT_EQ(e.is_directory, c.dir) << c.path;
        }
    }
    EXPECT_EQ(reader_.GetFileSize("big.dat"), 5000u);
    // A missing file reports 0, the same as an empty one; callers who need the difference have to
    // use FindFile.
    EXPECT_EQ(reader_.GetFileSize("missing"), 0u);
}

TEST_P(Iso9660, ListsRootAndOneLevelWithoutSpecialEntries)
{
    std::vector<std::string> names;
    for (const ISOFileEntry& e : reader_.ListFiles("")) {
        names.push_back(e.name);
    }
    // The comparison includes the order. The entries a directory keeps for itself and its parent
    // must not appear.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "BIG.DAT", "MAIN.EXE", "MOVIE", "SYSTEM.CNF"}));
    const auto movie = reader_.ListFiles("movie");
    ASSERT_EQ(movie.size(), 1u);
    EXPECT_EQ(movie[0].name, "INTRO.STR");
    EXPECT_EQ(movie[0].size, 4096u);
    // Listing a file rather than a folder gives nothing.
    EXPECT_TRUE(reader_.ListFiles("BIG.DAT").empty());
}

TEST_P(Iso9660, ReadFileIsBoundedByMaximumAndSize)
{
    // One byte less than a sector, exactly one sector, more than the file holds, and nothing at
    // all.
    const struct {
        size_t max;
        size_t expect;
    } cases[] = {{2047, 2047}, {2048, 2048}, {10000, 5000}, {0, 0}};
    for (const auto& c : cases) {
        // The 16 extra bytes and the 0xEE fill reveal overruns. With a limit of 10000 the file
        // ends at 5000, so byte 5000 must still be 0xEE: the unused rest of the third sector must
        // not reach the buffer.
        std::vector<uint8_t> buf(c.max + 16, 0xEE);
        EXPECT_EQ(reader_.ReadFile("BIG.DAT", buf.data(), c.max), c.expect) << c.max;
        EXPECT_EQ(0, std::memcmp(buf.data(), big_file().data(), c.expect)) << c.max;
        EXPECT_EQ(buf[c.expect], 0xEE) << "wrote past the count, max " << c.max;
    }
    uint8_t b[16];
    EXPECT_EQ(reader_.ReadFile("BIG.DAT", nullptr, 100), 0u);
    EXPECT_EQ(reader_.ReadFile("NOPE", b, sizeof(b)), 0u);
}

TEST_P(Iso9660, FileCutByTheEndOfTheImageGivesWhatIsThere)
{
    ISOFileEntry e;
    ASSERT_TRUE(reader_.FindFile("BIG.DAT", e));
    // The image is cut in units of its own layout, so the sector size follows the parameter.
    const size_t sector = GetParam() ? 2352 : 2048;
    // Keep everything up to and including the file's second sector; its third is gone.
    std::vector<uint8_t> bytes = read_bytes(image_);
    // Two of the three sectors remain, so 4096 of the 5000 bytes can be read. This relies on the
    // directories lying before BIG.DAT, since the cut image must still find the file by name.
    bytes.resize((e.lba + 2) * sector);
    const fs::path cut = dir_ / "cut.img";
    write_bytes(cut, bytes);
    ISOReader r;
    ASSERT_TRUE(r.Open(cut.string()));
    std::vector<uint8_t> buf(5000);
    EXPECT_EQ(r.ReadFile("BIG.DAT", buf.data(), buf.size()), 4096u);
    EXPECT_EQ(0, std::memcmp(buf.data(), big_file().data(), 4096));
}

// The returned strings become part of the test names, so a failure shows which layout it came
// from.
INSTANTIATE_TEST_SUITE_P(Layouts, Iso9660, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Raw" : "UserData"; });

// A directory record as the disc stores it, padded to `length` bytes.
std::vector<uint8_t> record(const std::string& id, uint32_t lba, uint32_t size, bool dir, uint8_t length = 0)
{
    // 33 fixed bytes, then the name, plus one pad byte if the name's length is even, which keeps
    // the record's length even. "A.DAT;1" gives 33 + 7 = 40 and "NAME.DAT;1" gives 33 + 10 + 1 =
    // 44. A length passed in must be at least 33 plus the name, or the copy below runs past the
    // end.
    std::vector<uint8_t> r(length ? length : 33 + id.size() + (id.size() % 2 == 0), 0);
    r[0] = static_cast<uint8_t>(r.size());
    // The format stores both numbers twice, little-endian and then big-endian. Only the
    // little-endian halves at 2 and 10 are filled; the others stay zero.
    for (int i = 0; i < 4; ++i) {
        r[2 + i] = static_cast<uint8_t>(lba >> (8 * i));
        r[10 + i] = static_cast<uint8_t>(size >> (8 * i));
    }
    // Bit 1 of the flags marks a directory.
    r[25] = dir ? 2 : 0;
    r[32] = static_cast<uint8_t>(id.size());
    std::memcpy(r.data() + 33, id.data(), id.size());
    return r;
}

// A 2048-byte-sector image: descriptor at 16 with the root at LBA 20, `root` laid out from 20.
fs::path crafted_image(const TempDir& dir, const std::vector<uint8_t>& root, uint32_t root_size,
                       uint32_t sectors = 24)
{
    // With the default 24 sectors, the root at 20 has four sectors of room. The count must be
    // above 20, otherwise the subtraction in the copy below wraps around.
    std::vector<uint8_t> img(size_t{sectors} * 2048, 0);
    uint8_t* pvd = img.data() + 16 * 2048;
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    // The root's record has a single zero byte as its name, which makes it 34 bytes long. It sits
    // at offset 156 of the descriptor.
    const std::vector<uint8_t> rootrec = record(std::string(1, '\0'), 20, root_size, true);
    std::memcpy(pvd + 156, rootrec.data(), rootrec.size());
    std::memcpy(img.data() + 20 * 2048, root.data(), std::min(root.size(), img.size() - 20 * 2048));
    const fs::path p = dir / "crafted.iso";
    write_bytes(p, img);
    return p;
}

// Grows the directory with zeros as needed, so gaps between records read as the zero length that
// ends a sector's records.
void put(std::vector<uint8_t>& dir, size_t at, const std::vector<uint8_t>& rec)
{
    if (dir.size() < at + rec.size()) {
        dir.resize(at + rec.size(), 0);
    }
    std::memcpy(dir.data() + at, rec.data(), rec.size());
}

TEST(Iso9660Records, WalkContinuesAcrossSectorsAndStopsAtAnEmptySectorStart)
{
    std::vector<uint8_t> dir;
    // The entries for the directory itself and its parent take 34 bytes each, which puts the first
    // real record at 68. Neither belongs in the expected list.
    put(dir, 0, record(std::string(1, '\0'), 20, 3 * 2048, true));
    put(dir, 34, record(std::string(1, '\1'), 20, 3 * 2048, true));
    put(dir, 68, record("A.DAT;1", 30, 1, false));
    // The rest of sector 0 is zero; the walk goes on at sector 1, whose records fill it exactly.
    std::vector<std::string> expect{"A.DAT"};
    for (int i = 0; i < 8; ++i) {
        // Eight records of 250 bytes fill 2000 bytes, and the 48-byte one after them ends exactly
        // at 2048. The walk has to enter sector 2 without a zero byte to tell it that sector 1 is
        // over.
        put(dir, 2048 + 250 * i, record("F" + std::to_string(i) + ".DAT;1", 31, 2, false, 250));
        expect.push_back("F" + std::to_string(i) + ".DAT");
    }
    put(dir, 2048 + 2000, record(";", 32, 3, false, 48));    // the name before ';' is empty
    expect.push_back("");
    // Sector 2 begins with a zero: the listing ends, so C.DAT is never seen.
    put(dir, 2 * 2048 + 100, record("C.DAT;1", 33, 4, false));
    // Pads to three whole sectors to match the size given in the root record.
    dir.resize(3 * 2048, 0);

    TempDir tmp;
    ISOReader r;
    ASSERT_TRUE(r.Open(crafted_image(tmp, dir, 3 * 2048).string()));
    std::vector<std::string> names;
    for (const ISOFileEntry& e : r.ListFiles("")) {
        names.push_back(e.name);
    }
    EXPECT_EQ(names, expect);
}

TEST(Iso9660Records, DamagedLengthsAndSizesAreRefusedWithoutHarm)
{
    ISOFileEntry e;
    std::vector<uint8_t> rec = record("NAME.DAT;1", 40, 10, false);
    // The intact record must parse first, so the refusals below come from the changed byte alone.
    ASSERT_TRUE(ISOReader::ParseDirectoryRecord(rec.data(), e));
    EXPECT_EQ(e.name, "NAME.DAT");
    EXPECT_EQ(e.lba, 40u);
    EXPECT_EQ(e.size, 10u);
    rec[32] = 200;   // identifier longer than its record
    EXPECT_FALSE(ISOReader::ParseDirectoryRecord(rec.data(), e));
    // A name of length zero is refused too. That differs from the name ";", which has one
    // character and becomes empty only when the version is cut off.
    rec[32] = 0;
    EXPECT_FALSE(ISOReader::ParseDirectoryRecord(rec.data(), e));
    rec = record("X", 1, 1, false);
    // Shorter than the 33 bytes that come before the name.
    rec[0] = 32;
    EXPECT_FALSE(ISOReader::ParseDirectoryRecord(rec.data(), e));

    // The root starts at sector 20 of 24, so ten sectors would end at 30. In each case the first
    // record is valid, so an empty list means the extent was refused as a whole rather than read
    // as far as possible.
    const struct {
        const char* label;
        uint32_t root_size;
    } sizes[] = {
        {"root extent of 4 GiB", 0xFFFFFFFFu},
        {"root extent beyond the image", 10 * 2048},
        {"root extent above the directory cap", ISOReader::kMaxDirectoryBytes + 1},
    };
    for (const auto& c : sizes) {
        std::vector<uint8_t> dir;
        put(dir, 0, record("A.DAT;1", 21, 1, false));
        TempDir tmp;
        ISOReader r;
        // A bad root does not stop the mount; only the file functions come back empty.
        ASSERT_TRUE(r.Open(crafted_image(tmp, dir, c.root_size).string())) << c.label;
        EXPECT_TRUE(r.ListFiles("").empty()) << c.label;
        EXPECT_FALSE(r.FindFile("A.DAT", e)) << c.label;
    }
}

TEST(Iso9660Records, ImageWithoutDescriptorHasNoFiles)
{
    TempDir tmp;
    std::vector<uint8_t> img = user_image(small_volume());
    img[16 * 2048] = 2;   // sector 16 is no longer a primary descriptor
    write_bytes(tmp / "disc.iso", img);
    ISOReader r;
    // Sectors stay readable without a file system, so opening succeeds and only the lookups fail.
    ASSERT_TRUE(r.Open((tmp / "disc.iso").string()));
    ISOFileEntry e;
    uint8_t buf[64];
    EXPECT_TRUE(r.ListFiles("").empty());
    EXPECT_FALSE(r.FindFile("SYSTEM.CNF", e));
    EXPECT_EQ(r.ReadFile("SYSTEM.CNF", buf, sizeof(buf)), 0u);
    r.Close();
    EXPECT_FALSE(r.FindFile("SYSTEM.CNF", e));
}

} // namespace
