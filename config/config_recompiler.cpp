// The [recompiler] table and the path rules around it; see config_recompiler.h for why this
// stands apart from the loader.
#include "config/config_recompiler.h"

#include <set>

#include "config/config_toml.h"

namespace KestravinV4 {

using namespace config_detail;
namespace fs = std::filesystem;

namespace {

// Callers put no return after this: it ends in fail, so control never comes back. The format
// string is checked against its arguments at compile time.
template <class... Args>
[[noreturn]] void refuse(const std::string& path_text, fmt::format_string<Args...> format, Args&&... args)
{
    fail(path_text + ": " + fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace

fs::path find_project_root(const fs::path& file)
{
    // Made absolute first because the parent of a bare "game.toml" would be an empty path with no
    // ancestors to climb.
    const fs::path start = fs::absolute(file).parent_path();
    fs::path dir = start;
    for (int visited = 0; visited < 8; ++visited) {
        for (const char* marker : {".gitignore", ".git", "CMakeLists.txt"}) {
            // Any kind of entry counts; errors other than absence propagate.
            if (fs::symlink_status(dir / marker).type() != fs::file_type::not_found) {
                return dir;
            }
        }
        // At the filesystem root the parent is the directory itself, so the walk ends there
        // instead of testing the same place again.
        const fs::path parent = dir.parent_path();
        if (parent == dir) {
            break;
        }
        dir = parent;
    }
    return start;
}

std::string derive_out_stem(const std::string& name)
{
    // The length check keeps `size() - 4` from wrapping on short names. Only the tail is lowered
    // for the comparison, so the stem keeps its case; a name that is just ".exe" gives an empty
    // stem.
    if (name.size() >= 4) {
        const std::string tail = lower_ascii(name.substr(name.size() - 4));
        if (tail == ".bin" || tail == ".exe") {
            return name.substr(0, name.size() - 4);
        }
    }
    return name;
}

// Returns a reference into `doc`, so the document must outlive its use. `seeds` is written only
// after both the table and the field have been found.
const ConfigValue& recompiler_with_seeds(const ConfigValue& doc, const std::string& path_text,
                                         const fs::path& project_root, fs::path& seeds)
{
    const ConfigValue* rc = entry(doc, "recompiler");
    if (!rc) {
        fail(path_text + ": missing [recompiler] block");
    }
    std::optional<std::string> text = opt<std::string>(*rc, "seeds");
    if (!text) {
        fail(path_text + ": [recompiler] missing 'seeds' field");
    }
    seeds = resolve_path(project_root, *text);
    return *rc;
}

std::string read_recompiler_discovery(const ConfigValue& rc, const std::string& path_text)
{
    // The default is set before the read, so an absent key passes the check below. The comparison
    // is case-sensitive: "Reachable" is refused.
    std::string discovery = "whole-image";
    read(rc, "discovery", discovery);
    if (discovery != "whole-image" && discovery != "reachable") {
        refuse(path_text, "[recompiler].discovery must be 'whole-image' or 'reachable'");
    }
    return discovery;
}

std::vector<RecompilerPatch> read_recompiler_patches(const ConfigValue& rc, const std::string& path_text)
{
    std::vector<RecompilerPatch> out;
    const ConfigValue* patches = entry(rc, "patch");
    if (!patches) {
        return out;
    }
    std::set<std::string> ids;
    std::set<uint32_t> physical;
    for (const ConfigValue& e : patches->as_array()) {
        RecompilerPatch p;
        p.id = config_find<std::string>(e, "id");
        p.address = hex(e, "address", "recompiler.patch.address");
        p.expected = hex(e, "expected", "recompiler.patch.expected");
        p.replacement = hex(e, "replacement", "recompiler.patch.replacement");
        read(e, "note", p.note);
        // Checked before the tests below because their messages identify the patch by its id.
        if (p.id.empty()) {
            fail("recompiler.patch.id must not be empty");
        }
        if (p.address % 4 != 0) {
            refuse(path_text, "recompiler patch '{}' address 0x{:08X} is not instruction-aligned", p.id, p.address);
        }
        if (!ids.insert(p.id).second) {
            refuse(path_text, "duplicate [[recompiler.patch]] id '{}'", p.id);
        }
        // Dropping the top three bits removes the segment: 0x80010000 and 0xA0010000 both become
        // 0x00010000, so the second of such a pair is refused. The stored patch keeps its address
        // as written.
        const uint32_t phys = p.address & 0x1FFFFFFFu;
        if (!physical.insert(phys).second) {
            refuse(path_text,
                   "duplicate [[recompiler.patch]] physical address 0x{:08X} (KUSEG/KSEG aliases are one site)", phys);
        }
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace KestravinV4
