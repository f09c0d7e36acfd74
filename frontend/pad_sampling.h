// The two PlayStation pads from the host's devices: each local player's game controller and
// keyboard bindings are sampled once per host frame into an active-low button word and four stick
// bytes, the pad is presented as analog or digital (a plugin's controller policy may decide), and
// the result goes to the serial port. Also the controllers' rumble from what the game last sent,
// a synthetic button word for the self-check, and the save-state input guard. Main thread only.
#pragma once

#include <cstdint>

#include "frontend/controller_map.h"
#include "frontend/player_input.h"

typedef struct _SDL_GameController SDL_GameController;

// Players 1 and 2, for pad ports 1 and 2.
extern PlayerInput g_players[2];
// How many ports are sampled (clamped to 1..2 when used).
extern int32_t g_offline_pad_count;
// After a load of state the key that confirmed it must not reach the game: until `max` (SDL ticks,
// 0 = no guard) the pads stay released before `min` and while a confirming key or any button is
// still held.
extern uint32_t g_savestate_input_guard_min_until;
extern uint32_t g_savestate_input_guard_max_until;

// What a plugin's controller policy is told about one player's input. It crosses into plugin
// code, so the layout is fixed: 48 bytes, little-endian.
struct ControllerPolicyQuery {
    uint32_t size;         // 48
    uint32_t player;       // 1 or 2
    uint32_t slot;         // port index, 0 or 1
    uint32_t mode;         // provisional mode: 2 digital, else 1 analog
    uint32_t base_mode;    // the same
    uint32_t stick_moved;  // a left stick is beyond its threshold
    uint32_t dpad_active;  // a d-pad input is pressed
    uint32_t buttons;      // provisional active-low word
    uint32_t sticks[4];    // left X, left Y, right X, right Y, 0..255
};
static_assert(sizeof(ControllerPolicyQuery) == 48);

// Returns the mode to present: 1 analog or 2 digital.
typedef uint32_t (*ControllerPolicyFn)(const ControllerPolicyQuery* query);

struct ControllerPolicySlot {
    ControllerPolicyFn fn;   // null: no policy
    int32_t initial_mode;    // 1 or 2, presented until the first sample
    int32_t config_capable;  // the pad answers the game's configuration commands
};
// One per port; cleared (null, 1, 0) at start-up before plugins run.
extern ControllerPolicySlot g_mod_controller_policy[2];

// Which inputs drive a player's pad this frame.
struct PadSources {
    uint8_t bound;       // the player has a device
    uint8_t keyboard;    // the player's keyboard bindings count (always)
    uint8_t any_device;  // developer input, player 1 only: every connected controller counts
};

// PSX_DEV_INPUT, read once: "1", "true", "yes" or "on" (trimmed, any case).
bool dev_any_input_enabled();

// A player from its settings: device text (empty or "none", "keyboard", "auto"/"gamepad"/
// "controller", or a controller's GUID text to prefer), pad mode and dead zone.
void player_input_configure(PlayerInput& player, const char* device, int32_t pad_mode, int32_t deadzone);

// The players' dead zones at start-up: each player's own setting (at most 32767), or the global
// one when its own is negative (3277 when that is negative too). Each also becomes
// `controller_deadzone`, player 2's last.
void players_apply_deadzones(int32_t global_deadzone);

// Opens the wanted controllers (a preferred GUID first, else the first free one) and closes those
// no longer wanted, then sets each port's connection, mode and configuration capability.
void refresh_player_devices();
// Stops a running rumble, closes the controller and clears the rumble state.
void close_player(PlayerInput& player);
// A controller went away: when it was a player's, both players' controllers are closed and the
// devices refreshed, so the remaining controllers are handed out again in order.
void player_controller_removed(int32_t instance_id);

// Active-low button word of one controller through a mapping table. In analog mode the stick
// axes press nothing (they are reported as sticks); in digital mode every source counts and the
// left stick also presses the d-pad. A threshold below 1 means `controller_deadzone`.
uint16_t controller_pad_buttons(const ControllerMapTable& map, SDL_GameController* controller, bool analog,
                                int32_t threshold);
// Stick bytes of the player's open controller (all centred without one).
void pad_sticks_for(const PlayerInput& player, uint8_t sticks[4]);
// The mode to present: the provisional one, or the policy's answer when a policy is installed and
// answers 1 or 2.
int32_t controller_policy_resolve_mode(int slot, uint32_t player, int32_t mode, const PadSources& sources,
                                       const PlayerInput& input, uint16_t buttons, const uint8_t sticks[4]);

// Once per host frame: ports 1..g_offline_pad_count into the serial port.
void sample_pad_into_sio();
// Port 1 from a synthetic button word instead of the devices (the self-check's mashing).
void apply_input_override_to_sio(uint16_t buttons);
// Once per host frame: the pads' motor values to the players' controllers.
void update_controller_rumble();

// Arms the input guard: released pads for at least `min_ms`, at most `max_ms` from now.
void pad_input_guard_arm(uint32_t min_ms, uint32_t max_ms);
// The millisecond clock of the input guard (null: SDL_GetTicks); tests install their own.
void pad_sampling_set_ticks(uint32_t (*ticks)());
