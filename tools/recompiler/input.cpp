/*
 * Turns files on disk into the plain structs and vectors that the recompiler works on. The readers
 * share no state and can be called in any order; each builds its result locally or fills the
 * caller's object. TOML input goes through the shared configuration helpers, and the BIOS layout
 * is range-checked here before it is returned. read_recompiler_settings hands back the seed file's
 * path without opening it; passing that path to read_seed_file is left to the caller.
 * read_exe_file reports failure through its return value, while the layout and seed readers throw.
 */
#include "tools/recompiler/input.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "config/config_recompiler.h"
#include "config/config_toml.h"
#include "config/config_value.h"
#include "config/ps1_exe_parser.h"

namespace fs = std::filesystem;
using KestravinV4::ConfigArray;
using KestravinV4::ConfigValue;
using KestravinV4::config_find;
using KestravinV4::config_find_or;

namespace {

// Leaves out unchanged on failure. A bare "0x" keeps its prefix because nothing follows it, and
// then fails on the 'x'.
bool parse_hex_u32(const std::string& text, uint32_t& out) {
    std::string t = text;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    // Eight digits are the most that fit 32 bits, so strtoul cannot overflow below.
    if (t.empty() || t.size() > 8) return false;
    for (char c : t) {
        // strtoul alone would accept a sign, leading blanks or trailing junk, so each character is
        // checked first.
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    }
    out = static_cast<uint32_t>(strtoul(t.c_str(), nullptr, 16));
    return true;
}

}  // namespace

bool read_exe_file(const fs::path& path, ExeImage& out, std::string& error) {
    std::string message;
    const std::optional<Kestravin::PS1Executable> exe = Kestravin::PS1ExeParser::parse_file(path, message);
    // On failure out keeps its old contents and error holds the path followed by the parser's
    // message.
    if (!exe) {
        error = path.string() + ": " + message;
        return false;
    }
    out.entry = exe->header.pc0;
    out.load_address = exe->header.t_addr;
    out.payload = exe->payload;
    return true;
}

std::vector<uint8_t> read_binary_file(const fs::path& path) {
    std::error_code ec;
    std::ifstream in;
    if (fs::is_regular_file(path, ec)) in.open(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    // The stream buffer iterators take raw bytes, so whitespace values are kept. The extra
    // parentheses stop the line from being parsed as a function declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    return bytes;
}

BiosLayout read_bios_layout(const fs::path& path) {
    const std::string where = fs::absolute(path).string();
    const auto fail = [&](const std::string& what) { throw std::runtime_error(where + ": " + what); };
    const ConfigValue doc = KestravinV4::read_toml_file(path);
    // TOML integers are signed 64-bit, so the range is checked before narrowing: 0x100000000 is
    // refused instead of becoming 0.
    const auto word = [&](const ConfigValue& v, const char* key) {
        const int64_t n = config_find<int64_t>(v, key);
        if (n < 0 || n > 0xFFFFFFFFll) fail(std::string(key) + " is not a 32-bit value");
        return static_cast<uint32_t>(n);
    };
    BiosLayout l;
    l.image_id = config_find<std::string>(doc, "image_id");
    l.symbol_prefix = config_find<std::string>(doc, "symbol_prefix");
    l.size = word(doc, "size");
    l.sha256 = config_find<std::string>(doc, "sha256");
    l.reset_entry = word(doc, "reset_entry");
    l.bev_exception_handler = word(doc, "bev_exception_handler");

    const ConfigValue& kernel = doc.at("kernel");
    l.kernel_ram_lo = word(kernel, "ram_lo");
    l.kernel_ram_hi = word(kernel, "ram_hi");
    // The size is derived from the window: ram_lo 0x500 and ram_hi 0x8000 give 0x7B00. With ram_hi
    // below ram_lo the subtraction wraps, which the window check further down rejects.
    l.kernel = {word(kernel, "rom_offset"), l.kernel_ram_hi - l.kernel_ram_lo, l.kernel_ram_lo};
    const ConfigValue& shell = doc.at("shell");
    l.shell = {word(shell, "rom_offset"), word(shell, "size"), word(shell, "ram_base")};
    l.shell_entry = word(shell, "entry");
    l.shell_entry_phys = word(shell, "entry_phys");

    const ConfigValue& exception = doc.at("exception");
    l.exception_handler = word(exception, "handler");
    for (const ConfigValue& v : config_find<ConfigArray>(exception, "context_restore")) {
        const int64_t n = v.as_integer();
        if (n < 0 || n > 0xFFFFFFFFll) fail("context_restore holds a value that is not a 32-bit address");
        l.context_restore.push_back(static_cast<uint32_t>(n));
    }
    l.deliver_event_ret = word(doc.at("kernel_data"), "deliver_event_ret");
    // The function tables are optional; without them the list stays empty.
    if (doc.contains("function")) {
        for (const ConfigValue& f : config_find<ConfigArray>(doc, "function")) l.functions.push_back(word(f, "address"));
    }

    // The symbol prefix becomes part of C++ names.
    bool identifier = !l.symbol_prefix.empty() && !isdigit(static_cast<unsigned char>(l.symbol_prefix[0]));
    for (char c : l.symbol_prefix) identifier = identifier && (isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!identifier) fail("symbol_prefix '" + l.symbol_prefix + "' is not an identifier");
    if (l.image_id.empty()) fail("image_id is empty");
    if (l.sha256.size() != 64) fail("sha256 is not 64 hexadecimal digits");
    constexpr uint64_t kRam = 0x200000;
    // ram_hi is exclusive, so 0x200000 itself is allowed, and equal bounds pass as an empty
    // window.
    if (l.kernel_ram_hi < l.kernel_ram_lo || l.kernel_ram_hi > kRam || (l.kernel_ram_lo & 3) != 0) {
        fail("[kernel] ram_lo/ram_hi do not form a window in RAM");
    }
    // The mask drops the segment bits, so base 0x80030000 counts as 0x30000 and may have a size up
    // to 0x1D0000. The 64-bit sum keeps a huge size from wrapping back into range.
    if ((l.shell.runtime_base & 0x1FFFFFFFu) + uint64_t{l.shell.size} > kRam || (l.shell.runtime_base & 3) != 0) {
        fail("[shell] ram_base/size do not form a window in RAM");
    }
    for (const CopyRegion* r : {&l.kernel, &l.shell}) {
        // Also summed in 64 bits: offset 0xFFFFFFFC plus size 8 would wrap to 4 and seem to fit.
        if (uint64_t{r->rom_offset} + r->size > l.size || (r->rom_offset & 3) != 0) {
            fail("a copy region lies outside the image");
        }
    }
    return l;
}

RecompilerSettings read_recompiler_settings(const fs::path& game_toml) {
    const std::string where = fs::absolute(game_toml).string();
    return KestravinV4::config_detail::with_file_context(where, [&] {
        const ConfigValue doc = KestravinV4::read_toml_file(game_toml);
        RecompilerSettings s;
        // s.seeds is passed as an output argument here, which is why no assignment to it follows.
        const ConfigValue& r =
            KestravinV4::recompiler_with_seeds(doc, where, KestravinV4::find_project_root(game_toml), s.seeds);
        s.strict = config_find_or<bool>(r, "strict", true);
        // Any value other than "reachable" selects WholeImage at this point.
        s.discovery = KestravinV4::read_recompiler_discovery(r, where) == "reachable" ? Discovery::Reachable
                                                                                      : Discovery::WholeImage;
        s.out_stem = config_find_or<std::string>(r, "out_stem", "");
        s.patches = KestravinV4::read_recompiler_patches(r, where);
        return s;
    });
}

// Keeps file order and duplicates; origin serves only to prefix error messages.
std::vector<uint32_t> parse_seeds(const std::string& text, const std::string& origin) {
    std::vector<uint32_t> seeds;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        // Counted before any line is skipped, so the number in an error matches the file.
        ++number;
        const size_t hash = line.find('#');
        // Cutting before splitting lets a comment touch the address: "80012340#main" still yields
        // 80012340.
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream fields(line);
        std::string first;
        // Skips blank and comment-only lines. Only the first field is read, so a label is never
        // checked.
        if (!(fields >> first)) continue;
        uint32_t address = 0;
        // The parse must succeed before address is tested; 80012342 parses but is refused because
        // its low two bits are 2.
        if (!parse_hex_u32(first, address) || (address & 3) != 0) {
            throw std::runtime_error(origin + ":" + std::to_string(number) + ": '" + first +
                                     "' is not a word-aligned hexadecimal address");
        }
        seeds.push_back(address);
    }
    return seeds;
}

std::vector<uint32_t> read_seed_file(const fs::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open seed file " + path.string());
    std::stringstream text;
    // An empty file inserts nothing and sets only the failure flag of text, so the result is an
    // empty list.
    text << in.rdbuf();
    return parse_seeds(text.str(), path.string());
}
