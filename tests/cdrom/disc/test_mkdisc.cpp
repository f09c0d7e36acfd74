/*
 * Checks disc images built by the mkdisc code from two sides: a bit-by-bit EDC and ECC checker
 * kept in this file, and ISOReader reading the image back. The small helpers at the top feed
 * `ecc_ok` and `expect_valid_mode2_form1`, which take raw 2352-byte sectors. Some tests use the
 * prebuilt disc at `TEST_DISC_CUE`, others build a volume or disc in memory or in a temporary
 * directory. The checker is itself tested on damaged sectors, so that its approval of a good image
 * carries weight.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "cdrom/iso_reader.h"
#include "disc_fixtures.h"
#include "tools/mkdisc/disc_image.h"
#include "tools/mkdisc/xa_encoder.h"

using namespace disc_test;
using PS1::ISOReader;

namespace {

// ---- An independent check of the sector encoding, written from ECMA-130 ----

// EDC: CRC over bytes 16..2071 of a Mode 2 Form 1 sector, polynomial
// x^32 + x^31 + x^16 + x^15 + x^4 + x^3 + x + 1, least significant bit first, one bit at a time.
uint32_t edc_bitwise(const uint8_t* p, size_t n)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            const uint32_t in = (p[i] >> bit) & 1;
            // Both the data and the register move lowest bit first, so the constant is the
            // polynomial with its bits mirrored and its x^32 term implied. Starting at zero with
            // no final inversion means a run of zero bytes gives an EDC of zero.
            const uint32_t out = crc & 1;
            crc >>= 1;
            if (in ^ out) {
                crc ^= 0xD8018001u;
            }
        }
    }
    return crc;
}

// GF(2^8) with the field polynomial x^8 + x^4 + x^3 + x^2 + 1, by shift and add.
uint8_t gf_mul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b) {
        if (b & 1) {
            r ^= a;
        }
        // Doubles `a` in the field. A set top bit would become x^8, so it is folded back with
        // 0x1D: 0x80 shifts to 0x100, and the cast leaves 0x1D.
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
        b >>= 1;
    }
    return r;
}

// Returns alpha^e with alpha = 2, by repeated doubling. An exponent of 0 gives 1, and 8 gives
// 0x1D, the first power that wraps. A negative exponent would also give 1.
uint8_t gf_pow_alpha(int e)
{
    uint8_t r = 1;
    for (int i = 0; i < e; ++i) {
        r = gf_mul(r, 2);
    }
    return r;
}

// A codeword of length n is valid when both syndromes vanish: sum v_i = 0 and
// sum alpha^(n-1-i) v_i = 0.
bool codeword_ok(const std::vector<uint8_t>& v)
{
    uint8_t s0 = 0;
    uint8_t s1 = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        s0 ^= v[i];
        // The weights fall towards the end of the codeword: in a 26-byte one the first byte is
        // multiplied by alpha^25 and the last by 1. The parity bytes must therefore come last, in
        // their stored order.
        s1 ^= gf_mul(gf_pow_alpha(static_cast<int>(v.size() - 1 - i)), v[i]);
    }
    return s0 == 0 && s1 == 0;
}

// P and Q codewords of a Mode 2 sector (address header counted as zero). The 2340 bytes from
// byte 12 are 1170 16-bit words; each codeword lives in one byte plane.
bool ecc_ok(const uint8_t* sector)
{
    // Works on a copy, because the four header bytes are zeroed before checking and the caller's
    // sector must stay as it was.
    std::vector<uint8_t> s(sector, sector + 2352);
    std::memset(s.data() + 12, 0, 4);
    auto word = [&](int index, int plane) { return s[12 + 2 * index + plane]; };
    for (int plane = 0; plane < 2; ++plane) {
        for (int column = 0; column < 43; ++column) {
            std::vector<uint8_t> v;
            for (int row = 0; row < 26; ++row) {
                // P codewords run down the columns of a 26-row, 43-column grid. Rows 0 to 23 are
                // data and rows 24 and 25 are parity, so the grid covers words 0 to 1117.
                v.push_back(word(43 * row + column, plane));
            }
            if (!codeword_ok(v)) {
                return false;
            }
        }
        for (int diagonal = 0; diagonal < 26; ++diagonal) {
            std::vector<uint8_t> v;
            for (int m = 0; m < 43; ++m) {
                // Q codewords run diagonally: each step goes one row down and one column right,
                // hence 44, and the modulo wraps from the bottom of the grid to the top. Diagonal
                // 25 starts at word 1075 and next takes 1119 % 1118 = 1. The P parity words are
                // covered too.
                v.push_back(word((44 * m + 43 * diagonal) % 1118, plane));
            }
            // The two Q parity words lie beyond the grid, 26 words apart: diagonal 0 uses words
            // 1118 and 1144, and diagonal 25 ends at 1169, the last word of the sector.
            v.push_back(word(1118 + diagonal, plane));
            v.push_back(word(1144 + diagonal, plane));
            if (!codeword_ok(v)) {
                return false;
            }
        }
    }
    return true;
}

// Packs two decimal digits into one byte, so 59 becomes 0x59. Valid for values below 100.
uint8_t bcd(uint32_t v)
{
    return static_cast<uint8_t>((v / 10) * 16 + v % 10);
}

void expect_valid_mode2_form1(const uint8_t* s, uint32_t lba)
{
    static const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    EXPECT_EQ(0, std::memcmp(s, sync, 12)) << lba;
    // Sector addresses count from 150 frames, two seconds, before LBA 0. LBA 16 is frame 166,
    // which the header stores as 00:02:16.
    const uint32_t frames = lba + 150;
    EXPECT_EQ(s[12], bcd(frames / 4500)) << lba;
    EXPECT_EQ(s[13], bcd((frames / 75) % 60)) << lba;
    EXPECT_EQ(s[14], bcd(frames % 75)) << lba;
    EXPECT_EQ(s[15], 2) << lba;
    EXPECT_EQ(0, std::memcmp(s + 16, s + 20, 4)) << "subheader copies differ at " << lba;
    EXPECT_EQ(s[18] & 0x20, 0) << "form 2 bit set at " << lba;
    const uint32_t stored = uint32_t{s[2072]} | uint32_t{s[2073]} << 8 | uint32_t{s[2074]} << 16 |
                            uint32_t{s[2075]} << 24;
    // The EDC covers the 8 subheader bytes and 2048 data bytes, ending just before its own place
    // at 2072.
    EXPECT_EQ(stored, edc_bitwise(s + 16, 2056)) << lba;
    EXPECT_TRUE(ecc_ok(s)) << lba;
}

fs::path disc_bin()
{
    fs::path bin = TEST_DISC_CUE;
    bin.replace_extension(".bin");
    return bin;
}

TEST(Mkdisc, CheckerRejectsDamagedSectors)
{
    const std::vector<uint8_t> good = raw_sectors(1);
    ASSERT_TRUE(ecc_ok(good.data()));
    // One offset for each region: header, first data byte, mid-data, last EDC byte, first P parity
    // byte, Q parity, and the last byte of the sector. Each flip is made on a fresh copy, so one
    // damaged byte has to be enough.
    for (size_t at : {size_t{12}, size_t{24}, size_t{1000}, size_t{2075}, size_t{2076}, size_t{2300}, size_t{2351}}) {
        std::vector<uint8_t> bad = good;
        bad[at] ^= 0x10;
        // The address header is outside the parity of a Mode 2 sector.
        EXPECT_EQ(ecc_ok(bad.data()), at == 12) << at;
    }
}

TEST(Mkdisc, EverySectorOfTheDataTrackCarriesValidEdcAndEcc)
{
    const std::vector<uint8_t> bin = read_bytes(disc_bin());
    ASSERT_EQ(bin.size() % 2352, 0u);
    ISOReader r;
    ASSERT_TRUE(r.Open(TEST_DISC_CUE));
    // The data track starts at LBA 0 and ends where the pregap of track 2 begins, so that LBA
    // doubles as its sector count.
    const uint32_t data_sectors = r.TrackPregapLBA(2);
    ASSERT_GT(data_sectors, 20u);
    for (uint32_t lba = 0; lba < data_sectors; ++lba) {
        expect_valid_mode2_form1(bin.data() + size_t{lba} * 2352, lba);
    }
    // The last sector of every file ends a record and the file.
    PS1::ISOFileEntry e;
    ASSERT_TRUE(r.FindFile("MOVIE/INTRO.STR", e));
    const uint8_t* last = bin.data() + size_t{e.lba + 2} * 2352;
    EXPECT_EQ(last[18] & 0x81, 0x81);
}

TEST(Mkdisc, ReaderGetsBackExactlyWhatWentIn)
{
    const fs::path src = TEST_DISC_SOURCES;
    const std::vector<uint8_t> bin = read_bytes(disc_bin());
    ISOReader r;
    ASSERT_TRUE(r.Open(TEST_DISC_CUE));

    EXPECT_EQ(r.GetVolumeID(), "KESTRAVIN_TEST");
    EXPECT_EQ(r.GetSectorCount(), bin.size() / 2352);
    uint8_t raw[2352];
    for (uint32_t lba = 0; lba < r.GetSectorCount(); ++lba) {
        ASSERT_TRUE(r.ReadRawSector(lba, raw)) << lba;
        ASSERT_EQ(0, std::memcmp(raw, bin.data() + size_t{lba} * 2352, 2352)) << lba;
    }

    const struct {
        const char* disc_path;
        const char* source;
    } files[] = {
        {"SLES_000.00", "game.exe"},
        {"MOVIE/INTRO.STR", "intro.str"},
        {"DATA/LEVEL1.DAT", "level1.dat"},
    };
    for (const auto& f : files) {
        const std::vector<uint8_t> want = read_bytes(src / f.source);
        // The buffer has 100 bytes to spare, so a read that runs past the end of the file shows up
        // in the returned size instead of being cut off by the buffer.
        std::vector<uint8_t> got(want.size() + 100);
        ASSERT_EQ(r.ReadFile(f.disc_path, got.data(), got.size()), want.size()) << f.disc_path;
        got.resize(want.size());
        EXPECT_EQ(got, want) << f.disc_path;
    }
    char cnf[256] = {};
    const size_t n = r.ReadFile("SYSTEM.CNF", reinterpret_cast<uint8_t*>(cnf), sizeof(cnf) - 1);
    EXPECT_EQ(std::string(cnf, n), "BOOT = cdrom:\\SLES_000.00;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n");

    // The audio track: two seconds of silence, then the PCM padded with zeros to whole sectors.
    ASSERT_EQ(r.TrackCount(), 2u);
    EXPECT_TRUE(r.TrackIsAudio(2));
    EXPECT_EQ(r.TrackStartLBA(2), r.TrackPregapLBA(2) + 150);
    std::vector<uint8_t> pcm = read_bytes(src / "tone.pcm");
    // Rounds up to whole sectors: 2353 bytes become 4704, while an exact multiple is unchanged.
    pcm.resize((pcm.size() + 2351) / 2352 * 2352, 0);
    EXPECT_EQ(r.GetSectorCount(), r.TrackStartLBA(2) + pcm.size() / 2352);
    const size_t audio_at = size_t{r.TrackStartLBA(2)} * 2352;
    // Compares through to the end of the image, so extra bytes after the tone fail as well.
    EXPECT_EQ(std::vector<uint8_t>(bin.begin() + audio_at, bin.end()), pcm);
    const size_t pregap_at = size_t{r.TrackPregapLBA(2)} * 2352;
    EXPECT_TRUE(std::all_of(bin.begin() + pregap_at, bin.begin() + audio_at, [](uint8_t b) { return b == 0; }));
}

TEST(Mkdisc, RefusesNamesTheDiscCannotHold)
{
    const struct {
        const char* path;
        bool ok;
    } cases[] = {
        {"GOOD.DAT", true},       {"DIR/SUB/DEEP.DAT", true}, {"BAD;NAME", false},
        {"SPACE NAME", false},    {"", false},                {"DIR.X/FILE", false},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ12345", false},
    };
    for (const auto& c : cases) {
        mkdisc::VolumeSpec spec;
        // The contents are the same valid three bytes each time, leaving the path as the only
        // reason to refuse.
        spec.files = {{c.path, {1, 2, 3}}};
        mkdisc::Volume v;
        std::string error;
        EXPECT_EQ(mkdisc::build_volume(spec, v, error), c.ok) << c.path;
        EXPECT_EQ(error.empty(), c.ok) << c.path;
    }
    mkdisc::VolumeSpec twice;
    // The contents differ but the path is the same, so the repeated path alone must cause the
    // refusal.
    twice.files = {{"A/B.DAT", {1}}, {"A/B.DAT", {2}}};
    mkdisc::Volume v;
    std::string error;
    EXPECT_FALSE(mkdisc::build_volume(twice, v, error));
}

TEST(Mkdisc, LargeDirectoriesSpanSectorsAndStayReadable)
{
    // Enough entries that the root directory needs several sectors.
    std::vector<mkdisc::VolumeFile> files;
    // Each record takes at least 48 bytes: 33 fixed, 14 for a name such as FILE0149.DAT;1, and one
    // pad byte. 150 of them need over 7200 bytes, well beyond one 2048-byte sector.
    for (int i = 0; i < 150; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "FILE%04d.DAT", i);
        files.push_back({name, pattern(100 + i, i)});
    }
    const mkdisc::Volume volume = make_volume(files);
    TempDir dir;
    write_bytes(dir / "many.bin", raw_image(volume));
    ISOReader r;
    ASSERT_TRUE(r.Open((dir / "many.bin").string()));
    EXPECT_GT(r.GetRootDirectory().second, 2048u);
    EXPECT_EQ(r.ListFiles("").size(), 150u);
    std::vector<uint8_t> buf(300);
    // The last file is the one that depends on reading the later directory sectors. Its size is
    // 100 + 149 = 249, and the lower-case name without a version must still match.
    ASSERT_EQ(r.ReadFile("file0149.dat", buf.data(), buf.size()), 249u);
    buf.resize(249);
    EXPECT_EQ(buf, pattern(249, 149));
}

// Form 2 sectors of a file: subheader (file, channel, submode, coding) twice, data, EDC space.
std::vector<uint8_t> form2_file(uint32_t sectors, uint8_t submode = 0x20)
{
    std::vector<uint8_t> f(sectors * mkdisc::kForm2FileSector);
    for (uint32_t k = 0; k < sectors; ++k) {
        uint8_t* s = f.data() + k * mkdisc::kForm2FileSector;
        // The file number 7 is looked for again in the directory record, and the channel varies by
        // sector so that swapped sectors are noticed. The EDC space stays zero, so a correct EDC
        // on the disc has to come from the writer.
        const uint8_t sub[4] = {7, static_cast<uint8_t>(k), submode, 0};
        std::memcpy(s, sub, 4);
        std::memcpy(s + 4, sub, 4);
        for (size_t i = 8; i < 8 + mkdisc::kForm2Data; ++i) {
            s[i] = static_cast<uint8_t>(i * 7 + k);
        }
    }
    return f;
}

TEST(Mkdisc, Form2FilesKeepTheirSubheadersGetTheirEdcAndAnXaRecord)
{
    const std::vector<uint8_t> xa = form2_file(5);
    mkdisc::DiscSpec spec;
    // The Form 2 file sits between two ordinary ones, so a wrong sector count or form setting
    // would disturb a neighbour.
    spec.volume.files = {{"DATA/A.DAT", pattern(3000, 1)}, {"DATA/MUSIC.XA", xa, true}, {"DATA/Z.DAT", pattern(100, 2)}};
    TempDir dir;
    const fs::path cue = dir / "xa.cue";
    std::string error;
    ASSERT_TRUE(mkdisc::write_disc(spec, cue, error)) << error;
    const std::vector<uint8_t> bin = read_bytes(dir / "xa.bin");

    ISOReader r;
    ASSERT_TRUE(r.Open(cue.string()));
    PS1::ISOFileEntry e;
    ASSERT_TRUE(r.FindFile("DATA/MUSIC.XA", e));
    // The directory counts 2048 bytes per sector even for Form 2, giving 10240 here, although each
    // sector carries more data.
    EXPECT_EQ(e.size, 5u * 2048u);
    for (uint32_t k = 0; k < 5; ++k) {
        const uint8_t* s = bin.data() + size_t{e.lba + k} * 2352;
        EXPECT_EQ(s[15], 2) << k;
        EXPECT_EQ(s[14], bcd((e.lba + k + 150) % 75)) << k;
        EXPECT_EQ(0, std::memcmp(s + 16, xa.data() + k * mkdisc::kForm2FileSector, 8 + mkdisc::kForm2Data)) << k;
        const uint32_t stored = uint32_t{s[2348]} | uint32_t{s[2349]} << 8 | uint32_t{s[2350]} << 16 |
                                uint32_t{s[2351]} << 24;
        EXPECT_EQ(stored, edc_bitwise(s + 16, 8 + mkdisc::kForm2Data)) << k;
    }
    // The files around it are Form 1 and read back as they went in.
    for (const char* name : {"DATA/A.DAT", "DATA/Z.DAT"}) {
        PS1::ISOFileEntry f;
        ASSERT_TRUE(r.FindFile(name, f));
        expect_valid_mode2_form1(bin.data() + size_t{f.lba} * 2352, f.lba);
    }
    std::vector<uint8_t> z(200);
    ASSERT_EQ(r.ReadFile("DATA/Z.DAT", z.data(), z.size()), 100u);
    z.resize(100);
    EXPECT_EQ(z, pattern(100, 2));

    // Its directory record ends in the XA system-use area: Form 2, interleaved, readable, "XA",
    // the file number of its sectors.
    const std::string id = "MUSIC.XA;1";
    // Zero means not found; it cannot be a real position, since the image begins with a sync
    // pattern. The search covers the user data of the sectors before the file, where its directory
    // lies.
    size_t at = 0;
    for (size_t lba = 0; lba < e.lba && at == 0; ++lba) {
        const uint8_t* user = bin.data() + lba * 2352 + 24;
        const uint8_t* hit = std::search(user, user + 2048, id.begin(), id.end());
        if (hit != user + 2048) {
            // The identifier starts at byte 33 of a directory record, so stepping back 33 lands on
            // the length byte.
            at = static_cast<size_t>(hit - bin.data()) - 33;
        }
    }
    ASSERT_NE(at, 0u);
    const uint8_t* record = bin.data() + at;
    const uint8_t* su = record + record[0] - 14;
    // 33 + 10 + 1 + 14 = 58. The single byte pads an identifier of even length, and the last 14
    // bytes are the XA area.
    EXPECT_EQ(record[0], 33 + id.size() + 1 + 14);
    // The attributes are big-endian: 0x2000 for interleaved, 0x1000 for Form 2, and 0x0555 for the
    // permissions.
    EXPECT_EQ(su[4] << 8 | su[5], 0x3555);
    EXPECT_EQ(su[6], 'X');
    EXPECT_EQ(su[7], 'A');
    EXPECT_EQ(su[8], 7);
}

TEST(Mkdisc, RefusesForm2FilesThatAreNotWholeMarkedSectors)
{
    std::vector<uint8_t> unmarked = form2_file(3);
    // Both submode copies change together, so they still agree and only the missing Form 2 bit is
    // wrong. It is the third sector, so checking the first one is not enough.
    unmarked[2 * mkdisc::kForm2FileSector + 2] = 0x08;
    unmarked[2 * mkdisc::kForm2FileSector + 6] = 0x08;
    std::vector<uint8_t> copies_differ = form2_file(2);
    copies_differ[4] = 9;
    std::vector<uint8_t> short_by_one = form2_file(2);
    short_by_one.pop_back();
    const struct {
        const char* what;
        std::vector<uint8_t> data;
    } cases[] = {
        {"empty", {}},
        {"not whole sectors", short_by_one},
        {"a sector without the Form 2 bit", unmarked},
        {"subheader copies that differ", copies_differ},
    };
    for (const auto& c : cases) {
        mkdisc::VolumeSpec spec;
        spec.files = {{"STREAM.XA", c.data, true}};
        mkdisc::Volume v;
        std::string error;
        EXPECT_FALSE(mkdisc::build_volume(spec, v, error)) << c.what;
        // The message must name the offending file, not merely report a failure.
        EXPECT_NE(error.find("STREAM.XA"), std::string::npos) << c.what;
    }
}

}  // namespace
