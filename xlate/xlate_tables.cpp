// The translation tables: every "*.toml" file of the translations folder, read into one table of
// texts keyed by the hash of their untranslated bytes plus the fixed-address and VRAM rows.
#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>

#include "config/config_value.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"
#include "xlate/text_xlate.h"
#include "xlate/xlate_state.h"

namespace fs = std::filesystem;
using KestravinV4::ConfigValue;

namespace xlate {

// Launch and reload calls settle the language and folder, then rebuild every table under g_mtx
// from the sorted TOML files. Each row passes through a reader that checks it and appends it to
// the table for its kind, with texts keyed by the hash of their source bytes. The pending counters
// and g_apply_armed are set at the end from what was loaded, and the hooks read them without the
// lock to decide whether there is work.
std::mutex g_mtx;
// Also the name of the key looked up in each row, so a new language needs only its own key in the
// tables.
std::string g_lang = "en";
// The translations folder itself, not its parent. While it is empty, a load leaves all tables
// empty and replacement off.
std::string g_dir;
std::atomic<bool> g_capture_on{false};
std::atomic<bool> g_apply_armed{false};

std::unordered_map<uint64_t, TranslationEntry> g_table;
std::vector<GlyphLabel> g_glyph_labels;
std::vector<MsgInplace> g_msg_inplace;
std::vector<VramPatch> g_vram_patches;
std::vector<MsgSep> g_msg_seps;
std::atomic<int32_t> g_glyph_pending{0};
std::atomic<int32_t> g_msg_inplace_pending{0};
std::atomic<int32_t> g_msg_sep_pending{0};
std::atomic<int32_t> g_vram_patch_n{0};

std::atomic<uint64_t> g_calls{0};

// The hook hashes the bytes it reads from RAM with this same function, so any change here must
// keep both sides equal. The product wraps modulo 2^64, and an empty text gives the start value.
uint64_t text_hash(const uint8_t* bytes, size_t len)
{
    uint64_t h = TEXT_HASH_START;
    for (size_t i = 0; i < len; ++i) {
        h = (h ^ bytes[i]) * 0x100000001b3ull;
    }
    return h;
}

std::vector<uint8_t> hex_to_bytes(const std::string& hex)
{
    std::vector<uint8_t> out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const char* pair = hex.data() + i;
        unsigned v = 0;
        const auto [end, ec] = std::from_chars(pair, pair + 2, v, 16);
        // Parsing can stop after one good digit, as in "4G", so the end pointer is checked as well
        // as the error code.
        if (ec != std::errc() || end != pair + 2) {
            return {};
        }
        out.push_back(uint8_t(v));
    }
    return out;
}

std::vector<uint16_t> hex_to_halfwords(const std::string& hex)
{
    const std::vector<uint8_t> bytes = hex_to_bytes(hex);
    if (bytes.empty() || bytes.size() % 2 != 0) {
        return {};
    }
    std::vector<uint16_t> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        // The bytes "3412" become 0x1234.
        out[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    }
    return out;
}

namespace {

// A row whose keys have other types than the format's is skipped whole and named, so a typing
// slip in a table is seen instead of turning into a silently different row.
struct BadRow {
    // Thrown by the Row getters and caught per row in read_kind, which logs it.
    std::string why;
};

// One table row's keys, read with the format's types and defaults.
class Row {
public:
    // Keeps only a reference, so the table must outlive the Row.
    explicit Row(const ConfigValue& t) : t_(t) {}

    bool has(const std::string& key) const { return t_.find(key) != nullptr; }
    std::string str(const std::string& key) const
    {
        const ConfigValue* v = t_.find(key);
        if (v == nullptr) {
            return {};
        }
        if (!v->is_string()) {
            throw BadRow{"\"" + key + "\" is not a string"};
        }
        return v->as_string();
    }
    // The low 32 bits of an integer key.
    uint32_t u32(const std::string& key, uint32_t fallback) const
    {
        const ConfigValue* v = t_.find(key);
        if (v == nullptr) {
            return fallback;
        }
        if (!v->is_integer()) {
            throw BadRow{"\"" + key + "\" is not an integer"};
        }
        // Going through 64 bits keeps addresses such as 0x80010000 intact and turns -1 into
        // 0xFFFFFFFF, which read_vram_patch casts back to -1 and rejects.
        return uint32_t(uint64_t(v->as_integer()));
    }
    // The text of the selected language, else the English one, else nothing.
    std::string lang_text(const std::string& lang) const { return has(lang) ? str(lang) : str("en"); }

private:
    const ConfigValue& t_;
};

// Any unknown word counts as "nul". For table texts the hook then keeps the terminator found in
// RAM, while an in-place message gets a real zero byte.
int term_kind(const std::string& word)
{
    if (word == "ffff" || word == "FFFF") {
        return TERM_FFFF;
    }
    return word == "none" ? TERM_NONE : TERM_NUL;
}

struct LoadCounts {
    size_t entries = 0;
    size_t files = 0;
};

// All keys are read before anything is stored, so a BadRow leaves no half-added row behind. The
// other readers keep to the same order.
void read_entry(const Row& r, LoadCounts& counts)
{
    const std::vector<uint8_t> src = hex_to_bytes(r.str("src_hex"));
    std::string text = r.lang_text(g_lang);
    const int term = term_kind(r.has("term") ? r.str("term") : "nul");
    const uint32_t ram_addr = r.u32("ram_addr", 0);
    if (src.empty() || text.empty()) {
        return;
    }
    if (ram_addr != 0) {
        // Copies the text, and so must come before the move into g_table below.
        g_msg_inplace.push_back({ram_addr, src, text, term, false});
    }
    // A later row with the same source bytes replaces the earlier one, yet both are counted, so
    // the logged entries can exceed the table's size.
    g_table[text_hash(src.data(), src.size())] = {std::move(text), term};
    ++counts.entries;
}

void read_glyph_label(const Row& r, LoadCounts&)
{
    const uint32_t addr = r.u32("addr", 0);
    std::vector<uint8_t> src = hex_to_bytes(r.str("src_hex"));
    std::string text = r.lang_text(g_lang);
    const uint32_t width = r.u32("width", uint32_t(src.size()));
    // A width below the source length could never pass the check in the glyph pass, and the row
    // would stay pending for good.
    if (addr == 0 || src.empty() || text.empty() || width == 0 || width < src.size()) {
        return;
    }
    g_glyph_labels.push_back({addr, width, std::move(src), std::move(text), false});
}

void read_vram_patch(const Row& r, LoadCounts&)
{
    VramPatch p;
    p.x = int32_t(r.u32("x", uint32_t(-1)));
    p.y = int32_t(r.u32("y", uint32_t(-1)));
    p.w = int32_t(r.u32("w", 0));
    p.h = int32_t(r.u32("h", 0));
    p.src = hex_to_halfwords(r.str("src_hex"));
    const std::string own = g_lang + "_hex";
    p.dst = hex_to_halfwords(r.has(own) ? r.str(own) : r.str("en_hex"));
    // The sums are made in 64 bits so that huge values cannot overflow past the check. A patch may
    // touch the edge: x = 1000 with w = 24 gives 1024 and is accepted.
    if (p.x < 0 || p.y < 0 || p.w < 1 || p.h < 1 || int64_t(p.x) + p.w > 1024 || int64_t(p.y) + p.h > 512) {
        return;
    }
    const size_t n = size_t(p.w) * size_t(p.h);
    // Both pictures need exactly one halfword per pixel: a 4 by 2 patch takes 8, which is 32 hex
    // digits each.
    if (p.src.size() != n || p.dst.size() != n) {
        return;
    }
    g_vram_patches.push_back(std::move(p));
}

void read_msg_sep(const Row& r, LoadCounts&)
{
    const uint32_t addr = r.u32("addr", 0);
    if (addr != 0) {
        g_msg_seps.push_back({addr, false});
    }
}

// The rows of one kind in file order. A kind that is not an array of tables, or a row of the wrong
// shape, is skipped with a line naming the file; the other rows still count.
void read_kind(const ConfigValue& doc, const char* kind, const fs::path& file, LoadCounts& counts,
               void (*read_row)(const Row&, LoadCounts&))
{
    const ConfigValue* rows = doc.find(kind);
    if (rows == nullptr) {
        return;
    }
    if (!rows->is_array()) {
        psx_log_line(stderr, "[xlate] ", "skipped \"%s\" in %s: not an array of tables", kind, file.c_str());
        return;
    }
    const std::vector<ConfigValue>& items = rows->as_array();
    for (size_t i = 0; i < items.size(); ++i) {
        // The try sits inside the loop so that a bad row costs only itself. Rows are numbered from
        // 1 in the log.
        try {
            if (!items[i].is_table()) {
                throw BadRow{"not a table"};
            }
            read_row(Row(items[i]), counts);
        } catch (const BadRow& bad) {
            psx_log_line(stderr, "[xlate] ", "skipped %s row %zu in %s: %s", kind, i + 1, file.c_str(),
                         bad.why.c_str());
        }
    }
}

// The table files: regular files (links followed) named "*.toml", in name order so that which of
// two rows for the same text wins does not depend on the file system.
std::vector<fs::path> table_files(const fs::path& dir)
{
    std::vector<fs::path> files;
    std::error_code ec;
    // The error-code forms keep an unreadable folder from throwing; the list then holds whatever
    // was found before the error.
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        std::error_code type_ec;
        if (p.extension() == ".toml" && fs::is_regular_file(p, type_ec)) {
            files.push_back(p);
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

// Rows start again as unpatched. One whose RAM was already rewritten no longer matches its source
// bytes, so it stays pending until the game loads the untranslated bytes again.
void load_tables_locked()
{
    g_table.clear();
    g_glyph_labels.clear();
    g_vram_patches.clear();
    g_msg_inplace.clear();
    g_msg_seps.clear();
    g_glyph_pending = 0;
    g_vram_patch_n = 0;
    g_msg_inplace_pending = 0;
    g_msg_sep_pending = 0;
    // Done before the early return below, so that no captured text stays marked as translated when
    // the folder is missing.
    for (auto& [hash, text] : g_inv) {
        text.xl = false;
    }

    std::error_code ec;
    if (g_dir.empty() || !fs::exists(g_dir, ec)) {
        g_apply_armed = false;
        return;
    }
    // Entries are still read for these languages, which keeps the translated flags of captured
    // texts meaningful, but g_apply_armed stays off and nothing is replaced.
    const bool suppressed = g_lang.empty() || g_lang == "jp" || g_lang == "off";
    LoadCounts counts;
    for (const fs::path& file : table_files(g_dir)) {
        ConfigValue doc;
        try {
            // A file that fails to parse is logged and left out whole, without stopping the
            // others.
            doc = KestravinV4::read_toml_file(file);
        } catch (const std::exception& e) {
            psx_log_line(stderr, "[xlate] ", "skipped: %s", e.what());
            continue;
        }
        read_kind(doc, "entry", file, counts, read_entry);
        if (!suppressed) {
            read_kind(doc, "glyph_label", file, counts, read_glyph_label);
            read_kind(doc, "vram_patch", file, counts, read_vram_patch);
            read_kind(doc, "msg_sep", file, counts, read_msg_sep);
        }
        ++counts.files;
    }
    g_glyph_pending = int32_t(g_glyph_labels.size());
    g_vram_patch_n = int32_t(g_vram_patches.size());
    g_msg_inplace_pending = int32_t(g_msg_inplace.size());
    g_msg_sep_pending = int32_t(g_msg_seps.size());
    for (auto& [hash, text] : g_inv) {
        text.xl = g_table.count(hash) != 0;
    }
    g_apply_armed = !suppressed && (!g_table.empty() || !g_glyph_labels.empty() || !g_vram_patches.empty() ||
                                    !g_msg_inplace.empty() || !g_msg_seps.empty());
    psx_log_line(stderr, "[xlate] ",
                 "loaded %zu entries + %zu glyph-labels + %zu vram-patches + %zu msg-inplace from %zu file(s) in %s "
                 "(lang=%s apply=%s)",
                 counts.entries, g_glyph_labels.size(), g_vram_patches.size(), g_msg_inplace.size(), counts.files,
                 g_dir.c_str(), g_lang.c_str(), g_apply_armed ? "on" : "off");
}

// With the folder cleared, the load only empties the tables and disarms replacement, reading no
// file. The lock is held throughout because dispatch_reset_for_tests clears g_inv without taking
// it.
void text_xlate_reset_for_tests()
{
    std::lock_guard<std::mutex> lock(g_mtx);
    g_lang = "en";
    g_dir.clear();
    g_capture_on = false;
    load_tables_locked();
    g_calls = 0;
    dispatch_reset_for_tests();
}

}  // namespace xlate

using namespace xlate;

namespace {

// PSX_LANG, when it is set to something.
const char* env_language()
{
    const char* v = psx_env_get("PSX_LANG");
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

}  // namespace

// Language and folder must be settled before the load at the end, which uses both.
void text_xlate_init(const char* dir, const char* lang)
{
    std::lock_guard<std::mutex> lock(g_mtx);
    if (const char* env = env_language()) {
        g_lang = env;
    } else if (lang != nullptr && lang[0] != '\0') {
        g_lang = lang;
    }
    if (dir != nullptr && dir[0] != '\0') {
        g_dir = (fs::path(dir) / "translations").string();
    }
    if (const char* cap = psx_env_get("PSX_XLATE_CAPTURE")) {
        // Only the first character counts; anything but 0 or 1 leaves capture as it was.
        if (cap[0] == '0') {
            g_capture_on = false;
        } else if (cap[0] == '1') {
            g_capture_on = true;
        }
    }
    load_tables_locked();
}

void text_xlate_set_language(const char* lang)
{
    const char* env = env_language();
    // With no PSX_LANG, a null argument becomes the empty language, which turns replacement off,
    // unlike in text_xlate_init, where null keeps the current one.
    const std::string candidate = env != nullptr ? env : lang != nullptr ? lang : "";
    std::lock_guard<std::mutex> lock(g_mtx);
    if (candidate != g_lang) {
        g_lang = candidate;
        load_tables_locked();
    }
}
