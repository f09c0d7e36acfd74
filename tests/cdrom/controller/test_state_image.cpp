// The controller's state image and its diagnostic records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cd_machine.h"
#include "cdrom/cdrom.h"
#include "spu/spu.h"

using namespace cd_test;
using Bytes = std::vector<uint8_t>;

namespace {

// Drives the controller through its ports into a chosen state, saves that state as one block of
// bytes, and checks the bytes, a reload and what the drive does afterwards. Many tests take
// image(), then reset or disturb the drive before cdrom_snapshot_read, so that a match has to come
// from the saved bytes. The block holds the documented fields, then 8 volume bytes, then a count
// and the unread CD audio; its length tells the loader which of these parts are present.
class CdromDiagnostics : public FreshDrive {};
class CdromStateImage : public FreshDrive {};

// Two seconds at 33,868,800 cycles per second: how long the drive reports no disc once the lid has
// opened.
constexpr uint64_t LID_OPEN = 67737600;

// The buffer starts as 0xCC, so a byte the writer skips stands out instead of passing for a zero.
// EXPECT is used because a gtest ASSERT can't stand in a function that returns a value.
Bytes image()
{
    Bytes b(cdrom_snapshot_bytes(), 0xCC);
    EXPECT_EQ(cdrom_snapshot_write(b.data()), b.size());
    return b;
}

// The top byte is widened to unsigned before its shift, since a byte promotes to int and 0x80 or
// more shifted by 24 would reach the sign bit. The bytes 88 13 00 00 give 0x1388, or 5000.
uint32_t le32(const Bytes& b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void put_le32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void want_data()
{
    select(0);
    out(3, 0x80);
}

// A controller in the middle of everything: a far seek awaiting its second response, a stream
// whose INT1 is up with another deferred, a half-read slot, a queued command.
void busy_controller(const std::string& disc)
{
    cdrom_init(disc.c_str());
    cdrom_set_game_speed(3);
    cdrom_set_instant_rate(77);
    command(0x0E, {0x20});
    ack();
    command(0x0D, {0x01, 0x02});
    ack();
    setloc(100);
    command(0x06);
    ack();
    command(0x15);  // SeekL, far from nothing: its second response comes late
    ack();
    ASSERT_TRUE(wait_flag(1, 2 * N1));  // sector 100
    ack();
    ASSERT_TRUE(wait_flag(1, N1));  // sector 101
    // Sector 101 is left without an ack(): while its INT1 is up, the INT1 of sector 102 is
    // deferred and the last command has to wait.
    want_data();
    for (int i = 0; i < 10; ++i) {
        in(2);
    }
    run(N1);  // sector 102: deferred
    command(0x01, {0x07});  // queued
    ASSERT_EQ(status() & 0x80, 0x80);
}

// The full size is 4931 + 8 + 4 + 131,072 = 136,015 bytes, the last part being room for 32,768
// stereo frames of 4 bytes each.
TEST_F(CdromStateImage, IsExactlyTheDocumentedSizeAndLayout)
{
    TempDir dir;
    cdrom_init(write_user_image(dir, 50).c_str());
    // The volume matrix and the unread CD audio follow the documented fields.
    EXPECT_EQ(cdrom_snapshot_bytes(), 4931u + 8 + 4 + 4 * 32768);
    cdrom_set_instant_rate(77);
    command(0x0E, {0x80});
    ack();
    // Without an ack() after Setloc, the image catches INT3 raised but not yet presented, with its
    // one response byte unread.
    command(0x02, {0x00, 0x02, 0x16});
    const Bytes b = image();
    EXPECT_EQ(b[1], 0x02) << "stat";
    EXPECT_EQ(b[4], 3) << "irq_flag";
    EXPECT_EQ(le32(b, 17), 5000u) << "interrupt presentation, relative";
    EXPECT_EQ(le32(b, 61), 1u) << "response count";
    // The BCD parameter 0x16 is stored in binary as 16. As an LBA, 00:02:16 is 2 * 75 + 16 - 150 =
    // 16, because LBA 0 lies at two seconds.
    EXPECT_EQ(Bytes(b.begin() + 4792, b.begin() + 4795), (Bytes{0, 2, 16})) << "seek target";
    EXPECT_EQ(le32(b, 4795), 16u) << "Setloc LBA";
    EXPECT_EQ(b[4819], 0x80) << "mode";
    EXPECT_EQ(le32(b, 4887), 77u) << "instant budget";
    EXPECT_EQ(b[4872], 0xFF) << "XA stream file after a reset";
}

TEST_F(CdromStateImage, CarriesTheUnreadCdAudioAndOlderImagesLoadWithNone)
{
    spu_init();  // the sound processor's CD-audio ring, registered with the controller
    TempDir dir;
    cdrom_init(write_user_image(dir, 10).c_str());
    std::vector<StereoFrame> sound(3000);
    for (size_t k = 0; k < sound.size(); ++k) {
        sound[k] = StereoFrame{static_cast<int16_t>(k), static_cast<int16_t>(-int(k))};
    }
    spu_cd_audio_push(sound.data(), static_cast<int>(sound.size()));
    const Bytes saved = image();
    EXPECT_EQ(le32(saved, 4931 + 8), 3000u) << "the frames not played yet";

    // Loaded after other sound was buffered: the saved frames, exactly, and nothing else.
    spu_cd_audio_reset();
    spu_cd_audio_push(sound.data(), 100);
    ASSERT_EQ(cdrom_snapshot_read(saved.data(), static_cast<uint32_t>(saved.size())), 1);
    // Room for 4000 frames, more than were saved, so leftovers of the 100 pushed later would raise
    // the count.
    std::vector<StereoFrame> unread(4000);
    ASSERT_EQ(spu_cd_audio_unread(unread.data(), 4000), 3000u);
    for (size_t k = 0; k < 3000; ++k) {
        ASSERT_EQ(unread[k].left, sound[k].left) << k;
        ASSERT_EQ(unread[k].right, sound[k].right) << k;
    }
    EXPECT_EQ(image(), saved);

    // An image written before the CD audio was carried: the ring is emptied, not left playing.
    spu_cd_audio_push(sound.data(), 50);
    // The length picks the form: the first 4939 bytes of the same image pass for one without the
    // audio part.
    ASSERT_EQ(cdrom_snapshot_read(saved.data(), 4931 + 8), 1);
    EXPECT_EQ(spu_cd_audio_unread(unread.data(), 4000), 0u);
    // Sizes between the known ones are refused.
    EXPECT_EQ(cdrom_snapshot_read(saved.data(), static_cast<uint32_t>(saved.size() - 4)), 0);
}

TEST_F(CdromStateImage, ARoundTripRestoresEveryFieldWithTheCurrentSlotInSlot0)
{
    TempDir dir;
    const std::string disc = write_raw_image(dir, 200);
    busy_controller(disc);
    const Bytes saved = image();

    cdrom_init(nullptr);
    cdrom_set_game_speed(1);
    cdrom_set_instant_rate(32);
    run(12345);
    // Proves that the state really differs, without which the equality after loading would say
    // nothing.
    ASSERT_NE(image(), saved);
    ASSERT_EQ(cdrom_snapshot_read(saved.data(), static_cast<uint32_t>(saved.size())), 1);
    EXPECT_EQ(image(), saved);
    EXPECT_EQ(g_game_divisor, 3);
    EXPECT_EQ(cdrom_get_instant_rate(), 77);

    // The current slot was sector 102, untouched, in 2340-byte form.
    Bytes slot;
    for (int i = 0; i < 2340; ++i) {
        slot.push_back(in(2));
    }
    // 102 + 150 = 252 = 3 * 75 + 27. The slot starts with 4 header and 8 subheader bytes, so user
    // data begin at 12.
    EXPECT_EQ(slot[2], 0x27) << "BCD sector of 00:03:27 (LBA 102)";
    EXPECT_EQ(slot[12], user_byte(102, 0));
    EXPECT_EQ(slot[12 + 2047], user_byte(102, 2047));
}

TEST_F(CdromStateImage, AnInterruptDueIn3000CyclesAtSavingIsRaised3000CyclesAfterLoading)
{
    cdrom_init(nullptr);
    command(0x01);
    // The interrupt is presented 5000 cycles after the command; 2000 of them pass before saving,
    // which leaves 3000.
    run(2000);
    const Bytes saved = image();
    cdrom_init(nullptr);
    // Moves the clock well past the saved moment, so a due time stored as an absolute cycle would
    // already be over.
    run(50000);
    clear_line2();
    ASSERT_EQ(cdrom_snapshot_read(saved.data(), static_cast<uint32_t>(saved.size())), 1);
    run(2999);
    EXPECT_FALSE(line2());
    run(1);
    EXPECT_TRUE(line2());
}

// The registers are banked by index, and index 3 takes rr before rl. Written values stay pending
// until bit 5 is written to port 3 at index 3.
void set_volume_matrix(uint8_t ll, uint8_t lr, uint8_t rl, uint8_t rr)
{
    select(2);
    out(2, ll);
    out(3, lr);
    select(3);
    out(1, rr);
    out(2, rl);
    out(3, 0x20);  // apply
}

// The volume matrix: the 8 bytes after the documented fields.
Bytes tail(const Bytes& b) { return Bytes(b.begin() + CDROM_SNAPSHOT_BYTES, b.begin() + CDROM_SNAPSHOT_BYTES + 8); }

TEST_F(CdromStateImage, CarriesTheVolumeMatrixAndOlderImagesGetTheDefault)
{
    TempDir dir;
    cdrom_init(write_user_image(dir, 50).c_str());
    set_volume_matrix(0x40, 0x20, 0x10, 0x60);
    select(2);
    out(2, 0x7F);  // pending, not applied
    const Bytes saved = image();
    // The four values in use come first, then the four pending ones, both in the order LL, LR, RL,
    // RR; only the pending LL has become 0x7F.
    EXPECT_EQ(tail(saved), (Bytes{0x40, 0x20, 0x10, 0x60, 0x7F, 0x20, 0x10, 0x60}));

    set_volume_matrix(0x80, 0x00, 0x00, 0x80);
    ASSERT_EQ(cdrom_snapshot_read(saved.data(), static_cast<uint32_t>(saved.size())), 1);
    EXPECT_EQ(tail(image()), tail(saved));

    // An image from before the matrix was carried: the default, left to left and right to right.
    ASSERT_EQ(cdrom_snapshot_read(saved.data(), CDROM_SNAPSHOT_BYTES), 1);
    const Bytes old_loaded = image();
    EXPECT_EQ(tail(old_loaded), (Bytes{0x80, 0, 0, 0x80, 0x80, 0, 0, 0x80}));
    EXPECT_EQ(Bytes(old_loaded.begin(), old_loaded.begin() + CDROM_SNAPSHOT_BYTES),
              Bytes(saved.begin(), saved.begin() + CDROM_SNAPSHOT_BYTES));
}

TEST_F(CdromStateImage, AnImageOfAnotherSizeIsRefusedAndChangesNothing)
{
    TempDir dir;
    busy_controller(write_raw_image(dir, 200));
    const Bytes other = image();
    cdrom_init(nullptr);
    command(0x0E, {0x80});
    const Bytes before = image();

    Bytes longer = other;
    longer.push_back(0);
    EXPECT_EQ(cdrom_snapshot_read(other.data(), static_cast<uint32_t>(other.size() - 1)), 0);
    EXPECT_EQ(cdrom_snapshot_read(longer.data(), static_cast<uint32_t>(longer.size())), 0);
    EXPECT_EQ(cdrom_snapshot_read(nullptr, static_cast<uint32_t>(other.size())), 0);
    EXPECT_EQ(image(), before);
    EXPECT_EQ(flag(), 3);
    EXPECT_EQ(response(), (Bytes{0x02}));
}

TEST_F(CdromStateImage, TheLidComesBackAsItWasWhenSaved)
{
    TempDir dir;
    const std::string disc = write_user_image(dir, 50);

    // Saved while the lid-open sequence ran: the lid opens again for two seconds.
    cdrom_init(disc.c_str());
    debug_force_cd_reinsert();
    ack();
    const Bytes opening = image();
    cdrom_init(nullptr);
    ASSERT_EQ(cdrom_snapshot_read(opening.data(), static_cast<uint32_t>(opening.size())), 1);
    EXPECT_EQ(cdrom_has_disc(), 0);
    run(LID_OPEN - 1);
    EXPECT_EQ(cdrom_has_disc(), 0);
    run(1);
    EXPECT_EQ(cdrom_has_disc(), 1);

    // Saved after closing, before a Getstat reported it: the shell bit goes at the next Getstat.
    cdrom_init(nullptr);
    debug_force_cd_reinsert();
    ack();
    run(LID_OPEN);
    const Bytes closed = image();
    cdrom_init(nullptr);
    ASSERT_EQ(cdrom_snapshot_read(closed.data(), static_cast<uint32_t>(closed.size())), 1);
    EXPECT_EQ(cdrom_has_disc(), 1);
    command(0x01);
    // 0x12 is motor on (0x02) plus shell open (0x10). This Getstat reports the shell bit and
    // clears it, so the next one answers 0x02.
    EXPECT_EQ(response(), (Bytes{0x12}));
    ack();
    command(0x01);
    EXPECT_EQ(response(), (Bytes{0x02}));
}

TEST_F(CdromStateImage, DamagedCountsAreKeptInsideTheirBuffers)
{
    struct Case {
        const char* what;
        size_t offset;
        uint32_t value;
    };
    // Each value lies outside its buffer: 16 bytes for a FIFO, 2340 for a slot. The two largest
    // become negative when read as signed, 0xFFFFFFF0 being -16.
    const Case cases[] = {
        {"parameter count", 37, 1000},
        {"response count", 61, 200},
        {"response read position", 57, 0x80000000u},
        {"slot length", 2413, 5000},
        {"slot read position", 2405, 0xFFFFFFF0u},
        {"last sector size", 4761, 100000},
        {"queued parameter count", 4921, 99},
    };
    TempDir dir;
    busy_controller(write_raw_image(dir, 200));
    const Bytes good = image();
    for (const Case& c : cases) {
        Bytes bad = good;
        put_le32(bad, c.offset, c.value);
        // A damaged count does not make the load fail: the image has the right length, and the
        // counts are brought into range instead.
        ASSERT_EQ(cdrom_snapshot_read(bad.data(), static_cast<uint32_t>(bad.size())), 1) << c.what;
        CdromDebugSnapshot s{};
        cdrom_debug_snapshot(&s);
        EXPECT_LE(s.param_count, 16) << c.what;
        EXPECT_LE(s.response_count, 16) << c.what;
        EXPECT_GE(s.response_read, 0) << c.what;
        EXPECT_LE(s.slot_length, 2340) << c.what;
        EXPECT_GE(s.slot_read_pos, 0) << c.what;
        EXPECT_LE(s.slot_read_pos, s.slot_length) << c.what;
        EXPECT_LE(s.last_sector_size, 2340) << c.what;
        EXPECT_LE(response().size(), 16u) << c.what;
        uint8_t copy[4096];
        EXPECT_LE(cdrom_debug_copy_last_sector(0, sizeof(copy), copy, nullptr), 2340u) << c.what;
        for (int i = 0; i < 20; ++i) {
            param(static_cast<uint8_t>(i));  // must not write past the FIFO
        }
        ack();
        run(N1);  // a queued command runs with its parameters
    }
}

TEST_F(CdromDiagnostics, TimingRecordsAreKeptForTheLast4096SectorsOnly)
{
    TempDir dir;
    cdrom_init(write_user_image(dir, 10).c_str());
    setloc(0);
    command(0x06);
    ack();
    run(4101 * N1);  // the first sector after two periods, then one per period
    // Records continue past the ten sectors of the image. 4101 periods give 4100 sectors, as the
    // first takes two; the oldest record kept is 4100 - 4096 = 4, which is LBA 4 because the read
    // began at 0.
    const uint64_t total = cdrom_timing_total();
    ASSERT_EQ(total, 4100u);
    CdromTimingRecord r{};
    EXPECT_EQ(cdrom_timing_record(total - 4097, &r), 0);
    ASSERT_EQ(cdrom_timing_record(total - 4096, &r), 1);
    EXPECT_EQ(r.seq, total - 4096);
    EXPECT_EQ(r.lba, 4);
    EXPECT_EQ(cdrom_timing_record(total - 1, nullptr), 0);
    EXPECT_EQ(cdrom_timing_record(total, &r), 0);

    char buf[8] = "unset";
    EXPECT_EQ(cdrom_timing_stats_json(nullptr, 100), 0);
    EXPECT_EQ(cdrom_timing_stats_json(buf, 0), 0);
    EXPECT_STREQ(buf, "unset");
}

TEST_F(CdromDiagnostics, TheLastSectorCopyStopsAtTheSectorsEnd)
{
    TempDir dir;
    cdrom_init(write_user_image(dir, 10).c_str());
    uint8_t out[100];
    EXPECT_EQ(cdrom_debug_copy_last_sector(0, sizeof(out), out, nullptr), 0u) << "nothing read yet";
    setloc(4);
    command(0x06);
    ack();
    ASSERT_TRUE(wait_flag(1, 2 * N1));
    CdromLastSectorInfo info{};
    // 2048 - 2040 leaves 8 bytes, so the copy is cut to 8 although the buffer has room for 100.
    EXPECT_EQ(cdrom_debug_copy_last_sector(2040, sizeof(out), out, &info), 8u);
    EXPECT_EQ(out[7], user_byte(4, 2047));
    EXPECT_EQ(info.last_sector_lba, 4);
    EXPECT_EQ(info.last_sector_size, 2048);
    EXPECT_EQ(info.slot_unread, 1);
    EXPECT_EQ(cdrom_debug_copy_last_sector(2048, sizeof(out), out, nullptr), 0u);
}

}  // namespace
