// Backdrops under widescreen: the configured store sites that write a backdrop's screen X, the
// range-bound hook of the interpreter's automatic backdrop recognition with its diagnostic ring,
// the renderers' per-primitive backdrop verdict and the decoder's stretch of full-width backdrop
// quads. Main thread only.
#pragma once

#include <cstdint>

inline constexpr int WS_BACKDROP_SITES = 16;
inline constexpr int WS_BACKDROP_RING = 512;

// Range margin of the automatic backdrop hook (debug command only): <0 whole row, 0 off, >0 wider.
extern int g_ws_bd_margin;
// Set by the interpreter just before it calls psx_ws_backdrop_value; the hook clears it.
extern int g_ws_bd_from_interp;
// The backdrop table range that the interpreter's recognition saw last.
extern uint32_t g_ws_backdrop_lo, g_ws_backdrop_hi;

// Backdrop classification debug selection (0 off, 1..8) and its inputs; per-frame match counts of
// the previous frame; lowest and highest source address classified in the current frame.
extern int g_dbg_mode;
extern uint32_t g_dbg_lo, g_dbg_hi;
extern int g_dbg_clut, g_dbg_tpage;
extern int g_dbg_match_n, g_dbg_match_tagged;
extern uint32_t g_bdg_src_lo, g_bdg_src_hi;

// Backdrop X store sites (low 29 bits); more than 16 are cut, a count of 0 or less clears them.
void psx_ws_set_backdrop_sites(const uint32_t* sites, int n);
int psx_ws_is_backdrop_site(uint32_t pc);
// The X stored at a site, moved: stretched about the display centre in native-wide mode, squashed
// about it in mode 1, else as it is (the low 16 bits of x, signed).
int psx_ws_backdrop_x(int x);
// 1 when the interpreter's automatic backdrop recognition is to run.
int psx_ws_backdrop_preload();
// The bound to use for a recognised range bound v (upper or lower); z is its magnitude.
int psx_ws_backdrop_value(int v, int upper, int z);
void psx_ws_backdrop_ring_note(uint32_t pc, int kind, int detail, int o, int fin, int ext, int cam, int cnt,
                               uint32_t base, uint32_t dl);
// JSON body (no braces) of the ring's last records; -> its length.
int psx_ws_backdrop_ring_json(char* buf, int size);

void gpu_ws_set_nw_backdrop(int on);
void gpu_ws_set_nw_flat_backdrop(int on);
void gpu_ws_set_nw_phase_backdrop(int on);
void gpu_ws_set_nw_textured_edges(int on, int scale);
// A shaded polygon command ends the frame's backdrop phase (the decoder does the same inline).
void ws_bg_phase_note(uint8_t command);

namespace gpu_impl {
// The viewport that 2D elements are placed in: its VRAM origin (the split local viewport's, else
// 0) and its width (the local half, else the display record's width, 320 when that reports 0).
int ws_view_origin();
int ws_view_width_display();
// The decoder's note of every polygon command: a shaded one ends the frame's backdrop phase.
void ws_bg_phase_polygon(uint32_t opcode);
// Sites, switches, ring and per-frame notes back to their start (tests).
void ws_backdrop_reset_for_tests();
}  // namespace gpu_impl
