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
    // A Mode 2 Form 2 file (XA audio, interleaved streams): `data` is whole sectors of
    // kForm2FileSector bytes, each with its subheader, marked Form 2. Its directory record says
    // so in the XA system-use area and gives its size as 2048 bytes a sector, as the console's
    // CD-ROM file calls expect.
    bool form2 = false;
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
    // Form 2 sectors: per sector 0 (Form 1, from user_data) or 1 + the index of its
    // kForm2FileSector bytes in form2_data.
    std::vector<uint32_t> form2_slot;
    std::vector<uint8_t> form2_data;
};

// Directory record attributes of the XA system-use area (big-endian in the record).
constexpr uint16_t kXaAttrReadExec = 0x0555;  // owner, group and world may read and execute
constexpr uint16_t kXaAttrForm1 = 0x0800;
constexpr uint16_t kXaAttrForm2 = 0x1000;
constexpr uint16_t kXaAttrInterleaved = 0x2000;

// False with a reason for names that ISO 9660 cannot hold or a file given twice.
bool build_volume(const VolumeSpec& spec, Volume& out, std::string& error);

} // namespace mkdisc
