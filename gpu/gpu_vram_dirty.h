// Which of the 512 VRAM rows were written since the last clear, so that a holder of a VRAM copy
// (the boot-state image's mirror) can refresh only those. Writers test g_psx_vram_dirty_tracking
// themselves before a single-row mark; with tracking off nothing is recorded and every query
// reports all rows dirty, so consumers take the full-copy path. Row numbers wrap modulo 512.
// Main thread only.
#pragma once

#include <cstdint>

inline constexpr int GPU_VRAM_DIRTY_ROWS = 512;

extern int g_psx_vram_dirty_tracking;  // 0 off (initial), 1 on

// On: every row dirty. Off: the record is dropped.
void gpu_vram_dirty_set_tracking(int on);
int gpu_vram_dirty_tracking();

// Sets the row's bit without looking at the tracking switch (the caller has).
void gpu_vram_dirty_mark_row_impl(int row);
void gpu_vram_dirty_mark_rows(int y, int count);       // 512 or more marks everything
void gpu_vram_dirty_mark_rect(int x, int y, int w, int h);  // x is not used
void gpu_vram_dirty_mark_all();
void gpu_vram_dirty_clear();

int gpu_vram_dirty_any();
uint32_t gpu_vram_dirty_row_count();  // 512 while tracking is off or everything is marked
const uint64_t* gpu_vram_dirty_mask();  // 8 words: row r is bit r % 64 of word r / 64
// PSX_NET_VRAM_DIRTY_VERIFY, read once: check the mirror against a full read-back.
int gpu_vram_dirty_verify_enabled();

