// The index of the compiled-overlay cache: one entry per library file of the two toolchain
// folders, and every manifest function of them as a "lazy manifest" (known, its library not
// loaded yet), findable by entry, by library and by RAM page. Region loading searches it; the
// scan rebuilds it after every compile run.
#pragma once

#include <cstdint>

#include "overlay/overlay_cache_format.h"
#include "overlay/overlay_candidates.h"
#include "overlay/overlay_loader_internal.h"

inline constexpr int OVERLAY_LAZY_MAN_CAP = 65536;
inline constexpr int OVERLAY_LAZY_LINK_CAP = 524288;

struct OverlayCacheEntry {
    uint32_t region;    // first group of the file name
    uint32_t checksum;  // second group
    int64_t last_write_time;  // nanoseconds since the epoch
    int32_t manifest_function_count;
    int32_t lazy_function_count;
    uint8_t tier;
    uint8_t has_manifest;
    uint8_t load_failed;
    int32_t bios_resident;
    int32_t suppressed;
    char path[OVERLAY_PATH_MAX];
};

inline constexpr uint8_t OVERLAY_LAZY_UNCHECKED = 255;

struct OverlayLazyManifest {
    int32_t cache_index;
    OverlayManifestEntry record;
    uint32_t page_generation_sum;
    uint8_t state;  // 255 unchecked, 0 matches RAM, 1 does not
    int32_t next_same_entry;    // older lazy manifest of the same entry bucket, -1 at the end
    int32_t next_same_library;  // older lazy manifest of the same library, -1 at the end
};

using OverlayLazyLink = OverlayPageLink;  // item: the lazy manifest

// Indexes both toolchain folders (gcc before tcc), rebuilds the lazy-manifest indexes and the
// exact-entry bitmap, and reports a cache written for another tag when nothing was found.
void scan_cache_dir();
// Loads every complete BIOS-resident library.
void load_bios_resident_shards();
// Drops libraries of a folder that do not keep this interface (once per folder and interface,
// remembered by the marker file).
void abi_preflight_sweep(const char* dir);
void warn_on_cgtag_mismatch(const char* toolchain);

int overlay_cache_count();
OverlayCacheEntry* overlay_cache_entry(int index);
// The index of an indexed library path, or -1.
int overlay_cache_find(const char* path);

int overlay_lazy_manifest_count();
int overlay_lazy_manifest_overflow();
OverlayLazyManifest* overlay_lazy_manifest(int index);
// Newest first; follow next_same_entry and compare the entry (buckets are shared).
int overlay_lazy_entry_bucket_head(uint32_t entry);
// Newest first; follow next_same_library.
int overlay_lazy_bundle_head(int cache_index);
// The links of one RAM page, oldest first.
int overlay_lazy_page_head(uint32_t page);
const OverlayLazyLink& overlay_lazy_link(int link);
int overlay_lazy_range_link_count();

// The validation rule for a lazy manifest (the record must also be registrable).
int lazy_man_matches(int index);
// 1 when any lazy manifest has this physical entry.
bool overlay_lazy_has_entry(uint32_t phys_entry);

// RAM was cleared for a boot: watch every lazy manifest's ranges again; each is checked anew.
void overlay_cache_index_rewatch();
// Empties the index.
void overlay_cache_index_reset();
