#include "runtime/core/text_guard.h"

#include <algorithm>
#include <cstring>

#include "interp/dirty_ram_interp.h"
#include "runtime/core/kernel_bless.h"
#include "runtime/core/memory.h"
#include "runtime/core/overlay_hooks.h"
#include "runtime/core/psx_env.h"
#include "runtime/recompiled/psx_bios_registry.h"

uint32_t g_dirty_ram_code_gen = 1;
uint64_t g_text_native_blocked = 0;
uint32_t g_text_diverged_pages = 0;
uint64_t g_text_exact_mismatches = 0;
uint32_t g_text_exact_last_range_lo = 0;
uint32_t g_text_exact_last_range_len = 0;
uint32_t g_text_exact_last_mismatch = 0;
uint32_t g_text_exact_last_live = 0;
uint32_t g_text_exact_last_ref = 0;
uint32_t g_text_image_lo = 0x10000;
uint32_t g_overlay_region_floor = 0x98000;
DirtyRamStoreWatch g_dirty_ram_store_watch{};

namespace {

constexpr uint32_t RAM_LAST = PSX_RAM_BYTES - 1;
constexpr uint32_t KERNEL_AREA_END = 0xFFFF;  // the first 64 KB: kernel code and data
constexpr uint32_t NATIVE_OK_COMPARE_MAX = 256;

uint32_t dirty_ram_bitmap[PSX_PAGE_BITMAP_WORDS];
uint32_t text_modified_bitmap[PSX_PAGE_BITMAP_WORDS];
uint32_t text_diverged_bitmap[PSX_PAGE_BITMAP_WORDS];
uint32_t changed_code_bitmap[PSX_PAGE_BITMAP_WORDS];  // kept dirty whatever else clears dirty pages
uint8_t*& text_ref_image = g_dirty_ram_store_watch.text_image;
uint32_t& text_ref_lo = g_dirty_ram_store_watch.text_lo;
uint32_t& text_ref_hi = g_dirty_ram_store_watch.text_hi;
uint32_t (&overlay_watch_bitmap)[PSX_PAGE_BITMAP_WORDS] = g_dirty_ram_store_watch.overlay_pages;
uint32_t overlay_page_gen[PSX_RAM_PAGES];
OverlayWatchHooks s_overlay_hooks{};

// Remembered verdicts of single-range checks, the question every dispatch into game text asks. A
// verdict holds while nothing it depends on has changed: the image, its bounds and the page rule
// (any change of them moves s_verdict_epoch on), and the RAM bytes of the range. Stores are counted
// per page of the image, twice: those that make RAM differ from the image (all an allowed range
// can lose by), and all of them (a range refused for differing bytes may be mended by any store).
// A refusal is replayed with the same counts and last-mismatch record as the comparison made.
// RAM changed through the host pointer is not seen: the restore path tells the guard.
enum class RangeVerdict : uint8_t { Allow, Mismatch };
struct RememberedRange {
    uint32_t start;  // physical
    uint32_t len;
    uint32_t epoch;  // 0: empty
    RangeVerdict verdict;
    uint8_t live;      // a mismatch's bytes and address
    uint8_t ref;
    uint32_t mismatch;
    uint64_t stores;   // sum of the range's page store counts that the verdict depends on
};
constexpr uint32_t REMEMBERED_RANGES = 1024;
RememberedRange s_remembered[REMEMBERED_RANGES];
uint32_t s_verdict_epoch = 1;
uint32_t s_epoch_text_image_lo = 0;  // the bounds the remembered verdicts were made under
uint32_t s_epoch_region_floor = 0;
uint64_t s_page_differing_stores[PSX_RAM_PAGES];
uint64_t s_page_stores[PSX_RAM_PAGES];

int s_force_interp = -1;
int s_shellwin_interp = -1;

bool bit_test(const uint32_t* bm, uint32_t page)
{
    return (bm[page >> 5] >> (page & 31)) & 1;
}

void bit_set(uint32_t* bm, uint32_t page)
{
    bm[page >> 5] |= 1u << (page & 31);
}

void bit_clear(uint32_t* bm, uint32_t page)
{
    bm[page >> 5] &= ~(1u << (page & 31));
}

// Calls f for every page a range covers: none when the range is empty or starts past RAM; an
// end past RAM, or one that wraps, stops at the last page.
template <typename F>
void for_each_page(uint32_t a, uint32_t len, F&& f)
{
    if (len == 0 || a > RAM_LAST) {
        return;
    }
    const uint64_t end = uint64_t(a) + len - 1;
    const uint32_t last = end > RAM_LAST ? PSX_RAM_PAGES - 1 : uint32_t(end >> 12);
    for (uint32_t page = a >> 12; page <= last; ++page) {
        f(page);
    }
}

bool page_rule_dirty(uint32_t a)
{
    if (psx_env_switch(&s_force_interp, "PSX_FORCE_INTERP") && a > KERNEL_AREA_END) {
        return true;
    }
    // A diagnostic switch keeps the active BIOS's shell window away from native code.
    if (psx_env_switch(&s_shellwin_interp, "PSX_SHELLWIN_INTERP") && a >= psx_bios_image.shell_ram_lo &&
        a < psx_bios_image.shell_ram_hi) {
        return true;
    }
    if (a >= g_overlay_region_floor) {
        return true;
    }
    if (a > KERNEL_AREA_END && a < g_text_image_lo) {
        return true;
    }
    return bit_test(dirty_ram_bitmap, a >> 12);
}

uint32_t load_le(const uint8_t* p, uint32_t width)
{
    uint32_t v = 0;
    std::memcpy(&v, p, width);
    return v;
}

bool refuse()
{
    ++g_text_native_blocked;
    return false;
}

// Something a remembered verdict depends on may have changed: forget them all.
void forget_verdicts()
{
    if (++s_verdict_epoch == 0) {
        std::memset(s_remembered, 0, sizeof(s_remembered));
        s_verdict_epoch = 1;
    }
}

}  // namespace

void dirty_ram_register_text_image(uint32_t phys_addr, uint8_t* image, uint32_t size)
{
    if (size == 0 || phys_addr > RAM_LAST || image == nullptr) {
        return;
    }
    text_ref_image = image;
    text_ref_lo = phys_addr;
    text_ref_hi = phys_addr + std::min(size, PSX_RAM_BYTES - phys_addr);
    g_text_native_blocked = 0;
    g_text_diverged_pages = 0;
    g_text_exact_mismatches = 0;
    g_text_exact_last_range_lo = 0;
    g_text_exact_last_range_len = 0;
    g_text_exact_last_mismatch = 0;
    g_text_exact_last_live = 0;
    g_text_exact_last_ref = 0;
    std::memset(text_modified_bitmap, 0, sizeof(text_modified_bitmap));
    std::memset(text_diverged_bitmap, 0, sizeof(text_diverged_bitmap));
    forget_verdicts();
}

bool dirty_ram_text_image_registered()
{
    return text_ref_image != nullptr;
}

bool dirty_ram_is_dirty(uint32_t a)
{
    return a <= RAM_LAST && page_rule_dirty(a);
}

bool dirty_ram_text_native_ok(uint32_t a)
{
    if (text_ref_image != nullptr && a >= text_ref_lo && a < text_ref_hi) {
        const uint32_t page = a >> 12;
        if (bit_test(text_diverged_bitmap, page)) {
            return refuse();
        }
        if (!bit_test(text_modified_bitmap, page) && !page_rule_dirty(a)) {
            return true;
        }
        const uint32_t n = std::min(text_ref_hi - a, NATIVE_OK_COMPARE_MAX);
        if (std::memcmp(memory_get_ram_ptr() + a, text_ref_image + (a - text_ref_lo), n) == 0) {
            return true;
        }
        ++g_text_diverged_pages;
        bit_set(text_diverged_bitmap, page);
        return refuse();
    }
    if (a > RAM_LAST || !page_rule_dirty(a)) {
        return true;
    }
    return refuse();
}

namespace {

struct RangeMismatch {
    uint32_t at;  // address of the first differing byte
    uint8_t live;
    uint8_t ref;
};

// The verdict on one range that lies inside the image: pages that nothing changed pass it as they
// are, else its bytes are compared. No counts.
RangeVerdict judge_range(uint32_t s, uint32_t len, RangeMismatch* out)
{
    // The page rule looks at addresses, and its bounds need not be page-aligned: judge each page by
    // the first and last byte of the range inside it.
    const uint32_t end = s + len;  // exclusive, at most text_ref_hi
    bool compare = false;
    for (uint32_t page = s >> 12; page <= (end - 1) >> 12; ++page) {
        const uint32_t first = std::max(s, page << 12);
        const uint32_t last = std::min(end - 1, (page << 12) + 0xFFF);
        if (bit_test(text_modified_bitmap, page) || page_rule_dirty(first) || page_rule_dirty(last)) {
            compare = true;
            break;
        }
    }
    if (!compare) {
        return RangeVerdict::Allow;
    }
    const uint8_t* live = memory_get_ram_ptr() + s;
    const uint8_t* ref = text_ref_image + (s - text_ref_lo);
    if (std::memcmp(live, ref, len) == 0) {
        return RangeVerdict::Allow;
    }
    const auto diff = std::mismatch(live, live + len, ref);
    *out = {s + uint32_t(diff.first - live), *diff.first, *diff.second};
    return RangeVerdict::Mismatch;
}

bool refuse_mismatch(uint32_t s, uint32_t len, const RangeMismatch& m)
{
    ++g_text_exact_mismatches;
    g_text_exact_last_range_lo = s;
    g_text_exact_last_range_len = len;
    g_text_exact_last_mismatch = m.at;
    g_text_exact_last_live = m.live;
    g_text_exact_last_ref = m.ref;
    return refuse();
}

bool inside_image(uint32_t s, uint32_t len)
{
    return len != 0 && s >= text_ref_lo && s < text_ref_hi && len <= text_ref_hi - s;
}

uint64_t store_count(const uint64_t* per_page, uint32_t s, uint32_t len)
{
    uint64_t sum = 0;
    for (uint32_t page = s >> 12; page <= (s + len - 1) >> 12; ++page) {
        sum += per_page[page];
    }
    return sum;
}

// Whether a verdict on this range may be remembered. Stores are aligned, but the image's bounds
// need not be: a store across a bound changes image bytes that no store count sees. And the shell
// window switch makes the page rule follow the active BIOS, which can change under it.
bool rememberable(uint32_t s, uint32_t len)
{
    return s - text_ref_lo >= 4 && text_ref_hi - (s + len) >= 4 &&
           !psx_env_switch(&s_shellwin_interp, "PSX_SHELLWIN_INTERP");
}

// One range, with its verdict remembered.
bool native_ok_one_range(uint32_t s, uint32_t len)
{
    if (!inside_image(s, len)) {
        return refuse();
    }
    if (g_text_image_lo != s_epoch_text_image_lo || g_overlay_region_floor != s_epoch_region_floor) {
        s_epoch_text_image_lo = g_text_image_lo;
        s_epoch_region_floor = g_overlay_region_floor;
        forget_verdicts();
    }
    RememberedRange& r = s_remembered[((s >> 2) ^ (s >> 12) ^ len) & (REMEMBERED_RANGES - 1)];
    if (r.epoch == s_verdict_epoch && r.start == s && r.len == len) {
        const bool allowed = r.verdict == RangeVerdict::Allow;
        if (store_count(allowed ? s_page_differing_stores : s_page_stores, s, len) == r.stores) {
            return allowed ? true : refuse_mismatch(s, len, {r.mismatch, r.live, r.ref});
        }
    }
    RangeMismatch m{};
    const RangeVerdict v = judge_range(s, len, &m);
    const bool allowed = v == RangeVerdict::Allow;
    if (rememberable(s, len)) {
        r = {s, len, s_verdict_epoch, v, m.live, m.ref, m.at,
             store_count(allowed ? s_page_differing_stores : s_page_stores, s, len)};
    }
    return allowed ? true : refuse_mismatch(s, len, m);
}

}  // namespace

bool dirty_ram_text_native_ok_ranges(const uint32_t* ranges, uint32_t count)
{
    if (text_ref_image == nullptr || ranges == nullptr || count == 0) {
        return refuse();
    }
    if (count == 1) {
        return native_ok_one_range(ranges[0] & 0x1FFFFFFF, ranges[1]);
    }
    for (uint32_t r = 0; r < count; ++r) {
        const uint32_t len = ranges[2 * r + 1];
        const uint32_t s = ranges[2 * r] & 0x1FFFFFFF;
        if (!inside_image(s, len)) {
            return refuse();
        }
        RangeMismatch m{};
        if (judge_range(s, len, &m) == RangeVerdict::Mismatch) {
            return refuse_mismatch(s, len, m);
        }
    }
    return true;
}

bool dirty_ram_text_native_ok_ranges_from(const uint32_t* ranges, uint32_t count, uint32_t)
{
    return dirty_ram_text_native_ok_ranges(ranges, count);
}

void dirty_ram_text_bless(uint32_t addr, const uint8_t* src, uint32_t len)
{
    if (text_ref_image == nullptr || src == nullptr || len == 0) {
        return;
    }
    const uint64_t a = addr;
    const uint64_t lo = std::max<uint64_t>(a, text_ref_lo);
    const uint64_t hi = std::min<uint64_t>(a + len, text_ref_hi);
    if (lo >= hi) {
        return;
    }
    const uint8_t* from = src + (lo - a);
    uint8_t* to = text_ref_image + (lo - text_ref_lo);
    const size_t n = size_t(hi - lo);
    if (std::memcmp(to, from, n) == 0) {
        return;
    }
    std::memcpy(to, from, n);
    forget_verdicts();
    for (uint32_t page = uint32_t(lo >> 12); page <= uint32_t((hi - 1) >> 12); ++page) {
        bit_clear(text_diverged_bitmap, page);
    }
}

void dirty_ram_mark_executable_range(uint32_t a, uint32_t len)
{
    if (len == 0 || a > RAM_LAST) {
        return;
    }
    psx_kernel_bless_note_range(a, len);
    bool changed = false;
    for_each_page(a, len, [&](uint32_t page) {
        changed |= !bit_test(dirty_ram_bitmap, page);
        bit_set(dirty_ram_bitmap, page);
    });
    if (changed) {
        forget_verdicts();
    }
    ++g_dirty_ram_code_gen;
}

void dirty_ram_mark_changed_code(uint32_t a, uint32_t len)
{
    for_each_page(a, len, [](uint32_t page) {
        bit_set(changed_code_bitmap, page);
        bit_set(dirty_ram_bitmap, page);
    });
    forget_verdicts();
    ++g_dirty_ram_code_gen;
}

namespace {

void keep_changed_code_dirty()
{
    forget_verdicts();
    for (uint32_t i = 0; i < PSX_PAGE_BITMAP_WORDS; ++i) {
        dirty_ram_bitmap[i] |= changed_code_bitmap[i];
    }
}

}  // namespace

void dirty_ram_clear_image_baseline()
{
    // The game start clears the low boot scratch bytes right after, through the host pointer.
    forget_verdicts();
    if (g_overlay_region_floor <= 0x10000) {
        return;
    }
    const uint32_t lo = std::max<uint32_t>(g_text_image_lo, 0x10000);
    const uint32_t hi = std::min<uint32_t>(g_overlay_region_floor, PSX_RAM_BYTES);
    if (lo >= hi) {
        return;
    }
    for (uint32_t page = lo >> 12; page <= (hi - 1) >> 12; ++page) {
        bit_clear(dirty_ram_bitmap, page);
    }
    keep_changed_code_dirty();
}

void dirty_ram_reset_for_boot()
{
    std::memset(dirty_ram_bitmap, 0, sizeof(dirty_ram_bitmap));
    std::memset(text_modified_bitmap, 0, sizeof(text_modified_bitmap));
    std::memset(text_diverged_bitmap, 0, sizeof(text_diverged_bitmap));
    std::memset(changed_code_bitmap, 0, sizeof(changed_code_bitmap));
    std::memset(overlay_watch_bitmap, 0, sizeof(overlay_watch_bitmap));
    std::memset(overlay_page_gen, 0, sizeof(overlay_page_gen));
    g_text_diverged_pages = 0;
    std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof(g_dirty_ram_exec_page_bitmap));
    std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof(g_dirty_ram_dispatch_pc_bitmap));
    std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof(g_dirty_ram_exec_pc_bitmap));
    forget_verdicts();
    ++g_dirty_ram_code_gen;
    // The overlay loader outlives a boot: it watches its ranges again and checks them in full.
    if (s_overlay_hooks.boot_reset != nullptr) {
        s_overlay_hooks.boot_reset();
    }
}

void dirty_ram_text_guard_reset_for_test()
{
    dirty_ram_reset_for_boot();
    text_ref_image = nullptr;
    text_ref_lo = text_ref_hi = 0;
    g_text_native_blocked = 0;
    g_text_exact_mismatches = 0;
    g_text_exact_last_range_lo = g_text_exact_last_range_len = 0;
    g_text_exact_last_mismatch = g_text_exact_last_live = g_text_exact_last_ref = 0;
    g_text_image_lo = 0x10000;
    g_overlay_region_floor = 0x98000;
    std::memset(s_page_differing_stores, 0, sizeof(s_page_differing_stores));
    std::memset(s_page_stores, 0, sizeof(s_page_stores));
}

void dirty_ram_text_guard_resync_after_restore()
{
    // RAM was replaced through the host pointer, which no store count sees.
    forget_verdicts();
    g_text_diverged_pages = 0;
    std::memset(text_modified_bitmap, 0, sizeof(text_modified_bitmap));
    std::memset(text_diverged_bitmap, 0, sizeof(text_diverged_bitmap));
}

namespace {

// The watchers' work once a store has hit them, kept out of the store's common path (a store
// that hits none of them then needs no saved registers).
[[gnu::noinline, gnu::cold]] void note_kernel_store(uint32_t p)
{
    const uint32_t bit = 1u << (p >> 12);
    if ((dirty_ram_bitmap[0] & bit) == 0) {
        dirty_ram_bitmap[0] |= bit;
        ++g_dirty_ram_code_gen;
        forget_verdicts();
    }
    kbless_note_write(p);
}

[[gnu::noinline, gnu::cold]] void forget_executed_page(uint32_t page)
{
    bit_clear(g_dirty_ram_exec_page_bitmap, page);
    std::memset(g_dirty_ram_dispatch_pc_bitmap + page * 128, 0, 128);
    std::memset(g_dirty_ram_exec_pc_bitmap + page * 128, 0, 128);
}

[[gnu::noinline, gnu::cold]] void note_overlay_page_store(uint32_t p, uint32_t width)
{
    ++overlay_page_gen[p >> 12];
    if (s_overlay_hooks.code_write != nullptr) {
        s_overlay_hooks.code_write(p, width);
    }
}

// The image's bytes at p at the store's width (1, 2 or 4), little-endian.
uint32_t image_value(uint32_t p, uint32_t width)
{
    const uint8_t* at = text_ref_image + (p - text_ref_lo);
    switch (width) {
    case 1: return at[0];
    case 2: return load_le(at, 2);
    default: return load_le(at, 4);
    }
}

}  // namespace

void dirty_ram_note_ram_store(uint32_t p, uint32_t value, uint32_t width)
{
    const uint32_t page = p >> 12;
    if (p <= KERNEL_AREA_END) {
        note_kernel_store(p);
    }
    if (text_ref_image != nullptr && p >= text_ref_lo && p + width <= text_ref_hi) {
        const uint32_t mask = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
        // A misaligned store can reach into the next page.
        const uint32_t end_page = (p + width - 1) >> 12;
        ++s_page_stores[page];
        s_page_stores[end_page] += end_page != page;
        if ((value & mask) != image_value(p, width)) {
            bit_set(text_modified_bitmap, page);
            ++s_page_differing_stores[page];
            s_page_differing_stores[end_page] += end_page != page;
        }
    }
    if (bit_test(g_dirty_ram_exec_page_bitmap, page)) {
        forget_executed_page(page);
    }
    if (bit_test(overlay_watch_bitmap, page)) {
        note_overlay_page_store(p, width);
    }
}

uint32_t dirty_ram_get_bitmap()
{
    return dirty_ram_bitmap[0];
}

uint32_t dirty_ram_get_bitmap_word(uint32_t i)
{
    return i < PSX_PAGE_BITMAP_WORDS ? dirty_ram_bitmap[i] : 0;
}

uint32_t dirty_ram_get_bitmap_word_count()
{
    return PSX_PAGE_BITMAP_WORDS;
}

void dirty_ram_set_bitmap_words(const uint32_t* words, uint32_t n)
{
    const uint32_t k = std::min(n, PSX_PAGE_BITMAP_WORDS);
    if (words != nullptr && k > 0) {
        std::memcpy(dirty_ram_bitmap, words, k * sizeof(uint32_t));
    }
    keep_changed_code_dirty();
    ++g_dirty_ram_code_gen;
}

uint32_t dirty_ram_text_modified_bitmap_word(uint32_t i)
{
    return i < PSX_PAGE_BITMAP_WORDS ? text_modified_bitmap[i] : 0;
}

uint32_t dirty_ram_text_diverged_bitmap_word(uint32_t i)
{
    return i < PSX_PAGE_BITMAP_WORDS ? text_diverged_bitmap[i] : 0;
}

uint64_t dirty_ram_text_native_blocked()
{
    return g_text_native_blocked;
}

uint32_t dirty_ram_text_diverged_pages()
{
    return g_text_diverged_pages;
}

void dirty_ram_text_exact_mismatch_stats(uint64_t* out_count, PsxTextExactMismatch* out_last)
{
    if (out_count != nullptr) {
        *out_count = g_text_exact_mismatches;
    }
    if (out_last != nullptr) {
        *out_last = {g_text_exact_last_range_lo, g_text_exact_last_range_len, g_text_exact_last_mismatch,
                     g_text_exact_last_live, g_text_exact_last_ref};
    }
}

void overlay_watch_set_range(uint32_t a, uint32_t len)
{
    for_each_page(a, len, [](uint32_t page) { bit_set(overlay_watch_bitmap, page); });
}

void overlay_watch_clear_range(uint32_t a, uint32_t len)
{
    for_each_page(a, len, [](uint32_t page) { bit_clear(overlay_watch_bitmap, page); });
}

uint32_t overlay_watch_pagegen_sum(uint32_t a, uint32_t len)
{
    uint32_t sum = 0;
    for_each_page(a, len, [&](uint32_t page) { sum += overlay_page_gen[page]; });
    return sum;
}

void overlay_watch_invalidate_after_ram_restore()
{
    for (uint32_t& gen : overlay_page_gen) {
        ++gen;
    }
    dirty_ram_text_guard_resync_after_restore();
    psx_kernel_bless_resync_after_restore();
    if (s_overlay_hooks.ram_restored != nullptr) {
        s_overlay_hooks.ram_restored();
    }
}

void overlay_watch_set_hooks(const OverlayWatchHooks* hooks)
{
    s_overlay_hooks = hooks != nullptr ? *hooks : OverlayWatchHooks{};
}
