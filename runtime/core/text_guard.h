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
void dirty_ram_clear_image_baseline();
void dirty_ram_reset_for_boot();
void dirty_ram_text_guard_resync_after_restore();

// The watchers of one RAM store, in the bus's order: kernel dirty page and bless, text-modified
// bit, interpreter caches, overlay watch. `p` is the RAM offset, `width` 1, 2 or 4.
void dirty_ram_note_ram_store(uint32_t p, uint32_t value, uint32_t width);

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
