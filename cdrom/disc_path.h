// Resolution of the one file a player names into the image to mount and the file holding the
// data track, preferring a complete cue sheet so that CD audio tracks are present.
#pragma once

#include <filesystem>
#include <string>

namespace KestravinV4 {

struct DiscPathResolution {
    std::filesystem::path requested_path;   // made absolute when possible
    std::filesystem::path mount_path;
    std::filesystem::path data_path;
    bool mounts_cue = false;                // mount_path is a usable cue sheet
    bool redirected = false;                // a raw file was given; its cue sheet is mounted
    bool fell_back = false;                 // an unusable cue sheet was replaced by a raw file
    bool refused = false;                   // a cue sheet naming a file outside its folder: nothing is opened
    std::string note;                       // for the player; empty when there is nothing to say
};

// Reads the file system and any cue sheets it meets; changes nothing and never fails.
DiscPathResolution resolve_disc_path(const std::filesystem::path& path);

} // namespace KestravinV4
