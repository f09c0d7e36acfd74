// 2D background streaming hooks: the widened column range of a tile-ring engine in native-wide
// mode, when the hooks stay inactive, and the refill of the ring's columns from the block map.
#include <gtest/gtest.h>

#include <cstring>

#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_bg2d.h"
#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"
#include "tests/gpu/widescreen/ws_test_util.h"

using namespace gpu_impl;

namespace {

// A one-layer engine in RAM.
constexpr uint32_t BG_LAYER = 0x80060000;
// 64 slots of 64 bytes, one per tile column, fill the space up to BG_MAP_SIZE exactly; a larger
// ring would overwrite the engine's variables.
constexpr uint32_t BG_RING = 0x80061000;
constexpr uint32_t BG_MAP_SIZE = 0x80062000;
constexpr uint32_t BG_LAYER_STRIDE = 0x80062004;
constexpr uint32_t BG_MAP = 0x80063000;
// Indexed by block id from 0, with 512 bytes a block; ids 1 to 8 end at 0x80065200, inside the
// cleared span.
constexpr uint32_t BG_CELLS = 0x80064000;
constexpr uint32_t BG_RAM_SPAN = 0x8000;

class WsBg2d : public ::testing::Test {
protected:
    void SetUp() override
    {
        ws_start();
        gpu_ws_set_full_2d(1);
        clear_ram();
    }
    void TearDown() override
    {
        clear_ram();
        // The two pointers lie in the scratchpad, which clear_ram() does not reach.
        psx_write_word(0x1F800004, 0);
        psx_write_word(0x1F800008, 0);
        ws_finish();
    }
    static void clear_ram() { std::memset(memory_get_ram_ptr() + (BG_LAYER & 0x1FFFFF), 0, BG_RAM_SPAN); }

    // Layer 0 scrolled to (sx, sy) over a map of 4 x 2 blocks; block (c, r) holds block id
    // 1 + c + 4r, and cell (row, col) of block id b holds b << 8 | row << 4 | col.
    static void build_engine(int sx, int sy)
    {
        gpu_ws_bg2d_configure(int(BG_LAYER), int(BG_RING), int(BG_MAP_SIZE), int(BG_LAYER_STRIDE), 64, 1, 84, 1000);
        psx_write_half(BG_LAYER + 10, uint16_t(sx));
        psx_write_half(BG_LAYER + 14, uint16_t(sy));
        psx_write_byte(BG_LAYER + 77, 0);
        psx_write_byte(BG_LAYER + 78, 3);
        psx_write_byte(BG_LAYER + 82, 0x80);
        psx_write_byte(BG_MAP_SIZE, 4);
        psx_write_half(BG_LAYER_STRIDE, 8);
        for (uint32_t r = 0; r < 2; ++r) {
            for (uint32_t c = 0; c < 4; ++c) {
                psx_write_byte(BG_MAP + c + 4 * r, uint8_t(1 + c + 4 * r));
            }
        }
        // Ids start at 1 and no two cells are equal, so a wrong value tells which cell was copied,
        // and 0 means cleared or untouched.
        for (uint32_t b = 1; b <= 8; ++b) {
            for (uint32_t row = 0; row < 16; ++row) {
                for (uint32_t col = 0; col < 16; ++col) {
                    psx_write_half(BG_CELLS + b * 512 + row * 32 + col * 2, uint16_t(b << 8 | row << 4 | col));
                }
            }
        }
        psx_write_word(0x1F800004, BG_MAP);
        psx_write_word(0x1F800008, BG_CELLS);
    }
    // The ring is stored by column: a slot is 64 bytes, and rows within it are 2 bytes apart.
    static uint16_t ring_cell(int slot, int row) { return psx_read_half(BG_RING + uint32_t(slot) * 64 + uint32_t(row) * 2); }
};

TEST_F(WsBg2d, NativeWideAddsWholeTilesOnEachSide)
{
    gpu_ws_configure(16, 9, 0, 0, 2);  // 53 pixels a side: 4 tiles
    struct Case {
        const char* what;
        int got, want;
    };
    // The calls run in list order as the array is built. 4 tiles of 16 pixels on each side give 21
    // + 8 = 29 columns and a shift of 64: 100 becomes 36 or 164. Column 2 - 4 = -2 wraps to 62 in
    // the 64-column ring and to 30 under the mask 0x1F.
    const Case cases[] = {
        {"cols", psx_ws_bg2d_cols(21), 29},
        {"qalt cols", psx_ws_qalt_bg_cols(21), 29},
        {"startx", psx_ws_bg2d_startx(100), 36},
        {"stream left", psx_ws_qalt_bg_stream_left(100), 36},
        {"stream right", psx_ws_bg2d_stream_right(100), 164},
        {"start column wraps", psx_ws_qalt_bg_startcol(2), 62},
        {"start column, own mask", psx_ws_bg2d_startcol(2, 0x1F), 30},
        {"raised cap", psx_ws_bg2d_undercap(1500, 2000), 0},
        {"qalt cap", psx_ws_qalt_bg_undercap(999), 1},
        {"bufbase", int(psx_ws_qalt_bg_bufbase(0x80010000)), int(0x80010000)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
    // The game's own column count is kept unwidened; the refill and the validation work from it.
    EXPECT_EQ(g_bg2d_native_cols, 21);
}

TEST_F(WsBg2d, EveryHookIsInactiveOutsideNativeWideOnNarrowDisplays)
{
    struct Setup {
        const char* what;
        int num, den, mode;
        uint32_t gp1_08;
    };
    // Each setup breaks one condition: 4:3 leaves no margin, modes 1 and 0 are not native-wide,
    // and GP1 08h with 2 in its low bits selects 512 pixels where 1 selects 320.
    const Setup setups[] = {
        {"4:3", 4, 3, 2, 0x08000001},
        {"X-squash", 16, 9, 1, 0x08000001},
        {"off", 16, 9, 0, 0x08000001},
        {"512-pixel display", 16, 9, 2, 0x08000002},
    };
    for (const Setup& s : setups) {
        gpu_write_gp1(s.gp1_08);
        gpu_ws_configure(s.num, s.den, 0, 0, s.mode);
        EXPECT_EQ(psx_ws_bg2d_cols(21), 21) << s.what;
        EXPECT_EQ(psx_ws_qalt_bg_startx(100), 100) << s.what;
        EXPECT_EQ(psx_ws_bg2d_stream_right(100), 100) << s.what;
        EXPECT_EQ(psx_ws_qalt_bg_startcol(2), 2) << s.what;
        EXPECT_EQ(psx_ws_bg2d_undercap(1500, 1000), 0) << s.what;
        EXPECT_EQ(psx_ws_qalt_bg_undercap(999), 1) << s.what;
    }
}

TEST_F(WsBg2d, TheRefillCopiesTheMapIntoTheRingColumns)
{
    gpu_ws_configure(16, 9, 0, 0, 2);
    build_engine(64, 16);  // map x 0 at the leftmost extra column, rows from map row 0
    // Set by hand, because the refill is called directly and no column hook has stored it.
    g_bg2d_native_cols = 21;
    psx_ws_qalt_bg_refill_all();
    EXPECT_EQ(g_qalt_refill_cols, 29);
    // Column j = -4 is map x 0: block (0, 0), id 1; column 20 is map x 384: block 1, tile col 8.
    EXPECT_EQ(ring_cell(0, 0), 1 << 8 | 0 << 4 | 0);
    // Map x 384 is tile 24, hence slot 24; 384 - 256 = 128 is tile column 8 of the second block.
    EXPECT_EQ(ring_cell(24, 3), 2 << 8 | 3 << 4 | 8);
    EXPECT_EQ(ring_cell(24, 17), 6 << 8 | 1 << 4 | 8) << "the 17th row is in the block row below";
    int bad = -1;
    // Validation compares the 21 columns of the native width over 18 rows, 378 cells, and leaves
    // out the extra ones. It counts mismatches without stopping.
    EXPECT_EQ(gpu_ws_qalt_validate(&bad), 21 * 18);
    EXPECT_EQ(bad, 0);
    psx_write_half(BG_RING + 24 * 64 + 3 * 2, 0xFFFF);
    EXPECT_EQ(gpu_ws_qalt_validate(&bad), 21 * 18);
    EXPECT_EQ(bad, 1);
}

TEST_F(WsBg2d, TheColumnHooksRefillOncePerFrame)
{
    gpu_ws_configure(16, 9, 0, 0, 2);
    build_engine(64, 16);
    EXPECT_EQ(psx_ws_qalt_bg_cols(21), 29);
    EXPECT_EQ(g_qalt_refill_cols, 29);
    EXPECT_EQ(ring_cell(0, 0), 1 << 8);
    // A marker in a cell the refill would rewrite with 0x0100 shows whether a hook refilled.
    psx_write_half(BG_RING, 0x1234);
    psx_ws_qalt_bg_startcol(2);
    EXPECT_EQ(ring_cell(0, 0), 0x1234) << "not again in the same frame";
    ws_set_frame(101);
    EXPECT_EQ(gpu_ws_qalt_set_freshfix(0), 0);
    psx_ws_qalt_bg_startcol(2);
    EXPECT_EQ(ring_cell(0, 0), 0x1234) << "fresh refills switched off";
    ws_set_frame(102);
    gpu_ws_qalt_set_freshfix(1);
    psx_ws_qalt_bg_startcol(2);
    EXPECT_EQ(ring_cell(0, 0), 1 << 8);
}

TEST_F(WsBg2d, ColumnsLeftOfTheMapAreClearedAndUnmappedOnesSkipped)
{
    gpu_ws_configure(16, 9, 0, 0, 2);
    build_engine(0, 0);  // scrolled to the top-left: four extra columns lie left of the map
    // The marker tells a cleared cell from one that was already 0; -4 modulo 64 is slot 60.
    psx_write_half(BG_RING + 60 * 64, 0x5555);  // slot 60 is map x -64; start row 0 (clamped)
    g_bg2d_native_cols = 21;
    psx_ws_qalt_bg_refill_all();
    EXPECT_EQ(ring_cell(60, 0), 0);
    // 29 columns less the 4 left of the map.
    EXPECT_EQ(g_qalt_refill_cols, 25) << "cleared columns are not counted";
    psx_write_word(0x1F800004, 0);
    psx_ws_qalt_bg_refill_all();
    EXPECT_EQ(g_qalt_refill_cols, 0) << "no block map: nothing copied or counted";
}

}  // namespace
