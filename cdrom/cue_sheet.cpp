/*
 * Parses a cue sheet's text into a list of files and a list of tracks, and finds the named files
 * on disk. parse_cue_sheet walks the lines with a small state: the latest FILE entry, the open
 * TRACK and a pending INDEX 00; INDEX 01 turns that state into a track. Each FILE line is
 * resolved, tested for leaving the sheet's folder and tested for existence while parsing, so the
 * CueSheet queries only read stored flags. Failures are reported through flags and fallback
 * values, and file system queries use error codes.
 */
#include "cdrom/cue_sheet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <system_error>

#include "platform/file_io.h"

namespace fs = std::filesystem;

namespace KestravinV4 {

namespace {

// A fixed set rather than isspace, so the result does not depend on the locale and negative char
// values are fine.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The token that starts at the first non-blank at or after `pos`; `pos` moves past it.
std::string next_token(const std::string& line, size_t& pos)
{
    while (pos < line.size() && is_blank(line[pos])) {
        ++pos;
    }
    const size_t start = pos;
    while (pos < line.size() && !is_blank(line[pos])) {
        ++pos;
    }
    return line.substr(start, pos - start);
}

// A relative name belongs beside the sheet: one that leads out of the sheet's folder ("../x", or
// a symbolic link inside the folder that points elsewhere) is treated as missing. Absolute names
// are the user's own choice and stay allowed. `real_folder` is the folder with its links resolved,
// empty when that failed (then nothing relative is trusted).
bool escapes_sheet_folder(const std::string& name, const fs::path& resolved, const fs::path& real_folder)
{
    // Backslashes count as separators on every platform, so "..\x" is seen as leading out.
    // resolve_cue_relative_file makes the same replacement, and the two must agree on what a name
    // means.
    std::string slashed = name;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const fs::path p(slashed);
    if (p.is_absolute()) {
        return false;
    }
    // Normalizing first means only the leading part needs a look: "a/../../x" becomes "../x" and
    // is refused, while "a/../x" becomes "x" and goes on to the link check.
    const fs::path normal = p.lexically_normal();
    if (!normal.empty() && *normal.begin() == "..") {
        return true;
    }
    std::error_code ec;
    // The weak form resolves links in the part of the path that exists and accepts a missing tail,
    // so an absent file can still be compared with the folder.
    const fs::path real = fs::weakly_canonical(resolved, ec);
    if (ec || real_folder.empty()) {
        return true;
    }
    // Compares whole path components, not characters: with the folder "/cd/game", the path
    // "/cd/game2/x" differs at the second name although its text starts the same.
    auto it = real.begin();
    for (const fs::path& part : real_folder) {
        if (it == real.end() || *it != part) {
            return true;
        }
        ++it;
    }
    return it == real.end();   // the folder itself is no file inside it
}

// Takes the line in its original case, because the name may be looked up on a case-sensitive file
// system. A quoted name may hold blanks, an unquoted one ends at the first blank; an empty or
// unclosed name adds no entry.
void parse_file_line(const std::string& line, size_t after_keyword, const fs::path& folder,
                     const fs::path& real_folder, CueSheet& sheet)
{
    std::string name;
    size_t pos = line.find('"', after_keyword);
    if (pos != std::string::npos) {
        const size_t close = line.find('"', pos + 1);
        if (close == std::string::npos || close == pos + 1) {
            return;
        }
        name = line.substr(pos + 1, close - pos - 1);
        pos = close + 1;
    } else {
        pos = after_keyword;
        name = next_token(line, pos);
        if (name.empty()) {
            return;
        }
    }
    const std::string type = next_token(line, pos);

    CueFileRef ref;
    ref.name = name;
    ref.is_binary = type.size() == 6 && ascii_equal_ci(type, "BINARY");
    ref.path = resolve_cue_relative_file(folder, name);
    ref.escapes = escapes_sheet_folder(name, ref.path, real_folder);
    // An escaping file counts as missing, so usable() refuses the sheet without testing `escapes`
    // itself.
    ref.exists = !ref.escapes && names_regular_file(ref.path);
    sheet.files.push_back(std::move(ref));
}

} // namespace

bool CueSheet::usable() const
{
    if (!ok || too_many_tracks || files.empty()) {
        return false;
    }
    return std::all_of(files.begin(), files.end(),
                       [](const CueFileRef& f) { return f.is_binary && f.exists; });
}

bool CueSheet::has_non_binary_file() const
{
    return std::any_of(files.begin(), files.end(), [](const CueFileRef& f) { return !f.is_binary; });
}

const CueFileRef* CueSheet::escaping_file() const
{
    const auto it = std::find_if(files.begin(), files.end(), [](const CueFileRef& f) { return f.escapes; });
    return it == files.end() ? nullptr : &*it;
}

// Falls back to 0 when no data track is found, also when there are no files at all, so the caller
// must know that `files` is not empty before indexing with it.
size_t CueSheet::data_file_index() const
{
    for (const CueTrack& t : tracks) {
        if (!t.audio && t.file_index < files.size()) {
            return t.file_index;
        }
    }
    return 0;
}

CueSheet parse_cue_sheet(const fs::path& sheet_path)
{
    CueSheet sheet;
    // A FIFO or device under a sheet's name would block or stream for ever; only files are read.
    std::string text;
    if (file_io_read_regular(sheet_path, FILE_IO_TEXT_MAX_BYTES, text) != FileReadResult::Ok) {
        return sheet;
    }
    std::istringstream in(text);
    // From here `ok` says only that the text was read; whether the sheet can be played from is for
    // usable() to decide.
    sheet.ok = true;
    const fs::path folder = sheet_path.parent_path();
    std::error_code ec;
    // A sheet named without a directory has an empty parent path, which stands for the current
    // folder.
    fs::path real_folder = fs::weakly_canonical(folder.empty() ? fs::path(".") : folder, ec);
    if (ec) {
        real_folder.clear();
    }

    // -1 means that no track is open; INDEX lines are then ignored.
    int32_t current_track = -1;
    bool track_audio = false;
    uint32_t pending_index0 = 0;
    bool pending_has_index0 = false;

    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Keywords are matched in this copy. Upper-casing keeps the length, so the offset `lead`
        // found here is also valid in `line`.
        const std::string upper = ascii_upper(line);

        size_t lead = 0;
        while (lead < upper.size() && is_blank(upper[lead])) {
            ++lead;
        }
        if (upper.compare(lead, 4, "FILE") == 0) {
            parse_file_line(line, lead + 4, folder, real_folder, sheet);
            // A new file closes the open track, so an INDEX line before the next TRACK cannot
            // attach to it.
            current_track = -1;
            pending_index0 = 0;
            pending_has_index0 = false;
            continue;
        }

        int number = 0;
        char mode[32] = {};
        // The width 31 leaves room in `mode` for the terminating zero. A TRACK line without a mode
        // does not match and leaves the state as it was.
        if (std::sscanf(upper.c_str(), " TRACK %d %31s", &number, mode) == 2) {
            current_track = number;
            track_audio = std::strstr(mode, "AUDIO") != nullptr;
            pending_index0 = 0;
            pending_has_index0 = false;
            continue;
        }

        int index = 0;
        int mm = 0;
        int ss = 0;
        int ff = 0;
        // All four numbers must be present. There are 75 frames in a second, so 01:02:03 becomes
        // (1 * 60 + 2) * 75 + 3 = 4653.
        if (std::sscanf(upper.c_str(), " INDEX %d %d:%d:%d", &index, &mm, &ss, &ff) == 4 &&
            current_track > 0 && !sheet.files.empty()) {
            // 64-bit so that absurd times in a damaged sheet wrap instead of overflowing.
            const int64_t frames = (int64_t{mm} * 60 + ss) * 75 + ff;
            if (index == 0) {
                pending_index0 = static_cast<uint32_t>(frames);
                // The flag is kept apart from the value because 00:00:00 is a valid INDEX 00 time.
                pending_has_index0 = true;
            } else if (index == 1) {
                // The rest of such a sheet is not read: it is refused whatever it holds.
                if (sheet.tracks.size() == kCueMaxTracks) {
                    // Reached only by the first track beyond the limit; a sheet with exactly
                    // kCueMaxTracks tracks is accepted.
                    sheet.too_many_tracks = true;
                    break;
                }
                CueTrack t;
                t.number = current_track;
                t.audio = track_audio;
                // The condition above ensures at least one file, so the subtraction cannot wrap.
                t.file_index = sheet.files.size() - 1;
                t.index1 = static_cast<int32_t>(frames);
                t.index0 = pending_index0;
                t.has_index0 = pending_has_index0;
                sheet.tracks.push_back(t);
                // Closing the track keeps a repeated INDEX 01 from adding it twice.
                current_track = -1;
            }
        }
    }
    return sheet;
}

std::string cue_escape_message(const fs::path& sheet_path, const CueFileRef& file)
{
    return "The cue sheet \"" + sheet_path.filename().string() + "\" names a file outside its folder: \"" +
           file.name + "\"; it is not opened.";
}

std::string cue_track_limit_message(const fs::path& sheet_path)
{
    return "The cue sheet \"" + sheet_path.filename().string() + "\" lists more than " +
           std::to_string(kCueMaxTracks) + " tracks, more than a CD can hold; it is not opened.";
}

// Tries the name as written, then looks for a case variant of the last component only; directories
// in the name must match as the file system requires. With no match the unchanged candidate comes
// back, so a returned path need not exist.
fs::path resolve_cue_relative_file(const fs::path& sheet_folder, const std::string& name)
{
    std::string slashed = name;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const fs::path name_path(slashed);
    // On POSIX "/x" has no root name and takes the second branch, where operator/ drops the folder
    // because the right side is absolute, giving "/x" again.
    const fs::path candidate = (name_path.has_root_name() && name_path.has_root_directory())
                                   ? name_path
                                   : sheet_folder / name_path;

    std::error_code ec;
    if (fs::exists(fs::status(candidate, ec))) {
        return candidate;
    }

    const fs::path parent = candidate.parent_path();
    const std::string wanted = candidate.filename().string();
    ec.clear();
    if (wanted.empty() || !fs::is_directory(parent, ec) || ec) {
        return candidate;
    }
    // Entries are compared in name order so that the choice between two case variants does not
    // depend on the order the file system happens to list them in.
    std::vector<fs::path> matches;
    fs::directory_iterator it(parent, ec);
    const fs::directory_iterator end;
    while (!ec && it != end) {
        const std::string entry = it->path().filename().string();
        if (ascii_equal_ci(entry, wanted)) {
            matches.push_back(it->path());
        }
        // The error-code form ends the loop on a failed listing instead of throwing; matches found
        // up to then still count.
        it.increment(ec);
    }
    if (matches.empty()) {
        return candidate;
    }
    std::sort(matches.begin(), matches.end());
    return matches.front();
}

// `ext` must include the dot, as extension() returns it: ".cue" matches "GAME.CUE".
bool path_has_extension_ci(const fs::path& path, const char* ext)
{
    return ascii_equal_ci(path.extension().string(), ext);
}

// Changes only a to z, so the bytes of multi-byte UTF-8 characters pass through unaltered.
char ascii_upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string ascii_upper(std::string s)
{
    for (char& c : s) {
        c = ascii_upper(c);
    }
    return s;
}

bool ascii_equal_ci(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i])) {
            return false;
        }
    }
    return true;
}

// status() follows symbolic links, so a link to a regular file qualifies; a directory, a device or
// a missing path gives false.
bool names_regular_file(const fs::path& p)
{
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    return !ec && fs::is_regular_file(st);
}

} // namespace KestravinV4
