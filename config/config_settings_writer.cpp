// Writers of the configuration module: settings.toml in the launcher's hand-formatted layout,
// and an edit that sets one [controller] switch of a game.toml.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "config/config_toml.h"
#include "platform/file_io.h"
#include "runtime/core/psx_log.h"

namespace KestravinV4 {

using namespace config_detail;
namespace fs = std::filesystem;

// Every code except PAD_MODE_DIGITAL is written as "analog", so the result is a word that
// pad_mode_from_settings_string recognises.
const char* pad_mode_to_string(int32_t code) { return code == PAD_MODE_DIGITAL ? "digital" : "analog"; }

namespace {

// The shortest text that reads back as the same number, and always a TOML float: 1 is written 1.0.
std::string toml_float(double v)
{
    std::string s = fmt::format("{}", v);
    // Only text made of digits and a minus sign needs the suffix. "0.5" has a point and "1e-05"
    // has an exponent, so both are already floats and stay as they are.
    if (s.find_first_not_of("-0123456789") == std::string::npos) {
        s += ".0";
    }
    return s;
}

const char* boolean(bool b) { return b ? "true" : "false"; }

struct Text {
    std::string out;

    // `key` is everything that precedes the value: the name, its padding and the equals sign. Some
    // callers put a blank line and a table header in it as well, so that a section with a single
    // key takes one call.
    void line(const char* key, const std::string& value) { out += key + value + "\n"; }
    void line(const char* key, int32_t value) { line(key, std::to_string(value)); }
    // The std::string conversion is needed. A bare const char* converts to bool more readily than
    // to std::string, so without it this overload would call itself without end.
    void line(const char* key, bool value) { line(key, std::string(boolean(value))); }
    // generic_string gives forward slashes, so a Windows path such as C:\games is written as
    // C:/games and has no backslashes to escape.
    void path(const char* key, const fs::path& p) { line(key, toml_basic_string(p.generic_string())); }
};

// In this and the next three functions the last word also serves for codes not named before it, so
// an unexpected number still yields a valid word: 7 is written as "software" here.
std::string renderer_word(int32_t c) { return c == 2 ? "vulkan" : c == 1 ? "opengl" : "software"; }
std::string fmv_word(int32_t c) { return c == 1 ? "bilinear" : c == 2 ? "sharp" : c == 0 ? "nearest" : "bicubic"; }
std::string crt_word(int32_t c) { return c == 2 ? "composite" : c == 3 ? "trinitron" : c == 1 ? "crt" : "raw"; }
// The sign decides: 0 is "immediate", any negative number is "adaptive" and any positive one is
// "on".
std::string vsync_word(int32_t c) { return c == 0 ? "immediate" : c < 0 ? "adaptive" : "on"; }

// A key is written only when its setting is present, so a setting nobody chose stays out of the
// file and does not override game.toml. The [video] and [audio] headers are always written; the
// other sections appear only when they have a key to hold.
std::string settings_text(const UserSettings& s)
{
    Text t;
    t.out = "# kestravin user settings - written by the launcher. Safe to hand-edit.\n"
            "# Overrides the bundled game.toml; the command line overrides this file.\n\n"
            "[video]\n";
    if (s.renderer.present) t.line("renderer          = ", toml_basic_string(renderer_word(s.renderer.value)));
    if (s.supersampling.present) t.line("supersampling     = ", s.supersampling.value);
    if (s.window_width.present) t.line("window_width      = ", s.window_width.value);
    if (s.antialiasing.present) t.line("antialiasing      = ", s.antialiasing.value);
    if (s.texture_filtering.present)
        t.line("texture_filtering = ", toml_basic_string(s.texture_filtering.value ? "bilinear" : "nearest"));
    if (s.fmv_filter.present) t.line("fmv_filter        = ", toml_basic_string(fmv_word(s.fmv_filter.value)));
    if (s.geometry_correction.present) t.line("geometry_correction   = ", s.geometry_correction.value);
    if (s.perspective_texturing.present) t.line("perspective_texturing = ", s.perspective_texturing.value);
    if (s.crt_filter.present) t.line("crt_filter        = ", toml_basic_string(crt_word(s.crt_filter.value)));
    if (s.scanlines.present) t.line("scanlines         = ", s.scanlines.value);
    if (s.scanline_strength.present) t.line("scanline_strength = ", toml_float(s.scanline_strength.value));
    if (s.auto_skip_fmv.present) t.line("auto_skip_fmv     = ", s.auto_skip_fmv.value);
    if (s.fast_boot.present) t.line("fast_boot         = ", s.fast_boot.value);
    if (s.bios_hle.present) t.line("bios_hle          = ", s.bios_hle.value);
    if (s.fullscreen.present) t.line("fullscreen        = ", s.fullscreen.value);
    if (s.low_latency_input.present) t.line("low_latency_input = ", s.low_latency_input.value);
    if (s.vsync.present) t.line("vsync             = ", toml_basic_string(vsync_word(s.vsync.value)));
    if (s.frame_interpolation.present) t.line("frame_interpolation = ", s.frame_interpolation.value);
    if (s.frame_interpolation_fps.present) t.line("frame_interpolation_fps = ", s.frame_interpolation_fps.value);
    // The two stored numbers are joined with a colon, so {16, 9} becomes "16:9", the text that the
    // reader hands to parse_aspect_ratio.
    if (s.aspect_ratio.present)
        t.line("aspect_ratio      = ",
               toml_basic_string(fmt::format("{}:{}", s.aspect_ratio.value[0], s.aspect_ratio.value[1])));
    if (s.adaptive_view.present) t.line("adaptive_view     = ", s.adaptive_view.value);
    if (s.rewind.present) t.line("rewind            = ", s.rewind.value);
    if (s.rewind_depth.present) t.line("rewind_depth      = ", s.rewind_depth.value);
    if (s.rewind_interval.present) t.line("rewind_interval   = ", s.rewind_interval.value);

    t.out += "\n[audio]\n";
    if (s.frequency.present) t.line("frequency = ", s.frequency.value);
    if (s.spu_hq.present) t.line("spu_hq = ", s.spu_hq.value);

    if (s.rewind_pad.present || s.save_state_menu_pad.present) {
        t.out += "\n[hotkeys]\n";
        if (s.rewind_pad.present) t.line("rewind_pad = ", s.rewind_pad.value);
        if (s.save_state_menu_pad.present) t.line("save_state_menu_pad = ", s.save_state_menu_pad.value);
    }
    if (s.skip_launcher.present) {
        t.line("\n[launcher]\nskip_launcher = ", s.skip_launcher.value);
    }
    // An empty name or address is left out because the loader skips empty text anyway. The check
    // comes before the header so that [netplay] is not written with nothing under it.
    const bool name = s.player_name.present && !s.player_name.value.empty();
    const bool lobby = s.lobby_url.present && !s.lobby_url.value.empty();
    if (name || lobby) {
        t.out += "\n[netplay]\n";
        if (name) t.line("player_name = ", toml_basic_string(s.player_name.value));
        if (lobby) t.line("lobby_url = ", toml_basic_string(s.lobby_url.value));
    }
    if (s.bios_path.present) {
        t.path("\n[bios]\npath = ", s.bios_path.value);
    }
    if (s.disc_path.present || s.disc_selected.present) {
        t.out += "\n[disc]\n";
        if (s.disc_path.present) t.path("path = ", s.disc_path.value);
        if (s.disc_selected.present) t.line("selected = ", s.disc_selected.value);
    }
    if (s.memcard_dir.present || s.card1.present || s.card2.present || s.enable1.present || s.enable2.present) {
        t.out += "\n[memcard]\n";
        if (s.memcard_dir.present) t.path("dir     = ", s.memcard_dir.value);
        if (s.card1.present) t.path("card1   = ", s.card1.value);
        if (s.card2.present) t.path("card2   = ", s.card2.value);
        if (s.enable1.present) t.line("enable1 = ", s.enable1.value);
        if (s.enable2.present) t.line("enable2 = ", s.enable2.value);
    }
    bool any_player = false;
    for (int n = 0; n < 5; ++n) {
        // One present value of any player is enough to need the [controller] header, so all five
        // slots are looked at before it is written.
        any_player = any_player || s.pad_device.present[n] || s.pad_mode.present[n] || s.pad_deadzone.present[n];
    }
    if (any_player || s.deadzone.present || s.multitap.present || s.multitap_analog.present) {
        t.out += "\n[controller]\n";
        for (int n = 0; n < 5; ++n) {
            // The key names come from the same arrays the reader indexes with `n`, so both sides
            // agree on each player's names. The mode is written only as a word, even if it was
            // read from the boolean key, since both end up in pad_mode.
            if (s.pad_device.present[n]) t.out += fmt::format("{} = {}\n", kDevKeys[n], toml_basic_string(s.pad_device.value[n]));
            if (s.pad_mode.present[n])
                t.out += fmt::format("{}   = {}\n", kModeKeys[n], toml_basic_string(pad_mode_to_string(s.pad_mode.value[n])));
            if (s.pad_deadzone.present[n]) t.out += fmt::format("{} = {}\n", kDzKeys[n], s.pad_deadzone.value[n]);
        }
        if (s.multitap.present) t.line("multitap  = ", s.multitap.value);
        if (s.multitap_analog.present) t.line("multitap_analog = ", s.multitap_analog.value);
        // The shared key is read as every other player's dead zone too, so it carries only its own
        // value: player 1's would spread to the others on the next load.
        if (s.deadzone.present) t.line("deadzone  = ", s.deadzone.value);
    }
    if (s.language.present) {
        t.out += "\n[localization]\n";
        t.line("language = ", toml_basic_string(s.language.value));
    }
    if (s.pelorin_mode.present || s.extra_early.present || s.extra_late.present) {
        t.out += "\n[pelorin_timing]\n";
        if (s.pelorin_mode.present) t.line("mode = ", toml_basic_string(s.pelorin_mode.value));
        if (s.extra_early.present) t.line("extra_early = ", s.extra_early.value);
        if (s.extra_late.present) t.line("extra_late = ", s.extra_late.value);
    }
    return t.out;
}

// One statement of a TOML document, as the editor below sees it.
struct Statement {
    enum Kind { Blank, Comment, Header, KeyValue } kind = Blank;
    size_t begin = 0;                // start of its first line
    size_t end = 0;                  // end of its last line, the line end excluded
    // [controller] gives {"controller"}, and `controller.multitap = true` gives {"controller",
    // "multitap"}. For a key under a header, the header's path is not added.
    std::vector<std::string> keys;   // the header's or the key's dotted path
    bool array_table = false;        // [[header]]
};

// Splits a document that the TOML library has accepted into statements. Only what the editor needs
// is understood: key paths, and where a value ends (strings, arrays and inline tables may span
// lines). False for anything unexpected; the caller then leaves the file alone.
struct StatementScanner {
    // The text is held by reference and must outlive the scanner. `p` is the one shared cursor:
    // each method starts at it and leaves it just past what it consumed, so the order of calls is
    // the grammar. After a false result the position means nothing and the scan has to be given
    // up.
    explicit StatementScanner(const std::string& text) : t(text) {}

    const std::string& t;
    size_t p = 0;
    std::vector<std::pair<size_t, size_t>> multiline_strings;   // [begin, end) of each

    bool at(char c) const { return p < t.size() && t[p] == c; }
    // compare() throws when `p` is beyond the end of the text, so every step that moves the cursor
    // must keep it at or below t.size().
    bool starts(const char* s) const { return t.compare(p, std::strlen(s), s) == 0; }
    void skip_blanks()
    {
        while (at(' ') || at('\t')) {
            ++p;
        }
    }
    // A CR is passed only when an LF follows at once. A lone CR stays in place, and statement()
    // then refuses the line.
    void skip_crlf_cr()
    {
        if (at('\r') && p + 1 < t.size() && t[p + 1] == '\n') {
            ++p;
        }
    }
    void to_line_end()
    {
        while (p < t.size() && t[p] != '\n') {
            ++p;
        }
    }
    void step_escape() { p = std::min(p + 2, t.size()); }

    // The cursor must be on the opening quote and ends just past the closing one. False means that
    // the text, or the line for a single-line string, ended before the string was closed.
    bool skip_string()
    {
        const char quote = t[p];
        // Only double-quoted strings have escapes. In 'C:\' the backslash is content and the quote
        // after it closes the string.
        const bool basic = quote == '"';
        const char* delim = basic ? "\"\"\"" : "'''";
        // Three quotes must be tested first; otherwise the first two would pass for an empty
        // string and the third would open another.
        if (starts(delim)) {
            const size_t start = p;
            p += 3;
            for (;;) {
                if (p >= t.size()) {
                    return false;
                }
                if (basic && t[p] == '\\') {
                    step_escape();
                } else if (starts(delim)) {
                    // Up to two quotes right before the delimiter belong to the string.
                    p += 3;
                    // In `"""a""""` the first three closing quotes match the delimiter and one
                    // more follows. That one is content, so the loop takes it, and the string ends
                    // after all four.
                    for (int extra = 0; extra < 2 && at(quote); ++extra) {
                        ++p;
                    }
                    // Strings are found from front to back, so the list is sorted and its ranges
                    // do not overlap. plain_line_ends relies on that.
                    multiline_strings.emplace_back(start, p);
                    return true;
                } else {
                    ++p;
                }
            }
        }
        ++p;
        while (p < t.size() && t[p] != '\n') {
            if (basic && t[p] == '\\') {
                step_escape();
            } else if (t[p++] == quote) {
                return true;
            }
        }
        return false;
    }

    // A quoted key keeps any escapes as written: it then matches none of the plain names looked for.
    bool key(std::string& out)
    {
        if (at('"') || at('\'')) {
            const size_t start = p;
            // TOML does not allow a multi-line string as a key, so triple quotes are refused
            // before skip_string could accept them.
            if (starts("\"\"\"") || starts("'''") || !skip_string()) {
                return false;
            }
            // Cuts off the two quotes: for `"abc"` the cursor has moved 5 bytes, and the 3 bytes
            // after the first quote are kept.
            out = t.substr(start + 1, p - start - 2);
            return true;
        }
        const size_t start = p;
        while (p < t.size() && (std::isalnum(static_cast<unsigned char>(t[p])) || t[p] == '_' || t[p] == '-')) {
            ++p;
        }
        out = t.substr(start, p - start);
        return !out.empty();
    }

    // Blanks around the dots are allowed, so `a . "b"` gives {"a", "b"}. On success the cursor is
    // on the first character after the path and its blanks, where the caller expects `]` or `=`. A
    // trailing dot fails, because a key must follow it.
    bool key_path(std::vector<std::string>& keys)
    {
        for (;;) {
            skip_blanks();
            std::string k;
            if (!key(k)) {
                return false;
            }
            keys.push_back(std::move(k));
            skip_blanks();
            if (!at('.')) {
                return true;
            }
            ++p;
        }
    }

    // The kind of value does not matter, only where it ends: at a line end or comment outside all
    // brackets, or at the end of the text. For `[1, [2, 3]]` the depth goes 1, 2, 1, 0. Strings
    // are skipped whole, so brackets and # signs inside them are not counted.
    bool skip_value()
    {
        int depth = 0;
        while (p < t.size()) {
            const char c = t[p];
            if (c == '"' || c == '\'') {
                if (!skip_string()) {
                    return false;
                }
            } else if (c == '[' || c == '{') {
                ++depth;
                ++p;
            } else if (c == ']' || c == '}') {
                // A closing bracket with none open cannot belong to this value, so the scan gives
                // up.
                if (depth-- == 0) {
                    return false;
                }
                ++p;
            } else if (c == '#' || c == '\n') {
                if (depth == 0) {
                    return true;
                }
                // Inside brackets a comment is skipped whole, since it may contain quotes or
                // brackets of its own. On a plain line end to_line_end() does not move, and the
                // step after it is what carries the scan to the next line.
                to_line_end();
                p += p < t.size() ? 1 : 0;
            } else {
                ++p;
            }
        }
        return depth == 0;
    }

    // Reads one statement from the start of a line and leaves the cursor at the start of the line
    // after it. False means a form the scanner does not understand.
    bool statement(Statement& s)
    {
        s = Statement{};
        s.begin = p;
        skip_blanks();
        skip_crlf_cr();
        if (p >= t.size() || at('\n')) {
            s.kind = Statement::Blank;
        } else if (at('#')) {
            s.kind = Statement::Comment;
            to_line_end();
        } else if (at('[')) {
            s.kind = Statement::Header;
            ++p;
            // The second bracket must follow the first directly, as TOML requires for an array
            // table; its closing pair is checked the same way below.
            s.array_table = at('[');
            p += s.array_table ? 1 : 0;
            if (!key_path(s.keys) || !at(']')) {
                return false;
            }
            ++p;
            if (s.array_table) {
                if (!at(']')) {
                    return false;
                }
                ++p;
            }
        } else {
            s.kind = Statement::KeyValue;
            if (!key_path(s.keys) || !at('=')) {
                return false;
            }
            ++p;
            skip_blanks();
            if (!skip_value()) {
                return false;
            }
        }
        skip_blanks();
        // This is for comments after a header. After a value the cursor already stands on the #
        // where skip_value() stopped.
        if (at('#')) {
            to_line_end();
        }
        skip_crlf_cr();
        // Anything still left on the line, such as a second statement after a header, is
        // unexpected and refused.
        if (p < t.size() && t[p] != '\n') {
            return false;
        }
        // With CRLF the cursor is on the LF and the byte before it is the CR, so `end` moves back
        // by one. Text inserted at `end` then lands before the whole line end.
        s.end = (p > s.begin && t[p - 1] == '\r') ? p - 1 : p;
        p += p < t.size() ? 1 : 0;
        return true;
    }

    // The statements cover the text without gaps apart from their line ends. After a failure `out`
    // still holds those read so far, so callers check the result first.
    bool scan(std::vector<Statement>& out)
    {
        while (p < t.size()) {
            Statement s;
            if (!statement(s)) {
                return false;
            }
            out.push_back(std::move(s));
        }
        return true;
    }
};

// CRLF line ends become LF; a CR LF inside a multi-line string is the string's content and stays.
bool plain_line_ends(const std::string& text, std::string& out)
{
    // The scan is run only for the positions of the multi-line strings; the statements themselves
    // are not needed.
    StatementScanner scanner(text);
    std::vector<Statement> ignored;
    if (!scanner.scan(ignored)) {
        return false;
    }
    out.clear();
    size_t next_string = 0;
    const auto& strings = scanner.multiline_strings;
    for (size_t i = 0; i < text.size(); ++i) {
        // One forward-moving index is enough because the ranges are sorted and apart. It leaves a
        // string behind once `i` has reached that string's end, which is exclusive.
        while (next_string < strings.size() && strings[next_string].second <= i) {
            ++next_string;
        }
        const bool in_string = next_string < strings.size() && strings[next_string].first <= i;
        // "a = 1\r\n" becomes "a = 1\n". A CR that is the very last byte is dropped too, while a
        // CR followed by anything else is copied.
        if (!in_string && text[i] == '\r' && (i + 1 == text.size() || text[i + 1] == '\n')) {
            continue;
        }
        out += text[i];
    }
    return true;
}

// Tells whether a key can be written without quotes. An empty key would pass, since all_of is true
// for no characters, but upsert_game_toml_controller_bool turns that one away beforehand.
bool bare_key(const std::string& key)
{
    return std::all_of(key.begin(), key.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
}

// The same document apart from [controller] `key` (a [controller] table left empty without it
// counts as absent).
bool same_apart_from_controller_key(const ConfigValue& a, const ConfigValue& b, const std::string& key)
{
    // Builds a copy of the document without the key, so that the two copies can be compared as
    // wholes and a change anywhere else shows up.
    auto rest = [&](const ConfigValue& doc) {
        ConfigValue out = ConfigValue::table();
        for (size_t i = 0; i < doc.keys().size(); ++i) {
            const std::string& k = doc.keys()[i];
            const ConfigValue& v = doc.values()[i];
            // A `controller` that is not a table is copied as it stands, so an edit that replaced
            // it would be noticed.
            if (k != "controller" || !v.is_table()) {
                out.insert(k, v);
                continue;
            }
            ConfigValue controller = ConfigValue::table();
            for (size_t j = 0; j < v.keys().size(); ++j) {
                if (v.keys()[j] != key) {
                    controller.insert(v.keys()[j], v.values()[j]);
                }
            }
            // If the edit had to create [controller], the new document has a table holding just
            // this key and the old one has none. Dropping the emptied table makes the two equal.
            if (!controller.keys().empty()) {
                out.insert(k, std::move(controller));
            }
        }
        return out;
    };
    return a.is_table() && b.is_table() && rest(a).same_as(rest(b));
}

// The edited text, or false when the document's form is one this edit does not handle.
bool edit_controller_key(const std::string& text, const std::string& key, bool value, std::string& out)
{
    std::vector<Statement> statements;
    StatementScanner scanner(text);
    if (!scanner.scan(statements)) {
        return false;
    }
    // A key such as `multitap` stays bare, while one with a space or a dot is quoted. Without
    // quotes, a dot would split it into a path of two keys.
    const std::string key_text = bare_key(key) ? key : toml_basic_string(key);
    const std::string assignment = key_text + " = " + boolean(value);
    const std::vector<std::string> plain_path = {key};
    const std::vector<std::string> dotted_path = {"controller", key};

    // The line end after the statement is outside its span, so it stays and the new line needs
    // none of its own.
    auto replace = [&](const Statement& s, const std::string& line) {
        out = text.substr(0, s.begin) + line + text.substr(s.end);
    };
    // The new line goes in before the line end of `s`, which then closes the new line instead.
    // This also works when `s` is the last line and has no line end.
    auto insert_after = [&](const Statement& s, const std::string& line) {
        out = text.substr(0, s.end) + "\n" + line + text.substr(s.end);
    };

    // Only a plain one-part header matches. [controller.extra] is a different table, and
    // [[controller]] is an array, to which a key cannot be added in this way.
    const auto header = std::find_if(statements.begin(), statements.end(), [](const Statement& s) {
        return s.kind == Statement::Header && !s.array_table && s.keys == std::vector<std::string>{"controller"};
    });
    if (header != statements.end()) {
        const Statement* last_filled = &*header;
        // The table reaches to the next header of any kind. Keys below that header belong to
        // another table, even if they have the same name.
        for (auto it = header + 1; it != statements.end() && it->kind != Statement::Header; ++it) {
            if (it->kind == Statement::KeyValue && it->keys == plain_path) {
                replace(*it, assignment);
                return true;
            }
            // Comments count as filled but blank lines do not, so a new key joins the table's last
            // lines and the gap before the next header is kept. If the table is empty, the key
            // goes right below its own header.
            if (it->kind != Statement::Blank) {
                last_filled = &*it;
            }
        }
        insert_after(*last_filled, assignment);
        return true;
    }

    // No [controller] header: the table may still be made of dotted keys at the top level.
    const Statement* last_dotted = nullptr;
    for (const Statement& s : statements) {
        // Keys after the first header belong to that header's table, so `controller.x` is a
        // top-level entry only before it.
        if (s.kind == Statement::Header) {
            break;
        }
        if (s.kind != Statement::KeyValue || s.keys.front() != "controller") {
            continue;
        }
        if (s.keys.size() == 1) {
            return false;   // an inline table or another value; not edited
        }
        if (s.keys == dotted_path) {
            replace(s, "controller." + assignment);
            return true;
        }
        last_dotted = &s;
    }
    // TOML does not let a [controller] header reopen a table that dotted keys have created, so the
    // new key has to be dotted too and stay above the first header.
    if (last_dotted) {
        insert_after(*last_dotted, "controller." + assignment);
        return true;
    }
    out = text;
    // Without this line end, the blank line meant to separate the new table would be used up by
    // ending the last line.
    if (!out.empty() && out.back() != '\n') {
        out += '\n';
    }
    out += "\n[controller]\n" + assignment + "\n";
    return true;
}

}  // namespace

// False means that the new settings were not stored, with the reason logged. The text is built and
// checked in full before the file is touched.
bool save_user_settings(const fs::path& path, const UserSettings& settings)
{
    if (path.has_parent_path()) {
        std::error_code ec;
        // The error is not examined here: if the folder is still missing, the write below fails
        // and reports it.
        fs::create_directories(path.parent_path(), ec);
    }
    const std::string text = settings_text(settings);
    // A file the loader would refuse would lose every setting on the next start.
    if (utf8_invalid_offset(text) != std::string_view::npos) {
        psx_log_err("settings not saved to %s: a text or path in them is not valid UTF-8", path.c_str());
        return false;
    }
    int err = 0;
    if (!file_io_write_atomic(path, text, &err)) {
        psx_log_err("settings not saved: cannot write %s: %s", path.c_str(), std::strerror(err));
        return false;
    }
    return true;
}

// Sets one boolean in the [controller] table and keeps every other setting as it was. The file is
// parsed, its text edited, the result parsed again and compared with the first document, and only
// then written. Each failure returns false before the write or from the write itself.
bool upsert_game_toml_controller_bool(const fs::path& path, const char* key, bool value)
{
    if (!key || !*key) {
        return false;
    }
    // Logs the reason and yields false, so each refusal below can be a single return statement.
    auto refuse = [&](const std::string& reason) {
        psx_log_err("%s not changed: %s", path.c_str(), reason.c_str());
        return false;
    };
    std::string old;
    std::string why;
    // Only a missing file counts as empty; a file that exists but cannot be read is left alone
    // rather than replaced by a lone [controller] table.
    if (file_io_read_regular(path, FILE_IO_TEXT_MAX_BYTES, old, &why) == FileReadResult::Error) {
        return refuse("cannot read it: " + why);
    }
    const std::string name = path.string();
    ConfigValue before;
    try {
        // Parsing comes first for two reasons: the scanner expects a document the TOML library has
        // accepted, and `before` is the reference for the comparison after the edit.
        before = parse_toml_text(old, name);
    } catch (const std::exception&) {
        return refuse("it is not a valid TOML document");
    }

    // The edit works on the text so that comments and layout stay; the result must then read back
    // as the same document with only the one key set.
    std::string text;
    std::string edited;
    // The edit runs only if the line ends could be normalised, since `text` is not filled
    // otherwise.
    bool done = plain_line_ends(old, text) && edit_controller_key(text, key, value, edited);
    if (done) {
        try {
            const ConfigValue after = parse_toml_text(edited, name);
            const ConfigValue* table = entry(after, "controller");
            const ConfigValue* set = (table && table->is_table()) ? entry(*table, key) : nullptr;
            // Two things are checked: the key reads back as the boolean asked for, and the rest of
            // the document is equal. The first catches a key that landed in the wrong table, the
            // second a change to some other setting.
            done = set && set->is_boolean() && set->as_boolean() == value &&
                   same_apart_from_controller_key(after, before, key);
        } catch (const std::exception&) {
            // An edit that no longer parses is handled like one that could not be made: it is
            // refused below and the file keeps its old content.
            done = false;
        }
    }
    if (!done) {
        return refuse(fmt::format("[controller] {} cannot be set there without changing other settings", key));
    }
    int err = 0;
    if (!file_io_write_atomic(path, edited, &err)) {
        return refuse(fmt::format("cannot write it: {}", std::strerror(err)));
    }
    return true;
}

}  // namespace KestravinV4
