/*
 * Builds the tables that tell which host buttons and axes drive each PSX pad row, from built-in
 * defaults and input.ini. Loading fills the general table with the defaults, then lets the file
 * replace single rows or add tables for particular devices. Both paths go through the same
 * source-list parser, so a name means the same in the defaults and in the file. A lookup by player
 * picks the device's table or falls back to the general one.
 */
#include "frontend/controller_map.h"

#include <SDL_gamecontroller.h>

#include <cstring>
#include <filesystem>
#include <string_view>

#include "frontend/player_input.h"
#include "frontend/psx_keybinds.h"
#include "frontend/runtime_paths.h"
#include "platform/file_io.h"
#include "runtime/core/psx_log.h"

namespace fs = std::filesystem;

namespace {

// Gives each row its masks and name but no sources, so the table is complete in shape before any
// configuration is loaded.
ControllerMapTable empty_table()
{
    ControllerMapTable t;
    for (int i = 0; i < PAD_ROW_COUNT; ++i) {
        t[size_t(i)] = PsxButtonMap{PAD_ROWS[i].psx_mask, PAD_ROWS[i].name, {}, PAD_ROWS[i].digital_mask};
    }
    return t;
}

// Row order.
constexpr const char* DEFAULT_SOURCES[PAD_ROW_COUNT] = {
    "dpup",        "dpdown",       "dpleft",       "dpright",       "a",         "b",
    "x",           "y",            "leftshoulder", "rightshoulder", "lefttrigger", "righttrigger",
    "leftstick",   "rightstick",   "start",        "back",          "lefty-",    "lefty+",
    "leftx-",      "leftx+",       "righty-",      "righty+",       "rightx-",   "rightx+",
};

// The comment lines of the default file; the rest is generated from the rows.
constexpr std::string_view DEFAULT_FILE_HEADER =
    "; Kestravin input mapping. PSX buttons are active when any listed source is pressed.\n"
    "; Sources use SDL/Xbox names: a,b,x,y,back,start,leftshoulder,rightshoulder,\n"
    "; lefttrigger[/+],righttrigger[/+],leftstick,rightstick (stick clicks -> L3/R3),\n"
    "; dpup,dpdown,dpleft,dpright,leftx-/leftx+/lefty-/lefty+.\n"
    "; Axis capture may append +/\u2212; both forms are accepted. PSX slots are digital.\n"
    "; Optional per-device overrides: [mapping.<sdl-guid>].\n"
    "\n"
    "[controller]\n"
    "enabled = true\n"
    "device = 0\n"
    "deadzone = 3277\n"
    "\n"
    "[mapping]\n";

// Row names and sources come from the same arrays that load_input_config applies, so the written
// file describes the mapping in use. A new row needs an entry at the same position in
// DEFAULT_SOURCES.
std::string default_file_text()
{
    std::string text(DEFAULT_FILE_HEADER);
    for (int i = 0; i < PAD_ROW_COUNT; ++i) {
        text += PAD_ROWS[i].name;
        text += " = ";
        text += DEFAULT_SOURCES[i];
        text += '\n';
    }
    return text;
}

// Plain ASCII ranges, so the result does not depend on the locale.
bool is_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// One accepted spelling. `index` is an SDL button number for Button and an SDL axis number for the
// other forms, so 4 means "back" in one and the left trigger in the other. `form` decides what a
// trailing sign does.
struct SourceName {
    const char* name;
    uint32_t index;
    enum Form { Button, Trigger, SignedAxis, Pos, Neg } form;
};

// Looked up in order; the first match decides.
constexpr SourceName SOURCE_NAMES[] = {
    {"a", 0, SourceName::Button},
    {"b", 1, SourceName::Button},
    {"x", 2, SourceName::Button},
    {"y", 3, SourceName::Button},
    {"back", 4, SourceName::Button},
    {"view", 4, SourceName::Button},
    {"select", 4, SourceName::Button},
    {"guide", 5, SourceName::Button},
    {"start", 6, SourceName::Button},
    {"menu", 6, SourceName::Button},
    {"leftstick", 7, SourceName::Button},
    {"rightstick", 8, SourceName::Button},
    {"leftshoulder", 9, SourceName::Button},
    {"lb", 9, SourceName::Button},
    {"l1", 9, SourceName::Button},
    {"rightshoulder", 10, SourceName::Button},
    {"rb", 10, SourceName::Button},
    {"r1", 10, SourceName::Button},
    {"dpup", 11, SourceName::Button},
    {"dpadup", 11, SourceName::Button},
    {"dpdown", 12, SourceName::Button},
    {"dpaddown", 12, SourceName::Button},
    {"dpleft", 13, SourceName::Button},
    {"dpadleft", 13, SourceName::Button},
    {"dpright", 14, SourceName::Button},
    {"dpadright", 14, SourceName::Button},
    {"lefttrigger", 4, SourceName::Trigger},
    {"lt", 4, SourceName::Trigger},
    {"l2", 4, SourceName::Trigger},
    {"righttrigger", 5, SourceName::Trigger},
    {"rt", 5, SourceName::Trigger},
    {"r2", 5, SourceName::Trigger},
    {"leftx", 0, SourceName::SignedAxis},
    {"lefty", 1, SourceName::SignedAxis},
    {"rightx", 2, SourceName::SignedAxis},
    {"righty", 3, SourceName::SignedAxis},
    {"lsright", 0, SourceName::Pos},
    {"lsleft", 0, SourceName::Neg},
    {"lsdown", 1, SourceName::Pos},
    {"lsup", 1, SourceName::Neg},
    {"rsright", 2, SourceName::Pos},
    {"rsleft", 2, SourceName::Neg},
    {"rsdown", 3, SourceName::Pos},
    {"rsup", 3, SourceName::Neg},
};

// One trimmed, lower-cased item of a source list.
void add_source(std::string item, std::vector<HostSource>& out)
{
    if (item.empty() || item == "none" || item == "disabled") {
        return;
    }
    char sign = 0;
    // Splits off one trailing direction: "leftx-" becomes "leftx" with sign '-'. The character
    // before the sign must be a word character, so a lone "-" or "leftx--" stays whole and matches
    // nothing in the table.
    if (item.size() >= 2 && (item.back() == '+' || item.back() == '-') && is_word_char(item[item.size() - 2])) {
        sign = item.back();
        item.pop_back();
    }
    for (const SourceName& n : SOURCE_NAMES) {
        if (item != n.name) {
            continue;
        }
        switch (n.form) {
        // A sign on a button is dropped: "a+" is the same as "a".
        case SourceName::Button:
            out.push_back({HOST_SOURCE_BUTTON, n.index});
            break;
        // A trigger needs no sign: "lt" and "lt+" both give the positive half of axis 4.
        case SourceName::Trigger:
            out.push_back({sign == '-' ? HOST_SOURCE_AXIS_NEG : HOST_SOURCE_AXIS_POS, n.index});
            break;
        case SourceName::SignedAxis:
            // A stick axis needs a direction.
            if (sign != 0) {
                out.push_back({sign == '-' ? HOST_SOURCE_AXIS_NEG : HOST_SOURCE_AXIS_POS, n.index});
            }
            break;
        // The direction is part of the name here, so a sign changes nothing: "lsup" is the
        // negative half of axis 1 in any case.
        case SourceName::Pos:
            out.push_back({HOST_SOURCE_AXIS_POS, n.index});
            break;
        case SourceName::Neg:
            out.push_back({HOST_SOURCE_AXIS_NEG, n.index});
            break;
        }
        // Leaving here keeps a bare "leftx" from reaching the SDL lookup below, which knows the
        // name and would add it as the positive half.
        return;
    }
    // Names missing from the table are offered to SDL, buttons before axes. What SDL does not know
    // either is dropped without a message, and the rest of the list still counts.
    const SDL_GameControllerButton button = SDL_GameControllerGetButtonFromString(item.c_str());
    if (button != SDL_CONTROLLER_BUTTON_INVALID) {
        out.push_back({HOST_SOURCE_BUTTON, uint32_t(button)});
        return;
    }
    const SDL_GameControllerAxis axis = SDL_GameControllerGetAxisFromString(item.c_str());
    if (axis != SDL_CONTROLLER_AXIS_INVALID) {
        out.push_back({sign == '-' ? HOST_SOURCE_AXIS_NEG : HOST_SOURCE_AXIS_POS, uint32_t(axis)});
    }
}

// Replaces the row's whole list instead of adding to it, so of two lines for one button the later
// wins, and an empty value unbinds the button. The name is compared exactly, and an unknown one
// changes nothing.
void apply_sources(ControllerMapTable& table, std::string_view name, std::string_view list)
{
    for (PsxButtonMap& row : table) {
        if (name == row.name) {
            row.sources = parse_source_list(std::string(list));
            return;
        }
    }
}

// An optional sign, then digits up to the first other character (the value is trimmed); no digits
// read as 0. Saturates long before overflow and clamps to 0..32767.
int32_t parse_deadzone(std::string_view text)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Once past 32767 the value stops growing while the remaining digits are still consumed;
        // the largest it can reach is 327679. "99999" ends as 32767, "12abc" as 12.
        if (value <= 32767) {
            value = value * 10 + (text[i] - '0');
        }
    }
    // A negative value would clamp to 0 anyway, so its digits do not matter.
    if (negative) {
        return 0;
    }
    return int32_t(value > 32767 ? 32767 : value);
}

// "1"/"true"/"yes"/"on" and "0"/"false"/"no"/"off"; anything else leaves `enabled` as it is.
void parse_enabled(const std::string& value, bool& enabled)
{
    if (value == "1" || value == "true" || value == "yes" || value == "on") {
        enabled = true;
    } else if (value == "0" || value == "false" || value == "no" || value == "off") {
        enabled = false;
    }
}

// Reads the text in one pass, line by line, and writes straight into the global tables and the
// deadzone. The defaults must already be in place, because rows the file does not mention keep
// what they have. Lines it cannot use are skipped, so one bad line does not spoil the others.
void parse_input_ini(std::string_view text)
{
    enum class Section { Other, Controller, Mapping, Device };
    Section section = Section::Other;
    ControllerMapTable* device_table = nullptr;  // node-based map: stays valid as entries are added
    bool enabled = true;

    while (!text.empty()) {
        // Without a final newline, find gives npos: substr then takes the whole rest and the view
        // is emptied, which ends the loop.
        const size_t eol = text.find('\n');
        const std::string_view raw = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

        // A ';' or '#' starts a comment anywhere in the line, so neither can be part of a value.
        const std::string line = trim_copy(std::string(raw.substr(0, raw.find_first_of(";#"))));
        if (line.empty()) {
            continue;
        }
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            const std::string name = lowercase_ascii(trim_copy(line.substr(1, line.size() - 2)));
            constexpr std::string_view kDevicePrefix = "mapping.";
            // Reset at each header, so that "[mapping.]" without an identifier leaves no table and
            // its keys are ignored instead of landing in the previous device's table.
            device_table = nullptr;
            if (name == "controller") {
                section = Section::Controller;
            } else if (name == "mapping") {
                section = Section::Mapping;
            } else if (name.compare(0, kDevicePrefix.size(), kDevicePrefix) == 0) {
                section = Section::Device;
                const std::string guid = name.substr(kDevicePrefix.size());
                if (!guid.empty()) {
                    // The copy is taken now, so [mapping] lines further down do not reach it.
                    device_table = &controller_maps_by_guid.try_emplace(guid, controller_map).first->second;
                }
            } else {
                section = Section::Other;
            }
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = lowercase_ascii(trim_copy(line.substr(0, eq)));
        const std::string value = trim_copy(line.substr(eq + 1));
        switch (section) {
        case Section::Controller:
            if (key == "enabled") {
                parse_enabled(lowercase_ascii(value), enabled);
            } else if (key == "deadzone") {
                controller_deadzone = parse_deadzone(value);
            }
            break;
        case Section::Mapping:
            apply_sources(controller_map, key, value);
            break;
        case Section::Device:
            if (device_table != nullptr) {
                apply_sources(*device_table, key, value);
            }
            break;
        case Section::Other:
            break;
        }
    }

    // Applied after the whole text, so "enabled = false" works wherever it stands in the file.
    // Disabling empties the source lists but keeps the rows and the device entries.
    if (!enabled) {
        for (PsxButtonMap& row : controller_map) {
            row.sources.clear();
        }
        for (auto& [guid, table] : controller_maps_by_guid) {
            for (PsxButtonMap& row : table) {
                row.sources.clear();
            }
        }
    }
}

}  // namespace

ControllerMapTable controller_map = empty_table();
std::unordered_map<std::string, ControllerMapTable> controller_maps_by_guid;
// The default file's text states the same number; the two must be changed together.
int32_t controller_deadzone = 3277;
int32_t controller_anti_deadzone = 0;

std::vector<HostSource> parse_source_list(const std::string& list)
{
    std::vector<HostSource> out;
    std::string_view rest = list;
    // Each item is added before the test for a last comma, so the final one is not lost. "a,
    // ,leftx-" gives button 0 and the negative half of axis 0; the blank item adds nothing.
    // Repeated items are kept.
    for (;;) {
        const size_t comma = rest.find(',');
        add_source(lowercase_ascii(trim_copy(std::string(rest.substr(0, comma)))), out);
        if (comma == std::string_view::npos) {
            return out;
        }
        rest.remove_prefix(comma + 1);
    }
}

void apply_sources_to_map(const char* name, const char* list)
{
    // A null name does nothing, while a null list counts as empty and clears that row.
    if (name != nullptr) {
        apply_sources(controller_map, name, list != nullptr ? list : "");
    }
}

// The reference points into the global tables. load_input_config empties the per-device map, so a
// result must not be kept across a reload.
const ControllerMapTable& controller_map_for(const PlayerInput& player)
{
    // The length is bounded by the array, so an identifier that fills it without a terminator is
    // not read past its end.
    const std::string_view guid(player.guid, strnlen(player.guid, sizeof player.guid));
    if (guid.empty()) {
        return controller_map;
    }
    // Keys were lower-cased when the file was read and the lookup is exact, so an identifier with
    // capitals falls back to the general table.
    const auto it = controller_maps_by_guid.find(std::string(guid));
    return it == controller_maps_by_guid.end() ? controller_map : it->second;
}

void load_input_config(const char* argv0)
{
    for (PsxButtonMap& row : controller_map) {
        row.sources.clear();
    }
    // The defaults go in before the file is parsed: device sections copy this table, and rows
    // absent from the file rely on it.
    for (int i = 0; i < PAD_ROW_COUNT; ++i) {
        apply_sources_to_map(PAD_ROWS[i].name, DEFAULT_SOURCES[i]);
    }
    // Must happen before parsing, since a device table left from an earlier load would be found
    // and changed instead of copied afresh.
    controller_maps_by_guid.clear();

    // Beside the program itself, wherever it was started from.
    const fs::path path = exe_dir_from_argv(argv0) / "input.ini";
    if (runtime_path_exists(path)) {
        std::string text;
        // A file that cannot be read is passed over: the defaults stay, and it is never replaced.
        if (file_io_read_regular(path, FILE_IO_TEXT_MAX_BYTES, text) == FileReadResult::Ok) {
            parse_input_ini(text);
        }
    } else {
        // The new file is not parsed back, because its mapping is already loaded. A failed write
        // is only logged, so a read-only directory does not stop the start.
        int error = 0;
        if (!file_io_write_atomic(path, default_file_text(), &error)) {
            psx_log_err("cannot write %s (%s); the built-in controller mapping is used", path.c_str(),
                        std::strerror(error));
        }
    }

    // Runs whatever became of input.ini.
    psx_keybinds_init(argv0);
}
