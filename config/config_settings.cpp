// settings.toml, read leniently: each key is taken when it has the right type and an accepted
// value, and skipped otherwise; a file that cannot be read or parsed gives the defaults.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "config/config_toml.h"
#include "platform/file_io.h"

namespace KestravinV4 {

using namespace config_detail;
namespace fs = std::filesystem;

// Letter case does not matter, because the word is lowered before the comparison: "Digital" gives
// PAD_MODE_DIGITAL. "hybrid" shares the code of "analog". Any other word gives `fallback`, which
// read_controller sets to PAD_MODE_ANALOG.
int32_t pad_mode_from_settings_string(const std::string& word, int32_t fallback)
{
    const std::string w = lower_ascii(word);
    if (w == "analog" || w == "hybrid") {
        return PAD_MODE_ANALOG;
    }
    if (w == "digital") {
        return PAD_MODE_DIGITAL;
    }
    return fallback;
}

namespace {


// Typed look-ups that answer "nothing" for an absent key or a value of another type.
struct Table {
    // A reference, not a copy: the parsed document must outlive the Table. The read_document
    // function keeps to this by building each Table on a value inside `doc` and dropping it before
    // it returns.
    const ConfigValue& t;

    const ConfigValue* get(const char* key) const { return entry(t, key); }

    std::optional<bool> boolean(const char* key) const
    {
        const ConfigValue* v = get(key);
        return (v && v->is_boolean()) ? std::optional<bool>(v->as_boolean()) : std::nullopt;
    }
    std::optional<int64_t> integer(const char* key) const
    {
        const ConfigValue* v = get(key);
        return (v && v->is_integer()) ? std::optional<int64_t>(v->as_integer()) : std::nullopt;
    }
    // The low 32 bits as a signed number.
    std::optional<int32_t> integer32(const char* key) const
    {
        // Nothing is checked against the 32-bit range here: 4294967297 is 2^32 + 1 and comes out
        // as 1. Callers that test a range therefore test the wrapped number, while ranged() tests
        // the full 64-bit one.
        std::optional<int64_t> v = integer(key);
        return v ? std::optional<int32_t>(int32_t(uint32_t(*v))) : std::nullopt;
    }
    std::optional<std::string> string(const char* key) const
    {
        const ConfigValue* v = get(key);
        return (v && v->is_string()) ? std::optional<std::string>(v->as_string()) : std::nullopt;
    }
    std::optional<std::string> nonempty(const char* key) const
    {
        std::optional<std::string> s = string(key);
        return (s && !s->empty()) ? s : std::nullopt;
    }

    // This and the setters below touch `out` only when the value is accepted. A skipped key leaves
    // the setting as it was, so it is not marked present and the writer leaves it out again.
    void flag(const char* key, Setting<bool>& out) const
    {
        if (std::optional<bool> b = boolean(key)) {
            out.set(*b);
        }
    }
    // A whole 64-bit integer within lo..hi.
    void ranged(const char* key, int64_t lo, int64_t hi, Setting<int32_t>& out) const
    {
        std::optional<int64_t> v = integer(key);
        // The range is tested before the value is narrowed, so a huge number cannot wrap into
        // lo..hi. Both ends are allowed: for window_width, 640 and 3840 are taken and 639 is
        // skipped, not raised to 640.
        if (v && *v >= lo && *v <= hi) {
            out.set(int32_t(*v));
        }
    }
    template <size_t N>
    void word(const char* key, const ConfigWord (&words)[N], Setting<int32_t>& out) const
    {
        int32_t code = 0;
        std::optional<std::string> s = string(key);
        // `code` is used only after word_code has reported a match, so an unknown word is skipped
        // and does not turn into code 0.
        if (s && word_code(words, *s, &code)) {
            out.set(code);
        }
    }
    void text(const char* key, Setting<std::string>& out) const
    {
        if (std::optional<std::string> s = nonempty(key)) {
            out.set(*s);
        }
    }
    void path(const char* key, Setting<fs::path>& out) const
    {
        if (std::optional<std::string> s = nonempty(key)) {
            out.set(fs::path(*s));
        }
    }
};

// The nearest allowed value; halfway between two, the smaller.
int32_t snap(int32_t v, std::initializer_list<int32_t> allowed)
{
    // The list must not be empty, since its first element is the starting choice.
    int32_t best = *allowed.begin();
    for (int32_t a : allowed) {
        // The strict comparison keeps the earlier element on a tie, so the lists must be in
        // ascending order for the smaller value to win. With 50, 100, 150, 200, the value 75 is 25
        // away from both 50 and 100 and stays at 50. The subtraction is done in 64 bits because it
        // could overflow for an int32_t near its limits.
        if (std::llabs(int64_t(v) - a) < std::llabs(int64_t(v) - best)) {
            best = a;
        }
    }
    return best;
}

void read_video(const Table& t, UserSettings& s)
{
    t.word("renderer", kRendererWords, s.renderer);
    t.ranged("supersampling", 1, 4, s.supersampling);
    t.ranged("window_width", 640, 3840, s.window_width);
    t.flag("antialiasing", s.antialiasing);
    t.word("texture_filtering", kTextureFilterWords, s.texture_filtering);
    t.word("fmv_filter", kFmvFilterWords, s.fmv_filter);
    t.flag("geometry_correction", s.geometry_correction);
    t.flag("perspective_texturing", s.perspective_texturing);
    t.word("crt_filter", kCrtFilterWords, s.crt_filter);
    t.flag("scanlines", s.scanlines);
    // Unlike the integer ranges, a float outside 0.0 to 1.0 is pulled to the nearer end instead of
    // being skipped: 1.7 is stored as 1.0. The value must be a TOML float, which is why the writer
    // adds ".0" to whole numbers.
    if (const ConfigValue* v = t.get("scanline_strength"); v && v->is_floating()) {
        // A NaN is no strength at all; it is skipped like any other unusable value.
        if (!std::isnan(v->as_floating())) {
            s.scanline_strength.set(std::clamp(v->as_floating(), 0.0, 1.0));
        }
    }
    t.flag("auto_skip_fmv", s.auto_skip_fmv);
    t.flag("turbo_loads", s.turbo_loads);
    t.flag("fast_boot", s.fast_boot);
    t.flag("bios_hle", s.bios_hle);
    // The key may be a number or a boolean. A number outside 0..2 is not skipped but stored as 0,
    // so the setting still counts as present; true and false are stored as 1 and 0.
    if (std::optional<int32_t> f = t.integer32("fullscreen")) {
        s.fullscreen.set((*f >= 0 && *f <= 2) ? *f : 0);
    } else if (std::optional<bool> b = t.boolean("fullscreen")) {
        s.fullscreen.set(*b ? 1 : 0);
    }
    t.flag("low_latency_input", s.low_latency_input);
    t.word("vsync", kVsyncWords, s.vsync);
    t.flag("frame_interpolation", s.frame_interpolation);
    // Either 0 or at least 90 is accepted, with no upper limit; 60 is skipped and leaves the
    // setting untouched.
    if (std::optional<int32_t> fps = t.integer32("frame_interpolation_fps"); fps && (*fps == 0 || *fps >= 90)) {
        s.frame_interpolation_fps.set(*fps);
    }
    if (std::optional<std::string> a = t.string("aspect_ratio")) {
        int32_t w = 0;
        int32_t h = 0;
        if (parse_aspect_ratio(*a, &w, &h)) {
            s.aspect_ratio.set({w, h});
        }
    }
    t.flag("adaptive_view", s.adaptive_view);
    t.flag("rewind", s.rewind);
    if (std::optional<int32_t> d = t.integer32("rewind_depth")) {
        // Any integer gives a usable depth, since snap() moves it to the nearest listed one: 120
        // becomes 100, and 1000 becomes 200.
        s.rewind_depth.set(snap(*d, {50, 100, 150, 200}));
    }
    if (std::optional<int32_t> i = t.integer32("rewind_interval")) {
        // The steps are uneven, so the halfway points are too: 6 lies between 4 and 8 and gives 4,
        // while 14 is nearer to 15 than to 12 and gives 15.
        s.rewind_interval.set(snap(*i, {1, 4, 8, 12, 15}));
    }
}

void read_controller(const Table& t, UserSettings& s)
{
    for (int n = 0; n < 5; ++n) {
        if (std::optional<std::string> dev = t.nonempty(kDevKeys[n])) {
            s.pad_device.present[n] = true;
            s.pad_device.value[n] = *dev;
        }
        // Two keys feed the same pad_mode slot, and the mode word is read second so that it wins
        // over the boolean. A mode word that is not recognised also overwrites the slot, with
        // PAD_MODE_ANALOG.
        if (std::optional<bool> analog = t.boolean(kAnalogKeys[n])) {
            s.pad_mode.present[n] = true;
            s.pad_mode.value[n] = *analog ? PAD_MODE_ANALOG : PAD_MODE_DIGITAL;
        }
        if (std::optional<std::string> mode = t.string(kModeKeys[n])) {
            s.pad_mode.present[n] = true;
            s.pad_mode.value[n] = pad_mode_from_settings_string(*mode, PAD_MODE_ANALOG);
        }
        if (std::optional<int64_t> dz = t.integer(kDzKeys[n]); dz && *dz >= 0 && *dz <= 32767) {
            s.pad_deadzone.present[n] = true;
            s.pad_deadzone.value[n] = int32_t(*dz);
        }
    }
    t.flag("multitap", s.multitap);
    t.flag("multitap_analog", s.multitap_analog);
    if (std::optional<int64_t> dz = t.integer("deadzone"); dz && *dz >= 0 && *dz <= 32767) {
        s.deadzone.set(int32_t(*dz));
        // The shared dead zone fills only the players that have no value of their own, so it has
        // to be read after the loop above. With a shared 8000 and 4000 for the first player, that
        // player keeps 4000 and the other four get 8000. The filled slots are marked present like
        // the rest.
        for (int n = 0; n < 5; ++n) {
            if (!s.pad_deadzone.present[n]) {
                s.pad_deadzone.present[n] = true;
                s.pad_deadzone.value[n] = int32_t(*dz);
            }
        }
    }
}

void read_document(const ConfigValue& doc, UserSettings& s)
{
    // A section name that holds something other than a table, such as `audio = 3`, is treated as
    // if the section were absent.
    auto table = [&](const char* name) -> const ConfigValue* {
        const ConfigValue* t = entry(doc, name);
        return (t && t->is_table()) ? t : nullptr;
    };
    if (const ConfigValue* v = table("video")) {
        read_video(Table{*v}, s);
    }
    if (const ConfigValue* v = table("audio")) {
        const Table t{*v};
        // Only these four rates are taken; a nearby number is skipped rather than rounded to one
        // of them.
        if (std::optional<int32_t> f = t.integer32("frequency");
            f && (*f == 32000 || *f == 32040 || *f == 44100 || *f == 48000)) {
            s.frequency.set(*f);
        }
        t.flag("spu_hq", s.spu_hq);
    }
    if (const ConfigValue* v = table("hotkeys")) {
        const Table t{*v};
        t.ranged("rewind_pad", 0, 2098151, s.rewind_pad);
        t.ranged("save_state_menu_pad", 0, 2098151, s.save_state_menu_pad);
    }
    if (const ConfigValue* v = table("launcher")) {
        Table{*v}.flag("skip_launcher", s.skip_launcher);
    }
    if (const ConfigValue* v = table("netplay")) {
        Table{*v}.text("player_name", s.player_name);
        Table{*v}.text("lobby_url", s.lobby_url);
    }
    if (const ConfigValue* v = table("bios")) {
        Table{*v}.path("path", s.bios_path);
    }
    if (const ConfigValue* v = table("disc")) {
        const Table t{*v};
        t.path("path", s.disc_path);
        if (std::optional<int32_t> sel = t.integer32("selected")) {
            // Zero and negative numbers become 1, so a stored selection is at least 1. No upper
            // bound is applied here.
            s.disc_selected.set(*sel <= 0 ? 1 : *sel);
        }
    }
    if (const ConfigValue* v = table("memcard")) {
        const Table t{*v};
        t.path("dir", s.memcard_dir);
        t.path("card1", s.card1);
        t.path("card2", s.card2);
        t.flag("enable1", s.enable1);
        t.flag("enable2", s.enable2);
    }
    if (const ConfigValue* v = table("localization")) {
        Table{*v}.text("language", s.language);
    }
    if (const ConfigValue* v = table("pelorin_timing")) {
        const Table t{*v};
        if (std::optional<std::string> m = t.string("mode")) {
            // The lowered word is what gets stored, so "Custom" is kept as "custom". A word
            // outside the list leaves the setting unset.
            const std::string mode = lower_ascii(*m);
            for (const char* known : {"stock", "off", "medium", "permissive", "easy", "custom"}) {
                if (mode == known) {
                    s.pelorin_mode.set(mode);
                }
            }
        }
        t.ranged("extra_early", 0, 60, s.extra_early);
        t.ranged("extra_late", 0, 60, s.extra_late);
    }
    if (const ConfigValue* v = table("controller")) {
        read_controller(Table{*v}, s);
    }
}

}  // namespace

namespace {

// Read, but not TOML: the launch moves such a file aside, so a later save cannot replace it.
UserSettings unparsable_settings()
{
    UserSettings settings;
    settings.parse_error = true;
    settings.syntax_error = true;
    return settings;
}

}  // namespace

// Three kinds of result can be told apart by the flags. No path or no file gives defaults with
// neither flag raised here; a file that cannot be read raises parse_error; text that is broken as
// TOML raises parse_error and syntax_error. Keys skipped inside a well-formed document raise
// neither.
UserSettings load_user_settings(const fs::path& path)
{
    UserSettings settings;
    if (path.empty()) {
        return settings;
    }
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // A status that cannot be obtained is handled like a missing file: plain defaults, with no
    // error flag.
    if (ec || !fs::exists(st)) {
        return settings;
    }
    try {
        std::string text;
        // The throw leads to the catch-all below, so an unreadable file and any unexpected
        // exception share one way out.
        if (file_io_read_regular(path, FILE_IO_TEXT_MAX_BYTES, text) != FileReadResult::Ok) {
            throw std::runtime_error("unreadable");
        }
        const ConfigValue doc = parse_toml_text(text, path.string());
        read_document(doc, settings);
    } catch (const ConfigSyntaxError&) {
        return unparsable_settings();
    } catch (const toml_encoding_error&) {
        // TOML text is UTF-8: a Latin-1 "café" is as much a broken file as a missing quote.
        return unparsable_settings();
    } catch (const toml_nesting_error&) {
        return unparsable_settings();
    } catch (...) {
        // read_document may have filled some settings before the exception. Starting afresh
        // ensures that the caller gets pure defaults and not a half-read mixture.
        settings = UserSettings{};
        settings.parse_error = true;
    }
    return settings;
}

}  // namespace KestravinV4
