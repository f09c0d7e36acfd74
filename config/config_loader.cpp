// game.toml: the game's identity, executable, discs, netplay expectations and recompiler
// settings, read strictly. The runtime and widescreen tables have their own files.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/config_recompiler.h"
#include "config/config_toml.h"
#include "config/ps1_exe_parser.h"
#include "platform/file_io.h"

namespace KestravinV4 {

using namespace config_detail;
namespace fs = std::filesystem;

namespace config_detail {

namespace {

// Turns a game's TOML file into a GameConfig and supplies the checked TOML reading that BIOS
// profiles use too. parse_config_file reads the file and passes the text to parse_toml_text, which
// tests encoding and nesting before the parser runs. load_game_config drives a GameLoader, whose
// load method calls the section readers in turn on one shared GameConfig. Their order matters: the
// project root precedes the paths resolved against it, and exe_path precedes addresses, which may
// open that file.
constexpr int kMaxTomlNesting = 128;

// Deepest bracket nesting outside strings and comments.
bool toml_nesting_exceeds(const std::string& t, int limit)
{
    // One counter serves both kinds of bracket. Table headers count as well: [[x]] goes up to 2
    // and back to 0.
    int depth = 0;
    size_t i = 0;
    // Tests at the current i, captured by reference. compare shortens its range at the end of the
    // text, so a prefix cut off there does not match; i itself must not lie beyond the end, which
    // the loops check first.
    auto starts = [&](const char* s) { return t.compare(i, std::strlen(s), s) == 0; };
    while (i < t.size()) {
        const char c = t[i];
        if (c == '#') {
            while (i < t.size() && t[i] != '\n') {
                ++i;
            }
        } else if (c == '"' || c == '\'') {
            const bool basic = c == '"';
            // Three quotes must be recognised before one, or the opening of a multi-line string
            // would pass for an empty string followed by another quote.
            const bool multiline = starts(basic ? "\"\"\"" : "'''");
            i += multiline ? 3 : 1;
            while (i < t.size()) {
                // Only double-quoted strings have escapes. Skipping two characters keeps \" from
                // ending the string, while in single quotes a backslash is plain text and 'C:\'
                // ends at its last quote.
                if (basic && t[i] == '\\') {
                    i += 2;
                    continue;
                }
                // A single-line string also stops at a line break, so a missing closing quote
                // hides brackets only to the end of its line.
                if (multiline ? starts(basic ? "\"\"\"" : "'''") : (t[i] == c || t[i] == '\n')) {
                    break;
                }
                ++i;
            }
            // Steps over the closing quotes. In an unterminated string this takes i past the end,
            // which the outer loop condition handles. The continue skips the shared increment, as
            // i already stands on the next character.
            i += multiline ? 3 : 1;
            continue;
        } else if (c == '[' || c == '{') {
            // With a limit of 128, the 128th open bracket still passes and the 129th ends the
            // scan.
            if (++depth > limit) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Reached only above 0. Counting stray closing brackets would take depth negative and
            // let that many extra levels through later.
            --depth;
        }
        ++i;
    }
    return false;
}

}  // namespace

// The lead byte decides the length and the range of the bytes after it. The result is the offset
// of the lead byte, not of the byte that breaks the sequence: 61 C3 28 gives 1. Valid text, the
// empty text included, gives npos.
size_t utf8_invalid_offset(std::string_view t)
{
    // Plain char may be signed, and then bytes from 0x80 up would compare as negative numbers.
    const auto* b = reinterpret_cast<const unsigned char*>(t.data());
    const size_t n = t.size();
    // The bounds test comes first, so a sequence cut off by the end of the text counts as invalid
    // and nothing past it is read.
    auto cont = [&](size_t at, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return at < n && b[at] >= lo && b[at] <= hi;
    };
    size_t i = 0;
    while (i < n) {
        const unsigned char c = b[i];
        // 0 means invalid. Bytes 0x80 to 0xC1 and 0xF5 to 0xFF match no branch below and keep it,
        // since none of them can start a character.
        size_t len = 0;
        if (c < 0x80) {
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = cont(i + 1) ? 2 : 0;
        } else if (c >= 0xE0 && c <= 0xEF) {
            // No overlong forms below U+0800 and no UTF-16 surrogates.
            const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
            const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
            len = (cont(i + 1, lo, hi) && cont(i + 2)) ? 3 : 0;
        } else if (c >= 0xF0 && c <= 0xF4) {
            // Nothing overlong and nothing above U+10FFFF.
            const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
            const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
            len = (cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3)) ? 4 : 0;
        }
        if (len == 0) {
            return i;
        }
        i += len;
    }
    return std::string_view::npos;
}

ConfigValue parse_toml_text(const std::string& text, const std::string& name)
{
    // The TOML library reads past the end of its buffer on some invalid UTF-8 inside strings, so
    // the encoding is checked before it sees the text.
    if (const size_t at = utf8_invalid_offset(text); at != std::string_view::npos) {
        throw toml_encoding_error(
            fmt::format("invalid UTF-8 byte 0x{:02X} at byte offset {}", static_cast<unsigned char>(text[at]), at));
    }
    // Counted on the raw text, so the limit takes effect before the parser has to descend into the
    // input.
    if (toml_nesting_exceeds(text, kMaxTomlNesting)) {
        throw toml_nesting_error(fmt::format("arrays or inline tables nested deeper than {} levels", kMaxTomlNesting));
    }
    return parse_toml_document(text, name);
}

// path is what gets opened; path_text serves only for messages.
ConfigValue parse_config_file(const fs::path& path, const std::string& path_text)
{
    std::string text;
    std::string why;
    if (file_io_read_regular(path, FILE_IO_TEXT_MAX_BYTES, text, &why) != FileReadResult::Ok) {
        fail(fmt::format("cannot open file: {}", why));
    }
    // The three kinds differ in type, but to the reader of the message each is a syntax error in a
    // named file. Other exceptions pass through unchanged.
    try {
        return parse_toml_text(text, path_text);
    } catch (const ConfigSyntaxError& e) {
        throw named_file_error(fmt::format("TOML syntax error in {}: {}", path_text, e.what()));
    } catch (const toml_nesting_error& e) {
        throw named_file_error(fmt::format("TOML syntax error in {}: {}", path_text, e.what()));
    } catch (const toml_encoding_error& e) {
        throw named_file_error(fmt::format("TOML syntax error in {}: {}", path_text, e.what()));
    }
}

}  // namespace config_detail

namespace {

// Keeps order and duplicates. Lowering makes fingerprints written in either case come out the
// same.
std::vector<std::string> lowered_strings(const ConfigValue& array)
{
    std::vector<std::string> out;
    for (const ConfigValue& item : array.as_array()) {
        out.push_back(lower_ascii(config_get<std::string>(item)));
    }
    return out;
}

// The methods pass results to one another through c, so a later one may rely on fields an earlier
// one has set. The object owns neither reference and lives for one expression in load_game_config.
struct GameLoader {
    GameConfig& c;
    const std::string& path;   // config_path as text

    // Adds the file's path to the message, which the direct calls of fail and failf below do not
    // do themselves. It never returns.
    template <class... Args>
    [[noreturn]] void refuse(fmt::format_string<Args...> format, Args&&... args) const
    {
        fail(path + ": " + fmt::format(format, std::forward<Args>(args)...));
    }

    // For each of the four values a key in the file wins over the EXE header. load_address and
    // text_size must come from one of the two, while entry_pc and stack_base have a further
    // fallback.
    void addresses(const ConfigValue& game)
    {
        // With all four keys present the executable is not opened, so it need not exist for the
        // configuration to load.
        const bool all_given = game.contains("load_address") && game.contains("entry_pc") &&
                               game.contains("text_size") && game.contains("stack_base");
        std::optional<Kestravin::PS1Executable> exe;
        std::string unreadable;   // an unreadable header only matters when a key is missing too
        if (!all_given) {
            exe = Kestravin::PS1ExeParser::parse_file(c.exe_path, unreadable);
        }
        // Null both when the header was not needed and when it could not be read. no_header is
        // reached only in the second case, because it takes a missing key to get there, so
        // unreadable belongs to a real attempt.
        const Kestravin::PS1ExeHeader* h = exe ? &exe->header : nullptr;
        // A mistyped exe path is the usual cause, so the message names the path that was tried.
        auto no_header = [&](const char* key) {
            // exists sets ec before the right side of || looks at it. If the query itself fails,
            // the file cannot be called missing, and the parser's reason is given instead.
            std::error_code ec;
            const std::string why = fs::exists(c.exe_path, ec) || ec
                                        ? fmt::format("{}: {}", c.exe_path.string(), unreadable)
                                        : fmt::format("the executable {} does not exist", c.exe_path.string());
            fail(fmt::format("game.toml: missing '{}' in [game] and could not auto-detect from EXE header ({})", key,
                             why));
        };

        if (std::optional<uint32_t> v = opt_hex(game, "load_address", "game.load_address")) {
            c.load_address = *v;
        } else if (h) {
            c.load_address = h->t_addr;
        } else {
            no_header("load_address");
        }
        if (std::optional<uint32_t> v = opt_hex(game, "entry_pc", "game.entry_pc")) {
            c.entry_pc = *v;
        } else {
            // Has to follow the load_address step, because without a header that value becomes the
            // entry point.
            c.entry_pc = h ? h->pc0 : c.load_address;
        }
        if (std::optional<uint32_t> v = opt_hex(game, "text_size", "game.text_size")) {
            c.text_size = *v;
        } else if (h) {
            // Rounds the header's size up to a multiple of 4096: 0x1234 becomes 0x2000, and 0x1000
            // stays. A text_size from the file is taken as written.
            c.text_size = uint32_t((uint64_t(h->t_size) + 0xFFF) & ~uint64_t(0xFFF));
        } else {
            no_header("text_size");
        }
        if (std::optional<uint32_t> v = opt_hex(game, "stack_base", "game.stack_base")) {
            c.stack_base = *v;
        } else {
            // A 0 in the header means that it names no stack. The default lies 16 bytes below the
            // end of the console's 2 MB of RAM as seen from 0x80000000.
            c.stack_base = (h && h->reserved[0] != 0) ? h->reserved[0] : 0x801FFFF0u;
        }
    }

    void discs(const ConfigValue& game)
    {
        // The single 'disc' is looked at only when there is no 'discs' list.
        if (const ConfigValue* list = entry(game, "discs")) {
            for (const ConfigValue& d : list->as_array()) {
                c.discs.push_back(resolve_path(c.project_root, config_get<std::string>(d)));
            }
        } else if (std::optional<std::string> one = opt<std::string>(game, "disc")) {
            c.discs.push_back(resolve_path(c.project_root, *one));
        }
        read(game, "disc_serials", c.disc_serials);
        if (std::optional<uint32_t> crc = opt_hex(game, "disc_crc", "game.disc_crc")) {
            // 0 is a possible CRC, so a separate flag records that one was given.
            c.disc_crc = *crc;
            c.has_disc_crc = true;
        }
        if (std::optional<std::string> sha = opt<std::string>(game, "disc_sha1")) {
            c.disc_sha1 = lower_ascii(*sha);
        }
    }

    void netplay(const ConfigValue& np)
    {
        read(np, "require_cue", c.require_cue);
        if (std::optional<int64_t> v = opt<int64_t>(np, "required_tracks")) {
            c.required_tracks = int32_t(uint32_t(*v));
        }
        if (std::optional<int64_t> v = opt<int64_t>(np, "required_leadout_lba")) {
            // The flag lets a given 0 be told from a missing key; required_tracks has no such
            // flag.
            c.required_leadout_lba = int32_t(uint32_t(*v));
            c.has_required_leadout_lba = true;
        }
        if (std::optional<std::string> s = opt<std::string>(np, "required_disc_fp")) {
            c.required_disc_fp = lower_ascii(*s);
        }
        if (const ConfigValue* fps = entry(np, "required_disc_fps")) {
            c.required_disc_fps = lowered_strings(*fps);
        }
        if (std::optional<std::string> s = opt<std::string>(np, "local_viewport")) {
            c.local_viewport = lower_ascii(*s);
            // The value is already lowered, so "Vertical_Split" is accepted. An empty one passes
            // too and counts as not set in the aspect check below.
            if (!c.local_viewport.empty() && c.local_viewport != "vertical_split") {
                failf("[netplay] local_viewport must be \"vertical_split\", got '{}'", c.local_viewport);
            }
        }
        if (std::optional<std::string> s = opt<std::string>(np, "local_viewport_aspect")) {
            c.local_viewport_aspect = lower_ascii(*s);
            const std::string& a = c.local_viewport_aspect;
            if (!a.empty()) {
                if (a != "16:9" && a != "21:9" && a != "adaptive") {
                    failf("[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", or \"adaptive\", got '{}'", a);
                }
                // Relies on local_viewport having been read above, so the two keys cannot change
                // places.
                if (c.local_viewport.empty()) {
                    fail("[netplay] local_viewport_aspect requires local_viewport");
                }
            }
        }
    }

    void recompiler(const ConfigValue& doc, const std::string& raw_exe)
    {
        const ConfigValue* rc = &recompiler_with_seeds(doc, path, c.project_root, c.seeds);
        if (std::optional<std::string> s = opt<std::string>(*rc, "bios_thunks")) {
            c.bios_thunks = resolve_path(c.project_root, *s);
        }
        if (std::optional<std::string> s = opt<std::string>(*rc, "bios_config")) {
            c.bios_config = resolve_path(c.project_root, *s);
        }
        std::string out_dir = "generated";
        read(*rc, "out_dir", out_dir);
        c.out_dir = resolve_path(c.project_root, out_dir);
        read(*rc, "strict", c.strict);
        c.discovery = read_recompiler_discovery(*rc, path);
        // raw_exe is the path as written in the file, so the stem does not depend on where the
        // project lies.
        if (!read(*rc, "out_stem", c.out_stem)) {
            c.out_stem = derive_out_stem(fs::path(raw_exe).filename().string());
        }
        c.patches = read_recompiler_patches(*rc, path);
    }

    void recompiler_lists(const ConfigValue& doc)
    {
        const ConfigValue& rc = doc.at("recompiler");
        read_hex_list(rc, "mod_function_entry_funcs", "recompiler.mod_function_entry_funcs",
                      c.mod_function_entry_funcs);
        read_hex_list(rc, "hot_funcs", "recompiler.hot_funcs", c.hot_funcs);
        read(rc, "load_charge_batch", c.load_charge_batch);
        read_hex_list(rc, "load_charge_batch_funcs", "recompiler.load_charge_batch_funcs",
                      c.load_charge_batch_funcs);
        // Must come after hot_funcs is read. The overlay hash covers load_charge_batch_funcs but
        // not hot_funcs, so a change to the hot functions reaches it only through this copy, and
        // the copy must be made before hashing.
        if (c.load_charge_batch && c.load_charge_batch_funcs.empty()) {
            c.load_charge_batch_funcs = c.hot_funcs;
        }
    }

    void load_accel(const ConfigValue& doc)
    {
        const ConfigValue* la = entry(doc, "load_accel");
        const ConfigValue* vq = la ? entry(*la, "vsync_query") : nullptr;
        if (!vq) {
            return;
        }
        // One table drives both the presence count and the reading, so a key cannot be counted
        // without being read.
        const std::pair<const char*, uint32_t*> keys[] = {
            {"func", &c.vsync_query_func},
            {"counter_addr", &c.vsync_query_counter_addr},
            {"gpustat_ptr_addr", &c.vsync_query_gpustat_ptr_addr},
            {"timer1_ptr_addr", &c.vsync_query_timer1_ptr_addr},
            {"timer1_cache_addr", &c.vsync_query_timer1_cache_addr},
        };
        int present = 0;
        for (auto [key, out] : keys) {
            present += vq->contains(key) ? 1 : 0;
        }
        // With none of the five addresses the method ends here, and site lists given on their own
        // are not read.
        if (present == 0) {
            return;
        }
        // Some but not all of the addresses is an error. The 5 is the number of entries in keys
        // and must change with it.
        if (present != 5) {
            refuse("[load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
                   "timer1_cache_addr must be set together");
        }
        for (auto [key, out] : keys) {
            *out = hex(*vq, key, fmt::format("load_accel.vsync_query.{}", key));
        }
        // No limit is applied here; VSYNC_QUERY_HLE_SITES_MAX comes into play when the sites are
        // registered.
        read_hex_list(*vq, "event_horizon_sites", "load_accel.vsync_query.event_horizon_sites",
                      c.event_horizon_sites);
        read_hex_list(*vq, "event_horizon_extra_sites", "load_accel.vsync_query.event_horizon_extra_sites",
                      c.event_horizon_extra_sites);
        read(*vq, "event_horizon_any", c.event_horizon_any);
    }

    void load()
    {
        c.project_root = find_project_root(c.config_path);
        const ConfigValue doc = parse_config_file(c.config_path, path);

        // [game] is preferred and [program] is the fallback, the reverse of the order for BIOS
        // profiles. 'exe' and 'rom' below are reversed in the same way.
        const ConfigValue* game = entry(doc, "game");
        if (!game) {
            game = entry(doc, "program");
        }
        if (!game) {
            refuse("missing [game] (or [program]) block");
        }
        c.name = config_find<std::string>(*game, "name");
        read(*game, "id", c.id);
        read(*game, "region", c.region);
        if (std::optional<int64_t> players = opt<int64_t>(*game, "players")) {
            c.players = int32_t(uint32_t(*players));
        }
        std::optional<std::string> raw_exe = opt<std::string>(*game, "exe");
        if (!raw_exe) {
            raw_exe = opt<std::string>(*game, "rom");
        }
        if (!raw_exe) {
            refuse("[game] missing 'exe' or 'rom' field");
        }
        c.exe_path = resolve_path(c.project_root, *raw_exe);
        addresses(*game);
        discs(*game);
        if (const ConfigValue* np = entry(doc, "netplay")) {
            netplay(*np);
        }
        recompiler(doc, *raw_exe);
        if (const ConfigValue* video = entry(doc, "video")) {
            read(*video, "offer_vulkan", c.offer_vulkan);
        }
        if (const ConfigValue* shards = entry(doc, "data_shards")) {
            read_hex_list(*shards, "funcs", "data_shards.funcs", c.data_shards_funcs);
        }
        // Runs after recompiler, which has already fetched the table that doc.at takes for granted
        // here.
        recompiler_lists(doc);
        load_accel(doc);
        read_widescreen_tables(doc, path, c);
        c.runtime = parse_runtime_block(doc, c.project_root);
    }
};

}  // namespace

// config is a local that the callback fills through a reference, so the caller receives it only
// after load_strict_file has returned normally.
GameConfig load_game_config(const fs::path& path)
{
    GameConfig config;
    config.config_path = fs::absolute(path);
    load_strict_file(config.config_path, "game config not found: ",
                     [&](const std::string& path_text) { GameLoader{config, path_text}.load(); });
    return config;
}

}  // namespace KestravinV4
