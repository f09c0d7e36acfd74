/*
 * Turns the path a player gave into the path to mount and the file that holds the data track. A
 * CHD or a file of unknown extension passes through unchanged. A cue sheet is checked and mounted,
 * refused, or replaced by a raw image; a raw image is swapped for a complete sheet in its folder
 * that names it. The outcome travels in one DiscPathResolution, whose three paths start out equal
 * and are changed only where a step decides otherwise.
 */
#include "cdrom/disc_path.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "cdrom/cue_sheet.h"

namespace fs = std::filesystem;

namespace KestravinV4 {

namespace {

// The order matters: find_sibling_image takes the first of these that exists, so a .bin wins over
// an .iso of the same name.
const char* const kImageExtensions[] = {".bin", ".img", ".iso", ".car"};

// An empty path stays empty, so that resolve_disc_path can still recognise it, and a path that
// cannot be made absolute is used as given.
fs::path absolute_or_self(const fs::path& p)
{
    if (p.empty()) {
        return p;
    }
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a;
}

// Asks the file system first, which sees through links and differing spellings. When that gives no
// match, for instance because a file is missing, the texts are compared with "." and ".." folded,
// so a/./x.bin equals a/x.bin.
bool same_file_path(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    if (fs::equivalent(a, b, ec) && !ec) {
        return true;
    }
    return a.lexically_normal() == b.lexically_normal();
}

bool has_image_extension(const fs::path& p)
{
    return std::any_of(std::begin(kImageExtensions), std::end(kImageExtensions),
                       [&](const char* ext) { return path_has_extension_ci(p, ext); });
}

// The folder's entries in name order; an error while listing ends the list where it stands.
std::vector<fs::path> folder_entries(const fs::path& folder)
{
    std::vector<fs::path> entries;
    std::error_code ec;
    if (!fs::is_directory(folder, ec) || ec) {
        return entries;
    }
    fs::directory_iterator it(folder, ec);
    const fs::directory_iterator end;
    while (!ec && it != end) {
        entries.push_back(it->path());
        it.increment(ec);
    }
    // Directory iteration has no defined order. Sorting makes the choice between several matching
    // files the same on each run.
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::string shown_name(const fs::path& p)
{
    return p.filename().string();
}

// An incomplete sheet claims nothing, so a raw image that can be read is not swapped for a sheet
// that cannot be mounted.
bool sheet_claims(const CueSheet& sheet, const fs::path& raw)
{
    if (!sheet.usable()) {
        return false;
    }
    return std::any_of(sheet.files.begin(), sheet.files.end(),
                       [&](const CueFileRef& f) { return same_file_path(f.path, raw); });
}

// Tries the sheet of the same name first, then the other sheets in the folder in name order. The
// second pass is what finds "Game.cue" for "Game (Track 2).bin". Empty when no usable sheet names
// the file.
fs::path find_owning_cue(const fs::path& raw)
{
    fs::path candidate = raw;
    candidate.replace_extension(".cue");
    std::error_code ec;
    if (fs::exists(candidate, ec) && !ec && sheet_claims(parse_cue_sheet(candidate), raw)) {
        return candidate;
    }
    for (const fs::path& entry : folder_entries(raw.parent_path())) {
        if (!path_has_extension_ci(entry, ".cue") || same_file_path(entry, candidate)) {
            continue;
        }
        if (sheet_claims(parse_cue_sheet(entry), raw)) {
            return entry;
        }
    }
    return {};
}

// Only regular files qualify: the result is opened as a disc image, and a FIFO or device under
// an image's name would block or misread.
fs::path find_sibling_image(const fs::path& sheet)
{
    for (const char* ext : kImageExtensions) {
        fs::path candidate = sheet;
        candidate.replace_extension(ext);
        if (names_regular_file(candidate)) {
            return candidate;
        }
    }
    // The loop above needs the exact lower-case extension. This pass compares without regard to
    // case, so it also finds Game.BIN beside Game.cue on a file system that tells the two apart.
    const fs::path stem = sheet.stem();
    for (const fs::path& entry : folder_entries(sheet.parent_path())) {
        if (entry.stem() == stem && has_image_extension(entry) && names_regular_file(entry)) {
            return entry;
        }
    }
    return {};
}

// Yields `otherwise` only for a sheet without files, because data_file_index gives 0 when no data
// track is found and thus selects the first file.
fs::path data_file_of(const CueSheet& sheet, const fs::path& otherwise)
{
    const size_t i = sheet.data_file_index();
    return i < sheet.files.size() ? sheet.files[i].path : otherwise;
}

void resolve_cue(const CueSheet& sheet, const fs::path& cue, DiscPathResolution& r)
{
    // No fallback either: the sheet is not trusted to say which of its folder's files is the disc.
    if (const CueFileRef* outside = sheet.escaping_file()) {
        r.refused = true;
        r.note = cue_escape_message(cue, *outside);
        return;
    }
    // Like the escape case above, this returns before the fallback search, and mount_path still
    // names the sheet.
    if (sheet.too_many_tracks) {
        r.refused = true;
        r.note = cue_track_limit_message(cue);
        return;
    }
    if (sheet.usable()) {
        r.mounts_cue = true;
        r.data_path = data_file_of(sheet, cue);
        return;
    }

    // The candidates for a raw image, best first: the file of the first data track, then the first
    // BINARY file that is present, then an image beside the sheet with the same stem.
    fs::path fallback;
    const size_t di = sheet.data_file_index();
    if (di < sheet.files.size() && sheet.files[di].is_binary && sheet.files[di].exists) {
        fallback = sheet.files[di].path;
    } else {
        for (const CueFileRef& f : sheet.files) {
            if (f.is_binary && f.exists) {
                fallback = f.path;
                break;
            }
        }
    }
    if (fallback.empty()) {
        fallback = find_sibling_image(cue);
    }

    const std::string sheet_name = shown_name(cue);
    if (!fallback.empty()) {
        r.mount_path = absolute_or_self(fallback);
        r.data_path = r.mount_path;
        r.fell_back = true;
        r.note = "The cue sheet \"" + sheet_name +
                 "\" does not resolve to a usable BINARY payload; falling back to \"" +
                 shown_name(r.mount_path) + "\". CD audio tracks described by the cue will not be available.";
        return;
    }
    if (!sheet.ok) {
        r.note = "The cue sheet \"" + sheet_name + "\" could not be read.";
    } else if (sheet.has_non_binary_file()) {
        r.note = "The cue sheet \"" + sheet_name +
                 "\" references a non-BINARY track payload (WAVE/MP3), which has no fixed sector "
                 "geometry and cannot be mounted.";
    } else if (!sheet.files.empty()) {
        // The sheet was read, names files and has no non-binary one, yet is not usable, so at
        // least one file is missing and the list cannot come out empty.
        std::string list;
        for (const CueFileRef& f : sheet.files) {
            if (!f.exists) {
                if (!list.empty()) {
                    list += ", ";
                }
                list += "\"" + f.name + "\"";
            }
        }
        r.note = "The cue sheet \"" + sheet_name + "\" references files that are not next to it: " + list + ".";
    } else {
        r.note = "The cue sheet \"" + sheet_name + "\" names no FILE.";
    }
}

} // namespace

DiscPathResolution resolve_disc_path(const fs::path& path)
{
    DiscPathResolution r;
    const fs::path a = absolute_or_self(path);
    r.requested_path = a;
    r.mount_path = a;
    r.data_path = a;

    if (a.empty() || path_has_extension_ci(a, ".chd")) {
        return r;
    }
    if (path_has_extension_ci(a, ".cue")) {
        resolve_cue(parse_cue_sheet(a), a, r);
        return r;
    }
    if (!has_image_extension(a)) {
        return r;
    }
    const fs::path owner = find_owning_cue(a);
    if (owner.empty()) {
        return r;
    }
    // find_owning_cue returns just a path, so the sheet is parsed again for its tracks. data_path
    // becomes the file of the data track, which differs from the request when the player picked an
    // audio track's file.
    const CueSheet sheet = parse_cue_sheet(owner);
    r.mount_path = absolute_or_self(owner);
    r.data_path = data_file_of(sheet, a);
    r.mounts_cue = true;
    r.redirected = true;
    if (sheet.tracks.size() >= 2) {
        r.note = "Mounting \"" + shown_name(r.mount_path) + "\" instead of \"" + shown_name(r.requested_path) +
                 "\" so the disc's " + std::to_string(sheet.tracks.size()) +
                 " tracks (including CD audio) are available.";
    }
    return r;
}

} // namespace KestravinV4
