/*
 * Decides which keys and pad chords trigger the host's hotkeys. host_keymap_load fills one table
 * of bindings per action from a text file, then gives the built-in bindings to actions left
 * without any. The match, label and listing functions only read that table, so loading must come
 * first for the defaults to apply. Pad chords do not use the table: their whole meaning is packed
 * into an integer code that is checked against the first player's controller.
 */
#include "frontend/host_keymap.h"

#include <SDL.h>

#include <cctype>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "frontend/pad_sampling.h"
#include "frontend/runtime_paths.h"
#include "platform/file_io.h"

namespace {

struct Action {
    HotkeyBinding bindings[HOTKEY_MAX_BINDINGS];
    int count;
};

Action s_actions[HOTKEY_ACTION_COUNT];

// Indexed by action number, so the order must follow the HOTKEY_ACTION constants. These are also
// the names accepted on the left of '=' in the file.
constexpr const char* ACTION_NAMES[HOTKEY_ACTION_COUNT] = {
    "Fullscreen", "Turbo", "VolumeUp", "VolumeDown", "DisplayPerf", "Rewind", "SaveStateMenu", "Scanlines",
};

struct DefaultBinding {
    int action;
    SDL_Scancode scancode;
    SDL_Keycode fallback;  // SDL's keycode when the keyboard layout is not known yet
    int32_t mods;
};

// An action may have several rows, as Fullscreen does. F alone and Ctrl+F can serve different
// actions because modifiers must match exactly.
constexpr DefaultBinding DEFAULTS[] = {
    {HOTKEY_ACTION_FULLSCREEN, SDL_SCANCODE_RETURN, SDLK_RETURN, HOTKEY_MOD_ALT},
    {HOTKEY_ACTION_FULLSCREEN, SDL_SCANCODE_F, SDLK_f, HOTKEY_MOD_CTRL},
    {HOTKEY_ACTION_TURBO, SDL_SCANCODE_TAB, SDLK_TAB, 0},
    {HOTKEY_ACTION_VOLUME_UP, SDL_SCANCODE_KP_PLUS, SDLK_KP_PLUS, 0},
    {HOTKEY_ACTION_VOLUME_DOWN, SDL_SCANCODE_KP_MINUS, SDLK_KP_MINUS, 0},
    {HOTKEY_ACTION_DISPLAY_PERF, SDL_SCANCODE_F, SDLK_f, 0},
    {HOTKEY_ACTION_SAVE_STATE_MENU, SDL_SCANCODE_F7, SDLK_F7, 0},
    {HOTKEY_ACTION_SCANLINES, SDL_SCANCODE_F6, SDLK_F6, 0},
};

constexpr size_t LINE_MAX_CHARS = 511;
constexpr size_t LIST_MAX_CHARS = 255;
constexpr int16_t PAD_AXIS_LIMIT = 16000;
constexpr int PAD_CHORD_BASE = 1000;
constexpr int PAD_CHORD_BUTTONS = 21;

// Folds left and right keys into one bit per group and drops everything else, so Num Lock or Caps
// Lock does not stop a hotkey from matching.
int32_t held_groups(uint16_t mods)
{
    int32_t g = 0;
    if (mods & KMOD_SHIFT) {
        g |= HOTKEY_MOD_SHIFT;
    }
    if (mods & KMOD_CTRL) {
        g |= HOTKEY_MOD_CTRL;
    }
    if (mods & KMOD_ALT) {
        g |= HOTKEY_MOD_ALT;
    }
    return g;
}

bool valid_action(int action) { return action >= 0 && action < HOTKEY_ACTION_COUNT; }

std::string_view trim(std::string_view s, const char* blanks)
{
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    // With two blanks before F7 and one after, first is 2 and the last match is 3, so the length
    // is 2. The result is a view into the caller's text, not a copy.
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // The cast matters for bytes above 127: std::tolower is undefined for negative values
        // other than EOF.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Removes the prefix only when it matches, ignoring case; otherwise the view is left untouched for
// the next attempt.
bool take_prefix(std::string_view& s, std::string_view prefix)
{
    if (s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix)) {
        s.remove_prefix(prefix.size());
        return true;
    }
    return false;
}

void add_binding(Action& a, std::string_view part)
{
    part = trim(part, " \t\r\n");
    if (part.empty() || part == "(unbound)" || iequals(part, "None")) {
        return;
    }
    int32_t mods = 0;
    // Takes modifiers off the front in any order. Splitting at every '+' instead would break keys
    // whose own name has one: "Ctrl++" leaves "+" as the key.
    for (;;) {
        if (take_prefix(part, "Shift+")) {
            mods |= HOTKEY_MOD_SHIFT;
        } else if (take_prefix(part, "Ctrl+")) {
            mods |= HOTKEY_MOD_CTRL;
        } else if (take_prefix(part, "Alt+")) {
            mods |= HOTKEY_MOD_ALT;
        } else {
            break;
        }
    }
    const std::string name(trim(part, " \t\r\n"));
    const SDL_Keycode key = SDL_GetKeyFromName(name.c_str());
    if (key == SDLK_UNKNOWN) {
        std::fprintf(stderr, "host_keymap: unknown key '%s'\n", name.c_str());
        return;
    }
    // Bindings beyond the array's size are dropped, keeping the first ones listed.
    if (a.count < HOTKEY_MAX_BINDINGS) {
        a.bindings[a.count++] = HotkeyBinding{key, SDL_GetScancodeFromName(name.c_str()), mods};
    }
}

// Handles one line; in_keymap carries the current section from call to call. Entries count only
// inside [KeyMap], and lines without '=' or with an unknown action name are ignored.
void parse_line(std::string_view line, bool& in_keymap)
{
    line = trim(line, " \t\r\n");
    if (line.empty() || line[0] == '#' || line[0] == ';') {
        return;
    }
    if (line[0] == '[') {
        const size_t close = line.find(']');
        // In "[KeyMap]" the bracket is at index 7, so 6 characters are taken from index 1. Without
        // a closing bracket the rest of the line is the name.
        const std::string_view name = line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
        in_keymap = iequals(name, "KeyMap");
        return;
    }
    const size_t eq = line.find('=');
    if (!in_keymap || eq == std::string_view::npos) {
        return;
    }
    const std::string_view name = trim(line.substr(0, eq), " \t\r\n");
    for (int i = 0; i < HOTKEY_ACTION_COUNT; ++i) {
        if (!iequals(name, ACTION_NAMES[i])) {
            continue;
        }
        Action& a = s_actions[i];
        // A later line for the same action replaces the earlier one instead of adding to it.
        a.count = 0;
        std::string_view list = trim(line.substr(eq + 1), " \t\r\n").substr(0, LIST_MAX_CHARS);
        for (;;) {
            const size_t comma = list.find(',');
            // Without another comma the position is npos, and substr then takes all that is left,
            // so the last entry needs no special case.
            add_binding(a, list.substr(0, comma));
            if (comma == std::string_view::npos) {
                break;
            }
            list.remove_prefix(comma + 1);
        }
        return;
    }
}

// Equality, not a subset test: with Ctrl held, a binding for plain F does not match.
bool mods_match(const HotkeyBinding& b, uint16_t mods) { return held_groups(mods) == b.mods; }

// One-character key names become words, so a label never shows bare punctuation.
const char* word_for(char c)
{
    switch (c) {
    case '\'': case '"': return "APOS";
    case '+': return "PLUS";
    case ',': case '<': return "COMMA";
    case '-': case '_': return "MINUS";
    case '.': case '>': return "DOT";
    case '/': case '?': return "SLASH";
    case ':': case ';': return "SEMI";
    case '=': return "EQUAL";
    case '[': case '{': return "LBRK";
    case '\\': case '|': return "BSLH";
    case ']': case '}': return "RBRK";
    case '`': case '~': return "GRAVE";
    default: return nullptr;
    }
}

}  // namespace

void host_keymap_load(const char* path)
{
    // Emptied first, so a reload keeps nothing from the previous file, and an unreadable file ends
    // with the defaults alone.
    for (Action& a : s_actions) {
        a.count = 0;
    }
    std::string text;
    if (path != nullptr && path[0] != '\0' &&
        file_io_read_regular(path, FILE_IO_TEXT_MAX_BYTES, text) == FileReadResult::Ok) {
        bool in_keymap = false;
        std::string_view rest = text;
        while (!rest.empty()) {
            const size_t eol = rest.find('\n');
            // A longer line is cut, not carried over into a line of its own.
            parse_line(rest.substr(0, eol).substr(0, LINE_MAX_CHARS), in_keymap);
            rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
        }
    }
    bool bound[HOTKEY_ACTION_COUNT];
    for (int i = 0; i < HOTKEY_ACTION_COUNT; ++i) {
        // Noted before any default is added. Testing the live count instead would let the first
        // Fullscreen default block the second one.
        bound[i] = s_actions[i].count > 0;
    }
    for (const DefaultBinding& d : DEFAULTS) {
        Action& a = s_actions[d.action];
        if (bound[d.action] || a.count >= HOTKEY_MAX_BINDINGS) {
            continue;
        }
        // Asks which symbol the current layout has at this physical key; the fixed keycode is used
        // only when SDL has no answer.
        SDL_Keycode key = SDL_GetKeyFromScancode(d.scancode);
        a.bindings[a.count++] = HotkeyBinding{key != SDLK_UNKNOWN ? key : d.fallback, d.scancode, d.mods};
    }
}

int host_keymap_match_event(int action, int32_t keycode, int32_t scancode, uint16_t mods)
{
    if (!valid_action(action)) {
        return 0;
    }
    const Action& a = s_actions[action];
    for (int i = 0; i < a.count; ++i) {
        const HotkeyBinding& b = a.bindings[i];
        // Either the symbol or the physical key is enough. Scancode 0 is SDL's unknown value and
        // must not match a binding whose scancode is unknown too.
        if (mods_match(b, mods) && (keycode == b.keycode || (scancode > 0 && scancode == b.scancode))) {
            return 1;
        }
    }
    return 0;
}

// For callers that have no scancode: only the symbol and the modifiers are compared.
int host_keymap_match(int action, int32_t keycode, uint16_t mods)
{
    if (!valid_action(action)) {
        return 0;
    }
    const Action& a = s_actions[action];
    for (int i = 0; i < a.count; ++i) {
        if (mods_match(a.bindings[i], mods) && keycode == a.bindings[i].keycode) {
            return 1;
        }
    }
    return 0;
}

int host_keymap_down(int action, const uint8_t* keys, uint16_t mods)
{
    if (!valid_action(action) || keys == nullptr) {
        return 0;
    }
    const Action& a = s_actions[action];
    for (int i = 0; i < a.count; ++i) {
        const HotkeyBinding& b = a.bindings[i];
        // The bounds keep the index inside SDL's 512-entry key state and leave out the unknown
        // scancode 0.
        if (b.scancode >= 1 && b.scancode <= 511 && keys[b.scancode] != 0 && mods_match(b, mods)) {
            return 1;
        }
    }
    return 0;
}

// Describes the first binding only and returns the caller's buffer, or an empty literal when there
// is no buffer to write to. The modifier prefixes keep their mixed case while the key's name is
// put in capitals, as in "Ctrl+RETURN".
const char* host_keymap_label(int action, char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0) {
        return "";
    }
    buffer[0] = '\0';
    if (!valid_action(action)) {
        return buffer;
    }
    const Action& a = s_actions[action];
    std::string text;
    if (a.count == 0) {
        if (action == HOTKEY_ACTION_SAVE_STATE_MENU) {
            text = "F7";
        }
    } else {
        const HotkeyBinding& b = a.bindings[0];
        if (b.mods & HOTKEY_MOD_CTRL) {
            text += "Ctrl+";
        }
        if (b.mods & HOTKEY_MOD_ALT) {
            text += "Alt+";
        }
        if (b.mods & HOTKEY_MOD_SHIFT) {
            text += "Shift+";
        }
        const char* name = SDL_GetKeyName(b.keycode);
        std::string key = name != nullptr && name[0] != '\0' ? name : "?";
        // Must come before the filter below, which would turn characters such as '[' into '?'.
        if (key.size() == 1 && word_for(key[0]) != nullptr) {
            key = word_for(key[0]);
        }
        for (char c : key) {
            if (c >= 'a' && c <= 'z') {
                c = char(c - 'a' + 'A');
            } else if (c < ' ' || c > 'Z') {
                c = '?';
            }
            text += c;
        }
    }
    // One byte is kept for the terminator: with a size of 4, "Ctrl+F" becomes "Ctr".
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return buffer;
}

// The pointer leads into the live table, so it stays valid but its contents change with the next
// load.
const HotkeyBinding* host_keymap_bindings(int action, int* count)
{
    if (!valid_action(action)) {
        if (count) {
            *count = 0;
        }
        return nullptr;
    }
    if (count) {
        *count = s_actions[action].count;
    }
    return s_actions[action].bindings;
}

// Reads three forms of code: 1 to 21 is Back plus one button, 100 to 111 is Back plus an axis
// direction, and above 1000 is a mask of buttons. Code 0, other values and a missing controller
// count as not held.
int hotkey_pad_binding_down(int code)
{
    SDL_GameController* c = g_players[0].controller;
    if (c == nullptr || code == 0) {
        return 0;
    }
    const auto button = [c](int b) { return SDL_GameControllerGetButton(c, SDL_GameControllerButton(b)) != 0; };
    const bool back = button(SDL_CONTROLLER_BUTTON_BACK);
    if (code >= 1 && code <= PAD_CHORD_BUTTONS) {
        return back && button(code - 1) ? 1 : 0;
    }
    if (code >= 100 && code <= 111) {
        // Two codes share each axis, the odd one being the positive direction. Code 105 gives 105
        // / 2 - 50 = 2, so axis 2 must be above 16000.
        const Sint16 v = SDL_GameControllerGetAxis(c, SDL_GameControllerAxis(code / 2 - 50));
        const bool beyond = (code & 1) != 0 ? v > PAD_AXIS_LIMIT : v < -PAD_AXIS_LIMIT;
        return back && beyond ? 1 : 0;
    }
    if (code > PAD_CHORD_BASE) {
        // Back is not implied here; it counts only if its bit is set. Code 1272 leaves 272 = 256 +
        // 16, so buttons 8 and 4 must both be down.
        const int64_t bits = int64_t(code) - PAD_CHORD_BASE;
        bool any = false;
        for (int b = 0; b < PAD_CHORD_BUTTONS; ++b) {
            if ((bits >> b) & 1) {
                if (!button(b)) {
                    return 0;
                }
                any = true;
            }
        }
        // A chord that names none of the buttons would be held forever.
        return any ? 1 : 0;
    }
    return 0;
}
