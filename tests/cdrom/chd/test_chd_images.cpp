// CHD images that chdman made from our cue/bin sources, read through the disc image reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cdrom/chd_file.h"
#include "cdrom/iso_reader.h"
#include "tests/support/temp_files.h"

namespace {

using test_support::read_bytes;

const std::string kSourceFiles = CHD_SOURCES;
const std::string kImageFiles = CHD_IMAGES;

// What the reader should report for one track. pregap is the LBA where the track's pregap begins
// and start the LBA after it; the two are equal when the track has none.
struct Track {
    int number;
    bool audio;
    uint32_t start;
    uint32_t pregap;
};

struct Image {
    const char* chd;
    const char* bin;
    uint32_t sectors;
    std::vector<Track> tracks;
    uint32_t user_offset;   // where ReadSector's 2048 bytes start in the raw sector
};

// Track 1 fills LBA 0 to 999, the pregap of track 2 takes 1000 to 1149, and its audio runs from
// 1150 to 1499.
const std::vector<Track> kVaudioTracks = {{1, false, 0, 0}, {2, true, 1150, 1000}};

// Every raw sector of every codec's image equals the source .bin; the track table is the cue's.
TEST(ChdImages, EveryRawSectorEqualsTheSourceImage)
{
    // The first five images share one source and one track table, so a failure in just one of them
    // points to how that image is compressed.
    const Image images[] = {
        {"vaudio_none.chd", "vaudio.bin", 1500, kVaudioTracks, 24},
        {"vaudio_cdzl.chd", "vaudio.bin", 1500, kVaudioTracks, 24},
        {"vaudio_cdlz.chd", "vaudio.bin", 1500, kVaudioTracks, 24},
        {"vaudio_cdfl.chd", "vaudio.bin", 1500, kVaudioTracks, 24},
        {"vaudio.chd", "vaudio.bin", 1500, kVaudioTracks, 24},
        // Track 1 of 1001 frames: track 2's frames start at CHD frame 1004.
        {"odd.chd", "odd.bin", 1501, {{1, false, 0, 0}, {2, true, 1151, 1001}}, 24},
        // Mode 1 sectors: their parity covers the address header, and user data starts at 16.
        {"mode1.chd", "mode1.bin", 200, {{1, false, 0, 0}}, 16},
    };
    for (const Image& image : images) {
        SCOPED_TRACE(image.chd);
        const std::vector<uint8_t> bin = read_bytes(kSourceFiles + "/" + image.bin);
        // The comparison below reads the source up to sectors * 2352, so a shorter file has to
        // stop the test here.
        ASSERT_EQ(bin.size(), size_t{image.sectors} * 2352);
        PS1::ISOReader r;
        ASSERT_TRUE(r.Open(kImageFiles + "/" + image.chd));
        EXPECT_EQ(r.GetBinPath(), kImageFiles + "/" + image.chd);
        EXPECT_EQ(r.GetSectorCount(), image.sectors);
        ASSERT_EQ(r.TrackCount(), image.tracks.size());
        for (const Track& t : image.tracks) {
            EXPECT_EQ(r.TrackIsAudio(t.number), t.audio) << t.number;
            EXPECT_EQ(r.TrackStartLBA(t.number), t.start) << t.number;
            EXPECT_EQ(r.TrackPregapLBA(t.number), t.pregap) << t.number;
        }
        uint8_t raw[2352];
        uint8_t user[2048];
        size_t differing = 0;
        for (uint32_t lba = 0; lba < image.sectors; ++lba) {
            ASSERT_TRUE(r.ReadRawSector(lba, raw)) << lba;
            ASSERT_TRUE(r.ReadSector(lba, user)) << lba;
            const uint8_t* want = bin.data() + size_t{lba} * 2352;
            // ReadSector is held to one user offset for the whole image, audio sectors included.
            // That is 24 after the sync, header and subheader of Mode 2 (12 + 4 + 8), and 16 in
            // Mode 1, which has no subheader.
            if (std::memcmp(raw, want, sizeof(raw)) != 0 || std::memcmp(user, want + image.user_offset, 2048) != 0) {
                ADD_FAILURE_AT(__FILE__, __LINE__) << "sector " << lba << " differs";
                // Three reports per image are enough. The break leaves only the sector loop, so
                // the checks past the end and the remaining images still run.
                if (++differing == 3) {
                    break;
                }
            }
        }
        EXPECT_FALSE(r.ReadRawSector(image.sectors, raw));
        EXPECT_FALSE(r.ReadSector(image.sectors, user));
    }
}

TEST(ChdImages, SectorsMatchChdmansOwnExtraction)
{
    const std::vector<uint8_t> extracted = read_bytes(kImageFiles + "/extracted.bin");
    // The buffer below takes its size from this file, so the check also ensures that all 1500
    // sectors fit in it.
    ASSERT_EQ(extracted.size(), size_t{1500} * 2352);
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(kImageFiles + "/vaudio.chd"));
    std::vector<uint8_t> all(extracted.size());
    for (uint32_t lba = 0; lba < 1500; ++lba) {
        ASSERT_TRUE(r.ReadRawSector(lba, all.data() + size_t{lba} * 2352)) << lba;
    }
    // A mismatch says only that the bytes differ; the sector-by-sector test above is the one that
    // names the LBA.
    EXPECT_TRUE(all == extracted);
}

TEST(ChdImages, TheFileSystemIsReadableThroughTheImage)
{
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(kImageFiles + "/vaudio_cdlz.chd"));
    EXPECT_EQ(r.GetVolumeID(), "KESTRAVIN_CHD");
    std::string cnf(200, '\0');
    // The string serves as a buffer of 200 bytes and is then cut to the number of bytes read. A
    // failed read that returns 0 leaves it empty, and the next check fails.
    cnf.resize(r.ReadFile("system.cnf", reinterpret_cast<uint8_t*>(cnf.data()), cnf.size()));
    EXPECT_EQ(cnf.rfind("BOOT = cdrom:\\SLUS_123.45;1", 0), 0u) << cnf;
    // Subchannel Q follows the CHD's track table.
    uint8_t q[12];
    bool valid = false;
    // LBA 1150 is the first sector of track 2 after its pregap.
    ASSERT_TRUE(r.ReadSubChannelQ(1150, q, &valid));
    EXPECT_EQ(q[0], 0x01);   // audio
    EXPECT_EQ(q[1], 0x02);   // track 2
}

// One decode per hunk when reading in order: 1500 frames of 8 per hunk are 188 hunks.
TEST(ChdImages, SequentialReadsDecodeEachHunkOnce)
{
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(kImageFiles + "/vaudio_cdlz.chd"));
    uint8_t raw[2352];
    // The counter keeps running from test to test, so only differences between two readings mean
    // anything.
    const uint64_t before = chd_read_count();
    for (uint32_t lba = 0; lba < 1500; ++lba) {
        ASSERT_TRUE(r.ReadRawSector(lba, raw));
    }
    EXPECT_EQ(chd_read_count() - before, 188u);
    // LBA 1149 is frame 1149: hunk 143, read again only when another hunk came between.
    const uint64_t again = chd_read_count();
    // The loop ended in hunk 187, so 1149 costs one decode. 1144 is 143 * 8, the first frame of
    // the same hunk, and costs none. Going to LBA 0 and back costs two more, which shows that just
    // one hunk is kept.
    ASSERT_TRUE(r.ReadRawSector(1149, raw));
    ASSERT_TRUE(r.ReadRawSector(1144, raw));
    EXPECT_EQ(chd_read_count() - again, 1u);
    ASSERT_TRUE(r.ReadRawSector(0, raw));
    ASSERT_TRUE(r.ReadRawSector(1149, raw));
    EXPECT_EQ(chd_read_count() - again, 3u);
}

TEST(ChdImages, HeaderAndMetadataAsChdmanWroteThem)
{
    chd_file* f = nullptr;
    ASSERT_EQ(chd_open((kImageFiles + "/vaudio.chd").c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_NONE);
    const chd_header* h = chd_get_header(f);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->version, 5u);
    // 8 frames of 2448 bytes, each a raw sector of 2352 bytes and 96 bytes of subcode.
    EXPECT_EQ(h->hunkbytes, 19584u);
    EXPECT_EQ(h->unitbytes, 2448u);
    EXPECT_EQ(h->totalhunks, 188u);
    EXPECT_EQ(h->logicalbytes, uint64_t{1500} * 2448);
    EXPECT_EQ(h->compression[0], CHD_CODEC_CD_LZMA);

    char text[256] = {};
    uint32_t length = 0;
    uint32_t tag = 0;
    // The index counts from 0, so 1 is the second track. Passing 255 for a zeroed buffer of 256
    // keeps the text terminated.
    ASSERT_EQ(chd_get_metadata(f, CHD_CDROM_TRACK_METADATA2_TAG, 1, text, 255, &length, &tag, nullptr),
              CHDERR_NONE);
    // The V in PGTYPE marks the 150 pregap frames as stored, so they are part of the 500.
    EXPECT_STREQ(text, "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:500 PREGAP:150 PGTYPE:VAUDIO PGSUB:NONE POSTGAP:0");
    EXPECT_EQ(length, std::strlen(text) + 1);
    EXPECT_EQ(tag, CHD_CDROM_TRACK_METADATA2_TAG);
    EXPECT_EQ(chd_get_metadata(f, CHD_CDROM_TRACK_METADATA2_TAG, 2, text, 255, nullptr, nullptr, nullptr),
              CHDERR_METADATA_NOT_FOUND);
    EXPECT_EQ(chd_get_metadata(f, CHD_CDROM_TRACK_METADATA_TAG, 0, text, 255, nullptr, nullptr, nullptr),
              CHDERR_METADATA_NOT_FOUND);
    // Hunks run from 0 to 187. The buffer is far smaller than a hunk, so the refusal has to come
    // before anything is written.
    EXPECT_EQ(chd_read(f, 188, text), CHDERR_HUNK_OUT_OF_RANGE);
    chd_close(f);
}

} // namespace
