// Derived discs: a legacy package's VCDIFF delta against the stock disc, turned into a whole disc
// image by the xdelta3 decoder at launch, checked against the plan's digests and kept in a cache
// of one file per plan ("cache/<plan id>.bin" under the mods folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "mods/mod_resolution.h"

namespace KestravinV4 {

// How long a decoder may run before it is killed and the build reported as failed.
inline constexpr uint64_t kDerivedDiscDecoderTimeLimitMs = 600000;

// Builds or reuses the plan's derived disc. `output` is cleared first; on success it stays empty
// (no derived disc: the stock disc is used) or names the cache file; on failure it is empty and
// `error` says why. A cached image is reused only when it matches the plan's output digest: the
// digest is recorded beside it after a build, with the file's identity, so an unchanged cache is
// not hashed again, and one that changed in any way is hashed and rebuilt if it no longer matches.
// The decoder is the file `KESTRAVIN_XDELTA3` names, or else `xdelta3` on PATH.
bool materialize_derived_disc(const std::filesystem::path& mods_root, const std::filesystem::path& stock_disc_path,
                              const ModResolution& plan, std::filesystem::path& output, std::string* error);

// One argument quoted for a Windows command line, so that the standard splitting yields it again.
std::wstring quote_windows_argument(const std::wstring& argument);

// Tests: the decoder's time limit; 0 restores the default.
void derived_disc_set_time_limit_for_test(uint64_t ms);

} // namespace KestravinV4
