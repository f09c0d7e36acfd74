/*
 * Tests ISOReader as a source of sectors, along with the C functions that wrap it. The tests write
 * images and cue sheets to a temporary folder, open them and check sector size, track table,
 * sector contents, subchannel Q and the reasons for refusal. TwoFileDisc supplies the disc with a
 * data and an audio track that several of them share. A separate bit-by-bit CRC serves as the
 * reference for the Q checksums. Opening replaces the previous mount even if the new one fails, so
 * several tests reuse one reader.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "cdrom/iso_reader.h"
#include "cdrom/iso_reader_c.h"
#include "disc_fixtures.h"

using namespace disc_test;
using PS1::ISOReader;

namespace {

// CRC-16 with polynomial 0x1021, no reflection, register starting at 0, one bit at a time.
uint16_t crc16_bitwise(const uint8_t* data, size_t n)
{
    // Written for clarity rather than speed, and independent of the reader's own checksum so that
    // the two can check each other.
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = ((data[i] >> bit) & 1) != 0;
            const bool top = (crc & 0x8000) != 0;
            crc = static_cast<uint16_t>(crc << 1);
            // The polynomial is applied when the incoming bit differs from the bit just shifted
            // out.
            if (in != top) {
                crc ^= 0x1021;
            }
        }
    }
    return crc;
}

TEST(IsoReader, ReferenceCrc16MatchesTheStandardCheckValue)
{
    // The usual check input for CRCs. Testing the reference first means that a mismatch in the Q
    // test points to the reader.
    const char* check = "123456789";
    EXPECT_EQ(crc16_bitwise(reinterpret_cast<const uint8_t*>(check), 9), 0x31C3);
}

TEST(IsoReader, SectorSizeFollowsFileSizeAndSync)
{
    const std::vector<uint8_t> raw = raw_sectors(128);
    std::vector<uint8_t> no_sync = raw;
    // A raw sector starts with 00, ten bytes of FF and 00. Clearing the second byte breaks that
    // pattern and leaves the size as it was.
    no_sync[1] = 0;
    // 301,056 is both 128 x 2352 and 147 x 2048, so the size alone cannot decide and the sync
    // pattern has to. A size that fits neither is rounded down to whole sectors: 47,140 bytes
    // without sync give 23 sectors of 2048.
    const struct {
        const char* label;
        std::vector<uint8_t> bytes;
        bool raw;
        uint32_t sectors;
    } cases[] = {
        {"2352 x 20 bytes", std::vector<uint8_t>(raw.begin(), raw.begin() + 2352 * 20), true, 20},
        {"2048 x 20 bytes", pattern(2048 * 20, 3), false, 20},
        {"301,056 bytes with sync", raw, true, 128},
        {"301,056 bytes without sync are user data", no_sync, false, 147},
        // A dump cut short fits neither size: the sync pattern tells a raw one, whose whole
        // sectors stay readable.
        {"2352 x 20 + 100 bytes with sync", std::vector<uint8_t>(raw.begin(), raw.begin() + 2352 * 20 + 100), true,
         20},
        {"2352 x 20 + 100 bytes without sync",
         std::vector<uint8_t>(no_sync.begin(), no_sync.begin() + 2352 * 20 + 100), false, (2352 * 20 + 100) / 2048},
        {"2048 x 3 + 5 bytes", pattern(2048 * 3 + 5, 4), false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        write_bytes(dir / "image.img", c.bytes);
        ISOReader r;
        ASSERT_TRUE(r.Open((dir / "image.img").string()));
        EXPECT_EQ(r.GetSectorCount(), c.sectors);
        // Fatal, since the next line dereferences the segment.
        ASSERT_NE(r.SegmentForLBA(0), nullptr);
        EXPECT_EQ(r.SegmentForLBA(0)->raw, c.raw);
        // A bare image counts as a disc with one data track that starts at 0.
        EXPECT_EQ(r.TrackCount(), 1u);
        EXPECT_EQ(r.TrackStartLBA(1), 0u);
        EXPECT_FALSE(r.TrackIsAudio(1));
    }
}

TEST(IsoReader, RawAndUserImagesServeTheirSectors)
{
    TempDir dir;
    const std::vector<uint8_t> raw = raw_sectors(20);
    const std::vector<uint8_t> user = pattern(2048 * 20, 9);
    write_bytes(dir / "raw.bin", raw);
    write_bytes(dir / "user.iso", user);

    ISOReader r;
    ASSERT_TRUE(r.Open((dir / "raw.bin").string()));
    uint8_t sector[2048];
    uint8_t whole[2352];
    ASSERT_TRUE(r.ReadSector(16, sector));
    // User data starts 24 bytes into the raw sector, after 12 bytes of sync, 4 of header and 8 of
    // subheader.
    EXPECT_EQ(0, std::memcmp(sector, raw.data() + 16 * 2352 + 24, 2048));
    ASSERT_TRUE(r.ReadRawSector(16, whole));
    EXPECT_EQ(0, std::memcmp(whole, raw.data() + 16 * 2352, 2352));
    // Sector 19 is the last of 20, so 20 is the first one refused.
    ASSERT_TRUE(r.ReadRawSector(19, whole));
    EXPECT_FALSE(r.ReadSector(20, sector));
    EXPECT_FALSE(r.ReadRawSector(20, whole));
    // The largest LBA would wrap if it were multiplied by the sector size in 32 bits.
    EXPECT_FALSE(r.ReadSector(0xFFFFFFFFu, sector));
    EXPECT_FALSE(r.ReadSector(0, nullptr));
    // A failed read leaves the stream usable.
    ASSERT_TRUE(r.ReadSector(3, sector));
    EXPECT_EQ(0, std::memcmp(sector, raw.data() + 3 * 2352 + 24, 2048));

    // Opens over the raw image without closing it first; the new mount must replace the old one
    // completely.
    ASSERT_TRUE(r.Open((dir / "user.iso").string()));
    EXPECT_EQ(r.GetBinPath(), (dir / "user.iso").string());
    ASSERT_TRUE(r.ReadSector(19, sector));
    EXPECT_EQ(0, std::memcmp(sector, user.data() + 19 * 2048, 2048));
    // A user-data image holds no sync or header, so raw reads are refused rather than filled with
    // made-up bytes.
    for (uint32_t lba : {0u, 16u, 19u}) {
        EXPECT_FALSE(r.ReadRawSector(lba, whole)) << lba;
    }

    r.Close();
    EXPECT_FALSE(r.IsOpen());
    EXPECT_FALSE(r.ReadSector(0, sector));
    EXPECT_EQ(r.GetSectorCount(), 0u);
}

TEST(IsoReader, MovedReaderKeepsTheMountAndLeavesTheSourceClosed)
{
    TempDir dir;
    const std::vector<uint8_t> raw = raw_sectors(20);
    write_bytes(dir / "raw.bin", raw);
    ISOReader a;
    ASSERT_TRUE(a.Open((dir / "raw.bin").string()));
    ISOReader b(std::move(a));
    uint8_t sector[2048];
    // The moved-from reader is used on purpose: it has to behave like a closed one, not merely be
    // destructible.
    EXPECT_FALSE(a.IsOpen());
    EXPECT_FALSE(a.ReadSector(3, sector));
    EXPECT_EQ(a.TrackCount(), 0u);
    ASSERT_TRUE(b.ReadSector(3, sector));
    EXPECT_EQ(0, std::memcmp(sector, raw.data() + 3 * 2352 + 24, 2048));
    ISOReader c;
    // Covers move assignment, which is separate code from the move constructor above.
    c = std::move(b);
    EXPECT_FALSE(b.IsOpen());
    EXPECT_EQ(c.GetSectorCount(), 20u);
}

TEST(IsoReader, VolumeIdentifierDropsBlanksAndZeros)
{
    TempDir dir;
    write_bytes(dir / "disc.iso", user_image(make_volume({}, "MY DISC")));
    ISOReader r;
    ASSERT_TRUE(r.Open((dir / "disc.iso").string()));
    // The blank inside the name goes too, not just the padding at the end.
    EXPECT_EQ(r.GetVolumeID(), "MYDISC");
    EXPECT_NE(r.GetRootDirectory().first, 0u);
    EXPECT_EQ(r.GetRootDirectory().second, 2048u);

    // Without a descriptor the image still mounts, with no volume and no root.
    write_bytes(dir / "blank.iso", std::vector<uint8_t>(2048 * 20, 0));
    // Reuses the reader, so a volume name or root left over from the first image would show up
    // here.
    ASSERT_TRUE(r.Open((dir / "blank.iso").string()));
    EXPECT_EQ(r.GetVolumeID(), "");
    EXPECT_EQ(r.GetRootDirectory(), std::make_pair(0u, 0u));
}

// Data file of 1000 raw sectors, audio file of 500 with a two-second pregap in its file.
struct TwoFileDisc {
    // Must stay before cue, whose initializer uses it.
    TempDir dir;
    fs::path cue = dir / "disc.cue";

    // Passing false leaves out audio.bin while the sheet still names it, which gives a sheet with
    // a missing second file.
    explicit TwoFileDisc(bool with_audio_file = true)
    {
        write_bytes(dir / "data.bin", raw_sectors(1000));
        if (with_audio_file) {
            write_bytes(dir / "audio.bin", pattern(2352 * 500, 5));
        }
        // INDEX 00 at 0 and INDEX 01 at two seconds make a pregap of 2 x 75 = 150 sectors, stored
        // in the file itself.
        write_file(cue, "FILE \"data.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                        "FILE \"audio.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n"
                        "    INDEX 01 00:02:00\n");
    }
};

TEST(IsoReader, TwoFileCueSheetBuildsTheTrackTable)
{
    TwoFileDisc disc;
    ISOReader r;
    ASSERT_TRUE(r.Open(disc.cue.string()));
    // The files follow each other: 1000 + 500 = 1500 sectors. Track 2's pregap begins at 1000 and
    // its INDEX 01 lies at 1000 + 150 = 1150.
    EXPECT_EQ(r.GetSectorCount(), 1500u);
    EXPECT_EQ(r.TrackCount(), 2u);
    EXPECT_FALSE(r.TrackIsAudio(1));
    EXPECT_EQ(r.TrackStartLBA(1), 0u);
    EXPECT_EQ(r.TrackPregapLBA(1), 0u);
    EXPECT_TRUE(r.TrackIsAudio(2));
    EXPECT_EQ(r.TrackStartLBA(2), 1150u);
    EXPECT_EQ(r.TrackPregapLBA(2), 1000u);
    // There is no track 3, and an unknown number answers 0.
    EXPECT_EQ(r.TrackStartLBA(3), 0u);
    EXPECT_EQ(r.GetBinPath(), (disc.dir / "data.bin").string());

    // LBAs continue across files.
    const std::vector<uint8_t> audio = read_bytes(disc.dir / "audio.bin");
    uint8_t whole[2352];
    // LBA 1001 is the second sector of audio.bin, hence the offset of one sector in the
    // comparison.
    ASSERT_TRUE(r.ReadRawSector(1001, whole));
    EXPECT_EQ(0, std::memcmp(whole, audio.data() + 2352, 2352));
    ASSERT_NE(r.SegmentForLBA(1499), nullptr);
    EXPECT_EQ(r.SegmentForLBA(1499)->start_lba, 1000u);
    EXPECT_EQ(r.SegmentForLBA(1500), nullptr);
}

TEST(IsoReader, SubchannelQRecords)
{
    TwoFileDisc disc;
    ISOReader r;
    ASSERT_TRUE(r.Open(disc.cue.string()));
    // Bytes are control and address, track, index, time within the track, a zero, and time on the
    // disc, with times in BCD. Disc time is the LBA plus 150 frames: 1150 gives 1300 frames, or
    // 00:17:25. LBA 1075 lies in the pregap but still counts as track 1, at 14 x 75 + 25 frames,
    // or 00:14:25. LBA 1600 is 450 frames into track 2, or 00:06:00.
    const struct {
        uint32_t lba;
        uint8_t bytes[10];
    } cases[] = {
        {0, {0x41, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}},
        {1075, {0x41, 0x01, 0x01, 0x00, 0x14, 0x25, 0x00, 0x16, 0x25, 0x00}},   // inside track 2's pregap
        {1150, {0x01, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x17, 0x25, 0x00}},
        {1600, {0x01, 0x02, 0x01, 0x00, 0x06, 0x00, 0x00, 0x23, 0x25, 0x00}},   // past the lead-out
        {449850, {0x01, 0x02, 0x01, 0x99, 0x42, 0x50, 0xA0, 0x00, 0x00, 0x00}}, // minute 100 is 0xA0
    };
    for (const auto& c : cases) {
        uint8_t q[12];
        bool valid = false;
        ASSERT_TRUE(r.ReadSubChannelQ(c.lba, q, &valid)) << c.lba;
        EXPECT_TRUE(valid);
        EXPECT_EQ(0, std::memcmp(q, c.bytes, 10)) << c.lba;
        // The record stores the inverted CRC of its first ten bytes. The reader returns the low
        // byte first, at index 10, and the high byte at 11.
        const uint16_t check = static_cast<uint16_t>(~crc16_bitwise(q, 10));
        EXPECT_EQ(q[10], check & 0xFF) << c.lba;
        EXPECT_EQ(q[11], check >> 8) << c.lba;
    }
    uint8_t q[12];
    bool valid = false;
    // Both output pointers are required; leaving out either one makes the call fail.
    EXPECT_FALSE(r.ReadSubChannelQ(0, nullptr, &valid));
    EXPECT_FALSE(r.ReadSubChannelQ(0, q, nullptr));
    r.Close();
    EXPECT_FALSE(r.ReadSubChannelQ(0, q, &valid));
}

TEST(IsoReader, AudioFileOfAmbiguousSizeStaysRaw)
{
    // 128 raw sectors of audio are also 147 user sectors; audio has no sync, but it is always raw.
    TempDir dir;
    write_bytes(dir / "data.bin", raw_sectors(20));
    write_bytes(dir / "audio.bin", pattern(2352 * 128, 4));
    write_file(dir / "disc.cue", "FILE \"data.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                 "FILE \"audio.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n");
    ISOReader r;
    ASSERT_TRUE(r.Open((dir / "disc.cue").string()));
    // 20 data sectors plus 128 raw audio sectors. Had the audio file been taken for user data, the
    // total would be 167.
    EXPECT_EQ(r.GetSectorCount(), 148u);
    EXPECT_EQ(r.TrackStartLBA(2), 20u);
}

TEST(IsoReader, OpenRefusesWhatCannotBeMounted)
{
    TempDir dir;
    write_bytes(dir / "data.bin", raw_sectors(20));
    write_file(dir / "empty.bin", "");
    write_bytes(dir / "tiny.bin", pattern(1000, 5));
    const std::vector<uint8_t> raw = raw_sectors(1);
    // One byte short of a raw sector. It is longer than 2048 bytes, but the sync pattern rules out
    // reading it as user data.
    write_bytes(dir / "tiny_raw.bin", std::vector<uint8_t>(raw.begin(), raw.begin() + 2351));
    fs::create_directory(dir / "folder.bin");
    // Opening a pipe with no writer would normally block, so the reader must refuse it without
    // waiting, both directly and through a sheet.
    ASSERT_EQ(mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
    write_file(dir / "fifo.cue", "FILE \"pipe.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    write_file(dir / "wave.cue", "FILE \"data.bin\" BINARY\nFILE \"data.bin\" WAVE\n");
    write_file(dir / "nofile.cue", "TRACK 01 MODE2/2352\n");
    write_file(dir / "dir.cue", "FILE \"folder.bin\" BINARY\n");
    // Lives in its own folder, so its data.bin does not clash with the one above.
    TwoFileDisc missing_second(false);

    const fs::path refused[] = {
        dir / "absent.bin", dir / "empty.bin",  dir / "folder.bin", dir / "pipe.bin", dir / "fifo.cue",
        dir / "wave.cue",   dir / "nofile.cue", dir / "dir.cue",    missing_second.cue,
        dir / "image.chd",  dir / "tiny.bin",   dir / "tiny_raw.bin",
    };
    // The list holds only paths, so it is enough that this file exists before the loop opens it.
    write_file(dir / "image.chd", "not a compressed image");
    for (const fs::path& p : refused) {
        ISOReader r;
        // Mounts a good image first, so the checks below show that a failed Open also drops the
        // old mount and its tracks.
        ASSERT_TRUE(r.Open((dir / "data.bin").string()));
        EXPECT_FALSE(r.Open(p.string())) << p;
        // The old image is gone even though the new one failed.
        EXPECT_FALSE(r.IsOpen()) << p;
        EXPECT_EQ(r.GetSectorCount(), 0u) << p;
        EXPECT_EQ(r.TrackCount(), 0u) << p;
    }
    // An image without a whole sector says so, with the sector size its head suggests.
    const struct {
        const char* name;
        const char* sector;
    } short_images[] = {{"tiny.bin", "a sector has 2048"}, {"tiny_raw.bin", "a raw sector has 2352"}};
    // The head decides which size is named: tiny_raw.bin begins with the sync pattern and is
    // measured against 2352, tiny.bin against 2048.
    for (const auto& c : short_images) {
        ISOReader r;
        EXPECT_FALSE(r.Open((dir / c.name).string()));
        EXPECT_NE(r.LastError().find("holds no whole sector"), std::string::npos) << r.LastError();
        EXPECT_NE(r.LastError().find(c.sector), std::string::npos) << r.LastError();
    }
}

TEST(IsoReader, CueFileOutsideTheSheetFolderIsRefused)
{
    TempDir dir;
    fs::create_directories(dir / "sheets" / "a");
    // The same image exists outside and inside the sheet's folder, so a refusal is about where the
    // name leads, not about a missing file.
    write_bytes(dir / "data.bin", raw_sectors(20));
    write_bytes(dir / "sheets" / "data.bin", raw_sectors(20));
    const std::string track = "  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    // Going up is allowed as long as the path ends inside the folder, as "a/../data.bin" does. A
    // backslash counts as a separator too, so "..\data.bin" is refused like its slash form.
    const struct {
        const char* name;
        bool opens;
    } cases[] = {
        {"../data.bin", false},
        {"a/../../data.bin", false},
        {"..\\data.bin", false},
        {"data.bin", true},
        {"a/../data.bin", true},
        // Links inside the folder are followed to where they lead.
        {"link.bin", false},
        {"linked-folder/data.bin", false},
        {"a/inner.bin", true},
    };
    fs::create_symlink(dir / "data.bin", dir / "sheets" / "link.bin");
    fs::create_directory_symlink(dir.path(), dir / "sheets" / "linked-folder");
    // The target is relative to the link's own folder, so it leads to sheets/data.bin and stays
    // inside.
    fs::create_symlink("../data.bin", dir / "sheets" / "a" / "inner.bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path cue = dir / "sheets" / "game.cue";
        write_file(cue, std::string("FILE \"") + c.name + "\" BINARY\n" + track);
        ISOReader r;
        EXPECT_EQ(r.Open(cue.string()), c.opens);
        if (c.opens) {
            EXPECT_TRUE(r.LastError().empty());
        } else {
            // The message quotes the name as the sheet writes it, not the path it resolves to.
            EXPECT_EQ(r.LastError(), std::string("The cue sheet \"game.cue\" names a file outside its folder: \"") +
                                         c.name + "\"; it is not opened.");
            // A later good mount clears the reason.
            ASSERT_TRUE(r.Open((dir / "data.bin").string()));
            EXPECT_TRUE(r.LastError().empty());
        }
    }
}

// The C functions accept a null handle and report failure or zero, with one exception: the track
// count is 1.
TEST(IsoReaderFacade, NullHandleAnswers)
{
    uint8_t buf[2352];
    int valid = 0;
    EXPECT_EQ(iso_read_sector(nullptr, 0, buf), 0);
    EXPECT_EQ(iso_read_raw_sector(nullptr, 0, buf, 2352), 0);
    EXPECT_EQ(iso_read_subq(nullptr, 0, buf, 12, &valid), 0);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(iso_sector_count(nullptr), 0u);
    EXPECT_EQ(iso_track_count(nullptr), 1);
    EXPECT_EQ(iso_track_start_lba(nullptr, 1), 0u);
    EXPECT_EQ(iso_track_pregap_lba(nullptr, 1), 0u);
    EXPECT_EQ(iso_track_is_audio(nullptr, 1), 0);
    iso_close(nullptr);
    EXPECT_EQ(iso_open(nullptr), nullptr);
    EXPECT_EQ(iso_open("/nonexistent/disc.bin"), nullptr);
}

TEST(IsoReaderFacade, ServesTheMountedImage)
{
    TwoFileDisc disc;
    const std::vector<uint8_t> data = read_bytes(disc.dir / "data.bin");
    // Ownership passes to the caller, and the handle has to be given back through iso_close.
    void* h = iso_open(disc.cue.string().c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(iso_sector_count(h), 1500u);
    EXPECT_EQ(iso_track_count(h), 2);
    EXPECT_EQ(iso_track_start_lba(h, 2), 1150u);
    EXPECT_EQ(iso_track_pregap_lba(h, 2), 1000u);
    EXPECT_EQ(iso_track_is_audio(h, 2), 1);
    EXPECT_EQ(iso_track_is_audio(h, 1), 0);

    uint8_t buf[2352];
    ASSERT_EQ(iso_read_sector(h, 5, buf), 1);
    EXPECT_EQ(0, std::memcmp(buf, data.data() + 5 * 2352 + 24, 2048));
    // The size is checked before anything is copied: 2351 is one byte too few for a raw sector.
    // The Q record likewise needs 12 bytes, so 11 is refused below.
    EXPECT_EQ(iso_read_raw_sector(h, 5, buf, 2351), 0);
    ASSERT_EQ(iso_read_raw_sector(h, 5, buf, 2352), 1);
    EXPECT_EQ(0, std::memcmp(buf, data.data() + 5 * 2352, 2352));
    EXPECT_EQ(iso_read_sector(h, -1, buf), 0);      // a negative LBA is a huge one
    EXPECT_EQ(iso_read_raw_sector(h, 1500, buf, 2352), 0);

    int valid = 0;
    EXPECT_EQ(iso_read_subq(h, 0, buf, 11, &valid), 0);
    EXPECT_EQ(iso_read_subq(h, 0, buf, 12, nullptr), 0);
    ASSERT_EQ(iso_read_subq(h, 1150, buf, 12, &valid), 1);
    EXPECT_EQ(valid, 1);
    // Byte 1 is the track number, and LBA 1150 is where track 2 starts.
    EXPECT_EQ(buf[1], 0x02);
    iso_close(h);
}

} // namespace

TEST(IsoReader, SheetsListingMoreTracksThanACdHoldsAreRefused)
{
    TempDir dir;
    write_bytes(dir / "data.bin", raw_sectors(200));
    // Track n starts at frame n % 75, because the frame field only goes up to 74. Starts therefore
    // wrap: track 74 is at 74, track 75 at 0 and track 99 at 24, all within the 200 sectors of the
    // file.
    auto sheet = [](int tracks) {
        std::string text = "FILE \"data.bin\" BINARY\n";
        for (int n = 1; n <= tracks; ++n) {
            text += "  TRACK " + std::to_string(n) + " MODE2/2352\n    INDEX 01 00:00:" + std::to_string(n % 75) + "\n";
        }
        return text;
    };
    write_file(dir / "full.cue", sheet(99));
    ISOReader r;
    ASSERT_TRUE(r.Open((dir / "full.cue").string()));
    EXPECT_EQ(r.TrackCount(), 99u);
    EXPECT_EQ(r.TrackStartLBA(74), 74u);
    // A lower LBA than track 74 has, so the lookup must go by number and not assume that starts
    // increase.
    EXPECT_EQ(r.TrackStartLBA(99), 24u);
    EXPECT_EQ(r.TrackStartLBA(100), 0u);

    // The first count above the limit, and one far beyond it.
    for (const int tracks : {100, 40000}) {
        SCOPED_TRACE(tracks);
        write_file(dir / "many.cue", sheet(tracks));
        EXPECT_FALSE(r.Open((dir / "many.cue").string()));
        EXPECT_EQ(r.LastError(),
                  "The cue sheet \"many.cue\" lists more than 99 tracks, more than a CD can hold; it is not opened.");
    }
}

TEST(IsoReader, TrackLookupsTakeTheFirstTrackOfANumber)
{
    TempDir dir;
    // 50 sectors cover the highest start used below, frame 40.
    write_bytes(dir / "data.bin", raw_sectors(50));
    // Numbers out of order, repeated, and outside what a CD uses.
    write_file(dir / "odd.cue", "FILE \"data.bin\" BINARY\n"
                                "  TRACK 03 AUDIO\n    INDEX 01 00:00:10\n"
                                "  TRACK 01 MODE2/2352\n    INDEX 01 00:00:20\n"
                                "  TRACK 03 MODE2/2352\n    INDEX 01 00:00:30\n"
                                "  TRACK 150 AUDIO\n    INDEX 01 00:00:40\n");
    ISOReader r;
    ASSERT_TRUE(r.Open((dir / "odd.cue").string()));
    // Track 3 is listed twice, at 10 as audio and at 30 as data. Start and type must both come
    // from the first entry.
    EXPECT_EQ(r.TrackStartLBA(3), 10u);
    EXPECT_TRUE(r.TrackIsAudio(3));
    EXPECT_EQ(r.TrackStartLBA(1), 20u);
    EXPECT_EQ(r.TrackStartLBA(150), 40u);
    // No track in this sheet starts at 0, so 0 can only mean that the number was not found.
    EXPECT_EQ(r.TrackStartLBA(2), 0u);
    EXPECT_EQ(r.TrackStartLBA(-1), 0u);

    // A closed reader, and one that was moved from, answer nothing.
    ISOReader moved(std::move(r));
    // The track table moves along with the mount, and the source must no longer answer from its
    // old one.
    EXPECT_EQ(moved.TrackStartLBA(1), 20u);
    EXPECT_EQ(r.TrackStartLBA(1), 0u);
    moved.Close();
    EXPECT_EQ(moved.TrackStartLBA(1), 0u);
}
