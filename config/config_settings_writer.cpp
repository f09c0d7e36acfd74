// Writers of the configuration module: settings.toml in the launcher's hand-formatted layout,
// and a text edit that sets one [controller] switch of a game.toml.
#include <cerrno>

#include "config/config_toml.h"
#include "platform/file_io.h"

namespace KestravinV4 {

using namespace config_detail;
namespace fs = std::filesystem;

const char* pad_mode_to_string(int32_t code) { return code == PAD_MODE_DIGITAL ? "digital" : "analog"; }

namespace {


// A TOML basic string.
std::string quoted(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += fmt::format("\\u{:04X}", c);
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

// Six significant digits, and always a TOML float: 1 is written 1.0.
std::string toml_float(double v)
{
    std::string s = fmt::format("{:g}", v);
    if (s.find_first_not_of("-0123456789") == std::string::npos) {
        s += ".0";
    }
    return s;
}

const char* boolean(bool b) { return b ? "true" : "false"; }

struct Text {
    std::string out;

    void line(const char* key, const std::string& value) { out += key + value + "\n"; }
    void line(const char* key, int32_t value) { line(key, std::to_string(value)); }
    void line(const char* key, bool value) { line(key, std::string(boolean(value))); }
    void path(const char* key, const fs::path& p) { line(key, quoted(p.generic_string())); }
};

std::string renderer_word(int32_t c) { return c == 2 ? "vulkan" : c == 1 ? "opengl" : "software"; }
std::string fmv_word(int32_t c) { return c == 1 ? "bilinear" : c == 2 ? "sharp" : c == 0 ? "nearest" : "bicubic"; }
std::string crt_word(int32_t c) { return c == 2 ? "composite" : c == 3 ? "trinitron" : c == 1 ? "crt" : "raw"; }
std::string vsync_word(int32_t c) { return c == 0 ? "immediate" : c < 0 ? "adaptive" : "on"; }

std::string settings_text(const UserSettings& s)
{
    Text t;
    t.out = "# kestravin user settings - written by the launcher. Safe to hand-edit.\n"
            "# Overrides the bundled game.toml; the command line overrides this file.\n\n"
            "[video]\n";
    if (s.renderer.present) t.line("renderer          = ", quoted(renderer_word(s.renderer.value)));
    if (s.supersampling.present) t.line("supersampling     = ", s.supersampling.value);
    if (s.window_width.present) t.line("window_width      = ", s.window_width.value);
    if (s.antialiasing.present) t.line("antialiasing      = ", s.antialiasing.value);
    if (s.texture_filtering.present)
        t.line("texture_filtering = ", quoted(s.texture_filtering.value ? "bilinear" : "nearest"));
    if (s.fmv_filter.present) t.line("fmv_filter        = ", quoted(fmv_word(s.fmv_filter.value)));
    if (s.geometry_correction.present) t.line("geometry_correction   = ", s.geometry_correction.value);
    if (s.perspective_texturing.present) t.line("perspective_texturing = ", s.perspective_texturing.value);
    if (s.crt_filter.present) t.line("crt_filter        = ", quoted(crt_word(s.crt_filter.value)));
    if (s.scanlines.present) t.line("scanlines         = ", s.scanlines.value);
    if (s.scanline_strength.present) t.line("scanline_strength = ", toml_float(s.scanline_strength.value));
    if (s.auto_skip_fmv.present) t.line("auto_skip_fmv     = ", s.auto_skip_fmv.value);
    if (s.fast_boot.present) t.line("fast_boot         = ", s.fast_boot.value);
    if (s.bios_hle.present) t.line("bios_hle          = ", s.bios_hle.value);
    if (s.fullscreen.present) t.line("fullscreen        = ", s.fullscreen.value);
    if (s.low_latency_input.present) t.line("low_latency_input = ", s.low_latency_input.value);
    if (s.vsync.present) t.line("vsync             = ", quoted(vsync_word(s.vsync.value)));
    if (s.frame_interpolation.present) t.line("frame_interpolation = ", s.frame_interpolation.value);
    if (s.frame_interpolation_fps.present) t.line("frame_interpolation_fps = ", s.frame_interpolation_fps.value);
    if (s.aspect_ratio.present)
        t.line("aspect_ratio      = ",
               quoted(fmt::format("{}:{}", s.aspect_ratio.value[0], s.aspect_ratio.value[1])));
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
    const bool name = s.player_name.present && !s.player_name.value.empty();
    const bool lobby = s.lobby_url.present && !s.lobby_url.value.empty();
    if (name || lobby) {
        t.out += "\n[netplay]\n";
        if (name) t.line("player_name = ", quoted(s.player_name.value));
        if (lobby) t.line("lobby_url = ", quoted(s.lobby_url.value));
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
        any_player = any_player || s.pad_device.present[n] || s.pad_mode.present[n] || s.pad_deadzone.present[n];
    }
    if (any_player || s.deadzone.present || s.multitap.present || s.multitap_analog.present) {
        t.out += "\n[controller]\n";
        for (int n = 0; n < 5; ++n) {
            if (s.pad_device.present[n]) t.out += fmt::format("{} = {}\n", kDevKeys[n], quoted(s.pad_device.value[n]));
            if (s.pad_mode.present[n])
                t.out += fmt::format("{}   = {}\n", kModeKeys[n], quoted(pad_mode_to_string(s.pad_mode.value[n])));
            if (s.pad_deadzone.present[n]) t.out += fmt::format("{} = {}\n", kDzKeys[n], s.pad_deadzone.value[n]);
        }
        if (s.multitap.present) t.line("multitap  = ", s.multitap.value);
        if (s.multitap_analog.present) t.line("multitap_analog = ", s.multitap_analog.value);
        if (s.deadzone.present || s.pad_deadzone.present[0])
            t.line("deadzone  = ", s.pad_deadzone.present[0] ? s.pad_deadzone.value[0] : s.deadzone.value);
    }
    if (s.language.present) {
        t.out += "\n[localization]\n";
        t.line("language = ", quoted(s.language.value));
    }
    if (s.pelorin_mode.present || s.extra_early.present || s.extra_late.present) {
        t.out += "\n[pelorin_timing]\n";
        if (s.pelorin_mode.present) t.line("mode = ", quoted(s.pelorin_mode.value));
        if (s.extra_early.present) t.line("extra_early = ", s.extra_early.value);
        if (s.extra_late.present) t.line("extra_late = ", s.extra_late.value);
    }
    return t.out;
}

bool blank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

// The line's text after its leading spaces and tabs.
std::string_view body(const std::string& line)
{
    const size_t at = line.find_first_not_of(" \t");
    return at == std::string::npos ? std::string_view() : std::string_view(line).substr(at);
}

bool is_header(const std::string& line) { return body(line).substr(0, 1) == "["; }

bool is_controller_header(const std::string& line)
{
    if (!is_header(line)) {
        return false;
    }
    const size_t open = line.find('[');
    const size_t close = line.find(']', open);
    return close != std::string::npos && line.compare(open + 1, close - open - 1, "controller") == 0;
}

}  // namespace

bool save_user_settings(const fs::path& path, const UserSettings& settings)
{
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
    }
    return file_io_write_atomic(path, settings_text(settings));
}

bool upsert_game_toml_controller_bool(const fs::path& path, const char* key, bool value)
{
    if (!key || !*key) {
        return false;
    }
    std::string old;
    // Only a missing file counts as empty; a file that exists but cannot be read is left alone
    // rather than replaced by a lone [controller] table.
    if (file_io_read_regular(path, FILE_IO_TEXT_MAX_BYTES, old) == FileReadResult::Error) {
        return false;
    }
    const std::string new_line = std::string(key) + " = " + boolean(value);

    std::vector<std::string> lines;
    for (size_t start = 0; start < old.size();) {
        size_t end = old.find('\n', start);
        if (end == std::string::npos) {
            end = old.size();
        }
        std::string line = old.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        start = end + 1;
    }

    size_t header = 0;
    while (header < lines.size() && !is_controller_header(lines[header])) {
        ++header;
    }
    std::string text;
    if (header == lines.size()) {
        text = old;
        if (!text.empty() && text.back() != '\n') {
            text += '\n';
        }
        text += "\n[controller]\n" + new_line + "\n";
    } else {
        size_t end = header + 1;
        while (end < lines.size() && !is_header(lines[end])) {
            ++end;
        }
        bool replaced = false;
        size_t last_filled = header;
        for (size_t i = header + 1; i < end; ++i) {
            if (blank(lines[i])) {
                continue;
            }
            last_filled = i;
            const std::string_view b = body(lines[i]);
            if (replaced || b.substr(0, 1) == "#") {
                continue;
            }
            const std::string k = key;
            if (b.substr(0, k.size() + 2) == k + " =" || b.substr(0, k.size() + 1) == k + "=") {
                lines[i] = new_line;
                replaced = true;
            }
        }
        if (!replaced) {
            lines.insert(lines.begin() + std::ptrdiff_t(last_filled + 1), new_line);
        }
        for (size_t i = 0; i < lines.size(); ++i) {
            text += lines[i];
            if (i + 1 < lines.size()) {
                text += '\n';
            }
        }
        if (!old.empty() && old.back() == '\n') {
            text += '\n';
        }
    }
    return file_io_write_atomic(path, text);
}

}  // namespace KestravinV4
