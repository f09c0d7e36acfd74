// 2D background streaming hooks: widen a tile-ring background engine's column range by the
// native-wide offset, and refill the ring's columns from the game's block map.
#include "gpu/gpu_ws_bg2d.h"

#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"
#include "runtime/core/memory_hooks.h"

namespace {

// The defaults are those of the engine the qalt hooks were written for.
constexpr int32_t DEF_LAYER_BASE = static_cast<int32_t>(0x800971F8u);
constexpr int32_t DEF_RING_BASE = static_cast<int32_t>(0x800A21B8u);
constexpr int32_t DEF_MAP_SIZE_ADDR = static_cast<int32_t>(0x800CD338u);
constexpr int32_t DEF_LAYER_STRIDE_ADDR = static_cast<int32_t>(0x8008EC10u);
constexpr int32_t DEF_RING_COLS = 64, DEF_LAYER_COUNT = 3, DEF_LAYER_STRUCT = 84, DEF_PACKET_CAP = 1000;
constexpr int32_t DEF_NATIVE_COLS = 21;
constexpr int QALT_RING_MASK = 0x3F;
constexpr int QALT_PACKET_CAP = 1000;
constexpr int MAX_RING_COLS = 4096, MAX_LAYERS = 255;
constexpr int MAX_DISPLAY_W = 384;  // wider displays are not this kind of engine's
constexpr int TILE = 16;
constexpr int BLOCK = 256;           // a block is 16 x 16 tiles
constexpr int RING_ROWS = 32;
constexpr int COLUMN_ROWS = 18;
constexpr uint32_t SCRATCH_MAP_BASE = 0x1F800004u, SCRATCH_CELL_BASE = 0x1F800008u;
// Layer record fields.
constexpr uint32_t LR_SCROLL_X = 10, LR_SCROLL_Y = 14, LR_FIRST = 77, LR_LAST = 78, LR_PARENT = 82;

uint32_t s_stage_init_frame = 0xFFFFFFFFu;

// The number of extra tiles per side, 0 while the hooks are inactive.
int extra_tiles()
{
    using namespace gpu_impl;
    if (ws_mode != 2 || gpu_ws_present_native_43() != 0 || ws_disp_w() > MAX_DISPLAY_W ||
        3 * int64_t(ws_cfg_num) <= 4 * int64_t(ws_cfg_den)) {
        return 0;
    }
    const int g = ws_nw_offset();
    return g > 0 ? (g + TILE - 1) / TILE : 0;
}

// Runs the refill once per frame from the column hooks.
void frame_refill(int tiles)
{
    const int32_t f = static_cast<int32_t>(gpu_impl::ws_frame_stamp());
    if (g_qalt_refill_frame == f) {
        return;
    }
    g_qalt_refill_frame = f;
    if (g_qalt_freshfix && tiles > 0) {
        psx_ws_qalt_bg_refill_all();
    }
}

int16_t rd_s16(uint32_t a) { return static_cast<int16_t>(psx_read_half(a)); }

struct Layer {
    int sx, sy;
    int first, last;
    uint32_t ring;
};

Layer read_layer(int i)
{
    const uint32_t rec = static_cast<uint32_t>(g_bg2d_layer_base) + static_cast<uint32_t>(i * g_bg2d_layer_struct_stride);
    Layer l{rd_s16(rec + LR_SCROLL_X), rd_s16(rec + LR_SCROLL_Y), psx_read_byte(rec + LR_FIRST),
            psx_read_byte(rec + LR_LAST),
            static_cast<uint32_t>(g_bg2d_ring_base) + static_cast<uint32_t>(i) * static_cast<uint32_t>(g_bg2d_ring_cols) * 64u};
    const uint8_t parent = psx_read_byte(rec + LR_PARENT);
    if (g_bg2d_parent_links && parent < 0x80 && parent < g_bg2d_layer_count) {
        const uint32_t p = static_cast<uint32_t>(g_bg2d_layer_base) + parent * static_cast<uint32_t>(g_bg2d_layer_struct_stride);
        l.sx += rd_s16(p + LR_SCROLL_X);
        l.sy += rd_s16(p + LR_SCROLL_Y);
    }
    return l;
}

// A ring column is 32 rows of 16-bit cells, 64 bytes.
uint32_t ring_cell(const Layer& l, int slot, int row) { return l.ring + static_cast<uint32_t>(slot) * 64u + static_cast<uint32_t>(row) * 2u; }

enum class ColumnWalk { Refill, Validate };

// Walks columns [from, to) of layer i; refills them or compares them with the map. -> the columns
// handled (copied or only counted); *compared and *bad count cells in the validate walk.
int walk_columns(int i, int from, int to, ColumnWalk mode, int* compared, int* bad)
{
    const Layer l = read_layer(i);
    const int ring_px = TILE * g_bg2d_ring_cols;
    const int y0 = l.sy - TILE;
    const bool clamped = y0 < 0;
    const int rows = clamped ? COLUMN_ROWS - 1 : COLUMN_ROWS;
    const int ring_row0 = clamped ? 0 : ((y0 & 0x1FF) / TILE);
    const int yc = clamped ? 0 : y0;
    const uint32_t map_base = psx_read_word(SCRATCH_MAP_BASE), cell_base = psx_read_word(SCRATCH_CELL_BASE);
    const uint32_t map_w = psx_read_byte(static_cast<uint32_t>(g_bg2d_map_size_addr));
    const uint32_t layer_stride = psx_read_half(static_cast<uint32_t>(g_bg2d_layer_stride_addr));
    int handled = 0;
    for (int j = from; j < to; ++j) {
        const int map_x = l.sx + TILE * j;
        const int slot = (((map_x % ring_px) + ring_px) % ring_px) / TILE;
        if (map_x < 0) {
            if (mode == ColumnWalk::Refill) {
                int row = ring_row0;
                for (int k = 0; k < rows; ++k, row = (row + 1) % RING_ROWS) {
                    psx_write_half(ring_cell(l, slot, row), 0);
                }
            }
            continue;
        }
        if (map_x < l.first * BLOCK) {
            ++handled;
            continue;
        }
        int bcol = map_x / BLOCK;
        if (bcol > l.last) {
            if (l.sx >= (l.last + 1) * BLOCK) {
                ++handled;
                continue;
            }
            bcol -= l.last - l.first + 1;
        }
        if (map_base == 0 || cell_base == 0 || map_w == 0) {
            continue;
        }
        int brow = yc / BLOCK, crow = (yc / TILE) & 15, row = ring_row0;
        for (int k = 0; k < rows; ++k) {
            const uint32_t block_at = map_base + static_cast<uint32_t>(bcol) + static_cast<uint32_t>(i) * layer_stride +
                                      static_cast<uint32_t>(brow) * map_w;
            const uint32_t id = psx_read_byte(block_at);
            const uint16_t cell = psx_read_half(cell_base + id * 512u + static_cast<uint32_t>(crow) * 32u +
                                                static_cast<uint32_t>(slot & 15) * 2u);
            if (mode == ColumnWalk::Refill) {
                psx_write_half(ring_cell(l, slot, row), cell);
            } else {
                ++*compared;
                if (psx_read_half(ring_cell(l, slot, row)) != cell) {
                    ++*bad;
                }
            }
            row = (row + 1) % RING_ROWS;
            if (++crow > 15) {
                crow = 0;
                ++brow;
            }
        }
        ++handled;
    }
    return handled;
}

}  // namespace

int32_t g_bg2d_layer_base = DEF_LAYER_BASE, g_bg2d_ring_base = DEF_RING_BASE;
int32_t g_bg2d_map_size_addr = DEF_MAP_SIZE_ADDR, g_bg2d_layer_stride_addr = DEF_LAYER_STRIDE_ADDR;
int32_t g_bg2d_ring_cols = DEF_RING_COLS, g_bg2d_layer_count = DEF_LAYER_COUNT;
int32_t g_bg2d_layer_struct_stride = DEF_LAYER_STRUCT, g_bg2d_packet_cap = DEF_PACKET_CAP;
int32_t g_bg2d_parent_links = 1;
int32_t g_bg2d_native_cols = DEF_NATIVE_COLS;
int32_t g_qalt_freshfix = 1;
int32_t g_qalt_refill_cols = 0;
int32_t g_qalt_refill_frame = -1;
int32_t g_qalt_void_generation = 1;

void gpu_ws_bg2d_configure(int layer_base, int ring_base, int map_size_addr, int layer_stride_addr, int ring_cols,
                           int layer_count, int layer_struct_stride, int packet_cap)
{
    g_bg2d_layer_base = layer_base;
    g_bg2d_ring_base = ring_base;
    g_bg2d_map_size_addr = map_size_addr;
    g_bg2d_layer_stride_addr = layer_stride_addr;
    // A ring without columns would divide by zero; layer indices are bytes in the records.
    g_bg2d_ring_cols = ring_cols > 0 && ring_cols <= MAX_RING_COLS ? ring_cols : DEF_RING_COLS;
    g_bg2d_layer_count = layer_count < 0 ? 0 : (layer_count > MAX_LAYERS ? MAX_LAYERS : layer_count);
    g_bg2d_layer_struct_stride = layer_struct_stride;
    g_bg2d_packet_cap = packet_cap;
}

int gpu_ws_bg2d_set_parent_links(int on)
{
    g_bg2d_parent_links = on != 0;
    return g_bg2d_parent_links;
}

int psx_ws_bg2d_startx(int x) { return x - TILE * extra_tiles(); }
int psx_ws_bg2d_stream_left(int x) { return x - TILE * extra_tiles(); }
int psx_ws_bg2d_stream_right(int x) { return x + TILE * extra_tiles(); }
int psx_ws_bg2d_undercap(int n, int cap) { return n < (extra_tiles() > 0 ? g_bg2d_packet_cap : cap) ? 1 : 0; }

int psx_ws_bg2d_startcol(int col, int mask)
{
    const int t = extra_tiles();
    frame_refill(t);
    return (col - t) & mask;
}

int psx_ws_bg2d_cols(int n)
{
    g_bg2d_native_cols = n;
    const int t = extra_tiles();
    frame_refill(t);
    return n + 2 * t;
}

int psx_ws_qalt_bg_startx(int x) { return psx_ws_bg2d_startx(x); }
int psx_ws_qalt_bg_stream_left(int x) { return psx_ws_bg2d_stream_left(x); }
int psx_ws_qalt_bg_stream_right(int x) { return psx_ws_bg2d_stream_right(x); }
int psx_ws_qalt_bg_undercap(int n) { return psx_ws_bg2d_undercap(n, QALT_PACKET_CAP); }
int psx_ws_qalt_bg_startcol(int col) { return psx_ws_bg2d_startcol(col, QALT_RING_MASK); }
int psx_ws_qalt_bg_cols(int n) { return psx_ws_bg2d_cols(n); }
uint32_t psx_ws_qalt_bg_bufbase(uint32_t base) { return base; }

void psx_ws_qalt_bg_refill_all()
{
    const int t = extra_tiles();
    if (t <= 0 || !g_qalt_freshfix) {
        return;
    }
    g_qalt_refill_cols = 0;
    for (int i = 0; i < g_bg2d_layer_count; ++i) {
        g_qalt_refill_cols += walk_columns(i, -t, g_bg2d_native_cols + t, ColumnWalk::Refill, nullptr, nullptr);
    }
}

void psx_ws_qalt_bg_stage_init()
{
    using namespace gpu_impl;
    const uint32_t f = ws_frame_stamp();
    if (!ws_clear_reveal || ws_mode != 2 || s_stage_init_frame == f) {
        return;
    }
    s_stage_init_frame = f;
    ++g_qalt_void_generation;
    for (int i = 0; i < ws_fb_n; ++i) {
        gr_wide_clear_margins(static_cast<int>(ws_fb_base[i]), 0, 512, 0, 3);
    }
}

int gpu_ws_qalt_set_freshfix(int on)
{
    g_qalt_freshfix = on != 0;
    return g_qalt_freshfix;
}

int gpu_ws_qalt_freshfix_get() { return g_qalt_freshfix; }
int gpu_ws_qalt_refill_cols() { return g_qalt_refill_cols; }

int gpu_ws_qalt_validate(int* bad)
{
    int compared = 0, differing = 0;
    for (int i = 0; i < g_bg2d_layer_count; ++i) {
        walk_columns(i, 0, g_bg2d_native_cols, ColumnWalk::Validate, &compared, &differing);
    }
    if (bad != nullptr) {
        *bad = differing;
    }
    return compared;
}

void gpu_impl::ws_bg2d_reset_for_tests()
{
    g_bg2d_layer_base = DEF_LAYER_BASE;
    g_bg2d_ring_base = DEF_RING_BASE;
    g_bg2d_map_size_addr = DEF_MAP_SIZE_ADDR;
    g_bg2d_layer_stride_addr = DEF_LAYER_STRIDE_ADDR;
    g_bg2d_ring_cols = DEF_RING_COLS;
    g_bg2d_layer_count = DEF_LAYER_COUNT;
    g_bg2d_layer_struct_stride = DEF_LAYER_STRUCT;
    g_bg2d_packet_cap = DEF_PACKET_CAP;
    g_bg2d_parent_links = 1;
    g_bg2d_native_cols = DEF_NATIVE_COLS;
    g_qalt_freshfix = 1;
    g_qalt_refill_cols = 0;
    g_qalt_refill_frame = -1;
    g_qalt_void_generation = 1;
    s_stage_init_frame = 0xFFFFFFFFu;
}
