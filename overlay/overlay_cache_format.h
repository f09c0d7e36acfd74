// The compiled-overlay cache on disk: where the libraries of a game and configuration live, how a
// library file is named, its text manifest and its marker files. Read-only here; the overlay
// toolchain writes the cache.
//
//   <cache>/<game id>/<gcc|tcc>/linux-x64/cg<version>_<codegen hash>_gc<config hash>_f0/
//       RRRRRRRR_CCCCCCCC[_XXXXXXXX].so      region base, region checksum, optional third group
//       RRRRRRRR_CCCCCCCC[_XXXXXXXX].ranges  manifest: which guest functions, from which RAM bytes
//       RRRRRRRR_CCCCCCCC[_XXXXXXXX].resident  optional: loaded at start
//       .abi_00000015.ok                     every library here was checked for this interface
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

inline constexpr char OVERLAY_ARCH_TAG[] = "linux-x64";
inline constexpr char OVERLAY_LIBRARY_SUFFIX[] = ".so";
// Directory pattern of library files; names are checked further by psx_overlay_cache_name_parse.
inline constexpr char OVERLAY_LIBRARY_PATTERN[] = "*_*.so";
// "RRRRRRRR_CCCCCCCC.so" and "RRRRRRRR_CCCCCCCC_XXXXXXXX.so".
inline constexpr size_t OVERLAY_LIBRARY_NAME_SHORT = 20;
inline constexpr size_t OVERLAY_LIBRARY_NAME_LONG = 29;
inline constexpr int OVERLAY_TIER_GCC = 2;
inline constexpr int OVERLAY_TIER_TCC = 1;
inline constexpr char OVERLAY_RESIDENT_MARKER[] = "kestravin bios resident shard v1";
inline constexpr int OVERLAY_MANIFEST_MAX_RANGES = 16;

// The architecture tag of every library and cache folder.
const char* overlay_loader_arch_abi();

// "cg%d_%08x_gc%08x_f%u" of this build's codegen version and hash, the configuration hash and
// flags 0: the last folder of both toolchain folders.
std::string overlay_cache_tag(uint32_t config_hash);
// Whether a game id may name a cache folder: only A-Z a-z 0-9 '-' '_' '.', not empty, not "." and
// without "..". Otherwise false with the reason in `why` (naming the id).
bool overlay_cache_game_id_ok(std::string_view game_id, std::string* why);
// The folder of one toolchain ("gcc" or "tcc"); false (with `why`) for an unusable game id.
bool overlay_cache_toolchain_dir(std::string_view cache_dir, std::string_view game_id, std::string_view toolchain,
                                 uint32_t config_hash, std::string& out, std::string* why);
// "<toolchain folder>/.abi_00000015.ok".
std::string overlay_cache_abi_marker_path(std::string_view toolchain_dir);
// Tier of a library by the toolchain folder it came from: 2 "gcc", 1 "tcc", else 0.
int overlay_cache_toolchain_tier(std::string_view toolchain);
// Tier of a library outside both toolchain folders: 2 when a path component is "gcc", else 1
// when one is "tcc", else 0.
int overlay_path_tier(const char* path);

// 1 for a library file name of two or three groups of eight hexadecimal digits (either case)
// joined by '_' and ending in ".so"; the first two groups give the region base and checksum.
int psx_overlay_cache_name_parse(const char* name, uint32_t* region, uint32_t* checksum);
// The length and separator positions alone (20 characters with '_' at 8, or 29 with '_' at 8 and
// 17), which every user of a name checks again.
bool overlay_library_name_has_shape(std::string_view name);
// The library path with its final ".so" replaced by `suffix` (".ranges", ".resident"); false when
// the path does not end in ".so".
bool overlay_library_side_path(std::string_view library_path, std::string_view suffix, std::string& out);
// 1 when the library's ".resident" file holds the marker text in its first 255 bytes.
int cache_path_is_bios_resident(const char* library_path);

// One function record of a manifest.
struct OverlayManifestEntry {
    uint32_t entry;            // KSEG0 form
    uint32_t checksum;         // CRC-32 of the bytes of all ranges in order
    int32_t has_function_line;
    uint32_t range_start[OVERLAY_MANIFEST_MAX_RANGES];   // as written
    uint32_t range_length[OVERLAY_MANIFEST_MAX_RANGES];
    int32_t range_count;
};

struct OverlayManifestFree {
    void operator()(OverlayManifestEntry* p) const { std::free(p); }
};
using OverlayManifestRecords = std::unique_ptr<OverlayManifestEntry[], OverlayManifestFree>;

// Largest manifest file read; far beyond what the candidate tables could ever use.
inline constexpr size_t OVERLAY_MANIFEST_MAX_BYTES = 16u << 20;

// Parses a manifest file: the records and their count, the pair id and whether a pair line was
// present, and the provenance (1 hosted, 2 orphan, -1 unusable, 0 none). Null for any invalid
// manifest; the outputs are zeroed first.
OverlayManifestRecords parse_manifest(const char* path, int* count, uint64_t* pair_id, int* has_pair,
                                      int* provenance);
// The same over manifest text.
OverlayManifestRecords parse_manifest_text(std::string_view text, int* count, uint64_t* pair_id, int* has_pair,
                                           int* provenance);
// 1 when a record can be registered: a function line, 1 to 16 word-aligned non-overlapping KSEG0
// ranges inside RAM, and a word-aligned KSEG0 entry on a word of one of them.
int man_structurally_valid(const OverlayManifestEntry* record);
