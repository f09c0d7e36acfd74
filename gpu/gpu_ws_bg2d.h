// Hooks that widen a tile-ring 2D background engine in native-wide mode: the engine's visible
// column range grows by the native-wide offset on each side, and the ring's extra columns can be
// refilled from the game's tile map. A generic set configured from game.toml (bg2d) and a set for
// one engine with a fixed 64-column ring (qalt). Main thread only.
#pragma once

#include <cstdint>

extern int32_t g_bg2d_layer_base, g_bg2d_ring_base, g_bg2d_map_size_addr, g_bg2d_layer_stride_addr;
extern int32_t g_bg2d_ring_cols, g_bg2d_layer_count, g_bg2d_layer_struct_stride, g_bg2d_packet_cap;
extern int32_t g_bg2d_parent_links;
extern int32_t g_bg2d_native_cols;  // visible columns as the game last reported them
extern int32_t g_qalt_freshfix;     // refill the ring once per frame
extern int32_t g_qalt_refill_cols;  // columns the last refill handled
extern int32_t g_qalt_refill_frame;
extern int32_t g_qalt_void_generation;

void gpu_ws_bg2d_configure(int layer_base, int ring_base, int map_size_addr, int layer_stride_addr, int ring_cols,
                           int layer_count, int layer_struct_stride, int packet_cap);
int gpu_ws_bg2d_set_parent_links(int on);

// Value hooks: the game's value in, the value to use out (unchanged while inactive).
int psx_ws_bg2d_startx(int x);
int psx_ws_bg2d_stream_left(int x);
int psx_ws_bg2d_stream_right(int x);
int psx_ws_bg2d_undercap(int n, int cap);
int psx_ws_bg2d_startcol(int col, int mask);
int psx_ws_bg2d_cols(int n);
int psx_ws_qalt_bg_startx(int x);
int psx_ws_qalt_bg_stream_left(int x);
int psx_ws_qalt_bg_stream_right(int x);
int psx_ws_qalt_bg_undercap(int n);
int psx_ws_qalt_bg_startcol(int col);
int psx_ws_qalt_bg_cols(int n);
uint32_t psx_ws_qalt_bg_bufbase(uint32_t base);
void psx_ws_qalt_bg_refill_all();
void psx_ws_qalt_bg_stage_init();

// The "qalt_freshfix" debug command.
int gpu_ws_qalt_set_freshfix(int on);
int gpu_ws_qalt_freshfix_get();
int gpu_ws_qalt_refill_cols();
// Compares the visible ring columns with the map: -> cells compared; *bad = cells that differ.
int gpu_ws_qalt_validate(int* bad);

namespace gpu_impl {
void ws_bg2d_reset_for_tests();
}  // namespace gpu_impl
