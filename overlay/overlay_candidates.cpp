/*
 * Keeps the table of native functions that stand in for code in emulated RAM and hands one out
 * only while RAM holds the bytes it was compiled from. Registration puts a candidate in a hash
 * table by entry and in lists by RAM page; overlay_find_exact and overlay_find_by_range search
 * these and confirm each hit through overlay_candidate_matches. That check compares page
 * generation sums first and computes the checksum only when they differ. A stack of running
 * candidates lets a store into their own code blacklist them. All state is static, and
 * overlay_candidates_reset must run before the first registration.
 */
#include "overlay/overlay_candidates.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "cdrom/crc32.h"
#include "overlay/overlay_loader_internal.h"
#include "runtime/core/memory.h"
#include "runtime/core/text_guard.h"

extern uint32_t g_debug_last_store_pc;

namespace {

constexpr uint32_t HASH_MUL = 0x9E3779B1u;
constexpr uint32_t IDX_SLOTS = 65536;
constexpr uint32_t PC_CACHE_SLOTS = 16384;
constexpr int ACTIVE_MAX = 64;
constexpr uint32_t RAM_PAGES = OVERLAY_RAM_BYTES >> 12;

// Slots are filled one by one but emptied only all together by the reset, which is why a probe may
// stop at the first empty slot. Candidate 0 is stored as 1.
struct ExactSlot {
    uint32_t entry;
    int32_t head1;  // first candidate + 1; 0: empty (physical entry 0 is a valid entry)
};
// Remembers the last range lookup for a program counter. The entry counts only while its
// generation equals s_range_candidate_generation, so registering a candidate makes all slots
// outdated at once.
struct PcCacheSlot {
    uint32_t pc;
    uint32_t generation;  // 0 never matches
    int32_t result;
};

OverlayCandidate s_cand[OVERLAY_CAND_CAP];
int s_cand_n = 0;
ExactSlot s_idx[IDX_SLOTS];
OverlayPageLink s_range_links[OVERLAY_RANGE_LINK_CAP];
int32_t s_range_link_n = 0;
int32_t s_range_page_head[RAM_PAGES];
int32_t s_range_page_tail[RAM_PAGES];
int32_t s_range_index_overflow = 0;
const OverlayPageLists s_range_index = {s_range_page_head, s_range_page_tail, s_range_links, OVERLAY_RANGE_LINK_CAP,
                                        &s_range_link_n};
PcCacheSlot s_range_pc_cache[PC_CACHE_SLOTS];
// Starts at 1 and skips 0 when it wraps, because zeroed cache slots carry generation 0.
uint32_t s_range_candidate_generation = 1;
// One bit per aligned word of RAM, set for registered candidates and for lazy manifests alike.
uint8_t s_exact_entry_bitmap[OVERLAY_RAM_BYTES / 4 / 8];
int32_t s_active_stack[ACTIVE_MAX];
// Counts beyond ACTIVE_MAX although nothing is stored there, so pushes and pops stay paired in
// deep nesting.
int s_active_depth = 0;

int32_t s_valid_count = 0;
uint64_t s_gen_fastpath = 0;
// Also grows with the checks lazy_man_matches makes, as both go through overlay_ranges_match_ram;
// the same holds for s_last_crc.
int32_t s_rehashes = 0;
int32_t s_rehash_miss = 0;
int32_t s_revalidations = 0;
int32_t s_invalidations = 0;
uint64_t s_stale_blocked = 0;
uint32_t s_last_crc = 0;
int32_t s_selfmod = 0;
uint32_t s_last_write_addr = 0;
uint32_t s_last_write_size = 0;
uint32_t s_last_write_pc = 0;

// Only the low 16 bits of the entry matter: 0x00010000 and 0x00020000 both start at slot 0, and
// the later one moves on to the next free slot.
uint32_t idx_hash(uint32_t entry)
{
    return (entry * HASH_MUL) & (IDX_SLOTS - 1);
}

// The slot of an entry, or the empty slot where it would go; null only when every slot is taken
// by other entries, which 32,768 candidates cannot do.
ExactSlot* idx_probe(uint32_t entry)
{
    uint32_t s = idx_hash(entry);
    for (uint32_t n = 0; n < IDX_SLOTS; ++n, s = (s + 1) & (IDX_SLOTS - 1)) {
        ExactSlot& slot = s_idx[s];
        if (slot.head1 == 0 || slot.entry == entry) {
            return &slot;
        }
    }
    return nullptr;
}

// What a word is to the delay-slot rule, by its major opcode first: most words are decided by
// that alone.
enum class WordKind : uint8_t { Plain, Branch, Refused };
// Special, Regimm and Coprocessor are undecided classes: word_kind has to look at a further field
// of the word to settle them.
enum class OpClass : uint8_t { Plain, Branch, Special, Regimm, Refused, Coprocessor };

constexpr auto k_op_class = [] {
    std::array<OpClass, 64> t{};
    t[0] = OpClass::Special;
    t[1] = OpClass::Regimm;
    // J, JAL, BEQ, BNE, BLEZ and BGTZ. Opcodes not set here keep the zero value, which is Plain,
    // so Plain must stay the first enumerator.
    for (int op = 2; op <= 7; ++op) t[op] = OpClass::Branch;
    for (int op = 0x10; op <= 0x13; ++op) t[op] = OpClass::Coprocessor;
    // Branch-likely forms: not on this CPU.
    for (int op = 0x14; op <= 0x17; ++op) t[op] = OpClass::Refused;
    return t;
}();

// Major opcodes whose words are plain whatever their other fields say.
constexpr uint64_t k_plain_ops = [] {
    uint64_t m = 0;
    for (int op = 0; op < 64; ++op) {
        m |= k_op_class[op] == OpClass::Plain ? uint64_t(1) << op : 0;
    }
    return m;
}();

inline WordKind word_kind(uint32_t w)
{
    // The top six bits pick the bit to test. 0x27BDFFE8 has opcode 9 and is plain at once, while
    // 0x03E00008 has opcode 0 and goes on to the switch, where its function field 8 makes it a
    // branch.
    if ((k_plain_ops >> (w >> 26)) & 1) {
        return WordKind::Plain;
    }
    switch (k_op_class[w >> 26]) {
    case OpClass::Plain: return WordKind::Plain;
    case OpClass::Branch: return WordKind::Branch;
    case OpClass::Special: {
        const uint32_t fn = w & 0x3F;
        return fn == 8 || fn == 9 ? WordKind::Branch : WordKind::Plain;  // JR, JALR
    }
    case OpClass::Regimm: {
        // BLTZ, BGEZ, BLTZAL, BGEZAL; the other forms do not exist on this CPU.
        const uint32_t rt = (w >> 16) & 0x1F;
        return rt == 0 || rt == 1 || rt == 16 || rt == 17 ? WordKind::Branch : WordKind::Refused;
    }
    case OpClass::Refused: return WordKind::Refused;
    // Value 8 in this field marks the coprocessor condition branches, which are refused; moves and
    // coprocessor commands are plain.
    case OpClass::Coprocessor: return ((w >> 21) & 0x1F) == 8 ? WordKind::Refused : WordKind::Plain;
    }
    return WordKind::Plain;
}

// The copy avoids alignment and aliasing trouble. The caller must make sure that a + 4 does not
// pass the end of RAM.
uint32_t word_at(const uint8_t* ram, uint32_t a)
{
    uint32_t w;
    std::memcpy(&w, ram + a, 4);
    return w;
}

// The sum may wrap; it is only ever compared for equality with the one saved at the last check.
uint32_t candidate_sum(const OverlayCandidate& c)
{
    uint32_t sum = 0;
    for (int i = 0; i < c.range_count; ++i) {
        sum += overlay_watch_pagegen_sum(c.range_start[i], c.range_length[i]);
    }
    return sum;
}

void drop_valid()
{
    if (s_valid_count > 0) {
        --s_valid_count;
    }
}

// The full check of a candidate: its state follows what RAM holds now.
bool full_check(OverlayCandidate& c, uint32_t sum, bool* revalidated)
{
    // Saved before the comparison so that a failure is remembered too: a stale candidate is not
    // hashed again until a page of its ranges changes.
    c.page_generation_sum = sum;
    if (overlay_ranges_match_ram(c.range_start, c.range_length, c.range_count, c.checksum)) {
        if (c.state != OVERLAY_CAND_VALID) {
            c.state = OVERLAY_CAND_VALID;
            ++s_valid_count;
            // Only ever set to true, on a change from stale to valid, so the caller has to start
            // it at false.
            if (revalidated != nullptr) {
                *revalidated = true;
            }
        }
        return true;
    }
    ++s_rehash_miss;
    // A candidate that was already stale counts as a miss and as blocked, but not as a new
    // invalidation.
    if (c.state == OVERLAY_CAND_VALID) {
        c.state = OVERLAY_CAND_STALE;
        ++s_invalidations;
        drop_valid();
    }
    ++s_stale_blocked;
    return false;
}

bool in_ranges(const OverlayCandidate& c, uint32_t p)
{
    for (int i = 0; i < c.range_count; ++i) {
        // One unsigned comparison tests both ends. With start 0x10000 and length 0x20, 0x1001C
        // gives 0x1C and is inside, while 0xFFFC wraps to 0xFFFFFFFC and is outside.
        if (p - c.range_start[i] < c.range_length[i]) {
            return true;
        }
    }
    return false;
}

// Like in_ranges, but for raw manifest addresses, which still carry their segment bits and are
// masked here.
bool covers(const uint32_t* starts, const uint32_t* lengths, int count, uint32_t a)
{
    for (int i = 0; i < count; ++i) {
        const uint32_t s = starts[i] & OVERLAY_PHYS_MASK;
        if (a >= s && a - s < lengths[i]) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Appends the item to the list of each page its ranges touch, so every list runs from oldest to
// newest. When the links run out it returns false and leaves the links made so far, so the caller
// must note that the lists are incomplete.
bool overlay_page_lists_link(const OverlayPageLists& lists, int32_t item, const uint32_t* starts,
                             const uint32_t* lengths, int count)
{
    // Marks the pages this item is already in; two ranges within one page would otherwise make a
    // lookup meet the item twice.
    uint32_t linked[RAM_PAGES / 32] = {};
    for (int i = 0; i < count; ++i) {
        const uint32_t start = starts[i] & OVERLAY_PHYS_MASK;
        if (start >= OVERLAY_RAM_BYTES || lengths[i] == 0) {
            continue;
        }
        // Works from the last byte, in 64 bits so that the sum cannot wrap. Start 0x1FF0 with
        // length 0x20 ends at 0x200F and so touches pages 1 and 2.
        const auto last = uint32_t(std::min<uint64_t>((uint64_t(start) + lengths[i] - 1) >> 12, RAM_PAGES - 1));
        for (uint32_t page = start >> 12; page <= last; ++page) {
            if ((linked[page >> 5] >> (page & 31)) & 1) {
                continue;
            }
            if (*lists.used >= lists.capacity) {
                return false;
            }
            linked[page >> 5] |= 1u << (page & 31);
            const int32_t link = (*lists.used)++;
            lists.links[link] = {item, -1};
            if (lists.tail[page] >= 0) {
                lists.links[lists.tail[page]].next = link;
            } else {
                lists.head[page] = link;
            }
            lists.tail[page] = link;
        }
    }
    return true;
}

// Returns 1 only when every branch in the ranges has its delay slot inside them as well and that
// slot holds a plain word. A slot outside would run with the function without being covered by its
// checksum, so RAM could change there unnoticed.
int ranges_delay_slots_hashed(const uint32_t* starts, const uint32_t* lengths, int count)
{
    const uint8_t* ram = memory_get_ram_ptr();
    if (ram == nullptr || starts == nullptr || lengths == nullptr || count < 1 || count > OVERLAY_MANIFEST_MAX_RANGES) {
        return 0;
    }
    // All ranges are checked before any word is read, because the second pass reads RAM without
    // further tests on a and consults every range for each slot.
    for (int i = 0; i < count; ++i) {
        const uint32_t s = starts[i] & OVERLAY_PHYS_MASK;
        if ((s & 3) != 0 || (lengths[i] & 3) != 0 || lengths[i] < 4 || s >= OVERLAY_RAM_BYTES ||
            uint64_t(s) + lengths[i] > OVERLAY_RAM_BYTES) {
            return 0;
        }
    }
    for (int i = 0; i < count; ++i) {
        const uint32_t s = starts[i] & OVERLAY_PHYS_MASK;
        for (uint32_t a = s; a < s + lengths[i]; a += 4) {
            const WordKind kind = word_kind(word_at(ram, a));
            if (kind == WordKind::Plain) {
                continue;
            }
            if (kind == WordKind::Refused) {
                return 0;
            }
            const uint32_t slot = a + 4;
            // A branch in the last word of a range needs another range to go on: with 0x10000 and
            // length 0x20, the branch at 0x1001C has its slot at 0x10020. The bounds test comes
            // first because word_at has none.
            if (slot > OVERLAY_RAM_BYTES - 4 || !covers(starts, lengths, count, slot) ||
                word_kind(word_at(ram, slot)) != WordKind::Plain) {
                return 0;
            }
        }
    }
    return 1;
}

// Runs one CRC-32 over all ranges in the order given, so the same ranges in another order do not
// match. With no ranges the result would be 0, but the delay-slot rule refuses a count below 1, so
// an empty record never matches.
bool overlay_ranges_match_ram(const uint32_t* starts, const uint32_t* lengths, int count, uint32_t checksum)
{
    const uint8_t* ram = memory_get_ram_ptr();
    uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < count; ++i) {
        const uint32_t s = starts[i] & OVERLAY_PHYS_MASK;
        if (s >= OVERLAY_RAM_BYTES || uint64_t(s) + lengths[i] > OVERLAY_RAM_BYTES) {
            return false;
        }
        crc = crc32_update(crc, ram + s, lengths[i]);
    }
    crc = ~crc;
    ++s_rehashes;
    s_last_crc = crc;
    return crc == checksum && ranges_delay_slots_hashed(starts, lengths, count) != 0;
}

uint32_t overlay_ranges_pagegen_sum(const uint32_t* starts, const uint32_t* lengths, int count)
{
    uint32_t sum = 0;
    for (int i = 0; i < count; ++i) {
        sum += overlay_watch_pagegen_sum(starts[i] & OVERLAY_PHYS_MASK, lengths[i]);
    }
    return sum;
}

// Returns the new index, or -1 when the table is full or there is no record. A candidate whose
// code is not in RAM yet is still registered, as stale, and becomes valid through a later
// overlay_candidate_matches.
int overlay_candidate_register(int owner, int tier, uint32_t entry, OverlayNativeFn fn, const OverlayManifestEntry* record)
{
    if (s_cand_n >= OVERLAY_CAND_CAP || record == nullptr) {
        return -1;
    }
    const int ci = s_cand_n;
    OverlayCandidate& c = s_cand[ci];
    c = {};
    c.entry = entry & OVERLAY_PHYS_MASK;
    c.function = fn;
    c.range_count = std::clamp(record->range_count, 0, OVERLAY_MANIFEST_MAX_RANGES);
    for (int i = 0; i < c.range_count; ++i) {
        c.range_start[i] = record->range_start[i] & OVERLAY_PHYS_MASK;
        c.range_length[i] = record->range_length[i];
        overlay_watch_set_range(c.range_start[i], c.range_length[i]);
    }
    c.owner = owner;
    c.tier = uint8_t(tier);
    c.checksum = record->checksum;
    // Taken after the ranges are watched and before they are hashed, so the saved sum belongs to
    // the bytes the verdict below is about.
    c.page_generation_sum = candidate_sum(c);
    // A library may be loaded before the game has put its code in RAM.
    const bool matches = overlay_ranges_match_ram(c.range_start, c.range_length, c.range_count, c.checksum);
    c.state = matches ? OVERLAY_CAND_VALID : OVERLAY_CAND_STALE;
    c.next_same_entry = -1;

    ExactSlot* slot = idx_probe(c.entry);
    if (slot != nullptr) {
        if (slot->head1 == 0) {
            slot->entry = c.entry;
            slot->head1 = ci + 1;
        } else {
            // Higher tiers first; the newest first within a tier.
            int prev = -1;
            int cur = slot->head1 - 1;
            // The strict comparison puts a new candidate ahead of its equals: a chain of tiers 2
            // and 1 that receives another 1 becomes 2, new 1, old 1. overlay_find_exact relies on
            // this order and takes the first that matches.
            while (cur >= 0 && s_cand[cur].tier > c.tier) {
                prev = cur;
                cur = s_cand[cur].next_same_entry;
            }
            c.next_same_entry = cur;
            if (prev < 0) {
                slot->head1 = ci + 1;
            } else {
                s_cand[prev].next_same_entry = ci;
            }
        }
    }
    s_cand_n = ci + 1;
    overlay_exact_bitmap_set(c.entry);
    if (!overlay_page_lists_link(s_range_index, ci, c.range_start, c.range_length, c.range_count)) {
        s_range_index_overflow = 1;  // lookups scan the whole table from now on
    }
    // The new candidate may be a better answer for addresses already in the PC cache, so those
    // results must expire.
    if (++s_range_candidate_generation == 0) {
        s_range_candidate_generation = 1;
    }
    if (matches) {
        ++s_valid_count;
    }
    return ci;
}

int overlay_candidate_count()
{
    return s_cand_n;
}

int overlay_candidate_free_slots()
{
    return OVERLAY_CAND_CAP - s_cand_n;
}

const OverlayCandidate* overlay_candidate(int index)
{
    return index >= 0 && index < s_cand_n ? &s_cand[index] : nullptr;
}

// Writing the state directly bypasses s_valid_count; overlay_candidate_blacklist keeps the two in
// step.
OverlayCandidate* overlay_candidate_edit(int index)
{
    return index >= 0 && index < s_cand_n ? &s_cand[index] : nullptr;
}

// Final as far as the checks here go: overlay_candidate_matches turns a blacklisted candidate away
// before it looks at RAM, so matching bytes do not bring it back.
void overlay_candidate_blacklist(int index)
{
    OverlayCandidate* c = overlay_candidate_edit(index);
    if (c == nullptr || c->state == OVERLAY_CAND_BLACKLISTED) {
        return;
    }
    if (c->state == OVERLAY_CAND_VALID) {
        drop_valid();
    }
    c->state = OVERLAY_CAND_BLACKLISTED;
}

int overlay_candidate_matches(int index, bool* revalidated)
{
    if (index < 0 || index >= s_cand_n) {
        return 0;
    }
    OverlayCandidate& c = s_cand[index];
    if (c.state == OVERLAY_CAND_BLACKLISTED) {
        return 0;
    }
    const uint32_t sum = candidate_sum(c);
    // An unchanged sum means the last verdict still stands, good or bad, so neither case reads the
    // code again.
    if (sum == c.page_generation_sum) {
        if (c.state == OVERLAY_CAND_VALID) {
            ++s_gen_fastpath;
            return 1;
        }
        return 0;
    }
    return full_check(c, sum, revalidated) ? 1 : 0;
}

// Expects a physical address, as entries are stored masked; 0x80010000 would not find 0x00010000.
// An empty slot holds 0 and so comes out as -1, the same as no candidate.
int overlay_exact_chain_head(uint32_t phys_entry)
{
    const ExactSlot* slot = idx_probe(phys_entry);
    return slot != nullptr ? slot->head1 - 1 : -1;
}

int overlay_find_exact(uint32_t phys_entry)
{
    for (int ci = overlay_exact_chain_head(phys_entry); ci >= 0; ci = s_cand[ci].next_same_entry) {
        bool revalidated = false;
        if (s_cand[ci].state != OVERLAY_CAND_BLACKLISTED && overlay_candidate_matches(ci, &revalidated) != 0) {
            s_revalidations += revalidated ? 1 : 0;
            return ci;
        }
    }
    return -1;
}

int range_candidate_matches(int index, uint32_t phys_pc)
{
    if (index < 0 || index >= s_cand_n) {
        return 0;
    }
    const OverlayCandidate& c = s_cand[index];
    if (c.state == OVERLAY_CAND_BLACKLISTED || c.range_count == 0 || !in_ranges(c, phys_pc)) {
        return 0;
    }
    // Only a function whose code begins at its entry can be entered in the middle.
    const uint32_t lowest = *std::min_element(c.range_start, c.range_start + c.range_count);
    // With its lowest range at 0x10000, a candidate entered at 0x10010 is refused here, though
    // overlay_find_exact can still return it.
    if (c.entry != lowest) {
        return 0;
    }
    return overlay_candidate_matches(index);
}

int overlay_find_by_range(uint32_t phys_pc)
{
    if (!overlay_loader_active() || phys_pc > OVERLAY_RAM_BYTES - 1) {
        return -1;
    }
    PcCacheSlot& slot = s_range_pc_cache[(phys_pc * HASH_MUL) & (PC_CACHE_SLOTS - 1)];
    // A remembered candidate is checked against RAM again before it is used, so a hit saves the
    // search but not the validation. Remembered misses are not used, since a stale candidate may
    // have become valid without any registration.
    if (slot.generation == s_range_candidate_generation && slot.result >= 0 && slot.pc == phys_pc &&
        range_candidate_matches(slot.result, phys_pc) != 0) {
        return slot.result;
    }
    int best = -1;
    auto consider = [&](int ci) {
        if (range_candidate_matches(ci, phys_pc) == 0) {
            return;
        }
        // Prefers the higher tier and then the newer candidate, the same choice the order of the
        // exact chains makes.
        if (best < 0 || s_cand[ci].tier > s_cand[best].tier || (s_cand[ci].tier == s_cand[best].tier && ci > best)) {
            best = ci;
        }
    };
    if (s_range_index_overflow == 0) {
        for (int32_t link = s_range_page_head[phys_pc >> 12]; link >= 0; link = s_range_links[link].next) {
            consider(s_range_links[link].item);
        }
    } else {
        for (int ci = 0; ci < s_cand_n; ++ci) {
            consider(ci);
        }
    }
    slot = {phys_pc, s_range_candidate_generation, best};
    return best;
}

void overlay_exact_bitmap_clear()
{
    std::memset(s_exact_entry_bitmap, 0, sizeof s_exact_entry_bitmap);
}

// Address 0x00010008 sets bit 2 of byte 0x800. Unaligned entries and those beyond RAM are passed
// over, as the bitmap has no place for them.
void overlay_exact_bitmap_set(uint32_t entry)
{
    const uint32_t p = entry & OVERLAY_PHYS_MASK;
    if (p < OVERLAY_RAM_BYTES && (p & 3) == 0) {
        s_exact_entry_bitmap[p >> 5] |= uint8_t(1u << ((p >> 2) & 7));
    }
}

void overlay_candidates_mark_exact_bits()
{
    for (int ci = 0; ci < s_cand_n; ++ci) {
        overlay_exact_bitmap_set(s_cand[ci].entry);
    }
}

// The mask ignores the segment bits but refuses unaligned addresses and physical ones from
// 0x00200000 up: 0x80010000 passes, 0x80010002 and 0xBFC00000 do not. A set bit says only that the
// entry is known, not that RAM matches it now.
int overlay_loader_is_candidate(uint32_t pc)
{
    if (!overlay_loader_active() || (pc & 0x1FE00003u) != 0) {
        return 0;
    }
    const uint32_t p = pc & OVERLAY_PHYS_MASK;
    return (s_exact_entry_bitmap[p >> 5] >> ((p >> 2) & 7)) & 1;
}

void overlay_active_push(int index)
{
    if (s_active_depth < ACTIVE_MAX) {
        s_active_stack[s_active_depth] = index;
    }
    ++s_active_depth;
}

void overlay_active_pop()
{
    if (s_active_depth > 0) {
        --s_active_depth;
    }
}

int overlay_active_depth()
{
    return s_active_depth;
}

// Beyond ACTIVE_MAX this gives the last index that was stored, not the one pushed last.
int overlay_active_top()
{
    const int depth = std::min(s_active_depth, ACTIVE_MAX);
    return depth > 0 ? s_active_stack[depth - 1] : -1;
}

// Can only shorten the stack: at depth 3 a request for 5 leaves 3, and a negative one leaves 0.
void overlay_active_truncate(int depth)
{
    s_active_depth = std::clamp(depth, 0, s_active_depth);
}

// Looks at every running candidate and not just the innermost, because a called function may
// overwrite the code of its caller. One that is on the stack twice is counted once, as the second
// visit finds it blacklisted.
void overlay_loader_active_write_check(uint32_t addr, uint32_t width)
{
    const uint32_t a = addr & OVERLAY_PHYS_MASK;
    const int depth = std::min(s_active_depth, ACTIVE_MAX);
    for (int k = 0; k < depth; ++k) {
        const int ci = s_active_stack[k];
        if (ci < 0 || ci >= s_cand_n) {
            continue;
        }
        OverlayCandidate& c = s_cand[ci];
        bool overlaps = false;
        for (int i = 0; i < c.range_count && !overlaps; ++i) {
            // Two half-open spans meet: for a range of 0x20 bytes at 0x10000, a 4-byte store at
            // 0x1001E overlaps and one at 0x10020 does not.
            overlaps = uint64_t(a) < uint64_t(c.range_start[i]) + c.range_length[i] &&
                       uint64_t(c.range_start[i]) < uint64_t(a) + width;
        }
        if (!overlaps || c.state == OVERLAY_CAND_BLACKLISTED) {
            continue;
        }
        if (c.state == OVERLAY_CAND_VALID) {
            drop_valid();
        }
        c.state = OVERLAY_CAND_BLACKLISTED;
        ++s_selfmod;
        s_last_write_addr = addr;
        s_last_write_size = width;
        s_last_write_pc = g_debug_last_store_pc;
        overlay_loader_msg("blacklist self-mod entry 0x%08X (write 0x%08X)", unsigned(c.entry), unsigned(addr));
    }
}

void overlay_loader_resync_validation_after_restore()
{
    for (int ci = 0; ci < s_cand_n; ++ci) {
        // Moves the saved sum half the number range away, 12 becoming 0x8000000C, so that it
        // differs from an unchanged current sum and the next match hashes RAM. States are kept, so
        // blacklisted candidates stay out.
        s_cand[ci].page_generation_sum -= 0x80000000u;
    }
}

void overlay_candidates_rewatch()
{
    for (int ci = 0; ci < s_cand_n; ++ci) {
        OverlayCandidate& c = s_cand[ci];
        for (int i = 0; i < c.range_count; ++i) {
            overlay_watch_set_range(c.range_start[i], c.range_length[i]);
        }
        // The ranges are watched first and the sum read afterwards; the offset then makes it
        // differ from the current sum, so each candidate that is not blacklisted gets a full check
        // on its next use.
        c.page_generation_sum = candidate_sum(c) - 0x80000000u;
    }
}

void overlay_candidates_reset()
{
    s_cand_n = 0;
    std::memset(s_idx, 0, sizeof s_idx);
    s_range_link_n = 0;
    // Page lists need -1, as link 0 is a real link: with a zero tail the first item would be
    // chained to link 0 and never become the head. The hash slots and the PC cache are emptied by
    // plain zeros.
    std::fill(std::begin(s_range_page_head), std::end(s_range_page_head), -1);
    std::fill(std::begin(s_range_page_tail), std::end(s_range_page_tail), -1);
    s_range_index_overflow = 0;
    std::memset(s_range_pc_cache, 0, sizeof s_range_pc_cache);
    s_range_candidate_generation = 1;
    overlay_exact_bitmap_clear();
    s_active_depth = 0;
    s_valid_count = 0;
    s_gen_fastpath = 0;
    s_rehashes = 0;
    s_rehash_miss = 0;
    s_revalidations = 0;
    s_invalidations = 0;
    s_stale_blocked = 0;
    s_last_crc = 0;
    s_selfmod = 0;
    s_last_write_addr = 0;
    s_last_write_size = 0;
    s_last_write_pc = 0;
}

OverlayCandidateStats overlay_candidate_stats()
{
    // The values are assigned by position, so their order must follow the fields of
    // OverlayCandidateStats.
    return {s_valid_count, s_gen_fastpath,  s_rehashes, s_rehash_miss,     s_revalidations,  s_invalidations,
            s_stale_blocked, s_last_crc, s_selfmod, s_last_write_addr, s_last_write_size, s_last_write_pc,
            s_range_link_n, s_range_index_overflow};
}
