/*
 * Feeds command words to the GP0 decoder and checks what comes out: pixels in VRAM, words read
 * back, decoder state and the calls a recording backend receives. Most cases send a header or
 * command, then data words, and expect the decoder to be idle again once the last word or a
 * terminator arrives. Decoder state, VRAM, backend pointer and recording vectors are shared
 * globals, so the fixture resets them before each of its tests. The opcode length table is checked
 * without the fixture.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gpu/gpu_internal.h"
#include "gpu/gpu_vram_dirty.h"
#include "interp/dirty_ram_interp.h"
#include "tests/gpu/gp0/gp0_test_util.h"

using gpu_impl::g_gpu;

namespace {

// Polylines here also end on 0x50005000 and 0x5A5A5A5A; all three words have 5 as the top digit of
// both half-words.
constexpr uint32_t TERMINATOR = 0x55555555;

class Gp0Stream : public ::testing::Test {
protected:
    // The recorder goes in first because a reset hands VRAM to the current backend; the vectors
    // are emptied last so that nothing recorded during the reset counts.
    void SetUp() override
    {
        use_recording_backend();
        gpu_reset_state(1);
        g_drawn.clear();
        g_transferred.clear();
        g_xlate_uploads.clear();
    }
    // The backend pointer outlives the fixture, so later tests would otherwise keep drawing into
    // the recorder.
    void TearDown() override { g_b = &SW_BACKEND; }

    // Sends only the three header words, which leaves the decoder waiting for ceil(w * h / 2) data
    // words.
    static void upload_header(int x, int y, int w, int h) { gp0({0xA0000000, xy(x, y), xy(w, h)}); }
};

// Three pixels need two words, low half first. The spare 0xDEAD is dropped, so (13, 5) stays 0,
// and the upload is reported only after the second word.
TEST_F(Gp0Stream, OddUploadIgnoresTheLastHalfWordAndCommits)
{
    upload_header(10, 5, 3, 1);
    gp0({0x22221111});
    EXPECT_EQ(g_gpu.gp0_state, gpu_impl::GP0_CPU_TO_VRAM);
    EXPECT_TRUE(g_xlate_uploads.empty());
    gp0({0xDEAD3333});

    EXPECT_EQ(pixel(10, 5), 0x1111);
    EXPECT_EQ(pixel(11, 5), 0x2222);
    EXPECT_EQ(pixel(12, 5), 0x3333);
    EXPECT_EQ(pixel(13, 5), 0);
    EXPECT_EQ(g_gpu.gp0_state, gpu_impl::GP0_IDLE);
    EXPECT_EQ(g_transferred, (std::vector<std::vector<uint16_t>>{{0x1111, 0x2222, 0x3333}}));
    EXPECT_EQ(g_xlate_uploads, (std::vector<UploadRect>{{10, 5, 3, 1}}));
}

// Coordinates wrap per pixel at 1024 and 512: the third pixel of the first row has x = 1024 and
// lands at 0, and the second row has y = 512 and lands at 0.
TEST_F(Gp0Stream, UploadWrapsAtTheRightAndBottomEdges)
{
    upload_header(1022, 511, 4, 2);
    gp0({0x00020001, 0x00040003, 0x00060005, 0x00080007});
    const int expected[][3] = {{1022, 511, 1}, {1023, 511, 2}, {0, 511, 3}, {1, 511, 4},
                               {1022, 0, 5},   {1023, 0, 6},   {0, 0, 7},   {1, 0, 8}};
    for (const auto& e : expected) {
        EXPECT_EQ(pixel(e[0], e[1]), e[2]) << e[0] << "," << e[1];
    }
    // The backend receives the rectangle once, row by row with the stride of its width.
    EXPECT_EQ(g_transferred, (std::vector<std::vector<uint16_t>>{{1, 2, 3, 4, 5, 6, 7, 8}}));
    // The recorded rectangle keeps its unwrapped origin and size.
    EXPECT_EQ(g_drawn, (std::vector<Drawn>{{27, {1022, 511, 4, 2}, 0}}));
}

TEST_F(Gp0Stream, UploadSizesOfZeroMeanTheWholeVram)
{
    upload_header(0, 0, 0, 0);
    EXPECT_EQ(g_gpu.vram_write_w, 1024);
    EXPECT_EQ(g_gpu.vram_write_h, 512);
    // The counter is in words of two pixels, so it starts at 262144.
    EXPECT_EQ(g_gpu.vram_write_remaining, 1024u * 512 / 2);
}

// Setting ORs 0x8000 into what is written (0x0AAA becomes 0x8AAA); checking skips pixels whose old
// VRAM value has that bit, here only 0x8001 at x = 1.
TEST_F(Gp0Stream, MaskBitsOnUploadedPixels)
{
    struct Case {
        int set, check;
        uint16_t expect[4];
    };
    const Case cases[] = {
        {0, 1, {0x0AAA, 0x8001, 0x0CCC, 0x0DDD}},  // the protected pixel keeps its value
        {1, 0, {0x8AAA, 0x8BBB, 0x8CCC, 0x8DDD}},
        {1, 1, {0x8AAA, 0x8001, 0x8CCC, 0x8DDD}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set * 2 + c.check);
        // Without this clear, the third case would find 0x8AAA, 0x8CCC and 0x8DDD left by the
        // second and could pass without writing anything.
        gpu_reset_state(1);
        set_pixel(1, 0, 0x8001);
        g_gpu.set_mask_bit = c.set;
        g_gpu.check_mask_bit = c.check;
        upload_header(0, 0, 4, 1);
        gp0({0x0BBB0AAA, 0x0DDD0CCC});
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(pixel(x, 0), c.expect[x]) << x;
        }
    }
}

// While pixels are due, words are not looked at as opcodes: 0xF0000000 would end the process if
// the decoder were idle. Four pixels take exactly these two words.
TEST_F(Gp0Stream, AnOpenUploadTakesEveryWordAsPixels)
{
    upload_header(0, 0, 2, 2);
    gp0({0xF0000000, 0x55555555});  // neither the fatal opcode nor a terminator here
    EXPECT_EQ(pixel(1, 0), 0xF000);
    EXPECT_EQ(pixel(0, 1), 0x5555);
    EXPECT_EQ(g_gpu.gp0_state, gpu_impl::GP0_IDLE);
}

// One word fills two one-pixel rows, 300 and 301, hence a count of 2. Tracking is global, so it is
// switched off again at the end.
TEST_F(Gp0Stream, UploadedRowsAreMarkedDirtyWhileTracking)
{
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    upload_header(0, 300, 1, 2);
    gp0({0x00020001});
    EXPECT_EQ(gpu_vram_dirty_row_count(), 2u);
    gpu_vram_dirty_set_tracking(0);
}

// The unused upper half reads as 0, not as the neighbour 0x5678, and a read after the end repeats
// the last word.
TEST_F(Gp0Stream, DownloadOfOnePixelEndsAndLatches)
{
    set_pixel(7, 3, 0x1234);
    set_pixel(8, 3, 0x5678);
    gp0({0xC0000000, xy(7, 3), xy(1, 1)});
    EXPECT_EQ(gpu_read_gpuread(), 0x00001234u);
    EXPECT_EQ(g_gpu.vram_read_active, 0u);
    EXPECT_EQ(gpu_read_gpuread(), 0x00001234u);
}

// Six pixels make three words, each pairing x = 1023 (low half) with the wrapped x = 0 (high
// half); (0, 11) was never set, so the last word is 0x00005555.
TEST_F(Gp0Stream, DownloadPacksTwoPixelsAndWraps)
{
    set_pixel(1023, 9, 0x1111);
    set_pixel(0, 9, 0x2222);
    set_pixel(1023, 10, 0x3333);
    set_pixel(0, 10, 0x4444);
    set_pixel(1023, 11, 0x5555);
    EXPECT_EQ(gpu_read_gpuread(), 0u);  // nothing latched since reset
    gp0({0xC0000000, xy(1023, 9), xy(2, 3)});
    EXPECT_EQ(gpu_read_gpuread(), 0x22221111u);
    EXPECT_EQ(gpu_read_gpuread(), 0x44443333u);
    EXPECT_EQ(gpu_read_gpuread(), 0x00005555u);
    EXPECT_EQ(gpu_read_gpuread(), 0x00005555u);
}

// The offset (5, -3) is added to each vertex, so (-1, 20) becomes (4, 17). The first event holds
// the opcode's semi-transparency flag and the current mode, and comes once for the whole polyline.
TEST_F(Gp0Stream, MonochromePolylineFollowsItsVertices)
{
    g_gpu.semi_transparency = 2;
    g_gpu.draw_offset_x = 5;
    g_gpu.draw_offset_y = -3;
    gp0({0x4AFFFFFF, xy(0, 0), xy(10, 0), xy(-1, 20), TERMINATOR});
    EXPECT_EQ(g_gpu.gp0_state, gpu_impl::GP0_IDLE);
    const std::vector<Drawn> expected = {
        {6, {1, 2}, 0},
        {21, {5, -3, 15, -3, 0x7FFF}, 0},
        {21, {15, -3, 4, 17, 0x7FFF}, 0},
    };
    EXPECT_EQ(g_drawn, expected);
}

// Extents of 1024 across or 512 down are already too long. The skipped segment still moves the
// current point to (512, 0), where the drawn one begins.
TEST_F(Gp0Stream, OverlongSegmentIsSkippedButStartsTheNext)
{
    gp0({0x48000000, xy(-512, 0), xy(512, 0), xy(512, 10), xy(512, -502), 0x50005000});
    const std::vector<Drawn> expected = {
        {6, {0, 0}, 0},
        {21, {512, 0, 512, 10, 0}, 0},  // 1024 wide before it: skipped; 512 tall after it: skipped
    };
    EXPECT_EQ(g_drawn, expected);
}

// After the first vertex the words alternate colour and vertex, and both slots are tested for the
// end. In the vertex slot case the colour 0x00FFFFFF has been taken but has no vertex, so it draws
// nothing.
TEST_F(Gp0Stream, ShadedPolylineEndsAtATerminatorInEitherPosition)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        std::vector<Drawn> drawn;
    };
    const Case cases[] = {
        {"colour slot",
         {0x580000FF, xy(1, 2), 0x0000FF00, xy(3, 4), TERMINATOR},
         {{6, {0, 0}, 0}, {22, {1, 2, 0x001F, 3, 4, 0x03E0}, 0}}},
        {"vertex slot",
         {0x580000FF, xy(1, 2), 0x00FF0000, xy(3, 4), 0x00FFFFFF, 0x5A5A5A5A},
         {{6, {0, 0}, 0}, {22, {1, 2, 0x001F, 3, 4, 0x7C00}, 0}}},
        {"right after the first vertex", {0x580000FF, xy(1, 2), 0x50005000}, {{6, {0, 0}, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_drawn.clear();
        for (uint32_t w : c.words) {
            gpu_write_gp0(w);
        }
        EXPECT_EQ(g_drawn, c.drawn);
        EXPECT_EQ(g_gpu.gp0_state, gpu_impl::GP0_IDLE);
    }
}

// Colours drop to 5 bits per channel with red lowest: 0x1F >> 3 gives 0x0003, green 8 gives 1 << 5
// = 0x0020, blue 8 gives 1 << 10 = 0x0400. The 0x0020 ends one segment and starts the next.
TEST_F(Gp0Stream, ShadedPolylineCarriesEachColourToTheNextSegment)
{
    gp0({0x5A00001F, xy(0, 0), 0x00000800, xy(10, 0), 0x00080000, xy(10, 10), TERMINATOR});
    const std::vector<Drawn> expected = {
        {6, {1, 0}, 0},
        {22, {0, 0, 0x0003, 10, 0, 0x0020}, 0},
        {22, {10, 0, 0x0020, 10, 10, 0x0400}, 0},
    };
    EXPECT_EQ(g_drawn, expected);
}

TEST_F(Gp0Stream, RunsAsTheGpuExecutionPhaseAndPutsTheOldOneBack)
{
    g_exec_phase = static_cast<int32_t>(ExecPhase::Compiled);
    gp0({0x48000000, xy(0, 0), xy(1, 1), TERMINATOR});
    // Entry 0 is the semi-transparency event and entry 1 the line; the assertion guards that
    // index.
    ASSERT_EQ(g_drawn.size(), 2u);
    EXPECT_EQ(g_drawn[1].exec_phase, static_cast<int32_t>(ExecPhase::GpuGp0));
    EXPECT_EQ(g_exec_phase, static_cast<int32_t>(ExecPhase::Compiled));
    g_exec_phase = 0;
}

// The address is set before each word, yet 0x1004 to 0x100C must not replace the opcode word's
// 0x1000. The word count remains readable after the command has run.
TEST_F(Gp0Stream, CommandTakesTheSourceAddressOfItsFirstWord)
{
    gpu_set_gp0_source(0x1000);
    gpu_write_gp0(0x20000000);
    for (uint32_t a = 0x1004; a < 0x1010; a += 4) {
        gpu_set_gp0_source(a);
        gpu_write_gp0(0);
    }
    EXPECT_EQ(g_gpu.gp0_cmd_source_addr, 0x1000u);
    EXPECT_EQ(g_gpu.gp0_words_collected, 4u);
    EXPECT_EQ(g_gpu.gp0_state, gpu_impl::GP0_IDLE);
}

// -1 marks polylines, whose length depends on a terminator, and 0 marks opcodes that are unknown.
// For 0xA0 to 0xDF only the header is counted, not the pixels.
TEST(Gp0WordCounts, ByOpcode)
{
    struct Range {
        int first, last, words;
    };
    const Range table[] = {
        {0x00, 0x01, 1},  {0x02, 0x02, 3},  {0x03, 0x1F, 1},  {0x20, 0x23, 4},  {0x24, 0x27, 7},
        {0x28, 0x2B, 5},  {0x2C, 0x2F, 9},  {0x30, 0x33, 6},  {0x34, 0x37, 9},  {0x38, 0x3B, 8},
        {0x3C, 0x3F, 12}, {0x40, 0x47, 3},  {0x48, 0x4F, -1}, {0x50, 0x57, 4},  {0x58, 0x5F, -1},
        {0x60, 0x63, 3},  {0x64, 0x67, 4},  {0x68, 0x6B, 2},  {0x6C, 0x6F, 3},  {0x70, 0x73, 2},
        {0x74, 0x77, 3},  {0x78, 0x7B, 2},  {0x7C, 0x7F, 3},  {0x80, 0x9F, 4},  {0xA0, 0xBF, 3},
        {0xC0, 0xDF, 3},  {0xE0, 0xEF, 1},  {0xF0, 0xFE, 0},  {0xFF, 0xFF, 1},
    };
    int covered = 0;
    for (const Range& r : table) {
        // The counter is an int because a uint8_t would wrap after 0xFF and the last range would
        // never end.
        for (int op = r.first; op <= r.last; ++op, ++covered) {
            EXPECT_EQ(gp0_command_word_count(uint8_t(op)), r.words) << std::hex << op;
        }
    }
    EXPECT_EQ(covered, 256);
}

// The upload that follows shows that the decoder swallowed no further word.
TEST_F(Gp0Stream, OpcodeFFIsAOneWordNoOperation)
{
    gp0({0xFF123456});
    EXPECT_EQ(g_gpu.gp0_state, gpu_impl::GP0_IDLE);
    upload_header(0, 0, 2, 1);
    gp0({0x00020001});
    EXPECT_EQ(pixel(1, 0), 2);
}

// Each write runs in a child process, so the exit leaves this one alive. The pattern is a regular
// expression, hence the escaped parentheses.
TEST_F(Gp0Stream, UnknownOpcodesStopTheEmulation)
{
    EXPECT_EXIT(gpu_write_gp0(0xF0000000), ::testing::ExitedWithCode(1),
                "GPU GP0 unknown command 0xF0 \\(word 0xF0000000\\)");
    EXPECT_EXIT(gpu_write_gp0(0xFE00ABCD), ::testing::ExitedWithCode(1),
                "GPU GP0 unknown command 0xFE \\(word 0xFE00ABCD\\)");
}

TEST_F(Gp0Stream, ResetKeepsOrClearsVramAndHandsItToTheBackend)
{
    set_pixel(3, 3, 0x7777);
    // Nulled first, so that a match below proves this very reset passed the pointer on.
    g_init_vram = nullptr;
    gpu_reset_state(0);
    EXPECT_EQ(pixel(3, 3), 0x7777);
    EXPECT_EQ(g_init_vram, gpu_get_vram());

    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    gpu_reset_state(1);
    EXPECT_EQ(pixel(3, 3), 0);
    // Clearing VRAM counts as a change to all 512 rows.
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
    gpu_vram_dirty_set_tracking(0);

    EXPECT_EQ(g_gpu.gp0_next_source_addr, GPU_SOURCE_UNKNOWN);
    EXPECT_EQ(g_gpu.gp0_cmd_source_addr, GPU_SOURCE_UNKNOWN);
    EXPECT_EQ(g_gpu.display_disabled, 1);
    EXPECT_EQ(g_gpu.h_display_x1, 0x200);
    EXPECT_EQ(g_gpu.h_display_x2, 0xC00);
    EXPECT_EQ(g_gpu.v_display_y1, 16);
    EXPECT_EQ(g_gpu.v_display_y2, 256);
    EXPECT_EQ(gpu_get_vram_bytes(), 1048576u);
    EXPECT_EQ(gpu_get_vram_ptr(), gpu_get_vram());
}

// Of the eight data words a 4x4 upload needs, one is sent. If the upload survived the reset, the
// next header would be stored as pixels and (100, 0) would stay 0.
TEST_F(Gp0Stream, ResetAbandonsAnOpenUpload)
{
    upload_header(0, 0, 4, 4);
    gp0({0x00010001});
    gpu_reset_state(0);
    gp0({0xA0000000, xy(100, 0), xy(2, 1), 0x00090008});
    EXPECT_EQ(pixel(100, 0), 8);
    EXPECT_EQ(pixel(101, 0), 9);
}

}  // namespace
