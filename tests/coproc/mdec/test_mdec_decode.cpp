// The decoder as the game drives it: commands, status, run-length blocks, colour output, reading.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "coproc/mdec.h"
#include "coproc/mdec_internal.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "tests/coproc/mdec/mdec_test_util.h"

using namespace mdec_test;

namespace {

class Mdec : public ::testing::Test {
protected:
    void SetUp() override
    {
        psx_cycle_count = 1000000;
        mdec_init();
    }
};

TEST_F(Mdec, StatusAfterResetWithDmaOff)
{
    mdec_write(CONTROL_PORT, 0x80000000u);
    EXPECT_EQ(mdec_read(CONTROL_PORT), 0x8604FFFFu);
    // The same register through the memory bus, where mdec_init attached the ports.
    EXPECT_EQ(psx_guest_read_word(CONTROL_PORT), 0x8604FFFFu);
    EXPECT_EQ(debug_state().last_status, 0x8604FFFFu);
}

TEST_F(Mdec, StatusWhileParametersArriveCountsMissingWordsMinusOne)
{
    mdec_write(CONTROL_PORT, 1u << 30 | 1u << 29);  // both DMA requests enabled
    mdec_write(DATA_PORT, decode_command(DEPTH_15, 3));
    uint32_t s = mdec_read(CONTROL_PORT);
    EXPECT_EQ(s & 0xFFFF, 2u);
    EXPECT_TRUE(s & 1u << 29) << "busy";
    EXPECT_TRUE(s & 1u << 28) << "wants input";
    mdec_write(DATA_PORT, 0xFE000000u);
    EXPECT_EQ(mdec_read(CONTROL_PORT) & 0xFFFF, 1u);
    mdec_write(DATA_PORT, 0xFE000000u);
    mdec_write(DATA_PORT, 0xFE000000u);  // the command ran: three fill-only blocks, no macroblock
    s = mdec_read(CONTROL_PORT);
    EXPECT_EQ(s & 0xFFFF, 0xFFFFu);
    EXPECT_FALSE(s & 1u << 29);
    EXPECT_EQ(debug_state().decode_stop_reason, 5u);
}

TEST_F(Mdec, DecodeWithCountZeroStaysIdle)
{
    mdec_write(DATA_PORT, decode_command(DEPTH_24, 0));
    const MdecDebugState s = debug_state();
    EXPECT_EQ(s.busy, 0u);
    EXPECT_EQ(s.expected_halfwords, 0u);
    EXPECT_EQ(mdec_get_decode_count(), 0u);
    EXPECT_FALSE(mdec_dma_read_ready());
    EXPECT_EQ(s.output_depth, 2u) << "the output flags are taken from every command word";
    // The next word is a command again.
    decode(DEPTH_8, dc_blocks(1));
    EXPECT_EQ(mdec_get_decode_count(), 1u);
    EXPECT_EQ(read_output().size(), 64u);
}

TEST_F(Mdec, QuantCommandFillsLumaAndChromaTables)
{
    mdec_write(DATA_PORT, 2u << 29 | 1u);
    for (uint32_t i = 0; i < 32; ++i) {
        mdec_write(DATA_PORT, (4 * i) | (4 * i + 1) << 8 | (4 * i + 2) << 16 | (4 * i + 3) << 24);
    }
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(mdec_impl::g_mdec.luma_quant[i], i);
        ASSERT_EQ(mdec_impl::g_mdec.chroma_quant[i], 64 + i);
    }
    // Without bit 0 only the luma table follows, and chroma copies it.
    mdec_write(DATA_PORT, 2u << 29);
    for (uint32_t i = 0; i < 16; ++i) {
        mdec_write(DATA_PORT, 0x09090909u);
    }
    EXPECT_EQ(mdec_impl::g_mdec.luma_quant[63], 9);
    EXPECT_EQ(mdec_impl::g_mdec.chroma_quant[0], 9);
    EXPECT_EQ(mdec_read(CONTROL_PORT) & 1u << 29, 0u);
}

TEST_F(Mdec, ScaleCommandStoresTheMatrixTransposedAndDividedBy8)
{
    std::vector<uint16_t> table(64);
    for (int i = 0; i < 64; ++i) {
        table[i] = static_cast<uint16_t>(i * 16 - 9);  // i = 0 gives -9, which shifts to -2
    }
    send_scale(table.data());
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(mdec_impl::g_mdec.scale[8 * (i % 8) + i / 8], static_cast<int16_t>(table[i]) >> 3) << i;
    }
}

// ---------------------------------------------------------------------------------------------
// Run-length blocks.

struct BlockCase {
    const char* name;
    std::vector<uint16_t> in;
    uint8_t quant0;       // quant[0]
    uint8_t quant_ac;     // quant[1..63]
    std::vector<std::pair<int, int>> coefs;  // coefficient index, value; every other one is 0
    uint32_t cursor;      // halfwords consumed
};

TEST(MdecBlock, RunLengthDecodeCases)
{
    const int zz1 = 8, zz11 = 11, zz63 = 63;  // zigzag positions 1, 11 and 63 in the transposed order
    const BlockCase cases[] = {
        {"DC 0x0401 with quant 2", {0x0401, FILL}, 2, 1, {{0, 24}}, 2},
        {"AC v=2 with quant x q_scale = 3", {0x0400, 0x0002, FILL}, 1, 3, {{zz1, -8}}, 3},
        {"DC quant 0 gives 32 v", {0x0005, FILL}, 0, 1, {{0, 160}}, 2},
        {"AC quant 0 gives 32 v", {0x0400, 0x03FD, FILL}, 1, 0, {{zz1, -96}}, 3},
        {"AC with q_scale 0 gives 32 v", {0x0000, 0x0003, FILL}, 1, 7, {{zz1, 96}}, 3},
        {"a run past 63 ends the block and is consumed",
         {0x0400, 10u << 10 | 1, 60u << 10 | 7, 0x0123},
         1,
         16,
         {{zz11, 24}},
         3},
        {"position 63 stops before a following fill word", {0x0000, 62u << 10 | 0x3FF, FILL}, 1, 1, {{zz63, -32}}, 2},
        {"fill words before the DC are skipped", {FILL, FILL, 0x0401, FILL}, 2, 1, {{0, 24}}, 4},
        {"fill words to the end leave the last as the DC", {FILL, FILL}, 1, 1, {{0, -8184}}, 2},
        {"the DC clamps to 16383", {0x01FF, FILL}, 255, 1, {{0, 16383}}, 2},
    };
    for (const BlockCase& c : cases) {
        uint8_t quant[64];
        std::memset(quant, c.quant_ac, sizeof quant);
        quant[0] = c.quant0;
        int16_t coef[64];
        uint32_t cursor = 0;
        mdec_impl::decode_block(c.in.data(), &cursor, static_cast<uint32_t>(c.in.size()), quant, coef);
        int16_t want[64] = {};
        for (auto [index, value] : c.coefs) {
            want[index] = static_cast<int16_t>(value);
        }
        EXPECT_EQ(cursor, c.cursor) << c.name;
        for (int i = 0; i < 64; ++i) {
            EXPECT_EQ(coef[i], want[i]) << c.name << ", coefficient " << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Output.

TEST_F(Mdec, GreyscaleFlatBlockWithTheConsoleMatrix)
{
    send_scale(kStandardScale);
    send_quant(1, 1);
    // DC v = 64, quant 1: 16 * 64 - 8 = 1016, which the matrix's first column (2896) brings to 8.
    decode(DEPTH_8, {64, FILL});
    EXPECT_EQ(read_output(), std::vector<uint8_t>(64, 128 + 8));
    decode(DEPTH_8, {64, FILL}, true);
    EXPECT_EQ(read_output(), std::vector<uint8_t>(64, 8));
    // At 4 bits two pixels share a byte, each as its value's top four bits: 136 gives 8, signed 8
    // gives 0. A block is 32 bytes.
    decode(DEPTH_4, {64, FILL, 64, FILL});
    EXPECT_EQ(debug_state().output_size, 64u);
    EXPECT_EQ(debug_state().decode_macroblocks, 2u);
    EXPECT_EQ(read_output(), std::vector<uint8_t>(64, 0x88));
    decode(DEPTH_4, {64, FILL}, true);
    EXPECT_EQ(read_output(), std::vector<uint8_t>(32, 0x00));
}

// A DC and one AC coefficient make the pixels of each row differ: the 4-bit block packs the
// 8-bit block's pixels pairwise, the first of a pair in the low nibble.
TEST_F(Mdec, FourBitBlockPacksPixelPairsLowNibbleFirst)
{
    send_scale(kStandardScale);
    send_quant(1, 1);
    // DC 16 at quantiser scale 4, -64 at zigzag position 1, a zero at position 2 to fill the word.
    const std::vector<uint16_t> block = {4u << 10 | 16, 0x3C0, 0, FILL};
    for (bool is_signed : {false, true}) {
        decode(DEPTH_8, block, is_signed);
        const std::vector<uint8_t> bytes = read_output();
        decode(DEPTH_4, block, is_signed);
        const std::vector<uint8_t> packed = read_output();
        ASSERT_EQ(bytes.size(), 64u);
        ASSERT_EQ(packed.size(), 32u);
        int pairs_that_differ = 0;
        for (int i = 0; i < 32; ++i) {
            EXPECT_EQ(packed[i], (bytes[2 * i] >> 4) | (bytes[2 * i + 1] & 0xF0)) << "pixels " << 2 * i << ", " << 2 * i + 1;
            pairs_that_differ += (bytes[2 * i] >> 4) != (bytes[2 * i + 1] >> 4);
        }
        EXPECT_GE(pairs_that_differ, 8) << "signed " << is_signed;
    }
}

struct ZeroPixelCase {
    uint32_t depth;
    bool is_signed;
    bool bit15;
    std::vector<uint8_t> pixel;  // one pixel's bytes, the same for all 256
};

TEST_F(Mdec, AllZeroMacroblockInEveryColourForm)
{
    const ZeroPixelCase cases[] = {
        {DEPTH_24, false, false, {0x80, 0x80, 0x80}},
        {DEPTH_24, true, false, {0x00, 0x00, 0x00}},
        {DEPTH_15, false, false, {0x10, 0x42}},
        {DEPTH_15, true, false, {0x00, 0x00}},
        {DEPTH_15, false, true, {0x10, 0xC2}},
    };
    for (const ZeroPixelCase& c : cases) {
        decode(c.depth, dc_blocks(6), c.is_signed, c.bit15);
        std::vector<uint8_t> want;
        for (int i = 0; i < 256; ++i) {
            want.insert(want.end(), c.pixel.begin(), c.pixel.end());
        }
        EXPECT_EQ(read_output(), want) << "depth " << c.depth << " signed " << c.is_signed << " bit15 " << c.bit15;
    }
}

// A macroblock whose six blocks differ and change along every row and column: each 15-bit pixel
// is the 24-bit pixel at the same place in five bits per component, so every pixel of either half
// must come from its own block, column and chroma pair.
TEST_F(Mdec, FifteenBitMacroblockIsTheTwentyFourBitOneInFewerBits)
{
    send_scale(kStandardScale);
    send_quant(1, 1);
    std::vector<uint16_t> stream;
    const int dcs[6] = {-12, 20, -60, 25, -5, 50};  // Cr, Cb, then the four luma blocks
    for (int b = 0; b < 6; ++b) {
        const auto ten_bits = [](int v) { return static_cast<uint16_t>(v & 0x3FF); };
        // DC with quantiser scale 8, then the first two AC terms (one per direction) at run 0.
        stream.insert(stream.end(), {static_cast<uint16_t>(8 << 10 | ten_bits(dcs[b])), ten_bits(24 + 7 * b),
                                     ten_bits(-30 + 11 * b), FILL});
    }
    decode(DEPTH_24, stream);
    const std::vector<uint8_t> rgb24 = read_output();
    decode(DEPTH_15, stream);
    const std::vector<uint8_t> rgb15 = read_output();
    ASSERT_EQ(rgb24.size(), 768u);
    ASSERT_EQ(rgb15.size(), 512u);

    std::set<uint32_t> right_half_first_row;  // it varies, or the check would have no teeth
    for (int i = 0; i < 256; ++i) {
        const uint8_t* px = &rgb24[3 * i];
        const uint16_t want = mdec_impl::rgb15(px, 0, 0);
        const uint16_t got = static_cast<uint16_t>(rgb15[2 * i] | rgb15[2 * i + 1] << 8);
        EXPECT_EQ(got, want) << "pixel " << i % 16 << ", " << i / 16;
        if (i >= 8 && i < 16) {
            right_half_first_row.insert(uint32_t{px[0]} << 16 | px[1] << 8 | px[2]);
        }
    }
    EXPECT_GE(right_half_first_row.size(), 6u);
}

TEST(MdecColour, PixelFormulaEdges)
{
    struct Case {
        int y, cr, cb;
        uint8_t rgb[3];
    };
    const Case cases[] = {
        {0, 0, 0, {128, 128, 128}},
        {127, 127, 0, {0, 164, 255}},       // red 127 + 178 wraps in nine bits to -207: clamped to 0
        {-128, -128, -128, {255, 136, 255}},  // red -128 - 179 wraps the other way, to 205
        {0, 0, 127, {128, 84, 255}},
        {0, 64, -64, {218, 104, 15}},
    };
    for (const Case& c : cases) {
        uint8_t rgb[3];
        mdec_impl::ycbcr_to_rgb(c.y, c.cr, c.cb, rgb);
        EXPECT_EQ(rgb[0], c.rgb[0]) << c.y << " " << c.cr << " " << c.cb;
        EXPECT_EQ(rgb[1], c.rgb[1]) << c.y << " " << c.cr << " " << c.cb;
        EXPECT_EQ(rgb[2], c.rgb[2]) << c.y << " " << c.cr << " " << c.cb;
        // The fast row converter gives the same bytes in both forms.
        const int8_t y8[8] = {static_cast<int8_t>(c.y), 0, 0, 0, 0, 0, 0, 0};
        const int8_t cr4[4] = {static_cast<int8_t>(c.cr), 0, 0, 0};
        const int8_t cb4[4] = {static_cast<int8_t>(c.cb), 0, 0, 0};
        for (uint8_t is_signed : {0, 1}) {
            uint8_t row[24];
            mdec_impl::kMdecFast.rgb24_row8(y8, cr4, cb4, is_signed, row);
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(row[k], c.rgb[k] ^ (is_signed ? 0x80 : 0));
            }
        }
    }
}

TEST(MdecColour, FifteenBitComponentsSaturateAndFlip)
{
    struct Case {
        uint8_t rgb[3];
        uint8_t is_signed, bit15;
        uint16_t want;
    };
    const Case cases[] = {
        {{128, 128, 128}, 0, 0, 0x4210},
        {{128, 128, 128}, 1, 0, 0x0000},
        {{252, 0, 0}, 0, 0, 0x001F},  // 252..255 give 31 without carrying into green
        {{255, 0, 0}, 0, 0, 0x001F},
        {{0, 253, 0}, 0, 0, 0x03E0},
        {{0, 0, 254}, 0, 1, 0xFC00},
        {{243, 244, 251}, 0, 0, 0x7FFE},  // (243 + 4) >> 3 = 30; 244 and 251 round up to 31
        {{0, 0, 0}, 1, 1, 0xC210},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mdec_impl::rgb15(c.rgb, c.is_signed, c.bit15), c.want)
            << int(c.rgb[0]) << " " << int(c.rgb[1]) << " " << int(c.rgb[2]);
    }
}

TEST_F(Mdec, StopReasonTellsWhereTheInputEnded)
{
    for (int blocks = 1; blocks <= 6; ++blocks) {
        const uint64_t cycle = psx_cycle_count += 10 * 338688;
        ASSERT_FALSE(mdec_recently_active(0));
        decode(DEPTH_24, dc_blocks(blocks));
        const MdecDebugState s = debug_state();
        EXPECT_EQ(s.decode_stop_reason, blocks == 6 ? 1u : 2u + static_cast<uint32_t>(blocks)) << blocks;
        EXPECT_EQ(s.decode_blocks, static_cast<uint32_t>(blocks));
        EXPECT_EQ(s.decode_input_pos, 2u * blocks);
        EXPECT_EQ(s.decode_macroblocks, blocks == 6 ? 1u : 0u);
        EXPECT_EQ(read_output().size(), blocks == 6 ? 768u : 0u) << "a partial macroblock yields nothing";
        EXPECT_EQ(mdec_impl::mdec_last_color_decode_cycle, cycle) << "every colour decode is stamped";
    }
}

TEST_F(Mdec, RecentlyActiveWindowAndAge)
{
    EXPECT_FALSE(mdec_recently_active(1000)) << "never is never recent";
    EXPECT_EQ(mdec_color_age_cycles(), -1);
    decode(DEPTH_8, dc_blocks(1));
    EXPECT_FALSE(mdec_recently_active(1000)) << "greyscale decodes are not stamped";
    decode(DEPTH_15, dc_blocks(6));
    psx_cycle_count += 2 * 338688 + 169344;
    EXPECT_TRUE(mdec_recently_active(2));
    EXPECT_FALSE(mdec_recently_active(1));
    EXPECT_EQ(mdec_color_age_cycles(), 2 * 338688 + 169344);
    psx_cycle_count += 1;
    EXPECT_FALSE(mdec_recently_active(2));
}

TEST_F(Mdec, ReadingPastTheOutputCountsUnderflows)
{
    decode(DEPTH_8, dc_blocks(1));
    EXPECT_EQ(read_output().size(), 64u);
    EXPECT_EQ(mdec_read(DATA_PORT), 0u);
    const MdecDebugState s = debug_state();
    EXPECT_EQ(s.dma_read_underflows, 1u);
    EXPECT_EQ(s.dma_out_words, 17u);
    EXPECT_EQ(s.output_size, 0u);
    EXPECT_EQ(s.output_pos, 0u);
}

TEST_F(Mdec, ResetDiscardsTheCommandAndOutputButKeepsTables)
{
    send_quant(7, 9);
    decode(DEPTH_8, dc_blocks(1));
    mdec_write(DATA_PORT, decode_command(DEPTH_24, 40, true));
    mdec_write(DATA_PORT, 0x12345678u);
    mdec_write(CONTROL_PORT, 0x80000000u | 1u << 29);
    EXPECT_EQ(mdec_read(CONTROL_PORT), 0x8604FFFFu) << "DMA-out request stays off with nothing pending";
    const MdecDebugState s = debug_state();
    EXPECT_EQ(s.busy, 0u);
    EXPECT_EQ(s.enable_dma_out, 1u);
    EXPECT_EQ(s.output_size, 0u);
    EXPECT_EQ(mdec_impl::g_mdec.luma_quant[5], 7);
    EXPECT_EQ(mdec_impl::g_mdec.chroma_quant[5], 9);
    EXPECT_EQ(mdec_get_decode_count(), 1u) << "the count survives a reset";
}

TEST_F(Mdec, PortCommandDiscardsUnreadOutput)
{
    decode(DEPTH_8, dc_blocks(2));
    (void)mdec_read(DATA_PORT);
    decode(DEPTH_8, dc_blocks(1));
    EXPECT_EQ(read_output().size(), 64u);
}

}  // namespace
