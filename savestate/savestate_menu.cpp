/*
 * Draws the save-state menu into one static panel and hands that panel to the presenter. The front
 * end sets the open flag and selection, which marks the panel dirty if either changed; the next
 * request for the picture then redraws it and clears the mark. A redraw reads thumbnails and dates
 * from the store, so a changed slot file shows only after the change is announced. Closed, the
 * menu returns no picture and leaves the panel untouched.
 */
#include "savestate/savestate_menu.h"

#include <cstdio>
#include <ctime>

#include "frontend/host_keymap.h"
#include "savestate/savestate.h"
// The one copy of the 8x8 font in the repository (the demo draws with it too).
#include "tools/demo/demo_font.h"

namespace {

constexpr int W = SAVESTATE_MENU_W;
constexpr int H = SAVESTATE_MENU_H;
constexpr int TW = SAVESTATE_THUMB_WIDTH;
constexpr int TH = SAVESTATE_THUMB_HEIGHT;
constexpr int SAVE_STATE_MENU_ACTION = 6;  // the key map's SaveStateMenu action

constexpr uint32_t C_BACKGROUND = 0xFF0F1118;
constexpr uint32_t C_BAND = 0xFF171B25;
constexpr uint32_t C_ACCENT = 0xFFFFD24D;
constexpr uint32_t C_KEY_TEXT = 0xFFB8BDC8;
constexpr uint32_t C_RANGE = 0xFF7F8796;
constexpr uint32_t C_ROW_SELECTED = 0xFF2B2830;
constexpr uint32_t C_ROW = 0xFF191D27;
constexpr uint32_t C_ROW_BORDER = 0xFF303746;
constexpr uint32_t C_LABEL = 0xFFE2E5EB;
constexpr uint32_t C_DATE_SELECTED = 0xFFFFFFFF;
constexpr uint32_t C_DATE = 0xFFB2B8C2;
constexpr uint32_t C_EMPTY_FILL = 0xFF242A35;
constexpr uint32_t C_EMPTY_OUTLINE = 0xFF3A4352;
constexpr uint32_t C_EMPTY_TEXT = 0xFF707887;
constexpr uint32_t C_DPAD = 0xFFD7DCE6;
constexpr uint32_t C_CROSS = 0xFF5FA8FF;
constexpr uint32_t C_SQUARE = 0xFFFF7EB6;
constexpr uint32_t C_CIRCLE = 0xFFFF6B6B;

int s_open = 0;
int s_selected = 0;
// Starts set, so the first opening draws the panel even if nothing has been marked since.
int s_dirty = 1;
// Static: an open menu must not allocate per frame.
uint32_t s_panel[W * H];
uint32_t s_thumbs[SAVESTATE_SLOT_COUNT][TW * TH];
int s_thumb_ok[SAVESTATE_SLOT_COUNT];

// All drawing ends here, and pixels outside the panel are dropped, so shapes and long texts may
// run over an edge without writing past the buffer.
void put(int x, int y, uint32_t c)
{
    if (x >= 0 && x < W && y >= 0 && y < H) {
        s_panel[y * W + x] = c;
    }
}

void fill(int x, int y, int w, int h, uint32_t c)
{
    for (int yy = y; yy < y + h; ++yy) {
        for (int xx = x; xx < x + w; ++xx) {
            put(xx, yy, c);
        }
    }
}

void outline(int x, int y, int w, int h, uint32_t c)
{
    for (int xx = x; xx < x + w; ++xx) {
        put(xx, y, c);
        put(xx, y + h - 1, c);
    }
    for (int yy = y; yy < y + h; ++yy) {
        put(x, yy, c);
        put(x + w - 1, yy, c);
    }
}

// Lower case is drawn in upper case; anything without a glyph as '?'.
const unsigned char* glyph(char ch)
{
    int c = static_cast<unsigned char>(ch);
    if (c >= 'a' && c <= 'z') {
        c -= 'a' - 'A';
    }
    // The drawable range is 0x20 to 0x5A, space to 'Z'; the limit also keeps the table index below
    // in bounds. The unsigned cast above turns bytes over 127 into large values, which end here
    // too.
    if (c < 0x20 || c > 0x5A) {
        c = '?';
    }
    return demo_font[c - DEMO_FONT_FIRST];
}

void text(int x, int y, const char* s, uint32_t c, int scale = 1)
{
    for (; *s != '\0'; ++s, x += 8 * scale) {
        const unsigned char* g = glyph(*s);
        for (int row = 0; row < 8; ++row) {
            for (int col = 0; col < 8; ++col) {
                // Bit 0 is the leftmost pixel of a row. At scale 2 each set bit becomes a 2 x 2
                // block and characters advance by 16.
                if (g[row] & (1u << col)) {
                    fill(x + col * scale, y + row * scale, scale, scale, c);
                }
            }
        }
    }
}

void draw_thumbnail(int slot, int o)
{
    constexpr int AX = 146, AY = 61, AW = 136, AH = 102;
    if (!s_thumb_ok[slot]) {
        fill(AX, AY + o, AW, AH, C_EMPTY_FILL);
        outline(AX, AY + o, AW, AH, C_EMPTY_OUTLINE);
        text(197, 104 + o, "NEW", C_EMPTY_TEXT);
        return;
    }
    const uint32_t* t = s_thumbs[slot];
    for (int dy = 0; dy < AH; ++dy) {
        for (int dx = 0; dx < AW; ++dx) {
            // Nearest-pixel enlargement from 128 x 96 to 136 x 102. The last column reads 135 *
            // 128 / 136 = 127 and the last row 101 * 96 / 102 = 95, so the source is never
            // overrun. The alpha is forced to opaque, whatever the file holds.
            put(AX + dx, AY + o + dy, t[(dy * TH / AH) * TW + dx * TW / AW] | 0xFF000000u);
        }
    }
}

void draw_date(int slot, int o, bool selected)
{
    char buf[64] = "NEW SLOT";
    int64_t mtime = 0;
    if (savestate_slot_exists(slot) && savestate_slot_mtime(slot, &mtime)) {
        const time_t t = time_t(mtime);
        struct tm tmv {};
        // After strftime returns 0 the buffer's contents are unspecified, so the fallback text is
        // written again.
        if (localtime_r(&t, &tmv) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tmv) == 0) {
            std::snprintf(buf, sizeof buf, "NEW SLOT");
        }
    }
    text(306, 100 + o, buf, selected ? C_DATE_SELECTED : C_DATE);
}

void draw_footer()
{
    fill(0, 410, W, 70, C_BAND);
    fill(39, 426, 5, 15, C_DPAD);
    fill(34, 431, 15, 5, C_DPAD);
    text(56, 428, "SLOT", C_LABEL);
    for (int k = 0; k <= 10; ++k) {
        fill(135 + k, 427 + k, 2, 2, C_CROSS);
        fill(145 - k, 427 + k, 2, 2, C_CROSS);
    }
    text(156, 428, "LOAD", C_LABEL);
    outline(233, 427, 13, 13, C_SQUARE);
    outline(234, 428, 11, 11, C_SQUARE);
    text(254, 428, "SAVE", C_LABEL);
    // The first pass fills a disc of radius 8; the second paints radius 5 in the band's colour
    // over it, which leaves a ring.
    for (int pass = 0; pass < 2; ++pass) {
        const int r2 = pass == 0 ? 64 : 25;
        for (int dy = -8; dy <= 8; ++dy) {
            for (int dx = -8; dx <= 8; ++dx) {
                if (dx * dx + dy * dy <= r2) {
                    put(337 + dx, 433 + dy, pass == 0 ? C_CIRCLE : C_BAND);
                }
            }
        }
    }
    text(352, 428, "BACK", C_LABEL);
    text(32, 454, "KEYS: ARROWS SLOT  ENTER/L LOAD  SHIFT+ENTER/S SAVE  ESC BACK", C_KEY_TEXT);
}

void redraw()
{
    fill(0, 0, W, H, C_BACKGROUND);
    fill(0, 0, W, 46, C_BAND);
    text(24, 14, "SAVE STATES", C_ACCENT, 2);

    char label[48];
    host_keymap_label(SAVE_STATE_MENU_ACTION, label, sizeof label);
    char line[96];
    // Without a label from the key map, the line names F7.
    std::snprintf(line, sizeof line, "%s MENU", label[0] != '\0' ? label : "F7");
    text(432, 18, line, C_KEY_TEXT);

    // Every slot is read again, not only the three shown. This happens once per redraw, so an
    // unchanged open menu reads no files.
    for (int s = 0; s < SAVESTATE_SLOT_COUNT; ++s) {
        s_thumb_ok[s] = savestate_read_thumb(s, s_thumbs[s], TW, TH) ? 1 : 0;
    }

    // The selection sits in the middle row except at the ends: slot index 0 shows 01-03, index 5
    // shows 05-07 and index 11 shows 10-12.
    int first = s_selected - 1;
    first = first < 0 ? 0 : (first > SAVESTATE_SLOT_COUNT - 3 ? SAVESTATE_SLOT_COUNT - 3 : first);
    std::snprintf(line, sizeof line, "%02d-%02d / %02d", first + 1, first + 3, SAVESTATE_SLOT_COUNT);
    text(24, 42, line, C_RANGE);

    for (int r = 0; r < 3; ++r) {
        const int s = first + r;
        const int o = 114 * r;
        const bool sel = s == s_selected;
        fill(28, 58 + o, 584, 108, sel ? C_ROW_SELECTED : C_ROW);
        outline(28, 58 + o, 584, 108, sel ? C_ACCENT : C_ROW_BORDER);
        std::snprintf(line, sizeof line, "SLOT %02d", s + 1);
        text(46, 76 + o, line, sel ? C_ACCENT : C_LABEL);
        draw_thumbnail(s, o);
        draw_date(s, o, sel);
        if (sel) {
            text(524, 140 + o, "SELECT", C_ACCENT);
        }
    }
    draw_footer();
    s_dirty = 0;
}

}  // namespace

void psx_savestate_menu_set_state(int open, int slot)
{
    open = open != 0 ? 1 : 0;
    slot = slot < 0 ? 0 : (slot >= SAVESTATE_SLOT_COUNT ? SAVESTATE_SLOT_COUNT - 1 : slot);
    // Compared after clamping, so the front end may call this every frame without causing redraws.
    if (open != s_open || slot != s_selected) {
        s_dirty = 1;
    }
    s_open = open;
    s_selected = slot;
}

void psx_savestate_menu_note_slots_changed() { s_dirty = 1; }

int psx_savestate_menu_needs_present() { return s_open; }

int psx_savestate_menu_overlay_image(const uint32_t** pixels, int* w, int* h)
{
    if (!s_open) {
        if (pixels != nullptr) {
            *pixels = nullptr;
        }
        if (w != nullptr) {
            *w = 0;
        }
        if (h != nullptr) {
            *h = 0;
        }
        return 0;
    }
    if (s_dirty) {
        redraw();
    }
    // The panel belongs to this module; the caller must not free it, and a later redraw overwrites
    // the same pixels.
    if (pixels != nullptr) {
        *pixels = s_panel;
    }
    if (w != nullptr) {
        *w = W;
    }
    if (h != nullptr) {
        *h = H;
    }
    return 1;
}

const unsigned char* psx_savestate_menu_glyph(char ch) { return glyph(ch); }

int psx_savestate_menu_selected() { return s_selected; }
int psx_savestate_menu_dirty() { return s_dirty; }

void psx_savestate_menu_reset_for_test()
{
    s_open = 0;
    s_selected = 0;
    // The old panel and thumbnails stay in memory, but the mark forces them to be redrawn before
    // they are shown.
    s_dirty = 1;
}
