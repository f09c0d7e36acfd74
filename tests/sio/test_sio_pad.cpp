// The pad protocol as a game's driver sees it, byte by byte over the port, and the host setters.
#include <gtest/gtest.h>

#include <vector>

#include "sio/sio.h"
#include "tests/sio/sio_bus.h"

namespace {

class SioPad : public sio_test::FreshSio {};

using namespace sio_test;
using Bytes = std::vector<uint8_t>;
using Acks = std::vector<bool>;

constexpr uint16_t kButtons = 0xA55A ^ 0x0F0F;
constexpr uint8_t kLo = kButtons & 0xFF;
constexpr uint8_t kHi = kButtons >> 8;

// An analog-capable pad on port 1, digital for now.
void start_pad(bool analog = false)
{
    sio_init();
    sio_set_pad_connected(0, 1);
    sio_set_pad_analog(0, analog ? 1 : 0, 0x11, 0x22, 0x33, 0x44);
    sio_set_pad_state_slot(0, kButtons);
}

Bytes poll(int port = 0) { return values(exchange(port, {0x01, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})); }

TEST_F(SioPad, DigitalPollAnswersIdReadyAndButtons)
{
    start_pad();
    const std::vector<Reply> r = exchange(0, {0x01, 0x42, 0x00, 0x00, 0x00});
    EXPECT_EQ(values(r), (Bytes{0xFF, 0x41, 0x5A, kLo, kHi}));
    EXPECT_EQ(acks(r), (Acks{true, true, true, true, false})) << "the last byte has no /ACK";
}

TEST_F(SioPad, AnalogPollAddsRightThenLeftStick)
{
    start_pad(true);
    const std::vector<Reply> r = exchange(0, {0x01, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(values(r), (Bytes{0xFF, 0x73, 0x5A, kLo, kHi, 0x33, 0x44, 0x11, 0x22}));
    EXPECT_EQ(acks(r), (Acks{true, true, true, true, true, true, true, true, false}));
}

// Nothing answers without a pad, on the other port, or to a first byte that is not 0x01.
TEST_F(SioPad, UnansweredSelections)
{
    struct Case {
        const char* what;
        bool connected;
        int port;
        uint8_t first;
    };
    for (const Case& c : {Case{"disconnected", false, 0, 0x01}, Case{"other port", true, 1, 0x01},
                          Case{"first byte 0x02", true, 0, 0x02}}) {
        start_pad();
        sio_set_pad_connected(0, c.connected ? 1 : 0);
        const std::vector<Reply> r = exchange(c.port, {c.first, 0x42});
        EXPECT_EQ(r[0], (Reply{0xFF, false})) << c.what;
        EXPECT_EQ(r[1], (Reply{0xFF, false})) << c.what;
    }
}

// The configuration sequence: enter, set analog and lock, leave. A host request for digital waits
// while the mode is locked and applies once the game unlocks it.
TEST_F(SioPad, ConfigurationSwitchesToAnalogAndLocks)
{
    start_pad();
    EXPECT_EQ(values(exchange(0, {0x01, 0x43, 0x00, 0x01, 0x00})), (Bytes{0xFF, 0x41, 0x5A, kLo, kHi}));
    EXPECT_EQ(values(exchange(0, {0x01, 0x44, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00})),
              (Bytes{0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(poll()[1], 0xF3) << "still in configuration mode";
    EXPECT_EQ(values(exchange(0, {0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}))[1], 0xF3);
    EXPECT_EQ(sio_get_pad_analog(0), 1);

    sio_request_pad_type(0, 0);
    EXPECT_EQ(poll()[1], 0x73) << "locked: the request waits";

    exchange(0, {0x01, 0x43, 0x00, 0x01, 0x00});
    exchange(0, {0x01, 0x44, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00});  // analog, unlocked
    exchange(0, {0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    sio_request_pad_type(0, 0);
    EXPECT_EQ(poll()[1], 0x41) << "unlocked: applied at the next selection";
}

// The map routes the poll's fourth and fifth transmitted bytes to the small and large motors.
TEST_F(SioPad, RumbleMapThenPollDrivesTheMotors)
{
    start_pad(true);
    exchange(0, {0x01, 0x43, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(values(exchange(0, {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF})),
              (Bytes{0xFF, 0xF3, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})) << "the old map comes back";
    exchange(0, {0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    exchange(0, {0x01, 0x42, 0x00, 0x40, 0xC0, 0x00, 0x00, 0x00, 0x00});
    uint8_t small = 0;
    uint8_t large = 0;
    EXPECT_EQ(sio_get_pad_rumble(0, &small, &large), 0xC0);
    EXPECT_EQ(small, 0x40);
    EXPECT_EQ(large, 0xC0);

    sio_set_pad_connected(0, 0);
    EXPECT_EQ(sio_get_pad_rumble(0, &small, &large), 0) << "disconnecting stops the motors";
    EXPECT_EQ(small, 0);
}

// Outside configuration mode 0x45 is answered only with the legacy behaviour.
TEST_F(SioPad, StatusCommandNeedsConfigurationModeUnlessLegacy)
{
    start_pad(true);
    EXPECT_EQ(exchange(0, {0x01, 0x45})[1], (Reply{0xFF, false}));
    sio_set_legacy_cfg(1);
    EXPECT_EQ(values(exchange(0, {0x01, 0x45, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})),
              (Bytes{0xFF, 0xF3, 0x5A, 0x03, 0x01, 0x01, 0x02, 0x01, 0x00}));
    sio_set_pad_config_capable(0, 0);
    EXPECT_EQ(exchange(0, {0x01, 0x45})[1], (Reply{0xFF, false})) << "a pad without configuration answers only polls";
    EXPECT_EQ(poll()[1], 0x73);
}

// Asking for the mode the pad already has drops an earlier request.
TEST_F(SioPad, RequestingTheCurrentModeLeavesNoRequest)
{
    start_pad(true);
    sio_request_pad_type(0, 0);
    sio_request_pad_type(0, 1);
    EXPECT_EQ(poll()[1], 0x73);
    sio_request_pad_type(0, 0);
    EXPECT_EQ(poll()[1], 0x41);
}

TEST_F(SioPad, SettersIgnorePadsAboveOneAndGettersReportThem)
{
    start_pad();
    sio_set_pad_connected(2, 1);
    sio_set_pad_state_slot(2, 0);
    sio_set_pad_sticks(-1, 1, 2, 3, 4);
    EXPECT_EQ(sio_get_pad_connected(2), 0);
    EXPECT_EQ(sio_get_pad_buttons_slot(2), -1);
    EXPECT_EQ(sio_get_pad_buttons_slot(0), kButtons);
    EXPECT_EQ(sio_get_pad_buttons(), kButtons);
    uint8_t sticks[4] = {};
    sio_get_pad_sticks(5, sticks);
    EXPECT_EQ(sticks[0], 0x80);
    sio_get_pad_sticks(0, sticks);
    EXPECT_EQ(sticks[2], 0x33);
    EXPECT_EQ(sio_get_pad_rumble(7, nullptr, nullptr), 0);
    sio_set_multitap_analog(1);
    EXPECT_EQ(sio_get_multitap_analog(), 1);
    EXPECT_EQ(sio_pad_on_multitap(0), 0);
}

// The netplay layout: both pads digital, released and centred, and an exchange in progress ends.
TEST_F(SioPad, NetplayCanonicalPadsEndAnExchange)
{
    start_pad(true);
    ctrl(CTRL_SELECT);
    tx(0x01);
    run(SIO_SHIFT_CYCLES + SIO_ACK_DELAY_CYCLES);
    sio_netplay_canonicalize_session_pads();
    tx(0x42);
    run(SIO_SHIFT_CYCLES + SIO_ACK_DELAY_CYCLES);
    EXPECT_EQ(rx(), 0xFF) << "the exchange ended: the next byte starts nothing";
    ctrl(0);
    EXPECT_EQ(sio_get_pad_connected(1), 1);
    EXPECT_EQ(values(exchange(1, {0x01, 0x42, 0x00, 0x00, 0x00})), (Bytes{0xFF, 0x41, 0x5A, 0xFF, 0xFF}));
}

}  // namespace
