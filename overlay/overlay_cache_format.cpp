/*
 * Builds the folder and file names of the compiled-overlay cache and reads what lies beside each
 * library. A game id and a configuration hash become a toolchain folder; library names must pass a
 * shape test before their hexadecimal groups are read, and side files are found by swapping the
 * ending. Manifest text runs line by line through parse_manifest_text, where a function line opens
 * a record, later range lines extend it, and manifest_final_checks judges the whole set. A
 * malformed record line refuses the entire manifest, and records and filled outputs are handed
 * over only on success.
 */
#include "overlay/overlay_cache_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "overlay/overlay_host_abi.h"
#include "overlay/overlay_path_canon.h"
#include "platform/file_io.h"
#include "runtime/recompiled/boot_state.h"

namespace {

// Cached library code only fits the code generator that wrote it: the tag carries the same
// version and hash as this build's boot-state images.
constexpr uint32_t CACHE_FLAGS = 0;

constexpr uint32_t RAM_BYTES = 0x200000u;
// Drops the top three address bits, so 0x80010000 and 0xA0010000 both become 0x00010000.
constexpr uint32_t PHYS_MASK = 0x1FFFFFFFu;
constexpr uint32_t KSEG0_BASE = 0x80000000u;

// Manifest line limits: longer lines, or record text past 128 characters, make a manifest
// invalid whatever the line holds.
constexpr size_t LINE_KEPT_MAX = 158;
constexpr size_t LINE_TEXT_MAX = 128;

constexpr std::string_view PROVENANCE_HOSTED = "# kestravin overlay provenance hosted-v1";
constexpr std::string_view PROVENANCE_ORPHAN = "# kestravin overlay provenance orphan-v1";
// Up to and including the blank after "provenance": a line starting so claims to be one.
constexpr size_t PROVENANCE_PREFIX = 31;

constexpr size_t MANIFEST_FIRST_CAPACITY = 1024;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Newline is missing because lines are already split at it; '\r' counts, so lines ending in "\r\n"
// parse too.
bool is_blank(char c)
{
    return c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

// Sets no limit on length: callers pass groups of eight digits, which just fill 32 bits. A null
// value pointer means the digits are only checked.
bool parse_hex_group(std::string_view text, uint32_t* value)
{
    uint32_t v = 0;
    for (char c : text) {
        const int d = hex_digit(c);
        if (d < 0) {
            return false;
        }
        v = v << 4 | uint32_t(d);
    }
    if (value) {
        *value = v;
    }
    return true;
}

// The id as readable text: bytes outside printable ASCII as \xNN.
std::string printable(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// One hexadecimal field of 1..max_digits digits after blanks, ended by a blank or the line's end.
bool read_hex_field(std::string_view line, size_t& at, int max_digits, uint64_t& out)
{
    while (at < line.size() && is_blank(line[at])) {
        ++at;
    }
    int digits = 0;
    uint64_t v = 0;
    while (at < line.size() && hex_digit(line[at]) >= 0) {
        // Leading zeros count as digits, so the limit is on written length and the shift below
        // cannot lose bits: 16 digits fill the 64-bit value exactly.
        if (++digits > max_digits) {
            return false;
        }
        v = v << 4 | uint64_t(hex_digit(line[at]));
        ++at;
    }
    // Rejects a missing field and one that runs into other text, such as "12G4". On success the
    // position stays just behind the last digit, where the next field starts.
    if (digits == 0 || (at < line.size() && !is_blank(line[at]))) {
        return false;
    }
    out = v;
    return true;
}

bool only_blanks_from(std::string_view line, size_t at)
{
    for (; at < line.size(); ++at) {
        if (!is_blank(line[at])) {
            return false;
        }
    }
    return true;
}

// Provenance of one line: 0 when it is no provenance line, else 1, 2 or -1.
int provenance_of_line(std::string_view line)
{
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    // The prefix must begin in the first column. A line that has it but matches neither full text
    // is unusable (-1), not an ordinary comment.
    if (line.size() < PROVENANCE_PREFIX || line.substr(0, PROVENANCE_PREFIX) != PROVENANCE_HOSTED.substr(0, PROVENANCE_PREFIX)) {
        return 0;
    }
    if (line == PROVENANCE_HOSTED) return 1;
    if (line == PROVENANCE_ORPHAN) return 2;
    return -1;
}

// Range start and end on the 29-bit bus, in 64 bits so a huge length cannot wrap.
uint64_t masked_start(const OverlayManifestEntry& r, int i)
{
    return r.range_start[i] & PHYS_MASK;
}

// Runs once all lines are read, since ranges follow their function line. The full structural test
// is applied to the last record; each record needs ranges within RAM, its entry inside one of
// them, and an entry no other record has.
bool manifest_final_checks(const OverlayManifestEntry* records, int n)
{
    if (n == 0 || !man_structurally_valid(&records[n - 1])) {
        return false;
    }
    std::vector<uint32_t> entries;
    entries.reserve(size_t(n));
    for (int k = 0; k < n; ++k) {
        const OverlayManifestEntry& r = records[k];
        if (r.range_count < 1) {
            return false;
        }
        const uint64_t entry = r.entry & PHYS_MASK;
        bool entry_inside = false;
        for (int i = 0; i < r.range_count; ++i) {
            const uint64_t start = masked_start(r, i);
            // With start 0x1FF000 and length 0xFFFFF000 the sum is 0x1001FE000 and fails the test
            // below; in 32 bits it would wrap to 0x1FE000 and pass.
            const uint64_t end = start + r.range_length[i];
            if (start >= RAM_BYTES || end > RAM_BYTES) {
                return false;
            }
            entry_inside |= entry >= start && entry < end;
        }
        if (!entry_inside) {
            return false;
        }
        entries.push_back(uint32_t(entry));
    }
    // Sorting brings equal entries next to each other, so one pass finds a duplicate. The record
    // array itself keeps its file order.
    std::sort(entries.begin(), entries.end());
    return std::adjacent_find(entries.begin(), entries.end()) == entries.end();
}

void clear_outputs(int* count, uint64_t* pair_id, int* has_pair, int* provenance)
{
    if (count) *count = 0;
    if (pair_id) *pair_id = 0;
    if (has_pair) *has_pair = 0;
    if (provenance) *provenance = 0;
}

}  // namespace

const char* overlay_loader_arch_abi()
{
    return OVERLAY_ARCH_TAG;
}

std::string overlay_cache_tag(uint32_t config_hash)
{
    // Large enough for any int version: with flags 0 the text is at most 36 characters.
    char tag[64];
    std::snprintf(tag, sizeof tag, "cg%d_%08x_gc%08x_f%u", int(PSX_CODEGEN_VERSION), unsigned(PSX_CODEGEN_HASH),
                  unsigned(config_hash), unsigned(CACHE_FLAGS));
    return tag;
}

bool overlay_cache_game_id_ok(std::string_view game_id, std::string* why)
{
    const char* reason = nullptr;
    std::string detail;
    if (game_id.empty()) {
        if (why) {
            *why = "overlay cache: the game id is empty, so it cannot name a cache folder";
        }
        return false;
    }
    // These three cases come before the byte loop to give a clearer reason. "." and ".." must be
    // caught here, because the loop accepts dots and either would lead to a different folder than
    // one named after the game.
    if (game_id == ".") {
        reason = "it is \".\"";
    } else if (game_id.find('/') != std::string_view::npos) {
        reason = "it contains '/'";
    } else if (game_id.find("..") != std::string_view::npos) {
        reason = "it contains \"..\"";
    } else {
        for (unsigned char c : game_id) {
            const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '_' || c == '.';
            if (!allowed) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "0x%02X", c);
                detail = std::string("it contains the byte ") + hex +
                         "; only letters, digits, '-', '_' and '.' are allowed";
                // Points into detail, which is declared outside the loop so that the text still
                // exists when the message is built.
                reason = detail.c_str();
                break;
            }
        }
    }
    if (reason == nullptr) {
        return true;
    }
    if (why) {
        *why = "overlay cache: game id \"" + printable(game_id) + "\" cannot name a cache folder: " + reason;
    }
    return false;
}

bool overlay_cache_toolchain_dir(std::string_view cache_dir, std::string_view game_id, std::string_view toolchain,
                                 uint32_t config_hash, std::string& out, std::string* why)
{
    // A refused id leaves the output path untouched. Nothing here looks at the disk, so success
    // does not mean that the folder exists.
    if (!overlay_cache_game_id_ok(game_id, why)) {
        return false;
    }
    out.assign(cache_dir);
    out += '/';
    out += game_id;
    out += '/';
    out += toolchain;
    out += '/';
    out += OVERLAY_ARCH_TAG;
    out += '/';
    out += overlay_cache_tag(config_hash);
    return true;
}

// The interface version is part of the name, so after a version change an older marker no longer
// matches.
std::string overlay_cache_abi_marker_path(std::string_view toolchain_dir)
{
    char name[32];
    std::snprintf(name, sizeof name, "/.abi_%08x.ok", unsigned(OVERLAY_ABI_VERSION));
    return std::string(toolchain_dir) + name;
}

int overlay_cache_toolchain_tier(std::string_view toolchain)
{
    if (toolchain == "gcc") return OVERLAY_TIER_GCC;
    if (toolchain == "tcc") return OVERLAY_TIER_TCC;
    return 0;
}

int overlay_path_tier(const char* path)
{
    if (path_component_eq(path, "gcc")) return OVERLAY_TIER_GCC;
    if (path_component_eq(path, "tcc")) return OVERLAY_TIER_TCC;
    return 0;
}

int psx_overlay_cache_name_parse(const char* name, uint32_t* region, uint32_t* checksum)
{
    if (name == nullptr) {
        return 0;
    }
    const std::string_view n(name);
    // The shape test must come first: it guarantees 20 or 29 characters, which keeps every
    // substring below in range. "80010000_1234ABCD.so" is 8 + 1 + 8 + 3 = 20.
    if (!overlay_library_name_has_shape(n) || n.substr(n.size() - 3) != OVERLAY_LIBRARY_SUFFIX) {
        return 0;
    }
    uint32_t r = 0;
    uint32_t c = 0;
    if (!parse_hex_group(n.substr(0, 8), &r) || !parse_hex_group(n.substr(9, 8), &c)) {
        return 0;
    }
    // The third group must be hexadecimal but is not returned. The outputs are written only after
    // this last test, so a refused name leaves them unchanged.
    if (n.size() == OVERLAY_LIBRARY_NAME_LONG && !parse_hex_group(n.substr(18, 8), nullptr)) {
        return 0;
    }
    if (region) *region = r;
    if (checksum) *checksum = c;
    return 1;
}

bool overlay_library_name_has_shape(std::string_view name)
{
    // The length is compared before any character is indexed, so short or empty names are handled
    // too.
    if (name.size() == OVERLAY_LIBRARY_NAME_SHORT) {
        return name[8] == '_';
    }
    return name.size() == OVERLAY_LIBRARY_NAME_LONG && name[8] == '_' && name[17] == '_';
}

bool overlay_library_side_path(std::string_view library_path, std::string_view suffix, std::string& out)
{
    const std::string_view so(OVERLAY_LIBRARY_SUFFIX);
    if (library_path.size() < so.size() || library_path.substr(library_path.size() - so.size()) != so) {
        return false;
    }
    out.assign(library_path.substr(0, library_path.size() - so.size()));
    out += suffix;
    return true;
}

int cache_path_is_bios_resident(const char* library_path)
{
    std::string side;
    if (library_path == nullptr || !overlay_library_side_path(library_path, ".resident", side)) {
        return 0;
    }
    FILE* f = std::fopen(side.c_str(), "rb");
    if (f == nullptr) {
        return 0;
    }
    // Holds raw bytes without a terminator, hence the view with an explicit length below. A marker
    // that does not lie wholly within these bytes is not found.
    char head[255];
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    return std::string_view(head, n).find(OVERLAY_RESIDENT_MARKER) != std::string_view::npos ? 1 : 0;
}

int man_structurally_valid(const OverlayManifestEntry* r)
{
    if (r == nullptr || !r->has_function_line || r->range_count < 1 || r->range_count > OVERLAY_MANIFEST_MAX_RANGES) {
        return 0;
    }
    // KSEG0, inside RAM, word-aligned.
    if ((r->entry & 0xFFE00003u) != KSEG0_BASE) {
        return 0;
    }
    const uint64_t entry = r->entry & (RAM_BYTES - 1);
    bool entry_on_a_word = false;
    for (int i = 0; i < r->range_count; ++i) {
        const uint32_t start = r->range_start[i];
        const uint32_t len = r->range_length[i];
        // One mask tests segment and RAM size together: 0x80200000 keeps bit 21 and fails, as does
        // 0xA0010000. Since lengths are multiples of four here, the last test only catches zero.
        if ((start & 0xFFE00000u) != KSEG0_BASE || (start & 3) != 0 || (len & 3) != 0 || len < 4) {
            return 0;
        }
        const uint64_t s = start & (RAM_BYTES - 1);
        if (s + len > RAM_BYTES) {
            return 0;
        }
        // Comparing with the earlier ranges alone covers each pair once. Ends are exclusive, so a
        // range may start exactly where another stops.
        for (int j = 0; j < i; ++j) {
            const uint64_t t = r->range_start[j] & (RAM_BYTES - 1);
            if (s < t + r->range_length[j] && t < s + len) {
                return 0;
            }
        }
        // The entry's whole word must fit: a range at 0x10000 of length 0x10 takes entries up to
        // 0x1000C. The length test above keeps the subtraction from going below the start.
        entry_on_a_word |= entry >= s && entry <= s + len - 4;
    }
    return entry_on_a_word ? 1 : 0;
}

OverlayManifestRecords parse_manifest_text(std::string_view text, int* count, uint64_t* pair_id, int* has_pair,
                                           int* provenance)
{
    clear_outputs(count, pair_id, has_pair, provenance);

    size_t capacity = MANIFEST_FIRST_CAPACITY;
    // Must come from malloc, because the array grows with realloc and its deleter calls free.
    OverlayManifestRecords records(static_cast<OverlayManifestEntry*>(std::malloc(capacity * sizeof(OverlayManifestEntry))));
    if (!records) {
        return nullptr;
    }
    int n = 0;
    bool pair_seen = false;
    uint64_t pair = 0;
    int prov = 0;
    int prov_lines = 0;

    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;

        if (line.size() > LINE_KEPT_MAX) {
            return nullptr;
        }
        // Applies to comment and unknown lines as well: a single NUL or non-ASCII byte refuses the
        // manifest.
        for (unsigned char c : line) {
            if (c == 0 || c >= 0x80) {
                return nullptr;
            }
        }
        // Measures the text up to the first '\r', or the whole line without one; 140 plain
        // characters are refused although they are under the kept limit.
        if (std::min(line.find('\r'), line.size()) > LINE_TEXT_MAX) {
            return nullptr;
        }
        if (const int p = provenance_of_line(line); p != 0) {
            // A second provenance line makes the result -1 even if it repeats the first, and
            // further ones keep it so.
            prov = ++prov_lines > 1 ? -1 : p;
            continue;
        }

        size_t at = 0;
        while (at < line.size() && is_blank(line[at])) {
            ++at;
        }
        if (at >= line.size()) {
            continue;
        }
        const char kind = line[at];
        // A letter counts only when it stands alone, so "Range 1 2" is skipped like a comment and
        // not refused.
        if ((kind != 'P' && kind != 'F' && kind != 'R') || (at + 1 < line.size() && !is_blank(line[at + 1]))) {
            continue;
        }
        ++at;
        uint64_t a = 0;
        uint64_t b = 0;
        if (kind == 'P') {
            if (!read_hex_field(line, at, 16, a) || !only_blanks_from(line, at) || pair_seen) {
                return nullptr;
            }
            pair_seen = true;
            pair = a;
            continue;
        }
        if (!read_hex_field(line, at, 8, a) || !read_hex_field(line, at, 8, b) || !only_blanks_from(line, at)) {
            return nullptr;
        }
        if (kind == 'F') {
            if (size_t(n) == capacity) {
                auto* grown = static_cast<OverlayManifestEntry*>(
                    std::realloc(records.get(), 2 * capacity * sizeof(OverlayManifestEntry)));
                if (grown == nullptr) {
                    return nullptr;
                }
                (void)records.release();
                // A successful realloc has already disposed of the old block, so ownership is
                // released before the new pointer is stored; a plain reset would free the old one
                // twice. If realloc fails, records still owns the old block.
                records.reset(grown);
                capacity *= 2;
            }
            OverlayManifestEntry& r = records[n++];
            std::memset(&r, 0, sizeof r);
            // Brings every spelling to one form: 00010000 and A0010000 both become 80010000. Range
            // starts are stored as written instead.
            r.entry = (uint32_t(a) & PHYS_MASK) | KSEG0_BASE;
            r.checksum = uint32_t(b);
            r.has_function_line = 1;
            continue;
        }
        // 'R': belongs to the latest function; none yet, nothing to add it to.
        if (n == 0) {
            continue;
        }
        OverlayManifestEntry& r = records[n - 1];
        // An empty range or a seventeenth one refuses the manifest, so the arrays are never
        // written past their end.
        if (b == 0 || r.range_count == OVERLAY_MANIFEST_MAX_RANGES) {
            return nullptr;
        }
        r.range_start[r.range_count] = uint32_t(a);
        r.range_length[r.range_count] = uint32_t(b);
        ++r.range_count;
    }

    if (!manifest_final_checks(records.get(), n)) {
        return nullptr;
    }
    if (count) *count = n;
    if (pair_id) *pair_id = pair;
    if (has_pair) *has_pair = pair_seen ? 1 : 0;
    if (provenance) *provenance = prov;
    return records;
}

OverlayManifestRecords parse_manifest(const char* path, int* count, uint64_t* pair_id, int* has_pair, int* provenance)
{
    // Needed here as well, because a failed read returns before parse_manifest_text can zero the
    // outputs.
    clear_outputs(count, pair_id, has_pair, provenance);
    std::string text;
    if (path == nullptr || file_io_read_regular(path, OVERLAY_MANIFEST_MAX_BYTES, text) != FileReadResult::Ok) {
        return nullptr;
    }
    return parse_manifest_text(text, count, pair_id, has_pair, provenance);
}
