// Diagnostics of the OpenGL renderer: the coherence ring (events between the CPU and GPU copies
// of VRAM) and the read-outs that compare the GPU's VRAM image with the CPU's.
#include <algorithm>
#include <cstdlib>

#include "debug/debug_server.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_gl_renderer_internal.h"

namespace gl_impl {

namespace {

GlCoherenceRecord s_coh_ring[COH_RING];
uint64_t s_coh_seq = 0;

constexpr int DIFF_SAMPLES = 8;
constexpr uint32_t DIFF_SAMPLE_STEP = 977;

inline int16_t i16(int v) { return int16_t(std::clamp(v, -32768, 32767)); }

// Batches and uploads on the GPU, then the box packed into the raw mirror.
void pack_for_read(int x1, int y1, int x2, int y2)
{
    flush_flat_batch();
    flush_tex_batch();
    flush_uploads_if_pending();
    pack_box_merge(x1, y1, x2, y2);
    pack_flush();
}

void read_raw(int x, int y, int w, int h, uint16_t* out)
{
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, s_raw_fbo);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 2);
    gl.ReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, out);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

}  // namespace

void coh_record(int kind, int x1, int y1, int x2, int y2)
{
    GlCoherenceRecord& r = s_coh_ring[s_coh_seq % COH_RING];
    r = {uint32_t(s_frame_count), uint8_t(kind), i16(x1), i16(y1), i16(x2), i16(y2)};
    ++s_coh_seq;
    if (kind == 1 || kind == 2 || kind == 4 || kind == 5) {
        x1 = std::max(x1, 0);
        y1 = std::max(y1, 0);
        x2 = std::min(x2, VRAM_W - 1);
        y2 = std::min(y2, VRAM_H - 1);
        if (x2 >= x1 && y2 >= y1) {
            present_mark_tiles(x1, y1, x2, y2);
            ++s_probe_dirty_marks;
        }
    }
}

}  // namespace gl_impl

using namespace gl_impl;

uint64_t gl_renderer_coh_total() { return s_coh_seq; }

int gl_renderer_coh_get(uint64_t seq, GlCoherenceRecord* out)
{
    if (out == nullptr || seq >= s_coh_seq || s_coh_seq - seq > uint64_t(COH_RING)) {
        return 0;
    }
    *out = s_coh_ring[seq % COH_RING];
    return 1;
}

int gl_renderer_vram_diff(uint32_t* count, int32_t* box, int32_t* sample_pos, int32_t* sample_val)
{
    if (!s_raster_ok || s_ctx == nullptr || s_vram == nullptr) {
        return 0;
    }
    auto* gpu = static_cast<uint16_t*>(std::malloc(size_t(VRAM_W) * VRAM_H * 2));
    if (gpu == nullptr) {
        return 0;
    }
    pack_for_read(0, 0, VRAM_W - 1, VRAM_H - 1);
    coh_record(11, 0, 0, VRAM_W - 1, VRAM_H - 1);
    read_raw(0, 0, VRAM_W, VRAM_H, gpu);

    uint32_t n = 0;
    int32_t b[4] = {VRAM_W, VRAM_H, -1, -1};
    int samples = 0;
    for (int y = 0; y < VRAM_H; ++y) {
        const uint16_t* cpu_row = s_vram + size_t(y) * VRAM_W;
        const uint16_t* gpu_row = gpu + size_t(y) * VRAM_W;
        for (int x = 0; x < VRAM_W; ++x) {
            if (cpu_row[x] == gpu_row[x]) {
                continue;
            }
            if (n % DIFF_SAMPLE_STEP == 0 && samples < DIFF_SAMPLES) {
                if (sample_pos != nullptr) {
                    sample_pos[2 * samples] = x;
                    sample_pos[2 * samples + 1] = y;
                }
                if (sample_val != nullptr) {
                    sample_val[samples] = int32_t((uint32_t(cpu_row[x]) << 16) | gpu_row[x]);
                }
                ++samples;
            }
            ++n;
            b[0] = std::min(b[0], int32_t(x));
            b[1] = std::min(b[1], int32_t(y));
            b[2] = std::max(b[2], int32_t(x));
            b[3] = std::max(b[3], int32_t(y));
        }
    }
    std::free(gpu);
    if (count != nullptr) {
        *count = n;
    }
    if (box != nullptr) {
        std::copy(b, b + 4, box);
    }
    return 1 + samples;
}

int gl_renderer_fbo_peek(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out)
{
    if (!s_raster_ok || s_ctx == nullptr || out == nullptr || x < 0 || y < 0 || w <= 0 || h <= 0 ||
        int64_t(x) + w > VRAM_W || int64_t(y) + h > VRAM_H) {
        return 0;
    }
    pack_for_read(x, y, x + w - 1, y + h - 1);
    coh_record(10, x, y, x + w - 1, y + h - 1);
    read_raw(x, y, w, h, out);
    return 1;
}
