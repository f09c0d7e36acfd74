#include "tools/recompiler/library.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <stdexcept>

#include "cdrom/crc32.h"
#include "config/config_loader.h"
#include "overlay/overlay_cache_format.h"
#include "tools/recompiler/analysis.h"
#include "tools/recompiler/emit.h"

namespace {

constexpr uint32_t kRamBytes = 0x200000u;
constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr uint32_t kKseg0 = 0x80000000u;

uint32_t kseg0(uint32_t a) { return (a & kPhysMask) | kKseg0; }

uint32_t word_at(const std::vector<uint8_t>& bytes, uint32_t base, uint32_t a)
{
    const uint8_t* p = bytes.data() + (a - base);
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// What a word is to the runtime's validation of a manifest's ranges (overlay_candidates.cpp):
// a branch or jump, which needs its delay slot inside the ranges and plain; a word the console's
// CPU has no such form of (branch-likely, coprocessor branches, unknown REGIMM codes), which the
// runtime never accepts; or anything else.
enum class RuleKind { Plain, Branch, Refused };

RuleKind rule_kind(uint32_t w)
{
    const uint32_t op = w >> 26;
    if (op == 0) {
        const uint32_t fn = w & 0x3F;
        return fn == 8 || fn == 9 ? RuleKind::Branch : RuleKind::Plain;
    }
    if (op == 1) {
        const uint32_t rt = (w >> 16) & 0x1F;
        return rt == 0 || rt == 1 || rt == 16 || rt == 17 ? RuleKind::Branch : RuleKind::Refused;
    }
    if (op >= 2 && op <= 7) return RuleKind::Branch;
    if (op >= 0x10 && op <= 0x13) return ((w >> 21) & 0x1F) == 8 ? RuleKind::Refused : RuleKind::Plain;
    if (op >= 0x14 && op <= 0x17) return RuleKind::Refused;
    return RuleKind::Plain;
}

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;  // image start, end (exclusive)

bool covered(const Ranges& ranges, uint32_t a)
{
    for (const auto& [s, e] : ranges) {
        if (a >= s && a < e) return true;
    }
    return false;
}

// The runtime's rule over the words of [s, e) with `ranges` as the whole set.
bool rule_holds(const Ranges& ranges, uint32_t s, uint32_t e, const std::vector<uint8_t>& bytes, uint32_t base)
{
    for (uint32_t a = s; a < e; a += 4) {
        const RuleKind k = rule_kind(word_at(bytes, base, a));
        if (k == RuleKind::Refused) return false;
        if (k == RuleKind::Plain) continue;
        if (!covered(ranges, a + 4) || rule_kind(word_at(bytes, base, a + 4)) != RuleKind::Plain) return false;
    }
    return true;
}

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> overlay_function_ranges(const std::vector<uint32_t>& code_words,
                                                                   const std::vector<uint8_t>& bytes,
                                                                   uint32_t base, size_t max_ranges)
{
    Ranges runs;
    for (uint32_t a : code_words) {
        if (!runs.empty() && runs.back().second == a) {
            runs.back().second = a + 4;
        } else {
            runs.push_back({a, a + 4});
        }
    }
    // Fill the smallest gaps first; a gap whose words break the rule stays open.
    std::vector<bool> blocked(runs.size(), false);
    while (runs.size() > max_ranges) {
        size_t best = runs.size();
        for (size_t i = 0; i + 1 < runs.size(); ++i) {
            if (blocked[i]) continue;
            if (best == runs.size() || runs[i + 1].first - runs[i].second < runs[best + 1].first - runs[best].second) {
                best = i;
            }
        }
        if (best == runs.size()) return {};
        Ranges merged = runs;
        merged[best].second = merged[best + 1].second;
        merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(best) + 1);
        if (!rule_holds(merged, merged[best].first, merged[best].second, bytes, base)) {
            blocked[best] = true;
            continue;
        }
        runs = std::move(merged);
        blocked.erase(blocked.begin() + static_cast<std::ptrdiff_t>(best) + 1);
        blocked[best] = false;
    }
    for (const auto& [s, e] : runs) {
        if (!rule_holds(runs, s, e, bytes, base)) return {};
    }
    Ranges out;
    for (const auto& [s, e] : runs) out.push_back({s, e - s});
    return out;
}

void overlay_window_cull_sites(OverlayWindow& window, const std::filesystem::path& game_toml)
{
    const KestravinV4::GameConfig config = KestravinV4::load_game_config(game_toml);
    window.cull_slti_sites = config.cull_slti_sites;
    window.cull_slti_lower_sites = config.cull_slti_lower_sites;
}

OverlayLibrarySource translate_overlay_window(const OverlayWindow& window)
{
    const uint32_t phys = window.load_addr & kPhysMask;
    const size_t size = window.bytes.size();
    if ((phys & 3) != 0 || (size & 3) != 0 || size == 0 || phys >= kRamBytes || size > kRamBytes - phys) {
        throw std::runtime_error("the window " + hex_literal(window.load_addr) + " (" + std::to_string(size) +
                                 " bytes) is not whole words of RAM");
    }
    const uint32_t base = kseg0(phys);

    AnalysisInput in;
    in.space = CodeSpace::game(base, static_cast<uint32_t>(size));
    in.image.base = base;
    in.image.bytes = window.bytes;
    in.discovery = Discovery::Reachable;
    in.library = true;
    for (uint32_t a : window.cull_slti_sites) in.ws_slti_sites.insert(a & kPhysMask);
    for (uint32_t a : window.cull_slti_lower_sites) in.ws_slti_lower_sites.insert(a & kPhysMask);
    OverlayLibrarySource lib;
    std::vector<uint32_t> entries;
    for (uint32_t e : window.entries) {
        const uint32_t k = kseg0(e);
        if (in.image.holds_word(k)) {
            entries.push_back(k);
        } else {
            lib.warnings.push_back("entry " + hex_literal(e) + " lies outside the window; ignored");
        }
    }
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    if (entries.empty()) {
        lib.warnings.push_back("no entry inside the window");
        return lib;
    }
    in.entry = entries.front();
    in.seeds.assign(entries.begin() + 1, entries.end());
    const Analysis a = analyze(in);
    lib.warnings.insert(lib.warnings.end(), a.warnings.begin(), a.warnings.end());

    std::string bodies;
    std::string declarations;
    lib.manifest = "# kestravin overlay provenance hosted-v1\n";
    for (const FunctionInfo& f : a.functions) {
        if (!f.translated) continue;
        const std::vector<uint32_t> words(f.code.begin(), f.code.end());
        const auto ranges = overlay_function_ranges(words, in.image.bytes, base, OVERLAY_LIBRARY_MAX_RANGES);
        if (ranges.empty()) {
            lib.warnings.push_back("function " + hex_literal(f.entry) + " has no ranges the runtime accepts; left out");
            continue;
        }
        OverlayLibraryFunction out;
        out.entry = f.entry;
        uint32_t crc = 0xFFFFFFFFu;
        for (const auto& [start, length] : ranges) {
            crc = crc32_update(crc, in.image.bytes.data() + (start - base), length);
            out.ranges.push_back({start, length});
        }
        out.checksum = ~crc;
        lib.manifest += "F " + hex8(out.entry) + " " + hex8(out.checksum) + "\n";
        for (const auto& [start, length] : out.ranges) {
            char line[40];
            std::snprintf(line, sizeof line, "R %08X %X\n", start, length);
            lib.manifest += line;
        }
        const std::string symbol = in.space.function_symbol(f.entry);
        declarations += "void " + symbol + "(CPUState* ctx);\n";
        bodies += "\n" + emit_function(in, a, f);
        lib.functions.push_back(std::move(out));
    }

    char head[160];
    std::snprintf(head, sizeof head,
                  "/* Generated by psxrecomp: overlay library of 0x%08X..0x%08X, %zu functions. Do not edit. */\n",
                  base, base + static_cast<uint32_t>(size), lib.functions.size());
    lib.source = head;
    lib.source += "#include \"kestravin_overlay_forms.h\"\n\n";
    lib.source += declarations;
    lib.source += "uint32_t overlay_abi(void);\nvoid overlay_init(const OverlayHostCallbacks* host);\n"
                  "void overlay_flush_cycles(void);\n";
    lib.source += bodies;
    lib.source += "\nuint32_t overlay_abi(void)\n{\n    return OVERLAY_ABI_VERSION;\n}\n";
    lib.source += "\nvoid overlay_init(const OverlayHostCallbacks* host)\n{\n    kv_host = host;\n}\n";
    lib.source += "\n/* Charges whatever the library counted and has not charged yet. */\n";
    lib.source += "void overlay_flush_cycles(void)\n{\n    kv_flush();\n}\n";
    return lib;
}

std::filesystem::path overlay_library_folder(const std::filesystem::path& cache_dir,
                                             const std::filesystem::path& game_toml, const std::string& toolchain)
{
    if (overlay_cache_toolchain_tier(toolchain) == 0) {
        throw std::runtime_error("no toolchain folder named '" + toolchain + "' (gcc or tcc)");
    }
    const KestravinV4::GameConfig config = KestravinV4::load_game_config(game_toml);
    std::string folder;
    std::string why;
    if (!overlay_cache_toolchain_dir(cache_dir.string(), config.id, toolchain,
                                     KestravinV4::overlay_codegen_config_hash(config), folder, &why)) {
        throw std::runtime_error(why);
    }
    return folder;
}
