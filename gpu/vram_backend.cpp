// The software table until the software rasteriser exists: VRAM access, block transfers, fills,
// copies and scan-out at 1x, straight on the GPU's VRAM array; primitives draw nothing, and there
// are no wide surfaces. The software renderer's own table replaces this file.
#include <cstddef>
#include <cstring>

#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_vram_dirty.h"

namespace {

constexpr int W = GPU_VRAM_WIDTH, H = GPU_VRAM_HEIGHT;
// Wrapping with a mask works only while both VRAM sizes are powers of two.
constexpr int X_MASK = W - 1, Y_MASK = H - 1;

// Borrowed from init's caller and never freed here; null until init has run.
uint16_t* s_vram = nullptr;
int s_texture_filter = 0;
int s_mask_set = 0, s_mask_check = 0;
int s_clip_x1 = 0, s_clip_y1 = 0, s_clip_x2 = W - 1, s_clip_y2 = H - 1;

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Does not test s_vram, so callers must do it first. Each axis wraps by itself: x = -1 lands on
// the last column of the same row, not on the row above.
uint16_t& at(int x, int y) { return s_vram[(y & Y_MASK) * W + (x & X_MASK)]; }

void mark_row(int y)
{
    if (g_psx_vram_dirty_tracking) {
        gpu_vram_dirty_mark_row_impl(y);
    }
}

uint32_t argb(uint16_t c)
{
    const uint32_t r = c & 0x1F, g = c >> 5 & 0x1F, b = c >> 10 & 0x1F;
    // Repeating the top three bits below the five stretches the range fully: 0 stays 0, 16 becomes
    // 132 and 31 becomes 255. Red moves from the low bits to bits 16 to 23, bit 15 is dropped and
    // alpha is always 255.
    return 0xFF000000u | ((r << 3 | r >> 2) << 16) | ((g << 3 | g >> 2) << 8) | (b << 3 | b >> 2);
}

// Puts the mask, filter and clip state back to defaults but leaves the contents of the array as
// they are.
void init(uint16_t* vram)
{
    s_vram = vram;
    s_mask_set = s_mask_check = 0;
    s_texture_filter = 0;
    s_clip_x1 = s_clip_y1 = 0;
    s_clip_x2 = W - 1;
    s_clip_y2 = H - 1;
}

void set_scale(int) {}
// Stays 1 whatever set_scale was given.
int scale() { return 1; }
void set_texture_filter(int on) { s_texture_filter = on != 0; }
int texture_filter() { return s_texture_filter; }
void set_semi_transparency(int, int) {}
void set_mask_bits(int set, int check)
{
    s_mask_set = set;
    s_mask_check = check;
}
void set_texture_window(uint32_t) {}
void set_color_modulation(int, int, int, int) {}

// Fills ignore the mask bits and the draw area, and wrap around VRAM.
void fill_rect(int x, int y, int w, int h, uint16_t colour)
{
    if (s_vram == nullptr || w <= 0 || h <= 0) {
        return;
    }
    // Only the origin is wrapped here; at() wraps each pixel, so a fill 16 wide at x = W - 8
    // covers the last 8 columns and the first 8.
    x &= X_MASK;
    y &= Y_MASK;
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            at(x + c, y + r) = colour;
        }
    }
    gpu_vram_dirty_mark_rect(x, y, w, h);
}

// Row by row from the top, each source row read whole before its destination row is written.
void copy_rect(int sx, int sy, int dx, int dy, int w, int h)
{
    if (s_vram == nullptr || w <= 0 || h <= 0) {
        return;
    }
    // The line buffer holds one VRAM row, so a larger width would write past its end.
    w = w < W ? w : W;
    uint16_t line[W];
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            // Buffering the row keeps a sideways overlap intact: with dx = sx + 1, a direct copy
            // would smear the first pixel along the row. Later rows do see earlier writes, so with
            // dy = sy + 1 and masking off the top row repeats downwards.
            line[c] = at(sx + c, sy + r);
        }
        for (int c = 0; c < w; ++c) {
            uint16_t& d = at(dx + c, dy + r);
            // The check looks at the pixel already in the destination, before it is replaced; bit
            // 15 of the source plays no part in it.
            if (s_mask_check && (d & 0x8000)) {
                continue;
            }
            // With mask setting off, the source's own bit 15 is copied along with the colour.
            d = s_mask_set ? line[c] | 0x8000 : line[c];
        }
        mark_row(dy + r);
    }
}

void draw_flat_triangle(int, int, int, int, int, int, uint16_t) {}
void draw_gouraud_triangle(int, int, uint16_t, int, int, uint16_t, int, int, uint16_t) {}
void draw_textured_triangle(int, int, int, int, int, int, int, int, int, int, int, int, uint16_t, uint16_t,
                            uint16_t)
{
}
void draw_shaded_textured_triangle(int, int, int, int, uint32_t, int, int, int, int, uint32_t, int, int, int, int,
                                   uint32_t, uint16_t, uint16_t, uint16_t, int)
{
}
void draw_flat_rect(int, int, int, int, uint16_t) {}
void draw_textured_rect(int, int, int, int, int, int, uint16_t, uint16_t, uint16_t) {}
void draw_textured_rect_scaled(int, int, int, int, int, int, int, int, uint16_t, uint16_t, uint16_t) {}
void draw_line(int, int, int, int, uint16_t) {}
void draw_shaded_line(int, int, uint16_t, int, int, uint16_t) {}

int render_display(uint32_t* dst, int pitch, int x, int y, int w, int h)
{
    if (s_vram == nullptr || dst == nullptr || w <= 0 || h <= 0) {
        return 0;
    }
    for (int r = 0; r < h; ++r) {
        // The pitch counts bytes, not pixels, hence the cast through uint8_t. The offset is signed
        // and pointer-sized, so large rows do not overflow int.
        uint32_t* out = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(dst) + std::ptrdiff_t{r} * pitch);
        for (int c = 0; c < w; ++c) {
            out[c] = argb(at(x + c, y + r));
        }
    }
    // The result is the number of pixels written; 0 means dst was left untouched.
    return w * h;
}

void vram_write(int x, int y, uint16_t value)
{
    if (s_vram != nullptr) {
        at(x, y) = value;
        mark_row(y);
    }
}

uint16_t vram_read(int x, int y) { return s_vram != nullptr ? at(x, y) : 0; }

void vram_transfer_in(int x, int y, int w, int h, const uint16_t* src)
{
    if (s_vram == nullptr || src == nullptr || w <= 0 || h <= 0) {
        return;
    }
    // A whole-VRAM load needs no wrapping, so one memcpy and one mark replace the per-pixel path.
    // Any other origin, even at full size, has to go through the loop.
    if (x == 0 && y == 0 && w == W && h == H) {
        std::memcpy(s_vram, src, GPU_VRAM_BYTES);
        gpu_vram_dirty_mark_all();
        return;
    }
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            // The source is tightly packed, w pixels to a row; only the VRAM side wraps.
            at(x + c, y + r) = src[r * w + c];
        }
        mark_row(y + r);
    }
}

void vram_transfer_out(int x, int y, int w, int h, uint16_t* dst)
{
    if (s_vram == nullptr || dst == nullptr || w <= 0 || h <= 0) {
        return;
    }
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            dst[r * w + c] = at(x + c, y + r);
        }
    }
}

void set_draw_area(int x1, int y1, int x2, int y2)
{
    // Each corner is clamped separately and the two are never swapped, so x1 = 300 with x2 = 100
    // stays inverted.
    s_clip_x1 = clamp(x1, 0, W - 1);
    s_clip_y1 = clamp(y1, 0, H - 1);
    s_clip_x2 = clamp(x2, 0, W - 1);
    s_clip_y2 = clamp(y2, 0, H - 1);
}

void get_draw_area(int* x1, int* y1, int* x2, int* y2)
{
    *x1 = s_clip_x1;
    *y1 = s_clip_y1;
    *x2 = s_clip_x2;
    *y2 = s_clip_y2;
}

void set_draw_offset(int, int) {}

}  // namespace

// Entries are matched by position, so they must follow the member order of RenderBackend. Some
// neighbours share a signature, such as set_scale and set_texture_filter, and swapping those would
// still compile.
const RenderBackend SW_BACKEND = {
    "software",
    init,
    set_scale,
    scale,
    set_texture_filter,
    texture_filter,
    set_semi_transparency,
    set_mask_bits,
    set_texture_window,
    set_color_modulation,
    nullptr,  // set_precise_triangle
    nullptr,  // set_perspective_triangle
    fill_rect,
    copy_rect,
    draw_flat_triangle,
    draw_gouraud_triangle,
    draw_textured_triangle,
    draw_shaded_textured_triangle,
    draw_flat_rect,
    draw_textured_rect,
    draw_textured_rect_scaled,
    draw_line,
    draw_shaded_line,
    render_display,
    render_display,  // 1x only
    vram_write,
    vram_read,
    vram_transfer_in,
    vram_transfer_out,
    set_draw_area,
    get_draw_area,
    set_draw_offset,
    nullptr,  // wide surfaces: none
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
