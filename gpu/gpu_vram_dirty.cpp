/*
 * Keeps one bit per VRAM row, plus a flag that lets the queries answer "everything" without
 * scanning the bits. Marking everything sets both, so code reading the raw mask sees the same
 * answer, and a clear resets both.
 */
#include "gpu/gpu_vram_dirty.h"

#include <algorithm>
#include <bit>
#include <iterator>

#include "runtime/core/psx_env.h"

int g_psx_vram_dirty_tracking = 0;

namespace {

constexpr int MASK_WORDS = GPU_VRAM_DIRTY_ROWS / 64;

uint64_t s_mask[MASK_WORDS] = {};
bool s_all = true;  // every row counts as dirty
int s_verify = -1;

void fill_mask(uint64_t value) { std::fill(std::begin(s_mask), std::end(s_mask), value); }

void set_all()
{
    s_all = true;
    fill_mask(~uint64_t{0});
}

}  // namespace

void gpu_vram_dirty_set_tracking(int on)
{
    g_psx_vram_dirty_tracking = on ? 1 : 0;
    // Starts with everything dirty because writes made while tracking was off may have left no
    // record.
    s_all = on != 0;
    fill_mask(on ? ~uint64_t{0} : 0);
}

int gpu_vram_dirty_tracking() { return g_psx_vram_dirty_tracking; }

void gpu_vram_dirty_mark_row_impl(int row)
{
    // The unsigned mask also wraps negative rows: -1 becomes 511, which is bit 63 of word 7.
    const unsigned r = static_cast<unsigned>(row) & (GPU_VRAM_DIRTY_ROWS - 1);
    s_mask[r >> 6] |= uint64_t{1} << (r & 63);
}

void gpu_vram_dirty_mark_rows(int y, int count)
{
    if (!g_psx_vram_dirty_tracking || count <= 0) {
        return;
    }
    if (count >= GPU_VRAM_DIRTY_ROWS) {
        set_all();
        return;
    }
    // Runs past the bottom continue at the top: y 510 with count 4 marks 510, 511, 0 and 1.
    for (int i = 0; i < count; ++i) {
        gpu_vram_dirty_mark_row_impl(y + i);
    }
}

void gpu_vram_dirty_mark_rect(int, int y, int w, int h)
{
    if (w > 0) {
        gpu_vram_dirty_mark_rows(y, h);
    }
}

void gpu_vram_dirty_mark_all()
{
    if (g_psx_vram_dirty_tracking) {
        set_all();
    }
}

void gpu_vram_dirty_clear()
{
    if (g_psx_vram_dirty_tracking) {
        s_all = false;
        fill_mask(0);
    }
}

int gpu_vram_dirty_any()
{
    if (!g_psx_vram_dirty_tracking || s_all) {
        return 1;
    }
    return std::any_of(std::begin(s_mask), std::end(s_mask), [](uint64_t w) { return w != 0; }) ? 1 : 0;
}

uint32_t gpu_vram_dirty_row_count()
{
    if (!g_psx_vram_dirty_tracking || s_all) {
        return GPU_VRAM_DIRTY_ROWS;
    }
    uint32_t n = 0;
    for (uint64_t w : s_mask) {
        n += static_cast<uint32_t>(std::popcount(w));
    }
    return n;
}

// Switching tracking off zeroes these words while the queries report all rows dirty, so the mask
// alone cannot tell a reader that a full copy is due.
const uint64_t* gpu_vram_dirty_mask() { return s_mask; }

int gpu_vram_dirty_verify_enabled()
{
    return psx_env_switch(&s_verify, "PSX_NET_VRAM_DIRTY_VERIFY", PsxSwitchRule::OnWhenSet) ? 1 : 0;
}
