// The runtime tables of game.toml: [localization], [runtime], [pelorin_timing], [video], [audio]
// and [controller], plus the word and number parsers that settings.toml shares.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "config/config_toml.h"

namespace KestravinV4 {

using namespace config_detail;

uint32_t parse_hex(const std::string& text, const std::string& field_name)
{
    // Blanks, then one optional sign, then the digits (a "0x" prefix allowed); a minus wraps in 32
    // bits ("-1" is 0xFFFFFFFF). A magnitude beyond 32 bits is refused rather than cut.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // stoull would itself skip blanks and accept a sign, so without this test "- 5" or "+-5" would
    // get through. The '0' of a "0x" prefix passes as a hex digit.
    bool ok = i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
    unsigned long long v = 0;
    if (ok) {
        try {
            v = std::stoull(text.substr(i), nullptr, 16);
        } catch (const std::logic_error&) {
            // stoull reports both unusable text and a value beyond 64 bits with exceptions derived
            // from logic_error; either ends in the same message below.
            ok = false;
        }
    }
    if (!ok || v > 0xFFFFFFFFull) {
        failf("config field '{}': expected hex string, got '{}' (stoul)", field_name, text);
    }
    const uint32_t magnitude = uint32_t(v);
    // The subtraction is unsigned, so it wraps by definition: "-10" has magnitude 0x10 and gives
    // 0xFFFFFFF0.
    return negative ? uint32_t(0u - magnitude) : magnitude;
}

// The word is compared in lower case, and "hybrid" throws before the fallback can apply. An
// unknown word is not an error here; it yields `fallback`.
int32_t pad_mode_from_string(const std::string& word, int32_t fallback)
{
    const std::string w = lower_ascii(word);
    if (w == "hybrid") {
        fail("[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a "
             "game.toml value. Use \"analog\" or \"digital\" here.");
    }
    if (w == "analog") {
        return PAD_MODE_ANALOG;
    }
    if (w == "digital") {
        return PAD_MODE_DIGITAL;
    }
    return fallback;
}

namespace {

// A whole base-10 number: leading blanks and a sign allowed, nothing after the digits.
bool parse_whole_int(std::string_view s, int32_t* out)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    // Empty text, blanks alone or a lone sign have no digits and are not a number.
    if (i == s.size()) {
        return false;
    }
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        v = v * 10 + (s[i] - '0');
        // The bound is one above INT32_MAX because the sign is applied later: "-2147483648" needs
        // the magnitude 2147483648. Testing after each digit also keeps `v` far from the 64-bit
        // limit, however long the text is.
        if (v > int64_t(INT32_MAX) + 1) {
            return false;
        }
    }
    v = negative ? -v : v;
    // Catches the one magnitude that the loop lets through but that fits only with a minus:
    // "2147483648" is refused, "-2147483648" accepted.
    if (v > INT32_MAX) {
        return false;
    }
    *out = int32_t(v);
    return true;
}

}  // namespace

// The outputs are written only after every check has passed, so a refused text leaves the caller's
// values as they were.
bool parse_aspect_ratio(const std::string& text, int32_t* width, int32_t* height)
{
    const size_t colon = text.find(':');
    // Both sides need text. A second colon is not caught here: it lands in the height part, where
    // it fails as a non-digit.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        return false;
    }
    int32_t w = 0;
    int32_t h = 0;
    if (!parse_whole_int(std::string_view(text).substr(0, colon), &w) ||
        !parse_whole_int(std::string_view(text).substr(colon + 1), &h)) {
        return false;
    }
    if (w < 1 || w > 99 || h < 1 || h > 99) {
        return false;
    }
    // The ratios are compared by cross-multiplying, which keeps both limits exact. 4:3 gives 12 <
    // 12 and 32:9 gives 288 > 288, both false, so the limits themselves are accepted; 5:4 gives 15
    // < 16 and is refused.
    if (3 * w < 4 * h || 9 * w > 32 * h) {
        return false;
    }
    *width = w;
    *height = h;
    return true;
}

namespace config_detail {

namespace {

int64_t integer(const ConfigValue& v) { return config_get<int64_t>(v); }

// An integer key checked on its full 64-bit value; nothing when absent.
std::optional<int64_t> opt_int(const ConfigValue& t, const char* key)
{
    return opt<int64_t>(t, key);
}

// A signed integer that must lie in lo..hi, else `message` with the value.
template <class T>
bool ranged(const ConfigValue& t, const char* key, int64_t lo, int64_t hi, T& out, std::string_view message)
{
    // Returns false for an absent key and leaves `out` alone, so a default survives and callers
    // can tell whether the file gave a value. A value out of range throws instead of returning.
    std::optional<int64_t> v = opt_int(t, key);
    if (!v) {
        return false;
    }
    // Tested at 64 bits before narrowing to T; a debug port of 65616 would otherwise wrap to 80
    // and look valid.
    if (*v < lo || *v > hi) {
        // The message arrives as a parameter, so its format is parsed at run time and not checked
        // by the compiler. A message passed here may use one {} placeholder, for the value.
        fail(fmt::format(fmt::runtime(message), *v));
    }
    out = T(*v);
    return true;
}

// Reads one route for both the single-table form and the list form; `label` tells them apart in
// messages. The route is added to `rc` only after all its checks, including the comparison with
// the routes already there.
void read_route(const ConfigValue& t, const std::string& label, RuntimeConfig& rc)
{
    if (!t.contains("arm_lba") || !t.contains("lbas")) {
        fail(label + " arm_lba and lbas are required");
    }
    RuntimeConfig::WarmCdRoute route;
    const int64_t arm = integer(t.at("arm_lba"));
    if (arm < 0 || arm > INT32_MAX) {
        failf("{} arm_lba out of range: {}", label, arm);
    }
    route.arm_lba = int32_t(arm);
    // The list's order is kept, and its first entry takes part in the duplicate check below.
    // Refusing an empty list here is what makes the later front() calls valid.
    const ConfigArray& lbas = config_find<ConfigArray>(t, "lbas");
    if (lbas.empty() || lbas.size() > 64) {
        fail(label + " lbas must contain 1..64 entries");
    }
    for (const ConfigValue& item : lbas) {
        const int64_t lba = integer(item);
        if (lba < 0 || lba > INT32_MAX) {
            failf("{} LBA out of range: {}", label, lba);
        }
        route.lbas.push_back(int32_t(lba));
    }
    // Without this key the route keeps its own default of 32; the setting of the same name in
    // [runtime] is not consulted here.
    if (std::optional<int64_t> n = opt_int(t, "instant_max_per_frame")) {
        if (*n < 1 || *n > 4096) {
            failf("{} instant_max_per_frame out of range (1..4096): {}", label, *n);
        }
        route.instant_max_per_frame = int32_t(*n);
    }
    // Two routes clash when both the arm LBA and the first listed LBA match; the rest is not
    // compared. With arm 100, the lists {200, 300} and {200, 400} clash, while {300, 200} may
    // stand beside either.
    for (const RuntimeConfig::WarmCdRoute& r : rc.warm_cd_routes) {
        if (r.arm_lba == route.arm_lba && r.lbas.front() == route.lbas.front()) {
            failf("{} duplicates route arm {} / first LBA {}", label, route.arm_lba, route.lbas.front());
        }
    }
    rc.warm_cd_routes.push_back(std::move(route));
}

// A check on the text alone: nothing is looked up on disk and nothing is changed. Empty text
// passes.
void check_persist_dir(const std::string& dir)
{
    const char* field = "runtime.overlay_capture_persist_dir";
    // A NUL would end the path early wherever it is handed on as a C string, so the directory used
    // could differ from the text checked here.
    if (dir.find('\0') != std::string::npos) {
        failf("{} must not contain a NUL byte", field);
    }
    // A letter and a colon are refused even without a slash after them, since "C:cache" depends on
    // that drive's current directory and not on the project.
    const bool drive = dir.size() >= 2 && dir[1] == ':' &&
                       ((dir[0] >= 'A' && dir[0] <= 'Z') || (dir[0] >= 'a' && dir[0] <= 'z'));
    if ((!dir.empty() && (dir[0] == '/' || dir[0] == '\\')) || drive) {
        failf("{} must be project-relative", field);
    }
    size_t start = 0;
    // Splits at both kinds of slash on every platform and compares whole components: "a/../b" is
    // refused, even though it would resolve inside the project, while "..cache" is an ordinary
    // name. The last component sets `start` past the end, which stops the loop.
    while (start <= dir.size()) {
        size_t end = dir.find_first_of("/\\", start);
        if (end == std::string::npos) {
            end = dir.size();
        }
        if (std::string_view(dir).substr(start, end - start) == "..") {
            failf("{} must stay inside the project", field);
        }
        start = end + 1;
    }
}

// Accepts a string, read as hexadecimal even without "0x", or a TOML integer. The string "20000"
// therefore means 0x20000, while the bare integer 20000 is 0x4E20 and falls below the range.
void read_region_floor(const ConfigValue& v, RuntimeConfig& rc)
{
    constexpr const char* kRange = "[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, "
                                   "KSEG0/KSEG1 prefix allowed): ";
    uint32_t floor = 0;
    if (v.is_string()) {
        floor = parse_hex(v.as_string(), "runtime.overlay_region_floor");
    } else {
        const int64_t n = integer(v);
        // Checked before the cast, since a negative or oversized number could wrap into the
        // accepted range.
        if (n < 0 || n > int64_t(UINT32_MAX)) {
            fail(fmt::format("{}{}", kRange, n));
        }
        floor = uint32_t(n);
    }
    // The range applies to the physical address, but the value is stored with its prefix:
    // 0x80010000 is tested as 0x00010000 and kept as 0x80010000. 0x80200000 becomes 0x00200000 and
    // is refused.
    const uint32_t phys = floor & 0x1FFFFFFFu;
    if (phys < 0x10000u || phys > 0x1FFFFFu) {
        fail(fmt::format("{}0x{:08X}", kRange, floor));
    }
    rc.overlay_region_floor.set(floor);
}

void read_localization(const ConfigValue& t, RuntimeConfig& rc)
{
    read(t, "language", rc.language);
    // Read second, so "default" wins over "language" when the table has both.
    read(t, "default", rc.language);
    const ConfigValue* langs = entry(t, "languages");
    // The language list is read leniently, unlike most settings here: a value that is no array is
    // ignored, and entries without a code or with an empty one are skipped.
    if (!langs || !langs->is_array()) {
        return;
    }
    for (const ConfigValue& item : langs->as_array()) {
        if (!item.is_table() || !item.contains("code")) {
            continue;
        }
        RuntimeConfig::LanguageOption option;
        option.code = config_find<std::string>(item, "code");
        if (option.code.empty()) {
            continue;
        }
        // The code stands in as the label first, so an entry without a label still has text to
        // show.
        option.label = option.code;
        read(item, "label", option.label);
        rc.languages.push_back(std::move(option));
    }
}

void read_runtime(const ConfigValue& t, const std::filesystem::path& project_root, RuntimeConfig& rc)
{
    // parse_runtime_block reads [localization] earlier, so a language given here replaces the one
    // from there.
    read(t, "language", rc.language);
    // Settings that record their presence are read into a local first; set() runs only when the
    // key was there, so an explicit 0 differs from an absent port.
    uint16_t port = 0;
    if (ranged(t, "debug_port", 0, 65535, port, "[runtime] debug_port out of range (0..65535): {}")) {
        rc.debug_port.set(port);
    }
    if (std::optional<std::string> s = opt<std::string>(t, "window_title")) {
        rc.window_title.set(*s);
    }
    if (std::optional<std::string> s = opt<std::string>(t, "controller")) {
        // Compared and stored in lower case, so later code sees "dualshock" however the file
        // spells it. The error message quotes the lowered word too.
        const std::string c = lower_ascii(*s);
        if (c != "digital" && c != "dualshock") {
            failf("[runtime] controller must be 'digital' or 'dualshock', got '{}'", c);
        }
        rc.controller.set(c);
    }
    if (std::optional<std::string> s = opt<std::string>(t, "memcard_dir")) {
        rc.memcard_dir.set(resolve_path(project_root, *s));
    }
    if (std::optional<std::string> s = opt<std::string>(t, "disc_speed")) {
        rc.disc_speed.set(*s);
    }
    uint32_t instant = 0;
    if (ranged(t, "instant_max_per_frame", 1, 4096, instant,
               "[runtime] instant_max_per_frame out of range (1..4096): {}")) {
        rc.instant_max_per_frame.set(instant);
    }
    // The old single-table form still works and is read before the list. Both add to the same
    // vector, so a list entry repeating this route is refused as a duplicate.
    if (const ConfigValue* single = entry(t, "warm_cd_route")) {
        std::fputs("kestravin: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n",
                   stderr);
        read_route(*single, "[runtime.warm_cd_route]", rc);
    }
    if (const ConfigValue* routes = entry(t, "warm_cd_routes")) {
        // Leaving the key out is fine, but an empty list is refused. The array test comes first
        // because as_array() needs an array.
        if (!routes->is_array() || routes->as_array().empty() || routes->as_array().size() > 16) {
            fail("[[runtime.warm_cd_routes]] must contain 1..16 routes");
        }
        size_t i = 0;
        for (const ConfigValue& item : routes->as_array()) {
            if (!item.is_table()) {
                fail("[[runtime.warm_cd_routes]] entries must be tables");
            }
            // The index in the label counts from 0, so the second route in the file is reported as
            // entry 1.
            read_route(item, fmt::format("[[runtime.warm_cd_routes]] entry {}", i), rc);
            ++i;
        }
    }
    read(t, "fast_boot", rc.fast_boot);
    read(t, "openbios", rc.openbios);
    read(t, "bios_hle", rc.bios_hle);
    read(t, "bios_hle_keep_intro", rc.bios_hle_keep_intro);
    read(t, "hle_scheduler", rc.hle_scheduler);
    read(t, "yol_card_unstick", rc.yol_card_unstick);
    read(t, "overlay_cache", rc.overlay_cache);
    read(t, "overlay_capture_history", rc.overlay_capture_history);
    if (std::optional<std::string> s = opt<std::string>(t, "overlay_capture_persist_dir")) {
        // Runs before the assignment, so a refused directory is never stored.
        check_persist_dir(*s);
        rc.overlay_capture_persist_dir = *s;
    }
    if (std::optional<bool> b = opt<bool>(t, "turbo_loads")) {
        rc.turbo_loads.set(*b);
    }
    if (std::optional<bool> b = opt<bool>(t, "offer_turbo_loads")) {
        rc.offer_turbo_loads.set(*b);
    }
    read(t, "turbo_audio_sink", rc.turbo_audio_sink);
    read(t, "idle_skip", rc.idle_skip);
    for (auto [key, out] : {std::pair{"overlay_autocompile_cmd", &rc.overlay_autocompile_cmd},
                            std::pair{"overlay_autocompile_cmd_tcc", &rc.overlay_autocompile_cmd_tcc}}) {
        std::optional<std::string> s = opt<std::string>(t, key);
        // An empty command counts as not given: the setting stays absent rather than present with
        // empty text.
        if (s && !s->empty()) {
            out->set(*s);
        }
    }
    read(t, "overlay_backend", rc.overlay_backend);
    if (const ConfigValue* floor = entry(t, "overlay_region_floor")) {
        read_region_floor(*floor, rc);
    }
    read_hex_list(t, "overlay_native_block", "runtime.overlay_native_block", rc.overlay_native_block);
    std::vector<uint32_t> hot_sites;
    // The list goes through a local, so the setting becomes present only with exactly two
    // addresses. An absent key leaves it absent; an empty list that is read has size 0 and is
    // refused.
    if (read_hex_list(t, "interp_hot_sites", "runtime.interp_hot_sites", hot_sites)) {
        if (hot_sites.size() != 2) {
            failf("[runtime] interp_hot_sites must list two addresses, got {}", hot_sites.size());
        }
        rc.interp_hot_sites.set({hot_sites[0], hot_sites[1]});
    }
}

void read_pelorin(const ConfigValue& t, RuntimeConfig& rc)
{
    // The table's presence alone turns the timing on, even when it is empty; there is no separate
    // enable key.
    rc.pelorin_timing = true;
    if (std::optional<std::string> s = opt<std::string>(t, "mode")) {
        rc.pelorin_mode = lower_ascii(*s);
    }
    for (auto [key, out] : {std::pair{"extra_early", &rc.extra_early}, std::pair{"extra_late", &rc.extra_late}}) {
        if (std::optional<int64_t> v = opt_int(t, key)) {
            // Each value is checked on its full 64 bits before it is narrowed; both ends, 0 and
            // 60, are allowed.
            if (*v < 0 || *v > 60) {
                failf("[pelorin_timing] {} out of range (0..60): {}", key, *v);
            }
            *out = int32_t(*v);
        }
    }
}

// The word table is taken by reference to an array, so its length N is part of the type and needs
// no separate argument. An absent key leaves `out` alone; a word that word_code does not accept
// throws, with the word in the message.
template <size_t N>
void read_word(const ConfigValue& t, const char* key, const ConfigWord (&words)[N], int32_t& out,
               std::string_view message)
{
    if (std::optional<std::string> s = opt<std::string>(t, key)) {
        if (!word_code(words, *s, &out)) {
            fail(fmt::format(fmt::runtime(message), *s));
        }
    }
}

void read_video(const ConfigValue& t, RuntimeConfig& rc)
{
    // The results of these two calls can be ignored: an absent key keeps the default and a bad
    // value throws. The default window width of 0 lies outside the accepted range, so after
    // loading it can only mean that the file gave no width.
    ranged(t, "supersampling", 1, 4, rc.supersampling, "[video] supersampling out of range (1..4): {}");
    ranged(t, "window_width", 640, 7680, rc.window_width, "[video] window_width out of range (640..7680): {}");
    read(t, "antialiasing", rc.antialiasing);
    read_word(t, "texture_filtering", kTextureFilterWords, rc.texture_filtering,
              "[video] texture_filtering must be \"nearest\" or \"bilinear\": {}");
    read_word(t, "fmv_filter", kFmvFilterWords, rc.fmv_filter,
              "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": {}");
    read_word(t, "renderer", kRendererWords, rc.renderer,
              "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": {}");
    read(t, "offer_vulkan", rc.offer_vulkan);
    read(t, "geometry_correction", rc.geometry_correction);
    read(t, "perspective_texturing", rc.perspective_texturing);
    read(t, "pgxp_cpu_mode", rc.pgxp_cpu_mode);
    read(t, "pgxp_tolerance", rc.pgxp_tolerance);
    read_word(t, "crt_filter", kCrtFilterWords, rc.crt_filter,
              "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": {}");
    read(t, "scanlines", rc.scanlines);
    if (std::optional<double> s = opt<double>(t, "scanline_strength")) {
        // A NaN would reach the shader as is; it is no strength, so the default stays.
        if (!std::isnan(*s)) {
            // A strength outside the range is pulled to the nearest end instead of being refused:
            // 1.7 becomes 1.0 and -0.2 becomes 0.0.
            rc.scanline_strength = std::clamp(*s, 0.0, 1.0);
        }
    }
    read(t, "auto_skip_fmv", rc.auto_skip_fmv);
    read(t, "offer_skip_fmv", rc.offer_skip_fmv);
    // Read as 64-bit integers because a value such as 0x80100000 does not fit a signed 32-bit one.
    // An absent key keeps the default of 0.
    for (auto [key, out] : {std::pair{"fmv_skip_total_table", &rc.fmv_skip_total_table},
                            std::pair{"fmv_skip_movie_id", &rc.fmv_skip_movie_id},
                            std::pair{"fmv_skip_end_total", &rc.fmv_skip_end_total}}) {
        if (std::optional<int64_t> v = opt_int(t, key)) {
            *out = uint32_t(*v);
        }
    }
    read(t, "fmv_skip_no_xa", rc.fmv_skip_no_xa);
    if (std::optional<int64_t> v = opt_int(t, "fmv_skip_no_xa_hold")) {
        // The lower limit equals the default in RuntimeConfig, so the file can lengthen the hold
        // but not shorten it.
        if (*v < 4 || *v > 3600) {
            fail("[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks");
        }
        rc.fmv_skip_no_xa_hold = uint32_t(*v);
    }
    read(t, "low_latency_input", rc.low_latency_input);
    read_word(t, "vsync", kVsyncWords, rc.vsync,
              "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\": {}");
    read(t, "frame_interpolation", rc.frame_interpolation);
    if (std::optional<int64_t> v = opt_int(t, "frame_interpolation_fps")) {
        const int32_t fps = int32_t(uint32_t(*v));
        // 0 is let through separately because it selects the display's rate. Otherwise 60 is
        // refused, 90 and 120 are accepted, and small negative numbers fail the same test.
        if (fps != 0 && fps < 90) {
            fail("[video] frame_interpolation_fps must be 0 (display) or >= 90");
        }
        rc.frame_interpolation_fps = fps;
    }
    read(t, "offer_frame_interpolation", rc.offer_frame_interpolation);
    if (std::optional<std::string> s = opt<std::string>(t, "aspect_ratio")) {
        // The two sides go straight into the configuration; without the key the default 4:3 stays.
        if (!parse_aspect_ratio(*s, &rc.aspect_ratio[0], &rc.aspect_ratio[1])) {
            failf("[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 "
                  "(e.g. \"4:3\", \"16:9\"): {}",
                  *s);
        }
    }
}

void read_audio(const ConfigValue& t, RuntimeConfig& rc)
{
    ranged(t, "buffer_ms", 30, 500, rc.buffer_ms, "[audio] buffer_ms out of range (30..500): {}");
    read(t, "spu_hq", rc.spu_hq);
}

// The order of the mode keys decides which wins, as each later one overwrites the earlier. With
// default_analog = false and p1_analog = true, player 1 is analog and player 2 digital; adding
// default_mode = "digital" makes both digital again, and p1_mode would then override that for
// player 1 alone.
void read_controller(const ConfigValue& t, RuntimeConfig& rc)
{
    if (std::optional<bool> b = opt<bool>(t, "default_analog")) {
        rc.p1_mode = rc.p2_mode = *b ? PAD_MODE_ANALOG : PAD_MODE_DIGITAL;
        // Records that the file chose a mode, even one equal to the default, which the mode fields
        // alone could not show.
        rc.pad_config_set = true;
    }
    for (auto [key, out] : {std::pair{"p1_analog", &rc.p1_mode}, std::pair{"p2_analog", &rc.p2_mode}}) {
        if (std::optional<bool> b = opt<bool>(t, key)) {
            *out = *b ? PAD_MODE_ANALOG : PAD_MODE_DIGITAL;
            rc.pad_config_set = true;
        }
    }
    if (std::optional<std::string> s = opt<std::string>(t, "default_mode")) {
        // An unknown word counts as analog, but "hybrid" throws. Either way of naming a mode, by
        // flag or by word, marks the pads as configured.
        rc.p1_mode = rc.p2_mode = pad_mode_from_string(*s, PAD_MODE_ANALOG);
        rc.pad_config_set = true;
    }
    for (auto [key, out] : {std::pair{"p1_mode", &rc.p1_mode}, std::pair{"p2_mode", &rc.p2_mode}}) {
        if (std::optional<std::string> s = opt<std::string>(t, key)) {
            *out = pad_mode_from_string(*s, PAD_MODE_ANALOG);
            rc.pad_config_set = true;
        }
    }
    for (auto [key, out] : {std::pair{"p1_device", &rc.p1_device}, std::pair{"p2_device", &rc.p2_device}}) {
        std::optional<std::string> s = opt<std::string>(t, key);
        // An empty device name leaves the setting absent, as if the key were missing.
        if (s && !s->empty()) {
            out->set(*s);
        }
    }
    read(t, "lock_mode", rc.lock_mode);
    read(t, "lock_device", rc.lock_device);
    // One variable serves the three ranged settings below. It is stored only when that call
    // returned true, so a value left from an earlier key cannot reach a later setting.
    int32_t v = 0;
    if (ranged(t, "deadzone", 0, 32767, v, "[controller] deadzone out of range (0..32767): {}")) {
        rc.deadzone.set(v);
    }
    if (ranged(t, "multitap_port", 1, 2, v, "[controller] multitap_port must be 1 or 2, got {}")) {
        rc.multitap_port.set(v);
    }
    if (std::optional<bool> b = opt<bool>(t, "multitap_analog")) {
        rc.multitap_analog.set(*b);
    }
    read(t, "legacy_pad_config", rc.legacy_pad_config);
    if (ranged(t, "anti_deadzone", 0, 32767, v, "[controller] anti_deadzone out of range (0..32767): {}")) {
        rc.anti_deadzone.set(v);
    }
}

}  // namespace

// Starts from the defaults and lets each table that exists overwrite its part, so a document with
// none of them gives a default RuntimeConfig. The first bad value throws, and no partly filled
// result is returned.
RuntimeConfig parse_runtime_block(const ConfigValue& document, const std::filesystem::path& project_root)
{
    RuntimeConfig rc;
    // Must stay ahead of [runtime]: both can set the language, and the later read wins.
    if (const ConfigValue* t = entry(document, "localization")) {
        read_localization(*t, rc);
    }
    if (const ConfigValue* t = entry(document, "runtime")) {
        read_runtime(*t, project_root, rc);
    }
    if (const ConfigValue* t = entry(document, "pelorin_timing")) {
        read_pelorin(*t, rc);
    }
    if (const ConfigValue* t = entry(document, "video")) {
        read_video(*t, rc);
    }
    if (const ConfigValue* t = entry(document, "audio")) {
        read_audio(*t, rc);
    }
    if (const ConfigValue* t = entry(document, "controller")) {
        read_controller(*t, rc);
    }
    return rc;
}

}  // namespace config_detail

}  // namespace KestravinV4
