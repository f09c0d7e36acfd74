// Damaged CHD files: a header, map or metadata list that lies fails the open (never a crash or a
// huge allocation), and so does every truncation; random damage anywhere is survived.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cdrom/chd_file.h"
#include "cdrom/iso_reader.h"
#include "tests/cdrom/chd/chd_builder.h"
#include "tests/support/temp_files.h"

namespace {

using namespace chd_test;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

const std::string kImages = CHD_IMAGES;

// Writes the bytes over the same file name on each call, opens it and returns only the error code.
// Both outcomes also check the handle: set on success, null on failure. A successful open is
// closed here, so callers have nothing to release.
chd_error open_bytes(const TempDir& dir, const std::vector<uint8_t>& bytes)
{
    write_bytes(dir / "damaged.chd", bytes);
    chd_file* f = nullptr;
    const chd_error err = chd_open((dir / "damaged.chd").c_str(), CHD_OPEN_READ, nullptr, &f);
    if (err == CHDERR_NONE) {
        EXPECT_NE(f, nullptr);
        chd_close(f);
    } else {
        EXPECT_EQ(f, nullptr);
    }
    return err;
}

TEST(ChdDamage, LyingHeadersMapsAndMetadataFailTheOpen)
{
    ChdSpec spec;
    spec.data = data_frames(40);
    // 20 + 20 frames account for all 40 in the data, and 20 is a multiple of four, so the
    // undamaged image needs no padding between its tracks.
    spec.metadata = {{kCHT2, cht2(1, "MODE2_RAW", 20)}, {kCHT2, cht2(2, "MODE2_RAW", 20)}};
    spec.map = MapForm::Zstd;
    ChdLayout at;
    const std::vector<uint8_t> good = build_chd(spec, &at);
    using Damage = std::function<void(std::vector<uint8_t>&)>;
    struct Case {
        const char* name;
        Damage damage;
        chd_error expected;
    };
    // The lambdas capture these two offsets by value, because the map and metadata list lie where
    // build_chd put them. The header fields have fixed offsets and are written as plain numbers.
    const uint64_t meta = at.metadata_offset;
    const uint64_t map = at.map_offset;
    // put_be takes the offset, the value and the width in bytes. A hunk here is 8 frames of 2448
    // bytes, 19584 in all, so 19585 is one byte too many, both as a hunk size and as a unit size.
    // Byte 123 is the last of the header's parent SHA-1, where any nonzero byte names a parent.
    // The first case applies no damage and proves that the base file opens.
    const Case cases[] = {
        {"nothing wrong", [](auto&) {}, CHDERR_NONE},
        {"no bytes at all", [](auto& b) { b.clear(); }, CHDERR_INVALID_FILE},
        {"another signature", [](auto& b) { b[0] = 'X'; }, CHDERR_INVALID_FILE},
        {"version 4", [](auto& b) { put_be(b, 12, 4, 4); }, CHDERR_UNSUPPORTED_VERSION},
        {"a header length that is not 124", [](auto& b) { put_be(b, 8, 100, 4); }, CHDERR_INVALID_FILE},
        {"hunks of no bytes", [](auto& b) { put_be(b, 56, 0, 4); }, CHDERR_INVALID_FILE},
        {"hunks of 2 GiB", [](auto& b) { put_be(b, 56, 0x80000000u, 4); }, CHDERR_INVALID_FILE},
        {"hunks that are no whole frames", [](auto& b) { put_be(b, 56, 19585, 4); }, CHDERR_INVALID_FILE},
        {"units larger than hunks", [](auto& b) { put_be(b, 60, 19585, 4); }, CHDERR_INVALID_FILE},
        {"an exabyte of data", [](auto& b) { put_be(b, 32, uint64_t{1} << 60, 8); }, CHDERR_INVALID_FILE},
        {"a codec we do not know", [](auto& b) { std::memcpy(b.data() + 20, "lzma", 4); }, CHDERR_UNSUPPORTED_FORMAT},
        {"a parent", [](auto& b) { b[123] = 1; }, CHDERR_REQUIRES_PARENT},
        {"the map past the end", [](auto& b) { put_be(b, 40, b.size() - 4, 8); }, CHDERR_INVALID_FILE},
        {"a map of 4 GiB", [map](auto& b) { put_be(b, map, 0xFFFFFFFFu, 4); }, CHDERR_INVALID_FILE},
        {"a map whose CRC is wrong", [map](auto& b) { b[map + 11] ^= 1; }, CHDERR_INVALID_FILE},
        {"hunk data before the file", [map](auto& b) { put_be(b, map + 4, uint64_t{1} << 40, 6); },
         CHDERR_INVALID_FILE},
        {"lengths of 33 bits", [map](auto& b) { b[map + 12] = 33; }, CHDERR_INVALID_FILE},
        {"a metadata item of 16 MiB", [meta](auto& b) { put_be(b, meta + 5, 0xFFFFFF, 3); }, CHDERR_INVALID_FILE},
        {"metadata past the end", [](auto& b) { put_be(b, 48, b.size() - 8, 8); }, CHDERR_INVALID_FILE},
        {"metadata that links to itself", [meta](auto& b) { put_be(b, meta + 8, meta, 8); }, CHDERR_INVALID_FILE},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages its own copy, so the damage does not add up from one case to the next.
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        EXPECT_EQ(open_bytes(dir, bytes), c.expected);
    }
    chd_file* f = nullptr;
    EXPECT_EQ(chd_open((dir / "missing.chd").c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_FILE_NOT_FOUND);
    // A directory exists but is no regular file, so the expected error differs from that of a
    // missing name.
    EXPECT_EQ(chd_open(dir.path().c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_INVALID_FILE);
    // A FIFO under a CHD's name is refused at once instead of waiting for a writer.
    ASSERT_EQ(mkfifo((dir / "fifo.chd").c_str(), 0600), 0);
    EXPECT_EQ(chd_open((dir / "fifo.chd").c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_INVALID_FILE);
    // One check covers the three opens above: f started null and none of them may set it.
    EXPECT_EQ(f, nullptr);
}

// Code tables that are no prefix code or run past the last type, and maps whose entries name a
// parent, a type the map does not have, an empty codec slot or a hunk that leads nowhere. The
// entries come with a matching map CRC, so the entry itself must be refused.
TEST(ChdDamage, MapsThatAreNoMapFailTheOpen)
{
    ChdSpec spec;
    // 24 frames make 3 hunks, numbered 0 to 2. The entry cases below depend on this: hunk 3 is the
    // first that does not exist.
    spec.data = data_frames(24);
    spec.metadata = {{kCHT2, cht2(1, "MODE2_RAW", 24)}};
    spec.map = MapForm::Stored;
    ChdLayout at;
    const std::vector<uint8_t> good = build_chd(spec, &at);
    const size_t table = at.map_offset + 16;   // 16 code lengths of 4 bits, then the types
    struct TableCase {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
    };
    // Each byte of the table holds two lengths, so byte 7 holds entries 14 and 15. In the last
    // case the nibble 1 at entry 14 starts a run, 4 is the length to repeat and the F in the next
    // byte is the largest count, though only two entries are left to fill.
    const TableCase tables[] = {
        {"lengths that are no prefix code", [table](auto& b) { b[table] = 0x55; }},
        {"lengths of 9 bits", [table](auto& b) { b[table] = 0x99; }},
        {"a run of lengths past the last type", [table](auto& b) { b[table + 7] = 0x14; b[table + 8] |= 0xF0; }},
    };
    TempDir dir;
    // The undamaged file has to open first, otherwise the refusals below would prove nothing about
    // the damage.
    ASSERT_EQ(open_bytes(dir, good), CHDERR_NONE);
    for (const TableCase& c : tables) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        EXPECT_EQ(open_bytes(dir, bytes), CHDERR_INVALID_FILE);
    }

    // Both maps are keyed by hunk number: bare gives the type to put in that hunk's map entry,
    // refs gives the hunk it is to copy.
    struct EntryCase {
        const char* name;
        std::map<uint32_t, uint8_t> bare;
        std::map<uint32_t, uint64_t> refs;
        chd_error expected;
    };
    // Copies may point backwards or forwards, as the last two cases show. Refused are those that
    // have no end, such as 0 to 1 and back to 0, and those whose target is not among hunks 0 to 2.
    const EntryCase entries[] = {
        {"a parent's hunk", {{1, 6}}, {}, CHDERR_REQUIRES_PARENT},
        {"a parent's hunk by the shorthand", {{2, 12}}, {}, CHDERR_REQUIRES_PARENT},
        {"type 15", {{1, 15}}, {}, CHDERR_INVALID_FILE},
        {"codec slot 1, which is empty", {{0, 1}}, {}, CHDERR_INVALID_FILE},
        {"a hunk that copies itself", {}, {{1, 1}}, CHDERR_INVALID_FILE},
        {"two hunks that copy each other", {}, {{0, 1}, {1, 0}}, CHDERR_INVALID_FILE},
        {"a copy of a hunk past the last", {}, {{1, 3}}, CHDERR_INVALID_FILE},
        {"a copy of an earlier hunk", {}, {{1, 0}}, CHDERR_NONE},
        {"a copy of a later hunk", {}, {{0, 2}}, CHDERR_NONE},
    };
    for (const EntryCase& c : entries) {
        SCOPED_TRACE(c.name);
        // These files are built anew from a copy of the spec instead of being patched, so the
        // types and references of one case do not carry over to the next.
        ChdSpec damaged = spec;
        damaged.bare_types = c.bare;
        damaged.self_references = c.refs;
        EXPECT_EQ(open_bytes(dir, build_chd(damaged)), c.expected);
    }
}

// Every file cut short fails to open: the map or the metadata or hunk data is missing.
TEST(ChdDamage, EveryTruncationFailsTheOpen)
{
    TempDir dir;
    for (const std::string& path : {std::string(DEMO_CHD), kImages + "/mode1.chd"}) {
        SCOPED_TRACE(path);
        const std::vector<uint8_t> whole = read_bytes(path);
        ASSERT_EQ(open_bytes(dir, whole), CHDERR_NONE);
        // Tries every length within 256 bytes of either end and every 61st between them. For 10000
        // bytes that is 0 to 256 one by one, then 317, 378 and so on, until fewer than 256 bytes
        // are missing. The full length is left out, since that file opens.
        for (size_t size = 0; size < whole.size(); size += (size < 256 || whole.size() - size < 256) ? 1 : 61) {
            const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
            // Any error will do, because the part that is missing, and so the error, depends on
            // where the cut falls.
            ASSERT_NE(open_bytes(dir, cut), CHDERR_NONE) << size;
        }
    }
}

// Random damage to the header, the metadata, the map and the hunks of real and hand-laid images:
// the reader either refuses the image or reads it (a hunk that decodes wrong fails its CRC).
TEST(ChdDamage, RandomDamageIsSurvived)
{
    ChdSpec spec;
    spec.data = data_frames(48);
    // The second track's pregap type has no leading V, so its 8 frames are not stored and the disc
    // has 24 + 8 + 24 = 56 sectors. Reads therefore cover a data track, an audio track and a gap
    // that the file does not hold.
    spec.metadata = {{kCHT2, cht2(1, "MODE2_RAW", 24)}, {kCHT2, cht2(2, "AUDIO", 24, 8, "AUDIO")}};
    spec.map = MapForm::Zstd;
    std::vector<std::vector<uint8_t>> images = {read_bytes(DEMO_CHD),
                                                read_bytes(kImages + "/mode1.chd"), build_chd(spec)};
    TempDir dir;
    // With a fixed seed each run makes the same damage, so a failure can be repeated. The numbers
    // are reduced with % because the standard fixes the output of mt19937 but not that of its
    // distributions.
    std::mt19937 rng(20240613);
    int opened = 0;
    for (const std::vector<uint8_t>& image : images) {
        chd_file* f = nullptr;
        write_bytes(dir / "image.chd", image);
        ASSERT_EQ(chd_open((dir / "image.chd").c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_NONE);
        // The header is copied because the handle it belongs to is closed on the next line, while
        // the offsets are still needed.
        const chd_header h = *chd_get_header(f);
        chd_close(f);
        // Half-open byte ranges: the header, the start of the metadata, the start of the map and
        // the whole file. The rounds take them in turn, so the small structures are hit far more
        // often than random offsets in the file would hit them.
        const uint64_t regions[4][2] = {{0, 124},
                                        {h.metaoffset, h.metaoffset + 200},
                                        {h.mapoffset, h.mapoffset + 64},
                                        {0, image.size()}};
        for (int round = 0; round < 150; ++round) {
            std::vector<uint8_t> bytes = image;
            const auto& region = regions[round % 4];
            // The metadata and map ranges are fixed sizes and may reach past the end of a small
            // file. The loop's test of end against the start also keeps the modulo below from
            // dividing by zero.
            const uint64_t end = std::min<uint64_t>(region[1], bytes.size());
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < flips && end > region[0]; ++i) {
                const uint64_t at = region[0] + rng() % (end - region[0]);
                // The mask is 1 to 255, not 0, so each flip changes its byte, though a second flip
                // at the same offset can undo the first.
                bytes[at] ^= static_cast<uint8_t>(1 + rng() % 255);
            }
            write_bytes(dir / "damaged.chd", bytes);
            PS1::ISOReader r;
            if (!r.Open((dir / "damaged.chd").string())) {
                continue;
            }
            ++opened;
            uint8_t raw[2352];
            // Results are ignored because a damaged hunk may rightly fail to read. What counts is
            // that each sector can be asked for without a crash.
            for (uint32_t lba = 0; lba < r.GetSectorCount(); ++lba) {
                (void)r.ReadRawSector(lba, raw);
            }
        }
    }
    EXPECT_GT(opened, 0);   // some damage leaves the image readable, so reads were tried too
}

} // namespace
