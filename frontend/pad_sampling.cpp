/*
 * Turns host input into the state of the two emulated pads and carries motor values back to the
 * controllers. Devices are first assigned and opened by refresh_player_devices; after that
 * sample_pad_into_sio reads them, asks an installed policy for the pad mode, and hands buttons,
 * sticks and type to the serial port through publish. Button words are active-low throughout, so a
 * cleared bit is a press and merging two sources is a bitwise AND. The players, policy slots and
 * guard times are shared globals without locking. The mode must be settled before the final button
 * word is built, because it decides whether a stick deflection also presses the d-pad.
 */
#include "frontend/pad_sampling.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>

#include "debug/debug_server.h"
#include "frontend/host_frame_pending.h"
#include "frontend/netplay_front.h"
#include "frontend/psx_keybinds.h"
#include "frontend/psx_stick.h"
#include "frontend/runtime_paths.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"
#include "savestate/psx_netplay.h"
#include "sio/sio.h"

PlayerInput g_players[2];
int32_t g_offline_pad_count = 2;
uint32_t g_savestate_input_guard_min_until = 0;
uint32_t g_savestate_input_guard_max_until = 0;
ControllerPolicySlot g_mod_controller_policy[2] = {{nullptr, PAD_MODE_ANALOG, 0}, {nullptr, PAD_MODE_ANALOG, 0}};

namespace {

// Active-low word with no button pressed. Up alone, for example, gives 0xFFFF & ~0x0010 = 0xFFEF.
constexpr uint16_t RELEASED = 0xFFFF;
constexpr uint8_t CENTRE = 128;
// The four direction bits below combined: 0x10 | 0x20 | 0x40 | 0x80. A word has a direction
// pressed when masking it with this gives anything but 0x00F0.
constexpr uint16_t DPAD_BITS = 0x00F0;
constexpr uint16_t PAD_UP = 0x0010;
constexpr uint16_t PAD_RIGHT = 0x0020;
constexpr uint16_t PAD_DOWN = 0x0040;
constexpr uint16_t PAD_LEFT = 0x0080;
constexpr uint16_t PAD_START = 0x0008;
constexpr int CONTROLLER_BUTTONS = 21;  // SDL game-controller buttons 0..20
constexpr int32_t TEMP_PLAYER_DEADZONE = 3277;
constexpr int RUMBLE_MS = 100;
// Keys that confirm a load in the save-state menu: Return, Keypad Enter, Space, L.
constexpr SDL_Scancode GUARD_KEYS[] = {SDL_SCANCODE_RETURN, SDL_SCANCODE_KP_ENTER, SDL_SCANCODE_SPACE,
                                       SDL_SCANCODE_L};

// -1 means the environment has not been read yet; afterwards it holds 0 or 1, so a change to the
// variable while running has no effect.
int s_dev_input = -1;
int s_rumble_trace = -1;
uint32_t (*s_ticks)() = nullptr;

// Both the arming and the testing of the guard read time here, so an installed clock replaces
// SDL's for the two together and they never mix time bases.
uint32_t now_ms() { return s_ticks != nullptr ? s_ticks() : SDL_GetTicks(); }

// Tick times wrap after 49 days; compare by signed difference.
bool before(uint32_t now, uint32_t when) { return int32_t(now - when) < 0; }

// A dead zone of 0 or below selects the shared controller_deadzone. controller_pad_buttons applies
// the same rule to its own argument, so buttons and sticks of one player agree on the threshold.
int32_t threshold_of(const PlayerInput& p) { return p.deadzone > 0 ? p.deadzone : controller_deadzone; }

const uint8_t* keyboard_state() { return SDL_GetKeyboardState(nullptr); }

// The buffer must hold 40 bytes. SDL writes 32 hex digits and a terminator, which leaves room to
// spare.
void guid_text(SDL_JoystickGUID guid, char out[40])
{
    SDL_JoystickGetGUIDString(guid, out, 40);
    out[39] = '\0';
}

// Every connected game controller in index order. One that is not open yet is opened for the call
// and closed after it. `fn` returns true to stop.
template <class F>
void for_each_controller(F&& fn)
{
    const int count = SDL_NumJoysticks();
    for (int i = 0; i < count; ++i) {
        if (!SDL_IsGameController(i)) {
            continue;
        }
        // A controller that a player already holds is found by its instance ID and reused. Such a
        // handle belongs to the player and must stay open, which is why `opened` records whether
        // this loop did the opening.
        SDL_GameController* c = SDL_GameControllerFromInstanceID(SDL_JoystickGetDeviceInstanceID(i));
        bool opened = false;
        if (c == nullptr) {
            c = SDL_GameControllerOpen(i);
            opened = c != nullptr;
        }
        if (c == nullptr) {
            continue;
        }
        // The callback must not keep the pointer, since a handle opened just for this call is
        // closed straight afterwards. The close also comes before the early return, so stopping
        // the loop leaks no handle.
        const bool stop = fn(c);
        if (opened) {
            SDL_GameControllerClose(c);
        }
        if (stop) {
            return;
        }
    }
}

// A stand-in player for a controller that belongs to no player: its own GUID's table.
PlayerInput temporary_player(SDL_GameController* c)
{
    PlayerInput p;
    p.device = PLAYER_DEVICE_CONTROLLER;
    p.pad_mode = PAD_MODE_ANALOG;
    p.deadzone = TEMP_PLAYER_DEADZONE;
    guid_text(SDL_JoystickGetGUID(SDL_GameControllerGetJoystick(c)), p.guid);
    return p;
}

// The comparison is strict, so an axis resting exactly on the threshold is inactive. With 3277, a
// reading of 3278 activates the positive source and -3278 the negative one. An unknown kind counts
// as not pressed.
bool source_active(SDL_GameController* c, const HostSource& s, int32_t threshold)
{
    switch (s.kind) {
    case HOST_SOURCE_BUTTON:
        return SDL_GameControllerGetButton(c, SDL_GameControllerButton(s.index)) != 0;
    case HOST_SOURCE_AXIS_POS:
        return SDL_GameControllerGetAxis(c, SDL_GameControllerAxis(s.index)) > threshold;
    case HOST_SOURCE_AXIS_NEG:
        return SDL_GameControllerGetAxis(c, SDL_GameControllerAxis(s.index)) < -threshold;
    default:
        return false;
    }
}

// The sources of a row are alternatives: one active source is enough, and a row without sources is
// never active.
bool row_active(SDL_GameController* c, const PsxButtonMap& row, int32_t threshold)
{
    for (const HostSource& s : row.sources) {
        if (source_active(c, s, threshold)) {
            return true;
        }
    }
    return false;
}

// Distance from the centre rather than a per-axis test, so diagonals count in full: x = y = 2500
// gives about 3536 and passes a threshold of 3277 that neither axis reaches alone. Doubles keep
// the squares from overflowing.
double left_stick_magnitude(SDL_GameController* c)
{
    const double x = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX);
    const double y = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTY);
    return std::sqrt(x * x + y * y);
}

// One stick: analog when its four rows hold exactly the standard axis sources, else each
// direction's row pushes the stick fully.
void stick_bytes(SDL_GameController* c, const ControllerMapTable& map, int first_row, uint32_t axis_x,
                 uint32_t axis_y, int32_t threshold, uint8_t* out_x, uint8_t* out_y)
{
    // The rows are taken by position, so first_row must be the "up" row of a stick and the table
    // must keep the order up, down, left, right of PadRowIndex.
    const PsxButtonMap& up = map[size_t(first_row)];
    const PsxButtonMap& down = map[size_t(first_row + 1)];
    const PsxButtonMap& left = map[size_t(first_row + 2)];
    const PsxButtonMap& right = map[size_t(first_row + 3)];
    // True only for a row with exactly this one source. A row that holds the standard axis plus a
    // button fails, so the extra binding is not lost by reading the axis alone.
    const auto only = [](const PsxButtonMap& row, uint32_t kind, uint32_t axis) {
        return row.sources.size() == 1 && row.sources[0] == HostSource{kind, axis};
    };
    // SDL's Y axis is negative upwards, hence the negative source for up. One remapped direction
    // is enough to make the whole stick leave this path and move in full steps.
    if (only(up, HOST_SOURCE_AXIS_NEG, axis_y) && only(down, HOST_SOURCE_AXIS_POS, axis_y) &&
        only(left, HOST_SOURCE_AXIS_NEG, axis_x) && only(right, HOST_SOURCE_AXIS_POS, axis_x)) {
        psx_stick_to_dualshock(SDL_GameControllerGetAxis(c, SDL_GameControllerAxis(axis_x)),
                               SDL_GameControllerGetAxis(c, SDL_GameControllerAxis(axis_y)), threshold,
                               controller_anti_deadzone, out_x, out_y);
        return;
    }
    // With opposite directions active together the later test wins: left and right give 255, up
    // and down give 255.
    uint8_t x = CENTRE;
    uint8_t y = CENTRE;
    if (row_active(c, left, threshold)) {
        x = 0;
    }
    if (row_active(c, right, threshold)) {
        x = 255;
    }
    if (row_active(c, up, threshold)) {
        y = 0;
    }
    if (row_active(c, down, threshold)) {
        y = 255;
    }
    *out_x = x;
    *out_y = y;
}

// The policy's answer for a filled query; anything but 1 or 2 keeps the provisional mode.
int32_t ask_policy(ControllerPolicyFn fn, const ControllerPolicyQuery& q, int32_t provisional)
{
    // The policy gets a pointer to the caller's local query, which is valid only during this call.
    const uint32_t answer = fn(&q);
    if (answer == PAD_MODE_ANALOG || answer == PAD_MODE_DIGITAL) {
        return int32_t(answer);
    }
    psx_log_err("mod controller policy returned invalid mode %u (player %u)", answer, q.player);
    return provisional;
}

// Value initialisation leaves stick_moved and dpad_active at 0 for the caller to fill in. A mode
// other than digital is reported as analog, so the policy sees just 1 or 2.
ControllerPolicyQuery make_query(uint32_t player, int slot, int32_t mode, uint16_t buttons, const uint8_t sticks[4])
{
    ControllerPolicyQuery q{};
    q.size = sizeof(ControllerPolicyQuery);
    q.player = player;
    q.slot = uint32_t(slot);
    q.mode = mode == PAD_MODE_DIGITAL ? PAD_MODE_DIGITAL : PAD_MODE_ANALOG;
    q.base_mode = q.mode;
    q.buttons = buttons;
    for (int i = 0; i < 4; ++i) {
        q.sticks[i] = sticks[i];
    }
    return q;
}

// Looks at buttons alone; a deflected stick or a pulled trigger is an axis and does not keep the
// guard up. Both loops stop at the first button found.
bool any_controller_button_down()
{
    bool down = false;
    for_each_controller([&](SDL_GameController* c) {
        for (int b = 0; b < CONTROLLER_BUTTONS && !down; ++b) {
            down = SDL_GameControllerGetButton(c, SDL_GameControllerButton(b)) != 0;
        }
        return down;
    });
    return down;
}

// True while the save-state guard holds the pads released; clears the guard once it lets go.
bool input_guard_holds(const uint8_t* keys)
{
    // The maximum doubles as the on/off flag. Armed at tick 1000 with 200 and 2000, the guard
    // holds unconditionally until 1200, then while something is still held, and lets go at 3000
    // even if a key is stuck.
    if (g_savestate_input_guard_max_until == 0) {
        return false;
    }
    const uint32_t now = now_ms();
    if (before(now, g_savestate_input_guard_max_until)) {
        bool hold = g_savestate_input_guard_min_until != 0 && before(now, g_savestate_input_guard_min_until);
        for (SDL_Scancode k : GUARD_KEYS) {
            hold = hold || (keys != nullptr && keys[k] != 0);
        }
        // The keyboard test uses player 1's bindings, while the controller test covers connected
        // controllers whether or not a player owns them.
        hold = hold || psx_keybinds_pad_word(keys, 1) != RELEASED || any_controller_button_down();
        if (hold) {
            return true;
        }
    }
    // Clearing both times ends the guard for good, so a key pressed afterwards reaches the game
    // instead of starting another hold.
    g_savestate_input_guard_min_until = 0;
    g_savestate_input_guard_max_until = 0;
    return false;
}

// The guarded and the normal path both end here, so the serial port and the self-check receive the
// same values. Takes a port index of 0 or 1, not a player number.
void publish(int s, uint16_t buttons, const uint8_t sticks[4], bool analog, uint32_t consumer_frame)
{
    sio_set_pad_state_slot(s, buttons);
    sio_set_pad_sticks(s, sticks[0], sticks[1], sticks[2], sticks[3]);
    sio_request_pad_type(s, analog ? 1 : 0);
    host_frame_pending::psx_selfcheck_note_pad(s, buttons, sticks[0], sticks[1], sticks[2], sticks[3],
                                               analog ? 1 : 0);
    if (psx_start_consumer_enabled()) {
        psx_start_consumer_note(s, consumer_frame, buttons);
    }
    if (s == 0 && psx_start_bisect_enabled()) {
        psx_start_bisect_log("sample_pad_into_sio", uint32_t(s_frame_count), netplay_sdl_start_held(0), -1, -1,
                             (buttons & PAD_START) == 0 ? 1 : 0, 0, 0, 0);
    }
}

void set_up_port(int port)
{
    const PlayerInput& p = g_players[port];
    const ControllerPolicySlot& policy = g_mod_controller_policy[port];
    const int32_t mode = p.device == PLAYER_DEVICE_KEYBOARD ? PAD_MODE_DIGITAL : p.pad_mode;
    // A policy's initial mode replaces the player's own until sampling asks the policy for the
    // first time. A keyboard player without a policy starts as digital whatever pad_mode says.
    const int32_t shown = policy.fn != nullptr ? policy.initial_mode : mode;
    // During netplay the port's connection, mode and capability are left as they are, although
    // refresh_player_devices has already opened or closed the local device.
    if (psx_netplay_active()) {
        return;
    }
    // Developer input drives port 1 without a device of its own, so that port stays connected.
    const bool connected = p.device != PLAYER_DEVICE_NONE || (port == 0 && dev_any_input_enabled());
    // Connection follows the configured device, not an open handle: a controller player whose
    // controller is unplugged still has a pad in the port, with nothing pressed.
    sio_set_pad_connected(port, connected ? 1 : 0);
    sio_set_pad_analog(port, shown == PAD_MODE_ANALOG ? 1 : 0, CENTRE, CENTRE, CENTRE, CENTRE);
    sio_set_pad_config_capable(port, policy.fn != nullptr ? (policy.config_capable != 0 ? 1 : 0)
                                                          : (mode != PAD_MODE_DIGITAL ? 1 : 0));
}

void open_controller(PlayerInput& p, const PlayerInput& other)
{
    const int count = SDL_NumJoysticks();
    int chosen = -1;
    for (int i = 0; i < count; ++i) {
        if (!SDL_IsGameController(i)) {
            continue;
        }
        // Two controllers of the same model can share a GUID, so the other player's device is
        // recognised by instance ID.
        if (other.controller != nullptr && SDL_JoystickGetDeviceInstanceID(i) == other.instance_id) {
            continue;
        }
        char guid[40];
        guid_text(SDL_JoystickGetDeviceGUID(i), guid);
        // An exact GUID match ends the search at once. Otherwise the first free controller found
        // stays chosen, so a missing preferred device falls back to another instead of leaving the
        // player without one.
        if (p.guid[0] != '\0' && std::strcmp(guid, p.guid) == 0) {
            chosen = i;
            break;
        }
        if (chosen < 0) {
            chosen = i;
        }
    }
    if (chosen < 0) {
        return;
    }
    SDL_GameController* c = SDL_GameControllerOpen(chosen);
    if (c == nullptr) {
        return;
    }
    SDL_Joystick* j = SDL_GameControllerGetJoystick(c);
    p.controller = c;
    p.instance_id = SDL_JoystickInstanceID(j);
    // Replaces the preference with the GUID of what was really opened. After an unplug the next
    // search therefore looks for this model first, even if it was a fallback.
    guid_text(SDL_JoystickGetGUID(j), p.guid);
    // Makes the next rumble update treat this controller as new, and allows one rejection message
    // for it again.
    p.rumble_primed = 0;
    p.rumble_reject_logged = 0;
    const char* name = SDL_GameControllerName(c);
    psx_rt_log("opened controller for slot: %s", name != nullptr ? name : "(unnamed)");
}

}  // namespace

bool dev_any_input_enabled()
{
    if (s_dev_input < 0) {
        const char* v = psx_env_get("PSX_DEV_INPUT");
        const std::string word = v != nullptr ? lowercase_ascii(trim_copy(v)) : std::string();
        s_dev_input = word == "1" || word == "true" || word == "yes" || word == "on" ? 1 : 0;
    }
    return s_dev_input != 0;
}

// Changes settings only and does not touch an open controller. refresh_player_devices opens a
// device just when none is open, so a newly preferred GUID takes effect only after close_player.
void player_input_configure(PlayerInput& player, const char* device, int32_t pad_mode, int32_t deadzone)
{
    const std::string text = trim_copy(device != nullptr ? device : "");
    const std::string word = lowercase_ascii(text);
    // Wipes the GUID that open_controller may have stored, so that "auto" really has no
    // preference. The zeroes also terminate the copy below, which leaves the last byte alone.
    std::memset(player.guid, 0, sizeof player.guid);
    if (word.empty() || word == "none") {
        player.device = PLAYER_DEVICE_NONE;
    } else if (word == "keyboard") {
        player.device = PLAYER_DEVICE_KEYBOARD;
    } else {
        player.device = PLAYER_DEVICE_CONTROLLER;
        if (word != "auto" && word != "gamepad" && word != "controller") {
            std::strncpy(player.guid, text.c_str(), sizeof player.guid - 1);
        }
    }
    player.pad_mode = pad_mode;
    player.deadzone = deadzone;
}

void players_apply_deadzones(int32_t global_deadzone)
{
    // 32767 is the largest value an SDL axis reports. With a global value of 5000, player settings
    // of -1 and 40000 become 5000 and 32767, and the shared dead zone ends as 32767.
    const int32_t g = global_deadzone < 0 ? 3277 : std::min(global_deadzone, int32_t(32767));
    for (PlayerInput& p : g_players) {
        p.deadzone = p.deadzone < 0 ? g : std::min(p.deadzone, int32_t(32767));
        controller_deadzone = p.deadzone;
    }
}

// May be called again on a player that is already closed. The GUID is kept on purpose of the next
// search: a later refresh prefers the same model.
void close_player(PlayerInput& p)
{
    if (p.controller != nullptr) {
        if (p.rumble_small != 0 || p.rumble_large != 0) {
            SDL_GameControllerRumble(p.controller, 0, 0, 0);
        }
        SDL_GameControllerClose(p.controller);
        p.controller = nullptr;
    }
    p.instance_id = -1;
    p.rumble_small = 0;
    p.rumble_large = 0;
    p.rumble_primed = 0;
    p.rumble_reject_logged = 0;
}

// Player 1 is served first and so gets the first free controller when neither has a match; a
// controller player 2 already holds is passed over.
void refresh_player_devices()
{
    for (int i = 0; i < 2; ++i) {
        PlayerInput& p = g_players[i];
        if (p.device != PLAYER_DEVICE_CONTROLLER) {
            close_player(p);
        } else if (p.controller == nullptr) {
            open_controller(p, g_players[1 - i]);
        }
        set_up_port(i);
    }
}

void player_controller_removed(int32_t instance_id)
{
    // The handle is checked along with the ID, so a stale ID cannot match. Removal of a controller
    // no player owns leaves both players undisturbed.
    const bool ours = (g_players[0].controller != nullptr && g_players[0].instance_id == instance_id) ||
                      (g_players[1].controller != nullptr && g_players[1].instance_id == instance_id);
    if (!ours) {
        return;
    }
    close_player(g_players[0]);
    close_player(g_players[1]);
    refresh_player_devices();
}

uint16_t controller_pad_buttons(const ControllerMapTable& map, SDL_GameController* controller, bool analog,
                                int32_t threshold)
{
    uint16_t word = RELEASED;
    if (controller == nullptr) {
        return word;
    }
    const int32_t t = threshold > 0 ? threshold : controller_deadzone;
    for (const PsxButtonMap& row : map) {
        bool active = false;
        for (const HostSource& s : row.sources) {
            // The four stick axes come first in SDL's numbering and the two triggers after them,
            // so a trigger bound to L2 or R2 still presses its button in analog mode.
            const bool stick_axis = s.kind != HOST_SOURCE_BUTTON && s.index <= SDL_CONTROLLER_AXIS_RIGHTY;
            if (analog && stick_axis) {
                continue;
            }
            if (source_active(controller, s, t)) {
                active = true;
                break;
            }
        }
        if (active) {
            // Pushing the left stick up in digital mode gives 0 | 0x0010 and clears the Up bit. In
            // analog mode a stick row has mask 0, so even a button bound to it leaves the word
            // unchanged.
            word &= uint16_t(~(analog ? row.psx_mask : uint16_t(row.psx_mask | row.digital_mask)));
        }
    }
    return word;
}

void pad_sticks_for(const PlayerInput& player, uint8_t sticks[4])
{
    sticks[0] = sticks[1] = sticks[2] = sticks[3] = CENTRE;
    SDL_GameController* c = player.controller;
    if (c == nullptr) {
        return;
    }
    const ControllerMapTable& map = controller_map_for(player);
    const int32_t t = threshold_of(player);
    stick_bytes(c, map, PAD_ROW_LS_UP, SDL_CONTROLLER_AXIS_LEFTX, SDL_CONTROLLER_AXIS_LEFTY, t, &sticks[0],
                &sticks[1]);
    stick_bytes(c, map, PAD_ROW_RS_UP, SDL_CONTROLLER_AXIS_RIGHTX, SDL_CONTROLLER_AXIS_RIGHTY, t, &sticks[2],
                &sticks[3]);
}

int32_t controller_policy_resolve_mode(int slot, uint32_t player, int32_t mode, const PadSources& sources,
                                       const PlayerInput& input, uint16_t buttons, const uint8_t sticks[4])
{
    // A slot outside 0..1 is treated as having no policy, which returns the provisional mode
    // before any device is read.
    const ControllerPolicyFn fn = slot >= 0 && slot < 2 ? g_mod_controller_policy[slot].fn : nullptr;
    if (fn == nullptr) {
        return mode;
    }
    ControllerPolicyQuery q = make_query(player, slot, mode, buttons, sticks);
    const bool own_controller =
        sources.bound != 0 && input.device == PLAYER_DEVICE_CONTROLLER && input.controller != nullptr;

    // The player's own controller is judged by the player's threshold. The wider search runs only
    // if that stick is at rest, and then uses the shared dead zone.
    if (own_controller && left_stick_magnitude(input.controller) > threshold_of(input)) {
        q.stick_moved = 1;
    } else if (sources.any_device != 0) {
        for_each_controller([&](SDL_GameController* c) {
            q.stick_moved = left_stick_magnitude(c) > controller_deadzone ? 1 : 0;
            return q.stick_moved != 0;
        });
    }

    // Decoded as analog so that the stick axes press nothing; otherwise a stick push would also
    // appear as d-pad use and the policy could not tell the two apart.
    if (own_controller &&
        (controller_pad_buttons(controller_map_for(input), input.controller, true, threshold_of(input)) &
         DPAD_BITS) != DPAD_BITS) {
        q.dpad_active = 1;
    }
    if (q.dpad_active == 0 && sources.any_device != 0) {
        for_each_controller([&](SDL_GameController* c) {
            const PlayerInput own = temporary_player(c);
            const uint16_t w = controller_pad_buttons(controller_map_for(own), c, true, controller_deadzone);
            q.dpad_active = (w & DPAD_BITS) != DPAD_BITS ? 1 : 0;
            return q.dpad_active != 0;
        });
    }
    // The d-pad checks go from the own controller to the other controllers to the keyboard, and
    // each later one is skipped once a press is found.
    if (q.dpad_active == 0 && sources.keyboard != 0) {
        q.dpad_active = psx_keybinds_dpad_active(keyboard_state(), int(player)) ? 1 : 0;
    }
    return ask_policy(fn, q, mode);
}

void sample_pad_into_sio()
{
    const uint8_t* keys = keyboard_state();
    const int count = std::clamp(g_offline_pad_count, int32_t(1), int32_t(2));
    const bool dev = dev_any_input_enabled();
    // Read once before the loop so that both ports are noted under the same frame number.
    const uint32_t consumer_frame = psx_start_consumer_enabled() ? psx_start_consumer_offline_frame() : 0;
    for (int s = 0; s < count; ++s) {
        PlayerInput& p = g_players[s];
        // A port without a device is skipped entirely and nothing is published for it. Port 1 is
        // the exception while developer input is on.
        if (p.device == PLAYER_DEVICE_NONE && !(s == 0 && dev)) {
            continue;
        }
        const PadSources sources{uint8_t(p.device != PLAYER_DEVICE_NONE ? 1 : 0), 1,
                                 uint8_t(dev && s == 0 ? 1 : 0)};
        const bool policy = g_mod_controller_policy[s].fn != nullptr;
        const int slot = s + 1;

        // The provisional mode and the evidence a policy decides on.
        uint8_t sticks[4] = {CENTRE, CENTRE, CENTRE, CENTRE};
        uint16_t buttons = RELEASED;
        int32_t mode = p.pad_mode;
        if (p.device == PLAYER_DEVICE_KEYBOARD) {
            mode = PAD_MODE_DIGITAL;
            if (policy) {
                psx_keybinds_sticks(keys, slot, sticks);
            }
            buttons = psx_keybinds_pad_word(keys, slot);
        } else {
            // With a policy the sticks are read even for a digital pad, because the policy may
            // switch it to analog and these values are then the ones published.
            if ((mode == PAD_MODE_ANALOG || policy) && p.controller != nullptr) {
                pad_sticks_for(p, sticks);
            }
            if (p.device == PLAYER_DEVICE_CONTROLLER) {
                // Provisional word for the policy, decoded as analog because the final mode is not
                // known yet. It is rebuilt below once the mode is settled.
                buttons = controller_pad_buttons(controller_map_for(p), p.controller, true, p.deadzone);
            }
        }
        mode = controller_policy_resolve_mode(s, uint32_t(slot), mode, sources, p, buttons, sticks);
        const bool analog = mode == PAD_MODE_ANALOG;

        // Tested after the mode is resolved, so the pad keeps its proper type while its inputs are
        // held released.
        if (input_guard_holds(keys)) {
            const uint8_t centred[4] = {CENTRE, CENTRE, CENTRE, CENTRE};
            publish(s, RELEASED, centred, analog, consumer_frame);
            continue;
        }

        // The player's keyboard bindings always count, whatever the device.
        uint16_t own = RELEASED;
        if (p.device == PLAYER_DEVICE_KEYBOARD) {
            own = psx_keybinds_pad_word(keys, slot);
        } else if (p.device == PLAYER_DEVICE_CONTROLLER) {
            own = controller_pad_buttons(controller_map_for(p), p.controller, analog, p.deadzone);
        }
        // AND joins presses: 0xBFFF (Cross) and 0xFFEF (Up) give 0xBFEF with both pressed. A
        // released source is 0xFFFF and changes nothing.
        buttons = uint16_t(psx_keybinds_pad_word(keys, slot) & own);
        if (sources.any_device != 0) {
            for_each_controller([&](SDL_GameController* c) {
                const PlayerInput temp = temporary_player(c);
                buttons &= controller_pad_buttons(controller_map_for(temp), c, analog, controller_deadzone);
                return false;
            });
        }

        if (analog) {
            psx_keybinds_sticks(keys, slot, sticks);
            if (sources.any_device != 0) {
                for_each_controller([&](SDL_GameController* c) {
                    uint8_t x = CENTRE;
                    uint8_t y = CENTRE;
                    psx_stick_to_dualshock(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX),
                                           SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTY),
                                           controller_deadzone, controller_anti_deadzone, &x, &y);
                    // A centred stick leaves the earlier value in place, so idle controllers do
                    // not cancel an active one. If several are deflected, the last in index order
                    // wins, and X and Y are taken together.
                    if (x != CENTRE || y != CENTRE) {
                        sticks[0] = x;
                        sticks[1] = y;
                    }
                    psx_stick_to_dualshock(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTX),
                                           SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTY),
                                           controller_deadzone, controller_anti_deadzone, &x, &y);
                    if (x != CENTRE || y != CENTRE) {
                        sticks[2] = x;
                        sticks[3] = y;
                    }
                    return false;
                });
            }
        } else {
            // Drops stick values gathered for the policy when the answer is digital.
            std::fill(std::begin(sticks), std::end(sticks), CENTRE);
        }
        publish(s, buttons, sticks, analog, consumer_frame);
    }
}

void apply_input_override_to_sio(uint16_t buttons)
{
    sio_set_pad_state_slot(0, buttons);
    const PlayerInput& p = g_players[0];
    const ControllerPolicyFn fn = g_mod_controller_policy[0].fn;
    uint8_t sticks[4] = {CENTRE, CENTRE, CENTRE, CENTRE};
    // The mode is chosen as for real input, except that port 1 without a device is analog under
    // developer input.
    int32_t mode = p.pad_mode;
    if (p.device == PLAYER_DEVICE_KEYBOARD) {
        mode = PAD_MODE_DIGITAL;
    } else if (p.device == PLAYER_DEVICE_NONE && dev_any_input_enabled()) {
        mode = PAD_MODE_ANALOG;
    }
    if (fn != nullptr) {
        // The sticks are still centred here and stick_moved stays 0, so the policy can react only
        // to the buttons and the d-pad flag derived from them.
        ControllerPolicyQuery q = make_query(1, 0, mode, buttons, sticks);
        q.dpad_active = (buttons & DPAD_BITS) != DPAD_BITS ? 1 : 0;
        mode = ask_policy(fn, q, mode);
    }
    const bool analog = mode == PAD_MODE_ANALOG;
    if (analog) {
        // The d-pad steers the left stick.
        sticks[0] = (buttons & PAD_RIGHT) == 0 ? 255 : (buttons & PAD_LEFT) == 0 ? 0 : CENTRE;
        sticks[1] = (buttons & PAD_DOWN) == 0 ? 255 : (buttons & PAD_UP) == 0 ? 0 : CENTRE;
    }
    sio_set_pad_sticks(0, sticks[0], sticks[1], sticks[2], sticks[3]);
    sio_request_pad_type(0, analog ? 1 : 0);
    host_frame_pending::psx_selfcheck_note_pad(0, buttons, sticks[0], sticks[1], sticks[2], sticks[3],
                                               analog ? 1 : 0);
}

void update_controller_rumble()
{
    const bool trace = psx_env_switch(&s_rumble_trace, "PSX_RUMBLE_TRACE");
    for (int slot = 1; slot <= 2; ++slot) {
        PlayerInput& p = g_players[slot - 1];
        uint8_t small = 0;
        uint8_t large = 0;
        sio_get_pad_rumble(slot - 1, &small, &large);
        // The values are still remembered without a controller, but rumble_primed is not set, so
        // one opened later starts as new.
        if (p.controller == nullptr) {
            p.rumble_small = small;
            p.rumble_large = large;
            continue;
        }
        const bool running = small != 0 || large != 0;
        const bool first = p.rumble_primed == 0;
        const bool changed = small != p.rumble_small || large != p.rumble_large;
        int rc = 0;
        // The stop is sent once, when the values fall to zero. A newly opened controller gets
        // none, as nothing has been started on it.
        if (!first && changed && !running) {
            rc = SDL_GameControllerRumble(p.controller, 0, 0, 0);
        } else if (running) {
            // A 100 ms effect refreshed every frame: the motors stop soon after the game lets go.
            rc = SDL_GameControllerRumble(p.controller, uint16_t(large * 257), small != 0 ? 0xFFFF : 0, RUMBLE_MS);
        }
        // rc stays 0 when no rumble call was made. The flag limits the message to one per opened
        // controller, as the effect is sent again each frame.
        if (rc != 0 && p.rumble_reject_logged == 0) {
            psx_rt_log_err("controller for slot %d rejected rumble: %s", slot, SDL_GetError());
            p.rumble_reject_logged = 1;
        }
        if (trace && (first || changed)) {
            psx_log_line(stdout, "kestravin rumble: ", "slot=%d small=%u large=%u", slot, unsigned(small),
                         unsigned(large));
        }
        p.rumble_small = small;
        p.rumble_large = large;
        p.rumble_primed = 1;
    }
}

// Arming again replaces a running guard. Times are compared by signed difference, so the durations
// must stay below 2^31 ms, about 24 days.
void pad_input_guard_arm(uint32_t min_ms, uint32_t max_ms)
{
    const uint32_t now = now_ms();
    g_savestate_input_guard_min_until = now + min_ms;
    const uint32_t until = now + max_ms;
    g_savestate_input_guard_max_until = until != 0 ? until : 1;  // 0 would mean no guard
}

void pad_sampling_set_ticks(uint32_t (*ticks)()) { s_ticks = ticks; }
