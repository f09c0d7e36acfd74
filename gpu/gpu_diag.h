// What the GPU records about the game's command stream, for the debug server and for tuning: a
// ring of executed GP0 commands, per-opcode and per-class counts, histories of the first
// CPU-to-VRAM and VRAM-to-CPU transfers, an on-demand capture of shaded quads, a per-primitive
// census with a CSV dump, texture-correction counters, the split-screen draw-area trace and a few
// getters of internal state. Also the switch that decides whether precise vertices stay on for
// texture correction.
//
// The two big buffers (the command ring, about 109 MB, and the census, about 48 MB) record from
// start-up and are allocated at their first record; a failed allocation leaves one log line and
// that recording off. Either can be switched off; while neither is on, a command costs the GPU one
// counter increment and one untaken branch. Main thread only; the getters copy out.
#pragma once

#include <cstdint>

inline constexpr uint32_t GPU_GP0_RING_CAPACITY = 1048576;
inline constexpr int GPU_GP0_RING_MAX_WORDS = 12;
inline constexpr uint32_t GPU_WS_CENSUS_CAPACITY = 2097152;
inline constexpr int GPU_A0_HISTORY_CAPACITY = 128;
inline constexpr int GPU_C0_HISTORY_CAPACITY = 32;
inline constexpr int GPU_SHADED_QUAD_CAPACITY = 32;

// One executed command. Polylines are recorded once, at their start, with count 1.
struct Gp0RingRecord {
    uint32_t frame;     // low 32 bits of the host frame counter
    uint32_t seq;       // records before this one
    uint32_t source;    // guest address of the packet, 0xFFFFFFFF when not known
    uint32_t store_pc;  // guest PC of the last CPU store
    uint32_t func;      // guest function running
    uint32_t ra;        // guest return address register
    uint8_t opcode;
    uint8_t count;      // command words; 255 for 256 or more
    uint16_t ot_rank;   // ordering-table depth slot
    uint32_t words[GPU_GP0_RING_MAX_WORDS];  // the first command words, the rest 0
    uint32_t callers[6];  // VRAM-to-VRAM copies (80h) only: return addresses found on the stack
    uint32_t sp;          // 80h only: the guest stack pointer
};
static_assert(sizeof(Gp0RingRecord) == 104);

// One drawing command (20h-7Fh).
struct WsCensusRecord {
    uint32_t frame;
    uint32_t source;
    int16_t cam_x, cam_y;  // the game's camera halfwords in the scratchpad
    int16_t x, y;          // first vertex, raw
    int16_t xmin, xmax;    // over a polygon's vertices; x for lines and rectangles
    int16_t base_x;        // draw area's left edge
    uint8_t opcode;
    uint8_t tagged;        // the widescreen sprite tag of the packet
};
static_assert(sizeof(WsCensusRecord) == 24);

// One shaded quad (38h-3Bh) at its final position; colours 0xBBGGRR.
struct ShadedQuadRecord {
    int32_t x[4];
    int32_t y[4];
    uint32_t colour[4];
};
static_assert(sizeof(ShadedQuadRecord) == 48);

// ---- command ring ----

// Starts (1) or stops (0) recording into the ring (on from start-up); returns the setting. The
// ring is allocated at its first record, and kept.
int gpu_gp0_ring_set(int on);
// Appends one record for the command in words (count words, negative for a polyline); returns
// the new head slot. Recording requires the ring to be on.
uint32_t gp0_ring_record(const uint32_t* words, int count);
uint64_t gpu_gp0_ring_total();
uint32_t gpu_gp0_ring_capacity();
int gpu_gp0_ring_max_words();
// Retained records of frame, oldest first, at most capacity; the number copied.
int gpu_gp0_ring_dump_frame(uint32_t frame, Gp0RingRecord* out, int capacity);
// Frames of the oldest and newest retained records; both 0 when empty. Null pointers are skipped.
void gpu_gp0_ring_frame_span(uint32_t* out_first, uint32_t* out_last);
// Stack pointer of the last recorded VRAM-to-VRAM copy.
uint32_t gpu_gp0_last_copy_sp();

// ---- counters ----

uint32_t gpu_get_opcode_count(uint32_t opcode);
// Command classes: 00h-01h no-operations, 02h fills, 20h-7Fh draws (polylines included), 80h-DFh
// copies and transfers, E1h-E6h environment commands. Null pointers are skipped.
void gpu_get_gp0_stats(uint64_t* out_nop, uint64_t* out_fill, uint64_t* out_draw, uint64_t* out_env,
                       uint64_t* out_copy);

// ---- transfer histories (the first transfers since start; they never wrap) ----
// Each getter returns 0 for an index outside 0..count-1, else 1; null pointers are skipped.
// Sizes of 0 read as 1024 wide and 512 high. Register and stack fields are 0 when no guest
// context is registered.

int gpu_get_a0_count();
// word0/word1: the first data words; words: how many data words the transfer delivered.
int gpu_get_a0_history(int i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* word0, uint32_t* word1,
                       uint32_t* words);
// stack receives ten words from the stack pointer upward (0 past the end of RAM).
int gpu_get_a0_extra(int i, uint32_t* function, uint32_t* sp, uint32_t* ra, uint32_t* s1, uint32_t* stack);
int gpu_get_a0_src(int i, uint32_t* s2, uint32_t* a0, uint32_t* a1, uint32_t* frame);

int gpu_get_c0_count();
// word0/word1: the first GPUREAD words of the transfer; words: how many were read.
int gpu_get_c0_history(int i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* function, uint32_t* sp,
                       uint32_t* s1, uint32_t* word0, uint32_t* word1, uint32_t* words);

// ---- shaded-quad capture ----

// Arms the capture and empties it; it fills until 32 records or until read.
void gpu_arm_shaded_quad_capture();
// Disarms; *out_buffer points at the records. Returns their number.
int gpu_get_shaded_quad_capture(const ShadedQuadRecord** out_buffer);

// ---- census ----

// Starts (1) or stops (0) the census (on from start-up); returns the setting. Allocated at its
// first record.
int gpu_ws_census_set(int on);
uint64_t gpu_ws_census_seq();
// Writes the retained records with first_frame <= frame <= last_frame, oldest first, as CSV to
// path (through a temporary file, so a failed dump never leaves half a file). Returns the number
// of data lines; 0 when the census never recorded (no file is written); -1 when the file cannot
// be written.
int gpu_ws_census_dump(uint32_t first_frame, uint32_t last_frame, const char* path);

// ---- display and drawing state ----

// Horizontal and vertical display ranges and the two horizontal-resolution fields.
void gpu_get_crtc_debug(int32_t* x1, int32_t* x2, int32_t* y1, int32_t* y2, int32_t* hres1, int32_t* hres2);
// Draw area left, top, right, bottom, drawing offset x, y.
void gpu_get_draw_area(int32_t out[6]);
// 0 outside VRAM.
uint16_t gpu_vram_peek(uint32_t x, uint32_t y);

// ---- texture correction ----

void gpu_texture_correction_stats(uint64_t* attempts, uint64_t* applied, uint64_t* off, uint64_t* no_source,
                                  uint64_t* missed);
// Triangles the software renderer drew with perspective correction.
uint32_t gpu_texture_correction_hits();
int gpu_texture_correction_enabled();
// Stores the switch and decides whether precise vertices stay on: they do when texture
// correction, the GTE's geometry correction or widescreen's precise culling needs them.
void gpu_texture_correction_set(int on);
// The same decision with the current switch, after the GTE's geometry correction changed.
void gpu_pgxp_rederive_enable();

// Tests only: the ring and the census freed and back on, counters, histories and the shaded-quad
// capture empty, texture-correction counts cleared, as at start-up.
void gpu_diag_reset_for_tests();
