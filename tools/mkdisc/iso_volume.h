// An ISO 9660 volume as 2048-byte sectors: system area, primary volume descriptor at sector 16,
// terminator, path tables, every directory and every file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mkdisc {

struct VolumeFile {
    std::string disc_path;      // "SYSTEM.CNF", "MOVIE/INTRO.STR"; directories are made as needed
    std::vector<uint8_t> data;
};

struct VolumeSpec {
    std::string system_id = "PLAYSTATION";
    std::string volume_id = "KESTRAVIN";
    std::vector<VolumeFile> files;
};

struct Volume {
    std::vector<uint8_t> user_data;     // sector_count x 2048 bytes
    std::vector<uint8_t> submodes;      // one per sector, for the Mode 2 subheader
    uint32_t sector_count = 0;
};

// False with a reason for names that ISO 9660 cannot hold or a file given twice.
bool build_volume(const VolumeSpec& spec, Volume& out, std::string& error);

} // namespace mkdisc
