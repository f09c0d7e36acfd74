// The save-state menu's picture: which rows show for a selection, the slot clamp, redraws only when
// something changed, the glyph fallback, and whole-panel golden hashes (the panels are written as
// PNGs under the build's test-output/ for review).
#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "cdrom/crc32.h"
#include "savestate/savestate.h"
#include "savestate/savestate_menu.h"
#include "tests/gpu/sw_render/golden_png.h"
#include "tests/savestate/fake_savestate_neighbours.h"
#include "tests/support/temp_files.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Row stride of the panel in pixels: the pixel at (x, y) is px[y * W + x]. panel() checks that the
// picture really is 640 x 480.
constexpr int W = SAVESTATE_MENU_W;

// The menu and the store keep their state outside the fixture, so both are reset before and after
// each test. A test starts with a closed menu and an unconfigured store, and calls configure()
// before it touches slot files.
class Menu : public ::testing::Test {
protected:
    void SetUp() override
    {
        savestate_reset_for_test();
        fake_savestate::reset();
        psx_savestate_menu_reset_for_test();
        // The date in a row is compared as literal text, so the zone is pinned. Without tzset()
        // the C library could keep using a zone it had already read.
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    void TearDown() override
    {
        psx_savestate_menu_reset_for_test();
        savestate_reset_for_test();
    }

    void configure() { savestate_configure(tmp.path().string().c_str(), 0x1234ABCDu, 0x80010000u, "openbios", 0); }

    // A slot file with a fixed modification time (2026-03-04 05:06 UTC).
    void write_slot(int slot)
    {
        // One byte is enough: the rows are expected to show a date for this file although it is no
        // valid state.
        const uint8_t byte = 0x5A;
        ASSERT_EQ(savestate_write_slot(slot, &byte, 1), 1);
        char path[1024];
        ASSERT_TRUE(savestate_slot_path(slot, path, sizeof path));
        const struct timeval times[2] = {{1772600760, 0}, {1772600760, 0}};
        ASSERT_EQ(utimes(path, times), 0);
    }

    // Fetches the picture and checks its size. The caller does not free the pointer, and fetches
    // it again after a state change. Drawing also clears the dirty flag, which the dirty test
    // relies on.
    const uint32_t* panel()
    {
        const uint32_t* px = nullptr;
        int w = 0, h = 0;
        EXPECT_EQ(psx_savestate_menu_overlay_image(&px, &w, &h), 1);
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, 480);
        return px;
    }

    TempDir tmp;
};

// Whether the 8x8 text `s` is drawn at (x, y) in colour c (every glyph pixel set in c).
bool text_at(const uint32_t* px, int x, int y, const std::string& s, uint32_t c)
{
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char* g = psx_savestate_menu_glyph(s[i]);
        for (int row = 0; row < 8; ++row) {
            for (int col = 0; col < 8; ++col) {
                const bool on = px[(y + row) * W + x + int(i) * 8 + col] == c;
                // Bit 0 is the leftmost pixel, so a row byte of 0x01 lights column 0. The
                // comparison works both ways: a pixel outside the glyph must not have colour c, so
                // a filled block of c does not pass as text.
                if (bool(g[row] >> col & 1) != on) {
                    return false;
                }
            }
        }
    }
    return true;
}

TEST_F(Menu, SelectionChoosesTheThreeVisibleRows)
{
    struct Case {
        int slot;
        const char* range;
        const char* rows[3];
        int selected_row;
    };
    // Slots count from 0, labels from 1. The selected slot sits on the middle row unless the list
    // ends there: slot 5 gives a first slot of 4, shown as 05-07 with SLOT 06 in the middle, while
    // 0 and 11 stick to the top and bottom rows.
    const Case cases[] = {
        {0, "01-03 / 12", {"SLOT 01", "SLOT 02", "SLOT 03"}, 0},
        {1, "01-03 / 12", {"SLOT 01", "SLOT 02", "SLOT 03"}, 1},
        {5, "05-07 / 12", {"SLOT 05", "SLOT 06", "SLOT 07"}, 1},
        {11, "10-12 / 12", {"SLOT 10", "SLOT 11", "SLOT 12"}, 2},
    };
    for (const Case& c : cases) {
        psx_savestate_menu_set_state(1, c.slot);
        const uint32_t* px = panel();
        EXPECT_TRUE(text_at(px, 24, 42, c.range, 0xFF7F8796)) << c.slot;
        for (int r = 0; r < 3; ++r) {
            const uint32_t colour = r == c.selected_row ? 0xFFFFD24D : 0xFFE2E5EB;
            EXPECT_TRUE(text_at(px, 46, 76 + 114 * r, c.rows[r], colour)) << c.slot << " row " << r;
            // An equality, not just a check for presence: the other two rows must lack the word.
            EXPECT_EQ(text_at(px, 524, 140 + 114 * r, "SELECT", 0xFFFFD24D), r == c.selected_row)
                << c.slot << " row " << r;
        }
    }
}

TEST_F(Menu, SlotIsClampedAndOnlyChangesMarkThePanelDirty)
{
    psx_savestate_menu_set_state(1, 15);
    EXPECT_EQ(psx_savestate_menu_selected(), 11);
    psx_savestate_menu_set_state(1, -2);
    EXPECT_EQ(psx_savestate_menu_selected(), 0);
    EXPECT_EQ(psx_savestate_menu_needs_present(), 1);

    // Drawing clears the flag, so each later reading shows the effect of the one call before it.
    panel();
    EXPECT_EQ(psx_savestate_menu_dirty(), 0);
    psx_savestate_menu_set_state(7, 0);  // any non-zero is "open"
    EXPECT_EQ(psx_savestate_menu_dirty(), 0);
    psx_savestate_menu_set_state(1, 1);
    EXPECT_EQ(psx_savestate_menu_dirty(), 1);
    panel();
    // Slot files can change while the selection stays the same, so this notice has to mark the
    // panel dirty by itself.
    psx_savestate_menu_note_slots_changed();
    EXPECT_EQ(psx_savestate_menu_dirty(), 1);
}

TEST_F(Menu, ClosedMenuHandsOutNothingAndNullOutParametersAreAllowed)
{
    // The junk start values show that a closed menu overwrites the outputs and does not leave them
    // alone.
    const uint32_t* px = reinterpret_cast<const uint32_t*>(0x1);
    int w = -1, h = -1;
    EXPECT_EQ(psx_savestate_menu_overlay_image(&px, &w, &h), 0);
    EXPECT_EQ(px, nullptr);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(psx_savestate_menu_needs_present(), 0);
    psx_savestate_menu_set_state(1, 3);
    EXPECT_EQ(psx_savestate_menu_overlay_image(nullptr, nullptr, nullptr), 1);
}

TEST_F(Menu, CharactersWithoutAGlyphDrawAsQuestionMark)
{
    // The pointers themselves are compared: a fallback must be the very same glyph entry, and
    // lower case shares the entry of upper case.
    const unsigned char* q = psx_savestate_menu_glyph('?');
    for (char c : {'[', '~', '`', '\x7F', '\n'}) {
        EXPECT_EQ(psx_savestate_menu_glyph(c), q) << int(c);
    }
    EXPECT_EQ(psx_savestate_menu_glyph('f'), psx_savestate_menu_glyph('F'));
    // text_at() reads its patterns from the same font it checks, so one glyph is pinned here
    // independently.
    const unsigned char a[8] = {0x0C, 0x1E, 0x33, 0x33, 0x3F, 0x33, 0x33, 0x00};
    EXPECT_EQ(std::vector<unsigned char>(a, a + 8),
              std::vector<unsigned char>(psx_savestate_menu_glyph('A'), psx_savestate_menu_glyph('A') + 8));
}

TEST_F(Menu, StateFileWithoutThumbnailShowsPlaceholderBesideItsDate)
{
    configure();
    write_slot(4);
    ASSERT_EQ(savestate_capture_thumb(6), 1);  // a thumbnail without a state file
    // Selection 5 puts slots 4, 5 and 6 on rows 0, 1 and 2, so one panel shows a file without a
    // picture, an empty slot and a picture without a file.
    psx_savestate_menu_set_state(1, 5);
    const uint32_t* px = panel();
    EXPECT_TRUE(text_at(px, 197, 104, "NEW", 0xFF707887));
    EXPECT_TRUE(text_at(px, 306, 100, "2026-03-04 05:06", 0xFFB2B8C2));
    EXPECT_TRUE(text_at(px, 306, 100 + 114, "NEW SLOT", 0xFFFFFFFF));
    EXPECT_TRUE(text_at(px, 306, 100 + 228, "NEW SLOT", 0xFFB2B8C2));
    EXPECT_NE(px[(61 + 228) * W + 146], 0xFF242A35u);  // slot 7's thumbnail, not the placeholder
}

// Slots 4 (file, no thumbnail), 5 (file and thumbnail), 6 (thumbnail only), 11 (both); the rest
// empty. The hashes pin the whole panel; the PNGs show it.
TEST_F(Menu, PanelGoldenHashes)
{
    // Thumbnails are sampled from the fake display, so its size is part of what the hashes pin.
    fake_savestate::g_display_width = 320;
    fake_savestate::g_display_height = 240;
    configure();
    write_slot(4);
    write_slot(5);
    write_slot(11);
    // Captures come after the writes because writing a slot removes the thumbnail beside it.
    for (int s : {5, 6, 11}) {
        ASSERT_EQ(savestate_capture_thumb(s), 1);
    }
    struct Case {
        int slot;
        uint32_t crc;
    };
    const Case cases[] = {{0, 0xC0EC533Du}, {5, 0xF0E575FAu}, {11, 0x00E4F47Du}};
    const fs::path out = fs::path(KESTRAVIN_BINARY_DIR) / "test-output";
    fs::create_directories(out);
    for (const Case& c : cases) {
        psx_savestate_menu_set_state(1, c.slot);
        const uint32_t* px = panel();
        // Written before the hash is compared, so a mismatch leaves its picture to look at.
        png_write_argb((out / ("savestate_menu_slot" + std::to_string(c.slot) + ".png")).string(), px, 640, 480);
        EXPECT_EQ(crc32_compute(px, 640 * 480 * 4), c.crc) << "slot " << c.slot;
    }
}

}  // namespace
