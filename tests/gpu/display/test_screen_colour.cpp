// Screen colour models and the conversion of displayed pixels, 15-bit and 24-bit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "gpu/color_lut.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"

using gpu_impl::g_gpu;

namespace {

// Tests the colour tables of the screen models and the conversion of VRAM contents into displayed
// pixels. The first group builds tables through make_lut, which hands ownership to a LutPtr, and
// compares single colours or a hash of the whole table. The DisplayPixels group writes pixels into
// VRAM and reads them through a display record filled in by hand. The screen kind is global and
// the environment variable is consulted when a table is rebuilt, so the order of kind and variable
// changes matters. The closing tests work on the recorded upload edge and the present hold.
uint64_t fnv1a(const uint8_t* p, size_t n)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned multiplication wraps at 64 bits, which the hash relies on; each step depends on
        // all earlier bytes, so their order counts too.
        h = (h ^ p[i]) * 0x100000001B3ull;
    }
    return h;
}

struct LutDeleter {
    void operator()(ColorLut* t) const { color_lut_destroy(t); }
};
using LutPtr = std::unique_ptr<ColorLut, LutDeleter>;

// A negative param asks for the model's own default strength, which is 0 for crt and 0.25 for
// composite.
LutPtr make_lut(int kind, double param = -1.0, int target = 0)
{
    const ColorLutConfig config = {kind, param, target};
    return LutPtr(color_lut_create(&config));
}

std::vector<uint8_t> entry(const ColorLut* t, uint32_t colour)
{
    uint8_t r, g, b;
    color_lut_map555(t, colour, &r, &g, &b);
    return {r, g, b};
}

TEST(ColorLut, NamesAreExactAndCaseSensitive)
{
    const struct {
        const char* text;
        bool ok;
        int kind;
    } cases[] = {{"raw", true, 0},  {"crt", true, 1},   {"composite", true, 2}, {"trinitron", true, 3},
                 {"CRT", false, 7}, {"crt ", false, 7}, {"", false, 7},         {nullptr, false, 7}};
    for (const auto& c : cases) {
        // Starts at a value no name yields, so a refused name can be seen to leave the output
        // alone.
        int kind = 7;
        EXPECT_EQ(screen_kind_from_name(c.text, &kind), c.ok) << (c.text ? c.text : "(null)");
        EXPECT_EQ(kind, c.kind);
    }
}

TEST(ColorLut, PassThroughIsPlainBitExpansion)
{
    // A null configuration behaves as the raw screen. The loop variable is a reference because a
    // LutPtr cannot be copied.
    for (const LutPtr& t : {LutPtr(color_lut_create(nullptr)), make_lut(SCREEN_RAW)}) {
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(color_lut_is_passthrough(t.get()), 1);
        EXPECT_EQ(entry(t.get(), 0x7FFF), (std::vector<uint8_t>{255, 255, 255}));
        // Five bits become eight by repeating the top three below them: 1 gives 8 | 0, 16 gives
        // 128 | 4 = 132 and 30 gives 240 | 7 = 247. Bit 15 is ignored.
        EXPECT_EQ(entry(t.get(), 0x8000 | 0x1 | 0x10 << 5 | 0x1E << 10), (std::vector<uint8_t>{8, 132, 247}));
    }
    EXPECT_EQ(color_lut_is_passthrough(nullptr), 0);
}

// Entries worked out apart from this code, from the model constants and colour formulas.
TEST(ColorLut, ModelEntriesMatchAnIndependentCalculation)
{
    struct Case {
        int kind;
        uint32_t colour;
        std::vector<uint8_t> rgb;
    };
    // 0x1234 is red 20, green 17 and blue 4. The crt model lifts black to 13 and lowers white to
    // 246, so neither end maps to itself.
    const Case cases[] = {
        {SCREEN_CRT, 0x0000, {13, 13, 13}},       {SCREEN_CRT, 0x7FFF, {246, 246, 246}},
        {SCREEN_CRT, 0x001F, {239, 39, 13}},      {SCREEN_CRT, 0x1234, {152, 129, 24}},
        {SCREEN_COMPOSITE, 0x0000, {29, 29, 29}}, {SCREEN_COMPOSITE, 0x03E0, {67, 240, 29}},
        {SCREEN_COMPOSITE, 0x4210, {118, 118, 118}}, {SCREEN_TRINITRON, 0x001F, {255, 44, 12}},
        {SCREEN_TRINITRON, 0x7C00, {28, 35, 246}}, {SCREEN_TRINITRON, 0x7FFF, {249, 249, 249}},
    };
    for (const Case& c : cases) {
        const LutPtr t = make_lut(c.kind);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(color_lut_is_passthrough(t.get()), 0);
        EXPECT_EQ(entry(t.get(), c.colour), c.rgb) << c.kind << " " << std::hex << c.colour;
    }
    const LutPtr p3 = make_lut(SCREEN_CRT, -1.0, 1);
    EXPECT_EQ(entry(p3.get(), 0x001F), (std::vector<uint8_t>{220, 62, 37}));
}

TEST(ColorLut, StrengthParameterSetsTheGamma)
{
    // crt: a negative strength is 0 (gamma 2.4); composite: a negative strength is 0.25 (2.5).
    EXPECT_EQ(fnv1a(make_lut(SCREEN_CRT, -1.0)->bytes, COLOR_LUT_BYTES),
              fnv1a(make_lut(SCREEN_CRT, 0.0)->bytes, COLOR_LUT_BYTES));
    EXPECT_EQ(fnv1a(make_lut(SCREEN_COMPOSITE, -1.0)->bytes, COLOR_LUT_BYTES),
              fnv1a(make_lut(SCREEN_COMPOSITE, 0.25)->bytes, COLOR_LUT_BYTES));
    // Without this the equality above would also hold if the strength had no effect.
    EXPECT_NE(fnv1a(make_lut(SCREEN_COMPOSITE, -1.0)->bytes, COLOR_LUT_BYTES),
              fnv1a(make_lut(SCREEN_COMPOSITE, 0.0)->bytes, COLOR_LUT_BYTES));
    // Strength is capped at 1 (gamma 2.8); trinitron ignores it.
    EXPECT_EQ(fnv1a(make_lut(SCREEN_CRT, 5.0)->bytes, COLOR_LUT_BYTES),
              fnv1a(make_lut(SCREEN_CRT, 1.0)->bytes, COLOR_LUT_BYTES));
    EXPECT_NE(fnv1a(make_lut(SCREEN_CRT, 1.0)->bytes, COLOR_LUT_BYTES),
              fnv1a(make_lut(SCREEN_CRT, 0.0)->bytes, COLOR_LUT_BYTES));
    EXPECT_EQ(fnv1a(make_lut(SCREEN_TRINITRON, 0.7)->bytes, COLOR_LUT_BYTES),
              fnv1a(make_lut(SCREEN_TRINITRON, -1.0)->bytes, COLOR_LUT_BYTES));
}

// Any change to a model's output shows here. The hashes (FNV-1a over all 98,305 bytes) were
// matched by a separate calculation of the whole tables from the model constants.
TEST(ColorLut, GoldenTables)
{
    struct Case {
        int kind, target;
        uint64_t hash;
    };
    const Case cases[] = {
        {SCREEN_RAW, 0, 0xC7C6781F52F3252CULL},
        {SCREEN_CRT, 0, 0x041BD527DC22F06DULL},
        {SCREEN_COMPOSITE, 0, 0x41857E60750FB3A0ULL},
        {SCREEN_TRINITRON, 0, 0x4991364D8BE4F69DULL},
        {SCREEN_CRT, 1, 0x61B9ED503D3EB776ULL},
    };
    for (const Case& c : cases) {
        const LutPtr t = make_lut(c.kind, -1.0, c.target);
        EXPECT_EQ(fnv1a(t->bytes, COLOR_LUT_BYTES), c.hash) << c.kind << "/" << c.target;
    }
}

TEST(ColorLut, MatrixHelpers)
{
    double m[9];
    // The primaries and white point of sRGB, as x, y pairs for red, green, blue and white. The
    // matrix is stored by rows, so m[3] to m[5] are the middle one, and they add up to 1 because
    // white has luminance 1.
    rgb_to_xyz(m, Chromaticities{0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.329});
    // The familiar sRGB-to-XYZ matrix; its middle row is the luminance of each primary.
    EXPECT_NEAR(m[0], 0.4124, 1e-4);
    EXPECT_NEAR(m[3], 0.2126, 1e-4);
    EXPECT_NEAR(m[4], 0.7152, 1e-4);
    EXPECT_NEAR(m[5], 0.0722, 1e-4);
    double inv[9], back[9];
    ASSERT_TRUE(mat_inverse(inv, m));
    ASSERT_TRUE(mat_inverse(back, inv));
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(back[i], m[i], 1e-12);
    }
    // The second row is twice the first, so the determinant is 0 and no inverse exists. The 42
    // shows that a failed inversion leaves its output alone.
    const double singular[9] = {1, 2, 3, 2, 4, 6, 0, 1, 0};
    inv[0] = 42;
    EXPECT_FALSE(mat_inverse(inv, singular));
    EXPECT_EQ(inv[0], 42);
}

class DisplayPixels : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::unsetenv("PSX_SCREEN");
        // A raw screen, its table built again without the variable: a change of kind rebuilds it.
        gpu_set_screen_kind(SCREEN_CRT);
        gpu_set_screen_kind(SCREEN_RAW);
        gr_set_backend(GR_SOFTWARE);
        gpu_reset_state(1);
    }
    static void put(int x, int y, uint16_t v) { gpu_get_vram()[y * GPU_VRAM_WIDTH + x] = v; }
    // Packed 24-bit bytes into a VRAM row, from byte offset `at`.
    static void put_bytes(int y, int at, const std::vector<uint8_t>& bytes)
    {
        // A row is 2,048 bytes; at plus the data length must not exceed that, or the bytes run on
        // into the next row.
        auto* row = reinterpret_cast<uint8_t*>(gpu_get_vram() + y * GPU_VRAM_WIDTH);
        for (size_t i = 0; i < bytes.size(); ++i) {
            row[at + i] = bytes[i];
        }
    }
    static GpuDisplayInfo display(int x, int y, int depth24)
    {
        GpuDisplayInfo d{};
        d.display_x = x;
        d.display_y = y;
        d.depth24 = depth24;
        return d;
    }
};

TEST_F(DisplayPixels, RawKindShiftsWithoutFillingTheLowBits)
{
    put(10, 20, 0x7FFF);
    put(11, 20, 0x801F);
    const GpuDisplayInfo d = display(10, 20, 0);
    // 31 << 3 is 0xF8: on a raw display the low three bits stay 0, where the pass-through table
    // gives 255. Alpha is 0xFF, and the top bit of 0x801F has no effect.
    EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFFF8F8F8u);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 1, 0), 0xFFF80000u);
    uint8_t r, g, b;
    gpu_display_pixel_rgb(&d, 0, 0, &r, &g, &b);
    EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{0xF8, 0xF8, 0xF8}));
    // Out-of-range kinds are raw as well.
    gpu_set_screen_kind(9);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFFF8F8F8u);
    gpu_set_screen_kind(-2);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFFF8F8F8u);
}

TEST_F(DisplayPixels, FifteenBitPixelsWrapAroundVram)
{
    put(1, 1, 0x001F);
    // 1020 + 5 = 1025 wraps to column 1 and 510 + 3 = 513 to row 1, the pixel set above.
    const GpuDisplayInfo d = display(1020, 510, 0);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 5, 3), 0xFFF80000u);
}

TEST_F(DisplayPixels, ConfiguredKindAndTheEnvironmentOverride)
{
    put(0, 0, 0x001F);
    const GpuDisplayInfo d = display(0, 0, 0);
    gpu_set_screen_kind(SCREEN_TRINITRON);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFFFF2C0Cu);  // 255, 44, 12

    // "CRT" is not a name: the configured kind stays.
    ::setenv("PSX_SCREEN", "CRT", 1);
    // The step through raw makes the next call a change of kind, and a change is what rebuilds the
    // table and reads the variable.
    gpu_set_screen_kind(SCREEN_RAW);
    gpu_set_screen_kind(SCREEN_TRINITRON);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFFFF2C0Cu);

    // "crt" replaces a configured raw display, read again at every rebuild.
    ::setenv("PSX_SCREEN", "crt", 1);
    gpu_set_screen_kind(SCREEN_RAW);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFFEF270Du);  // 239, 39, 13
    uint8_t r, g, b;
    gpu_display_pixel_rgb(&d, 0, 0, &r, &g, &b);
    EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{239, 39, 13}));

    // A kind set again unchanged does not rebuild, so a later change of the variable waits.
    ::setenv("PSX_SCREEN", "raw", 1);
    gpu_set_screen_kind(SCREEN_RAW);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFFEF270Du);
    gpu_set_screen_kind(SCREEN_CRT);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFFF80000u);  // "raw" wins: no table
}

TEST_F(DisplayPixels, TwentyFourBitPixelsAndTheRowEnd)
{
    put_bytes(7, 2 * 100, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    put_bytes(7, 2044, {0xAA, 0xBB, 0xCC});
    gpu_set_screen_kind(SCREEN_CRT);  // no colour model for 24-bit
    // display_x counts 16-bit columns, so column 100 starts at byte 200 and pixel 1 is bytes 203
    // to 205, in the order red, green, blue. Row 3 + 4 = 7.
    const GpuDisplayInfo d = display(100, 3, 1);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 4), 0xFF112233u);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 1, 4), 0xFF445566u);
    const GpuDisplayInfo edge = display(1022, 7, 1);
    EXPECT_EQ(gpu_display_pixel_argb(&edge, 0, 0), 0xFFAABBCCu);  // bytes 2044..2046
    // Pixel 1 would need bytes 2047 to 2049, but the row ends at 2047; it becomes black instead of
    // wrapping as 15-bit pixels do.
    EXPECT_EQ(gpu_display_pixel_argb(&edge, 1, 0), 0xFF000000u);
    const GpuDisplayInfo far = display(1000, 7, 1);
    EXPECT_EQ(gpu_display_pixel_argb(&far, 20, 0), 0xFF000000u);  // p = 2,060
    uint8_t r = 1, g = 1, b = 1;
    gpu_display_pixel_rgb(&far, 20, 0, &r, &g, &b);
    EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{0, 0, 0}));
}

TEST_F(DisplayPixels, TwentyFourBitRows)
{
    for (int i = 0; i < 2048; ++i) {
        // Steps of 7 modulo 256 give neighbouring bytes different values, so reading from a wrong
        // offset shows.
        put_bytes(9, i, {static_cast<uint8_t>(i * 7 + 1)});
    }
    std::vector<uint32_t> row(700, 0x12345678u);
    const GpuDisplayInfo origin = display(0, 9, 1);
    gpu_depth24_present_row(&origin, 0, row.data(), 640);
    for (int i = 0; i < 640; ++i) {
        ASSERT_EQ(row[size_t(i)], gpu_display_pixel_argb(&origin, i, 0)) << i;
    }
    EXPECT_EQ(row[640], 0x12345678u);  // nothing past the width

    const GpuDisplayInfo last = display(1023, 9, 1);
    // Column 1023 leaves two bytes, less than one pixel, so the whole row is opaque black.
    gpu_depth24_present_row(&last, 0, row.data(), 640);
    EXPECT_EQ(std::vector<uint32_t>(row.begin(), row.begin() + 640), std::vector<uint32_t>(640, 0xFF000000u));

    // From column 700 (byte 1400) 216 pixels fit; the rest of the row is black.
    const GpuDisplayInfo late = display(700, 9, 1);
    gpu_depth24_present_row(&late, 0, row.data(), 320);
    EXPECT_EQ(row[215], gpu_display_pixel_argb(&late, 215, 0));
    EXPECT_NE(row[215], 0xFF000000u);
    EXPECT_EQ(row[216], 0xFF000000u);
    EXPECT_EQ(row[319], 0xFF000000u);
}

TEST_F(DisplayPixels, UploadEdgeLimitsTheShownColumns)
{
    struct Case {
        int depth24;
        uint32_t edge;
        int display_x, width, limit;
    };
    // The limit is the bytes from display x to the edge divided by 3, rounded down and capped at
    // the width. With edge 640, x 638 leaves 4 bytes, one pixel, and x 639 leaves 2, none.
    const Case cases[] = {
        {1, 640, 0, 640, 426},  // 1,280 bytes / 3
        {1, 640, 0, 300, 300},
        {1, 640, 1664, 640, 0},  // display x 640 after the 10-bit mask: at the edge
        {1, 640, 639, 640, 0},   // two bytes are not a pixel
        {1, 640, 638, 640, 1},
        {1, 0, 0, 640, 0},
        {1, 640, 0, 0, 0},
        {0, 0, 0, 640, 640},     // 15-bit: everything
    };
    for (const Case& c : cases) {
        g_gpu.display_depth = c.depth24;
        g_gpu.s_d24_upload_x1 = c.edge;
        EXPECT_EQ(gpu_depth24_rgb_limit(c.display_x, c.width), c.limit) << c.edge << " " << c.display_x;
    }
    // Depends on the last row above, which left the depth at 15-bit.
    EXPECT_EQ(gpu_display_is_depth24(), 0);
    g_gpu.display_depth = 1;
    EXPECT_EQ(gpu_display_is_depth24(), 1);
    gpu_depth24_upload_span_reset();
    EXPECT_EQ(g_gpu.s_d24_upload_x1, 0u);
}

TEST_F(DisplayPixels, WideUploadsRaiseTheEdgeOnlyOutsideAHold)
{
    gpu_write_gp1(0x08000010);  // 24-bit
    const auto upload = [](uint32_t x, uint32_t w) {
        gpu_write_gp0(0xA0000000);
        gpu_write_gp0(x);
        gpu_write_gp0(1u << 16 | w);
        // (w + 1) / 2 words finish the transfer, 128 for a width of 255. With one too few, the
        // next upload's command word would be taken as pixels.
        for (uint32_t i = 0; i < (w + 1) / 2; ++i) {
            gpu_write_gp0(0);
        }
    };
    upload(0, 255);  // too narrow to be a movie frame
    EXPECT_EQ(g_gpu.s_d24_upload_x1, 0u);
    upload(100, 480);
    EXPECT_EQ(g_gpu.s_d24_upload_x1, 580u);
    // 256 is wide enough to count; 900 + 256 = 1156 is capped at the VRAM width of 1024.
    upload(900, 256);
    EXPECT_EQ(g_gpu.s_d24_upload_x1, 1024u);

    gpu_depth24_upload_span_reset();
    // The first height, 240 lines, is just recorded; the second, 224, differs and arms the hold,
    // so the upload that follows must not move the edge.
    gpu_write_gp1(0x07000000 | 256 << 10 | 16);
    gpu_write_gp1(0x07000000 | 240 << 10 | 16);  // height changed: three presents held
    upload(0, 320);
    EXPECT_EQ(g_gpu.s_d24_upload_x1, 0u);
    // One of the three held presents is used here, so two are left for the load to cancel.
    EXPECT_EQ(gpu_depth24_present_hold_tick(), 1);
    gpu_depth24_on_savestate_loaded();  // a load cancels what is left of the hold
    EXPECT_EQ(gpu_depth24_present_hold_tick(), 0);
    upload(0, 320);
    EXPECT_EQ(g_gpu.s_d24_upload_x1, 320u);
}

}  // namespace
