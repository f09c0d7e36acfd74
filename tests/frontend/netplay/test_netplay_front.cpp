/*
 * Runs the netplay front functions over tables of cases, with the players, settings and presenter
 * replaced by link-time fakes. A test writes its inputs into the fake globals, calls one function,
 * and compares the result or the logged calls. No fixture resets those globals, so each test sets
 * or clears the ones it relies on first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/frame_pacing.h"
#include "frontend/netplay_front.h"
#include "frontend/netplay_front_pending.h"
#include "tests/frontend/netplay/fake_netplay_front.h"
#include "tests/support/fake_host_clock.h"

namespace {

namespace pending = netplay_front_pending;
using Calls = std::vector<std::string>;

// Pad words are active low and Start is bit 3: 0xFFF7 has only that bit clear, so Start is held,
// while 0x0008 has only that bit set, so it is not.
TEST(NetplayFront, StartHeldFollowsThePlayersDevice)
{
    const struct {
        uint32_t device;
        uint16_t word;
        int held;
    } cases[] = {
        {pending::PLAYER_DEVICE_KEYBOARD, 0xFFF7, 1},
        {pending::PLAYER_DEVICE_KEYBOARD, 0x0008, 0},  // everything but Start
        {pending::PLAYER_DEVICE_NONE, 0x0000, 0},
        {pending::PLAYER_DEVICE_CONTROLLER, 0x0000, 0},  // no controller open
    };
    for (const auto& c : cases) {
        fake::devices[1] = c.device;
        fake::keyboard_words[1] = c.word;
        EXPECT_EQ(netplay_sdl_start_held(1), c.held) << c.device << " " << c.word;
    }

    // The loop above has already raised the counter. A player outside 0 and 1 must be turned away
    // before the lookup, because the fake indexes a two-entry array with it.
    fake::device_queries = 0;
    EXPECT_EQ(netplay_sdl_start_held(2), 0);
    EXPECT_EQ(netplay_sdl_start_held(-1), 0);
    EXPECT_EQ(fake::device_queries, 0) << "a player above 1 touches no device";
}

TEST(NetplayFront, HoldPresentSpacing)
{
    const struct {
        double period_ms;
        int spacing_ms;
    } cases[] = {{1000.0 / 59.94, 17}, {16.7, 17}, {5.0, 8}, {50.0, 33}, {0.0, 8}, {-3.0, 8}, {1e300, 33}};
    for (const auto& c : cases) {
        EXPECT_EQ(netplay_hold_present_spacing_ms(c.period_ms), c.spacing_ms) << c.period_ms;
    }
}

TEST(NetplayFront, HeldFrameIsPresentedAtMostOncePerSpacing)
{
    // A period of 16.7 gives a spacing of 17 ms. The first tick presents, the one 16 ms later is
    // too early, and one more millisecond reaches exactly 17, which is enough.
    test_support::FakeHostClock::install(1000, 5000, 0);  // millisecond ticks that move only when told
    g_frame_period_ms = 16.7;
    fake::calls.clear();
    netplay_hold_last_present_tick();
    test_support::FakeHostClock::now += 16;
    netplay_hold_last_present_tick();
    EXPECT_EQ(fake::calls, Calls{"repeat"});
    test_support::FakeHostClock::now += 1;
    netplay_hold_last_present_tick();
    EXPECT_EQ(fake::calls, (Calls{"repeat", "repeat"}));
}

// The viewport goes on only when netplay is on, a viewport is requested and the choice is not 0.
// Choice 3 sets a fixed aspect before the adaptive one, and the unknown choice 7 turns the
// viewport on without setting an aspect.
TEST(NetplayFront, LocalViewportAndAspect)
{
    const struct {
        int on;
        bool requested;
        int choice;
        Calls calls;
    } cases[] = {
        // Every launch of this build: netplay off, so the viewport is cleared and no aspect is set.
        {0, true, 3, {"viewport 0 0"}},
        {1, false, 1, {"viewport 0 0"}},
        {1, true, 0, {"viewport 0 0"}},
        {1, true, 1, {"viewport 1 0", "fixed 16:9"}},
        {1, true, 2, {"viewport 1 0", "fixed 21:9"}},
        {1, true, 3, {"viewport 1 0", "fixed 16:9", "adaptive 21:9"}},
        {1, true, 7, {"viewport 1 0"}},
    };
    for (const auto& c : cases) {
        fake::calls.clear();
        fake::viewport_requested = c.requested;
        fake::aspect_choice = c.choice;
        apply_netplay_local_viewport_aspect(c.on);
        EXPECT_EQ(fake::calls, c.calls) << c.on << " " << c.requested << " " << c.choice;
    }
}

// A request for 0 or 1 stands even if that player has no device. Anything else falls to the first
// player with a device, so 5 with two devices gives 0, and to 0 when there is none.
TEST(NetplayFront, InputPlayerIsSettledOnADevice)
{
    const struct {
        int requested;
        uint32_t device0, device1;
        int settled;
    } cases[] = {
        {1, pending::PLAYER_DEVICE_NONE, pending::PLAYER_DEVICE_NONE, 1},
        {0, pending::PLAYER_DEVICE_NONE, pending::PLAYER_DEVICE_KEYBOARD, 0},
        {-1, pending::PLAYER_DEVICE_NONE, pending::PLAYER_DEVICE_CONTROLLER, 1},
        {5, pending::PLAYER_DEVICE_KEYBOARD, pending::PLAYER_DEVICE_CONTROLLER, 0},
        {-1, pending::PLAYER_DEVICE_NONE, pending::PLAYER_DEVICE_NONE, 0},
    };
    for (const auto& c : cases) {
        fake::devices[0] = c.device0;
        fake::devices[1] = c.device1;
        EXPECT_EQ(netplay_settle_input_player(c.requested), c.settled) << c.requested;
    }
}

}  // namespace
