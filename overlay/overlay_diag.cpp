// Read-only diagnostics of the overlay loader: getters over its counters and JSON dumps of its
// candidates and lazy manifests. Main-thread state read without locks; a reader on another thread
// accepts torn values.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cdrom/crc32.h"
#include "overlay/overlay_cache_index.h"
#include "overlay/overlay_candidates.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "runtime/core/json_text.h"
#include "runtime/core/memory.h"

namespace {

// A dump begins another record only while room() is above its limit, so a small buffer ends the
// list early and the closing bracket is appended after the last record begun.
constexpr size_t CANDIDATE_ROOM = 160;
constexpr size_t CANDIDATE_AT_ROOM = 180;
constexpr size_t LAZY_ROOM = 320;

// Copies at most size - 1 characters and always adds the terminator: with size 8, a text of ten
// characters gives its first seven and a NUL. A null or zero-sized buffer is left alone, but text
// itself must not be null, since strlen reads it.
void copy_cut(char* out, size_t size, const char* text)
{
    if (out == nullptr || size == 0) {
        return;
    }
    const size_t n = std::min(std::strlen(text), size - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// CRC-32 of RAM over ranges (starts physical); 0 without ranges or for a range outside RAM.
uint32_t live_crc(const uint32_t* starts, const uint32_t* lengths, int count)
{
    if (count <= 0) {
        return 0;
    }
    const uint8_t* ram = memory_get_ram_ptr();
    // One CRC runs on through all the ranges, as if they were a single buffer, so their order
    // counts. The starting value of all ones and the inversion at the end belong together.
    uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < count; ++i) {
        const uint32_t s = starts[i] & OVERLAY_PHYS_MASK;
        // The sum is taken in 64 bits because a 32-bit one could wrap and pass the test: start
        // 0x1000 with length 0xFFFFF000 would add up to 0.
        if (s >= OVERLAY_RAM_BYTES || uint64_t(s) + lengths[i] > OVERLAY_RAM_BYTES) {
            return 0;
        }
        crc = crc32_update(crc, ram + s, lengths[i]);
    }
    return ~crc;
}

// A text as the inside of a JSON string: quotes, backslashes and control characters escaped,
// bytes outside ASCII as \u00XX so that the result is valid whatever the text's encoding.
void escaped(const char* text, char* out, size_t size)
{
    size_t n = 0;
    // Seven bytes are kept free for each step: the longest escape has six characters, and snprintf
    // also writes a NUL. Stopping there leaves an escape whole rather than cut, and leaves room
    // for the final terminator. The size must be at least 1, because that terminator is written
    // even for an empty text.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0 && n + 7 < size; ++p) {
        if (*p == '"' || *p == '\\') {
            out[n++] = '\\';
            out[n++] = char(*p);
        } else if (*p < 0x20 || *p >= 0x7F) {
            n += size_t(std::snprintf(out + n, size - n, "\\u%04X", unsigned(*p)));
        } else {
            out[n++] = char(*p);
        }
    }
    out[n] = '\0';
}

// Writes the fields without the enclosing braces, so that each caller can put its own fields
// before or after them. The CRC is computed afresh from RAM here, so match tells about the bytes
// as they are now, while val_gen is the candidate's stored page sum and gen the sum taken now.
void candidate_fields(JsonText& j, const OverlayCandidate& c)
{
    const uint32_t live = live_crc(c.range_start, c.range_length, c.range_count);
    j.printf("\"addr\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,"
             "\"val_gen\":%u,\"gen\":%u,\"dll\":%d,\"diff_passes\":%u",
             c.entry, c.state, c.range_count, c.checksum, live, live == c.checksum ? 1 : 0, c.page_generation_sum,
             overlay_ranges_pagegen_sum(c.range_start, c.range_length, c.range_count), c.owner, c.diff_passes);
}

}  // namespace

OverlayLoaderStatus overlay_loader_get_status(char* cache_dir, size_t cache_dir_size, char* game_id,
                                              size_t game_id_size, uint32_t* checked, int max_checked)
{
    const OverlayRegionStats regions = overlay_loader_region_stats();
    OverlayLoaderStatus s{};
    s.active = overlay_loader_active() ? 1 : 0;
    s.valid = overlay_loader_registered_count();
    s.checked_regions = regions.checked_count;
    copy_cut(cache_dir, cache_dir_size, overlay_loader_cache_dir());
    copy_cut(game_id, game_id_size, overlay_loader_game_id());
    // A negative max_checked makes n negative; the loop then copies nothing and checked_copied is
    // reported as 0. The full number stays visible in checked_regions: ten checked regions and
    // room for four give 10 there and 4 copied.
    const int n = std::min(regions.checked_count, max_checked);
    for (int i = 0; i < n && checked != nullptr; ++i) {
        checked[i] = regions.checked[i];
    }
    s.checked_copied = checked != nullptr && n > 0 ? n : 0;
    s.last_crc = overlay_candidate_stats().last_crc;
    s.last_file_found = regions.last_file_found;
    return s;
}

OverlayLoaderCounters overlay_loader_get_counters()
{
    const OverlayLoadStats load = overlay_loader_load_stats();
    const OverlayCandidateStats cand = overlay_candidate_stats();
    const OverlayDispatchCounters disp = overlay_dispatch_counters();
    // The values are matched to fields by position, so their order must follow the struct's
    // declaration. The owner count fills two places, the first and the tenth.
    return {load.owners,        cand.invalidations,   load.no_manifest,     disp.native,
            disp.interp,        cand.stale_blocked,   cand.last_write_pc,   cand.last_write_addr,
            cand.last_write_size, load.owners,        cand.revalidations};
}

void overlay_loader_get_load_timing(uint64_t* total_us, uint64_t* max_us, uint64_t* last_us)
{
    const OverlayLoadStats load = overlay_loader_load_stats();
    if (total_us) *total_us = load.load_total_us;
    if (max_us) *max_us = load.load_max_us;
    if (last_us) *last_us = load.load_last_us;
}

OverlayReloadDebug overlay_loader_get_reload_debug()
{
    const OverlayCandidateStats cand = overlay_candidate_stats();
    // Filled by position as well; last_crc goes into both the fifth and the last field.
    return {cand.valid_count, cand.selfmod,       overlay_candidate_count(), overlay_loader_load_stats().owners,
            cand.last_crc,    cand.rehashes,      cand.rehash_miss,          cand.last_crc};
}

int overlay_loader_dump_candidates(char* buf, int size)
{
    // A negative size would turn into a huge size_t, so it is passed on as zero.
    JsonText j(buf, size > 0 ? size_t(size) : 0);
    j.append("[");
    for (int ci = 0; ci < overlay_candidate_count() && j.room() > CANDIDATE_ROOM; ++ci) {
        j.append(ci == 0 ? "{" : ",{");
        candidate_fields(j, *overlay_candidate(ci));
        j.append("}");
    }
    j.append("]");
    return j.length();
}

int overlay_loader_dump_candidates_at(uint32_t address, char* buf, int size)
{
    const uint32_t a = address & OVERLAY_PHYS_MASK;
    JsonText j(buf, size > 0 ? size_t(size) : 0);
    j.append("[");
    // The candidate index can't decide about the comma here, as it does in the full dump, because
    // candidates with another entry are skipped. The index written in a record is the place in the
    // candidate table, not in this list.
    bool first = true;
    for (int ci = 0; ci < overlay_candidate_count() && j.room() > CANDIDATE_AT_ROOM; ++ci) {
        const OverlayCandidate& c = *overlay_candidate(ci);
        if (c.entry != a) {
            continue;
        }
        j.printf("%s{\"index\":%d,", first ? "" : ",", ci);
        candidate_fields(j, c);
        j.printf(",\"device_touch\":%d}", c.device_touch);
        first = false;
    }
    j.append("]");
    return j.length();
}

int overlay_loader_dump_lazy_at(uint32_t pc, char* buf, int size)
{
    const uint32_t p = pc & OVERLAY_PHYS_MASK;
    JsonText j(buf, size > 0 ? size_t(size) : 0);
    j.printf("{\"recovered_region\":\"0x%08X\",\"entries\":[", overlay_region_base(p));
    bool first = true;
    // The chain is looked up by the address with its top bit set, whichever form the caller passed
    // in. A chain can hold manifests of other entries, hence the comparison of physical addresses
    // on each link.
    for (int li = overlay_lazy_entry_bucket_head(p | 0x80000000u); li >= 0 && j.room() > LAZY_ROOM;
         li = overlay_lazy_manifest(li)->next_same_entry) {
        const OverlayLazyManifest& m = *overlay_lazy_manifest(li);
        if ((m.record.entry & OVERLAY_PHYS_MASK) != p) {
            continue;
        }
        const OverlayCacheEntry* e = overlay_cache_entry(m.cache_index);
        const char* slash = std::strrchr(e->path, '/');
        // Sized for the worst case, in which each byte of the name turns into a six-character
        // escape, plus the terminator.
        char file[OVERLAY_PATH_MAX * 6 + 1];
        escaped(slash != nullptr ? slash + 1 : e->path, file, sizeof file);
        const uint32_t live = live_crc(m.record.range_start, m.record.range_length, m.record.range_count);
        bool contains = false;
        for (int i = 0; i < m.record.range_count && !contains; ++i) {
            contains = p - (m.record.range_start[i] & OVERLAY_PHYS_MASK) < m.record.range_length[i];
        }
        j.printf("%s{\"li\":%d,\"ci\":%d,\"region\":\"0x%08X\",\"file\":\"%s\",\"funcs\":%d,\"indexed\":%d,\"loaded\":%d,"
                 "\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,\"contains\":%d}",
                 first ? "" : ",", li, m.cache_index, e->region, file, e->manifest_function_count,
                 e->lazy_function_count, overlay_loader_path_loaded(e->path) ? 1 : 0, m.record.checksum, live,
                 live == m.record.checksum ? 1 : 0, contains || (m.record.entry & OVERLAY_PHYS_MASK) == p ? 1 : 0);
        first = false;
    }
    j.append("]}");
    return j.length();
}
