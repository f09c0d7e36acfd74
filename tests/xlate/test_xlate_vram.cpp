/*
 * Sends small pictures to the GPU's command port and reads VRAM back to see whether a loaded patch
 * replaced them. The fixture adds the software backend and a GPU reset to XlateTest's clean state.
 * Each test loads the patch first and uploads afterwards, because replacement happens as a picture
 * arrives.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "tests/xlate/xlate_test_util.h"

using namespace xlate;

namespace {

using Pixels = std::vector<uint16_t>;

// Writes each pixel low byte first, as the table's hex is read: 0x1234 becomes "3412". The fifth
// char holds the terminator.
std::string hex_pixels(const Pixels& p)
{
    std::string out;
    for (uint16_t v : p) {
        char four[5];
        std::snprintf(four, sizeof four, "%02x%02x", v & 0xFF, v >> 8);
        out += four;
    }
    return out;
}

// Pictures reach VRAM through the GPU's own CPU-to-VRAM transfers on the software renderer.
class XlateVram : public XlateTest {
protected:
    const Pixels untranslated = {0x1111, 0x2222, 0x3333, 0x4444};  // 2 x 2
    const Pixels translated = {0x0A0A, 0x0B0B, 0x0C0C, 0x0D0D};

    void SetUp() override
    {
        XlateTest::SetUp();
        g_b = &SW_BACKEND;
        gpu_reset_state(1);
    }
    // The patch at (100, 50), 2 x 2.
    void load_patch(const char* lang = "en")
    {
        table("v.toml", "[[vram_patch]]\nx = 100\ny = 50\nw = 2\nh = 2\nsrc_hex = \"" + hex_pixels(untranslated) +
                            "\"\nen_hex = \"" + hex_pixels(translated) + "\"\n");
        init(lang);
    }
    static void upload(int x, int y, int w, int h, const Pixels& p)
    {
        // The transfer command is followed by the position, the size and then the pixels, two to a
        // word with the first in the low half. An odd count is filled up with a zero pixel.
        gpu_write_gp0(0xA0000000);
        gpu_write_gp0(uint32_t(y) << 16 | uint32_t(x));
        gpu_write_gp0(uint32_t(h) << 16 | uint32_t(w));
        for (size_t i = 0; i < p.size(); i += 2) {
            gpu_write_gp0(uint32_t(i + 1 < p.size() ? p[i + 1] : 0) << 16 | p[i]);
        }
    }
    static Pixels at_patch()
    {
        return {gr_vram_read(100, 50), gr_vram_read(101, 50), gr_vram_read(100, 51), gr_vram_read(101, 51)};
    }
};

TEST_F(XlateVram, TheUntranslatedPictureIsReplacedEachTimeItArrives)
{
    load_patch();
    upload(100, 50, 2, 2, untranslated);
    EXPECT_EQ(at_patch(), translated);
    EXPECT_EQ(g_vram_patches[0].applied, 1u);
    // This puts the untranslated pixels back into VRAM, so a patch that worked only once would
    // fail here.
    upload(100, 50, 2, 2, untranslated);
    EXPECT_EQ(at_patch(), translated);
    EXPECT_EQ(g_vram_patches[0].applied, 2u);
}

TEST_F(XlateVram, ALargerUploadThatHoldsThePatch)
{
    load_patch();
    // 4 x 3 from (99, 49): the patch is its middle.
    Pixels big(12, 0x7777);
    // Index is row * 4 + column. The patch starts at column 1 of row 1, which is 5, and its second
    // row starts at 9.
    big[5] = untranslated[0];
    big[6] = untranslated[1];
    big[9] = untranslated[2];
    big[10] = untranslated[3];
    upload(99, 49, 4, 3, big);
    EXPECT_EQ(at_patch(), translated);
    EXPECT_EQ(gr_vram_read(99, 49), 0x7777);
    EXPECT_EQ(gr_vram_read(102, 51), 0x7777);
}

TEST_F(XlateVram, PicturesThatDoNotQualifyAreLeftAlone)
{
    load_patch();
    // Half the patch, its pixels matching.
    upload(100, 50, 1, 2, {untranslated[0], untranslated[2]});
    // VRAM now holds the whole untranslated picture, but neither upload covered the full
    // rectangle, so nothing is replaced.
    upload(101, 50, 1, 2, {untranslated[1], untranslated[3]});
    EXPECT_EQ(at_patch(), untranslated);
    // One pixel differs.
    Pixels off = untranslated;
    off[3] = 0x4445;
    upload(100, 50, 2, 2, off);
    EXPECT_EQ(at_patch(), off);
    EXPECT_EQ(g_vram_patches[0].applied, 0u);
}

TEST_F(XlateVram, NoPatchesUnderASuppressingLanguage)
{
    load_patch("jp");
    upload(100, 50, 2, 2, untranslated);
    EXPECT_EQ(at_patch(), untranslated);
}

TEST_F(XlateVram, ForcedApplyIgnoresTheRectangle)
{
    load_patch();
    upload(100, 50, 1, 2, {untranslated[0], untranslated[2]});
    upload(101, 50, 1, 2, {untranslated[1], untranslated[3]});
    std::lock_guard<std::mutex> lock(g_mtx);
    // The empty rectangle holds no patch, so nothing is applied until the last argument forces it.
    // The pixels must still match: the two halves above put them there.
    EXPECT_EQ(vram_patches_apply_locked(0, 0, 0, 0, false), 0);
    EXPECT_EQ(vram_patches_apply_locked(0, 0, 0, 0, true), 1);
    EXPECT_EQ(at_patch(), translated);
}

}  // namespace
