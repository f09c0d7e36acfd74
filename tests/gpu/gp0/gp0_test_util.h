// A backend that draws VRAM operations through the software table and records the rest, and the
// uploads that text translation hears of.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_neighbours.h"
#include "gpu/gpu_render.h"

struct UploadRect {
    int x, y, w, h;
    bool operator==(const UploadRect&) const = default;
};
extern std::vector<UploadRect> g_xlate_uploads;

struct Drawn {
    int kind;  // 21 line, 22 shaded line, 6 semi-transparency, 27 transfer in
    std::vector<int> args;
    int32_t exec_phase;
    bool operator==(const Drawn& o) const { return kind == o.kind && args == o.args; }
};
extern std::vector<Drawn> g_drawn;
extern std::vector<std::vector<uint16_t>> g_transferred;  // the pixels of each transfer in
extern uint16_t* g_init_vram;

// The recording table, made current.
void use_recording_backend();

inline void gp0(std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words) {
        gpu_write_gp0(w);
    }
}

inline uint16_t pixel(int x, int y) { return gpu_get_vram()[y * GPU_VRAM_WIDTH + x]; }
inline void set_pixel(int x, int y, uint16_t v) { gpu_get_vram()[y * GPU_VRAM_WIDTH + x] = v; }
inline uint32_t xy(int x, int y) { return uint32_t(y & 0x7FF) << 16 | uint32_t(x & 0x7FF); }
