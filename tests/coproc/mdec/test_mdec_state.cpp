// The decoder's state image: sizes, refusals that change nothing, and resuming exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "coproc/mdec.h"
#include "coproc/mdec_internal.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/recompiled/boot_state_sections.h"
#include "tests/coproc/mdec/mdec_test_util.h"

using namespace mdec_test;

namespace {

// Saves the decoder to a byte image at awkward moments, loads it back and compares the output with
// an uninterrupted run. An image is 340 fixed bytes followed by n received parameter halfwords and
// s output bytes, so the tests can predict sizes and damage single fields by offset. Both helpers
// act on the one global decoder, which is why several tests call mdec_init between saving and
// loading: whatever survives must come from the image.
std::vector<uint8_t> save()
{
    std::vector<uint8_t> image(mdec_snapshot_bytes());
    mdec_snapshot_write(image.data());
    return image;
}

bool load(const std::vector<uint8_t>& image)
{
    return mdec_snapshot_read(image.data(), static_cast<uint32_t>(image.size())) == 1;
}

// A frame's worth of stream: three macroblocks with AC coefficients.
std::vector<uint16_t> stream()
{
    std::vector<uint16_t> h;
    for (int b = 0; b < 18; ++b) {
        h.insert(h.end(), {static_cast<uint16_t>(0x0800 | (7 * b)), 0x0003, static_cast<uint16_t>(3u << 10 | 0x3FA), FILL});
    }
    return h;
}

class MdecState : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counter and the decoder are globals that outlive a test, so each test starts from
        // the same cycle and the same tables.
        psx_cycle_count = 5000000;
        mdec_init();
        send_scale(kStandardScale);
        send_quant(3, 5);
    }
};

TEST_F(MdecState, IdleImageIs340BytesAndKeepsNeverActive)
{
    mdec_init();
    const std::vector<uint8_t> image = save();
    ASSERT_EQ(image.size(), 340u);
    EXPECT_EQ(bs_get_u32(image.data()), 1u);
    EXPECT_EQ(image[62], 3) << "output depth";
    EXPECT_EQ(image[63], 4) << "current block";
    EXPECT_EQ(image[68], 1) << "quant tables start as all 1";

    decode(DEPTH_24, dc_blocks(6));  // stamp a colour decode, then go back to the idle image
    ASSERT_TRUE(mdec_recently_active(0));
    ASSERT_TRUE(load(image));
    EXPECT_FALSE(mdec_recently_active(1000)) << "an image saved before any colour decode restores as never";
    EXPECT_EQ(mdec_color_age_cycles(), -1);
}

TEST_F(MdecState, StampAgeIsCarriedAcrossALoad)
{
    decode(DEPTH_15, dc_blocks(6));
    psx_cycle_count += 1234;
    const std::vector<uint8_t> image = save();
    (void)read_output();
    psx_cycle_count += 50000000;
    ASSERT_TRUE(load(image));
    // The image carries the age, not the absolute stamp, which would give 50,001,234 here.
    EXPECT_EQ(mdec_color_age_cycles(), 1234);
}

TEST_F(MdecState, RefusedImagesChangeNothing)
{
    // A decoder in the middle of a command, with output pending from the one before.
    decode(DEPTH_8, dc_blocks(3));
    (void)mdec_read(DATA_PORT);
    // Asks for 20 words and gets one, so 19 are outstanding when the image is taken.
    mdec_write(DATA_PORT, decode_command(DEPTH_24, 20));
    mdec_write(DATA_PORT, 0xFE000401u);
    const std::vector<uint8_t> before = save();
    const int16_t scale5 = mdec_impl::g_mdec.scale[5];

    // An image that differs in every fixed field that may differ, then broken in one way each.
    std::vector<uint8_t> valid = before;
    // Bytes 4 to 323 are flipped so that a refusal arriving after part of the image was applied
    // would show. The skipped ranges include fields the loader checks, such as the requested
    // parameter count at 8, the read position at 48 and the output depth at 62; changing those
    // could get the undamaged image refused.
    for (size_t i = 4; i < 324; ++i) {
        const bool state_shape = i < 12 || (i >= 48 && i < 52) || (i >= 60 && i < 68);
        valid[i] ^= state_shape ? 0x00 : 0x01;
    }
    struct Case {
        const char* name;
        void (*damage)(std::vector<uint8_t>&);
    };
    // Several entries miss by the smallest step: 339 is one byte under the fixed part and 0x800001
    // one over 8 MiB. 131070 is twice 65,535, while the open command asked for 20 words, or 40
    // halfwords.
    const Case cases[] = {
        {"version 2", [](std::vector<uint8_t>& v) { bs_put_u32(v.data(), 2); }},
        {"shorter than the fixed part", [](std::vector<uint8_t>& v) { v.resize(339); }},
        {"parameter count 4,194,305", [](std::vector<uint8_t>& v) { bs_put_u32(v.data() + 324, 0x400001); }},
        {"output past 8 MiB", [](std::vector<uint8_t>& v) { bs_put_u32(v.data() + 328, 0x800001); }},
        {"tail shorter than 2n + s", [](std::vector<uint8_t>& v) { v.pop_back(); }},
        {"read position past the output", [](std::vector<uint8_t>& v) { bs_put_u32(v.data() + 48, 1000); }},
        {"parameter count the command did not ask for",
         [](std::vector<uint8_t>& v) { bs_put_u32(v.data() + 8, 131070); }},
        {"output depth 5", [](std::vector<uint8_t>& v) { v[62] = 5; }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> image = valid;
        c.damage(image);
        EXPECT_FALSE(load(image)) << c.name;
        EXPECT_EQ(save(), before) << c.name << ": the decoder changed";
        EXPECT_EQ(mdec_impl::g_mdec.scale[5], scale5) << c.name;
    }
    // Undamaged, the same image is taken whole.
    ASSERT_TRUE(load(valid));
    // Shows that the flipped bytes reach the scale table, so the scale check in the loop could
    // have failed.
    EXPECT_NE(mdec_impl::g_mdec.scale[5], scale5);
    EXPECT_EQ(mdec_snapshot_read(nullptr, 400), 0);
}

TEST_F(MdecState, ImageSavedMidCommandResumesWithIdenticalOutput)
{
    const std::vector<uint32_t> words = words_of(stream());
    const size_t half = words.size() / 2;
    mdec_write(DATA_PORT, decode_command(DEPTH_24, static_cast<uint32_t>(words.size()), true));
    send(std::vector<uint32_t>(words.begin(), words.begin() + static_cast<long>(half)));
    const std::vector<uint8_t> image = save();
    // Nine whole blocks are in by now, yet the size has no output bytes: decoding waits for the
    // rest of the command.
    ASSERT_EQ(image.size(), 340u + 4 * half);

    send(std::vector<uint32_t>(words.begin() + static_cast<long>(half), words.end()));
    const std::vector<uint8_t> straight = read_output();
    ASSERT_EQ(straight.size(), 3u * 768);

    mdec_init();  // a fresh decoder, with no buffers and power-on tables
    ASSERT_TRUE(load(image));
    // Of 36 words 18 were sent, and the low half of the status holds the remaining count minus
    // one, 17.
    EXPECT_EQ(mdec_read(CONTROL_PORT) & 0xFFFF, words.size() - half - 1) << "the status counts the missing words";
    // Neither the command nor the tables are sent again; both have to come from the image.
    send(std::vector<uint32_t>(words.begin() + static_cast<long>(half), words.end()));
    EXPECT_EQ(read_output(), straight);
}

TEST_F(MdecState, ImageSavedHalfReadResumesWithIdenticalWords)
{
    decode(DEPTH_15, stream());
    for (int i = 0; i < 100; ++i) {
        (void)mdec_read(DATA_PORT);
    }
    const std::vector<uint8_t> image = save();
    // All 1536 output bytes are stored, including the 400 already read; the saved read position
    // leaves 1136 for the reader.
    ASSERT_EQ(image.size(), 340u + 3 * 512);
    const std::vector<uint8_t> straight = read_output();
    ASSERT_EQ(straight.size(), 3u * 512 - 400);

    mdec_init();
    ASSERT_TRUE(load(image));
    EXPECT_EQ(read_output(), straight);
    // 100 words read before the save plus 284 after the load.
    EXPECT_EQ(debug_state().dma_out_words, 3u * 128);
}

TEST_F(MdecState, TailWordOfAnOddOutputIsZeroExtended)
{
    mdec_init();
    std::vector<uint8_t> image = save();
    // Sets s to 6, matched by the six bytes appended next, which keeps the tail at 2n + s with n =
    // 0.
    bs_put_u32(image.data() + 328, 6);
    image.insert(image.end(), {0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    ASSERT_TRUE(load(image));
    EXPECT_EQ(mdec_read(DATA_PORT), 0x44332211u);
    EXPECT_EQ(mdec_read(DATA_PORT), 0x00006655u);
    EXPECT_FALSE(mdec_dma_read_ready());
}

// A restored command gets room for every parameter it still expects, not only those received.
TEST_F(MdecState, RestoredLongCommandHasRoomForAllItsParameters)
{
    mdec_init();
    mdec_write(DATA_PORT, decode_command(DEPTH_15, 0xFFFF));
    const std::vector<uint8_t> image = save();
    mdec_init();
    ASSERT_TRUE(load(image));
    for (uint32_t i = 0; i < 0xFFFF; ++i) {
        // One whole block per word: a zero header in the low half, then the 0xFE00 end code.
        // 65,535 is 6 * 10,922 + 3.
        mdec_write(DATA_PORT, 0xFE000000u);
    }
    EXPECT_EQ(debug_state().decode_input_end, 2u * 0xFFFF);
    EXPECT_EQ(debug_state().decode_stop_reason, 5u) << "65,535 blocks end three blocks into a macroblock";
}

TEST(MdecDebug, EventRingIsEmptyAndDmaEndCountsWords)
{
    mdec_init();
    MdecTraceRecord records[4];
    EXPECT_EQ(mdec_debug_get_event_total(), 0u);
    EXPECT_EQ(mdec_debug_copy_events(0, 100, records, 4), 0u);
    EXPECT_EQ(mdec_debug_copy_events(5, 5, records, 4), 0u);
    mdec_debug_dma_in_end(0x1000, 48);
    mdec_debug_dma_in_end(0x1000, 2);
    // Ending an output transfer leaves the word count alone; in the half-read test that count
    // grows with the reads themselves.
    mdec_debug_dma_out_end(0x2000, 7);
    EXPECT_EQ(debug_state().dma_in_words, 50u);
    EXPECT_EQ(debug_state().dma_out_words, 0u);
}

}  // namespace
