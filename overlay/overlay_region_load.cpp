// Loading libraries on demand: for a guest PC that no loaded candidate serves, the best indexed
// library whose manifests match RAM is loaded. Libraries are named after the base of the RAM
// region they were compiled from, found by walking down over dirty pages.
#include <cstring>

#include "overlay/overlay_cache_index.h"
#include "overlay/overlay_image_warm.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "runtime/core/text_guard.h"

namespace {

constexpr int CHECKED_CAP = 256;
constexpr uint32_t KERNEL_END = 0x10000;

// Distinct region bases looked up since the last clear, kept for the statistics. Once 256 are
// stored further ones are dropped, without effect on loading.
uint32_t s_checked[CHECKED_CAP];
int s_nchecked = 0;
// Becomes 1 when a library is picked for loading, even if the load then fails.
int s_last_file_found = 0;

// The bitmap has one bit per 4 KiB page, 32 to a word: page 70 is bit 6 of word 2.
bool page_dirty(uint32_t page)
{
    return (dirty_ram_get_bitmap_word(page >> 5) >> (page & 31)) & 1;
}

}  // namespace

// Takes a physical address. Its own page is not tested, only those below: for 0x5A123 with pages
// 0x59 and 0x58 dirty and 0x57 clean, the base is 0x58000 if the floor allows it.
uint32_t overlay_region_base(uint32_t p)
{
    uint32_t page = p >> 12;
    const uint32_t floor_page = g_overlay_region_floor >> 12;
    // The walk stops at 0 for kernel addresses, at 0x10000 for addresses between the kernel and
    // the floor page, and otherwise at the floor. It also keeps page - 1 from wrapping below zero.
    const uint32_t lowest = p < KERNEL_END ? 0 : page < floor_page ? KERNEL_END >> 12 : floor_page;
    while (page > lowest && page_dirty(page - 1)) {
        --page;
    }
    return page << 12;
}

namespace {

void note_checked(uint32_t base)
{
    for (int i = 0; i < s_nchecked; ++i) {
        if (s_checked[i] == base) {
            return;
        }
    }
    if (s_nchecked < CHECKED_CAP) {
        s_checked[s_nchecked++] = base;
    }
}

// A library leaves the competition once it failed to load, is suppressed or is already loaded.
bool eligible(int ci)
{
    const OverlayCacheEntry* e = overlay_cache_entry(ci);
    return e != nullptr && !e->load_failed && !e->suppressed && !overlay_loader_path_loaded(e->path);
}

// Every function of the library is in the lazy index and matches RAM.
bool whole_library_matches(int ci)
{
    // The two counts must agree; otherwise some functions are absent from the lazy index and
    // walking the chain would not prove the whole library.
    const OverlayCacheEntry* e = overlay_cache_entry(ci);
    if (e == nullptr || e->manifest_function_count <= 0 || e->manifest_function_count != e->lazy_function_count ||
        ci >= OVERLAY_CACHE_IDX_CAP) {
        return false;
    }
    const int head = overlay_lazy_bundle_head(ci);
    if (head < 0) {
        return false;
    }
    for (int li = head; li >= 0; li = overlay_lazy_manifest(li)->next_same_library) {
        if (!lazy_man_matches(li)) {
            return false;
        }
    }
    return true;
}

// Higher tier, then the later file, then the greater path.
bool beats(int challenger, int current)
{
    // -1 is an empty slot, which any challenger takes. The comparison by path at the end makes the
    // winner independent of the order of the index chains.
    if (current < 0) {
        return true;
    }
    const OverlayCacheEntry* a = overlay_cache_entry(challenger);
    const OverlayCacheEntry* b = overlay_cache_entry(current);
    if (a->tier != b->tier) {
        return a->tier > b->tier;
    }
    if (a->last_write_time != b->last_write_time) {
        return a->last_write_time > b->last_write_time;
    }
    return std::strcmp(a->path, b->path) > 0;
}

bool pc_in_ranges(const OverlayManifestEntry& r, uint32_t p)
{
    for (int i = 0; i < r.range_count; ++i) {
        const uint32_t s = r.range_start[i] & OVERLAY_PHYS_MASK;
        // Subtracting after the lower-bound test avoids overflow at the end of a range. Start
        // 0x10000 with length 0x20 holds 0x1001F but not 0x10020.
        if (p >= s && p - s < r.range_length[i]) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Takes a physical address and returns 1 once a library was loaded, 0 when none fits. Failed loads
// are marked, so the following round picks among the rest; the number of cache entries bounds the
// rounds.
int try_load_region(uint32_t p)
{
    const uint32_t base = overlay_region_base(p);
    note_checked(base);
    const int attempts = overlay_cache_count();
    for (int attempt = 0; attempt < attempts; ++attempt) {
        int best_single = -1;   // T: a library of this region with a function here
        int best_library = -1;  // U: a library that matches RAM as a whole
        // One manifest can win both slots. The region must match for the first, whereas a library
        // that matches as a whole may come from another region.
        auto compete = [&](int li) {
            const int ci = overlay_lazy_manifest(li)->cache_index;
            if (overlay_cache_entry(ci)->region == base && beats(ci, best_single)) {
                best_single = ci;
            }
            if (whole_library_matches(ci) && beats(ci, best_library)) {
                best_library = ci;
            }
        };
        // Buckets are keyed by KSEG0 address and may hold other entries too, hence the comparison
        // of the entry below.
        for (int li = overlay_lazy_entry_bucket_head(p | 0x80000000u); li >= 0;
             li = overlay_lazy_manifest(li)->next_same_entry) {
            const OverlayLazyManifest* m = overlay_lazy_manifest(li);
            if ((m->record.entry & OVERLAY_PHYS_MASK) == p && eligible(m->cache_index) && lazy_man_matches(li)) {
                compete(li);
            }
        }
        // With no library of this region having a function that starts at p, look for functions
        // whose ranges contain it. Those starting at p are skipped, as the first pass has already
        // judged them.
        if (best_single < 0 && p < OVERLAY_RAM_BYTES) {
            for (int link = overlay_lazy_page_head(p >> 12); link >= 0; link = overlay_lazy_link(link).next) {
                const int li = overlay_lazy_link(link).item;
                const OverlayLazyManifest* m = overlay_lazy_manifest(li);
                if ((m->record.entry & OVERLAY_PHYS_MASK) == p || !eligible(m->cache_index) ||
                    overlay_cache_entry(m->cache_index)->region != base || !pc_in_ranges(m->record, p) ||
                    !lazy_man_matches(li)) {
                    continue;
                }
                compete(li);
            }
        }
        int chosen = -1;
        if (best_single >= 0 && best_library >= 0) {
            // On equal tiers the library matching as a whole wins; the single match needs a
            // strictly higher tier.
            chosen = overlay_cache_entry(best_single)->tier > overlay_cache_entry(best_library)->tier ? best_single
                                                                                                     : best_library;
        } else {
            chosen = best_single >= 0 ? best_single : best_library;
        }
        if (chosen < 0) {
            return 0;
        }
        OverlayCacheEntry* e = overlay_cache_entry(chosen);
        if (!eligible(chosen) || e->manifest_function_count <= 0) {
            continue;
        }
        overlay_image_warm_cancel(chosen);
        s_last_file_found = 1;
        int result = 0;
        // With the table full nothing is loaded and the result stays 0, so this entry is marked as
        // failed below like one that would not load.
        if (overlay_loader_loaded_path_count() >= OVERLAY_MAX_LOADED_DLLS) {
            overlay_loader_msg("*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise "
                               "MAX_LOADED_DLLS.",
                               OVERLAY_MAX_LOADED_DLLS, e->path);
        } else {
            result = load_one_dll(e->path, nullptr);
        }
        overlay_image_warm_release(chosen);
        if (result > 0) {
            return 1;
        }
        // Never tried again in this run; the next best competes in the next round.
        e->load_failed = 1;
    }
    return 0;
}

// Forgets the bases but keeps the last-file flag, which overlay_region_load_reset clears as well.
void overlay_region_checked_clear()
{
    s_nchecked = 0;
}

OverlayRegionStats overlay_loader_region_stats()
{
    OverlayRegionStats stats{};
    stats.checked_count = s_nchecked;
    // The whole array is copied; just the first checked_count values mean anything.
    std::memcpy(stats.checked, s_checked, sizeof s_checked);
    stats.last_file_found = s_last_file_found;
    return stats;
}

void overlay_region_load_reset()
{
    s_nchecked = 0;
    s_last_file_found = 0;
}
