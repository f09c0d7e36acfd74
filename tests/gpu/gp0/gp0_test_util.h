// A backend that draws VRAM operations through the software table and records every drawing and
// environment call, the uploads that text translation hears of, and a scripted precise-vertex
// shadow.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_neighbours.h"
#include "gpu/gpu_render.h"

struct UploadRect {
    int x, y, w, h;
    bool operator==(const UploadRect&) const = default;
};
extern std::vector<UploadRect> g_xlate_uploads;

// Backend slots by number (the table's order, counted from 1).
enum Slot : int {
    SEMI = 6,
    MASK = 7,
    TEX_WINDOW = 8,
    MODULATION = 9,
    PRECISE = 10,
    PERSPECTIVE = 11,  // weights recorded as float bit patterns
    FILL = 12,
    COPY = 13,
    FLAT_TRI = 14,
    GOURAUD_TRI = 15,
    TEX_TRI = 16,
    SHADED_TEX_TRI = 17,
    FLAT_RECT = 18,
    TEX_RECT = 19,
    TEX_RECT_SCALED = 20,
    LINE = 21,
    SHADED_LINE = 22,
    TRANSFER_IN = 27,
    DRAW_AREA = 29,
    DRAW_OFFSET = 31,
    WIDE_DISABLE = 34,
    WIDE_CLEAR = 35,
};

struct Drawn {
    int kind;  // a Slot
    std::vector<int> args;
    int32_t exec_phase;
    bool operator==(const Drawn& o) const { return kind == o.kind && args == o.args; }
};
inline void PrintTo(const Drawn& d, std::ostream* os)
{
    *os << "{slot " << d.kind << ":";
    for (int a : d.args) {
        *os << " " << a;
    }
    *os << "}";
}
extern std::vector<Drawn> g_drawn;
extern std::vector<std::vector<uint16_t>> g_transferred;  // the pixels of each transfer in
extern uint16_t* g_init_vram;

// The recording table, made current.
void use_recording_backend();
// The recorded calls of these kinds only, in order.
std::vector<Drawn> recorded(std::initializer_list<int> kinds);
// A perspective weight as it is recorded.
int float_bits(float f);

// The scripted precise-vertex shadow (fake_pgxp.cpp). A lookup of (addr, word) answers from the
// first entry with that address and word (a shadow hit); every lookup is logged.
struct PreciseEntry {
    uint32_t addr, word;
    int32_t px, py;
};
struct Lookup {
    uint32_t addr, word;
    bool operator==(const Lookup&) const = default;
};
extern int g_fake_geometry_correction;
extern std::vector<PreciseEntry> g_fake_precise;
extern std::vector<Lookup> g_precise_lookups;
struct DepthEntry {
    uint32_t addr, word;
    uint16_t z;
};
extern std::vector<DepthEntry> g_fake_depth;
extern std::vector<Lookup> g_depth_lookups;
void reset_fake_pgxp();

// Scripted widescreen hooks (fake_ws.cpp); the mode and squash ratio are the GPU's own variables.
struct FakeWs {
    int disp_x = 0, nw_offset = 0;
    int fb_base = -1;      // the one recorded display origin, none when negative
    int tagged = 0, anchor = 0;
    int sprt_width = 0, sprt_x = 0;  // what the fixed-sprite squash answers
    int hud_shift = 0;
};
enum WsCall : int { WS_SPRT = 1, WS_HUD = 2 };
extern FakeWs g_ws;
extern std::vector<std::vector<int>> g_ws_calls;  // {WsCall, arguments...}
void reset_fake_ws();

inline void gp0(std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words) {
        gpu_write_gp0(w);
    }
}

inline uint16_t pixel(int x, int y) { return gpu_get_vram()[y * GPU_VRAM_WIDTH + x]; }
inline void set_pixel(int x, int y, uint16_t v) { gpu_get_vram()[y * GPU_VRAM_WIDTH + x] = v; }
inline uint32_t xy(int x, int y) { return uint32_t(y & 0x7FF) << 16 | uint32_t(x & 0x7FF); }
// A texture coordinate word: v:u in the low half, a CLUT or texture page in the high one.
inline uint32_t tex(int u, int v, uint32_t upper = 0) { return upper << 16 | uint32_t(v) << 8 | uint32_t(u); }

constexpr uint32_t WHITE = 0x00FFFFFF;
constexpr int FIX = 65536;  // 16.16 fixed-point one
