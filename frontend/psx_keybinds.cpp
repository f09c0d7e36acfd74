/*
 * Turns keyboard and mouse state into pad input for each player slot, using two code tables,
 * primary and secondary, that the sampling functions read and the setters change in memory. Init
 * fixes the file's path, then either merges the file into the tables or, when there is none,
 * writes the current tables out. Names become codes and codes become names through two functions
 * that must stay inverses, or a saved binding would come back as another key. The tables have no
 * locking, and a change reaches the disk only through a save.
 */
#include "frontend/psx_keybinds.h"

#include <SDL_keyboard.h>
#include <SDL_mouse.h>
#include <SDL_scancode.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "frontend/pad_rows.h"
#include "frontend/runtime_paths.h"
#include "platform/file_io.h"
#include "runtime/core/psx_log.h"

namespace fs = std::filesystem;

namespace {

// Must be 24: psx_keybinds_get() returns a pointer to arrays of 24 codes and would not compile
// with another row count.
constexpr int ROWS = PAD_ROW_COUNT;
constexpr int32_t SC_UP = 82, SC_DOWN = 81, SC_LEFT = 80, SC_RIGHT = 79;

// Every slot starts from this layout; row order.
constexpr int32_t DEFAULT_LAYOUT[ROWS] = {
    SC_UP, SC_DOWN, SC_LEFT, SC_RIGHT,  // d-pad: arrows
    27,    22,      29,      4,         // cross X, circle S, square Z, triangle A
    20,    26,      8,       21,        // L1 Q, R1 W, L2 E, R2 R
    23,    28,      40,      229,       // L3 T, R3 Y, Start Return, Select Right Shift
    SC_UP, SC_DOWN, SC_LEFT, SC_RIGHT,  // left stick: arrows too
    0,     0,       0,       0,         // right stick: unbound
};

// Indexed by slot - 1, then by row, so slot 2's first row is code[1][0]. The slot has to be
// checked before the subtraction.
struct SlotCodes {
    int32_t code[PSX_KEYBIND_SLOTS][ROWS];
};

// Being constexpr, it lets s_binds be initialised at compile time, so bindings work before
// psx_keybinds_init() has run.
constexpr SlotCodes all_default_layout()
{
    SlotCodes t{};
    for (auto& slot : t.code) {
        for (int r = 0; r < ROWS; ++r) {
            slot[r] = DEFAULT_LAYOUT[r];
        }
    }
    return t;
}

SlotCodes s_binds = all_default_layout();
SlotCodes s_alt_binds = {};
fs::path s_ini_path;

const char* const mouse_names[] = {"Mouse1", "Mouse2", "Mouse3", "Mouse4", "Mouse5"};

// SDL names its comma keys "," and "Keypad ,", which the reader would split at the comma and
// lose; they are written under names of their own.
constexpr int32_t SC_COMMA = 54, SC_KP_COMMA = 133;

// The name must be in lower case, because code_from_name() lowercases what it was given and then
// compares exactly.
struct ExtraName {
    const char* name;
    int32_t code;
};

// Names SDL does not know, compared case-insensitively as whole names.
constexpr ExtraName EXTRA_NAMES[] = {
    {"enter", 40},       {"return", 40},       {"tab", 43},          {"space", 44},
    {"lshift", 225},     {"rshift", 229},      {"lctrl", 224},       {"rctrl", 228},
    {"lalt", 226},       {"ralt", 230},        {"backslash", 49},    {"escape", 41},
    {"esc", 41},         {"backspace", 42},    {"none", 0},          {"lmb", 513},
    {"mouse left", 513}, {"mmb", 514},         {"mouse middle", 514}, {"rmb", 515},
    {"mouse right", 515}, {"mouse x1", 516},   {"mouse x2", 517},    {"comma", SC_COMMA},
    {"keypad comma", SC_KP_COMMA},
};

bool slot_ok(int slot) { return slot >= 1 && slot <= PSX_KEYBIND_SLOTS; }
bool row_ok(int row) { return row >= 0 && row < ROWS; }

bool held(int32_t code, const uint8_t* keys, uint32_t mouse)
{
    // Code 0 is left out as unbound, and the upper bound keeps the index within SDL's key array.
    if (code >= 1 && code < SDL_NUM_SCANCODES) {
        return keys[code] != 0;
    }
    // SDL puts button 1 in bit 0, so code 515 tests 1 << 2, the right button.
    if (code >= PSX_KEYBIND_MOUSE_FIRST && code <= PSX_KEYBIND_MOUSE_LAST) {
        return (mouse & (1u << (code - PSX_KEYBIND_MOUSE_FIRST))) != 0;
    }
    return false;
}

// Either binding is enough. Nothing is checked here: a caller must pass non-null `keys`, a slot of
// 1..5 and a row below ROWS.
bool row_held(int slot, int row, const uint8_t* keys, uint32_t mouse)
{
    return held(s_binds.code[slot - 1][row], keys, mouse) || held(s_alt_binds.code[slot - 1][row], keys, mouse);
}

uint32_t mouse_buttons() { return SDL_GetMouseState(nullptr, nullptr); }

// Keys that SDL gives no name, or a name that reads back as another key (its second Return), are
// written by number: "Scancode 158".
constexpr std::string_view SCANCODE_PREFIX = "scancode";

// The code of "Scancode <n>" (any case, the space optional) for n 1..511; 0 for anything else.
int32_t code_from_number(const std::string& lower)
{
    if (lower.compare(0, SCANCODE_PREFIX.size(), SCANCODE_PREFIX) != 0) {
        return 0;
    }
    std::string_view digits = std::string_view(lower).substr(SCANCODE_PREFIX.size());
    if (!digits.empty() && digits.front() == ' ') {
        digits.remove_prefix(1);
    }
    // Three digits keep n at 999 or less, so the sum cannot overflow; 512..999 are then turned
    // away by the final range check.
    if (digits.empty() || digits.size() > 3) {
        return 0;
    }
    int32_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return 0;
        }
        n = n * 10 + (c - '0');
    }
    return n >= 1 && n < SDL_NUM_SCANCODES ? n : 0;
}

// SDL's own key names first, then the names SDL does not know (whole name, any case).
int32_t code_from_name(const std::string& name)
{
    if (name.empty()) {
        return 0;
    }
    const SDL_Scancode sc = SDL_GetScancodeFromName(name.c_str());
    if (sc != SDL_SCANCODE_UNKNOWN) {
        return int32_t(sc);
    }
    const std::string lower = lowercase_ascii(name);
    if (const int32_t numbered = code_from_number(lower); numbered != 0) {
        return numbered;
    }
    // The length test comes first so that lower[5] exists. "mouse3" gives 513 + 2 = 515.
    if (lower.size() == 6 && lower.compare(0, 5, "mouse") == 0 && lower[5] >= '1' && lower[5] <= '5') {
        return PSX_KEYBIND_MOUSE_FIRST + (lower[5] - '1');
    }
    for (const ExtraName& e : EXTRA_NAMES) {
        if (lower == e.name) {
            return e.code;
        }
    }
    // An unknown name unbinds the input; it does not keep the earlier code.
    return 0;
}

// Gives a text that code_from_name() reads back as the same code, except that codes which can
// never be held become None. The two commas must be tested before SDL's names are used.
std::string name_of_code(int32_t code)
{
    if (code == 0) {
        return "None";
    }
    if (code >= PSX_KEYBIND_MOUSE_FIRST && code <= PSX_KEYBIND_MOUSE_LAST) {
        return mouse_names[code - PSX_KEYBIND_MOUSE_FIRST];
    }
    if (code == SC_COMMA) {
        return "Comma";
    }
    if (code == SC_KP_COMMA) {
        return "Keypad Comma";
    }
    if (code < 1 || code >= SDL_NUM_SCANCODES) {
        return "None";  // never held, as unbound
    }
    const char* name = SDL_GetScancodeName(SDL_Scancode(code));
    // The name must also lead back to this code. Code 158 shares the name Return with code 40, so
    // the lookup gives 40 and the text becomes "Scancode 158".
    if (name[0] != '\0' && SDL_GetScancodeFromName(name) == SDL_Scancode(code)) {
        return name;
    }
    return "Scancode " + std::to_string(code);
}

void set_default_layout(int slot)
{
    std::memcpy(s_binds.code[slot - 1], DEFAULT_LAYOUT, sizeof DEFAULT_LAYOUT);
}

const fs::path& ini_path()
{
    // Lets a save work before psx_keybinds_init(), when no argv[0] is known.
    if (s_ini_path.empty()) {
        s_ini_path = exe_dir_from_argv(nullptr) / "keybinds.ini";
    }
    return s_ini_path;
}

// "[player<n>" with n 1..5 selects slot n (0 when it is no such header).
int slot_of_header(std::string_view line)
{
    constexpr std::string_view kPrefix = "[player";
    if (line.substr(0, kPrefix.size()) != kPrefix) {
        return 0;
    }
    line.remove_prefix(kPrefix.size());
    int n = 0;
    size_t digits = 0;
    // Stops after three digits so that n stays small. "[player12]" gives 12, which slot_ok()
    // refuses, and the lines below that header are skipped.
    while (digits < line.size() && digits < 3 && line[digits] >= '0' && line[digits] <= '9') {
        n = n * 10 + (line[digits] - '0');
        ++digits;
    }
    return digits > 0 && slot_ok(n) ? n : 0;
}

// Apart from the fallback at the end, changes only the rows the text names, so an input missing
// from the file keeps what the tables already hold. Lines before the first valid header, unknown
// inputs and lines without an equals sign are skipped.
void parse_keybinds(std::string_view text)
{
    int slot = 0;
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        const std::string line = trim_copy(std::string(text.substr(0, eol)));
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            slot = slot_of_header(line);
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos || slot == 0) {
            continue;
        }
        const std::string key = lowercase_ascii(trim_copy(line.substr(0, eq)));
        int row = -1;
        for (int r = 0; r < ROWS; ++r) {
            if (key == PAD_ROWS[r].name) {
                row = r;
                break;
            }
        }
        if (row < 0) {
            continue;
        }
        const std::string value = trim_copy(line.substr(eq + 1));
        const size_t comma = value.find(',');
        s_binds.code[slot - 1][row] = code_from_name(trim_copy(value.substr(0, comma)));
        // A value with no comma clears the secondary binding: "cross = X, Mouse1" gives 27 and
        // 513, "cross = X" gives 27 and 0.
        s_alt_binds.code[slot - 1][row] =
            comma == std::string::npos ? 0 : code_from_name(trim_copy(value.substr(comma + 1)));
    }

    // A slot whose primary bindings are all 0, even because each input was set to None, gets the
    // default layout; its secondary bindings stay.
    for (int s = 1; s <= PSX_KEYBIND_SLOTS; ++s) {
        bool any = false;
        for (int r = 0; r < ROWS; ++r) {
            any = any || s_binds.code[s - 1][r] != 0;
        }
        if (!any) {
            set_default_layout(s);
        }
    }
}

constexpr std::string_view FILE_HEADER =
    "# Kestravin Keyboard Keybinds (keyboard -> DualShock).\n"
    "# Edit values and restart, or rebind live in the launcher's Controls page.\n"
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
    "# Backspace, Escape, Backslash. Use \"None\" to leave an input unbound.\n"
    "# Mouse buttons also bind: Mouse1 (left), Mouse2 (middle), Mouse3 (right),\n"
    "# Mouse4/Mouse5 (side); aliases LMB, MMB, RMB.\n"
    "# Each input accepts an optional SECOND binding after a comma - both\n"
    "# assert the input:  cross = X, Mouse1\n"
    "#\n"
    "# Buttons: up/down/left/right, cross/circle/square/triangle, l1/r1/l2/r2,\n"
    "# l3/r3 (stick clicks), start/select. ls_* / rs_* are the left/right\n"
    "# analog-stick DIRECTIONS driven from the keyboard (analog pad modes).\n"
    "#\n"
    "# Every player slot defaults to the same keyboard map. Rebind per slot\n"
    "# for simultaneous multi-keyboard play (route a port to \"Keyboard\").\n"
    "\n";

// Builds the whole file from the tables, so comments or unknown lines that a user added are not
// carried over by a save.
std::string file_text()
{
    std::string text(FILE_HEADER);
    char line[160];
    for (int slot = 1; slot <= PSX_KEYBIND_SLOTS; ++slot) {
        std::snprintf(line, sizeof line, "[player%d]\n", slot);
        text += line;
        for (int r = 0; r < ROWS; ++r) {
            const std::string primary = name_of_code(s_binds.code[slot - 1][r]);
            const int32_t alt = s_alt_binds.code[slot - 1][r];
            // An unbound primary is still written before the comma, as in "cross = None, Mouse1",
            // so the secondary keeps its place.
            if (alt != 0) {
                std::snprintf(line, sizeof line, "%-9s = %s, %s\n", PAD_ROWS[r].name, primary.c_str(),
                              name_of_code(alt).c_str());
            } else {
                std::snprintf(line, sizeof line, "%-9s = %s\n", PAD_ROWS[r].name, primary.c_str());
            }
            text += line;
        }
        text += '\n';
    }
    return text;
}

}  // namespace

void psx_keybinds_init(const char* argv0)
{
    // Beside the program itself, wherever it was started from.
    s_ini_path = exe_dir_from_argv(argv0) / "keybinds.ini";

    std::string text;
    std::string why;
    // The path has to be set before this, because the not-found case saves through it.
    switch (file_io_read_regular(s_ini_path, FILE_IO_TEXT_MAX_BYTES, text, &why)) {
    case FileReadResult::Ok:
        parse_keybinds(text);
        psx_log_line(stdout, "[Keybinds] ", "Loaded %s", s_ini_path.c_str());
        break;
    case FileReadResult::NotFound:
        psx_keybinds_save();
        break;
    case FileReadResult::Error:
        // The file is there but unreadable: it may hold the user's bindings, so it is left alone.
        psx_log_err("cannot read %s (%s); the default keyboard bindings are used", s_ini_path.c_str(),
                    why.c_str());
        break;
    }
}

uint16_t psx_keybinds_pad_word(const uint8_t* keys, int slot)
{
    if (keys == nullptr || !slot_ok(slot)) {
        return 0xFFFF;
    }
    const uint32_t mouse = mouse_buttons();
    // Starts with all bits set, meaning nothing pressed, and each held row clears its mask: a mask
    // of 0x4000 leaves 0xBFFF. The stick rows are left to psx_keybinds_sticks().
    uint16_t word = 0xFFFF;
    for (int r = 0; r <= PAD_ROW_SELECT; ++r) {
        if (row_held(slot, r, keys, mouse)) {
            word = uint16_t(word & ~PAD_ROWS[r].psx_mask);
        }
    }
    return word;
}

void psx_keybinds_sticks(const uint8_t* keys, int slot, uint8_t sticks[4])
{
    if (keys == nullptr || sticks == nullptr || !slot_ok(slot)) {
        return;
    }
    const uint32_t mouse = mouse_buttons();
    // Per stick: X from left then right, Y from up then down; the later key wins.
    struct Dir {
        int row;
        int byte;
        uint8_t value;
    };
    // `byte` indexes sticks[], and the table order settles ties: with left and right of the left
    // stick both held, byte 0 gets 0 and then 255.
    static constexpr Dir dirs[] = {
        {PAD_ROW_LS_LEFT, 0, 0}, {PAD_ROW_LS_RIGHT, 0, 255}, {PAD_ROW_LS_UP, 1, 0}, {PAD_ROW_LS_DOWN, 1, 255},
        {PAD_ROW_RS_LEFT, 2, 0}, {PAD_ROW_RS_RIGHT, 2, 255}, {PAD_ROW_RS_UP, 3, 0}, {PAD_ROW_RS_DOWN, 3, 255},
    };
    for (const Dir& d : dirs) {
        if (row_held(slot, d.row, keys, mouse)) {
            sticks[d.byte] = d.value;
        }
    }
}

int psx_keybinds_dpad_active(const uint8_t* keys, int slot)
{
    if (keys == nullptr || !slot_ok(slot)) {
        return 0;
    }
    const uint32_t mouse = mouse_buttons();
    // Needs the four d-pad rows to be consecutive, from PAD_ROW_UP to PAD_ROW_RIGHT.
    for (int r = PAD_ROW_UP; r <= PAD_ROW_RIGHT; ++r) {
        if (row_held(slot, r, keys, mouse)) {
            return 1;
        }
    }
    return 0;
}

const int32_t (*psx_keybinds_get())[24]
{
    // Points at the live table, so later sets and resets show through it.
    return s_binds.code;
}

int psx_keybinds_button_count() { return ROWS; }

const char* psx_keybinds_button_name(int row) { return row_ok(row) ? PAD_ROWS[row].name : "?"; }

const char* psx_keybinds_button_label(int row) { return row_ok(row) ? PAD_ROWS[row].label : "?"; }

int32_t psx_keybinds_get_button(int slot, int row)
{
    return slot_ok(slot) && row_ok(row) ? s_binds.code[slot - 1][row] : 0;
}

void psx_keybinds_set_button(int slot, int row, int32_t code)
{
    if (slot_ok(slot) && row_ok(row)) {
        // The code is stored as given. One outside the known ranges is never held and is saved as
        // None.
        s_binds.code[slot - 1][row] = code;
    }
}

int32_t psx_keybinds_get_button_alt(int slot, int row)
{
    return row_ok(row) ? s_alt_binds.code[slot_ok(slot) ? slot - 1 : 0][row] : 0;
}

// A bad slot changes slot 1 here, where the primary setter ignores it; both ignore a bad row.
void psx_keybinds_set_button_alt(int slot, int row, int32_t code)
{
    if (row_ok(row)) {
        s_alt_binds.code[slot_ok(slot) ? slot - 1 : 0][row] = code;
    }
}

void psx_keybinds_reset_player(int slot)
{
    if (slot_ok(slot)) {
        set_default_layout(slot);
        std::memset(s_alt_binds.code[slot - 1], 0, sizeof s_alt_binds.code[slot - 1]);
    }
}

void psx_keybinds_reset_for_test()
{
    s_binds = all_default_layout();
    s_alt_binds = {};
    // Makes the next save work the path out afresh through ini_path().
    s_ini_path.clear();
}

bool psx_keybinds_save()
{
    const fs::path& path = ini_path();
    int error = 0;
    // A failed write leaves the tables as they are, so the bindings go on working for this run.
    if (!file_io_write_atomic(path, file_text(), &error)) {
        psx_log_err("cannot write %s (%s); the keyboard bindings are kept in memory only", path.c_str(),
                    std::strerror(error));
        return false;
    }
    psx_log_line(stdout, "[Keybinds] ", "Wrote %s", path.c_str());
    return true;
}
