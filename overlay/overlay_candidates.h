// Registered native overlay functions ("candidates"): one native body for one guest entry, the
// RAM ranges it was compiled from and the checksum those bytes must have. Two indexes find them,
// by exact entry and by any address inside their ranges, and one rule decides whether a
// candidate's code still matches RAM: nothing written to its pages since the last check (a sum of
// page generations), or else a CRC of its bytes and a check that every branch keeps its delay
// slot inside the ranges.
#pragma once

#include <cstdint>

#include "overlay/overlay_cache_format.h"
#include "overlay/overlay_host_abi.h"

inline constexpr int OVERLAY_CAND_CAP = 0x8000;
inline constexpr int OVERLAY_RANGE_LINK_CAP = 262144;

enum : int32_t {
    OVERLAY_CAND_VALID = 0,
    OVERLAY_CAND_STALE = 1,        // RAM differs from the compiled bytes; may become valid again
    OVERLAY_CAND_BLACKLISTED = 2,  // self-modifying (or diverging); never used again
};

struct OverlayCandidate {
    uint32_t entry;  // physical, 29 bits
    OverlayNativeFn function;
    uint32_t range_start[OVERLAY_MANIFEST_MAX_RANGES];  // physical
    uint32_t range_length[OVERLAY_MANIFEST_MAX_RANGES];
    int32_t range_count;
    uint32_t checksum;
    uint32_t page_generation_sum;  // of its ranges at the last full check
    int32_t state;
    int32_t owner;  // the library's owner index
    uint8_t tier;
    int32_t next_same_entry;  // next candidate of this entry in tier order, -1 at the end
    uint32_t diff_passes;
    int32_t device_touch;
};

// Registers the native function of one manifest record (which passed man_structurally_valid)
// for a library's owner index and tier. Returns the candidate's index, or -1 when the table is
// full. The candidate starts valid when RAM already holds its bytes, else stale.
int overlay_candidate_register(int owner, int tier, uint32_t entry, OverlayNativeFn fn, const OverlayManifestEntry* record);
int overlay_candidate_count();
int overlay_candidate_free_slots();
const OverlayCandidate* overlay_candidate(int index);
// The same for the dispatch's own bookkeeping (diff passes, the device mark).
OverlayCandidate* overlay_candidate_edit(int index);
// Never used again (a diverging function); the valid count follows.
void overlay_candidate_blacklist(int index);

// The validation rule; may move the candidate between valid and stale. `revalidated` (when
// given) is set when a full check made a candidate that was not valid valid.
int overlay_candidate_matches(int index, bool* revalidated = nullptr);
// 1 when every branch and jump of the ranges has its delay slot inside them and no word is a
// branch the console's CPU does not have (branch-likely, coprocessor branches, unknown REGIMM).
int ranges_delay_slots_hashed(const uint32_t* starts, const uint32_t* lengths, int count);
// The full check over ranges (starts masked to 29 bits): CRC-32 of their bytes equals `checksum`
// and the delay slots are kept. Counts a rehash.
bool overlay_ranges_match_ram(const uint32_t* starts, const uint32_t* lengths, int count, uint32_t checksum);
// Sum of the page generations of the ranges (starts masked to 29 bits).
uint32_t overlay_ranges_pagegen_sum(const uint32_t* starts, const uint32_t* lengths, int count);

// The first candidate of the exact chain of a physical entry (higher tiers first), or -1; then
// follow next_same_entry.
int overlay_exact_chain_head(uint32_t phys_entry);
// The first candidate of that chain that is not blacklisted and matches RAM, or -1.
int overlay_find_exact(uint32_t phys_entry);
// 1 when the candidate may be entered at a physical PC inside its ranges.
int range_candidate_matches(int index, uint32_t phys_pc);
// The candidate to enter at a physical PC through the ranges, or -1.
int overlay_find_by_range(uint32_t phys_pc);

// Lists of items per 4 KB RAM page over a fixed pool of links (the range index of candidates and
// the page lists of lazy manifests).
struct OverlayPageLink {
    int32_t item;
    int32_t next;  // -1 at the end
};
struct OverlayPageLists {
    int32_t* head;  // one per page, -1 when empty
    int32_t* tail;
    OverlayPageLink* links;
    int32_t capacity;
    int32_t* used;
};
// Links `item` once into every page its ranges touch (starts masked to 29 bits; ranges at or
// above the end of RAM are skipped), appending at each page's tail. False when the pool ran out
// (the links made so far stay).
bool overlay_page_lists_link(const OverlayPageLists& lists, int32_t item, const uint32_t* starts,
                             const uint32_t* lengths, int count);

// One bit per RAM word: an entry of a lazy manifest or of a registered candidate.
void overlay_exact_bitmap_clear();
void overlay_exact_bitmap_set(uint32_t entry);
// Sets the bit of every registered candidate.
void overlay_candidates_mark_exact_bits();

// The native functions in progress, innermost last (64 deep); the write check reads them.
void overlay_active_push(int index);
void overlay_active_pop();
int overlay_active_depth();
// The innermost recorded candidate, -1 when none.
int overlay_active_top();
// Drops the entries above `depth` (calls a long jump abandoned).
void overlay_active_truncate(int depth);

// RAM was cleared for a boot: watch every candidate's ranges again and check each in full.
void overlay_candidates_rewatch();
// Empties the table and both indexes.
void overlay_candidates_reset();

struct OverlayCandidateStats {
    int32_t valid_count;
    uint64_t gen_fastpath;
    int32_t rehashes;
    int32_t rehash_miss;
    int32_t revalidations;
    int32_t invalidations;
    uint64_t stale_blocked;
    uint32_t last_crc;
    int32_t selfmod;
    uint32_t last_write_addr;
    uint32_t last_write_size;
    uint32_t last_write_pc;
    int32_t range_link_n;
    int32_t range_index_overflow;
};
OverlayCandidateStats overlay_candidate_stats();
