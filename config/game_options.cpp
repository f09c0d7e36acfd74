/*
 * Carries chosen guest variables from one run to the next. load_game_options turns the TOML
 * declarations into a list. The persistence half keeps its state in file-level arrays:
 * game_options_configure fills them and reads the values file, psx_game_option_store swaps saved
 * values into guest stores, and game_options_save_now writes the current guest values back.
 * Configuring has to come first, because the others work on the first g_count entries and that
 * count starts at 0. Two flags steer the rest: g_have_file enables the swapping, and
 * g_file_refused blocks saving.
 */
#include "config/game_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "config/config_toml.h"
#include "platform/file_io.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_log.h"

namespace KestravinV4 {

using namespace config_detail;

std::vector<GameOption> load_game_options(const std::filesystem::path& path)
{
    std::error_code ec;
    // The error_code form of exists does not throw, so a path that cannot be queried is treated
    // like a missing file.
    if (path.empty() || !std::filesystem::exists(path, ec)) {
        return {};
    }
    const std::string path_text = path.string();
    return with_file_context(path_text, [&] {
        const ConfigValue doc = parse_config_file(path, path_text);
        std::vector<GameOption> options;
        const ConfigValue* list = entry(doc, "option");
        if (!list) {
            return options;
        }
        for (const ConfigValue& e : list->as_array()) {
            GameOption o;
            o.name = config_find<std::string>(e, "name");
            o.addr = hex(e, "addr", fmt::format("game_options [[option]] '{}' addr", o.name));
            const int64_t size = config_find<int64_t>(e, "size");
            // Only these sizes fit the persistence code, which reads an option as one byte or as
            // two.
            if (size != 1 && size != 2) {
                failf("game_options [[option]] '{}' size must be 1 or 2: {}", o.name, size);
            }
            o.size = int32_t(size);
            if (std::optional<uint32_t> pc = opt_hex(e, "init_store_pc", fmt::format("game_options '{}' init_store_pc", o.name))) {
                o.init_store_pc = *pc;
            }
            // The range depends on max: alone it gives 0 to max, and a min without a max is
            // ignored. A negative max therefore needs an explicit min, or it is refused as below
            // 0.
            if (std::optional<int64_t> max = opt<int64_t>(e, "max")) {
                o.max = *max;
                o.min = opt<int64_t>(e, "min").value_or(0);
                if (o.max < o.min) {
                    failf("game_options '{}' max ({}) < min ({})", o.name, o.max, o.min);
                }
                o.has_range = true;
            }
            options.push_back(std::move(o));
        }
        return options;
    });
}

}  // namespace KestravinV4

namespace {

constexpr int kMaxOptions = 32;
constexpr size_t kMaxName = 31;

int g_count = 0;
uint32_t g_addr[kMaxOptions];
int g_size[kMaxOptions];
std::string g_name[kMaxOptions];
int32_t g_vmin[kMaxOptions];
int32_t g_vmax[kMaxOptions];
uint32_t g_loaded[kMaxOptions];
bool g_loaded_valid[kMaxOptions];
std::string g_path;
// Set only when at least one saved value was accepted, not merely because the file exists.
bool g_have_file = false;
// The values file exists but was not taken (unreadable, or of a newer format): it is the user's
// and is never written over.
bool g_file_refused = false;
int g_dbg_fopen = 0;
int g_dbg_matched = 0;
int g_dbg_rejected = 0;
int g_dbg_ver_bad = 0;

// Puts the low byte first, so bytes 0x34 and 0x12 give 0x1234. The result is never sign-extended:
// a halfword of 0xFFFF reads as 65535.
uint32_t current_value(int i)
{
    uint32_t v = psx_read_byte(g_addr[i]);
    if (g_size[i] == 2) {
        v |= uint32_t(psx_read_byte(g_addr[i] + 1)) << 8;
    }
    return v;
}

// "key=number" with the number in any C base; the key is taken as written.
void read_values_file()
{
    std::string text;
    std::string why;
    const FileReadResult read = file_io_read_regular(g_path, FILE_IO_TEXT_MAX_BYTES, text, &why);
    // A missing file is the normal first run. It leaves g_file_refused false, so a later save may
    // create the file.
    if (read == FileReadResult::NotFound) {
        return;
    }
    if (read != FileReadResult::Ok) {
        g_file_refused = true;
        psx_log_err("game options file %s cannot be read (%s); its values are not used and it will not be "
                    "overwritten",
                    g_path.c_str(), why.c_str());
        return;
    }
    g_dbg_fopen = 1;
    std::istringstream in(text);
    int matched = 0;
    std::string line;
    // Lines are read whole, however long, so a long line never splits into pieces that look
    // like lines of their own.
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '\r' || line[0] == '#') {
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, eq);
        // Base 0 lets the prefix decide: "10" is 10, "0x10" is 16 and "010" is 8. Parsing stops at
        // the first character that does not fit, such as a trailing carriage return, and text
        // without digits gives 0.
        const long long value = std::strtoll(line.c_str() + eq + 1, nullptr, 0);
        if (key == "format_version") {
            if (value > 1) {
                g_dbg_ver_bad = 1;
                g_file_refused = true;
                psx_log_err("game options file %s has format version %lld, newer than this build reads; its "
                            "values are not used and it will not be overwritten",
                            g_path.c_str(), value);
                // Leaves before g_have_file is set, so values matched on earlier lines are not
                // used either.
                return;
            }
            continue;
        }
        for (int i = 0; i < g_count; ++i) {
            if (g_name[i] == key) {
                // A value out of range leaves the option as it was. When a key is repeated, the
                // last accepted line wins.
                if (value >= g_vmin[i] && value <= g_vmax[i]) {
                    g_loaded[i] = uint32_t(value);
                    g_loaded_valid[i] = true;
                    ++matched;
                } else {
                    ++g_dbg_rejected;
                }
                break;
            }
        }
    }
    g_dbg_matched = matched;
    g_have_file = matched > 0;
}

std::string json_escaped(const std::string& s)
{
    std::string out;
    // Unsigned characters keep bytes from 0x80 up, as in UTF-8 text, from comparing as negative
    // and being escaped as control characters.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace

void game_options_configure(const char* values_path, const uint32_t* addrs, const uint8_t* sizes,
                            const char* const* names, const int32_t* mins, const int32_t* maxs, int count)
{
    // Clearing the count first means that a call without a path or options disarms whatever was
    // armed before.
    g_count = 0;
    if (!values_path || count <= 0) {
        return;
    }
    const int n = count < kMaxOptions ? count : kMaxOptions;
    g_path = values_path;
    for (int i = 0; i < n; ++i) {
        g_addr[i] = addrs[i];
        g_size[i] = sizes[i] == 2 ? 2 : 1;
        const char* name = (names && names[i]) ? names[i] : "f";
        // The shortened name is the key that is both saved and matched, so names need to differ
        // within their first 31 characters.
        g_name[i] = std::string(name).substr(0, kMaxName);
        g_vmin[i] = mins ? mins[i] : INT32_MIN;
        g_vmax[i] = maxs ? maxs[i] : INT32_MAX;
        g_loaded[i] = 0;
        g_loaded_valid[i] = false;
    }
    g_have_file = false;
    g_file_refused = false;
    g_dbg_fopen = g_dbg_matched = g_dbg_rejected = g_dbg_ver_bad = 0;
    // Must precede the read, which matches keys only against the first g_count names.
    g_count = n;
    read_values_file();
}

void game_options_save_now()
{
    if (g_count == 0 || g_file_refused) {
        return;
    }
    uint32_t values[kMaxOptions];
    bool any_set = false;
    for (int i = 0; i < g_count; ++i) {
        values[i] = current_value(i);
        any_set = any_set || values[i] != 0;
    }
    // All zeros with nothing loaded writes no file. Once a value has been loaded, zeros are saved
    // like other values.
    if (!any_set && !g_have_file) {
        return;
    }
    // The text is built from scratch, so comments and unknown keys in the old file are not carried
    // over.
    std::string text = "# Persistent game options (issue #5). Written by the runtime on exit.\n";
    text += fmt::format("format_version={}\n", 1);
    for (int i = 0; i < g_count; ++i) {
        text += fmt::format("{}={}\n", g_name[i], values[i]);
    }
    int err = 0;
    if (!file_io_write_atomic(g_path, text, &err)) {
        psx_log_err("game options not saved: cannot write %s: %s", g_path.c_str(), std::strerror(err));
    }
}

uint32_t psx_game_option_store(uint32_t addr, uint32_t value)
{
    if (!g_have_file) {
        return value;
    }
    for (int i = 0; i < g_count; ++i) {
        // The XOR leaves only the differing bits, and the mask ignores the segment: 0x80010000
        // matches 0xA0010000. Only an option's first byte matches, and the saved value is returned
        // on each matching call, not just the first.
        if (((g_addr[i] ^ addr) & 0x1FFFFFFFu) == 0) {
            return g_loaded_valid[i] ? g_loaded[i] : value;
        }
    }
    return value;
}

size_t game_options_debug_json(char* buffer, size_t size)
{
    if (!buffer || size == 0) {
        return 0;
    }
    std::string path = g_path;
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    std::string text = fmt::format("{{\"count\":{},\"have_file\":{},\"fopen\":{},\"matched\":{},\"rejected\":{},"
                                   "\"version_rejected\":{},\"format_version\":{},\"path\":\"{}\",\"fields\":[",
                                   g_count, g_have_file ? 1 : 0, g_dbg_fopen, g_dbg_matched, g_dbg_rejected,
                                   g_dbg_ver_bad, 1, json_escaped(path));
    const char* tail = "]}";
    for (int i = 0; i < g_count; ++i) {
        const std::string field = fmt::format(
            "{}{{\"name\":\"{}\",\"addr\":\"0x{:08X}\",\"size\":{},\"min\":{},\"max\":{},\"loaded\":{},\"valid\":{},"
            "\"cur\":{}}}",
            i ? "," : "", json_escaped(g_name[i]), g_addr[i], g_size[i], g_vmin[i], g_vmax[i], g_loaded[i],
            g_loaded_valid[i] ? 1 : 0, current_value(i));
        // Whole fields only, and always room for the closing brackets and the terminator.
        if (text.size() + field.size() + std::strlen(tail) >= size) {
            break;
        }
        text += field;
    }
    text += tail;
    // The head is added without a size check, so this limit keeps the copy inside a very small
    // buffer, where the text is simply cut.
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return n;
}
