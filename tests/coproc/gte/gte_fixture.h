// A guest context whose GTE is driven the way the CPU drives it: register transfers and commands.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "coproc/gte.h"
#include "coproc/gte_widescreen.h"
#include "runtime/core/cpu_state.h"
#include "runtime/recompiled/psx_runtime.h"

// The 25-bit command field.
constexpr uint32_t gte_cmd(uint32_t op, uint32_t sf = 1, uint32_t lm = 0, uint32_t mx = 0, uint32_t v = 0, uint32_t cv = 0)
{
    return sf << 19 | mx << 17 | v << 15 | cv << 13 | lm << 10 | op;
}

inline constexpr uint32_t RTPS = 0x01, NCLIP = 0x06, OP = 0x0C, DPCS = 0x10, INTPL = 0x11, MVMVA = 0x12,
                          NCDS = 0x13, CDP = 0x14, NCDT = 0x16, NCCS = 0x1B, CC = 0x1C, NCS = 0x1E, NCT = 0x20,
                          SQR = 0x28, DPCL = 0x29, DPCT = 0x2A, AVSZ3 = 0x2D, AVSZ4 = 0x2E, RTPT = 0x30, GPF = 0x3D,
                          GPL = 0x3E, NCCT = 0x3F;

// Register numbers by name.
namespace gd {
inline constexpr uint32_t VXY0 = 0, VZ0 = 1, VXY1 = 2, VZ1 = 3, VXY2 = 4, VZ2 = 5, RGBC = 6, OTZ = 7, IR0 = 8, IR1 = 9,
                          IR2 = 10, IR3 = 11, SXY0 = 12, SXY1 = 13, SXY2 = 14, SXYP = 15, SZ0 = 16, SZ1 = 17, SZ2 = 18,
                          SZ3 = 19, RGB0 = 20, RGB1 = 21, RGB2 = 22, RES1 = 23, MAC0 = 24, MAC1 = 25, MAC2 = 26,
                          MAC3 = 27, IRGB = 28, ORGB = 29, LZCS = 30, LZCR = 31;
}
namespace gc {
inline constexpr uint32_t RT11RT12 = 0, RT13RT21 = 1, RT22RT23 = 2, RT31RT32 = 3, RT33 = 4, TRX = 5, TRY = 6, TRZ = 7,
                          L11L12 = 8, L13L21 = 9, L22L23 = 10, L31L32 = 11, L33 = 12, RBK = 13, GBK = 14, BBK = 15,
                          LR1LR2 = 16, LR3LG1 = 17, LG2LG3 = 18, LB1LB2 = 19, LB3 = 20, RFC = 21, GFC = 22, BFC = 23,
                          OFX = 24, OFY = 25, H = 26, DQA = 27, DQB = 28, ZSF3 = 29, ZSF4 = 30, FLAG = 31;
}

inline constexpr uint32_t xy(int32_t x, int32_t y) { return (static_cast<uint32_t>(y) << 16) | (static_cast<uint32_t>(x) & 0xFFFF); }

// One register transfer of a table case, or one expected register value.
struct GteReg {
    bool ctrl;
    uint32_t reg, value;
};

// Every case starts from a cleared context and the GTE modules as at start: no precision hooks or
// widescreen gates, squash 1:1, dome and probe off, no unknown command reported yet.
class GteTest : public testing::Test {
protected:
    void SetUp() override
    {
        gte_reset_for_tests();
        gte_ws_reset_for_tests();
        psx_cpu_state_init(&ctx);
    }
    void TearDown() override
    {
        gte_reset_for_tests();
        gte_ws_reset_for_tests();
    }

    void wd(uint32_t r, uint32_t v) { gte_write_data(&ctx, r, v); }
    void wc(uint32_t r, uint32_t v) { gte_write_ctrl(&ctx, r, v); }
    uint32_t rd(uint32_t r) const { return gte_read_data(&ctx, r); }
    uint32_t rc(uint32_t r) const { return gte_read_ctrl(&ctx, r); }
    uint64_t run(uint32_t command) { return gte_execute(&ctx, command); }

    // A 3x3 matrix into the five control words starting at `first`.
    void matrix(uint32_t first, int16_t m11, int16_t m12, int16_t m13, int16_t m21, int16_t m22, int16_t m23,
                int16_t m31, int16_t m32, int16_t m33)
    {
        wc(first, xy(m11, m12));
        wc(first + 1, xy(m13, m21));
        wc(first + 2, xy(m22, m23));
        wc(first + 3, xy(m31, m32));
        wc(first + 4, static_cast<uint16_t>(m33));
    }
    void identity(uint32_t first) { matrix(first, 0x1000, 0, 0, 0, 0x1000, 0, 0, 0, 0x1000); }
    void vector(uint32_t i, int16_t x, int16_t y, int16_t z)
    {
        wd(2 * i, xy(x, y));
        wd(2 * i + 1, static_cast<uint16_t>(z));
    }

    CPUState ctx{};
};
