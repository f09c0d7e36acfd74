// The GPU's state, shared by the GPU's own files only; everyone else goes through gpu/gpu.h.
#pragma once

#include <cstdint>

#include "gpu/gpu.h"

namespace gpu_impl {

enum Gp0State : uint32_t {
    GP0_IDLE = 0,
    GP0_COLLECTING = 1,
    GP0_CPU_TO_VRAM = 2,
    GP0_POLYLINE_MONO = 3,
    GP0_POLYLINE_SHADED = 4,
};

inline constexpr int GP0_CMD_WORDS = 16;

struct GpuState {
    // Registers.
    int32_t texpage_x, texpage_y, semi_transparency, texpage_colors;
    int32_t dither_enabled, draw_to_display, texture_disable;
    uint32_t texture_window_value;
    int32_t set_mask_bit, check_mask_bit;
    int32_t interlace_field, reverse_flag;
    int32_t draw_area_left, draw_area_top, draw_area_right, draw_area_bottom;
    int32_t draw_offset_x, draw_offset_y;
    int32_t hres1, hres2, vres, video_mode, display_depth, vertical_interlace;
    int32_t display_disabled, irq1_flag, dma_direction, lcf;
    int32_t display_area_x, display_area_y;
    int32_t h_display_x1, h_display_x2, v_display_y1, v_display_y2;
    uint32_t gpuread_latch;
    uint32_t gpustat_poll_count;

    // GP0 assembler.
    uint32_t gp0_state;
    uint32_t gp0_cmd_buf[GP0_CMD_WORDS];
    uint32_t gp0_words_collected;
    uint32_t gp0_words_needed;
    uint32_t gp0_next_source_addr;
    uint32_t gp0_cmd_source_addr;
    uint64_t gp0_write_count;

    // Polyline in progress.
    uint16_t polyline_color;
    int32_t polyline_prev_x, polyline_prev_y;
    uint16_t polyline_prev_c;
    uint32_t polyline_semi_trans;
    uint32_t polyline_has_prev;  // the step: see gpu_write_gp0

    // CPU-to-VRAM transfer (sizes of 1024 and 512 are stored as such).
    uint16_t vram_write_x, vram_write_y, vram_write_w, vram_write_h;
    uint16_t vram_write_col, vram_write_row;
    uint32_t vram_write_remaining;

    // VRAM-to-CPU transfer.
    uint32_t vram_read_active;
    uint16_t vram_read_x, vram_read_y, vram_read_w, vram_read_h;
    uint16_t vram_read_col, vram_read_row;

    // Twenty-four-bit display: the right edge of wide uploads, presents to hold after the
    // display height changed, and the last display height.
    uint32_t s_d24_upload_x1;
    uint32_t s_d24_present_hold;
    uint32_t s_d24_prev_disp_h;
};

extern GpuState g_gpu;
extern uint16_t vram[GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT];

// 0xBBGGRR to a VRAM pixel (mask bit 0).
inline uint16_t color24_to_15(uint32_t c)
{
    return static_cast<uint16_t>((c >> 3 & 0x1F) | (c >> 11 & 0x1F) << 5 | (c >> 19 & 0x1F) << 10);
}

// An 11-bit signed field.
inline int32_t sign_extend11(uint32_t v) { return static_cast<int32_t>(v << 21) >> 21; }

// Runs the complete command in gp0_cmd_buf.
void gp0_execute_command();
// The transfers that the decoder starts from the command in gp0_cmd_buf.
void gp0_start_cpu_to_vram();
void gp0_start_vram_to_cpu();

// Displayed width from the dot clock and the horizontal range, before the 640 cap that the display
// record applies.
int32_t display_width_uncapped(const GpuState& g);

// Display X origins most recently set by GP1 05h, oldest first; a reset keeps them.
inline constexpr int WS_FB_BASES = 4;
extern uint32_t ws_fb_base[WS_FB_BASES];
extern int32_t ws_fb_n;

// Vertical split-screen trace: which halves the game's draw areas covered in a frame, at which
// display size.
struct SplitTrace {
    uint8_t left, right;
    uint16_t display_w, display_h;
};
extern SplitTrace split_trace_this, split_trace_last;
extern uint16_t split_recent_display_w, split_recent_display_h;
extern uint8_t split_recent_left_age, split_recent_right_age;  // frames since seen; 255 never
// The trace's part of a GPU reset.
void split_trace_reset();

}  // namespace gpu_impl
