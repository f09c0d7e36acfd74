// A console disc image: the ISO 9660 volume as Mode 2 Form 1 sectors, optionally followed by CD-DA
// tracks (each two seconds of silent pregap, then the PCM), in one .bin file with its cue sheet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/mkdisc/iso_volume.h"

namespace mkdisc {

constexpr uint32_t kAudioPregapSectors = 150;

struct DiscSpec {
    VolumeSpec volume;
    // One entry per CD-DA track, tracks 2, 3, ...: 16-bit stereo little-endian, 44.1 kHz; padded
    // to whole sectors, at least one.
    std::vector<std::vector<uint8_t>> audio_tracks;
};

// The volume's sectors as 2352-byte raw sectors, LBA 0 first.
std::vector<uint8_t> encode_data_track(const Volume& volume);

// The text of SYSTEM.CNF booting `boot_name` from the root directory.
std::string system_cnf_text(const std::string& boot_name);

// Writes `<cue stem>.bin` beside `cue_path` and then the sheet itself.
bool write_disc(const DiscSpec& spec, const std::filesystem::path& cue_path, std::string& error);

} // namespace mkdisc
