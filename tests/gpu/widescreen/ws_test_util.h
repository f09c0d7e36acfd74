// The widescreen module on the real GPU, with a backend that draws through the software table and
// records what widescreen asks of it: the wide surfaces and the rectangles drawn.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "gpu/gpu.h"

enum WsRecordKind : int {
    WS_REC_CONFIGURE = 1,  // width, margin
    WS_REC_TARGET,         // base
    WS_REC_NO_TARGET,
    WS_REC_CLEAR,          // base, y, h, colour
    WS_REC_MARGINS,        // base, y, h, colour, sides
    WS_REC_RECT,           // x, y, w, h, colour
    WS_REC_TEX_RECT,       // x, y, w, h
    WS_REC_TEX_RECT_SCALED,  // x, y, w, h, u0, u1
};

struct WsRecord {
    int kind;
    std::vector<int> args;
    bool operator==(const WsRecord&) const = default;
};
inline void PrintTo(const WsRecord& r, std::ostream* os)
{
    *os << "{kind " << r.kind << ":";
    for (int a : r.args) {
        *os << " " << a;
    }
    *os << "}";
}
extern std::vector<WsRecord> g_ws_records;
// The records of these kinds, in order.
std::vector<WsRecord> ws_records(std::initializer_list<int> kinds);

// A clean GPU and widescreen module on the recording backend: a 320 x 240 display shown from
// VRAM (0, 0), the draw area on it, frame stamp 100, nothing recorded.
void ws_start();
// Back to the software table and a clean widescreen module.
void ws_finish();

inline uint32_t ws_xy(int x, int y) { return uint32_t(y & 0x7FF) << 16 | uint32_t(x & 0x7FF); }
// GP0 words as the CPU stores them (the bus passes the port's address as their source).
void ws_gp0(std::initializer_list<uint32_t> words);
// GP0 words as DMA delivers them from a packet in RAM whose command word is at `addr`.
void ws_gp0_from(uint32_t addr, std::initializer_list<uint32_t> words);
void ws_draw_area(int x1, int y1, int x2, int y2);
// Where the tests' sprite anchor word lives (configure it with gpu_ws_configure).
inline constexpr uint32_t WS_TEST_ANCHOR_ADDR = 0x80001F00;
// Tags the packet whose header is at `packet` with the anchor `anchor` (through the tag hook, as a
// compiled sprite function's entry does).
void ws_tag(uint32_t packet, int16_t anchor);
void ws_set_frame(uint32_t stamp);
