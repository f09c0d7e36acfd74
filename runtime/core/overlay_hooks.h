// Where the overlay loader plugs into the bus and the text guard. The core only holds the slots;
// the loader fills them when it starts, so a run without overlays pays a null test at most, and
// only on the pages the loader asked to watch.
#pragma once

#include <cstdint>

// Flush of the overlay library whose function is in progress; every guest store calls it first.
extern void (*g_overlay_flush_pending_cycles)();
// Set during an overlay shadow run; added to the bus's shadow MMIO hit count per I/O access.
extern int32_t g_shadow_mmio_watch;

// What the overlay loader hears of the watched pages (overlay_watch_set_range).
struct OverlayWatchHooks {
    // A guest store of `width` bytes at RAM offset `p` hit a watched page (its generation has
    // already moved on).
    void (*code_write)(uint32_t p, uint32_t width);
    // RAM was replaced through the host pointer (a state restore); every page generation moved on.
    void (*ram_restored)();
    // RAM was cleared for a boot: the watch and the page generations start again from nothing.
    void (*boot_reset)();
};
// Installs the hooks (copied); null removes them.
void overlay_watch_set_hooks(const OverlayWatchHooks* hooks);
