// SHA-256 fingerprints of files, disc images and stock disc ranges, through which a mod plan is
// tied to the exact executable, disc and patch files its packages were made for. Digests are 64
// lowercase hexadecimal digits. On failure the error text is set (when `error` is not null) and
// files and readers opened so far are closed; on success it is left untouched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "mods/mod_package.h"

namespace KestravinV4 {

// A whole file or disc image: a CHD as its raw 2352-byte sectors through the disc reader (so it
// matches the raw image of the same sectors), anything else as the bytes of the data file that
// disc path resolution names (for a cue sheet, the file of its data track). An empty path gives an
// empty digest and succeeds. The digest is cleared first and stays empty on failure.
bool sha256_file(const std::filesystem::path& image, std::string& digest, std::string* error);

// `length` bytes of the stock disc from `offset`, both in the units of `target` (disc_raw: bytes
// of 2352-byte raw sectors; disc_user: bytes of the 2048-byte user-data areas, which on a raw
// image lie 24 bytes into each sector). The digest is assigned only on success.
bool sha256_disc_range(const std::filesystem::path& stock_image, ModPatchTarget target, uint64_t offset,
                       uint64_t length, std::string& digest, std::string* error);

// The file that holds an image's sectors: for a cue sheet the first file it names (read as the
// disc reader reads sheets, so a name leading out of the sheet's folder is refused), for anything
// else the path itself. Empty on failure.
std::filesystem::path raw_image_path(const std::filesystem::path& image, std::string* error);

} // namespace KestravinV4
