// The GPU's register block: size, layout, round trips through half-finished commands and
// transfers, and refusal of blocks that do not fit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"

using gpu_impl::g_gpu;

namespace {

// Checks that the GPU registers can be saved as a 288-byte block, restored, and refused when
// malformed. The fixture points g_b at a software renderer whose line and state functions are
// replaced by recorders, so what the renderer is told can be compared as rows in s_calls. VRAM is
// not in the block, so tests that go on drawing after a restore copy it separately. Field values
// are forged by patching the block at fixed byte offsets. The final test switches to the real
// renderer, since it needs blended pixels.
std::vector<std::vector<int>> s_calls;  // what the backend was told: kind first

RenderBackend recording_table()
{
    // Functions not replaced below keep the software behaviour, while the replaced line functions
    // record their arguments and draw nothing.
    RenderBackend t = SW_BACKEND;
    t.name = "recording";
    t.draw_line = [](int x0, int y0, int x1, int y1, uint16_t c) { s_calls.push_back({21, x0, y0, x1, y1, c}); };
    t.draw_shaded_line = [](int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
        s_calls.push_back({22, x0, y0, c0, x1, y1, c1});
    };
    t.set_draw_area = [](int x1, int y1, int x2, int y2) { s_calls.push_back({35, x1, y1, x2, y2}); };
    t.set_draw_offset = [](int x, int y) { s_calls.push_back({37, x, y}); };
    t.set_mask_bits = [](int set, int check) { s_calls.push_back({7, set, check}); };
    t.set_texture_window = [](uint32_t w) { s_calls.push_back({8, int(w)}); };
    return t;
}
const RenderBackend s_recording = recording_table();

std::vector<uint8_t> snapshot()
{
    std::vector<uint8_t> b(gpu_snapshot_bytes());
    EXPECT_EQ(gpu_snapshot_write(b.data()), 1);
    return b;
}

std::vector<uint16_t> vram_copy() { return {gpu_get_vram(), gpu_get_vram() + GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT}; }

// The port keeps its state between words, so a list may stop in the middle of a command and a
// later call may carry on from there.
void send(const std::vector<uint32_t>& words)
{
    for (uint32_t w : words) {
        gpu_write_gp0(w);
    }
}

uint32_t get_u32(const std::vector<uint8_t>& b, size_t at)
{
    // Built byte by byte, so odd offsets such as 226 work and the host's byte order plays no part.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
    }
}
void put_u16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

class GpuSnapshot : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_b = &s_recording;
        gpu_reset_state(1);
        s_calls.clear();
    }
    void TearDown() override { g_b = &SW_BACKEND; }

    // A display set up the way a game would, so the block is not mostly zeros.
    static void some_display()
    {
        gpu_write_gp1(0x03000000);
        gpu_write_gp1(0x08000011);
        gpu_write_gp1(0x05000000 | 3u << 10 | 320);
        gpu_write_gp1(0x07000000 | 250u << 10 | 20);
        gpu_write_gp1(0x10000007);
    }
};

TEST_F(GpuSnapshot, SizeIsFixed)
{
    EXPECT_EQ(gpu_snapshot_bytes(), 288u);
    // A 3x2 rectangle at (4, 5) needs three data words; with one sent the transfer is under way,
    // and the size must not depend on that.
    send({0xA0000000, 0x00050004, 0x00020003, 0x11112222});
    EXPECT_EQ(gpu_snapshot_bytes(), 288u);
    EXPECT_EQ(gpu_cosim_snapshot_bytes(), 288u);
    EXPECT_EQ(gpu_snapshot_write(nullptr), 1);  // counting only
}

TEST_F(GpuSnapshot, PackedLittleEndianLayout)
{
    g_gpu.draw_offset_x = -1;
    g_gpu.polyline_prev_x = 0x01020304;
    g_gpu.polyline_color = 0xBEEF;
    g_gpu.s_d24_prev_disp_h = 224;
    send({0xA0000000, 0x00060005});  // a header half collected
    const std::vector<uint8_t> b = snapshot();
    EXPECT_EQ(get_u32(b, 64), 0xFFFFFFFFu);
    EXPECT_EQ(get_u32(b, 96), 1u);   // display disabled after the reset
    EXPECT_EQ(get_u32(b, 124), 0xC00u);
    EXPECT_EQ(get_u32(b, 140), uint32_t(gpu_impl::GP0_COLLECTING));
    EXPECT_EQ(get_u32(b, 144), 0xA0000000u);
    EXPECT_EQ(get_u32(b, 148), 0x00060005u);
    EXPECT_EQ(get_u32(b, 208), 2u);
    EXPECT_EQ(get_u32(b, 212), 3u);
    EXPECT_EQ(b[224] | b[225] << 8, 0xBEEF);
    EXPECT_EQ(get_u32(b, 226), 0x01020304u);  // unaligned after the u16
    EXPECT_EQ(get_u32(b, 284), 224u);

    std::vector<uint8_t> cosim(gpu_cosim_snapshot_bytes());
    ASSERT_EQ(gpu_cosim_snapshot_write(cosim.data()), 1);
    EXPECT_EQ(cosim, b);
}

// Saved part-way, restored into a GPU that has moved on, and continued with the same words: the
// outcome is that of the run that was never interrupted.
TEST_F(GpuSnapshot, RestoreContinuesInterruptedWork)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> before, after;
    };
    // Each cut falls in a different state: inside a header, between pixels, between vertices,
    // after a colour whose vertex is still to come, and inside a read-back header. The 3x3 upload
    // has nine pixels in five words and gets four in all, so there even the end state is
    // unfinished and is compared as such.
    const Case cases[] = {
        {"upload header", {0xA0000000, 0x00070005}, {0x00020003, 0x22221111, 0x44443333, 0x00006666}},
        {"upload pixels", {0xA0000000, 0x00070005, 0x00030003, 0x22221111}, {0x44443333, 0x66665555, 0x8888777}},
        {"mono polyline", {0x48FF0000, 0x00100010, 0x00200030}, {0x00400010, 0x55555555}},
        {"shaded polyline", {0x58FF0000, 0x00100010, 0x0000FF00}, {0x00200030, 0x000000FF, 0x00400010, 0x50005000}},
        {"read-back", {0xA0000000, 0x00020002, 0x00010004, 0x22221111, 0x44443333, 0xC0000000, 0x00020002},
         {0x00010004}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gpu_reset_state(1);
        some_display();
        send(c.before);
        const std::vector<uint8_t> saved = snapshot();
        const std::vector<uint16_t> saved_vram = vram_copy();
        s_calls.clear();
        send(c.after);
        // The reads come before the end snapshot because they advance a read-back, and the second
        // run reads at the same point. For the 4x1 read-back the two words are its four pixels.
        const uint32_t read_a = gpu_read_gpuread(), read_b = gpu_read_gpuread();
        const std::vector<uint8_t> end = snapshot();
        const std::vector<uint16_t> end_vram = vram_copy();
        const auto calls = s_calls;

        // Elsewhere: another reset, another command under way.
        gpu_reset_state(1);
        // A 16x16 upload with one word delivered leaves other coordinates, counts and port state
        // behind, so a field the restore missed would upset the comparison.
        send({0xA0000000, 0x01000100, 0x00100010, 0x12345678});
        gpu_write_gp1(0x08000003);
        std::memcpy(gpu_get_vram(), saved_vram.data(), GPU_VRAM_BYTES);
        ASSERT_EQ(gpu_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
        // Restoring reports the drawing state to the backend; those calls are not part of the
        // uninterrupted run and are dropped.
        s_calls.clear();
        send(c.after);
        EXPECT_EQ(gpu_read_gpuread(), read_a);
        EXPECT_EQ(gpu_read_gpuread(), read_b);
        EXPECT_EQ(snapshot(), end);
        // Compared as a bool so that a mismatch does not print the whole of VRAM.
        EXPECT_TRUE(vram_copy() == end_vram);
        EXPECT_EQ(s_calls, calls);
    }
}

TEST_F(GpuSnapshot, RestorePushesTheDrawingStateToTheBackend)
{
    std::vector<uint8_t> b = snapshot();
    // Offsets 48 to 60 hold the draw area's left, top, right and bottom, 64 and 68 the signed
    // drawing offset, 32 the set-mask flag and 28 the texture window.
    put_u32(b, 48, 10);
    put_u32(b, 52, 20);
    put_u32(b, 56, 300);
    put_u32(b, 60, 200);
    put_u32(b, 64, uint32_t(-5));
    put_u32(b, 68, 7);
    put_u32(b, 32, 1);
    put_u32(b, 28, 0xABCDE);
    ASSERT_EQ(gpu_snapshot_read(b.data(), uint32_t(b.size())), 1);
    EXPECT_EQ(s_calls, (std::vector<std::vector<int>>{{35, 10, 20, 300, 200}, {37, -5, 7}, {7, 1, 0}, {8, 0xABCDE}}));
}

TEST_F(GpuSnapshot, WrongSizeOrMissingBufferChangesNothing)
{
    some_display();
    send({0xA0000000, 0x00070005});
    const std::vector<uint8_t> before = snapshot();
    std::vector<uint8_t> other(300, 0);
    for (uint32_t size : {287u, 289u, 0u}) {
        EXPECT_EQ(gpu_snapshot_read(other.data(), size), 0) << size;
    }
    EXPECT_EQ(gpu_snapshot_read(nullptr, 288), 0);
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(s_calls.empty());
}

// Each of these would let the next word reach past the command buffer or a transfer run past VRAM
// (or simply cannot come from a live GPU); the whole block is refused.
TEST_F(GpuSnapshot, ImpossibleFieldsAreRefusedWhole)
{
    some_display();
    // One word of a 3x3 upload is delivered and four of five are left, so the upload fields hold
    // live values and each forged one below is judged in context.
    send({0xA0000000, 0x00070005, 0x00030003, 0x22221111});
    const std::vector<uint8_t> good = snapshot();
    struct Case {
        const char* name;
        size_t at;
        uint32_t value;
        int width;
    };
    // Several values sit one past a limit: the command buffer has 16 words, a 3-pixel row has
    // columns 0 to 2, the rectangle takes 5 words in all, the hold is at most 3 and the upload
    // edge at most 1024. The 16-bit fields are patched with two bytes, since four would damage the
    // neighbour and could cause the refusal by themselves.
    const Case cases[] = {
        {"state", 140, 5, 4},
        {"words needed", 212, 17, 4},
        {"collected past needed", 208, 4, 4},
        {"texture page x", 0, 16, 4},
        {"draw area right", 56, 1024, 4},
        {"draw offset", 64, 1024, 4},
        {"texture window", 28, 1u << 20, 4},
        {"display y", 116, 512, 4},
        {"upload width 0", 248, 0, 2},
        {"upload height", 250, 513, 2},
        {"upload column", 252, 3, 2},
        {"upload x", 244, 1024, 2},
        {"upload words left", 256, 0, 4},
        {"upload words beyond the rectangle", 256, 6, 4},
        {"read active", 260, 2, 4},
        {"polyline step", 240, 3, 4},
        {"polyline vertex", 226, 0x7FFFFFFF, 4},
        {"24-bit hold", 280, 4, 4},
        {"24-bit edge", 276, 1025, 4},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = good;
        if (c.width == 4) {
            put_u32(bad, c.at, c.value);
        } else {
            put_u16(bad, c.at, uint16_t(c.value));
        }
        EXPECT_EQ(gpu_snapshot_read(bad.data(), uint32_t(bad.size())), 0) << c.name;
        // The GPU still matches the block taken before, so the forged value was not applied ahead
        // of the check that failed.
        EXPECT_EQ(snapshot(), good) << c.name;
    }
    // A collecting command needs at least its first word.
    gpu_reset_state(1);
    send({0xA0000000});
    std::vector<uint8_t> bad = snapshot();
    put_u32(bad, 208, 0);
    EXPECT_EQ(gpu_snapshot_read(bad.data(), uint32_t(bad.size())), 0);
    EXPECT_TRUE(s_calls.empty());
}

TEST_F(GpuSnapshot, TextDump)
{
    g_gpu.draw_offset_x = -1;
    g_gpu.polyline_color = 0x7FFF;
    // A value whose digits can be searched for: they must not turn up in the text.
    g_gpu.s_d24_prev_disp_h = 0x1234;
    send({0xA0000000, 0x00060005});
    std::vector<char> line(4096, 'x');
    gpu_cosim_dump(line.data(), uint32_t(line.size()));
    const std::string text(line.data());
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(" texpage_x 0 texpage_y 0 semi_transparency 0", 0), 0u) << text;
    EXPECT_NE(text.find(" draw_offset_x ffffffff draw_offset_y 0 "), std::string::npos);
    EXPECT_NE(text.find(" gp0_state 1 gp0_cmd_buf0 a0000000 gp0_cmd_buf1 00060005 gp0_cmd_buf2 00000000"),
              std::string::npos);
    EXPECT_NE(text.find(" gp0_cmd_buf15 00000000 gp0_words_collected 2 "), std::string::npos);
    EXPECT_NE(text.find(" polyline_color 7fff "), std::string::npos);
    EXPECT_NE(text.find(" gp0_next_source_addr ffffffff "), std::string::npos);
    EXPECT_EQ(text.find("1234"), std::string::npos);  // the 24-bit fields are not printed
    EXPECT_EQ(text.substr(text.size() - 17), " vram_read_row 0\n");

    std::vector<char> small(16, 'x');
    gpu_cosim_dump(small.data(), 16);
    EXPECT_EQ(std::string(small.data()), text.substr(0, 15));
    char none = 'x';
    gpu_cosim_dump(&none, 0);
    EXPECT_EQ(none, 'x');
    gpu_cosim_dump(nullptr, 100);
}

}  // namespace

namespace {

// y goes in the high half: snapshot_xy(40, 4) is 0x00040028.
uint32_t snapshot_xy(uint32_t x, uint32_t y) { return y << 16 | x; }

// A polyline blends by the state its command word set; a GPU restored in the middle of one never
// sees that word again, yet the rest of the line must blend as in the run that went on.
TEST_F(GpuSnapshot, SemiTransparentPolylineStillBlendsAfterARestore)
{
    // The recorder would draw no lines; here the pixels in VRAM are the evidence.
    g_b = &SW_BACKEND;
    const std::vector<uint32_t> setup = {
        0xE3000000,                                  // draw area from 0,0
        0xE4000000 | 100u << 10 | 100u,              // to 100,100
        0xE5000000,                                  // no drawing offset
        0xE1000000 | 1u << 5,                        // blending: background + foreground
        0x02404040, snapshot_xy(0, 0), snapshot_xy(64, 64),  // a grey background
    };
    // Command 4Ah is a semi-transparent polyline, here in red. The top edge is drawn before the
    // cut, the right and bottom edges after it.
    const std::vector<uint32_t> before = {0x4A0000F8, snapshot_xy(4, 4), snapshot_xy(40, 4)};
    const std::vector<uint32_t> after = {snapshot_xy(40, 40), snapshot_xy(4, 40), 0x55555555};

    gpu_reset_state(1);
    send(setup);
    send(before);
    send(after);
    const std::vector<uint16_t> uninterrupted = vram_copy();
    // (20, 40) lies on the bottom edge, drawn after the cut. Red adds 31 + 8 and is capped at 31;
    // green adds 0 + 8, because the grey 0x40 is 8 in five bits.
    const uint16_t blended = uninterrupted[40 * GPU_VRAM_WIDTH + 20];
    ASSERT_EQ(blended & 0x1F, 31);
    ASSERT_EQ(blended >> 5 & 0x1F, 8) << "the grey shows through the red";

    gpu_reset_state(1);
    send(setup);
    send(before);
    const std::vector<uint8_t> saved = snapshot();
    const std::vector<uint16_t> saved_vram = vram_copy();

    // Elsewhere: an opaque line leaves the renderer drawing without blending.
    gpu_reset_state(1);
    send({0x40FFFFFF, snapshot_xy(0, 200), snapshot_xy(50, 200)});
    std::memcpy(gpu_get_vram(), saved_vram.data(), GPU_VRAM_BYTES);
    ASSERT_EQ(gpu_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
    send(after);
    EXPECT_EQ(vram_copy()[40 * GPU_VRAM_WIDTH + 20], blended);
    EXPECT_TRUE(vram_copy() == uninterrupted);
}

}  // namespace
