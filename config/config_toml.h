// Reading helpers shared by the configuration loaders (not part of the module's public names).
//
// Strict helpers: a key of the wrong TOML type, or a required key that is missing, throws a
// ConfigTypeError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/config_loader.h"
#include "config/config_value.h"

namespace KestravinV4::config_detail {

[[noreturn]] inline void fail(std::string message) { throw std::runtime_error(std::move(message)); }

// A failure whose message already names the file in its own words; passed on unchanged.
struct named_file_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <class... Args>
[[noreturn]] void failf(fmt::format_string<Args...> format, Args&&... args)
{
    throw std::runtime_error(fmt::format(format, std::forward<Args>(args)...));
}

// The entry `key` of a table, or nullptr when absent. Asking a non-table is a TOML type error.
inline const ConfigValue* entry(const ConfigValue& table, const std::string& key) { return table.find(key); }

// The value of `key` as T, or nothing when the key is absent.
template <class T>
std::optional<T> opt(const ConfigValue& table, const std::string& key)
{
    const ConfigValue* v = entry(table, key);
    if (!v) {
        return std::nullopt;
    }
    return config_get<T>(*v);
}

// Reads an optional key into `out`; true when it was there.
template <class T>
bool read(const ConfigValue& table, const std::string& key, T& out)
{
    if (std::optional<T> v = opt<T>(table, key)) {
        out = std::move(*v);
        return true;
    }
    return false;
}

inline uint32_t hex(const ConfigValue& table, const std::string& key, const std::string& field)
{
    return parse_hex(config_find<std::string>(table, key), field);
}

inline std::optional<uint32_t> opt_hex(const ConfigValue& table, const std::string& key, const std::string& field)
{
    if (std::optional<std::string> s = opt<std::string>(table, key)) {
        return parse_hex(*s, field);
    }
    return std::nullopt;
}

// A list of hexadecimal strings, in file order with any repeats.
inline std::vector<uint32_t> hex_list(const ConfigValue& array, const std::string& field)
{
    std::vector<uint32_t> out;
    for (const ConfigValue& item : array.as_array()) {
        out.push_back(parse_hex(config_get<std::string>(item), field));
    }
    return out;
}

inline bool read_hex_list(const ConfigValue& table, const std::string& key, const std::string& field,
                          std::vector<uint32_t>& out)
{
    if (const ConfigValue* v = entry(table, key)) {
        out = hex_list(*v, field);
        return true;
    }
    return false;
}

// The words of the settings that game.toml and settings.toml share, with their codes.
struct ConfigWord {
    const char* text;
    int32_t code;
};
inline constexpr ConfigWord kTextureFilterWords[] = {{"nearest", 0}, {"bilinear", 1}};
inline constexpr ConfigWord kFmvFilterWords[] = {{"nearest", 0}, {"bilinear", 1}, {"sharp", 2}, {"bicubic", 3}};
inline constexpr ConfigWord kRendererWords[] = {{"software", 0}, {"opengl", 1}, {"vulkan", 2}};
inline constexpr ConfigWord kCrtFilterWords[] = {{"raw", 0}, {"crt", 1}, {"composite", 2}, {"trinitron", 3}};
inline constexpr ConfigWord kVsyncWords[] = {
    {"on", 1}, {"vsync", 1}, {"off", 0}, {"immediate", 0}, {"adaptive", -1}};

// The [controller] keys of settings.toml for players 1 to 5.
inline constexpr const char* kDevKeys[5] = {"p1_device", "p2_device", "p3_device", "p4_device", "p5_device"};
inline constexpr const char* kAnalogKeys[5] = {"p1_analog", "p2_analog", "p3_analog", "p4_analog", "p5_analog"};
inline constexpr const char* kModeKeys[5] = {"p1_mode", "p2_mode", "p3_mode", "p4_mode", "p5_mode"};
inline constexpr const char* kDzKeys[5] = {"p1_deadzone", "p2_deadzone", "p3_deadzone", "p4_deadzone",
                                           "p5_deadzone"};

// Exact (case-sensitive) lookup of a word.
template <size_t N>
bool word_code(const ConfigWord (&words)[N], const std::string& text, int32_t* code)
{
    for (const ConfigWord& w : words) {
        if (text == w.text) {
            *code = w.code;
            return true;
        }
    }
    return false;
}

inline std::string lower_ascii(std::string s)
{
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return s;
}

// A path of a configuration file: relative to the project root, absolute as given.
inline std::filesystem::path resolve_path(const std::filesystem::path& root, const std::string& text)
{
    return std::filesystem::absolute(root / text);
}

// Parses TOML text. The TOML library recurses once per level of nested arrays and inline tables,
// so a document nested deeper than any real configuration is refused up front (as a
// toml_nesting_error) instead of exhausting the stack.
struct toml_nesting_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Text that is not valid UTF-8 is refused the same way (as a toml_encoding_error naming the
// offending byte's offset).
struct toml_encoding_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
ConfigValue parse_toml_text(const std::string& text, const std::string& name);

// The TOML library's parse of checked text (throws ConfigSyntaxError); parse_toml_text is the way
// in for everyone else.
ConfigValue parse_toml_document(const std::string& text, const std::string& name);

// The offset of the first byte that does not belong to a valid UTF-8 sequence (no overlong
// forms, surrogates or code points above U+10FFFF); npos when the whole text is valid.
size_t utf8_invalid_offset(std::string_view text);

// Parses a configuration file whose existence the caller has checked. A syntax error becomes
// "TOML syntax error in <path>: <description>" (a named_file_error).
ConfigValue parse_config_file(const std::filesystem::path& path, const std::string& path_text);

// Runs a strict load so that whatever it throws reaches the caller as one std::runtime_error
// naming the file: messages that do not already begin with the path get "<path>: " in front.
template <class F>
auto with_file_context(const std::string& path_text, F&& load) -> decltype(load())
{
    auto named = [&](const char* what) {
        std::string m = what;
        if (m.rfind(path_text, 0) == 0) {
            return m;
        }
        return path_text + ": " + m;
    };
    try {
        return load();
    } catch (const named_file_error& e) {
        throw std::runtime_error(e.what());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(named(e.what()));
    }
}

// The frame of a strict file load: the path made absolute, "<not_found><path>" when nothing is
// there, and every other failure named by with_file_context.
template <class F>
void load_strict_file(const std::filesystem::path& absolute, const char* not_found, F&& load)
{
    const std::string path_text = absolute.string();
    std::error_code ec;
    if (!std::filesystem::exists(absolute, ec) && !ec) {
        throw std::runtime_error(not_found + path_text);
    }
    with_file_context(path_text, [&] { load(path_text); });
}

RuntimeConfig parse_runtime_block(const ConfigValue& document, const std::filesystem::path& project_root);

void read_widescreen_tables(const ConfigValue& document, const std::string& path_text, GameConfig& config);

}  // namespace KestravinV4::config_detail
