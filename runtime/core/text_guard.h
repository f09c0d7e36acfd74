// Text-image guard: may compiled code run for a RAM address? Compiled game code is only valid
// while RAM still holds the bytes it was compiled from. Three page bitmaps over the 2 MB of RAM
// (512 pages of 4 KB) answer most questions with a bit test; only pages that changed pay for a
// byte comparison against the registered image of the game's text.
//
// Also the overlay watch: pages that hold code of loaded overlay libraries, with a store
// generation per page so the loader can tell whether a range changed since it validated it.
#pragma once

#include <cstdint>

inline constexpr uint32_t PSX_RAM_PAGES = 512;
inline constexpr uint32_t PSX_PAGE_BITMAP_WORDS = 16;

extern uint32_t g_dirty_ram_code_gen;  // bumped whenever the dirty state changes
extern uint64_t g_text_native_blocked;
extern uint32_t g_text_diverged_pages;
extern uint64_t g_text_exact_mismatches;
extern uint32_t g_text_exact_last_range_lo;
extern uint32_t g_text_exact_last_range_len;
extern uint32_t g_text_exact_last_mismatch;
extern uint32_t g_text_exact_last_live;
extern uint32_t g_text_exact_last_ref;
// Physical bounds of the game's text, set by the launch code: pages between 0x10000 and the low
// bound, and at or above the floor, are never trusted.
extern uint32_t g_text_image_lo;
extern uint32_t g_overlay_region_floor;

struct PsxTextExactMismatch {
    uint32_t range_lo;
    uint32_t range_len;
    uint32_t mismatch;  // address of the first differing byte
    uint32_t live;      // RAM byte there
    uint32_t ref;       // image byte there
};

// The image is borrowed, not copied: it must live for the whole run. Blessing writes into it.
void dirty_ram_register_text_image(uint32_t phys_addr, uint8_t* image, uint32_t size);
bool dirty_ram_text_image_registered();

bool dirty_ram_is_dirty(uint32_t phys_addr);
bool dirty_ram_text_native_ok(uint32_t phys_addr);
// `ranges` holds `count` pairs (guest start address, length in bytes); the pc is not used.
bool dirty_ram_text_native_ok_ranges(const uint32_t* ranges, uint32_t count);
bool dirty_ram_text_native_ok_ranges_from(const uint32_t* ranges, uint32_t count, uint32_t pc);

void dirty_ram_text_bless(uint32_t addr, const uint8_t* src, uint32_t len);
void dirty_ram_mark_executable_range(uint32_t phys_addr, uint32_t len);
// Pages of the loaded executable that the compiled game does not hold as they are (never compiled,
// or compiled from other bytes): they stay dirty for the whole run, through the boot baseline's
// clearing and state restores, so the game-text route interprets whatever on them differs.
// Cleared only at boot.
void dirty_ram_mark_changed_code(uint32_t phys_addr, uint32_t len);
void dirty_ram_clear_image_baseline();
void dirty_ram_reset_for_boot();
// That, and no image registered, every count cleared and the bounds at their defaults, as at
// process start (tests: an image registered by one test is gone with it).
void dirty_ram_text_guard_reset_for_test();
void dirty_ram_text_guard_resync_after_restore();

// The watchers of one RAM store, in the bus's order: kernel dirty page and bless, text-modified
// bit, interpreter caches, overlay watch. `p` is the RAM offset, `width` 1, 2 or 4.
void dirty_ram_note_ram_store(uint32_t p, uint32_t value, uint32_t width);

// The guard's state that decides whether a store concerns it at all, kept together so that the bus
// can ask inline (dirty_ram_store_is_watched) before it calls the note above. The guard knows the
// fields under its own names.
struct DirtyRamStoreWatch {
    uint8_t* text_image;  // the registered image of the game's text, or null
    uint32_t text_lo;     // its physical bounds, end exclusive
    uint32_t text_hi;
    uint32_t overlay_pages[PSX_PAGE_BITMAP_WORDS];  // pages that hold overlay code
};
extern DirtyRamStoreWatch g_dirty_ram_store_watch;
// The interpreter's executed-page bitmap (one bit per 4 KB page).
extern uint32_t g_dirty_ram_exec_page_bitmap[PSX_PAGE_BITMAP_WORDS];

// Whether dirty_ram_note_ram_store would do anything for this store: it lies in the kernel area,
// inside the registered text, or on a page that the interpreter ran or an overlay occupies.
inline bool dirty_ram_store_is_watched(uint32_t p, uint32_t width)
{
    const DirtyRamStoreWatch& w = g_dirty_ram_store_watch;
    const uint32_t word = p >> 17;
    const uint32_t bit = 1u << ((p >> 12) & 31);
    const bool text = w.text_image != nullptr && p >= w.text_lo && p + width <= w.text_hi;
    return p <= 0xFFFF || text || ((g_dirty_ram_exec_page_bitmap[word] | w.overlay_pages[word]) & bit) != 0;
}

uint32_t dirty_ram_get_bitmap();
uint32_t dirty_ram_get_bitmap_word(uint32_t i);
uint32_t dirty_ram_get_bitmap_word_count();
void dirty_ram_set_bitmap_words(const uint32_t* words, uint32_t n);
uint32_t dirty_ram_text_modified_bitmap_word(uint32_t i);
uint32_t dirty_ram_text_diverged_bitmap_word(uint32_t i);
uint64_t dirty_ram_text_native_blocked();
uint32_t dirty_ram_text_diverged_pages();
void dirty_ram_text_exact_mismatch_stats(uint64_t* out_count, PsxTextExactMismatch* out_last);

void overlay_watch_set_range(uint32_t phys_addr, uint32_t len);
void overlay_watch_clear_range(uint32_t phys_addr, uint32_t len);
uint32_t overlay_watch_pagegen_sum(uint32_t phys_addr, uint32_t len);
void overlay_watch_invalidate_after_ram_restore();
