// The pads on serial port 0: digital (ID 0x41), analog (0x73) and an analog pad's configuration
// mode (0xF3), the command set 0x42-0x4F, the rumble motor map, and the setters through which the
// host pushes buttons, sticks, connection and mode.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "sio/sio_internal.h"

// While nonzero, config-capable pads answer 0x45-0x47, 0x4C and 0x4D without entering
// configuration mode, while 0x44 and 0x4F go unanswered and 0x43 no longer changes the mode.
int32_t g_pad_legacy_cfg = 0;

using namespace sio_impl;

namespace {

SioState& S = g_sio;
int32_t s_multitap_analog_hack = 0;

constexpr uint8_t ID_DIGITAL = 0x41;
constexpr uint8_t ID_ANALOG = 0x73;
constexpr uint8_t ID_CONFIG = 0xF3;
constexpr uint8_t READY = 0x5A;
constexpr uint8_t STICK_CENTRE = 0x80;
constexpr uint8_t MAP_SMALL_MOTOR = 0x00;
constexpr uint8_t MAP_LARGE_MOTOR = 0x01;
constexpr uint8_t MAP_NONE = 0xFF;
constexpr int8_t NO_REQUEST = -1;

enum : uint8_t {
    CMD_POLL = 0x42,
    CMD_CONFIG = 0x43,
    CMD_SET_MODE = 0x44,
    CMD_STATUS = 0x45,
    CMD_CONST_46 = 0x46,
    CMD_CONST_47 = 0x47,
    CMD_CONST_4C = 0x4C,
    CMD_RUMBLE_MAP = 0x4D,
    CMD_4F = 0x4F,
};

bool valid(int pad) { return pad >= 0 && pad < PADS; }
bool connected(int pad) { return (S.pad_connected >> pad) & 1; }

// Configuration mode hides the analog flag, so a pad in that mode reports 0xF3 whether its sticks
// are on or off.
uint8_t pad_id(const Pad& p)
{
    if (p.in_config) {
        return ID_CONFIG;
    }
    return p.analog ? ID_ANALOG : ID_DIGITAL;
}

void stop_motors(Pad& p)
{
    p.rumble_small = 0;
    p.rumble_large = 0;
}

// Value-initialising first clears the lock, the motors and the modes; the fields whose resting
// value is not zero follow. Button bits are low while pressed, so 0xFFFF means nothing is held.
// The connection bit lives outside Pad and is not touched.
void pad_defaults(Pad& p)
{
    p = Pad{};
    p.buttons = 0xFFFF;
    std::fill(std::begin(p.stick), std::end(p.stick), STICK_CENTRE);
    p.supports_config = 1;
    p.type_req = NO_REQUEST;
    std::fill(std::begin(p.rumble_map), std::end(p.rumble_map), MAP_NONE);
}

// The acknowledge bit is set here but not cleared: passing false leaves STAT_ACK as the caller had
// it.
void reply(uint8_t value, bool ack)
{
    S.rx_data = value;
    if (ack) {
        S.stat |= STAT_ACK;
    }
}

// Dropping to idle means the next byte is taken as an address again, so the rest of a refused
// command cannot be mistaken for parameters.
void no_answer()
{
    reply(NO_ANSWER, false);
    pad_protocol_idle();
}

// Response of a poll: the buttons, and the sticks in analog or configuration mode.
uint8_t poll_response(const Pad& p, uint8_t id, uint8_t* r)
{
    r[0] = id;
    r[1] = READY;
    r[2] = static_cast<uint8_t>(p.buttons);
    r[3] = static_cast<uint8_t>(p.buttons >> 8);
    // The length has to agree with the ID: 0x41 goes with 4 bytes, 0x73 and 0xF3 with 8. The
    // sticks follow right before left, the reverse of how Pad stores them.
    if (!p.analog && !p.in_config) {
        return 4;
    }
    r[4] = p.stick[2];
    r[5] = p.stick[3];
    r[6] = p.stick[0];
    r[7] = p.stick[1];
    return 8;
}

// The response for command c, or 0 when the pad does not answer it.
uint8_t command_response(const Pad& p, uint8_t c, uint8_t* r)
{
    const bool capable = p.supports_config != 0;
    const bool legacy = g_pad_legacy_cfg != 0;
    const bool config = p.in_config != 0;
    const bool config_or_legacy = capable && (config || legacy);
    const bool config_not_legacy = capable && config && !legacy;
    // The tail must not exceed six bytes, since r has room for eight. The result is 8 whatever the
    // tail's length, so a caller with a shorter tail fills the remaining bytes itself.
    auto config_reply = [r](std::initializer_list<uint8_t> tail) {
        r[0] = ID_CONFIG;
        r[1] = READY;
        std::copy(tail.begin(), tail.end(), r + 2);
        return uint8_t{8};
    };
    switch (c) {
    case CMD_POLL:
        return poll_response(p, pad_id(p), r);
    case CMD_CONFIG:
        if (!capable) {
            return 0;
        }
        // Outside configuration mode 0x43 looks like a poll, with live buttons and the current ID.
        // The switch happens on a later parameter byte, so 0xF3 first shows in the next command.
        if (legacy || config) {
            return config_reply({0, 0, 0, 0, 0, 0});
        }
        return poll_response(p, pad_id(p), r);
    case CMD_SET_MODE:
    case CMD_4F:
        return config_not_legacy ? config_reply({0, 0, 0, 0, 0, 0}) : 0;
    case CMD_STATUS:
        return config_or_legacy ? config_reply({0x03, p.analog ? uint8_t{1} : uint8_t{0}, 0x01, 0x02, 0x01, 0x00}) : 0;
    case CMD_CONST_46:
        return config_or_legacy ? config_reply({0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}) : 0;
    case CMD_CONST_47:
        return config_or_legacy ? config_reply({0x00, 0x00, 0x02, 0x00, 0x01, 0x00}) : 0;
    case CMD_CONST_4C:
        return config_or_legacy ? config_reply({0x00, 0x00, 0x00, 0x04, 0x00, 0x00}) : 0;
    case CMD_RUMBLE_MAP:
        if (!config_or_legacy) {
            return 0;
        }
        if (legacy) {
            return config_reply({0, 0, 0, 0, 0, 0});
        }
        // The empty tail writes just the ID and 0x5A. The map copied behind them is the old one:
        // the response is built before the parameter bytes arrive, so the game reads the previous
        // map while it sends the new one.
        config_reply({});
        std::copy(std::begin(p.rumble_map), std::end(p.rumble_map), r + 2);
        return 8;
    default:
        return 0;
    }
}

// Requests from sio_request_pad_type wait here until the pad is neither in configuration mode nor
// locked. Running on idle bytes keeps this change of ID and length out of a response already under
// way.
void apply_requests()
{
    for (Pad& p : S.pads) {
        if (p.type_req != NO_REQUEST && !p.in_config && !p.locked) {
            p.analog = static_cast<uint8_t>(p.type_req);
            p.type_req = NO_REQUEST;
        }
    }
}

void idle_byte(uint8_t b)
{
    apply_requests();
    const int pad = S.selected_slot;
    // Connection is tested at the address byte alone; the later bytes of a command rely on the pad
    // chosen here.
    if (b != ADDRESS_PAD || !valid(pad) || !connected(pad)) {
        no_answer();
        return;
    }
    S.pad.active = static_cast<uint8_t>(pad);
    S.pad.state = PAD_ADDRESSED;
    reply(NO_ANSWER, true);
}

void command_byte(uint8_t c)
{
    // The modulo keeps the index inside the array for any value of active, including the 0xFF a
    // loaded state image may leave there.
    const Pad& p = S.pads[S.pad.active % PADS];
    const uint8_t len = command_response(p, c, S.pad.response);
    if (len == 0) {
        no_answer();
        return;
    }
    S.pad.cmd = c;
    S.pad.len = len;
    // Byte 0 of the response goes out with this reply, so the next exchange starts at index 1.
    // Since the whole response is fixed now, buttons the host pushes in mid-command show up in the
    // next one.
    S.pad.idx = 1;
    S.pad.state = PAD_IN_COMMAND;
    reply(S.pad.response[0], true);
}

void in_command_byte(uint8_t b)
{
    const uint8_t d = S.pad.idx;
    // A loaded image may hold an index of 8, which this check stops before the array is read.
    if (d >= S.pad.len || d >= sizeof S.pad.response) {
        no_answer();
        return;
    }
    Pad& p = S.pads[S.pad.active % PADS];
    const bool legacy = g_pad_legacy_cfg != 0;
    // Bytes 2 to 7 line up with the six map entries. With a map of 00 01 FF FF FF FF, byte 2 of a
    // poll drives the small motor and byte 3 the large one; a digital poll ends after byte 3 and
    // so reaches just the first two entries.
    const bool motor_byte = d >= 2 && d <= 7;
    if (S.pad.cmd == CMD_POLL && motor_byte) {
        const uint8_t m = p.rumble_map[d - 2];
        if (m == MAP_SMALL_MOTOR) {
            p.rumble_small = b;
        } else if (m == MAP_LARGE_MOTOR) {
            p.rumble_large = b;
        }
    } else if (S.pad.cmd == CMD_RUMBLE_MAP && motor_byte) {
        p.rumble_map[d - 2] = b;
    } else if (S.pad.cmd == CMD_CONFIG && !legacy && d == 2) {
        // For the sequence 01 43 00 01, the last byte arrives at index 2 and enters configuration
        // mode; any value other than 0x01 there leaves it.
        p.in_config = b == 0x01 ? 1 : 0;
    } else if (S.pad.cmd == CMD_SET_MODE && !legacy && d == 2) {
        p.analog = b == 0x01 ? 1 : 0;
        // The game's choice replaces a host request still waiting, which would otherwise undo it
        // once the pad leaves configuration mode.
        p.type_req = NO_REQUEST;
    } else if (S.pad.cmd == CMD_SET_MODE && !legacy && d == 3) {
        // Values other than 2 and 3 leave the lock as it was. The lock holds back queued requests,
        // not sio_set_pad_analog.
        if (b == 0x03) {
            p.locked = 1;
        } else if (b == 0x02) {
            p.locked = 0;
        }
    }
    // The final byte goes out without an acknowledge, which tells the host side that nothing
    // follows. With a length of 4, indices 1 and 2 acknowledge and index 3 does not.
    const bool last = d + 1 >= S.pad.len;
    reply(S.pad.response[d], !last);
    S.pad.idx = static_cast<uint8_t>(d + 1);
    if (last) {
        pad_protocol_idle();
    }
}

}  // namespace

namespace sio_impl {

void pad_byte(uint8_t b)
{
    S.stat |= STAT_BYTE_DONE;
    switch (S.pad.state) {
    case PAD_IDLE:
        idle_byte(b);
        break;
    case PAD_ADDRESSED:
        command_byte(b);
        break;
    case PAD_IN_COMMAND:
        in_command_byte(b);
        break;
    // The state may come from a loaded image, so an unknown value is answered like an absent pad
    // and falls back to idle.
    default:
        no_answer();
        break;
    }
}

// The response stays for the diagnostics until the next command.
void pad_protocol_idle()
{
    S.pad.state = PAD_IDLE;
    S.pad.cmd = 0;
    S.pad.idx = 0;
    S.pad.len = 0;
}

// Both pads end up unplugged, so the host has to connect them again afterwards. The legacy switch
// keeps its value.
void pads_reset()
{
    S.pad_connected = 0;
    for (Pad& p : S.pads) {
        pad_defaults(p);
    }
    S.pad = PadProtocol{};
    s_multitap_analog_hack = 0;
}

}  // namespace sio_impl

// ---------------------------------------------------------------------------------------------
// Host setters.

void sio_set_pad_connected(int pad, int on)
{
    if (!valid(pad)) {
        return;
    }
    if (on) {
        S.pad_connected = static_cast<uint8_t>(S.pad_connected | (1u << pad));
    } else {
        S.pad_connected = static_cast<uint8_t>(S.pad_connected & ~(1u << pad));
        // An unplugged pad gets no more polls that could turn its motors off. Its mode, map and
        // lock stay for when it is plugged in again.
        stop_motors(S.pads[pad]);
    }
}

void sio_connect_pad(int pad) { sio_set_pad_connected(pad, 1); }

void sio_set_pad_config_capable(int pad, int on)
{
    if (!valid(pad)) {
        return;
    }
    Pad& p = S.pads[pad];
    p.supports_config = on ? 1 : 0;
    if (!on) {
        // A pad that is not capable ignores 0x43, so it could not leave configuration mode by
        // command; it has to be taken out here.
        p.in_config = 0;
        stop_motors(p);
    }
}

void sio_set_pad_state_slot(int pad, uint16_t buttons)
{
    if (valid(pad)) {
        S.pads[pad].buttons = buttons;
    }
}

void sio_set_pad_state(uint16_t buttons) { sio_set_pad_state_slot(0, buttons); }

void sio_set_pad_sticks(int pad, uint8_t left_x, uint8_t left_y, uint8_t right_x, uint8_t right_y)
{
    if (!valid(pad)) {
        return;
    }
    uint8_t* s = S.pads[pad].stick;
    s[0] = left_x;
    s[1] = left_y;
    s[2] = right_x;
    s[3] = right_y;
}

// Takes effect at once, even on a locked pad or one in configuration mode, and drops a waiting
// request. sio_request_pad_type is the variant that respects both.
void sio_set_pad_analog(int pad, int analog, uint8_t left_x, uint8_t left_y, uint8_t right_x, uint8_t right_y)
{
    if (!valid(pad)) {
        return;
    }
    S.pads[pad].analog = analog ? 1 : 0;
    S.pads[pad].type_req = NO_REQUEST;
    sio_set_pad_sticks(pad, left_x, left_y, right_x, right_y);
}

void sio_request_pad_type(int pad, int analog)
{
    if (!valid(pad)) {
        return;
    }
    Pad& p = S.pads[pad];
    const uint8_t want = analog ? 1 : 0;
    // Asking for the current mode also cancels an earlier request: an analog pad with a waiting 0
    // that is then asked for 1 simply stays analog.
    p.type_req = want == p.analog ? NO_REQUEST : static_cast<int8_t>(want);
}

uint8_t sio_get_pad_rumble(int pad, uint8_t* small_motor, uint8_t* large_motor)
{
    uint8_t small = 0;
    uint8_t large = 0;
    if (valid(pad) && connected(pad)) {
        small = S.pads[pad].rumble_small;
        large = S.pads[pad].rumble_large;
    }
    if (small_motor) {
        *small_motor = small;
    }
    if (large_motor) {
        *large_motor = large;
    }
    return large;
}

void sio_set_legacy_cfg(int on)
{
    g_pad_legacy_cfg = on ? 1 : 0;
    // Both directions leave configuration mode, because with the legacy switch on 0x43 can no
    // longer clear the flag.
    for (Pad& p : S.pads) {
        p.in_config = 0;
    }
}

int sio_get_legacy_cfg() { return g_pad_legacy_cfg; }

// Brings the pads to one fixed state whatever happened before: both connected (mask 3), defaults,
// no command open. A pad selection is released because its command has just been discarded; a card
// selection stays.
void sio_netplay_canonicalize_session_pads()
{
    S.pad_connected = (1u << PADS) - 1;
    for (Pad& p : S.pads) {
        pad_defaults(p);
    }
    S.pad = PadProtocol{};
    if (S.active_device == DEVICE_PAD) {
        S.active_device = DEVICE_NONE;
    }
}

// ---------------------------------------------------------------------------------------------
// Multitap: not emulated.

void sio_set_multitap(int) {}
int sio_get_multitap() { return 0; }
void sio_set_multitap_port(int) {}
int sio_get_multitap_port() { return 0; }
int sio_pad_on_multitap(int) { return 0; }
void sio_set_multitap_analog(int on) { s_multitap_analog_hack = on ? 1 : 0; }
int sio_get_multitap_analog() { return s_multitap_analog_hack; }

// ---------------------------------------------------------------------------------------------
// Diagnostics.

uint16_t sio_get_pad_buttons() { return S.pads[0].buttons; }

// -1 cannot be confused with a button word, which is 0 to 0xFFFF. A negative pad number becomes a
// huge unsigned one and fails the same test.
int sio_get_pad_buttons_slot(unsigned pad) { return pad < PADS ? S.pads[pad].buttons : -1; }

int sio_get_pad_connected(int pad) { return valid(pad) && connected(pad) ? 1 : 0; }

int sio_get_pad_analog(int pad) { return valid(pad) ? S.pads[pad].analog : 0; }

void sio_get_pad_sticks(int pad, uint8_t out[4])
{
    if (out == nullptr) {
        return;
    }
    if (!valid(pad)) {
        std::fill(out, out + 4, STICK_CENTRE);
        return;
    }
    std::copy(S.pads[pad].stick, S.pads[pad].stick + 4, out);
}
