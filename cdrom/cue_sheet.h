// Cue sheets: the data files a sheet names and where its tracks start inside them.
// The parser reports everything through its result and never logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace KestravinV4 {

struct CueFileRef {
    std::string name;               // as the FILE line wrote it, without quotes
    std::filesystem::path path;     // resolved against the sheet's folder
    bool is_binary = false;         // type token BINARY, any case
    bool escapes = false;           // a relative name that leads out of the sheet's folder, by ".."
                                    // ("../x.bin") or through a symbolic link on the way
    bool exists = false;            // path names a regular file (not a directory, device or FIFO);
                                    // always false for a name that escapes
};

struct CueTrack {
    int32_t number = 0;
    bool audio = false;
    size_t file_index = 0;          // into CueSheet::files
    int32_t index1 = 0;             // frames from the start of that file
    uint32_t index0 = 0;            // 0 when the track has no INDEX 00
    bool has_index0 = false;
};

// A CD holds at most 99 tracks; a sheet that lists more is no disc.
inline constexpr size_t kCueMaxTracks = 99;

struct CueSheet {
    bool ok = false;                // the sheet could be opened; false means both lists are empty
    bool too_many_tracks = false;   // more than kCueMaxTracks tracks: reading stopped there
    std::vector<CueFileRef> files;
    std::vector<CueTrack> tracks;

    // Opened, not cut short, names at least one file, and every file is BINARY and present. The
    // tracks play no other part.
    bool usable() const;
    bool has_non_binary_file() const;
    // The first file whose name climbs out of the sheet's folder; nullptr when none does.
    const CueFileRef* escaping_file() const;
    // File of the first data track whose file index is in range; 0 when there is none.
    size_t data_file_index() const;
};

CueSheet parse_cue_sheet(const std::filesystem::path& sheet_path);

// Why a sheet with a file outside its folder is refused, naming the sheet and that file.
std::string cue_escape_message(const std::filesystem::path& sheet_path, const CueFileRef& file);
// Why a sheet with too many tracks is refused, naming the sheet.
std::string cue_track_limit_message(const std::filesystem::path& sheet_path);

// Backslashes become slashes; a name with drive and root stays absolute, anything else is joined
// to the sheet's folder. When the result does not exist, the last component is looked up in its
// folder without regard to ASCII case.
std::filesystem::path resolve_cue_relative_file(const std::filesystem::path& sheet_folder,
                                                const std::string& name);

// True when the path's final extension (dot included) equals `ext` without regard to ASCII case.
bool path_has_extension_ci(const std::filesystem::path& path, const char* ext);

// ASCII letters only; every other byte stays as it is.
char ascii_upper(char c);
std::string ascii_upper(std::string s);
bool ascii_equal_ci(const std::string& a, const std::string& b);

// Only regular files count as present: a FIFO would block the opener for ever and a device or a
// directory is no disc image. False when the path cannot be examined.
bool names_regular_file(const std::filesystem::path& p);

} // namespace KestravinV4
