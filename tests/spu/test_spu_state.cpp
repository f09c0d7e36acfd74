// The SPU state image: its size, its refusals and a save and load in the middle of a note.
#include <gtest/gtest.h>

#include <vector>

#include "tests/spu/spu_test_util.h"

using namespace spu_test;

namespace {

std::vector<StereoFrame> render_frames(int n)
{
    std::vector<StereoFrame> out(static_cast<size_t>(n));
    spu_render(out.data(), n);
    return out;
}

std::vector<uint8_t> image()
{
    std::vector<uint8_t> buf(SPU_SNAPSHOT_BYTES);
    EXPECT_EQ(spu_snapshot_write(buf.data()), buf.data() + SPU_SNAPSHOT_BYTES);
    return buf;
}

// A note in progress: two voices on a looped block, one with a sweeping volume, noise on a
// third, reverb writing into its area, and the main volume sweeping.
void busy_machine()
{
    fresh();
    put_block(0x1000, 0x13, 0x04, {7, -8, 3, -2, 5, -5, 1, 0, 7, 7, -8, -8, 1, 2, 3, 4, 5, 6, 7, -1, -2, -3, -4, -5,
                                   -6, -7, -8, 0});
    put_block(0x1010, 0x22, 0x03, {1, 2, 3, 4, 5, 6, 7, -1, -2, -3, -4, -5, -6, -7, -8, 0, 1, 2, 3, 4, 5, 6, 7, -1,
                                   -2, -3, -4, -5});
    set_voice(0, 0x1000, 0x0C00, 0x00FF, 0x1FC0, 0x3000, 0x2000);
    set_voice(1, 0x1000, 0x1300, 0x7F7F, 0x5FC5);
    vreg(1, V_VOL_L, 0xC07F);  // sweep, decreasing exponential
    set_voice(3, 0x1000, 0x1000, 0x00FF, 0x1FC0);
    reg(R_NON_LO, 0x0008);
    reg(R_MAIN_VOL_L, 0x8020);  // main sweep
    reg(R_MAIN_VOL_R, 0x3FFF);
    reg(R_REV_BASE, 0xE000);
    for (uint32_t r = RV_MLSAME; r <= RV_MRAPF2; ++r) {
        reg(r, static_cast<uint16_t>(0x100 + 0x30 * (r - RV_MLSAME)));
    }
    reg(RV_DAPF1, 0x20);
    reg(RV_DAPF2, 0x10);
    const uint16_t factors[] = {0, 0, 0x5000, 0x4000, 0x3000, 0x2000, 0x1000, 0x6000, 0x5800, 0x5000};
    for (uint32_t k = 2; k < 10; ++k) {
        reg(RV_DAPF1 + k, factors[k]);
    }
    reg(RV_VLIN, 0x7000);
    reg(RV_VRIN, 0x7000);
    reg(R_REV_VOL_L, 0x3000);
    reg(R_REV_VOL_R, 0x3000);
    reg(R_EON_LO, 0x000B);
    reg(R_SPUCNT, 0x8000 | 0x0080 | 0x3F00);
    key_on_voices(0x0B);
    render_frames(777);  // odd: the reverb holds an input across the save
}

TEST(SpuState, SizingPassReportsTheImageSize)
{
    fresh();
    EXPECT_EQ(spu_snapshot_bytes(), SPU_SNAPSHOT_BYTES);
    EXPECT_EQ(spu_snapshot_write(nullptr), nullptr);
}

TEST(SpuState, WrongSizesAreRefusedWithNothingChanged)
{
    busy_machine();
    SpuPartDigests before{};
    spu_snapshot_part_digests(&before);
    const std::vector<uint8_t> saved = image();
    const std::vector<uint8_t> junk(SPU_SNAPSHOT_BYTES + 1, 0xA5);
    EXPECT_EQ(spu_snapshot_read(junk.data(), SPU_SNAPSHOT_BYTES - 1), 0);
    EXPECT_EQ(spu_snapshot_read(junk.data(), SPU_SNAPSHOT_BYTES + 1), 0);
    EXPECT_EQ(spu_snapshot_read(nullptr, SPU_SNAPSHOT_BYTES), 0);
    SpuPartDigests after{};
    spu_snapshot_part_digests(&after);
    EXPECT_EQ(before.regs, after.regs);
    EXPECT_EQ(before.voices, after.voices);
    EXPECT_EQ(before.globals, after.globals);
    EXPECT_EQ(image(), saved);
}

TEST(SpuState, LoadMidNoteGivesTheSameLaterFrames)
{
    busy_machine();
    const std::vector<uint8_t> saved = image();
    const std::vector<uint8_t> ram(spu_get_ram_ptr(), spu_get_ram_ptr() + SPU_RAM_BYTES);
    const std::vector<StereoFrame> first = render_frames(3000);

    // Move on, then go back.
    render_frames(1234);
    std::copy(ram.begin(), ram.end(), spu_get_ram_ptr());
    ASSERT_EQ(spu_snapshot_read(saved.data(), SPU_SNAPSHOT_BYTES), 1);
    const std::vector<StereoFrame> again = render_frames(3000);

    ASSERT_EQ(first.size(), again.size());
    bool loud = false;
    for (size_t k = 0; k < first.size(); ++k) {
        ASSERT_EQ(first[k].left, again[k].left) << k;
        ASSERT_EQ(first[k].right, again[k].right) << k;
        loud |= first[k].left != 0;
    }
    EXPECT_TRUE(loud);
}

TEST(SpuState, DigestsSplitTheImageIntoItsThreeParts)
{
    busy_machine();
    SpuPartDigests a{};
    spu_snapshot_part_digests(&a);
    reg(RV_VLIN, 0x1234);  // a register only
    SpuPartDigests b{};
    spu_snapshot_part_digests(&b);
    EXPECT_NE(a.regs, b.regs);
    EXPECT_EQ(a.voices, b.voices);
    EXPECT_EQ(a.globals, b.globals);
    spu_snapshot_part_digests(nullptr);
}

// A damaged image cannot move a voice's position outside its decoded block.
TEST(SpuState, OutOfRangePositionsAreBroughtBackIntoRange)
{
    busy_machine();
    std::vector<uint8_t> img = image();
    const uint32_t voice0 = 512;
    img[voice0 + 74] = 0xFF;  // sample_index of voice 0: -1
    img[voice0 + 75] = 0xFF;
    img[voice0 + 76] = 0xFF;
    img[voice0 + 77] = 0xFF;
    const uint32_t globals = 3056;
    img[globals + 48] = 0xFF;  // capture position
    img[globals + 49] = 0xFF;
    ASSERT_EQ(spu_snapshot_read(img.data(), SPU_SNAPSHOT_BYTES), 1);
    SpuGlobalState g{};
    spu_get_global_state(&g);
    EXPECT_LE(g.capture_pos, 0x3FEu);
    SpuVoiceState v{};
    spu_get_voice_state(0, &v);
    EXPECT_GE(v.sample_index, 0);
    EXPECT_LE(v.sample_index, 28);
    render_frames(100);
}

}  // namespace
