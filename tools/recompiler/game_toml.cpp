/*
 * Turns a game's TOML configuration into a standalone copy in which the listed path settings are
 * resolved against the project root. The loader supplies that root and the source file's path,
 * while a second read of the same file supplies the plain value tree. Writer walks that tree and
 * appends text to one string, so the order of its appends is the order of the document. The
 * helpers above it decide how keys and floats are spelled and which arrays get table headers.
 */
#include "tools/recompiler/game_toml.h"

#include <cmath>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "config/config_loader.h"
#include "config/config_toml.h"
#include "config/config_value.h"

namespace fs = std::filesystem;
using KestravinV4::ConfigValue;
using KestravinV4::toml_basic_string;

namespace {

using Kind = ConfigValue::Kind;

// Keys whose string values are paths the loader resolves against the project root (arrays: each
// element), by table.
const std::set<std::pair<std::string, std::string>> kPathKeys = {
    {"game", "exe"},          {"game", "rom"},          {"game", "disc"},         {"game", "discs"},
    {"program", "exe"},       {"program", "rom"},       {"program", "disc"},      {"program", "discs"},
    {"recompiler", "seeds"},  {"recompiler", "bios_thunks"}, {"recompiler", "bios_config"},
    {"recompiler", "out_dir"}, {"runtime", "memcard_dir"},
};

// A key with a dot must be quoted, or it would read back as a path of nested keys: out_dir stays
// bare, a.b does not. An empty key is also quoted, since TOML has no bare form for it.
std::string key_text(const std::string& key)
{
    bool bare = !key.empty();
    for (const char c : key) {
        bare = bare && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
    }
    return bare ? key : toml_basic_string(key);
}

// Seventeen significant digits are enough for a double to read back unchanged. A whole number such
// as 2.0 prints as "2", which TOML would take for an integer, so ".0" is added; 1e+20 already has
// an exponent and stays as it is.
std::string float_text(double d)
{
    if (std::isnan(d)) {
        return "nan";
    }
    if (std::isinf(d)) {
        return d < 0 ? "-inf" : "inf";
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    std::string s = buf;
    if (s.find_first_of(".eEn") == std::string::npos) {
        s += ".0";
    }
    return s;
}

// An empty array returns false and is written inline as [], because with no elements there would
// be no header to record the key.
bool is_array_of_tables(const ConfigValue& v)
{
    if (!v.is_array() || v.as_array().empty()) {
        return false;
    }
    for (const ConfigValue& e : v.as_array()) {
        if (!e.is_table()) {
            return false;
        }
    }
    return true;
}

// The output string is never cleared, so one Writer serves one document.
class Writer {
public:
    Writer(const fs::path& root) : root_(root) {}

    std::string document(const ConfigValue& doc)
    {
        table(doc, "", "");
        return out_;
    }

private:
    // `value` of `key` in the top-level table `top` ("" for the document itself).
    std::string inline_value(const ConfigValue& v, const std::string& top, const std::string& key)
    {
        const bool path = kPathKeys.count({top, key}) != 0;
        switch (v.kind()) {
        case Kind::Boolean: return v.as_boolean() ? "true" : "false";
        case Kind::Integer: return std::to_string(v.as_integer());
        case Kind::Floating: return float_text(v.as_floating());
        case Kind::String: {
            const std::string& text = v.as_string();
            return toml_basic_string(path ? KestravinV4::config_detail::resolve_path(root_, text).string() : text);
        }
        case Kind::Array: {
            std::string s = "[";
            // The table name is passed on only for path keys, so each element of discs matches the
            // same entry again and is resolved.
            for (const ConfigValue& e : v.as_array()) {
                s += (s.size() > 1 ? ", " : "") + inline_value(e, path ? top : "", key);
            }
            return s + "]";
        }
        case Kind::Table: {
            std::string s = "{";
            for (size_t i = 0; i < v.keys().size(); ++i) {
                if (v.values()[i].kind() == Kind::DateTime || v.values()[i].kind() == Kind::Empty) {
                    continue;
                }
                s += (s.size() > 1 ? ", " : " ") + key_text(v.keys()[i]) + " = " +
                     inline_value(v.values()[i], "", v.keys()[i]);
            }
            return s + (s.size() > 1 ? " }" : "}");
        }
        default: return "";
        }
    }

    // A table's plain entries, then its sub-tables and arrays of tables under their own headers.
    void table(const ConfigValue& t, const std::string& header, const std::string& top)
    {
        // Plain entries must come before any header: once [game.sub] is written, a following key
        // would belong to that table instead of game.
        for (size_t i = 0; i < t.keys().size(); ++i) {
            const ConfigValue& v = t.values()[i];
            // No reader of game.toml takes a date-time, and the reader keeps no text of one.
            if (v.is_table() || is_array_of_tables(v) || v.kind() == Kind::DateTime || v.kind() == Kind::Empty) {
                continue;
            }
            out_ += key_text(t.keys()[i]) + " = " + inline_value(v, top, t.keys()[i]) + "\n";
        }
        for (size_t i = 0; i < t.keys().size(); ++i) {
            const ConfigValue& v = t.values()[i];
            const std::string name = (header.empty() ? "" : header + ".") + key_text(t.keys()[i]);
            // Only children of the document pass on their name, so disc directly under [game] is
            // resolved, but disc under [game.sub] is copied unchanged.
            const std::string sub_top = header.empty() ? t.keys()[i] : "";
            if (v.is_table()) {
                out_ += "\n[" + name + "]\n";
                table(v, name, sub_top);
            } else if (is_array_of_tables(v)) {
                // Each element is written whole, sub-tables included, before the next header,
                // since TOML attaches [name.sub] to the latest [[name]] element.
                for (const ConfigValue& e : v.as_array()) {
                    out_ += "\n[[" + name + "]]\n";
                    table(e, name, "");
                }
            }
        }
    }

    fs::path root_;
    std::string out_;
};

}  // namespace

fs::path game_toml_executable(const fs::path& game_toml)
{
    return KestravinV4::load_game_config(game_toml).exe_path;
}

std::string bundled_game_toml(const fs::path& game_toml)
{
    const KestravinV4::GameConfig config = KestravinV4::load_game_config(game_toml);
    const ConfigValue doc = KestravinV4::read_toml_file(game_toml);
    std::string from = config.config_path.string();
    for (char& c : from) {
        c = (c == '\n' || c == '\r') ? '?' : c;  // a comment ends at a line break
    }
    return "# Written by the build from " + from + "; edit that file, not this copy.\n" +
           Writer(config.project_root).document(doc);
}
