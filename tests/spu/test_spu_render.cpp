// Frame rendering: the CD-audio ring, CD audio in the mix and in the capture buffers, the main
// volume, the reverb and its work area.
#include <gtest/gtest.h>

#include <vector>

#include "tests/spu/spu_test_util.h"

using namespace spu_test;

namespace {

constexpr uint16_t kEnable = 0x8000;

std::vector<StereoFrame> render(int n)
{
    std::vector<StereoFrame> out(static_cast<size_t>(n));
    spu_render(out.data(), n);
    return out;
}

SpuDebugInfo info()
{
    SpuDebugInfo d{};
    spu_debug_info(&d);
    return d;
}

// Frames numbered from `first`, left = index, right = -index (kept in 16 bits).
std::vector<StereoFrame> numbered(uint32_t first, uint32_t count)
{
    std::vector<StereoFrame> v(count);
    for (uint32_t k = 0; k < count; ++k) {
        const auto x = static_cast<int16_t>((first + k) & 0x7FFF);
        v[k] = StereoFrame{x, static_cast<int16_t>(-x)};
    }
    return v;
}

int16_t ram_half(uint32_t addr)
{
    const uint8_t* r = spu_get_ram_ptr();
    return static_cast<int16_t>(r[addr] | r[addr + 1] << 8);
}

void put_half(uint32_t addr, int16_t v)
{
    uint8_t* r = spu_get_ram_ptr();
    r[addr] = static_cast<uint8_t>(v);
    r[addr + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
}

void main_volume(uint16_t v)
{
    reg(R_MAIN_VOL_L, v);
    reg(R_MAIN_VOL_R, v);
}

void cd_volume(uint16_t v)
{
    reg(R_CD_VOL_L, v);
    reg(R_CD_VOL_R, v);
}

bool same(const std::vector<StereoFrame>& a, const std::vector<StereoFrame>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t k = 0; k < a.size(); ++k) {
        if (a[k].left != b[k].left || a[k].right != b[k].right) {
            return false;
        }
    }
    return true;
}

TEST(SpuCdRing, PushBeyondTheRingKeepsTheNewestFrames)
{
    fresh();
    const std::vector<StereoFrame> in = numbered(0, 400000);
    spu_cd_audio_push(in.data(), static_cast<int>(in.size()));
    EXPECT_EQ(info().cd_overflowed, 47200u);
    EXPECT_EQ(info().cd_fill, SPU_CD_RING_FRAMES);
    EXPECT_EQ(info().cd_pushed, 400000u);

    // The SPU consumes from the oldest kept frame: number 47,200.
    reg(R_SPUCNT, kEnable);
    render(2);
    EXPECT_EQ(ram_half(0x000), static_cast<int16_t>(47200 & 0x7FFF));
    EXPECT_EQ(ram_half(0x002), static_cast<int16_t>(47201 & 0x7FFF));

    // Ten more into the (nearly) full ring drop the eight oldest.
    const std::vector<StereoFrame> more = numbered(400000, 10);
    spu_cd_audio_push(more.data(), 10);
    EXPECT_EQ(info().cd_overflowed, 47200u + 8);
    EXPECT_EQ(info().cd_fill, SPU_CD_RING_FRAMES);
    render(1);
    EXPECT_EQ(ram_half(0x004), static_cast<int16_t>(47210 & 0x7FFF));

    spu_cd_audio_push(nullptr, 5);
    spu_cd_audio_push(more.data(), 0);
    spu_cd_audio_push(more.data(), -3);
    EXPECT_EQ(info().cd_pushed, 400010u);

    spu_cd_audio_reset();
    EXPECT_EQ(info().cd_fill, 0u);
    EXPECT_EQ(info().cd_overflowed, 0u);
    EXPECT_EQ(info().cd_pushed, 0u);
}

TEST(SpuCdRing, WrapsAroundTheEndOfTheRing)
{
    fresh();
    reg(R_SPUCNT, kEnable);
    const uint32_t lead = SPU_CD_RING_FRAMES - 2;
    const std::vector<StereoFrame> first = numbered(1, lead);
    spu_cd_audio_push(first.data(), static_cast<int>(lead));
    std::vector<StereoFrame> sink(lead);
    spu_render(sink.data(), static_cast<int>(lead));
    ASSERT_EQ(info().cd_fill, 0u);

    // Six frames straddle the end of the ring and come out in order.
    const std::vector<StereoFrame> across = numbered(5000, 6);
    spu_cd_audio_push(across.data(), 6);
    render(6);
    const uint32_t pos = (2 * lead) & 0x3FF;
    for (uint32_t k = 0; k < 6; ++k) {
        EXPECT_EQ(ram_half(0x000 + ((pos + 2 * k) & 0x3FF)), 5000 + static_cast<int>(k)) << k;
        EXPECT_EQ(ram_half(0x400 + ((pos + 2 * k) & 0x3FF)), -5000 - static_cast<int>(k)) << k;
    }
}

TEST(SpuRender, CdAudioIsConsumedAndCapturedEvenWhenNotHeard)
{
    for (const bool cd_on : {false, true}) {
        fresh();
        main_volume(0x3FFF);
        cd_volume(0x7FFF);
        reg(R_SPUCNT, static_cast<uint16_t>(kEnable | (cd_on ? 1 : 0)));
        const std::vector<StereoFrame> in = {{1000, -2000}, {3000, -4000}, {5000, -6000}};
        spu_cd_audio_push(in.data(), 3);
        const std::vector<StereoFrame> out = render(4);

        EXPECT_EQ(info().cd_fill, 0u) << cd_on;
        for (uint32_t k = 0; k < 3; ++k) {
            EXPECT_EQ(ram_half(0x000 + 2 * k), in[k].left) << cd_on;
            EXPECT_EQ(ram_half(0x400 + 2 * k), in[k].right) << cd_on;
        }
        EXPECT_EQ(read_reg(R_SPUSTAT) & 0x800, 0);
        if (cd_on) {
            // (1000 x 0x7FFF) >> 15 = 999, then x 32766 >> 15 = 998.
            EXPECT_EQ(out[0].left, 998);
            EXPECT_EQ(out[0].right, -2000);
            // The fourth frame found the ring empty after frames had been pushed.
            EXPECT_EQ(info().cd_underflowed, 1u);
        } else {
            for (const StereoFrame& f : out) {
                EXPECT_EQ(f.left, 0);
                EXPECT_EQ(f.right, 0);
            }
            EXPECT_EQ(info().cd_underflowed, 0u);
        }
    }
}

TEST(SpuRender, DisabledSpuIsSilentAndLeavesTheRingAlone)
{
    fresh();
    main_volume(0x3FFF);
    cd_volume(0x7FFF);
    reg(R_SPUCNT, 0x0001);  // CD audio on, the SPU itself off
    const std::vector<StereoFrame> in(100, StereoFrame{1234, 1234});
    spu_cd_audio_push(in.data(), 100);
    std::vector<StereoFrame> out(50, StereoFrame{7, 7});
    spu_render(out.data(), 50);
    for (const StereoFrame& f : out) {
        EXPECT_EQ(f.left, 0);
        EXPECT_EQ(f.right, 0);
    }
    EXPECT_EQ(info().cd_fill, 100u);
    EXPECT_EQ(ram_half(0x000), 0);
    EXPECT_EQ(info().render_frames, 50u);
    spu_render(nullptr, 10);
    spu_render(out.data(), 0);
    EXPECT_EQ(info().render_frames, 50u);
}

TEST(SpuRender, FixedMainVolumeIsTheRegisterTimesTwo)
{
    struct Case {
        uint16_t reg;
        int16_t out;
    };
    // A CD frame of 1000 at full CD volume reaches the main volume as 999.
    const Case cases[] = {
        {0x3FFF, 998},   // 32,766 / 32,768
        {0x4000, -999},  // -32,768 / 32,768: the phase is inverted
        {0x2000, 499},
        {0x0000, 0},
    };
    for (const Case& c : cases) {
        fresh();
        main_volume(c.reg);
        cd_volume(0x7FFF);
        reg(R_SPUCNT, kEnable | 1);
        const StereoFrame in{1000, 1000};
        spu_cd_audio_push(&in, 1);
        EXPECT_EQ(render(1)[0].left, c.out) << std::hex << c.reg;
    }
}

void reverb_layout(uint16_t base_units);

// Fills the reverb work area from 0x40000 with one value, laid out for the read-only tests.
void reverb_area_holding(int16_t value)
{
    reverb_layout(0x8000);
    for (uint32_t a = 0x40000; a < SPU_RAM_BYTES; a += 2) {
        put_half(a, value);
    }
    reg(RV_VCOMB1, 0x7FFF);
    reg(R_REV_VOL_L, 0x7FFF);
    reg(R_REV_VOL_R, 0x7FFF);
}

TEST(SpuRender, MostNegativeMixTimesMostNegativeVolumeGives32767)
{
    fresh();
    reverb_area_holding(-32768);  // the reverb gives -32767 from its first step on
    main_volume(0x4000);          // -32,768
    cd_volume(0x7FFF);
    reg(R_SPUCNT, kEnable | 1);
    const std::vector<StereoFrame> in(4, StereoFrame{-32768, 0});
    spu_cd_audio_push(in.data(), 4);
    const std::vector<StereoFrame> out = render(4);
    // Frame 2: CD -32767 plus reverb -32767 clamps to -32768; x -32768 >> 15 would be +32768.
    EXPECT_EQ(out[2].left, 32767);
    EXPECT_EQ(out[0].left, 32767);  // -32767 x -32768 >> 15
}

// A voice that keeps playing a loud looped block, for the reverb tests.
void looping_voice(uint32_t v, uint32_t addr)
{
    put_block(addr, 0x00, 0x03 | 0x04, {7, -8, 7, -8, 5, -5, 3, -3, 7, 7, -8, -8, 1, 2, 3, 4, 5, 6, 7, -1, -2, -3,
                                        -4, -5, -6, -7, -8, 0});
    set_voice(v, addr, 0x1000, 0x00FF, 0x1FC0);
    vreg(v, V_REPEAT, static_cast<uint16_t>(addr / 8));
}

void reverb_layout(uint16_t base_units)
{
    reg(R_REV_BASE, base_units);
    const uint16_t m = 0x40;
    for (uint32_t r = RV_MLSAME; r <= RV_MRAPF2; ++r) {
        reg(r, static_cast<uint16_t>(m + 0x10 * (r - RV_MLSAME)));
    }
    reg(RV_DAPF1, 0x08);
    reg(RV_DAPF2, 0x04);
}

TEST(SpuReverb, ZeroFactorsLeaveTheDryMix)
{
    std::vector<StereoFrame> dry;
    for (const bool with_reverb : {false, true}) {
        fresh();
        main_volume(0x3FFF);
        looping_voice(0, 0x1000);
        looping_voice(5, 0x1000);
        if (with_reverb) {
            reverb_layout(0x8000);  // work area from 0x40000
            reg(R_EON_LO, 0xFFFF);
            reg(R_EON_HI, 0x00FF);
            // Every v register stays 0, the output volumes too; writes are on.
            reg(R_SPUCNT, kEnable | 0x0080 | 0x0004);
        } else {
            reg(R_SPUCNT, kEnable);
        }
        key_on_voices(0x21);
        const std::vector<StereoFrame> out = render(600);
        if (!with_reverb) {
            dry = out;
            bool loud = false;
            for (const StereoFrame& f : out) {
                loud |= f.left != 0;
            }
            ASSERT_TRUE(loud);
        } else {
            EXPECT_TRUE(same(out, dry));
        }
    }
}

TEST(SpuReverb, WhatTheWorkAreaHoldsIsHeardWithWritesOff)
{
    fresh();
    main_volume(0x3FFF);
    reverb_area_holding(0x2000);
    reg(R_SPUCNT, kEnable);  // reverb writes off, no voice on
    const std::vector<StereoFrame> out = render(8);
    // The first step (frame 1) gives 8191, heard as its average with the previous output (0).
    EXPECT_EQ(out[0].left, 0);
    EXPECT_EQ(out[1].left, (4095 * 32766) >> 15);
    EXPECT_EQ(out[2].left, (8191 * 32766) >> 15);
    EXPECT_EQ(out[7].left, (8191 * 32766) >> 15);
    EXPECT_EQ(out[7].right, (8191 * 32766) >> 15);
    for (uint32_t a = 0x40000; a < SPU_RAM_BYTES; a += 2) {
        ASSERT_EQ(ram_half(a), 0x2000) << std::hex << a;
    }
}

TEST(SpuReverb, WritesGoToTheCursorAndWrapInsideTheWorkArea)
{
    fresh();
    main_volume(0x3FFF);
    cd_volume(0x7FFF);
    const uint16_t base_units = 0xFFF0;  // the area is the last 0x80 bytes of sound RAM
    const uint32_t base = uint32_t{base_units} * 8;
    reg(R_REV_BASE, base_units);
    reg(RV_MLSAME, 0x000C);  // 0x60 bytes into the area
    reg(RV_VLIN, 0x7FFF);
    reg(RV_VIIR, 0x7FFF);
    // CD audio feeds the reverb; its dry path is what the test does not look at.
    reg(R_SPUCNT, kEnable | 0x0080 | 0x0004 | 0x0001);
    std::vector<StereoFrame> in(64, StereoFrame{16000, 0});
    spu_cd_audio_push(in.data(), 64);
    render(64);  // 32 reverb steps; the cursor walks 2 bytes per step around the 0x80-byte area

    // Step k wrote [mLSAME] at base + (0x60 + 2k) mod 0x80; all of them hold the reflected input.
    const int32_t cd = (16000 * 0x7FFF) >> 15;
    const int32_t lin = (cd * 0x7FFF) >> 15;
    for (uint32_t k = 0; k < 32; ++k) {
        const uint32_t a = base + (0x60 + 2 * k) % 0x80;
        EXPECT_NE(ram_half(a), 0) << k << " at " << std::hex << a;
        EXPECT_LE(ram_half(a), lin);
    }
    // The first write saw an empty previous sample: 0 + (Lin x vLIN - 0) x vIIR.
    EXPECT_EQ(ram_half(base + 0x60), (lin * 0x7FFF) >> 15);
    // Nothing outside the area was touched, below it or in the capture buffers' CD right half.
    EXPECT_EQ(ram_half(base - 2), 0);
}

}  // namespace
