// Track metadata to LBA layout, the hunk cache and the refusals, on hand-laid CHD files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cdrom/chd_file.h"
#include "cdrom/iso_reader.h"
#include "tests/cdrom/chd/chd_builder.h"
#include "tests/support/temp_files.h"

namespace {

using namespace chd_test;
using test_support::TempDir;
using test_support::write_bytes;

// Gives the bytes expected for one frame of the CHD: the first 2352 of its 2448, without the
// subcode. The frame number is a position in the file, which differs from the LBA after padding or
// an unstored pregap. swapped is for audio, which a CHD stores with the bytes of each sample in
// the opposite order.
std::vector<uint8_t> sector_of(const std::vector<uint8_t>& data, uint32_t frame, bool swapped)
{
    std::vector<uint8_t> s(data.begin() + size_t{frame} * 2448, data.begin() + size_t{frame} * 2448 + 2352);
    if (swapped) {
        for (size_t i = 0; i < s.size(); i += 2) {
            std::swap(s[i], s[i + 1]);
        }
    }
    return s;
}

std::vector<uint8_t> read_raw(PS1::ISOReader& r, uint32_t lba)
{
    // The filler is not zero, so a read that reports success without writing the buffer cannot
    // pass for a pregap of zeros.
    std::vector<uint8_t> s(2352, 0xEE);
    EXPECT_TRUE(r.ReadRawSector(lba, s.data())) << lba;
    return s;
}

// Builds the image, writes it and mounts it in one step. The result is kept in ok instead of being
// asserted, so tests of refused images can use it too. dir is declared before reader and is
// therefore destroyed after it, when the image is no longer open.
struct Mounted {
    TempDir dir;
    PS1::ISOReader reader;
    bool ok = false;

    explicit Mounted(const ChdSpec& spec)
    {
        write_bytes(dir / "disc.chd", build_chd(spec));
        ok = reader.Open((dir / "disc.chd").string());
    }
};

void expect_track(const PS1::ISOReader& r, int n, bool audio, uint32_t start, uint32_t pregap)
{
    EXPECT_EQ(r.TrackIsAudio(n), audio) << n;
    EXPECT_EQ(r.TrackStartLBA(n), start) << n;
    EXPECT_EQ(r.TrackPregapLBA(n), pregap) << n;
}

TEST(ChdLayout, APregapTheChdDoesNotStoreReadsAsZeros)
{
    ChdSpec spec;
    spec.data = data_frames(1500);
    // The pregap type AUDIO, without a leading V, means that the 150 frames are not in the file.
    // The disc is 1000 + 150 + 500 = 1650 sectors long, and from LBA 1150 on the CHD frame is the
    // LBA minus 150.
    spec.metadata = {{kCHT2, cht2(1, "MODE2_RAW", 1000)}, {kCHT2, cht2(2, "AUDIO", 500, 150, "AUDIO")}};
    Mounted m(spec);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.reader.GetSectorCount(), 1650u);
    ASSERT_EQ(m.reader.TrackCount(), 2u);
    expect_track(m.reader, 1, false, 0, 0);
    expect_track(m.reader, 2, true, 1150, 1000);
    const std::vector<uint8_t> zeros(2352, 0);
    // The first, a middle and the last sector of the pregap.
    for (uint32_t lba : {1000u, 1075u, 1149u}) {
        EXPECT_EQ(read_raw(m.reader, lba), zeros) << lba;
    }
    // A data sector comes out as stored; an audio sector with each pair of bytes exchanged.
    EXPECT_EQ(read_raw(m.reader, 999), sector_of(spec.data, 999, false));
    EXPECT_EQ(read_raw(m.reader, 1150), sector_of(spec.data, 1000, true));
    EXPECT_EQ(read_raw(m.reader, 1649), sector_of(spec.data, 1499, true));
    uint8_t raw[2352];
    EXPECT_FALSE(m.reader.ReadRawSector(1650, raw));
}

TEST(ChdLayout, AStoredPregapBelongsToTheTracksFrames)
{
    ChdSpec spec;
    spec.data = data_frames(1500);
    // The same tracks, but VAUDIO says that the 500 frames include the pregap. Nothing is added to
    // the disc, LBA and frame number stay equal, and only 350 frames follow the pregap.
    spec.metadata = {{kCHT2, cht2(1, "MODE2_RAW", 1000)}, {kCHT2, cht2(2, "AUDIO", 500, 150, "VAUDIO")}};
    Mounted m(spec);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.reader.GetSectorCount(), 1500u);
    expect_track(m.reader, 1, false, 0, 0);
    expect_track(m.reader, 2, true, 1150, 1000);
    EXPECT_EQ(read_raw(m.reader, 1149), sector_of(spec.data, 1149, true));   // hunk 143, slot 5
}

TEST(ChdLayout, EachTracksFramesStartOnAMultipleOfFour)
{
    ChdSpec spec;
    spec.data = data_frames(1008);
    // 1001 frames are padded to 1004, so the file needs 1004 + 4 = 1008. The padding has no LBA:
    // the disc has 1005 sectors, and LBA 1001 is found at frame 1004.
    spec.metadata = {{kCHT2, cht2(1, "MODE2_RAW", 1001)}, {kCHT2, cht2(2, "AUDIO", 4)}};
    Mounted m(spec);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.reader.GetSectorCount(), 1005u);
    expect_track(m.reader, 2, true, 1001, 1001);
    EXPECT_EQ(read_raw(m.reader, 1000), sector_of(spec.data, 1000, false));
    EXPECT_EQ(read_raw(m.reader, 1001), sector_of(spec.data, 1004, true));
}

TEST(ChdLayout, OlderTrackMetadataMountsWithoutPregaps)
{
    ChdSpec spec;
    spec.data = data_frames(24);
    // This form has no pregap field, so start and pregap must agree for each track. The padding
    // still applies: 10 frames take up 12, which puts LBA 10 at frame 12.
    spec.metadata = {{kCHTR, "TRACK:1 TYPE:MODE1 SUBTYPE:NONE FRAMES:10"},
                     {kCHTR, "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:10"}};
    Mounted m(spec);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.reader.GetSectorCount(), 20u);
    expect_track(m.reader, 1, false, 0, 0);
    expect_track(m.reader, 2, true, 10, 10);
    EXPECT_EQ(read_raw(m.reader, 10), sector_of(spec.data, 12, true));
    // MODE1 keeps its user data at byte 16.
    uint8_t user[2048];
    ASSERT_TRUE(m.reader.ReadSector(3, user));
    EXPECT_EQ(std::memcmp(user, spec.data.data() + 3 * 2448 + 16, sizeof(user)), 0);
}

TEST(ChdLayout, OnlyTheFirst99TracksAreRead)
{
    ChdSpec spec;
    spec.data = data_frames(400);
    // Each one-frame track takes up four frames with its padding, so 100 tracks need 400. The
    // track past 99 is dropped without failing the mount, and LBA 98, the last one left, is frame
    // 98 * 4 = 392.
    for (int t = 1; t <= 100; ++t) {
        spec.metadata.push_back({kCHT2, cht2(t, "AUDIO", 1)});
    }
    Mounted m(spec);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.reader.TrackCount(), 99u);
    EXPECT_EQ(m.reader.GetSectorCount(), 99u);
    EXPECT_EQ(read_raw(m.reader, 98), sector_of(spec.data, 98 * 4, true));
}

TEST(ChdLayout, ImagesTheReaderRefuses)
{
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, std::string>> metadata;
        uint32_t hunk_bytes = 8 * 2448;
        bool needs_parent = false;
    };
    // Cases that leave out the last two fields get hunks of 8 frames and no parent. 4096 bytes
    // hold no whole number of 2448-byte frames. The 61-frame case is one over the limit: 4 + 61 =
    // 65 frames against the 64 in the file.
    const Case cases[] = {
        {"tracks numbered 1, 2, 4",
         {{kCHT2, cht2(1, "MODE2_RAW", 4)}, {kCHT2, cht2(2, "AUDIO", 4)}, {kCHT2, cht2(4, "AUDIO", 4)}}},
        {"a type word in lower case", {{kCHT2, cht2(1, "mode1", 4)}}},
        {"an unknown type word", {{kCHT2, cht2(1, "MODE3", 4)}}},
        {"a hunk of 4096 bytes", {{kCHT2, cht2(1, "MODE1", 1)}}, 4096},
        {"a CHD that needs its parent", {{kCHT2, cht2(1, "MODE2_RAW", 4)}}, 8 * 2448, true},
        {"a track of no frames", {{kCHT2, cht2(1, "MODE2_RAW", 0)}}},
        {"text that does not scan", {{kCHT2, "TRACK:1 TYPE:MODE1 FRAMES:4"}}},
        {"older text that does not scan", {{kCHTR, "TRACK:1 TYPE:MODE1"}}},
        {"a number too long to scan", {{kCHT2, cht2(1, "MODE2_RAW", 4) + "0000000000000"}}},
        {"more frames than the file holds", {{kCHT2, cht2(1, "MODE2_RAW", 4)}, {kCHT2, cht2(2, "AUDIO", 61)}}},
        {"an unstored pregap past any disc", {{kCHT2, cht2(1, "AUDIO", 4, 999999999, "AUDIO")}}},
        {"no track metadata", {{0x43484744 /* CHGD */, "TRACK:1 TYPE:MODE1 SUBTYPE:NONE FRAMES:4"}}},
        {"no metadata at all", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChdSpec spec;
        spec.data = data_frames(64);
        spec.metadata = c.metadata;
        spec.hunk_bytes = c.hunk_bytes;
        spec.unit_bytes = std::min<uint32_t>(2448, c.hunk_bytes);
        spec.needs_parent = c.needs_parent;
        Mounted m(spec);
        // A refused image must leave the reader as if nothing had been opened, with no tracks from
        // the entries that were read before the bad one.
        EXPECT_FALSE(m.ok);
        EXPECT_FALSE(m.reader.IsOpen());
        EXPECT_EQ(m.reader.TrackCount(), 0u);
        EXPECT_EQ(m.reader.GetSectorCount(), 0u);
    }
}

TEST(ChdLayout, ARefusedImageLeavesNoEarlierMountBehind)
{
    ChdSpec good;
    good.data = data_frames(8);
    good.metadata = {{kCHT2, cht2(1, "MODE2_RAW", 8)}};
    ChdSpec bad = good;
    // The only difference is the track number: a disc whose first track is 2 is refused.
    bad.metadata = {{kCHT2, cht2(2, "MODE2_RAW", 8)}};
    TempDir dir;
    write_bytes(dir / "good.chd", build_chd(good));
    write_bytes(dir / "bad.chd", build_chd(bad));
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open((dir / "good.chd").string()));
    EXPECT_FALSE(r.Open((dir / "bad.chd").string()));
    EXPECT_FALSE(r.IsOpen());
    uint8_t raw[2352];
    EXPECT_FALSE(r.ReadRawSector(0, raw));
    // Moving a mounted reader moves its image.
    ASSERT_TRUE(r.Open((dir / "good.chd").string()));
    PS1::ISOReader moved(std::move(r));
    // The reader is used after the move on purpose: it must report itself closed, so that only one
    // of the two owns the image.
    EXPECT_FALSE(r.IsOpen());
    EXPECT_TRUE(moved.ReadRawSector(7, raw));
}

// A hunk that fails to decode is not cached: the next read of it decodes again, and so does the
// next read of the hunk that was cached before.
TEST(ChdLayout, AFailedHunkReadIsRetriedOnTheNextRead)
{
    ChdSpec spec;
    spec.data = data_frames(24);
    spec.metadata = {{kCHT2, cht2(1, "MODE2_RAW", 24)}};
    // Stored hunks lie one after another at known places, so a byte of hunk 1 can be changed
    // without touching the map. The file still opens, and the damage shows only when that hunk is
    // read.
    spec.map = MapForm::Stored;
    ChdLayout layout;
    std::vector<uint8_t> file = build_chd(spec, &layout);
    file[layout.data_offset + 19584 + 100] ^= 0x01;   // hunk 1 no longer matches its CRC
    TempDir dir;
    write_bytes(dir / "disc.chd", file);
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open((dir / "disc.chd").string()));
    uint8_t raw[2352];
    // LBA 0 decodes hunk 0, LBA 8 fails on hunk 1 and LBA 9 tries hunk 1 again, which makes three.
    // LBA 1 then makes four, because the failed reads displaced hunk 0 from the cache.
    const uint64_t start = chd_read_count();
    EXPECT_TRUE(r.ReadRawSector(0, raw));
    EXPECT_FALSE(r.ReadRawSector(8, raw));
    EXPECT_FALSE(r.ReadRawSector(9, raw));
    EXPECT_EQ(chd_read_count() - start, 3u);
    EXPECT_TRUE(r.ReadRawSector(1, raw));
    EXPECT_EQ(chd_read_count() - start, 4u);
    // LBA 16 is in hunk 2, which is intact: the failures before it do not stop later reads.
    EXPECT_TRUE(r.ReadRawSector(16, raw));
}

// Hunks compressed with cdzs, whose frames lost their sync and parity, and a hunk that repeats an
// earlier one: every hunk comes back whole, subcode included.
TEST(ChdLayout, CompressedHunksComeBackWhole)
{
    for (MapForm form : {MapForm::Stored, MapForm::Zstd}) {
        SCOPED_TRACE(form == MapForm::Zstd ? "cdzs" : "stored");
        ChdSpec spec;
        spec.data = data_frames(40);
        // Hunk 2 becomes a copy of hunk 0, giving the builder a repeated hunk among the five that
        // 40 frames make.
        std::copy(spec.data.begin(), spec.data.begin() + 19584, spec.data.begin() + 2 * 19584);
        spec.metadata = {{kCHT2, cht2(1, "MODE2_RAW", 40)}};
        spec.map = form;
        TempDir dir;
        ChdLayout layout;
        write_bytes(dir / "disc.chd", build_chd(spec, &layout));
        chd_file* f = nullptr;
        ASSERT_EQ(chd_open((dir / "disc.chd").c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_NONE);
        std::vector<uint8_t> hunk(19584);
        for (uint32_t h = 0; h < layout.hunks; ++h) {
            // Reads through chd_read and not the disc reader, because the comparison covers all
            // 2448 bytes of a frame and the reader's raw sectors end at 2352.
            ASSERT_EQ(chd_read(f, h, hunk.data()), CHDERR_NONE) << h;
            EXPECT_TRUE(std::equal(hunk.begin(), hunk.end(), spec.data.begin() + size_t{h} * 19584)) << h;
        }
        chd_close(f);
    }
}

} // namespace
