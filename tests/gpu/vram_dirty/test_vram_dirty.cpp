/*
 * Checks the row-by-row dirty record of video memory: which rows a mark sets, how they wrap at
 * 512, and when the whole memory is reported. dirty_rows() decodes the raw mask, while the row
 * count is the module's answer; with tracking off the two differ, an empty mask against a count of
 * 512. The record is global, so the fixture switches tracking off first, and a test that needs
 * exact rows switches it on and then clears, because switching on marks everything.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/gpu_vram_dirty.h"

namespace {

std::vector<int> dirty_rows()
{
    std::vector<int> rows;
    const uint64_t* m = gpu_vram_dirty_mask();
    for (int r = 0; r < GPU_VRAM_DIRTY_ROWS; ++r) {
        // Row r is bit r % 64 of word r / 64, so row 510 is bit 62 of word 7.
        if (m[r / 64] >> (r % 64) & 1) {
            rows.push_back(r);
        }
    }
    return rows;
}

// Tracking off, as at start-up, whatever the test before switched on.
class VramDirty : public ::testing::Test {
protected:
    void SetUp() override { gpu_vram_dirty_set_tracking(0); }
};

TEST_F(VramDirty, TrackingOffReportsEveryRow)
{
    EXPECT_EQ(gpu_vram_dirty_tracking(), 0);
    gpu_vram_dirty_clear();
    gpu_vram_dirty_mark_rect(0, 3, 1, 1);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
    EXPECT_EQ(gpu_vram_dirty_any(), 1);
}

TEST_F(VramDirty, RectangleMarksWrapFromTheLastRowToTheFirst)
{
    gpu_vram_dirty_set_tracking(1);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);  // tracking starts with everything dirty
    gpu_vram_dirty_clear();
    EXPECT_EQ(gpu_vram_dirty_any(), 0);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 0u);

    // Rows 510 to 513 modulo 512 are 510, 511, 0 and 1; the helper lists them in ascending order.
    gpu_vram_dirty_mark_rect(0, 510, 1, 4);
    EXPECT_EQ(dirty_rows(), (std::vector<int>{0, 1, 510, 511}));
    EXPECT_EQ(gpu_vram_dirty_row_count(), 4u);
    EXPECT_EQ(gpu_vram_dirty_any(), 1);
}

TEST_F(VramDirty, EmptyRectanglesMarkNothing)
{
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    gpu_vram_dirty_mark_rect(0, 10, 0, 5);
    gpu_vram_dirty_mark_rect(0, 10, 5, 0);
    gpu_vram_dirty_mark_rows(10, -1);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 0u);
    gpu_vram_dirty_mark_row_impl(513);  // rows wrap modulo 512
    EXPECT_EQ(dirty_rows(), std::vector<int>{1});
}

TEST_F(VramDirty, FullRunOverflowsUntilTheNextClear)
{
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    gpu_vram_dirty_mark_rows(0, 512);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
    // Row 7 is already covered, so the count must stay at 512 and not reach 513.
    gpu_vram_dirty_mark_rows(7, 1);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
    gpu_vram_dirty_clear();
    EXPECT_EQ(gpu_vram_dirty_row_count(), 0u);
    gpu_vram_dirty_mark_all();
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
}

TEST_F(VramDirty, SwitchingTrackingOffDropsTheRecord)
{
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    gpu_vram_dirty_mark_rows(100, 2);
    gpu_vram_dirty_set_tracking(0);
    EXPECT_TRUE(dirty_rows().empty());
    gpu_vram_dirty_clear();  // no effect while off
    gpu_vram_dirty_mark_all();
    EXPECT_TRUE(dirty_rows().empty());
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
}

// One process per value: the switch is read once.
struct VerifyCase {
    const char* name;
    const char* value;  // null: unset
    int enabled;
};

class VramDirtyVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VramDirtyVerify, ReadOnce)
{
    const VerifyCase c = GetParam();
    if (c.value) {
        setenv("PSX_NET_VRAM_DIRTY_VERIFY", c.value, 1);
    } else {
        unsetenv("PSX_NET_VRAM_DIRTY_VERIFY");
    }
    EXPECT_EQ(gpu_vram_dirty_verify_enabled(), c.enabled);
    // Flips the variable after the first query, so a second read of the environment would change
    // the answer.
    setenv("PSX_NET_VRAM_DIRTY_VERIFY", c.enabled ? "0" : "1", 1);
    EXPECT_EQ(gpu_vram_dirty_verify_enabled(), c.enabled);
}

// The last argument builds the test's name from the case; gtest accepts letters, digits and
// underscores there, hence "ZeroZero" for "00".
INSTANTIATE_TEST_SUITE_P(Values, VramDirtyVerify,
                         ::testing::Values(VerifyCase{"Unset", nullptr, 0}, VerifyCase{"Empty", "", 0},
                                           VerifyCase{"Zero", "0", 0}, VerifyCase{"ZeroZero", "00", 0},
                                           VerifyCase{"One", "1", 1}, VerifyCase{"Yes", "yes", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
