// VRAM operations of the software renderer that are not primitives: fill, copy, single access and
// block transfers. Every write also updates the scaled surface, where a VRAM pixel stands for the
// s x s block at (s·x, s·y), so the scaled image stays coherent without being redrawn. Reads
// always come from VRAM. Coordinates wrap around VRAM.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_sw_renderer_internal.h"
#include "gpu/gpu_vram_dirty.h"

using namespace sw_impl;

namespace {

constexpr int X_MASK = VRAM_W - 1, Y_MASK = VRAM_H - 1;

void mark_row(int y)
{
    if (g_psx_vram_dirty_tracking) {
        gpu_vram_dirty_mark_row_impl(y);
    }
}

// Calls run(first column, source offset, length) for the pieces of columns x .. x+w-1 between the
// wraps at 1024, in order.
template <typename Run>
void column_runs(int x, int w, Run&& run)
{
    for (int done = 0; done < w;) {
        const int col = (x + done) & X_MASK;
        const int len = std::min(w - done, VRAM_W - col);
        run(col, done, len);
        done += len;
    }
}

// The s x s block of a VRAM pixel on the scaled surface, filled with value.
void hr_block(int x, int y, uint16_t value)
{
    const int s = g_scale;
    for (int k = 0; k < s; ++k) {
        uint16_t* row = g_hr + size_t((s * y + k) % g_hr_h) * size_t(g_hr_w);
        for (int i = 0; i < s; ++i) {
            row[(s * x + i) % g_hr_w] = value;
        }
    }
}

// Each pixel of a VRAM row segment replicated into its blocks.
void hr_row(int x, int y, const uint16_t* src, int len)
{
    const int s = g_scale;
    for (int k = 0; k < s; ++k) {
        uint16_t* row = g_hr + size_t((s * y + k) % g_hr_h) * size_t(g_hr_w);
        for (int c = 0; c < len; ++c) {
            for (int i = 0; i < s; ++i) {
                row[(s * (x + c) + i) % g_hr_w] = src[c];
            }
        }
    }
}

}  // namespace

void sw_fill_rect(int x, int y, int w, int h, uint16_t value)
{
    if (g_vram == nullptr || w <= 0 || h <= 0) {
        return;
    }
    x &= X_MASK;
    y &= Y_MASK;
    // Wider or taller than VRAM only writes the same pixels again.
    const int cw = std::min(w, VRAM_W), ch = std::min(h, VRAM_H);
    for (int r = 0; r < ch; ++r) {
        uint16_t* row = g_vram + size_t((y + r) & Y_MASK) * VRAM_W;
        column_runs(x, cw, [&](int col, int, int len) { std::fill_n(row + col, len, value); });
    }
    gpu_vram_dirty_mark_rect(x, y, w, h);
    if (g_hr != nullptr) {
        const int s = g_scale;
        const int sx = s * x, sy = s * y;
        const int sw = std::min(s * cw, g_hr_w), sh = std::min(s * ch, g_hr_h);
        for (int r = 0; r < sh; ++r) {
            uint16_t* row = g_hr + size_t((sy + r) % g_hr_h) * size_t(g_hr_w);
            const int first = std::min(sw, g_hr_w - sx);
            std::fill_n(row + sx, first, value);
            std::fill_n(row, sw - first, value);
        }
    }
}

void sw_copy_rect(int src_x, int src_y, int dst_x, int dst_y, int w, int h)
{
    if (g_vram == nullptr || w <= 0 || h <= 0) {
        return;
    }
    w = std::min(w, VRAM_W);  // the line buffer's size; the GPU never asks for more
    const int s = g_scale;
    uint16_t line[VRAM_W];
    // The source row's scaled blocks: s rows of s·w pixels.
    uint16_t* blocks = nullptr;
    if (g_hr != nullptr) {
        blocks = static_cast<uint16_t*>(std::malloc(size_t(s) * size_t(s) * size_t(w) * 2));
    }
    const uint16_t mask_or = g_mask_set_bit ? 0x8000 : 0;
    for (int r = 0; r < h; ++r) {
        const int sy = (src_y + r) & Y_MASK, dy = (dst_y + r) & Y_MASK;
        const uint16_t* src_row = g_vram + size_t(sy) * VRAM_W;
        for (int c = 0; c < w; ++c) {
            line[c] = src_row[(src_x + c) & X_MASK];
        }
        if (blocks != nullptr) {
            for (int k = 0; k < s; ++k) {
                const uint16_t* hr_row = g_hr + size_t((s * sy + k) % g_hr_h) * size_t(g_hr_w);
                for (int c = 0; c < w; ++c) {
                    const int sc = s * ((src_x + c) & X_MASK);
                    for (int i = 0; i < s; ++i) {
                        blocks[size_t(k) * size_t(s * w) + size_t(c * s + i)] = hr_row[(sc + i) % g_hr_w];
                    }
                }
            }
        }
        uint16_t* dst_row = g_vram + size_t(dy) * VRAM_W;
        for (int c = 0; c < w; ++c) {
            const int dx = (dst_x + c) & X_MASK;
            if (g_mask_check_bit && (dst_row[dx] & 0x8000)) {
                continue;
            }
            dst_row[dx] = uint16_t(line[c] | mask_or);
            if (blocks != nullptr) {
                for (int k = 0; k < s; ++k) {
                    uint16_t* hr_row = g_hr + size_t((s * dy + k) % g_hr_h) * size_t(g_hr_w);
                    for (int i = 0; i < s; ++i) {
                        hr_row[(s * dx + i) % g_hr_w] =
                            uint16_t(blocks[size_t(k) * size_t(s * w) + size_t(c * s + i)] | mask_or);
                    }
                }
            }
        }
        mark_row(dy);
    }
    std::free(blocks);
}

void sw_vram_write(int x, int y, uint16_t value)
{
    if (g_vram == nullptr) {
        return;
    }
    x &= X_MASK;
    y &= Y_MASK;
    g_vram[size_t(y) * VRAM_W + size_t(x)] = value;
    mark_row(y);
    if (g_hr != nullptr) {
        hr_block(x, y, value);
    }
}

uint16_t sw_vram_read(int x, int y)
{
    return g_vram != nullptr ? g_vram[size_t(y & Y_MASK) * VRAM_W + size_t(x & X_MASK)] : 0;
}

void sw_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src)
{
    if (src == nullptr || g_vram == nullptr || w <= 0 || h <= 0) {
        return;
    }
    if (x == 0 && y == 0 && w == VRAM_W && h == VRAM_H) {
        std::memcpy(g_vram, src, size_t(VRAM_W) * VRAM_H * 2);
        gpu_vram_dirty_mark_all();
        if (g_hr != nullptr) {
            // Each row is widened once and copied to its s scaled rows.
            const int s = g_scale;
            uint16_t* wide = static_cast<uint16_t*>(std::malloc(size_t(g_hr_w) * 2));
            for (int r = 0; r < VRAM_H; ++r) {
                if (wide == nullptr) {
                    hr_row(0, r, g_vram + size_t(r) * VRAM_W, VRAM_W);
                    continue;
                }
                const uint16_t* in = g_vram + size_t(r) * VRAM_W;
                for (int c = 0; c < VRAM_W; ++c) {
                    std::fill_n(wide + size_t(c) * size_t(s), s, in[c]);
                }
                for (int k = 0; k < s; ++k) {
                    std::memcpy(g_hr + size_t(s * r + k) * size_t(g_hr_w), wide, size_t(g_hr_w) * 2);
                }
            }
            std::free(wide);
        }
        return;
    }
    const int x0 = x & X_MASK, y0 = y & Y_MASK;
    if (g_hr == nullptr && x0 + w <= VRAM_W && y0 + h <= VRAM_H) {
        for (int r = 0; r < h; ++r) {
            std::memcpy(g_vram + size_t(y0 + r) * VRAM_W + size_t(x0), src + size_t(r) * size_t(w), size_t(w) * 2);
        }
        gpu_vram_dirty_mark_rect(x0, y0, w, h);
        return;
    }
    for (int r = 0; r < h; ++r) {
        const int row = (y + r) & Y_MASK;
        const uint16_t* in = src + size_t(r) * size_t(w);
        column_runs(x, w, [&](int col, int from, int len) {
            std::memcpy(g_vram + size_t(row) * VRAM_W + size_t(col), in + from, size_t(len) * 2);
            if (g_hr != nullptr) {
                hr_row(col, row, in + from, len);
            }
        });
        mark_row(row);
    }
}

void sw_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst)
{
    if (dst == nullptr || g_vram == nullptr || w <= 0 || h <= 0) {
        return;
    }
    if (x == 0 && y == 0 && w == VRAM_W && h == VRAM_H) {
        std::memcpy(dst, g_vram, size_t(VRAM_W) * VRAM_H * 2);
        return;
    }
    for (int r = 0; r < h; ++r) {
        const uint16_t* row = g_vram + size_t((y + r) & Y_MASK) * VRAM_W;
        uint16_t* out = dst + size_t(r) * size_t(w);
        column_runs(x, w, [&](int col, int from, int len) { std::memcpy(out + from, row + col, size_t(len) * 2); });
    }
}
