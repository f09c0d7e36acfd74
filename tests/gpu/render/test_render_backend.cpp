/*
 * Checks the layer that forwards the gr_ drawing calls to the current renderer's table of function
 * pointers. A table of recording functions takes the place of a real renderer: each call through
 * g_b appends its slot number and arguments to one shared list, which the tests then compare with
 * what they expect. Further tests empty some slots, drive gr_set_backend through its choices and
 * fallbacks, and look at the state before any selection. The last one covers the Vulkan entry
 * points, which offer no renderer. Nothing is drawn, so no window or graphics context is needed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gpu/gpu_render.h"
#include "gpu/gpu_vk_renderer.h"

// What gl_backend_get() returns in this test program. Null plays the part of a build or machine
// without OpenGL.
extern const RenderBackend* g_fake_gl_table;

namespace {

// ---- a table that records every call: slot number and arguments ----

struct Call {
    // The number given to rec() by the function in that slot, from 1 to 38.
    int slot;
    // Every argument is widened to 64 bits so that signed, unsigned and pointer values share one
    // list. A negative int stays negative, and a uint16_t stays between 0 and 0xFFFF, so a missing
    // or wrong narrowing shows as a different number.
    std::vector<int64_t> args;
    // Lets a single EXPECT_EQ compare the slot and the whole argument list.
    bool operator==(const Call&) const = default;
};
// Global because the table holds plain function pointers: only lambdas without captures convert to
// them, so they have no other place to leave their record. Calls pile up until a test clears the
// list.
std::vector<Call> s_calls;

void rec(int slot, std::vector<int64_t> args) { s_calls.push_back({slot, std::move(args)}); }
// Turns an address into a number for the record. Only the identity of a pointer is compared and
// its target is never read, which is why the tests may pass buffers they have not filled.
int64_t ptr(const void* p) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(p)); }

// Builds a table with every slot filled. Slots that return an int give back their own number, so a
// wrapper that drops the result or reaches a neighbouring slot is noticed; vram_read and
// wide_set_target return special values instead.
RenderBackend recording_table()
{
    // Value-initialised, so a slot without an assignment below would be null rather than garbage.
    RenderBackend t{};
    t.name = "recorder";
    t.init = [](uint16_t* v) { rec(1, {ptr(v)}); };
    t.set_scale = [](int s) { rec(2, {s}); };
    t.scale = []() { rec(3, {}); return 3; };
    t.set_texture_filter = [](int on) { rec(4, {on}); };
    t.texture_filter = []() { rec(5, {}); return 5; };
    t.set_semi_transparency = [](int e, int m) { rec(6, {e, m}); };
    t.set_mask_bits = [](int s, int c) { rec(7, {s, c}); };
    t.set_texture_window = [](uint32_t w) { rec(8, {w}); };
    t.set_color_modulation = [](int r, int g, int b, int raw) { rec(9, {r, g, b, raw}); };
    t.set_precise_triangle = [](int v, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f) {
        rec(10, {v, a, b, c, d, e, f});
        return 10;
    };
    t.set_perspective_triangle = [](int v, float a, float b, float c) {
        // The record holds integers only, so the floats are stored in thousandths: 0.5 becomes 500
        // and 0.25 becomes 250. The cast truncates, so test values should be exact in thousandths.
        rec(11, {v, int64_t(a * 1000), int64_t(b * 1000), int64_t(c * 1000)});
        return 11;
    };
    t.fill_rect = [](int x, int y, int w, int h, uint16_t c) { rec(12, {x, y, w, h, c}); };
    t.copy_rect = [](int a, int b, int c, int d, int w, int h) { rec(13, {a, b, c, d, w, h}); };
    t.draw_flat_triangle = [](int a, int b, int c, int d, int e, int f, uint16_t col) {
        rec(14, {a, b, c, d, e, f, col});
    };
    t.draw_gouraud_triangle = [](int a, int b, uint16_t c0, int d, int e, uint16_t c1, int f, int g, uint16_t c2) {
        rec(15, {a, b, c0, d, e, c1, f, g, c2});
    };
    t.draw_textured_triangle = [](int a, int b, int c, int d, int e, int f, int g, int h, int i, int j, int k,
                                  int l, uint16_t cx, uint16_t cy, uint16_t tp) {
        rec(16, {a, b, c, d, e, f, g, h, i, j, k, l, cx, cy, tp});
    };
    t.draw_shaded_textured_triangle = [](int a, int b, int c, int d, uint32_t c0, int e, int f, int g, int h,
                                         uint32_t c1, int i, int j, int k, int l, uint32_t c2, uint16_t cx,
                                         uint16_t cy, uint16_t tp, int raw) {
        rec(17, {a, b, c, d, c0, e, f, g, h, c1, i, j, k, l, c2, cx, cy, tp, raw});
    };
    t.draw_flat_rect = [](int x, int y, int w, int h, uint16_t c) { rec(18, {x, y, w, h, c}); };
    t.draw_textured_rect = [](int x, int y, int w, int h, int u, int v, uint16_t cx, uint16_t cy, uint16_t tp) {
        rec(19, {x, y, w, h, u, v, cx, cy, tp});
    };
    t.draw_textured_rect_scaled = [](int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t cx,
                                     uint16_t cy, uint16_t tp) {
        rec(20, {x, y, w, h, u0, v0, u1, v1, cx, cy, tp});
    };
    t.draw_line = [](int a, int b, int c, int d, uint16_t col) { rec(21, {a, b, c, d, col}); };
    t.draw_shaded_line = [](int a, int b, uint16_t c0, int c, int d, uint16_t c1) { rec(22, {a, b, c0, c, d, c1}); };
    t.render_display = [](uint32_t* o, int p, int x, int y, int w, int h) {
        rec(23, {ptr(o), p, x, y, w, h});
        return 23;
    };
    t.render_display_hires = [](uint32_t* o, int p, int x, int y, int w, int h) {
        rec(24, {ptr(o), p, x, y, w, h});
        return 24;
    };
    t.vram_write = [](int x, int y, uint16_t v) { rec(25, {x, y, v}); };
    // 0xBEEF has its top bit set, so a result that was sign-extended on the way back would turn
    // negative and fail the comparison.
    t.vram_read = [](int x, int y) -> uint16_t { rec(26, {x, y}); return 0xBEEF; };
    t.vram_transfer_in = [](int x, int y, int w, int h, const uint16_t* s) { rec(27, {x, y, w, h, ptr(s)}); };
    t.vram_transfer_out = [](int x, int y, int w, int h, uint16_t* d) { rec(28, {x, y, w, h, ptr(d)}); };
    t.set_draw_area = [](int a, int b, int c, int d) { rec(29, {a, b, c, d}); };
    t.get_draw_area = [](int* a, int* b, int* c, int* d) { rec(30, {ptr(a), ptr(b), ptr(c), ptr(d)}); };
    t.set_draw_offset = [](int x, int y) { rec(31, {x, y}); };
    t.wide_configure = [](int w, int m) { rec(32, {w, m}); };
    // Any known non-null address will do; the matching case checks that this very pointer comes
    // back.
    t.wide_set_target = [](int b) -> void* { rec(33, {b}); return &s_calls; };
    t.wide_disable_target = []() { rec(34, {}); };
    t.wide_clear = [](int b, int y, int h, uint16_t c) { rec(35, {b, y, h, c}); return 35; };
    t.wide_clear_margins = [](int b, int y, int h, uint16_t c, int s) { rec(36, {b, y, h, c, s}); };
    t.render_wide_display = [](uint32_t* o, int p, int b, int y, int r) {
        rec(37, {ptr(o), p, b, y, r});
        return 37;
    };
    t.wide_dump_full = [](uint32_t* o, int cap, int* w, int* h, int b) {
        rec(38, {ptr(o), cap, ptr(w), ptr(h), b});
        return 38;
    };
    return t;
}

class RenderBackendTest : public ::testing::Test {
protected:
    // The list outlives each test, so calls left by the previous one must go first.
    void SetUp() override { s_calls.clear(); }
    // The tests point g_b at tables on their own stack, which are gone by now. Selecting software
    // replaces that dangling pointer before another test can call through it.
    void TearDown() override { gr_set_backend(GR_SOFTWARE); }
};

// Every wrapper reaches its own slot with its arguments unchanged, 16-bit values narrowed, and
// gives back the slot's result.
TEST_F(RenderBackendTest, EveryWrapperReachesItsSlot)
{
    const RenderBackend table = recording_table();
    // Set directly rather than through gr_set_backend, so this test does not depend on the
    // selection logic.
    g_b = &table;
    uint16_t px[4];
    uint32_t argb[4];
    int a, b, c, d;
    // One wrapper call, the record it must leave and the value it must return. Wrappers without a
    // result are wrapped in a lambda that returns 0.
    struct Case {
        std::function<int64_t()> call;
        Call expected;
        int64_t result;
    };
    // Many 16-bit parameters are given a bit above the sixteenth to prove the narrowing: fill_rect
    // gets 0x1ABCD and its slot must see 0xABCD. Coordinates must pass through untouched, even odd
    // ones such as the draw area 0, 600, 1023, -1, since clamping is not the wrapper's job.
    const Case cases[] = {
        {[&] { gr_init(px); return 0; }, {1, {ptr(px)}}, 0},
        {[] { gr_set_scale(3); return 0; }, {2, {3}}, 0},
        {[] { return gr_scale(); }, {3, {}}, 3},
        {[] { gr_set_texture_filter(1); return 0; }, {4, {1}}, 0},
        {[] { return gr_texture_filter(); }, {5, {}}, 5},
        {[] { gr_set_semi_transparency(1, 2); return 0; }, {6, {1, 2}}, 0},
        {[] { gr_set_mask_bits(1, 0); return 0; }, {7, {1, 0}}, 0},
        {[] { gr_set_texture_window(0xFFFFF); return 0; }, {8, {0xFFFFF}}, 0},
        {[] { gr_set_color_modulation(128, 64, 255, 1); return 0; }, {9, {128, 64, 255, 1}}, 0},
        {[] { return gr_set_precise_triangle(1, -65536, 2, 3, 4, 5, 0x7FFFFFFF); },
         {10, {1, -65536, 2, 3, 4, 5, 0x7FFFFFFF}},
         10},
        {[] { return gr_set_perspective_triangle(1, 1.0f, 0.5f, 0.25f); }, {11, {1, 1000, 500, 250}}, 11},
        {[] { gr_fill_rect(-1, 2, 3, 4, 0x1ABCD); return 0; }, {12, {-1, 2, 3, 4, 0xABCD}}, 0},
        {[] { gr_copy_rect(1, 2, 3, 4, 1024, 512); return 0; }, {13, {1, 2, 3, 4, 1024, 512}}, 0},
        {[] { gr_draw_flat_triangle(1, 2, 3, 4, 5, -6, 0x18000); return 0; }, {14, {1, 2, 3, 4, 5, -6, 0x8000}}, 0},
        {[] { gr_draw_gouraud_triangle(1, 2, 0x10001, 4, 5, 0x7FFF, 7, 8, 0xFFFFFFFF); return 0; },
         {15, {1, 2, 1, 4, 5, 0x7FFF, 7, 8, 0xFFFF}},
         0},
        {[] { gr_draw_textured_triangle(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x10010, 0x101FF, 0x1019F); return 0; },
         {16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x10, 0x1FF, 0x19F}},
         0},
        {[] {
             // Both colour widths meet here: the three vertex colours are 32-bit and arrive whole,
             // while the last three values before the raw flag are cut to 16 bits, 0x10020 to
             // 0x20.
             gr_draw_shaded_textured_triangle(1, 2, 3, 4, 0xFFFFFF, 6, 7, 8, 9, 0x808080, 11, 12, 13, 14, 0x123456,
                                              0x10020, 0x10030, 0x10040, 1);
             return 0;
         },
         {17, {1, 2, 3, 4, 0xFFFFFF, 6, 7, 8, 9, 0x808080, 11, 12, 13, 14, 0x123456, 0x20, 0x30, 0x40, 1}},
         0},
        {[] { gr_draw_flat_rect(1, 2, 3, 4, 0x12345); return 0; }, {18, {1, 2, 3, 4, 0x2345}}, 0},
        {[] { gr_draw_textured_rect(1, 2, 3, 4, 5, 6, 0x10007, 0x10008, 0x10009); return 0; },
         {19, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
         0},
        {[] { gr_draw_textured_rect_scaled(1, 2, 3, 4, 5, 6, 7, 8, 0x10009, 0x1000A, 0x1000B); return 0; },
         {20, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
         0},
        {[] { gr_draw_line(-5, 2, 3, 4, 0x17FFF); return 0; }, {21, {-5, 2, 3, 4, 0x7FFF}}, 0},
        {[] { gr_draw_shaded_line(1, 2, 0x10001, 4, 5, 0x10002); return 0; }, {22, {1, 2, 1, 4, 5, 2}}, 0},
        {[&] { return gr_render_display(argb, 4096, 1, 2, 3, 4); }, {23, {ptr(argb), 4096, 1, 2, 3, 4}}, 23},
        {[&] { return gr_render_display_hires(argb, 8192, 1, 2, 3, 4); }, {24, {ptr(argb), 8192, 1, 2, 3, 4}}, 24},
        {[] { gr_vram_write(1023, 511, 0x18001); return 0; }, {25, {1023, 511, 0x8001}}, 0},
        {[] { return gr_vram_read(7, 9); }, {26, {7, 9}}, 0xBEEF},
        {[&] { gr_vram_transfer_in(1, 2, 3, 4, px); return 0; }, {27, {1, 2, 3, 4, ptr(px)}}, 0},
        {[&] { gr_vram_transfer_out(1, 2, 3, 4, px); return 0; }, {28, {1, 2, 3, 4, ptr(px)}}, 0},
        {[] { gr_set_draw_area(0, 600, 1023, -1); return 0; }, {29, {0, 600, 1023, -1}}, 0},
        {[&] { gr_get_draw_area(&a, &b, &c, &d); return 0; }, {30, {ptr(&a), ptr(&b), ptr(&c), ptr(&d)}}, 0},
        {[] { gr_set_draw_offset(-1024, 1023); return 0; }, {31, {-1024, 1023}}, 0},
        {[] { gr_wide_configure(426, 53); return 0; }, {32, {426, 53}}, 0},
        {[] { return gr_wide_set_target(320) == &s_calls ? 33 : -1; }, {33, {320}}, 33},
        {[] { gr_wide_disable_target(); return 0; }, {34, {}}, 0},
        {[] { return gr_wide_clear(320, 8, 16, 0x1FFFF); }, {35, {320, 8, 16, 0xFFFF}}, 35},
        {[] { gr_wide_clear_margins(0, 0, 512, 0x10000, 3); return 0; }, {36, {0, 0, 512, 0, 3}}, 0},
        {[&] { return gr_render_wide_display(argb, 1704, 320, 0, 240); }, {37, {ptr(argb), 1704, 320, 0, 240}}, 37},
        {[&] { return gr_wide_dump_full(argb, 4, &a, &b, 640); }, {38, {ptr(argb), 4, ptr(&a), ptr(&b), 640}}, 38},
    };
    // A slot added to the table without a case here stops the build. Only the number of cases is
    // checked, so two cases for the same slot would still pass this line.
    static_assert(sizeof(cases) / sizeof(cases[0]) == RENDER_BACKEND_SLOTS);
    for (const Case& k : cases) {
        // Names the slot in a failure message, since all cases share the same expectations.
        SCOPED_TRACE(k.expected.slot);
        s_calls.clear();
        EXPECT_EQ(k.call(), k.result);
        // Fatal on purpose: it guards the index below against an empty list, and it also rejects a
        // wrapper that calls its slot twice.
        ASSERT_EQ(s_calls.size(), 1u);
        EXPECT_EQ(s_calls[0], k.expected);
    }
}

TEST_F(RenderBackendTest, EmptyOptionalSlotsGiveZeroAndCallNothing)
{
    // Starts from a full table, so that only the nine slots emptied below can be the reason for a
    // zero result.
    RenderBackend table = recording_table();
    table.set_precise_triangle = nullptr;
    table.set_perspective_triangle = nullptr;
    table.wide_configure = nullptr;
    table.wide_set_target = nullptr;
    table.wide_disable_target = nullptr;
    table.wide_clear = nullptr;
    table.wide_clear_margins = nullptr;
    table.render_wide_display = nullptr;
    table.wide_dump_full = nullptr;
    g_b = &table;
    uint32_t argb[4] = {};
    // Markers that no call should overwrite: w must still be -1 after gr_wide_dump_full finds its
    // slot empty.
    int w = -1, h = -1;

    EXPECT_EQ(gr_set_precise_triangle(1, 0, 0, 1, 1, 2, 2), 0);
    EXPECT_EQ(gr_set_perspective_triangle(1, 1.0f, 1.0f, 1.0f), 0);
    gr_wide_configure(426, 53);
    EXPECT_EQ(gr_wide_set_target(0), nullptr);
    gr_wide_disable_target();
    EXPECT_EQ(gr_wide_clear(0, 0, 1, 0), 0);
    gr_wide_clear_margins(0, 0, 512, 0, 3);
    EXPECT_EQ(gr_render_wide_display(argb, 16, 0, 0, 1), 0);
    EXPECT_EQ(gr_wide_dump_full(argb, 4, &w, &h, 0), 0);
    EXPECT_TRUE(s_calls.empty());
    EXPECT_EQ(w, -1);
    EXPECT_EQ(gr_wide_supported(), 0);
}

// Only the wide scan-out slot decides whether wide surfaces are supported.
TEST_F(RenderBackendTest, WideSupportFollowsTheWideScanOutSlot)
{
    RenderBackend table = recording_table();
    // g_b points at the local table itself, so the slots emptied below take effect without another
    // selection.
    g_b = &table;
    EXPECT_EQ(gr_wide_supported(), 1);
    table.wide_configure = nullptr;
    EXPECT_EQ(gr_wide_supported(), 1);
    table.render_wide_display = nullptr;
    EXPECT_EQ(gr_wide_supported(), 0);
}

TEST_F(RenderBackendTest, SelectionAndItsLines)
{
    // Stands in for a working OpenGL table; its name, "recorder", is what the success line prints
    // in brackets.
    const RenderBackend gl = recording_table();
    struct Case {
        int kind;
        const RenderBackend* gl_table;
        // The exact text expected on stdout; empty means that the selection must stay silent.
        const char* out;
        int effective;
        const RenderBackend* current;
    };
    // A failed request always ends at software: Vulkan does not move on to OpenGL even though a
    // table is on offer. Both failed requests print a line, whereas the unknown kind 7 gives
    // software without a word.
    const Case cases[] = {
        {GR_VULKAN, &gl, "kestravin: renderer = vulkan requested but unavailable — falling back to software\n",
         GR_SOFTWARE, &SW_BACKEND},
        {GR_OPENGL, nullptr, "kestravin: renderer = opengl requested but unavailable — falling back to software\n",
         GR_SOFTWARE, &SW_BACKEND},
        {GR_OPENGL, &gl, "kestravin: renderer = opengl (recorder)\n", GR_OPENGL, &gl},
        {7, &gl, "", GR_SOFTWARE, &SW_BACKEND},
        {GR_SOFTWARE, &gl, "", GR_SOFTWARE, &SW_BACKEND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        g_fake_gl_table = c.gl_table;
        g_b = &gl;  // something else than the expected software table
        // Preset as well, so that no case can pass on the value left by the one before it.
        g_effective = 1;
        ::testing::internal::CaptureStdout();
        gr_set_backend(c.kind);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(gr_backend(), c.effective);
        EXPECT_EQ(g_b, c.current);
    }
    // The table is local to this test, so the global pointer must not keep its address.
    g_fake_gl_table = nullptr;
}

// Uses no fixture, so nothing is selected here. Run alone, it sees the initial values; run after
// the tests above, it sees what their TearDown restored.
TEST(RenderBackendStart, SoftwareIsCurrentBeforeAnySelection)
{
    EXPECT_EQ(g_b, &SW_BACKEND);
    EXPECT_EQ(gr_backend(), GR_SOFTWARE);
    EXPECT_STREQ(SW_BACKEND.name, "software");
}

TEST(VulkanInterface, InertAndPerfListIsEmpty)
{
    EXPECT_EQ(vk_backend_get(), nullptr);
    EXPECT_EQ(vk_renderer_init_context(nullptr), 0);
    // Filled with x and left without a terminator, so that any byte written shows up; the check
    // below therefore gives std::string an explicit length.
    char buf[4] = {'x', 'x', 'x', 'x'};
    // The empty list needs three bytes, two brackets and the terminator. With a size of 2 the call
    // must return 0 and leave the buffer alone rather than write a cut-off text.
    EXPECT_EQ(vk_perf_json(buf, 2, 60), 0);
    EXPECT_EQ(std::string(buf, 4), "xxxx");
    // Three bytes fit exactly, and the result, 2, is the length without the terminator.
    EXPECT_EQ(vk_perf_json(buf, 3, 60), 2);
    EXPECT_STREQ(buf, "[]");
}

}  // namespace
