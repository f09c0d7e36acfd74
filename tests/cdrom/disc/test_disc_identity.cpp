/*
 * Checks what identify_disc reports about an image: volume name, boot serial, region,
 * table-of-contents fingerprint, CRC and the message shown on failure. Most tests write a small
 * generated image or cue sheet to a temporary folder and compare the whole result, while two use
 * the disc at TEST_DISC_CUE, which must have been built beforehand. The netplay rules are checked
 * apart from any image, on hand-filled identities passed to apply_netplay_disc_expect. Expected
 * digests and checksums come from a hash over text built here, from zlib or from a fixed literal.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <fstream>

#include "cdrom/disc_identity.h"
#include "cdrom/psx_sha256.h"
#include "disc_fixtures.h"

using namespace KestravinV4;
using namespace disc_test;

namespace {

// Belongs to an image that opened but has no descriptor at either probed offset; an image that
// cannot be opened gets other messages.
const char* const kNoHeader = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";

std::string sha_hex(const std::string& text)
{
    uint8_t d[32];
    psx_sha256_compute(text.data(), text.size(), d);
    char out[65];
    for (int i = 0; i < 32; ++i) {
        // Each call writes two digits and a terminator that the next call overwrites. The last
        // terminator lands at out[64], which is why the buffer has 65 bytes for 64 digits.
        std::snprintf(out + 2 * i, 3, "%02x", d[i]);
    }
    return out;
}

DiscIdentity identify(const fs::path& p, const std::string& expected = "")
{
    // The last three arguments are the expected CRC, whether one is expected, and whether to
    // compute it. Both flags are off here, so these tests do not touch the CRC.
    return identify_disc(p, expected, 0, false, false);
}

TEST(DiscIdentity, DiscMadeByTheDiscTool)
{
    const fs::path cue = TEST_DISC_CUE;
    fs::path bin = cue;
    bin.replace_extension(".bin");
    const uint32_t leadout = static_cast<uint32_t>(fs::file_size(bin) / 2352);
    // Rounds the audio up to whole sectors: 7000 bytes give 9351 / 2352 = 3 sectors, which hold
    // 7056 bytes.
    const uint32_t pcm_sectors = (7000 + 2351) / 2352;
    // The exact text that is hashed, so a change in field order, separators or line ends changes
    // every fingerprint. Here start is the sector of INDEX 01 and pregap is the sector of INDEX
    // 00, not a length; the two lie 150 sectors apart on track 2. The lead-out is the plain sector
    // count of the .bin, with nothing added.
    const std::string text = "kestravin-toc-v1\ntracks=2\nleadout=" + std::to_string(leadout) +
                             "\nt=1,a=0,start=0,pregap=0\nt=2,a=1,start=" + std::to_string(leadout - pcm_sectors) +
                             ",pregap=" + std::to_string(leadout - pcm_sectors - 150) + "\n";

    // Given in lower case to show that the expected serial is compared without regard to case.
    const DiscIdentity id = identify(cue, "sles-00000");
    EXPECT_TRUE(id.opened);
    EXPECT_TRUE(id.iso_header);
    EXPECT_EQ(id.volume_id, "KESTRAVIN_TEST");
    EXPECT_EQ(id.serial, "SLES-00000");
    EXPECT_EQ(id.region, "PAL");
    EXPECT_TRUE(id.serial_expected);
    EXPECT_TRUE(id.serial_match);
    EXPECT_TRUE(id.mounts_cue);
    EXPECT_FALSE(id.redirected);
    EXPECT_TRUE(id.toc_available);
    EXPECT_EQ(id.track_count, 2);
    EXPECT_EQ(id.leadout_lba, leadout);
    EXPECT_EQ(id.toc_fingerprint, sha_hex(text));
    EXPECT_EQ(id.message, "");

    // Naming the .bin finds its sheet, and the fingerprint does not depend on which file was named.
    const DiscIdentity via_bin = identify(bin);
    EXPECT_TRUE(via_bin.redirected);
    EXPECT_TRUE(via_bin.mounts_cue);
    EXPECT_EQ(via_bin.toc_fingerprint, id.toc_fingerprint);
    EXPECT_EQ(via_bin.serial, "SLES-00000");
}

TEST(DiscIdentity, FingerprintOfTheMadeUpTwoTrackDisc)
{
    TempDir dir;
    {
        std::ofstream f(dir / "big.bin", std::ios::binary);
    }
    // Track 2 starts at 40 * 60 * 75 = 180000, so 190000 sectors leave room for it. The table of
    // contents needs only the sheet and the file size, which is why a file of zeros will do.
    fs::resize_file(dir / "big.bin", uint64_t{190000} * 2352);   // sparse: costs no disc space
    write_file(dir / "big.cue", "FILE \"big.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                "  TRACK 02 AUDIO\n    INDEX 00 39:58:00\n    INDEX 01 40:00:00\n");
    const DiscIdentity id = identify(dir / "big.cue");
    // Fixed as a literal: a fault shared by the parser and a digest computed in the test would go
    // unnoticed, but a change to the fingerprint of this layout shows up here.
    EXPECT_EQ(id.toc_fingerprint, "02378c016727e640ad4375f86ad49589a2f2412d60821f977574846cbc1ea5ec");
    // A missing volume header does not prevent a fingerprint; both results stand side by side.
    EXPECT_EQ(id.message, kNoHeader);
}

// The descriptor is in sector 16. With 2048-byte sectors that is 16 * 2048 = 32768, and with raw
// sectors it is 16 * 2352 + 24 = 37656. Each probe needs a whole 2048 bytes, which gives the
// limits of 34816 and 39704 in the table.
TEST(DiscIdentity, HeaderProbesAtTheTwoStandardOffsets)
{
    const mkdisc::Volume volume = make_volume({{"DATA.BIN", pattern(20000, 1)}}, "PROBE");
    const std::vector<uint8_t> raw = raw_image(volume);
    const std::vector<uint8_t> user = user_image(volume);
    std::vector<uint8_t> mode1 = raw;   // user data at byte 16 instead of 24
    for (size_t s = 0; s < mode1.size() / 2352; ++s) {
        // Puts the descriptor at 16 * 2352 + 16 = 37648, eight bytes before the raw probe, so
        // neither probe finds it.
        std::memmove(mode1.data() + s * 2352 + 16, raw.data() + s * 2352 + 24, 2048);
    }
    // Holds a real descriptor start at the raw offset, but the file ends at 39000, short of 39704.
    // The 1300 bytes copied end at 38956 and so fit.
    std::vector<uint8_t> only_raw_offset(39000, 0);
    std::memcpy(only_raw_offset.data() + 37656, user.data() + 16 * 2048, 1300);

    const struct {
        const char* label;
        std::vector<uint8_t> bytes;
        bool header;
    } cases[] = {
        {"raw sectors", raw, true},
        {"user-data sectors", user, true},
        {"34,816 bytes of user data", std::vector<uint8_t>(user.begin(), user.begin() + 34816), true},
        {"34,815 bytes are not probed", std::vector<uint8_t>(user.begin(), user.begin() + 34815), false},
        {"below 39,704 bytes only 32,768 is probed", only_raw_offset, false},
        {"mode 1 raw sectors", mode1, false},
        {"no descriptor", std::vector<uint8_t>(60000, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        write_bytes(dir / "disc.img", c.bytes);
        const DiscIdentity id = identify(dir / "disc.img", "SCUS-00001");
        EXPECT_TRUE(id.opened);
        EXPECT_EQ(id.iso_header, c.header);
        EXPECT_EQ(id.volume_id, c.header ? "PROBE" : "");
        EXPECT_EQ(id.message, c.header ? "" : kNoHeader);
        // Holds in the rows without a header as well, so the fallback to the expected serial needs
        // only an image that opened.
        EXPECT_EQ(id.region, "NTSC-U");   // from the expected serial: no serial on these discs
        EXPECT_FALSE(id.serial_match);
    }
}

TEST(DiscIdentity, BootSerialScan)
{
    // A serial counts only after the device name "cdrom:" in any case; slashes, folders and the
    // separators inside the serial may vary or be absent. The result is four upper-case letters, a
    // dash and five digits. A boot path without a serial does not end the search, as the row with
    // MAIN.EXE shows. In the two long rows, 21 + 1 + 11 = 33 characters just fit, while one more Q
    // cuts off the last digit and leaves no serial.
    const struct {
        std::string text;
        const char* serial;
    } cases[] = {
        {"BOOT = cdrom:\\ABCD_123.45;1\r\n", "ABCD-12345"},
        {"BOOT=cdrom:ABCD_123.45", "ABCD-12345"},
        {"BOOT = CDROM://ABCD_123.45", "ABCD-12345"},
        {"BOOT = cdrom:\\DATA\\abcd_123.45;1", "ABCD-12345"},
        {"BOOT = cdrom:\\MAIN.EXE;1\r\nALT = cdrom:\\WXYZ_987.65;1", "WXYZ-98765"},
        {"BOOT = cdrom:\\ABCD_1234;1", ""},
        {"BOOT = cdrom:\\ABCD12345X", "ABCD-12345"},
        {"BOOT = cdrom:" + std::string(21, 'Q') + "/ABCD_123.45", "ABCD-12345"},   // 33 characters
        {"BOOT = cdrom:" + std::string(22, 'Q') + "/ABCD_123.45", ""},   // cut at 33 characters
        {"ABCD_123.45 without the device name", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        write_bytes(dir / "disc.iso", user_image(make_volume({{"SYSTEM.CNF", text_bytes(c.text)}})));
        const DiscIdentity id = identify(dir / "disc.iso");
        EXPECT_TRUE(id.iso_header);
        EXPECT_EQ(id.serial, c.serial);
        // With no expected serial there is nothing to match, so both flags stay false even when a
        // serial was found.
        EXPECT_FALSE(id.serial_expected);
        EXPECT_FALSE(id.serial_match);
    }
}

TEST(DiscIdentity, ExpectedSerialAndRegion)
{
    // The first row matches although its text lacks the device name, from which BootSerialScan
    // gets no serial: a match can come from the text itself and does not require a boot serial.
    // Both sides are brought to one form, so "ABCD_123.45" and "abcd-12345" are equal.
    const struct {
        std::string disc_text;
        std::string expected;
        bool match;
        const char* region;
    } cases[] = {
        {"ABCD_123.45", "abcd-12345", true, ""},
        {"BOOT = cdrom:\\ABCD_123.45;1", "ABCD_123.45", true, ""},
        {"BOOT = cdrom:\\ABCD_123.45;1", "abcd-12345", true, ""},
        {"nothing", "WXYZ-99999", false, ""},
        {"nothing", "SLPM-00001", false, "NTSC-J"},
        {"nothing", "sced-00001", false, "PAL"},
        {"nothing", "LSP9-00001", false, "NTSC-U"},
        {"nothing", "ABC", false, ""},
        {"BOOT = cdrom:\\SCUS_000.01;1", "SLES-00001", false, "NTSC-U"},   // the disc's serial decides
        {"BOOT = cdrom:\\ESPM_000.01;1", "", false, "NTSC-J"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disc_text + " / " + c.expected);
        TempDir dir;
        write_bytes(dir / "disc.iso", user_image(make_volume({{"SYSTEM.CNF", text_bytes(c.disc_text)}})));
        const DiscIdentity id = identify(dir / "disc.iso", c.expected);
        // Tells a disc that failed the comparison from one that was never compared; serial_match
        // is false in both cases.
        EXPECT_EQ(id.serial_expected, !c.expected.empty());
        EXPECT_EQ(id.serial_match, c.match);
        EXPECT_EQ(id.region, c.region);
    }
}

TEST(DiscIdentity, VolumeIdentifierLosesTrailingBlanksOnly)
{
    // ISO 9660 pads the volume identifier with spaces, so the ones at the end cannot be told from
    // padding and are dropped. Leading and inner spaces belong to the name and stay.
    const struct {
        const char* id;
        const char* expect;
    } cases[] = {{"  LEAD", "  LEAD"}, {"", ""}, {"TWO WORDS", "TWO WORDS"}};
    for (const auto& c : cases) {
        TempDir dir;
        write_bytes(dir / "disc.iso", user_image(make_volume({}, c.id)));
        EXPECT_EQ(identify(dir / "disc.iso").volume_id, c.expect) << c.id;
    }
}

TEST(DiscIdentity, FailureMessages)
{
    TempDir dir;
    write_file(dir / "broken.chd", "not a compressed image");
    write_bytes(dir / "nocnf.iso", user_image(make_volume({{"DATA/FILE.DAT", pattern(100, 1)}})));
    // A sheet whose audio file is empty: usable by its files, but the reader cannot mount it.
    write_bytes(dir / "data.bin", raw_image(make_volume({{"SYSTEM.CNF", text_bytes("BOOT = cdrom:\\SLUS_000.01;1")}})));
    write_file(dir / "audio.bin", "");
    write_file(dir / "emptyaudio.cue", "FILE \"data.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                       "FILE \"audio.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n");

    // A good disc one folder up that a sheet tries to reach.
    write_bytes(dir / "outside.bin", raw_image(make_volume({{"SYSTEM.CNF", text_bytes("BOOT = cdrom:\\SLUS_000.01;1")}})));
    fs::create_directories(dir / "sheet");
    write_file(dir / "sheet" / "escape.cue", "FILE \"../outside.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    // The same disc reached through a link that sits inside the sheet's folder.
    fs::create_symlink(dir / "outside.bin", dir / "sheet" / "inside.bin");
    write_file(dir / "sheet" / "link.cue", "FILE \"inside.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    // More tracks than a CD holds.
    std::string many = "FILE \"data.bin\" BINARY\n";
    for (int n = 1; n <= 40000; ++n) {
        many += "  TRACK " + std::to_string(n) + " MODE2/2352\n    INDEX 01 00:00:00\n";
    }
    write_file(dir / "many.cue", many);

    // Each sheet that is refused gets a message naming the sheet, and the escape messages quote
    // the name as written in it. A disc without SYSTEM.CNF is no failure and has an empty message.
    // With the empty audio file the header and serial are still read from the data track; only the
    // table of contents is lost.
    const struct {
        const char* label;
        fs::path path;
        bool opened;
        bool header;
        bool toc;
        std::string message;
        const char* serial;
        const char* region;
    } cases[] = {
        {"compressed image the reader cannot open", dir / "broken.chd", false, false, false,
         "Could not open or decode the CHD disc image.", "", ""},
        {"missing image file", dir / "gone.bin", false, false, false,
         "Could not open the disc image or its CUE-referenced BIN file.", "", ""},
        {"missing sheet: its note is the message", dir / "gone.cue", false, false, false,
         "The cue sheet \"gone.cue\" could not be read.", "", ""},
        {"disc without SYSTEM.CNF", dir / "nocnf.iso", true, true, true, "", "", "PAL"},
        {"only the table of contents failed: the reader says why", dir / "emptyaudio.cue", true, true, false,
         "The image " + (dir / "audio.bin").string() + " holds no whole sector (0 bytes; a raw sector has 2352).",
         "SLUS-00001", "NTSC-U"},
        {"sheet naming a file outside its folder", dir / "sheet" / "escape.cue", false, false, false,
         "The cue sheet \"escape.cue\" names a file outside its folder: \"../outside.bin\"; it is not opened.", "",
         ""},
        {"sheet reaching outside through a link", dir / "sheet" / "link.cue", false, false, false,
         "The cue sheet \"link.cue\" names a file outside its folder: \"inside.bin\"; it is not opened.", "", ""},
        {"sheet of 40,000 tracks", dir / "many.cue", false, false, false,
         "The cue sheet \"many.cue\" lists more than 99 tracks, more than a CD can hold; it is not opened.", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The same expected serial for every row: it supplies PAL for the disc without a serial,
        // while images that did not open keep an empty region.
        const DiscIdentity id = identify(c.path, "SCES-00001");
        EXPECT_EQ(id.opened, c.opened);
        EXPECT_EQ(id.iso_header, c.header);
        EXPECT_EQ(id.message, c.message);
        EXPECT_EQ(id.serial, c.serial);
        EXPECT_EQ(id.region, c.region);
        EXPECT_FALSE(id.serial_match);
        EXPECT_EQ(id.toc_available, c.toc);
        // The fingerprint is present exactly when the table of contents is, so an empty string
        // never stands for a real disc.
        EXPECT_EQ(id.toc_fingerprint.empty(), !c.toc);
        // Every image here with a table of contents has one track; without it the count stays 0.
        EXPECT_EQ(id.track_count, c.toc ? 1 : 0);
    }
}

TEST(DiscIdentity, ImageCrc)
{
    const fs::path cue = TEST_DISC_CUE;
    fs::path bin = cue;
    bin.replace_extension(".bin");
    const std::vector<uint8_t> bytes = read_bytes(bin);
    // Taken over the .bin although the calls below name the sheet: the CRC covers the image data,
    // not the text of the sheet.
    const uint32_t crc = static_cast<uint32_t>(::crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));

    DiscIdentity id = identify_disc(cue, "", crc, true, true);
    EXPECT_TRUE(id.crc_computed);
    EXPECT_EQ(id.image_crc32, crc);
    EXPECT_TRUE(id.crc_expected);
    EXPECT_TRUE(id.crc_match);

    // Flipping one bit of the expected value has to spoil the match but not the computation.
    id = identify_disc(cue, "", crc ^ 1, true, true);
    EXPECT_TRUE(id.crc_computed);
    EXPECT_FALSE(id.crc_match);

    // An expected CRC alone does not start the computation. The image value then stays 0 and the
    // match false, so crc_computed must be checked before a false match is read as a different
    // disc.
    id = identify_disc(cue, "", crc, true, false);
    EXPECT_FALSE(id.crc_computed);
    EXPECT_EQ(id.image_crc32, 0u);
    EXPECT_TRUE(id.crc_expected);
    EXPECT_FALSE(id.crc_match);
}

TEST(DiscIdentity, NetplayRulesApplyInOrder)
{
    // Meets every rule, so each row below changes only the fields it is about.
    DiscIdentity good;
    good.toc_available = true;
    good.mounts_cue = true;
    good.track_count = 2;
    good.leadout_lba = 1234;
    good.toc_fingerprint = std::string(64, 'a');

    auto with = [&](auto change) {
        DiscIdentity id = good;
        change(id);
        return id;
    };
    // The rules run in the order table of contents, full cue sheet, track count, lead-out,
    // fingerprint, and the first one broken gives the message. Several rows break later rules on
    // purpose: the bare image also asks for 5 tracks, yet the cue message wins. In the
    // expectation, a track count of 0 and an empty fingerprint mean no demand, and the lead-out is
    // compared only when the flag before it is set.
    const struct {
        const char* label;
        DiscIdentity id;
        NetplayDiscExpect expect;
        const char* message;   // empty: passes
    } cases[] = {
        {"all rules hold", good, {true, 2, true, 1234, std::string(64, 'a')}, ""},
        {"any track count, no fingerprint", good, {false, 0, false, 0, ""}, ""},
        {"no table of contents wins over everything",
         with([](DiscIdentity& d) { d.toc_available = false; d.mounts_cue = false; }),
         {true, 5, true, 1, "x"}, "Disc TOC could not be opened for netplay."},
        {"bare image", with([](DiscIdentity& d) { d.mounts_cue = false; }), {true, 5, false, 0, ""},
         "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump."},
        {"fell back", with([](DiscIdentity& d) { d.fell_back = true; }), {true, 0, false, 0, ""},
         "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump."},
        {"track count", good, {false, 3, true, 1, ""},
         "Disc has 2 track(s); netplay requires 3 (use the supported multi-track .cue dump)."},
        {"lead-out", good, {false, 2, true, 1235, ""}, "Disc lead-out LBA 1234 != required 1235."},
        {"fingerprint differing in case", good, {false, 0, false, 0, std::string(64, 'A')},
         "Disc TOC fingerprint does not match this build's required dump."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DiscIdentity id = c.id;
        id.netplay_ok = false;
        // Left over as if from an earlier check, so a passing row also proves that the old message
        // is cleared.
        id.netplay_message = "stale";
        apply_netplay_disc_expect(id, c.expect);
        EXPECT_EQ(id.netplay_ok, std::string(c.message).empty());
        EXPECT_EQ(id.netplay_message, c.message);
    }

    // identify_disc runs the check last, also when the image could not be opened.
    TempDir dir;
    // The default expectation is enough here, because a missing table of contents fails before any
    // of its fields matter.
    const DiscIdentity missing = identify_disc(dir / "gone.bin", "", 0, false, false, NetplayDiscExpect{});
    EXPECT_FALSE(missing.netplay_ok);
    EXPECT_EQ(missing.netplay_message, "Disc TOC could not be opened for netplay.");
}

} // namespace
