// Present paths: what kind of picture each shown frame is (blank, plain 4:3, widescreen-wide or
// widescreen-canonical), who shows it (the OpenGL presenter from its framebuffer, or a CPU staging
// buffer shown by the OpenGL presenter or the SDL 2D renderer), how 24-bit movie frames are
// staged, and how the software SDL path scales and letterboxes. Also the widescreen projection
// kept in step with the display aspect, the adaptive view, the paused re-show of the last frame,
// and the present ring that records every present for the diagnostics.
//
// Main thread only; the debug server reads the ring from its own thread with plain loads.
#pragma once

#include <cstdint>

struct GpuDisplayInfo;
struct SDL_Renderer;
struct SDL_Texture;
struct SDL_Window;

// Display settings: set at start-up (the bring-up) or by the front-control setters.
extern bool g_gl_active;             // the OpenGL presenter is in use
extern int g_gl_fbo_present;         // OpenGL presents from its own framebuffer (default 1)
extern int g_video_scale;            // internal resolution factor 1..4
extern uint8_t g_video_aa;           // linear filtering (default 1)
extern int g_video_fmv_filter;       // OpenGL movie filter 0..3
extern int g_video_aspect_num;       // display aspect (default 4:3)
extern int g_video_aspect_den;
extern int g_logical_w;              // width of the SDL logical area (default 640)
extern uint8_t g_ws_native_wide;     // default 1
extern uint8_t g_ws_adaptive_view;
extern int g_ws_adaptive_max_num;    // default 16:9
extern int g_ws_adaptive_max_den;
extern uint8_t g_ws_hud_sprt;
extern uint32_t g_ws_anchor_addr;

// Widescreen projection: engaged (start-up clears it for a display aspect other than 4:3 until
// the game starts), and the last applied mode (-1 none yet; 0 4:3, 1 stretched, 2 native wide)
// with its aspect.
extern uint8_t g_ws_engaged;
extern int g_ws_projection_mode;
extern int g_ws_projection_num;
extern int g_ws_projection_den;
extern int g_netplay_local_viewport;  // 1: the game's netplay viewport is "vertical_split"

// The window and the software present's SDL objects (null until made; they live until exit).
extern SDL_Window* sdl_window;
extern SDL_Renderer* sdl_renderer;
extern SDL_Texture* sdl_texture;      // ARGB8888, streaming, 640s x 576s
extern uint32_t* sdl_pixel_buf;       // staging buffer, 640s x 576s ARGB pixels
extern uint32_t g_present_slow_count;

// The staging buffer and texture at 1x; both scale by the internal factor on each side.
inline constexpr int PRESENT_STAGE_W = 640;
inline constexpr int PRESENT_STAGE_H = 576;
inline constexpr uint32_t PRESENT_STAGE_BYTES_1X = PRESENT_STAGE_W * PRESENT_STAGE_H * 4;  // 1,474,560
// Height of the SDL logical area at 1x; its width follows the display aspect.
inline constexpr int PRESENT_LOGICAL_H = 480;
// A software present slower than this counts as slow; the third turns driver vsync off.
inline constexpr uint64_t PRESENT_SLOW_MS = 250;
inline constexpr uint32_t PRESENT_SLOW_VSYNC_OFF = 3;

enum PresentKind : uint8_t { PRESENT_BLANK = 0, PRESENT_NATIVE43 = 1, PRESENT_WIDE = 2, PRESENT_CANONICAL = 3 };
const char* present_kind_name(int kind);  // "blank", "native43", "wide", "canonical"

inline constexpr uint32_t PRESENT_RING_RECORDS = 4096;
struct PresentRingRecord {
    uint32_t frame;          // frame stamp
    uint16_t width;          // display width
    uint16_t height;         // picture height
    uint16_t present_width;  // width handed to the presenter
    uint16_t nw_offset;      // native-wide offset times 2, negative stored as 0
    uint8_t kind;            // PresentKind
    uint8_t fallback;        // a wide render failed and the frame fell back to canonical
    uint8_t evidence;        // widescreen evidence flag
    uint8_t presented_43;    // presented-as-4:3 flag
    int32_t tag_age;         // frames since the last sprite tag, 0x7FFFFFFF when it does not fit
    uint16_t gte_vertices;   // previous frame's GTE vertices, capped
    uint16_t overhang;       // previous frame's overhang, capped
};

// Writes the next record (the caller may patch it before the next commit).
PresentRingRecord* present_ring_commit(int kind, int width, int height, int present_width);
uint64_t present_ring_total();
// Record `seq` (0 = first ever): 1 when it is still held, else 0.
int present_ring_get(uint64_t seq, PresentRingRecord* out);
// Nothing recorded yet (tests).
void present_ring_reset_for_test();

// Applies the projection mode for the display aspect (GTE squash, widescreen configuration),
// only when it changed.
void refresh_widescreen_projection();
// Host frame step 21: keeps the projection current once engaged; engages it when the game has
// started.
void widescreen_engage();
// The aspect the adaptive view gives a window of w x h with the given maximum (into num:den).
void adaptive_view_aspect(int w, int h, int max_num, int max_den, int* num, int* den);
// Host frame step 19: follows the window's shape when the adaptive view is on.
void adaptive_view_update();

// Host frame step 23: shows this frame's picture.
void present_frame();

// Where the software path draws the picture: with fit, a centred 4:3 area (pictures of 239 lines
// or fewer keep their proportion and are centred vertically); without, the whole logical area.
struct PresentRect {
    int x, y, w, h;
};
PresentRect present_sw_destination(bool fit, int picture_height, int scale, int logical_w);

// Stages a 24-bit display frame of `width` pixels per row into dst (black around the picture).
void depth24_stage_scanout(const GpuDisplayInfo* info, uint32_t* dst, int width);
// Creates whatever of the SDL renderer, texture and staging buffer is missing: 0, or -1 when
// there is no window or a piece cannot be made.
int ensure_sw_sdl_present();
// The pieces, shared with the bring-up (which reports their failures in its own words): an
// accelerated renderer (with vsync when vsync owns the cadence, else or on failure without), the
// streaming texture for a scale (its scale mode from g_video_aa), and the logical size for a scale
// (g_logical_w from the display aspect, applied when the renderer exists).
SDL_Renderer* present_create_sw_renderer(SDL_Window* window);
SDL_Texture* present_create_sw_texture(SDL_Renderer* renderer, int scale);
void present_set_logical_size(int scale);
// Re-shows the last frame while the guest is paused.
void rewind_pause_present();

// The staging buffer for scale s (s^2 x 1,474,560 bytes); false when it cannot be allocated.
bool present_alloc_staging(int scale);
// After a load of state: one present is forced (even of a blank display), the smoothing starts
// over, and the 24-bit cut-over takes a movie on screen as already running.
void presentation_note_state_loaded();
// After the self-check loaded a replay snapshot: the cut-over's black frames end; with a movie on
// screen or about to be, one present is forced too (the smoothing keeps its state).
void presentation_note_snapshot_loaded(int movie);
// Per-run state at boot: the present flags, the held frame, the cut-over and smoothing state.
void presentation_reset_for_boot();
// At exit: the texture, the renderer, the window and the staging buffer.
void presentation_release();
