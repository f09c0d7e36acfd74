// Kernel bless: may the compiled body of a BIOS kernel function run for its RAM copy? Yes while
// the RAM bytes of that function still equal the ROM bytes it was compiled from; the answer is
// cached per body and forgotten when something writes into the body.
#pragma once

#include <cstdint>

inline constexpr uint32_t PSX_KBLESS_MAX_BODIES = 4096;

struct PsxKernelBlessStats {
    uint64_t body_count;
    uint64_t blessed;    // bodies whose RAM was found equal to ROM
    uint64_t differing;  // bodies whose RAM was found different
    uint64_t native_hits;
    uint64_t verifies;
    uint64_t invalidations;
};

// The first call reads PSX_KERNEL_BLESS and the active image's kernel window; a window that does
// not fit the ROM ends the process.
bool psx_kernel_bless_dispatchable(uint32_t phys_pc);
// A store hit this RAM address.
void kbless_note_write(uint32_t phys_addr);
// A range of RAM was replaced.
void psx_kernel_bless_note_range(uint32_t phys_addr, uint32_t len);
void psx_kernel_bless_stats(PsxKernelBlessStats* out);
// Back to "not yet decided": switch unread, window empty, every body unverified.
void psx_kernel_bless_reset_for_boot();
// That, and the counts of the statistics cleared (tests).
void psx_kernel_bless_reset_for_test();
// Every body unverified.
void psx_kernel_bless_resync_after_restore();
