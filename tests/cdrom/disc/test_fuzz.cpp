// Damaged and random inputs: nothing may crash, hang or read out of bounds (run these under the
// sanitizer build too).
#include <gtest/gtest.h>

#include <random>

#include "cdrom/cue_sheet.h"
#include "cdrom/disc_identity.h"
#include "cdrom/disc_path.h"
#include "cdrom/iso_reader.h"
#include "disc_fixtures.h"

using namespace disc_test;

namespace {

// Sends one path through opening, listing, reading, lookup, subchannel and identification. Results
// are mostly ignored, because with damaged input either success or failure is acceptable; what
// counts is that the calls return.
void exercise(const fs::path& path)
{
    PS1::ISOReader r;
    if (r.Open(path.string())) {
        for (const PS1::ISOFileEntry& e : r.ListFiles("")) {
            // A damaged record can claim a size of almost 4 GiB, so the buffer stops at 64 KiB.
            // ReadFile gets the buffer's real size as its limit and must keep to it whatever the
            // record says.
            std::vector<uint8_t> buf(std::min<uint32_t>(e.size, 1u << 16));
            r.ReadFile(e.name, buf.data(), buf.size());
            if (e.is_directory) {
                r.ListFiles(e.name);
            }
        }
        PS1::ISOFileEntry e;
        r.FindFile("SYSTEM.CNF", e);
        uint8_t q[12];
        bool valid = false;
        r.ReadSubChannelQ(r.GetSectorCount() / 2, q, &valid);
    }
    // Runs even if Open failed, so that identification also meets files the reader rejects.
    KestravinV4::identify_disc(path, "ABCD-12345", 0, true, true, KestravinV4::NetplayDiscExpect{});
}

TEST(DiscFuzz, RandomAndMutatedCueSheets)
{
    // Valid lines mixed with broken ones: unclosed and empty names, negative values, and numbers
    // that overflow. 99999999999 does not fit in 32 bits, and 2147483647 minutes fit only until
    // they are turned into seconds or frames.
    static const char* const kLines[] = {
        "FILE \"a.bin\" BINARY", "FILE a.bin BINARY", "FILE \"", "FILE \"\"", "FILE", "TRACK 01 MODE2/2352",
        "TRACK 99999999999 AUDIO", "TRACK -5 AUDIO", "INDEX 01 00:00:00", "INDEX 00 99999:99:99",
        "INDEX 01 -1:-1:-1", "INDEX 01 2147483647:59:74", "INDEX 1 1:2:3", "  file \"A.BIN\" binary",
        "REM x", "\r", "FILE \"..\" BINARY", "FILE \"/\" BINARY", "FILE \"a.bin\" WAVE",
    };
    TempDir dir;
    // Gives the sheets that name a.bin something real to mount, so some rounds get past parsing.
    write_bytes(dir / "a.bin", raw_sectors(20));
    // A fixed seed gives the same sequence on every run, so a failing round can be repeated.
    std::mt19937 rng(1234);
    for (int round = 0; round < 300; ++round) {
        std::string sheet;
        const int lines = static_cast<int>(rng() % 12);
        for (int i = 0; i < lines; ++i) {
            // About one line in four is up to 79 random bytes, which may include zeros and line
            // breaks.
            if (rng() % 4 == 0) {
                const int n = static_cast<int>(rng() % 80);
                for (int k = 0; k < n; ++k) {
                    sheet += static_cast<char>(rng());
                }
            } else {
                sheet += kLines[rng() % std::size(kLines)];
            }
            sheet += (rng() % 2) ? "\n" : "\r\n";
        }
        write_file(dir / "disc.cue", sheet);
        const KestravinV4::CueSheet parsed = KestravinV4::parse_cue_sheet(dir / "disc.cue");
        // A track's file index must be valid even if its TRACK line came before any FILE line,
        // since users index the file list with it.
        for (const KestravinV4::CueTrack& t : parsed.tracks) {
            ASSERT_LT(t.file_index, parsed.files.size());
        }
        // Must also cope with a sheet that has no files.
        parsed.data_file_index();
        KestravinV4::resolve_disc_path(dir / "disc.cue");
        exercise(dir / "disc.cue");
    }
}

TEST(DiscFuzz, TruncatedImages)
{
    std::vector<mkdisc::VolumeFile> files = {
        {"SYSTEM.CNF", text_bytes("BOOT = cdrom:\\ABCD_123.45;1")},
        {"MOVIE/INTRO.STR", pattern(9000, 1)},
        {"MAIN.EXE", pattern(5000, 2)},
    };
    const mkdisc::Volume volume = make_volume(files);
    const std::vector<uint8_t> images[] = {raw_image(volume), user_image(volume)};
    TempDir dir;
    for (const std::vector<uint8_t>& full : images) {
        // Steps grow with the size: 0, 1, 2, 3, 5, 7, 10, 14, 19 and so on. Tiny files are covered
        // closely and large ones in few rounds.
        for (size_t size = 0; size <= full.size(); size += 1 + size / 3) {
            write_bytes(dir / "disc.img", std::vector<uint8_t>(full.begin(), full.begin() + size));
            exercise(dir / "disc.img");
        }
    }
}

TEST(DiscFuzz, RandomlyDamagedDescriptorsAndDirectories)
{
    const mkdisc::Volume volume = make_volume({
        {"SYSTEM.CNF", text_bytes("BOOT = cdrom:\\ABCD_123.45;1")},
        {"MOVIE/INTRO.STR", pattern(3000, 1)},
        {"DATA/A.DAT", pattern(10, 2)},
        {"DATA/B.DAT", pattern(4000, 3)},
    });
    const std::vector<uint8_t> clean = user_image(volume);
    std::mt19937 rng(99);
    TempDir dir;
    for (int round = 0; round < 300; ++round) {
        // Starts from the undamaged image, so hits do not add up from round to round.
        std::vector<uint8_t> img = clean;
        // Damage the descriptor, the path tables and the directories, where sizes and lengths live.
        const int hits = 1 + static_cast<int>(rng() % 16);
        for (int i = 0; i < hits; ++i) {
            // Picks a byte in sectors 16 to 25, so the image needs at least 26 sectors for the
            // write to stay inside the vector.
            const size_t at = 16 * 2048 + rng() % (10 * 2048);
            img[at] = (rng() % 3 == 0) ? 0xFF : static_cast<uint8_t>(rng());
        }
        write_bytes(dir / "disc.iso", img);
        exercise(dir / "disc.iso");
    }
}

TEST(DiscFuzz, RandomBytesAsImages)
{
    std::mt19937 rng(7);
    TempDir dir;
    for (int round = 0; round < 40; ++round) {
        // Sizes run from 0 to 112,895 bytes and are seldom a whole number of sectors.
        const size_t size = rng() % (48 * 2352);
        write_bytes(dir / "noise.bin", pattern(size, static_cast<uint32_t>(rng())));
        exercise(dir / "noise.bin");
    }
}

} // namespace
