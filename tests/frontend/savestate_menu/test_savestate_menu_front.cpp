// The save-state menu's loop driven by pushed SDL events (under Xvfb), submitting, the hooks the
// save states call, and the post-load probe's line schedule and stall report.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/host_keymap.h"
#include "frontend/pad_sampling.h"
#include "frontend/post_load_probe.h"
#include "frontend/savestate_menu_front.h"
#include "runtime/core/psx_cycles.h"
#include "savestate/savestate_menu.h"
#include "tests/frontend/savestate_menu/fake_menu_neighbours.h"
#include "platform/sdl_leak_suppressions.h"

namespace {

// The clock moves only when a test assigns it, and SetUp leaves it alone, so a test starts at
// whatever time the previous one left. Expected times are therefore written relative to s_now, or
// after setting it.
uint32_t s_now = 10000;
uint32_t test_ticks() { return s_now; }

class MenuFront : public ::testing::Test {
protected:
    // SDL must be up before a key can be pushed. The flush comes last so that events queued during
    // start-up do not reach the menu loop ahead of the test's own keys.
    void SetUp() override
    {
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        host_keymap_load(nullptr);  // defaults: F7 opens and closes the menu
        fake_menu::reset();
        savestate_menu_front_reset_for_test();
        psx_savestate_menu_reset_for_test();
        pad_sampling_set_ticks(test_ticks);
        savestate_menu_set_ticks(test_ticks);
        g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    void TearDown() override
    {
        pad_sampling_set_ticks(nullptr);
        SDL_Quit();
    }

    // Only queues the event; nothing handles it until savestate_menu_run reads the queue. A test
    // can therefore line up a whole session first and then run it in one call.
    static void key(SDL_Keycode sym, bool down = true, uint16_t mod = KMOD_NONE)
    {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.sym = sym;
        e.key.keysym.scancode = SDL_GetScancodeFromKey(sym);
        e.key.keysym.mod = mod;
        ASSERT_EQ(SDL_PushEvent(&e), 1);
    }

    // Opens the menu on `slot` (through its slot key) and runs the loop over the pushed keys.
    static void run_with(const std::vector<SDL_Keycode>& keys)
    {
        // Passing 0 names no opening key, so there is no held key to wait for and the first pushed
        // key counts at once.
        savestate_menu_toggle(0);
        for (SDL_Keycode k : keys) {
            key(k);
        }
        // The key lists passed in end with a key that closes the menu, which is what lets this
        // loop return.
        savestate_menu_run();
    }
};

TEST_F(MenuFront, CursorKeysWrapAndSlotKeysSelect)
{
    struct Case {
        std::vector<SDL_Keycode> keys;
        int slot;
    };
    // Keys 1 to 9 pick slots 0 to 8, then 0, minus and equals pick 9, 10 and 11. LEFT from slot 0
    // wraps to 11, RIGHT from 11 wraps to 0, and DOWN then UP comes back to 11. The x does
    // nothing, so slot 2 stays selected. Escape, Backspace and F7 each close the menu.
    const Case cases[] = {
        {{SDLK_LEFT, SDLK_ESCAPE}, 11},
        {{SDLK_EQUALS, SDLK_RIGHT, SDLK_BACKSPACE}, 0},
        {{SDLK_EQUALS, SDLK_DOWN, SDLK_UP, SDLK_ESCAPE}, 11},
        {{SDLK_1, SDLK_9, SDLK_ESCAPE}, 8},
        {{SDLK_0, SDLK_ESCAPE}, 9},
        {{SDLK_MINUS, SDLK_F7}, 10},
        {{SDLK_3, SDLK_x, SDLK_ESCAPE}, 2},
    };
    for (const Case& c : cases) {
        savestate_menu_front_reset_for_test();
        fake_menu::toasts.clear();
        run_with(c.keys);
        EXPECT_EQ(savestate_menu_slot(), c.slot);
        EXPECT_EQ(psx_savestate_menu_selected(), c.slot);
        EXPECT_EQ(savestate_menu_is_open(), 0);
        EXPECT_EQ(psx_savestate_menu_needs_present(), 0);
        ASSERT_EQ(fake_menu::toasts.size(), 1u);
        EXPECT_EQ(fake_menu::toasts[0], "Save states closed|800");
    }
    // Requests are not cleared between the cases, so this one check covers all of them.
    EXPECT_TRUE(fake_menu::requests.empty());
}

TEST_F(MenuFront, TheOpeningKeyIsIgnoredUntilReleased)
{
    savestate_menu_toggle(SDLK_F7);
    key(SDLK_F7);         // still the press that opened it (a second down, as a stuck key sends)
    key(SDLK_5);
    key(SDLK_F7, false);
    key(SDLK_F7);         // pressed anew: closes
    savestate_menu_run();
    // Slot 4 proves that the 5 was handled, and so that the F7 before it did not close the menu.
    // Had it done so, the cursor would not have moved.
    EXPECT_EQ(savestate_menu_slot(), 4);
    EXPECT_EQ(savestate_menu_is_open(), 0);
}

TEST_F(MenuFront, SubmitKeysSaveOrLoadTheCursorSlotAndClose)
{
    struct Case {
        SDL_Keycode sym;
        uint16_t mod;
        const char* request;
    };
    // Key 4 puts the cursor on index 3. Either Shift turns Return or Space from a load into a
    // save, while L and S need no modifier. The loads get through because reset() marks each slot
    // as holding a state.
    const Case cases[] = {
        {SDLK_RETURN, KMOD_LSHIFT, "save 3"}, {SDLK_RETURN, KMOD_NONE, "load 3"},
        {SDLK_SPACE, KMOD_RSHIFT, "save 3"},  {SDLK_SPACE, KMOD_NONE, "load 3"},
        {SDLK_l, KMOD_NONE, "load 3"},        {SDLK_s, KMOD_NONE, "save 3"},
    };
    for (const Case& c : cases) {
        savestate_menu_front_reset_for_test();
        fake_menu::requests.clear();
        fake_menu::toasts.clear();
        savestate_menu_toggle(0);
        key(SDLK_4);
        key(c.sym, true, c.mod);
        savestate_menu_run();
        ASSERT_EQ(fake_menu::requests.size(), 1u) << c.request;
        EXPECT_EQ(fake_menu::requests[0], c.request);
        EXPECT_EQ(savestate_menu_is_open(), 0);
        EXPECT_TRUE(fake_menu::toasts.empty()) << "an accepted request closes without a message";
    }
}

TEST_F(MenuFront, LoadingAnEmptySlotRequestsNothingAndKeepsTheMenuOpen)
{
    // Index 6 is the slot that key 7 selects and that the message calls slot 7, as messages count
    // from 1. LEFT then takes the cursor from 6 to 5.
    fake_menu::slot_has_state[6] = false;
    savestate_menu_toggle(0);
    key(SDLK_7);
    key(SDLK_RETURN);
    key(SDLK_LEFT);  // still open: the cursor moves
    key(SDLK_ESCAPE);
    savestate_menu_run();
    EXPECT_TRUE(fake_menu::requests.empty());
    EXPECT_EQ(savestate_menu_slot(), 5);
    const std::vector<std::string> want = {"Slot 7 is empty|1200", "Save states closed|800"};
    EXPECT_EQ(fake_menu::toasts, want);
}

TEST_F(MenuFront, ARefusedRequestKeepsTheMenuOpen)
{
    fake_menu::accept = 0;
    run_with({SDLK_s, SDLK_ESCAPE});
    const std::vector<std::string> want = {"save 0"};
    EXPECT_EQ(fake_menu::requests, want);
    // Only the last message is compared, so one about the refusal itself may come before it.
    EXPECT_EQ(fake_menu::toasts.back(), "Save states closed|800");
}

TEST_F(MenuFront, LeavingTheMenuAndALoadArmTheInputGuard)
{
    run_with({SDLK_ESCAPE});
    EXPECT_EQ(g_savestate_input_guard_min_until, s_now + 90);
    EXPECT_EQ(g_savestate_input_guard_max_until, s_now + 700);

    // Clearing the guard and moving the clock keeps the values from the first half from satisfying
    // the checks below: 20000 + 90 and 20000 + 700.
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    s_now = 20000;
    savestate_menu_toggle(0);
    savestate_menu_submit(0);
    EXPECT_EQ(g_savestate_input_guard_min_until, 20090u) << "armed before the load is requested";
    EXPECT_EQ(g_savestate_input_guard_max_until, 20700u);
}

TEST_F(MenuFront, AHeldDirectionStepsAtOnceThenEvery160Ms)
{
    savestate_menu_toggle(0);
    struct Step {
        uint32_t at;
        int back, forward;
        int slot;
    };
    // The repeat time counts from the latest step, not from the first press of the run. The press
    // at 1000 repeats at 1160; the reversal at 1220 steps at once, holds at 1230 and repeats at
    // 1380, which is 1220 + 160.
    const Step steps[] = {
        {1000, 0, 1, 1},  // pressed: at once
        {1100, 0, 1, 1},
        {1159, 0, 1, 1},  // 159 ms held: not yet
        {1160, 0, 1, 2},
        {1200, 0, 0, 2},  // released
        {1210, 0, 1, 3},  // pressed again: at once
        {1220, 1, 0, 2},  // the other way: at once
        {1230, 1, 0, 2},
        {1380, 1, 0, 1},
    };
    for (const Step& st : steps) {
        s_now = st.at;
        savestate_menu_pad_step(st.back, st.forward, 0, 0, 0);
        EXPECT_EQ(savestate_menu_slot(), st.slot) << "at " << st.at;
    }
}

TEST_F(MenuFront, PadButtonsActOnceWhenNewlyPressed)
{
    savestate_menu_toggle(0);
    fake_menu::accept = 0;  // refused: the menu stays open
    // The third, fourth and fifth arguments are load, save and close. Five calls give just two
    // requests because a button that was already down in the previous call is ignored, even when
    // its request was refused.
    savestate_menu_pad_step(0, 0, 1, 0, 0);
    savestate_menu_pad_step(0, 0, 1, 0, 0);  // still held
    savestate_menu_pad_step(0, 0, 0, 1, 0);
    savestate_menu_pad_step(0, 0, 0, 1, 0);
    const std::vector<std::string> want = {"load 0", "save 0"};
    EXPECT_EQ(fake_menu::requests, want);
    EXPECT_EQ(savestate_menu_is_open(), 1);
    savestate_menu_pad_step(0, 0, 0, 0, 1);
    EXPECT_EQ(savestate_menu_is_open(), 0);
    EXPECT_EQ(fake_menu::toasts.back(), "Save states closed|800");
}

TEST_F(MenuFront, NotifyShowsTheOutcome)
{
    struct Case {
        int is_load, ok;
        const char* toast;
        bool guard, redraw;
    };
    const Case cases[] = {
        {0, 1, "Saved slot 3|2000", false, true},
        {0, 0, "Save failed slot 3|2000", false, false},
        {1, 1, "Loaded slot 3|2000", true, false},
        {1, 0, "Load failed slot 3|2000", false, false},
    };
    for (const Case& c : cases) {
        fake_menu::toasts.clear();
        // Without this, the guard armed by the successful load in the third case would still be
        // set when the fourth expects none.
        g_savestate_input_guard_max_until = 0;
        psx_savestate_menu_set_state(1, 0);
        // Drawing is the last thing done before the notify, so a dirty flag seen afterwards comes
        // from the notify. Of the four outcomes only a successful save asks for a redraw, and only
        // a successful load arms the guard.
        psx_savestate_menu_overlay_image(nullptr, nullptr, nullptr);  // drawn: clean
        // The slot passed is the index 2, which the messages show as slot 3.
        psx_frontend_on_savestate_notify(c.is_load, 2, c.ok);
        ASSERT_EQ(fake_menu::toasts.size(), 1u);
        EXPECT_EQ(fake_menu::toasts[0], c.toast);
        EXPECT_EQ(g_savestate_input_guard_max_until != 0, c.guard) << c.toast;
        EXPECT_EQ(psx_savestate_menu_dirty() != 0, c.redraw) << c.toast;
    }
}

// --- The post-load probe. ---

struct ProbeOutput {
    std::vector<int> lines;  // numbers of the "#n:" lines
    std::vector<std::string> other;
};

ProbeOutput parse(const std::string& text)
{
    ProbeOutput out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("post_load_probe #", 0) == 0) {
            // The prefix "post_load_probe #" is 17 characters long, so atoi starts at the number
            // and stops at the colon: "#45:" gives 45.
            out.lines.push_back(std::atoi(line.c_str() + 17));
        } else {
            out.other.push_back(line);
        }
    }
    return out;
}

// Runs the armed probe over 300 vblanks; the GPU gets no words in vblanks [stall_from, stall_to].
ProbeOutput run_probe(int stall_from, int stall_to, int funcs = 1)
{
    // Capturing starts before the probe is armed, so the armed message becomes the first entry in
    // ProbeOutput::other.
    testing::internal::CaptureStderr();
    post_load_probe_on_savestate_loaded();
    for (int i = 1; i <= 300; ++i) {
        // A range of 0 to -1 matches no vblank, which is how callers ask for a run without a
        // stall.
        const bool stalled = i >= stall_from && i <= stall_to;
        if (!stalled) {
            // This is a running total, so a stall shows as a vblank in which it does not grow.
            fake_menu::sample.gp0_words += 12;
        }
        // With funcs at 1 the remainder is 0 each time and the address stays 0x80010000. A larger
        // value cycles through that many addresses, 0x10 apart.
        fake_menu::sample.func = 0x80010000u + 0x10u * uint32_t(i % funcs);
        fake_menu::sample.live = 0x80020000u;
        post_load_probe_on_vblank(0, 1);
    }
    return parse(testing::internal::GetCapturedStderr());
}

TEST(PostLoadProbe, SwitchedOffItStaysSilent)
{
    // The probe tests settle the variable before the reset, so that the probe starts afresh under
    // the setting the test wants.
    unsetenv("PSX_POST_LOAD_PROBE");
    post_load_probe_reset_for_test();
    const ProbeOutput out = run_probe(0, -1);
    EXPECT_TRUE(out.lines.empty());
    EXPECT_TRUE(out.other.empty());
    EXPECT_EQ(g_plp_cycle_diag, 0);
}

TEST(PostLoadProbe, ACleanResumePrintsTheFirst32ThenEvery15thThenDone)
{
    setenv("PSX_POST_LOAD_PROBE", "1", 1);
    post_load_probe_reset_for_test();
    // These tests have no fixture to do this, and the word count would otherwise carry on from the
    // previous run.
    fake_menu::reset();
    const ProbeOutput out = run_probe(0, -1);
    std::vector<int> want;
    for (int i = 1; i <= 32; ++i) {
        want.push_back(i);
    }
    // After vblank 32 the printed numbers are multiples of 15, so the next is 45; 30 was already
    // among the first 32.
    for (int i = 45; i <= 300; i += 15) {
        want.push_back(i);
    }
    EXPECT_EQ(out.lines, want);
    ASSERT_EQ(out.other.size(), 2u);
    EXPECT_EQ(out.other[0], "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)");
    // The total is 300 vblanks of 12 words each, 3600.
    EXPECT_EQ(out.other[1], "post_load_probe DONE: n=300 swap_tot=0 skip_tot=0 dirty_tot=0 gp0_tot=3600");
    EXPECT_EQ(g_plp_cycle_diag, 0);
    EXPECT_EQ(post_load_probe_left(), 0);
}

TEST(PostLoadProbe, AStallPrintsItsVblanksAndEndsWithTheAddressesSeen)
{
    setenv("PSX_POST_LOAD_PROBE", "1", 1);
    post_load_probe_reset_for_test();
    fake_menu::reset();
    const ProbeOutput out = run_probe(40, 44);
    std::vector<int> want;
    for (int i = 1; i <= 32; ++i) {
        want.push_back(i);
    }
    // Vblanks 40 to 44 print because they are stalled. 45 is both the first with words again and a
    // multiple of 15, yet it prints only once.
    for (int i = 40; i <= 45; ++i) {
        want.push_back(i);
    }
    for (int i = 60; i <= 300; i += 15) {
        want.push_back(i);
    }
    EXPECT_EQ(out.lines, want);
    ASSERT_GE(out.other.size(), 4u);
    EXPECT_EQ(out.other[1].rfind("post_load_probe STALL_END at #45 after 5 vblanks (", 0), 0u) << out.other[1];
    // The two escapes are the UTF-8 multiplication sign. The literal is split before the 5 because
    // a hex escape takes in as many hex digits as follow it, and would swallow the 5. The count
    // covers all five stalled vblanks, as the address never changed.
    EXPECT_EQ(out.other[2], "post_load_probe stall_pcs (end): 0x80010000\xC3\x97" "5");
    EXPECT_EQ(out.other[3], "post_load_probe live_pcs (end): 0x80020000\xC3\x97" "5");
}

TEST(PostLoadProbe, ANinthStalledAddressIsNotRecorded)
{
    setenv("PSX_POST_LOAD_PROBE", "1", 1);
    post_load_probe_reset_for_test();
    fake_menu::reset();
    // 100 to 107 leave remainders 1 to 8 when divided by 9, and 108 leaves 0, so no address
    // repeats and the ninth finds the table full.
    const ProbeOutput out = run_probe(100, 108, 9);  // nine vblanks, nine distinct functions
    std::string table;
    for (const std::string& l : out.other) {
        if (l.rfind("post_load_probe stall_pcs (end):", 0) == 0) {
            table = l;
        }
    }
    size_t entries = 0;
    // Each entry starts with a space and 0x, which the line's heading does not contain. If no
    // table was printed the string is empty, the count stays 0 and the check fails.
    for (size_t p = table.find(" 0x"); p != std::string::npos; p = table.find(" 0x", p + 1)) {
        ++entries;
    }
    EXPECT_EQ(entries, 8u) << table;
}

}  // namespace
