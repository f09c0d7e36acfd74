/*
 * Checks the keyboard-to-pad binding module through its free functions: loading and writing
 * keybinds.ini, looking up and changing bindings, and turning held keys and mouse buttons into a
 * pad word and stick bytes. A typical test creates a ProgramFolder, feeds ini text through
 * init_with, then queries the module or saves and compares the file. Bindings persist in the
 * module between calls, so round-trip tests change or reset them before reloading; otherwise old
 * values could pass for loaded ones. Slots count from 1 to 5 and rows from 0 to 23, in the order
 * of the rows in the file.
 */
#include <SDL_mouse.h>
#include <SDL_scancode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frontend/psx_keybinds.h"
#include "tests/frontend/input/input_test_util.h"

namespace {

using namespace input_test;

// Adds nothing to FreshInput; it gives the suite its name, and googletest builds a new fixture
// object for each test.
class Keybinds : public FreshInput {};

// Scancodes of the default layout, row order.
const int32_t kDefaultLayout[24] = {82, 81, 80, 79, 27, 22, 29, 4,  20, 26, 8,  21,
                                    23, 28, 40, 229, 82, 81, 80, 79, 0,  0,  0,  0};

// Compared byte for byte with the written file, including the blank line that ends it before the
// first section.
const std::string kHeader =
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

// The lines follow row numbers, so "cross" is row 4 and "rs_right" row 23. The closing blank line
// belongs to each slot, the last one included.
const std::string kDefaultSlotRows =
    "up        = Up\n"
    "down      = Down\n"
    "left      = Left\n"
    "right     = Right\n"
    "cross     = X\n"
    "circle    = S\n"
    "square    = Z\n"
    "triangle  = A\n"
    "l1        = Q\n"
    "r1        = W\n"
    "l2        = E\n"
    "r2        = R\n"
    "l3        = T\n"
    "r3        = Y\n"
    "start     = Return\n"
    "select    = Right Shift\n"
    "ls_up     = Up\n"
    "ls_down   = Down\n"
    "ls_left   = Left\n"
    "ls_right  = Right\n"
    "rs_up     = None\n"
    "rs_down   = None\n"
    "rs_left   = None\n"
    "rs_right  = None\n"
    "\n";

// Looks at primary bindings only; tests that care about secondaries check them separately. The
// trailing zeros of the table are the right-stick rows, written as None.
void expect_slot_default(int slot)
{
    for (int row = 0; row < 24; ++row) {
        EXPECT_EQ(psx_keybinds_get_button(slot, row), kDefaultLayout[row]) << "slot " << slot << " row " << row;
    }
}

// Loads `text` as the program's keybinds.ini; returns what was printed.
std::string init_with(const ProgramFolder& folder, const std::string& text)
{
    // Replaces whatever the file held. A caller may pass read_file of the same path, because the
    // argument is read in full before this write begins.
    write_file(folder.app / "keybinds.ini", text);
    testing::internal::CaptureStdout();
    psx_keybinds_init(ARGV0);
    return testing::internal::GetCapturedStdout();
}

// Returns the save message so that a test can check it or drop it. googletest allows one stdout
// capture at a time, so neither this nor init_with may be called while another is open.
std::string save_quietly()
{
    testing::internal::CaptureStdout();
    psx_keybinds_save();
    return testing::internal::GetCapturedStdout();
}

// SDL's keyboard state, with the given scancodes held. On the heap, so a read past its end shows.
std::vector<uint8_t> keys_held(std::initializer_list<int> scancodes)
{
    // All entries start at 0, meaning released. The index below is unchecked, so callers must pass
    // scancodes from 0 to SDL_NUM_SCANCODES - 1.
    std::vector<uint8_t> keys(SDL_NUM_SCANCODES);
    for (int sc : scancodes) {
        keys[size_t(sc)] = 1;
    }
    return keys;
}

TEST_F(Keybinds, MissingFileIsWrittenBesideTheProgramAndReadBackUnchanged)
{
    ProgramFolder folder;
    const fs::path ini = folder.app / "keybinds.ini";
    testing::internal::CaptureStdout();
    psx_keybinds_init(ARGV0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Keybinds] Wrote " + ini.string() + "\n");

    std::string want = kHeader;
    // Pins the length of the expected text itself, so an accidental edit to the literal shows up
    // here as well as in the file comparison.
    EXPECT_EQ(kHeader.size(), 934u);
    for (int slot = 1; slot <= 5; ++slot) {
        want += "[player" + std::to_string(slot) + "]\n" + kDefaultSlotRows;
    }
    EXPECT_EQ(read_file(ini), want);
    // The working folder must stay empty: the file belongs beside the program, not where it was
    // started.
    EXPECT_TRUE(fs::is_empty(folder.cwd));

    // Moves slot 3's cross to Space (44) in memory only. The reload has to bring back 27, which
    // proves that the file's values are applied.
    psx_keybinds_set_button(3, 4, 44);
    EXPECT_EQ(init_with(folder, read_file(ini)), "[Keybinds] Loaded " + ini.string() + "\n");
    for (int slot = 1; slot <= 5; ++slot) {
        expect_slot_default(slot);
        for (int row = 0; row < 24; ++row) {
            EXPECT_EQ(psx_keybinds_get_button_alt(slot, row), 0);
        }
    }
    // Saving what was just loaded must reproduce the first file exactly, so load and save lose
    // nothing.
    save_quietly();
    EXPECT_EQ(read_file(ini), want);
}

TEST_F(Keybinds, SecondBindingAssertsTheInputAndRoundTrips)
{
    ProgramFolder folder;
    // The second section mixes uneven spacing with lower-case names and an alias, so trimming and
    // name matching are both exercised.
    init_with(folder, "[player1]\ncross = X, Mouse1\n[player2]\ncircle=  space ,  rshift  \n");
    EXPECT_EQ(psx_keybinds_get_button(1, 4), 27);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 4), 513);
    EXPECT_EQ(psx_keybinds_get_button(2, 5), 44);
    EXPECT_EQ(psx_keybinds_get_button_alt(2, 5), 229);

    const std::vector<uint8_t> none = keys_held({});
    const std::vector<uint8_t> x_key = keys_held({SDL_SCANCODE_X});
    EXPECT_EQ(psx_keybinds_pad_word(none.data(), 1), 0xFFFF);
    // The pad word is active low: a pressed input clears its bit. Cross is 0x4000, so the result
    // is 0xBFFF.
    EXPECT_EQ(psx_keybinds_pad_word(x_key.data(), 1), 0xFFFF & ~0x4000);
    // With no key held, only the secondary Mouse1 can assert cross, so either binding alone is
    // enough.
    fake::mouse_buttons = SDL_BUTTON_LMASK;
    EXPECT_EQ(psx_keybinds_pad_word(none.data(), 1), 0xFFFF & ~0x4000);
    EXPECT_EQ(psx_keybinds_pad_word(none.data(), 2), 0xFFFF) << "slot 2 has no mouse binding";
    fake::mouse_buttons = 0;

    save_quietly();
    const std::string text = read_file(folder.app / "keybinds.ini");
    EXPECT_NE(text.find("[player1]\nup        = Up\ndown      = Down\nleft      = Left\nright     = Right\n"
                        "cross     = X, Mouse1\n"),
              std::string::npos)
        << text;
    // The loose input "space ,  rshift" comes back in the writer's own spelling, "Space, Right
    // Shift".
    EXPECT_NE(text.find("[player2]\nup        = Up\ndown      = Down\nleft      = Left\nright     = Right\n"
                        "cross     = X\ncircle    = Space, Right Shift\n"),
              std::string::npos)
        << text;
}

TEST_F(Keybinds, OnlyLowerCasePlayerHeadersSelectASlot)
{
    ProgramFolder folder;
    // A header that selects no slot also ends the previous section. Otherwise "cross = W" under
    // [player6] would replace slot 2's Q, and "circle = W" under [controls] would replace its S.
    // Text after the closing bracket does not matter, and row names match in either case, as CROSS
    // under [player3] shows.
    init_with(folder,
              "cross = Q\n"  // outside any slot
              "[Player1]\ncross = Z\n"
              "[player2]\ncross = Q\n"
              "[player6]\ncross = W\n"
              "[controls]\ncircle = W\n"
              "[player3] trailing text\n; comment\n#comment\nCROSS = E\n");
    EXPECT_EQ(psx_keybinds_get_button(1, 4), 27);
    EXPECT_EQ(psx_keybinds_get_button(2, 4), SDL_SCANCODE_Q);
    EXPECT_EQ(psx_keybinds_get_button(2, 5), 22) << "keys under an unknown section reach no slot";
    EXPECT_EQ(psx_keybinds_get_button(3, 4), SDL_SCANCODE_E);
    EXPECT_EQ(psx_keybinds_get_button(5, 4), 27);
}

TEST_F(Keybinds, SlotWithEveryRowUnboundFallsBackToTheDefaults)
{
    ProgramFolder folder;
    std::string text = "[player2]\n";
    for (int row = 0; row < 24; ++row) {
        // Row 4 alone gets a secondary, Space. It must not count as a binding when deciding
        // whether the slot is wholly unbound.
        text += std::string(psx_keybinds_button_name(row)) + " = None" + (row == 4 ? ", Space" : "") + "\n";
    }
    // One bound primary is enough to keep slot 3 as written, so no fallback applies there.
    text += "[player3]\ncross = Space\n";
    init_with(folder, text);
    expect_slot_default(2);
    EXPECT_EQ(psx_keybinds_get_button_alt(2, 4), 44) << "secondary bindings stay as read";
    EXPECT_EQ(psx_keybinds_get_button(3, 4), 44);
    EXPECT_EQ(psx_keybinds_get_button(3, 5), 22) << "rows a section leaves out keep their bindings";
}

TEST_F(Keybinds, KeyNames)
{
    // Names match without regard to case, and an unknown name stores 0. The whole value is the
    // name, so "X # not a comment" is not X. The numeric form takes 1 to 511 with at most one
    // space before the number: "scancode300" gives 300, while 512, "40x" and a double space give
    // 0.
    const struct {
        const char* name;
        int32_t code;
    } cases[] = {
        {"X", 27},           {"Right Shift", 229}, {"keypad 5", SDL_SCANCODE_KP_5},
        {"enter", 40},       {"Return", 40},       {"TAB", 43},
        {"space", 44},       {"lshift", 225},      {"RShift", 229},
        {"lctrl", 224},      {"rctrl", 228},       {"lalt", 226},
        {"ralt", 230},       {"backslash", 49},    {"Esc", 41},
        {"escape", 41},      {"backspace", 42},    {"Mouse1", 513},
        {"mouse5", 517},     {"Mouse6", 0},        {"LMB", 513},
        {"mmb", 514},        {"rmb", 515},         {"mouse left", 513},
        {"Mouse Middle", 514}, {"mouse right", 515}, {"mouse x1", 516},
        {"Mouse X2", 517},   {"None", 0},          {"", 0},
        {"bogus", 0},        {"X # not a comment", 0}, {"Comma", 54},
        {"Scancode 158", 158}, {"scancode300", 300}, {"SCANCODE 511", 511},
        {"Scancode 0", 0},   {"Scancode 512", 0},  {"Scancode 40x", 0},
        {"Scancode", 0},     {"Scancode  4", 0},
    };
    ProgramFolder folder;
    for (const auto& c : cases) {
        // Square's default is 29, a code that no case expects, so a line that was ignored would
        // fail instead of passing by chance.
        init_with(folder, std::string("[player1]\nsquare = ") + c.name + "\n");
        EXPECT_EQ(psx_keybinds_get_button(1, 6), c.code) << c.name;
    }
}

TEST_F(Keybinds, KeysWhoseNamesHoldACommaRoundTrip)
{
    ProgramFolder folder;
    init_with(folder, "");
    // The comma also separates the two bindings in the file, so a key whose SDL name contains one
    // must be saved in a form that is not split on reading.
    psx_keybinds_set_button(1, 4, SDL_SCANCODE_COMMA);
    psx_keybinds_set_button_alt(1, 4, SDL_SCANCODE_KP_COMMA);
    save_quietly();
    // Clears both bindings in memory, so the checks below can pass only with values read from the
    // file.
    psx_keybinds_reset_player(1);
    init_with(folder, read_file(folder.app / "keybinds.ini"));
    EXPECT_EQ(psx_keybinds_get_button(1, 4), SDL_SCANCODE_COMMA);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 4), SDL_SCANCODE_KP_COMMA);
}

TEST_F(Keybinds, PadWordSticksAndDpad)
{
    ProgramFolder folder;
    // K drives opposite directions of one axis, and l1 has only a secondary, which checks that an
    // unbound primary does not hide it.
    init_with(folder, "[player1]\nrs_up = K\nrs_down = K\nl1 = None, Mouse5\n");
    const std::vector<uint8_t> none = keys_held({});
    const std::vector<uint8_t> left_right = keys_held({SDL_SCANCODE_LEFT, SDL_SCANCODE_RIGHT});

    // Both arrows: both d-pad bits and left X pushed by the later key.
    uint8_t sticks[4] = {128, 128, 128, 128};
    // Left is 0x0080 and right 0x0020, so the word is 0xFF5F. The arrows are also the default
    // left-stick keys, which is why the same two keys move the stick bytes below.
    EXPECT_EQ(psx_keybinds_pad_word(left_right.data(), 1), 0xFFFF & ~0x0080 & ~0x0020);
    psx_keybinds_sticks(left_right.data(), 1, sticks);
    EXPECT_EQ(sticks[0], 255);
    EXPECT_EQ(sticks[1], 128);
    EXPECT_EQ(psx_keybinds_dpad_active(left_right.data(), 1), 1);

    // Stick rows only move stick bytes; up and down on one key: down wins.
    const std::vector<uint8_t> k = keys_held({SDL_SCANCODE_K});
    // The bytes are left X, left Y, right X, right Y. Four distinct values instead of the centre
    // 128 show which are written: K changes the last from 4 to 255, and an axis without a held key
    // keeps what the caller put there.
    uint8_t right_stick[4] = {1, 2, 3, 4};
    EXPECT_EQ(psx_keybinds_pad_word(k.data(), 1), 0xFFFF);
    psx_keybinds_sticks(k.data(), 1, right_stick);
    EXPECT_EQ(right_stick[0], 1);
    EXPECT_EQ(right_stick[2], 3);
    EXPECT_EQ(right_stick[3], 255);
    EXPECT_EQ(psx_keybinds_dpad_active(k.data(), 1), 0);
    uint8_t up_left[4] = {128, 128, 128, 128};
    // The temporary vector lives until the end of the full expression, so its data pointer stays
    // valid during the call.
    psx_keybinds_sticks(keys_held({SDL_SCANCODE_UP, SDL_SCANCODE_LEFT}).data(), 2, up_left);
    EXPECT_EQ(up_left[0], 0);
    EXPECT_EQ(up_left[1], 0);

    // Mouse buttons by their own bit; codes outside the two ranges are never held.
    fake::mouse_buttons = SDL_BUTTON_X2MASK | (1u << 5);
    // The X2 mask is bit 4, which is Mouse5 (513 + 4) and so l1, bit 0x0400. The extra bit 5 has
    // no bindable code.
    EXPECT_EQ(psx_keybinds_pad_word(none.data(), 1), 0xFFFF & ~0x0400);
    // 512 is one past the last key and 518 one past Mouse5. Bit 5 is still held, so a limit one
    // too high would assert circle; an unchecked 512 or -1 would read outside the key array.
    psx_keybinds_set_button(1, 4, 512);
    psx_keybinds_set_button(1, 5, 518);
    psx_keybinds_set_button(1, 6, -1);
    EXPECT_EQ(psx_keybinds_pad_word(none.data(), 1), 0xFFFF & ~0x0400);
    fake::mouse_buttons = 0;

    // Slots out of range and missing state.
    uint8_t untouched[4] = {9, 9, 9, 9};
    // Just below, just above and negative: each gives an idle pad, and the stick bytes stay as the
    // caller set them.
    for (int slot : {0, 6, -1}) {
        EXPECT_EQ(psx_keybinds_pad_word(left_right.data(), slot), 0xFFFF) << slot;
        EXPECT_EQ(psx_keybinds_dpad_active(left_right.data(), slot), 0) << slot;
        psx_keybinds_sticks(left_right.data(), slot, untouched);
    }
    EXPECT_EQ(psx_keybinds_pad_word(nullptr, 1), 0xFFFF);
    EXPECT_EQ(psx_keybinds_dpad_active(nullptr, 1), 0);
    // A null key state or a null stick buffer makes the call do nothing.
    psx_keybinds_sticks(nullptr, 1, untouched);
    psx_keybinds_sticks(left_right.data(), 1, nullptr);
    EXPECT_EQ(untouched[0], 9);
}

TEST_F(Keybinds, QueryAndSetFunctions)
{
    ProgramFolder folder;
    init_with(folder, "");
    EXPECT_EQ(psx_keybinds_button_count(), 24);
    EXPECT_STREQ(psx_keybinds_button_name(4), "cross");
    EXPECT_STREQ(psx_keybinds_button_label(4), "Cross (X)");
    EXPECT_STREQ(psx_keybinds_button_label(23), "R-Stick Right");
    EXPECT_STREQ(psx_keybinds_button_name(24), "?");
    EXPECT_STREQ(psx_keybinds_button_label(-1), "?");

    psx_keybinds_set_button(2, 4, 44);
    // The returned table counts slots from 0, unlike the slot argument, so slot 2 is index 1.
    EXPECT_EQ(psx_keybinds_get()[1][4], 44);
    // Primary writes with a bad slot or row are dropped, not redirected: slot 1 still has its
    // defaults afterwards. Reading such a position gives 0, the same as unbound.
    psx_keybinds_set_button(0, 4, 45);
    psx_keybinds_set_button(6, 4, 45);
    psx_keybinds_set_button(1, 24, 45);
    EXPECT_EQ(psx_keybinds_get_button(0, 4), 0);
    EXPECT_EQ(psx_keybinds_get_button(1, 24), 0);
    expect_slot_default(1);

    // Secondary bindings: a slot out of range means slot 1.
    psx_keybinds_set_button_alt(9, 5, 46);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 5), 46);
    EXPECT_EQ(psx_keybinds_get_button_alt(0, 5), 46);
    // Only the slot falls back for secondaries; a bad row is dropped here too.
    psx_keybinds_set_button_alt(2, 24, 46);
    EXPECT_EQ(psx_keybinds_get_button_alt(2, 24), 0);

    psx_keybinds_set_button_alt(2, 4, 47);
    // A reset restores the primaries and also clears the secondaries of that one slot.
    psx_keybinds_reset_player(2);
    expect_slot_default(2);
    EXPECT_EQ(psx_keybinds_get_button_alt(2, 4), 0);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 5), 46) << "other slots keep theirs";
}

TEST_F(Keybinds, SaveBeforeAnyLoadWritesBesideTheProgram)
{
    ProgramFolder folder;
    // No psx_keybinds_init has run in this test, so the save has to find the program's folder
    // without it.
    EXPECT_EQ(save_quietly(), "[Keybinds] Wrote " + (folder.app / "keybinds.ini").string() + "\n");
    EXPECT_TRUE(fs::is_empty(folder.cwd));
}

TEST_F(Keybinds, UnreadableFileIsLeftAloneAndTheDefaultsServe)
{
    ProgramFolder folder;
    // A directory of that name exists but cannot be read as a file. Unlike permission bits, this
    // also holds when the tests run as root.
    fs::create_directory(folder.app / "keybinds.ini");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    psx_keybinds_init(ARGV0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
    // system's reason after the path open.
    EXPECT_EQ(err.rfind("kestravin: cannot read " + (folder.app / "keybinds.ini").string(), 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(fs::is_directory(folder.app / "keybinds.ini"));
    expect_slot_default(1);
}

// Whatever code the controls page stores reads back as that code: keys SDL names twice (its second
// Return) or not at all are written by number.
TEST_F(Keybinds, EveryBindableCodeRoundTrips)
{
    // Keys 1 to 511 and mouse codes 513 to 517 make 516 codes. Code 512 lies between the two
    // ranges and is not bindable.
    std::vector<int32_t> codes;
    for (int32_t code = 1; code < SDL_NUM_SCANCODES; ++code) {
        codes.push_back(code);
    }
    for (int32_t code = 513; code <= 517; ++code) {
        codes.push_back(code);
    }
    ProgramFolder folder;
    init_with(folder, "");
    // Each round fills every binding of the five slots; unbound (0) rides as a secondary.
    const size_t per_round = 5 * 24 * 2;
    // 516 codes at 240 per round take three rounds; the last has 36 left and is padded out.
    for (size_t first = 0; first < codes.size(); first += per_round) {
        std::vector<int32_t> want(per_round, 0);
        for (size_t i = 0; i < per_round; ++i) {
            const size_t at = first + i;
            // Even indexes are primaries, odd ones secondaries. Padding primaries get 4 (the A
            // key) because a slot whose primaries are all 0 would reload as the defaults and fail
            // the comparison.
            want[i] = at < codes.size() ? codes[at] : (i % 2 == 0 ? 4 : 0);
        }
        // Index 1 is the secondary of slot 1's first row, kept unbound so that every round also
        // saves a lone primary.
        want[1] = 0;
        for (int slot = 1; slot <= 5; ++slot) {
            for (int row = 0; row < 24; ++row) {
                // Maps slot and row to a pair of entries: slot 2, row 3 gives (24 + 3) * 2 = 54
                // for the primary and 55 for the secondary.
                const size_t i = size_t(((slot - 1) * 24 + row) * 2);
                psx_keybinds_set_button(slot, row, want[i]);
                psx_keybinds_set_button_alt(slot, row, want[i + 1]);
            }
        }
        save_quietly();
        // Without this reset the values set above would still be in memory, and the comparison
        // could pass even if the load did nothing.
        for (int slot = 1; slot <= 5; ++slot) {
            psx_keybinds_reset_player(slot);
        }
        init_with(folder, read_file(folder.app / "keybinds.ini"));
        for (int slot = 1; slot <= 5; ++slot) {
            for (int row = 0; row < 24; ++row) {
                const size_t i = size_t(((slot - 1) * 24 + row) * 2);
                EXPECT_EQ(psx_keybinds_get_button(slot, row), want[i]) << "slot " << slot << " row " << row;
                EXPECT_EQ(psx_keybinds_get_button_alt(slot, row), want[i + 1]) << "slot " << slot << " row " << row;
            }
        }
    }

    // SDL's names where they read back; numbers only where they do not.
    psx_keybinds_reset_player(1);
    // SDL calls this key "Return" as well, so saving it by name would read back as 40 instead of
    // 158. The main Return on the next row keeps its name.
    psx_keybinds_set_button(1, 4, SDL_SCANCODE_RETURN2);
    psx_keybinds_set_button_alt(1, 4, 300);
    psx_keybinds_set_button(1, 5, SDL_SCANCODE_RETURN);
    save_quietly();
    const std::string text = read_file(folder.app / "keybinds.ini");
    EXPECT_NE(text.find("[player1]\nup        = Up\n"), std::string::npos) << text;
    // The leading newline ties the match to the start of a line, and the two rows must follow each
    // other directly.
    EXPECT_NE(text.find("\ncross     = Scancode 158, Scancode 300\ncircle    = Return\n"), std::string::npos) << text;
}

}  // namespace
