// Hotkeys from config.ini's key map, with key names and key presses from SDL's real X11 keyboard
// under Xvfb, and the pad hotkey codes on a virtual controller.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <string>

#include "frontend/host_keymap.h"
#include "frontend/pad_sampling.h"
#include "tests/frontend/pads/pad_env.h"
#include "platform/sdl_leak_suppressions.h"
#include "tests/support/temp_files.h"

namespace {

using pad_test::SdlSession;

// The session is a member, so SDL is already up, or has failed to start, when SetUp decides
// whether to skip. It is also destroyed after the test body's locals, so a VirtualPad there is
// detached while SDL still runs.
struct Keymap : testing::Test {
    SdlSession sdl;
    test_support::TempDir dir;

    void SetUp() override
    {
        if (!pad_test::have_display()) {
            GTEST_SKIP() << "needs an X display (Xvfb)";
        }
        ASSERT_TRUE(sdl.ok) << SDL_GetError();
    }

    // Loads `text` as config.ini; returns what went to stderr.
    std::string load(const std::string& text)
    {
        const auto path = dir / "config.ini";
        test_support::write_file(path, text);
        testing::internal::CaptureStderr();
        host_keymap_load(path.c_str());
        return testing::internal::GetCapturedStderr();
    }

    static int count(int action)
    {
        // The number of bindings comes back through the pointer; the returned bindings themselves
        // are not needed.
        int n = 0;
        host_keymap_bindings(action, &n);
        return n;
    }

    static int event(int action, SDL_Keycode key, SDL_Scancode sc, uint16_t mods = 0)
    {
        return host_keymap_match_event(action, key, sc, mods);
    }

    static std::string label(int action)
    {
        char buf[64];
        // The result is copied into the string before buf goes out of scope.
        return host_keymap_label(action, buf, sizeof buf);
    }
};

TEST_F(Keymap, DefaultsWithoutAFile)
{
    host_keymap_load(nullptr);
    // A modifier matches on either side of the keyboard: left Alt here, right Ctrl in the next
    // line, and the opposite sides in the test below.
    EXPECT_EQ(event(HOTKEY_ACTION_FULLSCREEN, SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LALT), 1);
    EXPECT_EQ(event(HOTKEY_ACTION_FULLSCREEN, SDLK_f, SDL_SCANCODE_F, KMOD_RCTRL), 1);
    EXPECT_EQ(event(HOTKEY_ACTION_FULLSCREEN, SDLK_RETURN, SDL_SCANCODE_RETURN), 0) << "Alt is part of it";
    // The same key with Ctrl is Fullscreen. The two bindings stay apart only because modifiers
    // have to match exactly.
    EXPECT_EQ(event(HOTKEY_ACTION_DISPLAY_PERF, SDLK_f, SDL_SCANCODE_F), 1);
    EXPECT_EQ(event(HOTKEY_ACTION_SAVE_STATE_MENU, SDLK_F7, SDL_SCANCODE_F7), 1);
    EXPECT_EQ(event(HOTKEY_ACTION_SCANLINES, SDLK_F6, SDL_SCANCODE_F6), 1);
    EXPECT_EQ(event(HOTKEY_ACTION_VOLUME_UP, SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS), 1);
    EXPECT_EQ(event(HOTKEY_ACTION_VOLUME_DOWN, SDLK_KP_MINUS, SDL_SCANCODE_KP_MINUS), 1);
    EXPECT_EQ(count(HOTKEY_ACTION_REWIND), 0);
    EXPECT_EQ(label(HOTKEY_ACTION_FULLSCREEN), "Alt+RETURN") << "only the first binding is labelled";
    EXPECT_EQ(label(HOTKEY_ACTION_SAVE_STATE_MENU), "F7");
    EXPECT_EQ(label(HOTKEY_ACTION_REWIND), "");
    EXPECT_EQ(label(9), "");
}

TEST_F(Keymap, SectionNameIgnoresCaseAndListsBindUpToFourKeys)
{
    // The text mixes indented lines, a lower-case section and action name, repeated actions, empty
    // list entries and look-alike sections, so that each parsing rule below is exercised by a
    // single load.
    const std::string err = load(
        "; hotkeys\n"
        "[Other]\n"
        "Scanlines = F12\n"
        "  [keymap]\n"
        "\tturbo = F1, F2\n"
        "Fullscreen = None\n"
        "Scanlines = F9\n"
        "Scanlines = F1, F2, F3, F4, F5\n"
        "VolumeUp = Nosuchkey, F11\n"
        "Rewind = , (unbound), NONE\n"
        "Bogus = F10\n"
        "[KeyMapX]\n"
        "DisplayPerf = F10\n");
    // This must be the only message. Empty entries, "(unbound)", "NONE" in any case and the
    // unknown action Bogus are passed over silently.
    EXPECT_EQ(err, "host_keymap: unknown key 'Nosuchkey'\n");

    EXPECT_EQ(event(HOTKEY_ACTION_TURBO, SDLK_F1, SDL_SCANCODE_F1), 1);
    EXPECT_EQ(event(HOTKEY_ACTION_TURBO, SDLK_F2, SDL_SCANCODE_F2), 1);
    // Tab is Turbo's default; binding F1 and F2 replaces it and does not add to it.
    EXPECT_EQ(event(HOTKEY_ACTION_TURBO, SDLK_TAB, SDL_SCANCODE_TAB), 0);
    // "None" leaves Fullscreen unbound after the file, so its defaults come back.
    EXPECT_EQ(event(HOTKEY_ACTION_FULLSCREEN, SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_RALT), 1);
    EXPECT_EQ(event(HOTKEY_ACTION_FULLSCREEN, SDLK_f, SDL_SCANCODE_F, KMOD_LCTRL), 1);
    // A later line replaces an earlier one; the fifth binding is dropped.
    EXPECT_EQ(count(HOTKEY_ACTION_SCANLINES), 4);
    // F4 is the fourth and last key that fits, which shows that the F9 from the earlier line takes
    // up no place.
    EXPECT_EQ(event(HOTKEY_ACTION_SCANLINES, SDLK_F4, SDL_SCANCODE_F4), 1);
    EXPECT_EQ(event(HOTKEY_ACTION_SCANLINES, SDLK_F5, SDL_SCANCODE_F5), 0);
    EXPECT_EQ(event(HOTKEY_ACTION_SCANLINES, SDLK_F9, SDL_SCANCODE_F9), 0);
    EXPECT_EQ(event(HOTKEY_ACTION_SCANLINES, SDLK_F12, SDL_SCANCODE_F12), 0) << "outside the key map";
    EXPECT_EQ(event(HOTKEY_ACTION_SCANLINES, SDLK_F6, SDL_SCANCODE_F6), 0) << "no defaults once bound";
    EXPECT_EQ(event(HOTKEY_ACTION_VOLUME_UP, SDLK_F11, SDL_SCANCODE_F11), 1) << "the rest of the line counts";
    EXPECT_EQ(count(HOTKEY_ACTION_REWIND), 0) << "Rewind has no default";
    EXPECT_EQ(event(HOTKEY_ACTION_DISPLAY_PERF, SDLK_f, SDL_SCANCODE_F), 1) << "[KeyMapX] is another section";
    EXPECT_EQ(event(HOTKEY_ACTION_DISPLAY_PERF, SDLK_F10, SDL_SCANCODE_F10), 0);
}

TEST_F(Keymap, ModifiersMatchExactly)
{
    load("[KeyMap]\nScanlines = ctrl+Shift+S\n");
    struct Case {
        uint16_t mods;
        int want;
    };
    // Ctrl and Shift are compared as pairs, so left or right will do, and Num Lock, Caps Lock and
    // the GUI key are ignored. An extra Alt or a missing Shift is a mismatch.
    const Case cases[] = {
        {KMOD_LCTRL | KMOD_LSHIFT, 1},
        {KMOD_RCTRL | KMOD_RSHIFT | KMOD_NUM | KMOD_CAPS | KMOD_LGUI, 1},  // other bits do not count
        {KMOD_LCTRL, 0},
        {KMOD_LCTRL | KMOD_LSHIFT | KMOD_LALT, 0},
        {0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(event(HOTKEY_ACTION_SCANLINES, SDLK_s, SDL_SCANCODE_S, c.mods), c.want) << std::hex << c.mods;
        // The variant without a scancode has to agree with the event variant on the same
        // modifiers.
        EXPECT_EQ(host_keymap_match(HOTKEY_ACTION_SCANLINES, SDLK_s, c.mods), c.want) << std::hex << c.mods;
    }
    // KMOD_CTRL and KMOD_SHIFT set both the left and the right bit, and holding both sides still
    // counts as the one modifier.
    EXPECT_EQ(event(HOTKEY_ACTION_SCANLINES, SDLK_UNKNOWN, SDL_SCANCODE_S, KMOD_CTRL | KMOD_SHIFT), 1)
        << "the scancode alone matches";
    EXPECT_EQ(label(HOTKEY_ACTION_SCANLINES), "Ctrl+Shift+S");
}

TEST_F(Keymap, LabelsSpellPunctuationAndFitTheBuffer)
{
    // A comma separates the keys in a list, so the comma key is written as "<" here. The plus in
    // "Keypad +" belongs to the key's name and must not be split off like the one after Alt.
    load("[KeyMap]\nRewind = <\nSaveStateMenu = Alt+Keypad +\nTurbo = -\n");
    EXPECT_EQ(label(HOTKEY_ACTION_REWIND), "COMMA");
    EXPECT_EQ(label(HOTKEY_ACTION_SAVE_STATE_MENU), "Alt+KEYPAD +");
    EXPECT_EQ(label(HOTKEY_ACTION_TURBO), "MINUS");
    // Room for three characters and the terminator, so "Alt+KEYPAD +" is cut to "Alt".
    char small[4];
    EXPECT_STREQ(host_keymap_label(HOTKEY_ACTION_SAVE_STATE_MENU, small, sizeof small), "Alt");
    // Without a buffer the result is an empty string and not null, so callers can print it
    // directly.
    EXPECT_STREQ(host_keymap_label(HOTKEY_ACTION_SAVE_STATE_MENU, nullptr, 8), "");
}

// Held keys from the X server: Tab fast-forwards, but not with Shift held.
TEST_F(Keymap, TurboFollowsTheHeldKeyboard)
{
    host_keymap_load(nullptr);
    // Reads the keys and modifiers afresh on each call, so it reflects the x_key just before it.
    const auto turbo = [] {
        return host_keymap_down(HOTKEY_ACTION_TURBO, SDL_GetKeyboardState(nullptr), uint16_t(SDL_GetModState()));
    };
    EXPECT_EQ(turbo(), 0);
    pad_test::x_key(XK_Tab, true);
    EXPECT_EQ(turbo(), 1);
    pad_test::x_key(XK_Shift_L, true);
    // Tab is still down here. The added Shift alone ends Turbo, as held keys follow the exact
    // modifier rule too.
    EXPECT_EQ(turbo(), 0);
    pad_test::x_key(XK_Shift_L, false);
    pad_test::x_key(XK_Tab, false);
    EXPECT_EQ(turbo(), 0);
}

// Pad hotkey codes on player 1's controller.
TEST_F(Keymap, PadHotkeyCodes)
{
    pad_test::VirtualPad pad;
    ASSERT_GE(pad.device_index, 0) << SDL_GetError();
    // The virtual pad is attached, but no player has opened it yet; hotkeys read player 1's
    // controller and not just any device.
    EXPECT_EQ(hotkey_pad_binding_down(2040), 0) << "no controller yet";
    player_input_configure(g_players[0], "auto", PAD_MODE_ANALOG, 3277);
    refresh_player_devices();
    ASSERT_NE(g_players[0].controller, nullptr);

    using B = SDL_GameControllerButton;
    struct Case {
        const char* what;
        std::vector<B> buttons;
        SDL_GameControllerAxis axis;
        int16_t value;
        int code;
        int want;
    };
    // Marks a case that moves no axis. It is not a real axis, so it must not reach pad.axis.
    const auto none = SDL_CONTROLLER_AXIS_INVALID;
    // From 1000 up, the rest is a bit mask of buttons that must all be held: 2040 - 1000 = 1040 =
    // (1 << 10) + (1 << 4), right shoulder and Back. Small codes are a button number plus one and
    // need Back as well, so 7 is button 6, Start. For axes 103 / 2 - 50 = 1 is left Y, odd and so
    // positive, and the value has to exceed 16000. Code 50 falls between the buttons and the axes,
    // 1000 has an empty mask, and bit 22 lies past the last button.
    const Case cases[] = {
        {"Back+RB chord", {SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER}, none, 0, 2040, 1},
        {"RB alone", {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER}, none, 0, 2040, 0},
        {"Back+R3 chord", {SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_RIGHTSTICK}, none, 0, 1272, 1},
        {"A chord without Back", {SDL_CONTROLLER_BUTTON_A}, none, 0, 1001, 1},
        {"Back+A", {SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_A}, none, 0, 1, 1},
        {"A without Back", {SDL_CONTROLLER_BUTTON_A}, none, 0, 1, 0},
        {"Back+Start", {SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_START}, none, 0, 7, 1},
        // Axis codes: axis code/2 - 50, odd codes positive.
        {"Back, left Y down", {SDL_CONTROLLER_BUTTON_BACK}, SDL_CONTROLLER_AXIS_LEFTY, 16001, 103, 1},
        {"Back, left Y at the limit", {SDL_CONTROLLER_BUTTON_BACK}, SDL_CONTROLLER_AXIS_LEFTY, 16000, 103, 0},
        {"left Y down without Back", {}, SDL_CONTROLLER_AXIS_LEFTY, 20000, 103, 0},
        {"Back, left Y up", {SDL_CONTROLLER_BUTTON_BACK}, SDL_CONTROLLER_AXIS_LEFTY, -20000, 102, 1},
        {"Back, right X right", {SDL_CONTROLLER_BUTTON_BACK}, SDL_CONTROLLER_AXIS_RIGHTX, 20000, 105, 1},
        {"Back, left Y down is not 105", {SDL_CONTROLLER_BUTTON_BACK}, SDL_CONTROLLER_AXIS_LEFTY, 20000, 105, 0},
        {"Back, right trigger", {SDL_CONTROLLER_BUTTON_BACK}, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 30000, 111, 1},
        {"code 0 never", {SDL_CONTROLLER_BUTTON_BACK}, none, 0, 0, 0},
        {"code 1000 never", {SDL_CONTROLLER_BUTTON_BACK}, none, 0, 1000, 0},
        {"code 50 never", {SDL_CONTROLLER_BUTTON_BACK}, none, 0, 50, 0},
        {"a chord of no button never", {}, none, 0, 1000 + (1 << 22), 0},
    };
    for (const Case& c : cases) {
        // The pad keeps its state between cases, so buttons and axes are released first; a Back
        // left over from one row would satisfy the rows that expect 0 without it.
        for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b) {
            pad.button(B(b), false);
        }
        for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; ++a) {
            pad.axis(SDL_GameControllerAxis(a), 0);
        }
        for (B b : c.buttons) {
            pad.button(b, true);
        }
        if (c.axis != none) {
            pad.axis(c.axis, c.value);
        }
        EXPECT_EQ(hotkey_pad_binding_down(c.code), c.want) << c.what;
    }
}

}  // namespace
