// Which inputs of an SDL game controller press which pad button: one 24-row table shared by all
// controllers plus optional per-device tables keyed by the controller's GUID text, read at
// start-up from input.ini beside the executable (written with the defaults when missing). Pad
// sampling reads the tables every frame; nothing changes them after the load.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "frontend/pad_rows.h"

struct PlayerInput;

enum : uint32_t {
    HOST_SOURCE_BUTTON = 1,    // index: SDL game-controller button
    HOST_SOURCE_AXIS_POS = 2,  // index: SDL game-controller axis, beyond +threshold
    HOST_SOURCE_AXIS_NEG = 3,  // ... beyond -threshold
};

struct HostSource {
    uint32_t kind;
    uint32_t index;

    bool operator==(const HostSource&) const = default;
};

struct PsxButtonMap {
    uint16_t psx_mask;
    const char* name;
    std::vector<HostSource> sources;  // any one active presses the row
    uint16_t digital_mask;
};

using ControllerMapTable = std::array<PsxButtonMap, PAD_ROW_COUNT>;

// The table every controller uses unless its GUID has one of its own.
extern ControllerMapTable controller_map;
// Per-device tables; keys are the lower-cased GUID text of the section header.
extern std::unordered_map<std::string, ControllerMapTable> controller_maps_by_guid;
// Axis threshold for a player without one of its own (0..32767).
extern int32_t controller_deadzone;
// Minimum stick deflection reported once a stick leaves the dead zone; set by the game's
// configuration, not by input.ini.
extern int32_t controller_anti_deadzone;

// The whole load: defaults, input.ini from the program's own directory (written when missing),
// then the keyboard bindings. Called once at start-up before any controller is opened.
void load_input_config(const char* argv0);

// Replaces the sources of `controller_map`'s row called `name`; nothing when no row has the name.
void apply_sources_to_map(const char* name, const char* list);

// The sources that a comma-separated list names, in the order written.
std::vector<HostSource> parse_source_list(const std::string& list);

// The player's table: its GUID's own when there is one, else `controller_map`. Valid until the
// next load.
const ControllerMapTable& controller_map_for(const PlayerInput& player);
