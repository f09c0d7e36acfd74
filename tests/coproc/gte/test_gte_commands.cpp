// The commands on hand-worked inputs, the perspective division, FLAG and the cost of each command.
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/core/psx_cycles.h"
#include "tests/coproc/gte/gte_fixture.h"

namespace {

using namespace gd;

// The console's reciprocal table, as the hardware documentation prints it.
constexpr uint8_t kUnrTable[257] = {
    0xFF, 0xFD, 0xFB, 0xF9, 0xF7, 0xF5, 0xF3, 0xF1, 0xEF, 0xEE, 0xEC, 0xEA, 0xE8, 0xE6, 0xE4, 0xE3, 0xE1, 0xDF, 0xDD,
    0xDC, 0xDA, 0xD8, 0xD6, 0xD5, 0xD3, 0xD1, 0xD0, 0xCE, 0xCD, 0xCB, 0xC9, 0xC8, 0xC6, 0xC5, 0xC3, 0xC1, 0xC0, 0xBE,
    0xBD, 0xBB, 0xBA, 0xB8, 0xB7, 0xB5, 0xB4, 0xB2, 0xB1, 0xB0, 0xAE, 0xAD, 0xAB, 0xAA, 0xA9, 0xA7, 0xA6, 0xA4, 0xA3,
    0xA2, 0xA0, 0x9F, 0x9E, 0x9C, 0x9B, 0x9A, 0x99, 0x97, 0x96, 0x95, 0x94, 0x92, 0x91, 0x90, 0x8F, 0x8D, 0x8C, 0x8B,
    0x8A, 0x89, 0x87, 0x86, 0x85, 0x84, 0x83, 0x82, 0x81, 0x7F, 0x7E, 0x7D, 0x7C, 0x7B, 0x7A, 0x79, 0x78, 0x77, 0x75,
    0x74, 0x73, 0x72, 0x71, 0x70, 0x6F, 0x6E, 0x6D, 0x6C, 0x6B, 0x6A, 0x69, 0x68, 0x67, 0x66, 0x65, 0x64, 0x63, 0x62,
    0x61, 0x60, 0x5F, 0x5E, 0x5D, 0x5D, 0x5C, 0x5B, 0x5A, 0x59, 0x58, 0x57, 0x56, 0x55, 0x54, 0x53, 0x53, 0x52, 0x51,
    0x50, 0x4F, 0x4E, 0x4D, 0x4D, 0x4C, 0x4B, 0x4A, 0x49, 0x48, 0x48, 0x47, 0x46, 0x45, 0x44, 0x43, 0x43, 0x42, 0x41,
    0x40, 0x3F, 0x3F, 0x3E, 0x3D, 0x3C, 0x3C, 0x3B, 0x3A, 0x39, 0x39, 0x38, 0x37, 0x36, 0x36, 0x35, 0x34, 0x33, 0x33,
    0x32, 0x31, 0x31, 0x30, 0x2F, 0x2E, 0x2E, 0x2D, 0x2C, 0x2C, 0x2B, 0x2A, 0x2A, 0x29, 0x28, 0x28, 0x27, 0x26, 0x26,
    0x25, 0x24, 0x24, 0x23, 0x22, 0x22, 0x21, 0x20, 0x20, 0x1F, 0x1E, 0x1E, 0x1D, 0x1D, 0x1C, 0x1B, 0x1B, 0x1A, 0x19,
    0x19, 0x18, 0x18, 0x17, 0x16, 0x16, 0x15, 0x15, 0x14, 0x14, 0x13, 0x12, 0x12, 0x11, 0x11, 0x10, 0x0F, 0x0F, 0x0E,
    0x0E, 0x0D, 0x0D, 0x0C, 0x0C, 0x0B, 0x0A, 0x0A, 0x09, 0x09, 0x08, 0x08, 0x07, 0x07, 0x06, 0x06, 0x05, 0x05, 0x04,
    0x04, 0x03, 0x03, 0x02, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00,
};

TEST(GteDivision, TableIsTheConsolesReciprocalTable)
{
    const uint8_t* table = Kestravin::GTE::gte_div_table();
    for (int i = 0; i < 257; ++i) {
        EXPECT_EQ(table[i], kUnrTable[i]) << "entry " << i;
    }
}

TEST(GteDivision, QuotientIsCloseToTheTrueOneAndOverflowSaturates)
{
    for (uint32_t sz = 1; sz <= 0xFFFF; sz += 7) {
        for (uint32_t h : {1u, 77u, sz / 2, sz, 2 * sz - 1, 0xFFFFu}) {
            if (h == 0 || h > 0xFFFF) {
                continue;
            }
            uint32_t flag = 0;
            const uint32_t n = Kestravin::GTE::gte_divide(static_cast<uint16_t>(h), static_cast<uint16_t>(sz), &flag);
            if (h >= 2 * sz) {
                EXPECT_EQ(n, 0x1FFFFu);
                EXPECT_EQ(flag, Kestravin::GTE::GTE_FLAG_DIVIDE);
            } else {
                // The reciprocal is good to 16 bits: within 3 of the true quotient, worst near h = 2 * sz.
                ASSERT_LT(std::fabs(double(n) - double(h) * 65536.0 / double(sz)), 3.0) << h << "/" << sz;
                ASSERT_EQ(flag, 0u);
            }
        }
    }
}

using Write = GteReg;
using Read = GteReg;
struct CommandCase {
    const char* name;
    std::vector<std::vector<Write>> setup;  // concatenated
    uint32_t command;
    std::vector<Read> expect;
};

Write D(uint32_t r, uint32_t v) { return {false, r, v}; }
Write C(uint32_t r, uint32_t v) { return {true, r, v}; }
Read rD(uint32_t r, uint32_t v) { return {false, r, v}; }
Read flag(uint32_t v) { return {true, gc::FLAG, v}; }
constexpr uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }

std::vector<Write> matrix(uint32_t first, int16_t a, int16_t b, int16_t c, int16_t d, int16_t e, int16_t f, int16_t g,
                          int16_t h, int16_t i)
{
    return {C(first, xy(a, b)), C(first + 1, xy(c, d)), C(first + 2, xy(e, f)), C(first + 3, xy(g, h)),
            C(first + 4, static_cast<uint16_t>(i))};
}
std::vector<Write> identity(uint32_t first) { return matrix(first, 0x1000, 0, 0, 0, 0x1000, 0, 0, 0, 0x1000); }

// A camera one unit of 1000 in front of the plane at H = 1000, centred on (160, 120), so that a
// vertex at z = 0 lands on (160 + x, 120 + y).
const std::vector<Write> kCamera = [] {
    std::vector<Write> w = identity(gc::RT11RT12);
    for (Write x : {C(gc::TRX, 0), C(gc::TRY, 0), C(gc::TRZ, 1000), C(gc::H, 1000), C(gc::OFX, 160u << 16),
                    C(gc::OFY, 120u << 16), C(gc::DQA, 0x100), C(gc::DQB, 0x01000000)}) {
        w.push_back(x);
    }
    return w;
}();
// Lights that pass a normal straight through as the colour: LLM and LCM identity, no background.
const std::vector<Write> kPlainLights = [] {
    std::vector<Write> w = identity(gc::L11L12);
    for (Write x : identity(gc::LR1LR2)) {
        w.push_back(x);
    }
    return w;
}();
// Light matrices of elements 1 instead of 4096: without sf each stage passes its input through.
const std::vector<Write> kUnitLights = [] {
    std::vector<Write> w = matrix(gc::L11L12, 1, 0, 0, 0, 1, 0, 0, 0, 1);
    for (Write x : matrix(gc::LR1LR2, 1, 0, 0, 0, 2, 0, 0, 0, 3)) {
        w.push_back(x);
    }
    return w;
}();
// R = 0x10, IR0 = 0x40, RT13 = 2, RT22 = 3 (the rest of RT unlike the fourth matrix), V0 = (1, 2, 3),
// T = (5, -6, 7).
const std::vector<Write> kOddMatrixInputs = [] {
    std::vector<Write> w = matrix(gc::RT11RT12, 0x1000, 0x100, 2, 0x100, 3, 0x100, 0x100, 0x100, 0x1000);
    for (Write x : {D(RGBC, 0x7F7F7F10), D(IR0, 0x40), D(VXY0, xy(1, 2)), D(VZ0, 3), C(gc::TRX, 5),
                    C(gc::TRY, u(-6)), C(gc::TRZ, 7)}) {
        w.push_back(x);
    }
    return w;
}();

// Every case is worked by hand from the console's rules: sums of products accumulate in 44 bits
// (checked after each addition), every stage ends with MAC = sum >> (sf * 12) and IR = MAC
// saturated, colours are MAC >> 4 saturated to 0..255, and FLAG bit 31 sums bits 30-23 and 18-13.
const CommandCase kCases[] = {
    {"RtpsWithZeroDepthOverflowsTheDivision", {}, gte_cmd(RTPS),
     {rD(SZ3, 0), rD(SXY2, 0), rD(MAC0, 0), rD(IR0, 0), flag(0x80020000)}},
    {"RtpsProjectsThroughTheCamera",
     {kCamera, {D(VXY0, xy(100, -50)), D(VZ0, 0), D(SZ1, 1), D(SZ2, 2), D(SZ3, 3), D(SXY1, 0x11), D(SXY2, 0x22)}},
     gte_cmd(RTPS),
     {rD(MAC1, 100), rD(MAC2, u(-50)), rD(MAC3, 1000), rD(IR1, 100), rD(IR2, u(-50)), rD(IR3, 1000), rD(SZ0, 1),
      rD(SZ1, 2), rD(SZ2, 3), rD(SZ3, 1000), rD(SXY0, 0x11), rD(SXY1, 0x22), rD(SXY2, xy(260, 70)),
      rD(SXYP, xy(260, 70)),
      // DQA * 0x10000 + DQB = 0x2000000: IR0 clamps to 0x1000, and bit 12 does not set bit 31.
      rD(MAC0, 0x2000000), rD(IR0, 0x1000), flag(0x00001000)}},
    {"RtptProjectsThreeVerticesAndNclipTakesTheirArea",
     {kCamera, {D(VXY0, xy(100, -50)), D(VZ0, 0), D(VXY1, xy(-20, 30)), D(VZ1, 0), D(VXY2, 0), D(VZ2, 0)}},
     gte_cmd(RTPT),
     {rD(SXY0, xy(260, 70)), rD(SXY1, xy(140, 150)), rD(SXY2, xy(160, 120)), rD(SZ1, 1000), rD(SZ2, 1000),
      rD(SZ3, 1000), flag(0x1000)}},
    {"RtpsWithLmClampsNegativeIr3WithoutItsFlag",
     {kCamera, {C(gc::TRZ, 0), D(VXY0, 0), D(VZ0, u(-100))}}, gte_cmd(RTPS, 1, 1),
     // SZ3 clamps to 0 (bit 18) and the division overflows; IR3's bit 22 stays clear.
     {rD(MAC3, u(-100)), rD(IR3, 0), rD(SZ3, 0), flag(0x80061000)}},
    {"RtpsIr3FlagFollowsTheDepthNotSf",
     {kCamera, {C(gc::TRZ, 0x8000), D(VXY0, 0), D(VZ0, 0)}}, gte_cmd(RTPS, 0),
     // Without sf MAC3 = 0x8000 << 12 saturates IR3 silently; 0x8000 at 12 bits of shift sets bit 22,
     // which is not one of the bits that set bit 31.
     {rD(MAC3, 0x8000000), rD(IR3, 0x7FFF), rD(SZ3, 0x8000), flag(0x00400000 | 0x1000)}},
    {"RtpsSaturatesTheScreenCoordinates",
     {kCamera, {D(VXY0, xy(2000, -2000)), D(VZ0, 0)}}, gte_cmd(RTPS),
     {rD(SXY2, xy(0x3FF, -0x400)), flag(0x80000000 | 1 << 14 | 1 << 13 | 0x1000)}},
    {"RtpsDepthCueOverflowGivesFullIr0",
     {kCamera, {C(gc::DQB, 0x7FFFFFFF), D(VXY0, 0), D(VZ0, 0)}}, gte_cmd(RTPS),
     {rD(MAC0, 0x80FFFFFF), rD(IR0, 0x1000), flag(0x80000000 | 1 << 16 | 1 << 12)}},
    {"RtpsScreenSumsPastTheMacRangeFlagMac0",
     {kCamera, {C(gc::OFX, 0x7FFF0000), C(gc::OFY, 0x80000000), D(VXY0, xy(1, -1)), D(VZ0, 0)}}, gte_cmd(RTPS),
     // n = 0x10000. X = 1 * 0x10000 + 0x7FFF0000 = 2^31 (bit 16), SX = 0x8000 clamps to 0x3FF (bit 14);
     // Y = -1 * 0x10000 - 2^31 (bit 15), SY clamps to -0x400 (bit 13). MAC0 is the depth cue's alone.
     {rD(SXY2, xy(0x3FF, -0x400)), rD(MAC0, 0x2000000), rD(IR0, 0x1000),
      flag(0x80000000 | 1 << 16 | 1 << 15 | 1 << 14 | 1 << 13 | 1 << 12)}},
    {"RtpsDividesByHUnsignedThoughItReadsSignExtended",
     {kCamera, {C(gc::TRZ, 0x8000), C(gc::H, 0x8000), D(VXY0, xy(100, -50)), D(VZ0, 0)}}, gte_cmd(RTPS),
     // SZ3 = 0x8000 and H = 0x8000 < 2 * SZ3: z = 0, u = table[0] + 0x101 = 0x200,
     // d = (0x2000080 - 0x8000 * 0x200) >> 8 = 0x10000, d = (0x80 + 0x10000 * 0x200) >> 8 = 0x20000,
     // n = (0x8000 * 0x20000 + 0x8000) >> 16 = 0x10000: the camera's 1:1. IR3 = 0x8000 saturates
     // (bit 22); IR0 clamps (bit 12).
     {{true, gc::H, 0xFFFF8000}, rD(SZ3, 0x8000), rD(SXY2, xy(260, 70)), flag(0x00401000)}},
    {"NclipOfATriangle", {{D(SXY0, xy(260, 70)), D(SXY1, xy(140, 150)), D(SXY2, xy(160, 120))}}, gte_cmd(NCLIP),
     {rD(MAC0, 2000), flag(0)}},
    {"NclipOfCollinearPoints", {{D(SXY0, xy(0, 0)), D(SXY1, xy(5, 5)), D(SXY2, xy(10, 10)), C(gc::FLAG, 0xFFFFF000)}},
     gte_cmd(NCLIP), {rD(MAC0, 0), flag(0)}},
    {"NclipAboveTheMacRange",
     {{D(SXY0, xy(-0x8000, -0x8000)), D(SXY1, xy(0x7FFF, -0x8000)), D(SXY2, xy(-0x8000, 0x7FFF))}}, gte_cmd(NCLIP),
     {rD(MAC0, 0xFFFE0001), flag(0x80010000)}},
    {"NclipBelowTheMacRange",
     {{D(SXY0, xy(-0x8000, -0x8000)), D(SXY1, xy(-0x8000, 0x7FFF)), D(SXY2, xy(0x7FFF, -0x8000))}}, gte_cmd(NCLIP),
     {rD(MAC0, 0x1FFFF), flag(0x80008000)}},
    {"Avsz3WithNegativeFactorGivesZero", {{C(gc::ZSF3, 0xFFFF), D(SZ1, 1), D(SZ2, 2), D(SZ3, 3)}}, gte_cmd(AVSZ3),
     {rD(OTZ, 0), rD(MAC0, u(-6)), flag(0x80040000)}},
    {"Avsz3Averages", {{C(gc::ZSF3, 0x155), D(SZ0, 0xFFFF), D(SZ1, 1000), D(SZ2, 1000), D(SZ3, 1000)}}, gte_cmd(AVSZ3),
     {rD(OTZ, 249), rD(MAC0, 1023000), flag(0)}},
    {"Avsz3AboveSixteenBits", {{C(gc::ZSF3, 0x1000), D(SZ1, 0xFFFF), D(SZ2, 0xFFFF), D(SZ3, 0xFFFF)}}, gte_cmd(AVSZ3),
     {rD(OTZ, 0xFFFF), rD(MAC0, 805294080), flag(0x80040000)}},
    {"Avsz4AboveTheMacRange",
     {{C(gc::ZSF4, 0x7FFF), D(SZ0, 0xFFFF), D(SZ1, 0xFFFF), D(SZ2, 0xFFFF), D(SZ3, 0xFFFF)}}, gte_cmd(AVSZ4),
     {rD(OTZ, 0xFFFF), rD(MAC0, 0xFFFA0004), flag(0x80050000)}},
    {"Avsz4BelowTheMacRange",
     {{C(gc::ZSF4, 0x8000), D(SZ0, 0xFFFF), D(SZ1, 0xFFFF), D(SZ2, 0xFFFF), D(SZ3, 0xFFFF)}}, gte_cmd(AVSZ4),
     {rD(OTZ, 0), rD(MAC0, 0x20000), flag(0x80048000)}},
    // mx = 3: rows (-(R << 4), R << 4, IR0), (RT13, RT13, RT13), (RT22, RT22, RT22). With R = 0x10,
    // IR0 = 0x40, RT13 = 2, RT22 = 3, V0 = (1, 2, 3) and T = (5, -6, 7):
    // sum1 = 5 * 4096 - 0x100 * 1 + 0x100 * 2 + 0x40 * 3 = 20480 - 256 + 512 + 192 = 20928,
    // sum2 = -6 * 4096 + 2 * (1 + 2 + 3) = -24564, sum3 = 7 * 4096 + 3 * 6 = 28690.
    {"MvmvaFourthMatrixWithoutSf",
     {kOddMatrixInputs}, gte_cmd(MVMVA, 0, 0, 3, 0, 0),
     {rD(MAC1, 20928), rD(MAC2, u(-24564)), rD(MAC3, 28690), rD(IR1, 20928), rD(IR2, u(-24564)), rD(IR3, 28690),
      flag(0)}},
    // The same sums >> 12: 20928 = 5 * 4096 + 448, -24564 = -6 * 4096 + 12, 28690 = 7 * 4096 + 18.
    {"MvmvaFourthMatrixWithSf", {kOddMatrixInputs}, gte_cmd(MVMVA, 1, 0, 3, 0, 0),
     {rD(MAC1, 5), rD(MAC2, u(-6)), rD(MAC3, 7), rD(IR2, u(-6)), flag(0)}},
    // T = (0x7FFFFFFF, 0, 0x7FFFFFFF), rows (0x1000, -0x1000, 0), 0, (0, 0, 0x1000), V0 = (1, 1, 2), no sf.
    // sum1: 0x7FFFFFFF000 + 0x1000 = 2^43, past the top (bit 30), wraps to -2^43; - 0x1000 passes the
    // bottom (bit 27) and wraps back to 0x7FFFFFFF000; MAC1 = its low 32 bits 0xFFFFF000 = IR1.
    // sum3: 0x7FFFFFFF000 + 0x2000 = 0x80000001000 (bit 28), wraps to -0x7FFFFFFF000: MAC3 = 0x1000.
    {"MvmvaFlagsA44BitOverflowAtEveryStep",
     {matrix(gc::RT11RT12, 0x1000, -0x1000, 0, 0, 0, 0, 0, 0, 0x1000),
      {C(gc::TRX, 0x7FFFFFFF), C(gc::TRY, 0), C(gc::TRZ, 0x7FFFFFFF), D(VXY0, xy(1, 1)), D(VZ0, 2)}},
     gte_cmd(MVMVA, 0, 0, 0, 0, 0),
     {rD(MAC1, 0xFFFFF000), rD(IR1, 0xFFFFF000), rD(MAC2, 0), rD(MAC3, 0x1000), rD(IR3, 0x1000),
      flag(0x80000000 | 1 << 30 | 1 << 27 | 1 << 28)}},
    {"MvmvaRotationOfV1PlusBackground",
     {matrix(gc::RT11RT12, 0x1000, 0, 0, 0, 0x800, 0, 0, 0, -0x1000),
      {C(gc::RBK, 1), C(gc::GBK, 2), C(gc::BBK, 3), D(VXY1, xy(100, 200)), D(VZ1, 300)}},
     gte_cmd(MVMVA, 1, 1, 0, 1, 1), {rD(MAC1, 101), rD(MAC2, 102), rD(MAC3, u(-297)), rD(IR3, 0), flag(0x00400000)}},
    // cv = 2: the first column with the far colour only sets flags; MAC and IR come from columns 2
    // and 3. LLM identity, IR = (1, 2, 3), FC = (0x8000, -5, 30), sf, lm:
    // row 1: (0x8000 * 4096 + 0x1000 * 1) >> 12 = 0x8001 saturates (bit 24); MAC1 = (0 * 2 + 0 * 3) >> 12 = 0.
    // row 2: (-5 * 4096 + 0) >> 12 = -5 is saturated as without lm: no flag; MAC2 = 0x1000 * 2 >> 12 = 2.
    // row 3: 30 fits; MAC3 = 0x1000 * 3 >> 12 = 3.
    {"MvmvaWithFarColourKeepsOnlyTheLastTwoColumns",
     {identity(gc::L11L12), {C(gc::RFC, 0x8000), C(gc::GFC, u(-5)), C(gc::BFC, 30), D(IR1, 1), D(IR2, 2), D(IR3, 3)}},
     gte_cmd(MVMVA, 1, 1, 1, 3, 2),
     {rD(MAC1, 0), rD(MAC2, 2), rD(MAC3, 3), rD(IR1, 0), rD(IR2, 2), rD(IR3, 3), flag(0x81000000)}},
    // LLM and LCM identity, no background, sf: each stage is the input; colours are MAC >> 4.
    {"NcsPassesTheLitNormalAsColour",
     {kPlainLights, {D(VXY0, xy(0x800, 0x400)), D(VZ0, 0x200), D(RGBC, 0x2A804020)}}, gte_cmd(NCS),
     {rD(MAC1, 0x800), rD(IR3, 0x200), rD(RGB2, 0x2A204080), flag(0)}},
    // Without sf no stage is shifted. LLM = I / 4096 (elements 1), LCM = diag(1, 2, 3), V0 = (0x300,
    // 0x200, 0x100): IR = V0; MAC = (0x300, 2 * 0x200, 3 * 0x100) = (0x300, 0x400, 0x300).
    {"NcsWithoutSfShiftsNoStage",
     {kUnitLights, {D(VXY0, xy(0x300, 0x200)), D(VZ0, 0x100), D(RGBC, 0x2A000000)}}, gte_cmd(NCS, 0),
     {rD(MAC1, 0x300), rD(MAC2, 0x400), rD(MAC3, 0x300), rD(IR2, 0x400), rD(RGB2, 0x2A304030), flag(0)}},
    // Colour multiply: MAC = (C * IR) << 4 >> 12 = (0x20 * 0x800, 0x40 * 0x400, 0x80 * 0x200) >> 8 = 0x100.
    {"NccsMultipliesByTheVertexColour",
     {kPlainLights, {D(VXY0, xy(0x800, 0x400)), D(VZ0, 0x200), D(RGBC, 0x2A804020)}}, gte_cmd(NCCS),
     {rD(MAC1, 0x100), rD(MAC3, 0x100), rD(IR2, 0x100), rD(RGB2, 0x2A101010), flag(0)}},
    // Colour product 0x100000 each; far term (0 - 0x100000) >> 12 = -0x100; MAC = (-0x100 * 0 + 0x100000) >> 12.
    {"NcdsWithoutDepthCueIsNccs",
     {kPlainLights, {D(VXY0, xy(0x800, 0x400)), D(VZ0, 0x200), D(RGBC, 0x2A804020), D(IR0, 0)}}, gte_cmd(NCDS),
     {rD(RGB2, 0x2A101010), flag(0)}},
    // The colour multiply comes first, so full depth cueing gives the far colour itself. Colour
    // product 0x100000 each; R: far term (0x800 * 4096 - 0x100000) >> 12 = 0x700,
    // MAC1 = (0x700 * 0x1000 + 0x100000) >> 12 = 0x800; likewise G 0x400, B 0x200.
    {"NcdsAtFullDepthCueGivesTheFarColour",
     {kPlainLights,
      {D(VXY0, xy(0x800, 0x400)), D(VZ0, 0x200), D(RGBC, 0x2A804020), D(IR0, 0x1000), C(gc::RFC, 0x800),
       C(gc::GFC, 0x400), C(gc::BFC, 0x200)}},
     gte_cmd(NCDS), {rD(MAC1, 0x800), rD(MAC2, 0x400), rD(MAC3, 0x200), rD(RGB2, 0x2A204080), flag(0)}},
    // No stage shifted. Lights as in NcsWithoutSf but LCM = I: IR = V0 = (0x30, 0x20, 0x10); colour
    // product with (R, G, B) = (1, 2, 3): (0x30, 0x40, 0x30) << 4 = (0x300, 0x400, 0x300). IR0 = 2,
    // FC = (1, 0, -1): far terms (0x1000 - 0x300, -0x400, -0x1000 - 0x300) = (0xD00, -0x400, -0x1300);
    // MAC = far * 2 + product = (0x1D00, -0x400, -0x2300); colours 0x1D0 and two negatives saturate.
    {"NcdsWithoutSfShiftsNoStage",
     {kUnitLights,
      {C(gc::LR1LR2, xy(1, 0)), C(gc::LR3LG1, 0), C(gc::LG2LG3, xy(1, 0)), C(gc::LB1LB2, 0), C(gc::LB3, 1),
       D(VXY0, xy(0x30, 0x20)), D(VZ0, 0x10), D(RGBC, 0x2A030201), D(IR0, 2), C(gc::RFC, 1), C(gc::GFC, 0),
       C(gc::BFC, u(-1))}},
     gte_cmd(NCDS, 0),
     {rD(MAC1, 0x1D00), rD(MAC2, u(-0x400)), rD(MAC3, u(-0x2300)), rD(IR1, 0x1D00), rD(IR3, u(-0x2300)),
      rD(RGB2, 0x2A0000FF), flag(0x00380000)}},
    {"NctSaturatesColoursWithoutTheSummaryBit",
     {kPlainLights,
      {D(VXY0, xy(0x800, 0)), D(VZ0, 0), D(VXY1, xy(0, 0x100)), D(VZ1, 0), D(VXY2, xy(0x7FFF, 0)), D(VZ2, u(-0x10)),
       D(RGBC, 0x5A000000)}},
     gte_cmd(NCT),
     {rD(RGB0, 0x5A000080), rD(RGB1, 0x5A001000), rD(RGB2, 0x5A0000FF), rD(IR3, u(-0x10)), flag(0x00280000)}},
    {"NcctPushesThreeLitColours",
     {kPlainLights,
      {D(VXY0, xy(0x1000, 0)), D(VZ0, 0), D(VXY1, xy(0, 0x1000)), D(VZ1, 0), D(VXY2, 0), D(VZ2, 0x1000),
       D(RGBC, 0x01204080)}},
     gte_cmd(NCCT), {rD(RGB0, 0x01000080), rD(RGB1, 0x01004000), rD(RGB2, 0x01200000), flag(0)}},
    {"NcdtRunsNcdsOnEachVertex",
     {kPlainLights,
      {D(VXY0, xy(0x1000, 0)), D(VZ0, 0), D(VXY1, xy(0, 0x1000)), D(VZ1, 0), D(VXY2, 0), D(VZ2, 0x1000),
       D(RGBC, 0x01204080), D(IR0, 0)}},
     gte_cmd(NCDT), {rD(RGB0, 0x01000080), rD(RGB1, 0x01004000), rD(RGB2, 0x01200000), flag(0)}},
    // MAC1 = (0x100 * 4096 + 0x1000 * 0x800) >> 12 = 0x900; colour multiply (0x80 * 0x900) << 4 >> 12 = 0x480.
    {"CcAddsTheBackgroundBeforeTheColourMultiply",
     {identity(gc::LR1LR2),
      {C(gc::RBK, 0x100), D(IR1, 0x800), D(IR2, 0x800), D(IR3, 0x800), D(RGBC, 0x07808080)}},
     gte_cmd(CC), {rD(MAC1, 0x480), rD(MAC2, 0x400), rD(RGB2, 0x07404048), flag(0)}},
    {"CdpWithoutDepthCueIsCc",
     {identity(gc::LR1LR2),
      {C(gc::RBK, 0x100), D(IR1, 0x800), D(IR2, 0x800), D(IR3, 0x800), D(RGBC, 0x07808080), D(IR0, 0)}},
     gte_cmd(CDP), {rD(RGB2, 0x07404048), flag(0)}},
    // Light colour (0x900, 0x800, 0x800); colour product (0x480000, 0x400000, 0x400000); IR0 = 0x800,
    // FC = (0x1000, 0, 0x800). R: far (0x1000000 - 0x480000) >> 12 = 0xB80,
    // MAC1 = (0xB80 * 0x800 + 0x480000) >> 12 = 0xA40. G: far -0x400, MAC2 = (-0x200000 + 0x400000) >> 12
    // = 0x200. B: far 0x400, MAC3 = (0x200000 + 0x400000) >> 12 = 0x600.
    {"CdpMultipliesByTheColourThenCues",
     {identity(gc::LR1LR2),
      {C(gc::RBK, 0x100), D(IR1, 0x800), D(IR2, 0x800), D(IR3, 0x800), D(RGBC, 0x07808080), D(IR0, 0x800),
       C(gc::RFC, 0x1000), C(gc::GFC, 0), C(gc::BFC, 0x800)}},
     gte_cmd(CDP),
     {rD(MAC1, 0xA40), rD(MAC2, 0x200), rD(MAC3, 0x600), rD(IR1, 0xA40), rD(RGB2, 0x076020A4), flag(0)}},
    // No stage shifted: LCM = I / 4096, IR = (0x30, 0x20, 0x10), colours (1, 2, 3): products
    // (0x300, 0x400, 0x300); with IR0 = 0 the far terms drop out.
    {"CdpWithoutSfShiftsNoStage",
     {kUnitLights, {C(gc::LR1LR2, xy(1, 0)), C(gc::LR3LG1, 0), C(gc::LG2LG3, xy(1, 0)), C(gc::LB1LB2, 0),
                    C(gc::LB3, 1), D(IR1, 0x30), D(IR2, 0x20), D(IR3, 0x10), D(RGBC, 0x2C030201), D(IR0, 0)}},
     gte_cmd(CDP, 0), {rD(MAC1, 0x300), rD(MAC2, 0x400), rD(MAC3, 0x300), rD(RGB2, 0x2C304030), flag(0)}},
    {"DpcsMovesTheColourTowardsTheFarColour",
     {{D(RGBC, 0x11004080), D(IR0, 0x800), C(gc::RFC, 0x1000), C(gc::GFC, 0), C(gc::BFC, 0x1000)}}, gte_cmd(DPCS),
     {rD(MAC1, 0xC00), rD(MAC2, 0x200), rD(MAC3, 0x800), rD(IR1, 0xC00), rD(RGB2, 0x118020C0), flag(0)}},
    // R = 1: far term -2^31 * 4096 - 0x10000 passes the bottom of 44 bits (bit 27) and wraps to
    // 2^43 - 0x10000, >> 12 = 0x7FFFFFF0, which saturates (bit 24); MAC1 = (0x7FFF * 0 + 0x10000) >> 12.
    {"DpcsFarColourTermPast44Bits", {{D(RGBC, 0x00000001), D(IR0, 0), C(gc::RFC, 0x80000000)}}, gte_cmd(DPCS),
     {rD(MAC1, 0x10), rD(IR1, 0x10), rD(RGB2, 0x00000001), flag(0x80000000 | 1 << 27 | 1 << 24)}},
    {"DpctWorksOnTheFifoAsItWasWithTheCodeOfRgbc",
     {{D(RGB0, 0x01010203), D(RGB1, 0x02040506), D(RGB2, 0x03070809), D(RGBC, 0x77000000), D(IR0, 0)}},
     gte_cmd(DPCT), {rD(RGB0, 0x77010203), rD(RGB1, 0x77040506), rD(RGB2, 0x77070809), rD(MAC1, 0x090), flag(0)}},
    // Products (0x80 * 0x1000, 0x40 * -0x1000, 0) << 4 = (0x800000, -0x400000, 0), kept negative under
    // lm. IR0 = 0x800, FC = (0, 0x100, 0). R: far -0x800, MAC1 = (-0x400000 + 0x800000) >> 12 = 0x400.
    // G: far (0x100000 + 0x400000) >> 12 = 0x500, MAC2 = (0x280000 - 0x400000) >> 12 = -0x180: IR2
    // clamps to 0 (bit 23), the colour to 0 (bit 20).
    {"DpclKeepsANegativeProductUnderLm",
     {{D(RGBC, 0x33004080), D(IR1, 0x1000), D(IR2, u(-0x1000)), D(IR3, 0), D(IR0, 0x800), C(gc::GFC, 0x100)}},
     gte_cmd(DPCL, 1, 1),
     {rD(MAC1, 0x400), rD(MAC2, u(-0x180)), rD(MAC3, 0), rD(IR1, 0x400), rD(IR2, 0), rD(RGB2, 0x33000040),
      flag(0x80900000)}},
    {"IntplInterpolatesIrTowardsTheFarColour",
     {{D(IR1, 0x100), D(IR2, 0x200), D(IR3, 0x300), D(IR0, 0x800), C(gc::RFC, 0x500), C(gc::GFC, 0x200),
       C(gc::BFC, 0x100), D(RGBC, 0x44000000)}},
     gte_cmd(INTPL), {rD(MAC1, 0x300), rD(MAC2, 0x200), rD(MAC3, 0x200), rD(RGB2, 0x44202030), flag(0)}},
    {"SqrSaturatesTheLargeSquare", {{D(IR1, 3), D(IR2, u(-4)), D(IR3, 0x7FFF)}}, gte_cmd(SQR, 0),
     {rD(MAC1, 9), rD(MAC2, 16), rD(MAC3, 0x3FFF0001), rD(IR3, 0x7FFF), flag(0x00400000)}},
    {"OpIsTheCrossProductWithTheDiagonal",
     {matrix(gc::RT11RT12, 0x1000, 0, 0, 0, 0x2000, 0, 0, 0, 0x3000), {D(IR1, 1), D(IR2, 1), D(IR3, 1)}}, gte_cmd(OP),
     {rD(MAC1, u(-1)), rD(MAC2, 2), rD(MAC3, u(-1)), flag(0)}},
    {"GpfScalesIrByIr0",
     {{D(IR0, 0x800), D(IR1, 0x100), D(IR2, 0x200), D(IR3, u(-0x100)), D(RGBC, 0x55000000)}}, gte_cmd(GPF),
     {rD(MAC1, 0x80), rD(MAC2, 0x100), rD(MAC3, u(-0x80)), rD(RGB2, 0x55001008), flag(0x00080000)}},
    // MAC is shifted up by 12 before the product is added: 0x7FFFFFFF << 12 + 0x1000 * 1 = 2^43 passes
    // the top (bit 29) and wraps to -2^43; >> 12 gives MAC2 = -2^31, IR2 -0x8000 (bit 23), colour 0
    // (bit 20). MAC1 = 0x10 + 0x1000 * 0x10 >> 12 = 0x20.
    {"GplAddsToMacAndFlagsThe44BitOverflow",
     {{D(MAC1, 0x10), D(MAC2, 0x7FFFFFFF), D(MAC3, 0), D(IR0, 0x1000), D(IR1, 0x10), D(IR2, 1), D(IR3, 0)}},
     gte_cmd(GPL), {rD(MAC1, 0x20), rD(MAC2, 0x80000000), rD(IR2, u(-0x8000)), flag(0xA0900000)}},
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class Commands : public GteTest, public testing::WithParamInterface<CommandCase> {};

TEST_P(Commands, GiveTheWorkedResults)
{
    for (const std::vector<Write>& part : GetParam().setup) {
        for (const Write& w : part) {
            w.ctrl ? wc(w.reg, w.value) : wd(w.reg, w.value);
        }
    }
    run(GetParam().command);
    for (const Read& r : GetParam().expect) {
        EXPECT_EQ(r.ctrl ? rc(r.reg) : rd(r.reg), r.value) << std::hex << (r.ctrl ? "ctrl " : "data ") << std::dec << r.reg;
    }
}

INSTANTIATE_TEST_SUITE_P(Gte, Commands, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

TEST_F(GteTest, EachCommandStartsFlagAfresh)
{
    wc(gc::FLAG, 0xFFFFFFFF);
    wd(SXY0, xy(0, 0));
    run(gte_cmd(NCLIP));
    EXPECT_EQ(rc(gc::FLAG), 0u);
}

// Each command makes the GTE busy for its table latency from the moment it starts.
TEST_F(GteTest, CommandsReturnTheCycleTheGteBecomesFree)
{
    struct Cost {
        uint32_t op, latency;
    };
    for (Cost c : {Cost{RTPT, 22}, Cost{NCDT, 43}, Cost{RTPS, 14}, Cost{NCLIP, 7}, Cost{AVSZ3, 4}, Cost{NCCT, 38}}) {
        const uint64_t now = psx_get_cycle_count();
        ctx.gte_ready = now;
        EXPECT_EQ(run(gte_cmd(c.op)), now + c.latency) << "op " << c.op;
        EXPECT_EQ(ctx.gte_ready, now + c.latency);
    }
}

// The console carries on after a command code it does not know; so must the program.
TEST_F(GteTest, UnknownCommandIsANoOpThatClearsFlagAndIsReportedOncePerCode)
{
    wd(IR1, 0x123);
    wd(MAC2, 0x456);
    wc(gc::FLAG, 0x7FFFF000);
    const CPUState before = ctx;
    testing::internal::CaptureStderr();
    const uint64_t now = psx_get_cycle_count();
    ctx.gte_ready = now;
    EXPECT_EQ(run(0x00), now + 14);
    ctx.gte_ready = psx_get_cycle_count();
    EXPECT_EQ(run(0x1A), psx_get_cycle_count() + 7);
    run(0x02);
    run(0x00);
    run(gte_cmd(0x3C));
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(rc(gc::FLAG), 0u);
    for (uint32_t r = 0; r < 32; ++r) {
        EXPECT_EQ(ctx.gte_data[r], before.gte_data[r]) << "data " << r;
        if (r != gc::FLAG) {
            EXPECT_EQ(ctx.gte_ctrl[r], before.gte_ctrl[r]) << "ctrl " << r;
        }
    }
    for (const char* code : {"0x00", "0x1A", "0x02", "0x3C"}) {
        const std::string needle = std::string("unknown command ") + code;
        const size_t first = log.find(needle);
        EXPECT_NE(first, std::string::npos) << needle;
        EXPECT_EQ(log.find(needle, first + 1), std::string::npos) << needle << " reported twice";
    }
}

}  // namespace
