// The emulated graphics processor: its registers, the 1024 x 512 16-bit VRAM and the GP0 command
// stream. Every GP0 word, stored by the CPU or fed by DMA channel 2, enters through
// gpu_write_gp0, which collects whole commands, streams CPU-to-VRAM pixels, follows polylines and
// hands complete commands to the decoder. Drawing goes through the renderer backend
// (gpu/gpu_render.h). One instance; main thread only.
#pragma once

#include <cstdint>

inline constexpr int GPU_VRAM_WIDTH = 1024;
inline constexpr int GPU_VRAM_HEIGHT = 512;
inline constexpr uint32_t GPU_VRAM_BYTES = GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT * 2;
inline constexpr uint32_t GPU_SOURCE_UNKNOWN = 0xFFFFFFFFu;

// Power-on reset (VRAM cleared), then the GPU joins the bus, DMA channel 2 and the boot-state
// image. Called once at launch, after the renderer backend has been chosen.
void gpu_init();
// Registers and the command stream to their reset values; with clear_vram, VRAM to zero and every
// row dirty first. The backend is reinitialised with the VRAM array either way.
void gpu_reset_state(int clear_vram);

// Guest address of the next GP0 word (its RAM address when it comes from RAM), or
// GPU_SOURCE_UNKNOWN. The bus and DMA call it before every word they write.
void gpu_set_gp0_source(uint32_t addr);
void gpu_write_gp0(uint32_t word);
// GP0 words written since the process started (resets keep counting).
uint64_t gpu_get_gp0_count();
// Words of the command with this opcode, the command word included; -1 for a polyline
// (open-ended), 0 for an opcode the GPU does not know.
int gp0_command_word_count(uint8_t opcode);
// The GPUREAD port: the next word of a VRAM-to-CPU transfer, else the latched word.
uint32_t gpu_read_gpuread();

uint16_t* gpu_get_vram();
uint16_t* gpu_get_vram_ptr();
uint32_t gpu_get_vram_bytes();

// ---- GP1, GPU status and the display ----

// What is on screen, as the display registers describe it.
struct GpuDisplayInfo {
    int32_t display_x, display_y;  // VRAM origin of the displayed area
    int32_t width;                 // displayed pixels
    int32_t height;                // displayed lines (VRAM rows)
    int32_t frame_lines;           // lines of the field or frame a 24-bit picture sits in
    int32_t visible_start;         // 24-bit: first shown line, from the standard top
    int32_t top_crop;              // 24-bit: lines of the range above the standard top
    int32_t screen_offset_y;       // centre of the range below the standard centre (< 0: above)
    int32_t depth24;
    int32_t disabled;
};

// One GP1 command. Commands 09h-0Fh and 20h-3Fh stop the emulation (a diagnostic: nothing this
// GPU knows should send them).
void gpu_write_gp1(uint32_t word);
uint32_t gpu_read_gpustat();
// Fills the record (when given) and returns its screen_offset_y; reads only.
int32_t gpu_get_display_info(GpuDisplayInfo* out);
// Vblanks faked by PSX_POLLHACK_VBLANK for games that poll GPUSTAT for the frame flip.
extern uint64_t g_pollhack_vblank_count;

// ---- Vblank tick and the deferred present ----

// Once per emulated frame, from the interrupt scheduler: per-frame state, the mod and memory-card
// hooks, interrupt 0, then the registered callback (the host frame).
void gpu_vblank_tick();
void gpu_set_vblank_callback(void (*fn)());
// The deferred present, which a netplay session would use to run the callback at the next safe
// interrupt check instead of inside the vblank.
int gpu_vblank_arm_deferred_present();  // -> the pending count before
int gpu_vblank_present_pending();
void gpu_vblank_clear_deferred_present();
void gpu_vblank_release_present_flush_guard();
int gpu_vblank_flush_present();  // -> the pending count last seen

// Drawing-offset statistics: E5h Y offsets of the running frame, and of the last frame that had any.
extern int32_t g_doff_min_this, g_doff_max_this;
extern uint32_t g_doff_cnt_this;
extern int32_t g_doff_min_last, g_doff_max_last;
extern uint32_t g_doff_cnt_last;

// ---- Display pixels for the CPU-side present, thumbnails and screenshots ----

// Screen colour model for 15-bit displays: 0 raw, 1 crt, 2 composite, 3 trinitron (others: 0).
void gpu_set_screen_kind(int kind);
// Displayed pixel (x, y) of the record as 0xFFRRGGBB / as three bytes.
uint32_t gpu_display_pixel_argb(const GpuDisplayInfo* info, int x, int y);
void gpu_display_pixel_rgb(const GpuDisplayInfo* info, int x, int y, uint8_t* out_r, uint8_t* out_g, uint8_t* out_b);
int gpu_display_is_depth24();
// One 24-bit display row as ARGB8888; pixels past the VRAM row's end are black.
void gpu_depth24_present_row(const GpuDisplayInfo* info, int line, uint32_t* dst, int width);
// How many of width pixels this frame's 24-bit uploads have reached.
int gpu_depth24_rgb_limit(int display_x, int width);
// 1 when this present is to be skipped (a 24-bit display changed height); counts the hold down.
int gpu_depth24_present_hold_tick();
void gpu_depth24_upload_span_reset();
void gpu_depth24_on_savestate_loaded();

// ---- Snapshot: the registers as one 288-byte little-endian block (VRAM is saved apart) ----

uint32_t gpu_snapshot_bytes();
// Into exactly gpu_snapshot_bytes() bytes; 1 on success. A null buffer only counts.
int gpu_snapshot_write(uint8_t* buf);
// 1 when the block was whole and consistent and is now the GPU's state; 0 changes nothing.
int gpu_snapshot_read(const uint8_t* buf, uint32_t size);
// The same block for comparisons against a reference run, and a one-line text form of it.
uint32_t gpu_cosim_snapshot_bytes();
int gpu_cosim_snapshot_write(uint8_t* buf);
void gpu_cosim_dump(char* buf, uint32_t size);
