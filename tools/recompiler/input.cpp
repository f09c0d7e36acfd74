#include "tools/recompiler/input.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>

#include <toml.hpp>

namespace fs = std::filesystem;

namespace {

uint32_t le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A header word holding a physical RAM address means its KSEG0 view.
uint32_t promote(uint32_t v) { return (v >= 1 && v <= 0x1FFFFF) ? (v | 0x80000000u) : v; }

bool parse_hex_u32(const std::string& text, uint32_t& out) {
    std::string t = text;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    if (t.empty() || t.size() > 8) return false;
    for (char c : t) {
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    }
    out = static_cast<uint32_t>(strtoul(t.c_str(), nullptr, 16));
    return true;
}

fs::path project_root_of(const fs::path& file) {
    const fs::path start = fs::absolute(file).parent_path();
    fs::path dir = start;
    for (int visited = 0; visited < 8; ++visited) {
        for (const char* name : {".gitignore", ".git", "CMakeLists.txt"}) {
            if (fs::exists(dir / name)) return dir;
        }
        const fs::path parent = dir.parent_path();
        if (parent == dir) break;
        dir = parent;
    }
    return start;
}

}  // namespace

bool parse_exe(const std::vector<uint8_t>& bytes, ExeImage& out, std::string& error) {
    constexpr size_t kHeader = 2048;
    if (bytes.size() < kHeader + 4) {
        error = "file too small for a PS-X EXE: " + std::to_string(bytes.size()) + " bytes";
        return false;
    }
    if (std::string(reinterpret_cast<const char*>(bytes.data()), 8) != "PS-X EXE") {
        error = "not a PS-X EXE (bad magic)";
        return false;
    }
    const uint32_t pc0 = promote(le32(&bytes[0x10]));
    const uint32_t t_addr = promote(le32(&bytes[0x18]));
    const uint32_t t_size = le32(&bytes[0x1C]);
    if (t_addr < 0x80000000u || t_addr > 0x9FFFFFFFu || (t_addr & 3) != 0) {
        error = "load address " + std::to_string(t_addr) + " is not a word in KSEG0";
        return false;
    }
    if (t_size == 0 || t_size > 0x200000u || (t_size & 3) != 0 ||
        uint64_t{t_addr & 0x1FFFFFFFu} + t_size > 0x200000u) {
        error = "code size " + std::to_string(t_size) + " does not fit the console's RAM";
        return false;
    }
    if (bytes.size() != kHeader + t_size) {
        error = "file size " + std::to_string(bytes.size()) + " does not match the header's " +
                std::to_string(kHeader + t_size);
        return false;
    }
    if ((pc0 & 3) != 0) {
        error = "entry point is not word-aligned";
        return false;
    }
    out.entry = pc0;
    out.load_address = t_addr;
    out.payload.assign(bytes.begin() + kHeader, bytes.end());
    return true;
}

bool read_exe_file(const fs::path& path, ExeImage& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path.string();
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!parse_exe(bytes, out, error)) {
        error = path.string() + ": " + error;
        return false;
    }
    return true;
}

RecompilerSettings read_recompiler_settings(const fs::path& game_toml) {
    const std::string where = fs::absolute(game_toml).string();
    const auto fail = [&](const std::string& what) { throw std::runtime_error(where + ": " + what); };
    const toml::value doc = toml::parse(game_toml.string());
    if (!doc.is_table() || !doc.contains("recompiler")) fail("missing [recompiler] block");
    const toml::value& r = toml::find(doc, "recompiler");
    if (!r.contains("seeds")) fail("[recompiler] missing 'seeds' field");

    const fs::path root = project_root_of(game_toml);
    RecompilerSettings s;
    s.seeds = fs::absolute(root / toml::find<std::string>(r, "seeds"));
    s.strict = toml::find_or<bool>(r, "strict", true);
    const std::string discovery = toml::find_or<std::string>(r, "discovery", "whole-image");
    if (discovery == "whole-image") {
        s.discovery = Discovery::WholeImage;
    } else if (discovery == "reachable") {
        s.discovery = Discovery::Reachable;
    } else {
        fail("[recompiler].discovery must be 'whole-image' or 'reachable'");
    }
    s.out_stem = toml::find_or<std::string>(r, "out_stem", "");

    if (r.contains("patch")) {
        std::set<std::string> ids;
        std::set<uint32_t> physical;
        for (const toml::value& p : toml::find<toml::array>(r, "patch")) {
            InstructionPatch patch;
            patch.id = toml::find<std::string>(p, "id");
            const char* keys[] = {"address", "expected", "replacement"};
            uint32_t* fields[] = {&patch.address, &patch.expected, &patch.replacement};
            for (int k = 0; k < 3; ++k) {
                if (!parse_hex_u32(toml::find<std::string>(p, keys[k]), *fields[k])) {
                    fail(std::string("recompiler.patch.") + keys[k] + " is not a hexadecimal word");
                }
            }
            if (patch.id.empty()) throw std::runtime_error("recompiler.patch.id must not be empty");
            if (patch.address & 3) fail("recompiler patch '" + patch.id + "' address is not instruction-aligned");
            if (!ids.insert(patch.id).second) fail("duplicate [[recompiler.patch]] id '" + patch.id + "'");
            if (!physical.insert(patch.address & 0x1FFFFFFFu).second) {
                fail("duplicate [[recompiler.patch]] physical address (KUSEG/KSEG aliases are one site)");
            }
            s.patches.push_back(patch);
        }
    }
    return s;
}

std::vector<uint32_t> parse_seeds(const std::string& text, const std::string& origin) {
    std::vector<uint32_t> seeds;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream fields(line);
        std::string first;
        if (!(fields >> first)) continue;
        uint32_t address = 0;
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
    text << in.rdbuf();
    return parse_seeds(text.str(), path.string());
}
