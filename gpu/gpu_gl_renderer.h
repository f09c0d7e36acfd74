// The OpenGL renderer: the backend table "opengl", which draws every GPU primitive into a
// framebuffer of S times the VRAM size (S = 1..4) on one OpenGL 3.3 core context, keeps a 1x copy
// of VRAM on the GPU, and keeps the CPU's copy (`vram`) coherent with it. Until its context is
// ready, every operation falls back to the software renderer, so "opengl" can be chosen before the
// window exists. In dual-raster mode the software renderer stays the image of record and GL draws
// the same primitives for display only. Main thread only.
#pragma once

#include <cstdint>

struct RenderBackend;
struct SDL_Window;

// The OpenGL table (name "opengl", all 38 slots filled).
const RenderBackend* gl_backend_get();

// Backdrop stretch on wide surfaces, read by both renderers: on/off (initially 1) and the factor
// in percent (0 = the wide width over the 4:3 width). Only diagnostics change them.
extern int g_ws_bd_stretch_on;
extern int g_ws_bd_stretch_pct;
// How the OpenGL renderer decides a backdrop: 1 (initially) asks the GPU, 0 tests the geometry
// against the display area widened by the threshold (VRAM pixels, initially 24).
extern int g_ws_bd_phase_mode;
extern int g_ws_bd_phase_thresh;
// Published once per VRAM or wide present for the debug server: primitives marked and stretched
// draws since the previous one, the clear x (-999999 when none), and the wide target then.
extern int g_bdg_prims, g_bdg_applied, g_bdg_clearx;
extern int g_bdg_cur, g_bdg_base, g_bdg_w, g_bdg_off;

// ---- context ----
// Builds the whole pipeline on the window; the caller has asked SDL for a 3.3 core-profile
// context with double buffering and an 8-bit stencil before creating the window. 1 on success;
// 0 on any failure, with the context deleted (the caller then selects the software backend).
int gl_renderer_init_context(SDL_Window* window);
// Brings the CPU copy of VRAM up to date where needed, then destroys the context.
void gl_renderer_shutdown();

// ---- VRAM authority ----
// Dual-raster mode on/off. Switching it on drops the GPU-newer flag without reading back, so a
// caller leaving GPU authority calls gl_renderer_sync_cpu first.
void gl_renderer_set_cpu_auth_dual(int on);
int gl_renderer_cpu_auth_dual();
// Brings `vram` up to date with the GPU image (a read-back only when GPU drawing is newer).
void gl_renderer_sync_cpu();
// Pending batches and CPU uploads reach the GPU now.
void gl_renderer_flush_cpu_uploads();
// After a save state was loaded into `vram`: puts the whole image on the GPU again.
void gl_renderer_restage_vram_after_savestate();
// Forces the following presents (after a state load or a renderer switch).
void gl_renderer_invalidate_present();

// ---- presentation (host frame, main thread) ----
// The display rectangle (VRAM pixels) from the scaled framebuffer, letterboxed to the display
// aspect (4:3 when forced). Skipped when nothing shown changed since the same rectangle was last
// presented, unless forced, an overlay needs showing, vsync owns the cadence or blending is on.
void gl_renderer_present_vram(int x, int y, int w, int h, bool linear, bool force_4_3);
// The wide surface whose base x is base_x; 0 when none matches (the caller presents a CPU frame).
int gl_renderer_present_wide_fbo(int base_x, int y, int h, bool linear);
// A CPU frame of 0xAARRGGBB pixels; visible_width 0 shows the whole width.
void gl_renderer_present(const uint32_t* pixels, int width, int height, bool filter, bool force_4_3,
                         int visible_width);
void gl_renderer_present_blank();
// The last shown frame again; 0 when nothing is held.
int gl_renderer_present_hold_last();
// Whether the rectangle touches VRAM changed since it was last presented.
int gl_renderer_present_rect_dirty(int x, int y, int w, int h);
// Display aspect of the picture; a value <= 0 restores 4:3.
void gl_renderer_set_display_aspect(int num, int den);
// CPU-frame filter with filtering asked for: 0 nearest, 1 linear, 2 sharp bilinear, 3 bicubic;
// larger values are ignored.
void gl_renderer_set_fmv_filter(uint32_t mode);
// Stored, and applied with a context; an adaptive (negative) interval the driver refuses becomes 1.
void gl_renderer_set_swap_interval(int interval);
void gl_renderer_set_wide_fast(bool on);
bool gl_renderer_get_wide_fast();
// Presents skipped as unchanged, and buffer swaps made.
void gl_renderer_present_stats(uint64_t* skipped, uint64_t* swaps);

// ---- frame blending, bezel, scanlines ----
// Blending of guest frames into target_hz presents per second (0: host_hz); mode 1 change-adaptive,
// else linear. Off for a source outside 1..1000 Hz or a target above 1000 Hz (the target is never
// below the source).
void gl_renderer_set_interpolation(bool enable, double host_hz, double target_hz, double source_hz, int mode);
// Suspends or resumes; a change restarts the blending history.
void gl_renderer_set_interpolation_suspended(bool suspended);
// A context exists and blending is on and not suspended: it paces the presents.
bool gl_renderer_interpolation_owns_cadence();
// Read-out; any pointer may be null.
void gl_renderer_interpolation_diag(bool* enabled, bool* suspended, int* history, double* host_hz,
                                    double* target_hz, uint64_t* swaps);
// Bezel artwork (RGBA8) for the letterbox margins: 1 when set or cleared (null or empty clears);
// 0 when no texture could be made (no context either).
int gl_renderer_set_bezel(const uint8_t* rgba, int width, int height);
bool gl_renderer_has_bezel();
// Scanlines on/off with the strength clamped to 0..1; returns on.
bool gl_renderer_set_scanlines(bool on, float strength);
// The strength into *strength (may be null); returns on.
bool gl_renderer_get_scanlines(float* strength);

// ---- diagnostics ----
// One coherence event between the CPU and GPU copies of VRAM (kinds 1 "flush", 2 "fill",
// 3 "copy_src", 4 "copy", 5 "draw", 6 "pack", 7 "ensure", 8 "present", 9 "upload", 10 "peek",
// 11 "diff"), an inclusive VRAM rectangle.
struct GlCoherenceRecord {
    uint32_t frame;  // low half of the host frame counter
    uint8_t kind;
    int16_t x0, y0, x1, y1;
};
uint64_t gl_renderer_coh_total();
// Record number seq; 0 when it is not written yet or already overwritten (65,536 are kept).
int gl_renderer_coh_get(uint64_t seq, GlCoherenceRecord* out);

// Packs the whole GPU image and compares it with `vram`: differing pixels into *count, their
// bounding box (x0, y0, x1, y1; 1024, 512, -1, -1 when none), and the mismatches numbered 0, 977,
// 1954, ... (at most 8) as positions (x, y pairs) and values (CPU << 16 | GPU). -> 0 when no
// pipeline or no memory, else 1 + the number of samples. Any pointer may be null.
int gl_renderer_vram_diff(uint32_t* count, int32_t* box, int32_t* sample_pos, int32_t* sample_val);
// The GPU's VRAM words of a rectangle inside VRAM into out (w x h, row after row); 0 when no
// pipeline or the rectangle is empty or leaves VRAM.
int gl_renderer_fbo_peek(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out);

// One present: path 0 "vram", 1 "wide", 2 "cpu", 3 "blank", 4 "interp". The samples and the GL
// error are filled only while PSX_GL_PRESENT_PROBE is "1": the window's pixel at the centre of the
// destination, and for path 0 the scaled framebuffer's pixel at the centre of the source.
struct GlPresentRecord {
    uint32_t frame;  // low half of the host frame counter
    uint32_t ticks;  // milliseconds
    uint8_t path;
    uint8_t win_r, win_g, win_b;
    uint16_t gl_error;
    int16_t sx, sy, sw, sh;  // source rectangle
    int16_t dx, dy, dw, dh;  // window pixels from the bottom-left
    uint8_t src_r, src_g, src_b, src_valid;
};
uint64_t gl_renderer_pres_total();
// Record number seq; 0 when it is not written yet or already overwritten (4,096 are kept).
int gl_renderer_pres_get(uint64_t seq, GlPresentRecord* out);

// Present counters: skipped presents, swaps, records that marked tiles. Reset zeroes all three;
// take hands out each requested one (any pointer may be null) and zeroes it, and the remaining
// forced presents unchanged.
void gl_renderer_present_probe_reset();
void gl_renderer_present_probe_take(uint64_t* skipped, uint64_t* swaps, uint64_t* tile_records, int32_t* forced);

// Pending CPU uploads: their number and bounding box (zeros when none); the pack box: pending
// flag and rectangle. Inclusive VRAM rectangles.
struct GlUploadSummary {
    int32_t count, x0, y0, x1, y1;
};
struct GlPackSummary {
    int32_t pending, x0, y0, x1, y1;
};
// Whether the GPU image is newer than `vram`, and the two summaries; any pointer may be null.
void gl_renderer_diag(int32_t* gpu_dirty, GlUploadSummary* uploads, GlPackSummary* pack);

// Textured batches drawn, and flushes a primitive caused by reason: 0 semi-transparent primitive,
// 1 opaque after semi-transparent, 2 mask-set, 3 filter, 4 backdrop gate, 5 texture window,
// 6 batch full.
struct GlBatchDiag {
    uint64_t total;
    uint64_t reason[7];
};
void gl_renderer_batch_diag(GlBatchDiag* out);

// Upload statistics, collected while PSX_RUNTIME_PERF_DIAG is on: flushes, rectangles, pixels,
// and performance-counter ticks of conversion, texture upload and drawing.
struct GlRuntimeDiag {
    uint64_t flushes, rects, pixels, convert_ticks, upload_ticks, blit_ticks;
};
void gl_renderer_runtime_diag(GlRuntimeDiag* out);

// Primitives drawn so far, and the share of textured ones in *textured_share (0 when none; may
// be null).
uint64_t gl_renderer_perf_prim_split(double* textured_share);
// Per-frame GPU timing is not collected: the record is zeroed and 0 samples are returned.
struct GlPerfAggregate {
    uint64_t samples;
    double mean_ms, max_ms;
};
int gl_renderer_perf_aggregate(int which, GlPerfAggregate* out);

// Native-wide drawing ablation for diagnosis: 0 normal, 1 no mirrored drawing and no wide clears,
// 2 mirrored drawing sets up its target but draws nothing, 3 mirrored drawing stays in the bound
// framebuffer. Other values become 0.
void gl_renderer_set_ws_ablate(uint32_t mode);
uint32_t gl_renderer_get_ws_ablate();
