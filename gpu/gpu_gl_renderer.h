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
