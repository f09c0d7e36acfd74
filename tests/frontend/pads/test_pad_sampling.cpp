// Pad sampling on real SDL input (virtual controllers, key presses through the X server under
// Xvfb) into the real serial port, read back the way the guest reads it: over the port's registers.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/controller_map.h"
#include "frontend/pad_sampling.h"
#include "frontend/psx_keybinds.h"
#include "sio/sio.h"
#include "tests/frontend/pads/pad_env.h"
#include "tests/sio/sio_bus.h"

namespace {

using pad_test::SdlSession;
using pad_test::VirtualPad;
using pad_test::x_key;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t RELEASED = 0xFFFF;
constexpr uint16_t UP = 0x0010;
constexpr uint16_t LEFT = 0x0080;
constexpr uint16_t CROSS = 0x4000;

// input.ini's default mapping, row order.
constexpr const char* DEFAULT_SOURCES[PAD_ROW_COUNT] = {
    "dpup",      "dpdown",     "dpleft",  "dpright", "a",       "b",       "x",       "y",
    "leftshoulder", "rightshoulder", "lefttrigger", "righttrigger", "leftstick", "rightstick", "start", "back",
    "lefty-",    "lefty+",     "leftx-",  "leftx+",  "righty-", "righty+", "rightx-", "rightx+",
};

uint32_t s_now = 0;
uint32_t test_ticks() { return s_now; }

std::vector<ControllerPolicyQuery> s_queries;
uint32_t s_policy_answer = 0;
uint32_t recording_policy(const ControllerPolicyQuery* q)
{
    s_queries.push_back(*q);
    return s_policy_answer;
}

struct Pads : testing::Test {
    SdlSession sdl;

    void SetUp() override
    {
        if (!pad_test::have_display()) {
            GTEST_SKIP() << "needs an X display (Xvfb)";
        }
        ASSERT_TRUE(sdl.ok) << SDL_GetError();
        sio_init();
        for (int row = 0; row < PAD_ROW_COUNT; ++row) {
            apply_sources_to_map(PAD_ROWS[row].name, DEFAULT_SOURCES[row]);
        }
        psx_keybinds_reset_player(1);
        psx_keybinds_reset_player(2);
        s_now = 1000;
        pad_sampling_set_ticks(test_ticks);
        s_queries.clear();
        g_offline_pad_count = 2;
        g_players[0] = PlayerInput{};
        g_players[1] = PlayerInput{};
        g_mod_controller_policy[0] = g_mod_controller_policy[1] = {nullptr, PAD_MODE_ANALOG, 0};
    }

    static void set_player(int i, const char* device, int32_t mode = PAD_MODE_ANALOG)
    {
        player_input_configure(g_players[i], device, mode, 3277);
    }

    // What a game's driver reads from a port: a plain poll of up to nine bytes.
    static Bytes poll(int port) { return sio_test::values(sio_test::exchange(port, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0})); }
    static uint16_t buttons(int port) { return uint16_t(sio_get_pad_buttons_slot(unsigned(port))); }
    static Bytes sticks(int port)
    {
        uint8_t s[4];
        sio_get_pad_sticks(port, s);
        return Bytes(s, s + 4);
    }
};

TEST_F(Pads, OfflinePadCountSetsHowManyPortsAreSampled)
{
    set_player(0, "keyboard");
    set_player(1, "keyboard");
    refresh_player_devices();
    x_key(XK_x, true);  // cross on both players' default bindings
    struct Case {
        int32_t count;
        bool port2_updated;
    };
    for (const Case& c : {Case{1, false}, Case{0, false}, Case{2, true}, Case{7, true}}) {
        sio_set_pad_state_slot(1, 0x1234);
        g_offline_pad_count = c.count;
        sample_pad_into_sio();
        EXPECT_EQ(buttons(0), RELEASED & ~CROSS) << c.count;
        EXPECT_EQ(buttons(1), c.port2_updated ? (RELEASED & ~CROSS) : 0x1234) << c.count;
    }
    x_key(XK_x, false);
}

// A keyboard player is digital even when analog is configured, so its stick keys only press the
// d-pad; a policy can make it analog, and then the same keys move the left stick.
TEST_F(Pads, KeyboardPlayerIsDigitalUnlessAPolicySaysOtherwise)
{
    set_player(0, "keyboard", PAD_MODE_ANALOG);
    refresh_player_devices();
    EXPECT_EQ(sio_get_pad_connected(0), 1);
    EXPECT_EQ(sio_get_pad_analog(0), 0);

    x_key(XK_Up, true);
    sample_pad_into_sio();
    EXPECT_EQ(poll(0), (Bytes{0xFF, 0x41, 0x5A, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})) << "digital, Up pressed";
    EXPECT_EQ(sticks(0), (Bytes{128, 128, 128, 128}));

    g_mod_controller_policy[0] = {recording_policy, PAD_MODE_DIGITAL, 1};
    s_policy_answer = PAD_MODE_ANALOG;
    sample_pad_into_sio();
    // Analog: right stick X, Y, then left stick X, Y (Up pushes it to 0).
    EXPECT_EQ(poll(0), (Bytes{0xFF, 0x73, 0x5A, 0xEF, 0xFF, 128, 128, 128, 0}));
    x_key(XK_Up, false);
    g_mod_controller_policy[0] = {nullptr, PAD_MODE_ANALOG, 0};
}

TEST_F(Pads, PolicyIsAskedWithTheFixedRecordAndAnInvalidAnswerKeepsTheMode)
{
    set_player(0, "keyboard");
    g_offline_pad_count = 1;
    g_mod_controller_policy[0] = {recording_policy, PAD_MODE_ANALOG, 0};
    refresh_player_devices();
    EXPECT_EQ(sio_get_pad_analog(0), 1) << "the policy's initial mode is presented first";

    s_policy_answer = 3;
    x_key(XK_Left, true);
    testing::internal::CaptureStderr();
    sample_pad_into_sio();
    sample_pad_into_sio();
    const std::string err = testing::internal::GetCapturedStderr();
    x_key(XK_Left, false);
    const std::string line = "kestravin: mod controller policy returned invalid mode 3 (player 1)\n";
    EXPECT_EQ(err, line + line) << "reported every time";
    EXPECT_EQ(poll(0)[1], 0x41) << "the keyboard player's digital mode stays";

    ASSERT_EQ(s_queries.size(), 2u);
    const ControllerPolicyQuery& q = s_queries[0];
    EXPECT_EQ(q.size, 48u);
    EXPECT_EQ(q.player, 1u);
    EXPECT_EQ(q.slot, 0u);
    EXPECT_EQ(q.mode, 2u);
    EXPECT_EQ(q.base_mode, 2u);
    EXPECT_EQ(q.stick_moved, 0u);
    EXPECT_EQ(q.dpad_active, 1u);
    EXPECT_EQ(q.buttons, uint32_t(RELEASED & ~LEFT));
    EXPECT_EQ(q.sticks[0], 0u) << "the keyboard's stick keys are evidence for a policy";
    EXPECT_EQ(q.sticks[1], 128u);
    g_mod_controller_policy[0] = {nullptr, PAD_MODE_ANALOG, 0};
}

// After a load the pads stay released for the minimum time, then while a confirming key (Space)
// is held, until it is let go or the maximum time passes. The stick shows what gets through.
TEST_F(Pads, SaveStateGuardHoldsThePadsWhileSpaceIsHeld)
{
    VirtualPad pad;
    ASSERT_GE(pad.device_index, 0) << SDL_GetError();
    set_player(0, "auto");
    g_offline_pad_count = 1;
    refresh_player_devices();
    ASSERT_NE(g_players[0].controller, nullptr);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 20000);

    struct Step {
        uint32_t at;
        bool space;
        uint8_t want_x;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"let go", {{1050, false, 128}, {1100, true, 128}, {1600, true, 128}, {1650, false, 200}, {1660, true, 200}}},
        {"held to the end", {{1100, true, 128}, {1699, true, 128}, {1700, true, 200}}},
        {"nothing held after the minimum", {{1089, false, 128}, {1090, false, 200}}},
    };
    for (const Case& c : cases) {
        s_now = 1000;
        pad_input_guard_arm(90, 700);
        bool space = false;
        for (const Step& s : c.steps) {
            if (s.space != space) {
                x_key(XK_space, s.space);
                space = s.space;
            }
            s_now = s.at;
            sample_pad_into_sio();
            EXPECT_EQ(sticks(0)[0], s.want_x) << c.what << " at " << s.at;
        }
        EXPECT_EQ(g_savestate_input_guard_max_until, 0u) << c.what << ": the guard is over";
        if (space) {
            x_key(XK_space, false);
        }
    }
}

// In digital mode the default mapping's left stick presses the d-pad; in analog mode the same
// stick only moves the stick bytes. A player's keyboard bindings count besides its controller.
TEST_F(Pads, ControllerPlayersInBothModes)
{
    VirtualPad first;
    VirtualPad second;
    set_player(0, "controller", PAD_MODE_DIGITAL);
    set_player(1, "gamepad", PAD_MODE_ANALOG);
    refresh_player_devices();
    ASSERT_NE(g_players[1].controller, nullptr);
    first.axis(SDL_CONTROLLER_AXIS_LEFTX, -20000);
    first.button(SDL_CONTROLLER_BUTTON_A, true);
    second.axis(SDL_CONTROLLER_AXIS_LEFTX, -20000);
    x_key(XK_x, true);  // player 2's keyboard cross; player 1's too, as it is the same key
    sample_pad_into_sio();
    x_key(XK_x, false);

    EXPECT_EQ(buttons(0), RELEASED & ~(LEFT | CROSS));
    EXPECT_EQ(poll(0)[1], 0x41);
    EXPECT_EQ(sticks(0), (Bytes{128, 128, 128, 128}));
    EXPECT_EQ(buttons(1), RELEASED & ~CROSS) << "the stick presses no button on an analog pad";
    EXPECT_EQ(poll(1), (Bytes{0xFF, 0x73, 0x5A, 0xFF, 0xBF, 128, 128, 55, 128}));
}

TEST_F(Pads, ControllersAreHandedOutInOrderAndAPreferredGuidWins)
{
    VirtualPad a;
    VirtualPad b(true, 0x1234);
    ASSERT_NE(a.guid(), b.guid());
    set_player(0, "auto");
    set_player(1, "auto");
    refresh_player_devices();
    EXPECT_EQ(g_players[0].instance_id, a.instance_id());
    EXPECT_EQ(g_players[1].instance_id, b.instance_id());
    EXPECT_EQ(g_players[1].guid, b.guid()) << "the opened controller's GUID is kept";
    EXPECT_EQ(sio_get_pad_connected(1), 1);

    // Pulling player 1's controller closes both; player 1 then gets the remaining one.
    a.detach();
    pad_test::pump_controller_events();
    EXPECT_EQ(g_players[0].instance_id, b.instance_id());
    EXPECT_EQ(g_players[1].controller, nullptr);
    EXPECT_EQ(g_players[1].instance_id, -1);
    EXPECT_EQ(sio_get_pad_connected(1), 1) << "a player without its controller stays connected";

    close_player(g_players[0]);
    close_player(g_players[1]);
    VirtualPad c;
    player_input_configure(g_players[0], b.guid().c_str(), PAD_MODE_ANALOG, 3277);
    set_player(1, "none");
    refresh_player_devices();
    EXPECT_EQ(g_players[0].instance_id, b.instance_id()) << "the wanted GUID over the first free one";
    EXPECT_EQ(sio_get_pad_connected(1), 0);
}

// The guest turns the motors on over the serial port; the controller is asked for the large
// motor scaled to 0..65535 on the low-frequency side and the small motor fully on.
TEST_F(Pads, GuestRumbleReachesTheController)
{
    setenv("PSX_RUMBLE_TRACE", "1", 1);
    VirtualPad pad;
    set_player(0, "auto", PAD_MODE_ANALOG);
    refresh_player_devices();
    ASSERT_NE(g_players[0].controller, nullptr);

    testing::internal::CaptureStdout();
    update_controller_rumble();  // nothing running yet: traced, not sent
    using sio_test::exchange;
    exchange(0, {0x01, 0x43, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
    exchange(0, {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
    exchange(0, {0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    exchange(0, {0x01, 0x42, 0x00, 0x40, 0xC0, 0x00, 0x00, 0x00, 0x00});
    update_controller_rumble();
    update_controller_rumble();  // unchanged: refreshed, not traced
    exchange(0, {0x01, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    update_controller_rumble();
    update_controller_rumble();
    const std::string out = testing::internal::GetCapturedStdout();

    ASSERT_FALSE(pad.rumbles.empty());
    EXPECT_EQ(pad.rumbles.front(), (std::pair<uint16_t, uint16_t>{0xC0 * 257, 0xFFFF}));
    EXPECT_EQ(pad.rumbles.back(), (std::pair<uint16_t, uint16_t>{0, 0})) << "stopped when the game lets go";
    EXPECT_EQ(out,
              "kestravin rumble: slot=1 small=0 large=0\n"
              "kestravin rumble: slot=1 small=64 large=192\n"
              "kestravin rumble: slot=1 small=0 large=0\n");
    unsetenv("PSX_RUMBLE_TRACE");
}

TEST_F(Pads, ARejectedRumbleIsReportedOncePerOpening)
{
    VirtualPad pad(false);
    set_player(0, "auto", PAD_MODE_ANALOG);
    refresh_player_devices();
    ASSERT_NE(g_players[0].controller, nullptr);
    using sio_test::exchange;
    exchange(0, {0x01, 0x43, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
    exchange(0, {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
    exchange(0, {0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    exchange(0, {0x01, 0x42, 0x00, 0x40, 0xC0, 0x00, 0x00, 0x00, 0x00});
    testing::internal::CaptureStderr();
    update_controller_rumble();
    update_controller_rumble();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("kestravin runtime: controller for slot 1 rejected rumble: ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "once: " << err;
}

// The self-check's synthetic word drives port 1; on an analog pad its d-pad steers the left stick.
TEST_F(Pads, SyntheticInputOnPortOne)
{
    set_player(0, "auto", PAD_MODE_ANALOG);
    sio_set_pad_connected(0, 1);
    apply_input_override_to_sio(RELEASED & ~(LEFT | UP | CROSS));
    EXPECT_EQ(poll(0), (Bytes{0xFF, 0x73, 0x5A, 0x6F, 0xBF, 128, 128, 0, 0}));
    set_player(0, "keyboard");
    apply_input_override_to_sio(RELEASED & ~LEFT);
    EXPECT_EQ(poll(0), (Bytes{0xFF, 0x41, 0x5A, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
