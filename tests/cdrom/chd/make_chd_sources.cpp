// Writes the cue/bin images that the CHD fixtures are compressed from (by chdman, at build time):
//
//   vaudio   track 1 MODE2/2352, 1000 sectors: an ISO volume, then sectors of text and a run of
//            noise; track 2 AUDIO, 500 sectors: INDEX 00 at 1000 (150 silent), INDEX 01 at 1150,
//            tones with a run of white noise that no codec can shrink
//   odd      the same with 1001 data sectors, so the audio track's frames start on a padded frame
//   mode1    one MODE1/2352 track of 200 sectors with their EDC and parity
//
//   make_chd_sources <output folder>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cdrom/cd_ecc.h"
#include "tools/mkdisc/cd_sector.h"
#include "tools/mkdisc/disc_image.h"
#include "tools/mkdisc/iso_volume.h"

namespace fs = std::filesystem;

namespace {

// Two seconds at 75 sectors a second.
constexpr uint32_t kPregap = 150;
constexpr uint32_t kAudioSectors = 500;    // pregap included
constexpr uint32_t kMode1Sectors = 200;

// The fixed start makes every run write the same bytes. The state is shared by all images, so
// changing how much noise one draws changes those written after it.
uint32_t s_seed = 12345;

uint8_t noise()
{
    // Wraps modulo 2^32. The result comes from bits 16 to 23 because the low bits of such a
    // generator repeat quickly; bit 0 merely alternates.
    s_seed = s_seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(s_seed >> 16);
}

std::vector<uint8_t> text_user_data(uint32_t lba)
{
    std::string text;
    while (text.size() < mkdisc::kUserData) {
        text += "KESTRAVIN CHD SECTOR " + std::to_string(lba) + " LINE " + std::to_string(text.size() / 40) + "\n";
    }
    return std::vector<uint8_t>(text.begin(), text.begin() + mkdisc::kUserData);
}

std::string cue_time(uint32_t frames)
{
    char text[16];
    // 75 frames make a second and 4500 a minute: 1150 gives 00:15:25.
    std::snprintf(text, sizeof(text), "%02u:%02u:%02u", frames / 4500, (frames / 75) % 60, frames % 75);
    return text;
}

bool write(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file that could not be opened leaves the stream failed, so this returns false for it too.
    return static_cast<bool>(out);
}

bool write(const fs::path& path, const std::string& text)
{
    return write(path, std::vector<uint8_t>(text.begin(), text.end()));
}

bool two_track_disc(const fs::path& dir, const std::string& name, uint32_t data_sectors)
{
    mkdisc::VolumeSpec spec;
    spec.volume_id = "KESTRAVIN_CHD";
    const std::string cnf = mkdisc::system_cnf_text("SLUS_123.45");
    spec.files.push_back({"SYSTEM.CNF", std::vector<uint8_t>(cnf.begin(), cnf.end())});
    spec.files.push_back({"SLUS_123.45", text_user_data(7)});
    mkdisc::Volume volume;
    std::string error;
    if (!mkdisc::build_volume(spec, volume, error)) {
        std::fprintf(stderr, "make_chd_sources: %s\n", error.c_str());
        return false;
    }
    std::vector<uint8_t> bin = mkdisc::encode_data_track(volume);
    // Fills up from the end of the volume. The volume must not be longer than data_sectors, since
    // the cue sheet places track 2 by that number.
    for (uint32_t lba = volume.sector_count; lba < data_sectors; ++lba) {
        std::vector<uint8_t> user = text_user_data(lba);
        if (lba >= 600 && lba < 620) {
            for (uint8_t& b : user) {
                b = noise();
            }
        }
        uint8_t sector[mkdisc::kRawSector];
        // Encoded after the noise is put in, so the noisy sectors 600 to 619 are still valid Form
        // 1 sectors.
        mkdisc::cd_encode_mode2_form1(lba, user.data(), mkdisc::kSubmodeData, sector);
        bin.insert(bin.end(), sector, sector + sizeof(sector));
    }

    bin.resize(bin.size() + size_t{kPregap} * mkdisc::kRawSector, 0);
    // Four bytes a stereo pair: 350 * 2352 / 4 = 205800 pairs.
    const uint32_t samples = (kAudioSectors - kPregap) * mkdisc::kRawSector / 4;
    for (uint32_t i = 0; i < samples; ++i) {
        // A sector holds 588 pairs, so the noise covers 24 whole sectors, 100 to 123 counted from
        // INDEX 01.
        const bool noisy = i >= 588 * 100 && i < 588 * 124;
        for (int channel = 0; channel < 2; ++channel) {
            int16_t v;
            if (noisy) {
                v = static_cast<int16_t>(noise() | noise() << 8);
            } else {
                // The left tone climbs while the right stays at 660 Hz, so the channels differ. As
                // hz is multiplied by i, the pitch heard rises by i / 200, from 440 to about 1469
                // Hz at the end.
                const double hz = channel == 0 ? 440.0 + i / 400.0 : 660.0;
                v = static_cast<int16_t>(9000.0 * std::sin(2.0 * M_PI * hz * i / 44100.0) + (noise() & 7));
            }
            // Low byte first, left before right, as raw CD audio is stored: 0x1234 becomes 34 12.
            bin.push_back(static_cast<uint8_t>(v));
            bin.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
        }
    }

    // Both tracks share one bin, so the times count from its start. With 1001 data sectors the
    // indexes are 00:13:26 and 00:15:26.
    const std::string cue = "FILE \"" + name + ".bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                            "  TRACK 02 AUDIO\n    INDEX 00 " + cue_time(data_sectors) +
                            "\n    INDEX 01 " + cue_time(data_sectors + kPregap) + "\n";
    return write(dir / (name + ".bin"), bin) && write(dir / (name + ".cue"), cue);
}

bool mode1_disc(const fs::path& dir)
{
    std::vector<uint8_t> bin;
    for (uint32_t lba = 0; lba < kMode1Sectors; ++lba) {
        uint8_t sector[mkdisc::kRawSector] = {};
        // Sync pattern: ten FF bytes between two zeros, which come from the zeroed array.
        std::memset(sector + 1, 0xFF, 10);
        mkdisc::cd_lba_to_bcd_msf(lba, sector + 12);
        sector[15] = 1;
        const std::vector<uint8_t> user = text_user_data(lba);
        std::memcpy(sector + 16, user.data(), user.size());
        // The EDC covers sync, header and user data, 2064 bytes, and follows them low byte first.
        const uint32_t edc = cd_edc(sector, 16 + mkdisc::kUserData);
        for (int i = 0; i < 4; ++i) {
            sector[2064 + i] = static_cast<uint8_t>(edc >> (8 * i));
        }
        // Must come last, because the parity also covers the header and the EDC.
        cd_ecc_generate(sector);
        bin.insert(bin.end(), sector, sector + sizeof(sector));
    }
    return write(dir / "mode1.bin", bin) &&
           write(dir / "mode1.cue", std::string("FILE \"mode1.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_chd_sources <output folder>\n");
        return 2;
    }
    const fs::path dir = argv[1];
    std::error_code ec;
    // An existing folder is no error, and a failure here shows up when the first image is written.
    fs::create_directories(dir, ec);
    // Stops at the first image that fails. The order matters for the bytes: "odd" carries on the
    // noise where "vaudio" left off.
    const bool ok = two_track_disc(dir, "vaudio", 1000) && two_track_disc(dir, "odd", 1001) && mode1_disc(dir);
    if (!ok) {
        std::fprintf(stderr, "make_chd_sources: cannot write the images in %s\n", dir.c_str());
    }
    return ok ? 0 : 1;
}
