/*
 * Lists the compiled overlay libraries found on disk and files their manifest functions by entry,
 * by library and by RAM page, so that a lookup can find a function whose library is not loaded
 * yet. scan_cache_dir drives a rebuild: it adds the files of both toolchain folders, lets the ABI
 * sweep drop entries, then empties and refills the lazy indexes. The order matters because lazy
 * manifests name their library by position, and dropping one entry moves another. lazy_man_matches
 * then decides whether a manifest fits what RAM holds. Tables are fixed static arrays, chained by
 * index with -1 as the end.
 */
#include "overlay/overlay_cache_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "overlay/overlay_candidates.h"
#include "overlay/overlay_image_warm.h"
#include "overlay/overlay_path_canon.h"
#include "overlay/overlay_posix.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/text_guard.h"

namespace {

constexpr uint32_t HASH_MUL = 0x9E3779B1u;
constexpr uint32_t ENTRY_BUCKETS = 65536;
// One list per 4 KB page of RAM; physical address 0x00012345 belongs to page 0x12.
constexpr uint32_t RAM_PAGES = OVERLAY_RAM_BYTES >> 12;

OverlayCacheEntry s_cache_idx[OVERLAY_CACHE_IDX_CAP];
int s_cache_idx_count = 0;

OverlayLazyManifest s_lazy_man[OVERLAY_LAZY_MAN_CAP];
int s_lazy_man_n = 0;
int s_lazy_man_overflow = 0;
int32_t s_lazy_entry_head[ENTRY_BUCKETS];
int32_t s_lazy_entry_tail[ENTRY_BUCKETS];
int32_t s_lazy_bundle_head[OVERLAY_CACHE_IDX_CAP];
int32_t s_lazy_page_head[RAM_PAGES];
int32_t s_lazy_page_tail[RAM_PAGES];
OverlayLazyLink s_lazy_range_links[OVERLAY_LAZY_LINK_CAP];
int32_t s_lazy_range_link_n = 0;
const OverlayPageLists s_lazy_pages = {s_lazy_page_head, s_lazy_page_tail, s_lazy_range_links, OVERLAY_LAZY_LINK_CAP,
                                       &s_lazy_range_link_n};

int s_inventory = -1;

// The low 16 bits of the product depend only on the low 16 bits of the entry. Entries 64 KB apart
// therefore share a bucket (0x80010000 and 0x80020000 both land in bucket 0), and so do the
// segment aliases of one address. Whoever walks a bucket must compare the entry itself.
uint32_t entry_bucket(uint32_t entry)
{
    return (entry * HASH_MUL) & (ENTRY_BUCKETS - 1);
}

// Cuts the path at OVERLAY_PATH_MAX - 1 bytes so that the terminator always fits.
// scan_one_cache_dir turns longer paths away beforehand, because a shortened path would name
// another file.
void copy_path(char* out, const std::string& path)
{
    const size_t n = std::min(path.size(), size_t(OVERLAY_PATH_MAX - 1));
    std::memcpy(out, path.data(), n);
    out[n] = '\0';
}

// A toolchain folder, resolved so that index paths read the same as the paths a publication
// canonicalises; as given when it does not resolve (it usually does not exist yet).
std::string toolchain_dir(const char* toolchain)
{
    std::string dir;
    // An empty result tells scan_cache_dir to skip this toolchain.
    if (!overlay_cache_toolchain_dir(overlay_loader_cache_dir(), overlay_loader_game_id(), toolchain,
                                     overlay_loader_config_hash(), dir, nullptr)) {
        return {};
    }
    char canonical[1024];
    return overlay_path_canonicalize(dir.c_str(), canonical, sizeof canonical) ? std::string(canonical) : dir;
}

void scan_one_cache_dir(const std::string& dir, int tier)
{
    std::vector<OverlayCacheFile> files;
    if (psx_overlay_posix_scan_cache_dir(dir.c_str(), files) <= 0) {
        return;
    }
    for (const OverlayCacheFile& f : files) {
        uint32_t region = 0;
        uint32_t checksum = 0;
        if (!psx_overlay_cache_name_parse(f.name.c_str(), &region, &checksum) || !overlay_library_name_has_shape(f.name)) {
            continue;
        }
        if (s_cache_idx_count >= OVERLAY_CACHE_IDX_CAP) {
            overlay_loader_msg("*** CACHE INDEX FULL (%d): further DLLs in %s are being IGNORED — their regions will run "
                               "interpreted. Raise CACHE_IDX_CAP.",
                               OVERLAY_CACHE_IDX_CAP, dir.c_str());
            return;
        }
        const std::string path = dir + "/" + f.name;
        // An entry that is already indexed stays as it is, so a rescan adds the new files and
        // keeps marks such as suppressed on the old ones.
        if (path.size() >= size_t(OVERLAY_PATH_MAX) || overlay_cache_find(path.c_str()) >= 0) {
            continue;
        }
        OverlayCacheEntry& e = s_cache_idx[s_cache_idx_count];
        // The slot may still hold a library that was removed or left over from before a reset;
        // clearing it keeps its load_failed and suppressed marks from passing to the new one.
        e = {};
        e.region = region;
        e.checksum = checksum;
        e.last_write_time = f.mtime_ns;
        e.tier = uint8_t(tier);
        copy_path(e.path, path);
        e.bios_resident = cache_path_is_bios_resident(e.path);
        ++s_cache_idx_count;
    }
}

// Fills the hole with the last entry instead of shifting the rest: removing index 1 of 5 copies
// entry 4 into slot 1 and leaves 4 entries. Positions held elsewhere, such as cache_index in the
// lazy manifests, no longer fit afterwards, so the lazy indexes must be rebuilt after a removal.
void remove_entry(int index)
{
    const int last = s_cache_idx_count - 1;
    // Done for both positions and before the copy: afterwards index names a different library and
    // last names none.
    overlay_image_warm_forget_pair(index, last);
    if (index != last) {
        s_cache_idx[index] = s_cache_idx[last];
    }
    --s_cache_idx_count;
}

// Heads must be -1 before anything is linked, since 0 is a valid index and would be followed as
// manifest 0 or link 0. The exact-entry bitmap is shared with the registered candidates, whose
// bits are lost here too; scan_cache_dir sets them again.
void clear_lazy_indexes()
{
    s_lazy_man_n = 0;
    s_lazy_man_overflow = 0;
    std::fill(std::begin(s_lazy_entry_head), std::end(s_lazy_entry_head), -1);
    std::fill(std::begin(s_lazy_entry_tail), std::end(s_lazy_entry_tail), -1);
    std::fill(std::begin(s_lazy_bundle_head), std::end(s_lazy_bundle_head), -1);
    std::fill(std::begin(s_lazy_page_head), std::end(s_lazy_page_head), -1);
    std::fill(std::begin(s_lazy_page_tail), std::end(s_lazy_page_tail), -1);
    s_lazy_range_link_n = 0;
    overlay_exact_bitmap_clear();
}

// Every manifest of the index into the lazy indexes, in index order. False when a table filled up.
bool index_manifests()
{
    for (int ci = 0; ci < s_cache_idx_count; ++ci) {
        OverlayCacheEntry& e = s_cache_idx[ci];
        e.manifest_function_count = 0;
        e.lazy_function_count = 0;
        e.has_manifest = 0;
        std::string manifest;
        if (!overlay_library_side_path(e.path, ".ranges", manifest)) {
            continue;
        }
        int count = 0;
        const OverlayManifestRecords records = parse_manifest(manifest.c_str(), &count, nullptr, nullptr, nullptr);
        // A library without a readable manifest stays in the index with both function counts at 0,
        // so it has no lazy manifests and is not preloaded.
        if (!records) {
            continue;
        }
        e.has_manifest = 1;
        e.manifest_function_count = count;
        for (int k = 0; k < count; ++k) {
            const OverlayManifestEntry& r = records[k];
            // Skipped records still count in manifest_function_count but not in
            // lazy_function_count. A library with 12 records of which one has no range ends with
            // 12 against 11, which load_bios_resident_shards reads as incomplete.
            if (!r.has_function_line || r.range_count < 1) {
                continue;
            }
            overlay_exact_bitmap_set(r.entry);
            if (s_lazy_man_n >= OVERLAY_LAZY_MAN_CAP) {
                s_lazy_man_overflow = 1;
                return false;
            }
            const int li = s_lazy_man_n++;
            OverlayLazyManifest& m = s_lazy_man[li];
            m.cache_index = ci;
            m.record = r;
            m.page_generation_sum = 0;
            // The sum of 0 set above could equal a real page generation sum, so it is this state
            // that forces the first full check in lazy_man_matches.
            m.state = OVERLAY_LAZY_UNCHECKED;
            // Each new manifest goes in front: manifests 3, 4 and 5 of one library are walked as
            // 5, 4, 3, -1. The entry bucket below is chained the same way.
            m.next_same_library = s_lazy_bundle_head[ci];
            s_lazy_bundle_head[ci] = li;
            const uint32_t b = entry_bucket(r.entry);
            m.next_same_entry = s_lazy_entry_head[b];
            s_lazy_entry_head[b] = li;
            if (s_lazy_entry_tail[b] < 0) {
                s_lazy_entry_tail[b] = li;
            }
            ++e.lazy_function_count;
            // lazy_man_matches trusts its earlier answer while the page generation sum of these
            // ranges stays the same, so the ranges are watched from the moment they are indexed.
            for (int i = 0; i < r.range_count; ++i) {
                overlay_watch_set_range(r.range_start[i] & OVERLAY_PHYS_MASK, r.range_length[i]);
            }
            // When the links run out the manifest is already in its entry and library lists, but
            // its page links may be partial. The overflow flag tells readers that the page lists
            // cannot be relied on to be complete.
            if (!overlay_page_lists_link(s_lazy_pages, li, r.range_start, r.range_length, r.range_count)) {
                s_lazy_man_overflow = 1;
                return false;
            }
        }
    }
    return true;
}

void print_inventory()
{
    if (!psx_env_switch(&s_inventory, "PSX_OVERLAY_CACHE_INVENTORY")) {
        return;
    }
    std::fprintf(stderr, "overlay cache scan: %d shared library file(s) indexed [arch=%s]\n", s_cache_idx_count,
                 overlay_loader_arch_abi());
    for (int i = 0; i < s_cache_idx_count; ++i) {
        const OverlayCacheEntry& e = s_cache_idx[i];
        const char* slash = std::strrchr(e.path, '/');
        std::fprintf(stderr, "  [%d] %s (region=0x%08X, functions=%d%s)\n", i, slash ? slash + 1 : e.path,
                     unsigned(e.region), e.lazy_function_count, e.bios_resident ? ", BIOS-resident" : "");
    }
    std::fflush(stderr);
}

}  // namespace

// Opens each library of the folder and asks it for its ABI version, which is slow, so a marker
// file makes later calls return at once. Rejected libraries leave the index through remove_entry,
// which changes positions; scan_cache_dir therefore sweeps before it builds the lazy indexes.
void abi_preflight_sweep(const char* dir)
{
    const std::string marker = overlay_cache_abi_marker_path(dir);
    if (::access(marker.c_str(), F_OK) == 0) {
        return;
    }
    std::vector<OverlayCacheFile> files;
    if (psx_overlay_posix_scan_cache_dir(dir, files) < 0) {
        return;  // no folder: nothing to check, and no marker to leave
    }
    int kept = 0;
    int rejected = 0;
    for (const OverlayCacheFile& f : files) {
        if (!overlay_library_name_has_shape(f.name)) {
            continue;
        }
        const std::string path = std::string(dir) + "/" + f.name;
        OverlayLibrary* lib = psx_overlay_posix_library_open(path.c_str(), nullptr, 0, OverlayExportTable::Skip);
        const auto abi = reinterpret_cast<OverlayAbiFn>(psx_overlay_posix_library_symbol(lib, OVERLAY_EXPORT_ABI));
        // The function lives inside the library, so it has to be called before the close below. A
        // library without the symbol counts as rejected.
        const bool ok = abi != nullptr && abi() == OVERLAY_ABI_VERSION;
        psx_overlay_posix_library_close(lib);
        if (ok) {
            ++kept;
            continue;
        }
        ++rejected;
        // A rejected file need not be in the index, for instance when its path was too long to be
        // added.
        const int index = overlay_cache_find(path.c_str());
        if (index >= 0) {
            remove_entry(index);
        }
    }
    if (rejected > 0) {
        overlay_loader_msg("abi preflight: rejected %d stale DLL(s), kept %d in %s", rejected, kept, dir);
    }
    // Replaces a marker of any kind, never following a link planted in its place.
    ::unlink(marker.c_str());
    // O_EXCL makes the open fail if something appeared at this path after the unlink. A failure is
    // not reported: without a marker the next call sweeps the folder again.
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    }
}

// Looks beside the folder this build reads, under the same game, toolchain and architecture, for
// folders with another tag. scan_cache_dir calls it only when the index is empty, since that is
// when such a mismatch would explain the missing libraries.
void warn_on_cgtag_mismatch(const char* toolchain)
{
    const std::string arch_dir = std::string(overlay_loader_cache_dir()) + "/" + overlay_loader_game_id() + "/" +
                                 toolchain + "/" + overlay_loader_arch_abi();
    const std::string own = overlay_cache_tag(overlay_loader_config_hash());
    std::vector<std::string> others;
    psx_overlay_posix_find_other_cache_tag(arch_dir.c_str(), own.c_str(), others);
    for (const std::string& other : others) {
        overlay_loader_msg("*** OVERLAY CACHE HASH MISMATCH: this build reads %s/%s but shards exist under %s/%s. The "
                           "autocompile is writing to a DIFFERENT codegen/config hash than this runtime reads -> ALL "
                           "overlays run INTERPRETED (slow). Fix overlay_autocompile_cmd's --recompiler/--runtime-include "
                           "to match THIS build's framework.",
                           toolchain, own.c_str(), toolchain, other.c_str());
    }
}

void scan_cache_dir()
{
    const struct {
        const char* name;
        int tier;
    } toolchains[] = {{"gcc", OVERLAY_TIER_GCC}, {"tcc", OVERLAY_TIER_TCC}};
    for (const auto& t : toolchains) {
        const std::string dir = toolchain_dir(t.name);
        if (dir.empty()) {
            continue;
        }
        scan_one_cache_dir(dir, t.tier);
        abi_preflight_sweep(dir.c_str());
    }
    // Covers entries kept from earlier scans as well, which scan_one_cache_dir did not touch this
    // time.
    for (int i = 0; i < s_cache_idx_count; ++i) {
        s_cache_idx[i].bios_resident = cache_path_is_bios_resident(s_cache_idx[i].path);
    }
    clear_lazy_indexes();
    index_manifests();
    // Clearing the lazy indexes wiped the shared bitmap and index_manifests set only the manifest
    // entries. Without this step overlay_loader_is_candidate would deny functions that are already
    // registered.
    overlay_candidates_mark_exact_bits();
    if (s_cache_idx_count == 0) {
        warn_on_cgtag_mismatch("gcc");
        warn_on_cgtag_mismatch("tcc");
    }
    print_inventory();
}

// Relies on the counts index_manifests leaves in each entry, so it has to follow a scan.
void load_bios_resident_shards()
{
    int libraries = 0;
    int candidates = 0;
    for (int i = 0; i < s_cache_idx_count; ++i) {
        const OverlayCacheEntry& e = s_cache_idx[i];
        // The two counts agree only when every manifest record was indexed; a library with a
        // skipped record, or one cut off by a full table, is left out.
        if (!e.bios_resident || e.manifest_function_count <= 0 || e.manifest_function_count != e.lazy_function_count ||
            e.suppressed || overlay_loader_path_loaded(e.path)) {
            continue;
        }
        if (overlay_loader_loaded_path_count() >= OVERLAY_MAX_LOADED_DLLS) {
            overlay_loader_msg("*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise "
                               "MAX_LOADED_DLLS.",
                               OVERLAY_MAX_LOADED_DLLS, e.path);
            continue;
        }
        const int n = load_one_dll(e.path, nullptr);
        if (n > 0) {
            ++libraries;
            candidates += n;
        }
    }
    if (libraries > 0) {
        overlay_loader_msg("preloaded %d exact-guarded BIOS resident shard(s), %d candidates", libraries, candidates);
    }
}

int overlay_cache_count()
{
    return s_cache_idx_count;
}

// The pointer leads into the table itself: after a removal the same address may hold another
// library, so it should not be kept across a scan.
OverlayCacheEntry* overlay_cache_entry(int index)
{
    return index >= 0 && index < s_cache_idx_count ? &s_cache_idx[index] : nullptr;
}

int overlay_cache_find(const char* path)
{
    for (int i = 0; i < s_cache_idx_count; ++i) {
        if (cache_path_equal(s_cache_idx[i].path, path)) {
            return i;
        }
    }
    return -1;
}

int overlay_lazy_manifest_count()
{
    return s_lazy_man_n;
}

int overlay_lazy_manifest_overflow()
{
    return s_lazy_man_overflow;
}

OverlayLazyManifest* overlay_lazy_manifest(int index)
{
    return index >= 0 && index < s_lazy_man_n ? &s_lazy_man[index] : nullptr;
}

// Until the first clear the heads are zero-initialised, and 0 would be taken for manifest 0. With
// no manifests the answer is therefore -1 without looking at the table; the library and page
// lookups below do the same.
int overlay_lazy_entry_bucket_head(uint32_t entry)
{
    return s_lazy_man_n > 0 ? s_lazy_entry_head[entry_bucket(entry)] : -1;
}

int overlay_lazy_bundle_head(int cache_index)
{
    return cache_index >= 0 && cache_index < s_cache_idx_count && s_lazy_man_n > 0 ? s_lazy_bundle_head[cache_index] : -1;
}

int overlay_lazy_page_head(uint32_t page)
{
    return page < RAM_PAGES && s_lazy_man_n > 0 ? s_lazy_page_head[page] : -1;
}

// Does no range check: the index must come from overlay_lazy_page_head or from the next field of a
// link, and the walk must stop at -1.
const OverlayLazyLink& overlay_lazy_link(int link)
{
    return s_lazy_range_links[link];
}

int overlay_lazy_range_link_count()
{
    return s_lazy_range_link_n;
}

// Keeps the last verdict and the page generation sum it was made with, so the ranges are hashed
// again only after one of their pages has changed. A failed match is remembered in the same way as
// a good one.
int lazy_man_matches(int index)
{
    if (index < 0 || index >= s_lazy_man_n) {
        return 0;
    }
    OverlayLazyManifest& m = s_lazy_man[index];
    if (!man_structurally_valid(&m.record)) {
        m.state = 1;
        return 0;
    }
    const OverlayManifestEntry& r = m.record;
    const uint32_t sum = overlay_ranges_pagegen_sum(r.range_start, r.range_length, r.range_count);
    if (m.state != OVERLAY_LAZY_UNCHECKED && sum == m.page_generation_sum) {
        return m.state == 0 ? 1 : 0;
    }
    // Saved whatever the outcome, so a manifest that does not match costs no further hashing until
    // the sum moves.
    m.page_generation_sum = sum;
    m.state = overlay_ranges_match_ram(r.range_start, r.range_length, r.range_count, r.checksum) ? 0 : 1;
    return m.state == 0 ? 1 : 0;
}

bool overlay_lazy_has_entry(uint32_t phys_entry)
{
    const uint32_t p = phys_entry & OVERLAY_PHYS_MASK;
    // Setting the segment bit does not change the bucket, which depends only on the low 16 bits.
    // The comparison masks both sides, so a record stored as 0x80010000 answers for physical entry
    // 0x00010000.
    for (int li = overlay_lazy_entry_bucket_head(p | 0x80000000u); li >= 0; li = s_lazy_man[li].next_same_entry) {
        if ((s_lazy_man[li].record.entry & OVERLAY_PHYS_MASK) == p) {
            return true;
        }
    }
    return false;
}

void overlay_cache_index_rewatch()
{
    for (int li = 0; li < s_lazy_man_n; ++li) {
        OverlayLazyManifest& m = s_lazy_man[li];
        for (int i = 0; i < m.record.range_count; ++i) {
            overlay_watch_set_range(m.record.range_start[i] & OVERLAY_PHYS_MASK, m.record.range_length[i]);
        }
        // Makes the next lazy_man_matches hash RAM even if the new generation sum happens to equal
        // the saved one.
        m.state = OVERLAY_LAZY_UNCHECKED;
    }
}

// Only the counts and list heads are cleared; old entries stay in the arrays but cannot be
// reached, and are overwritten when their slots are used again. Registered candidates lose their
// bitmap bits here until they are marked or reset as well.
void overlay_cache_index_reset()
{
    s_cache_idx_count = 0;
    clear_lazy_indexes();
    s_inventory = -1;
}
