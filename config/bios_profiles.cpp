// BIOS profiles: what the static recompiler needs to know about one BIOS image. A profile
// describes an image, so runtime preferences are refused in it.
#include "config/config_recompiler.h"
#include "config/config_toml.h"
#include "frontend/bios_rom_lookup.h"

namespace KestravinV4 {

using namespace config_detail;
namespace fs = std::filesystem;

namespace {

// Fills a BiosProfile from the TOML file that describes one BIOS image. load_bios_config stores
// the absolute path and gives load_strict_file a callback, which builds a loader around the
// profile and runs load. That method finds the project root first, since the image and output
// paths are resolved against it, then reads identity and addresses, then the recompiler settings,
// and leaves the lists to recompiler_lists. The loader holds only references and is gone when the
// callback ends.
struct ProfileLoader {
    BiosProfile& p;
    const std::string& path;

    // Puts the file's path in front of the message. It never returns, so code after a failed check
    // may rely on that check: load dereferences program and image without testing them again.
    template <class... Args>
    [[noreturn]] void refuse(fmt::format_string<Args...> format, Args&&... args) const
    {
        fail(path + ": " + fmt::format(format, std::forward<Args>(args)...));
    }

    // Goes through uint32_t, so the low 32 bits are kept as they are: 0xFFFFFFFF in the file
    // becomes -1.
    static int32_t int32(const ConfigValue& t, const char* key)
    {
        return int32_t(uint32_t(config_find<int64_t>(t, key)));
    }

    // Each list is optional, and entries are appended in file order without removing duplicates.
    void recompiler_lists(const ConfigValue& rc)
    {
        if (const ConfigValue* vectors = entry(rc, "bios_vectors")) {
            for (const ConfigValue& e : vectors->as_array()) {
                BiosVectorTable v;
                v.ram_addr = hex(e, "ram_addr", "bios_vectors.ram_addr");
                v.index_reg = int32(e, "index_reg");
                v.table_rom_addr = hex(e, "table_rom_addr", "bios_vectors.table_rom_addr");
                v.table_count = int32(e, "table_count");
                // The one optional key of an entry. It is stored as 0 when left out, so a written
                // 0 and a missing key look alike afterwards.
                v.table_ram_addr = opt_hex(e, "table_ram_addr", "bios_vectors.table_ram_addr").value_or(0);
                p.bios_vectors.push_back(v);
            }
        }
        if (const ConfigValue* aliases = entry(rc, "bios_aliases")) {
            for (const ConfigValue& e : aliases->as_array()) {
                BiosAlias a;
                a.ram_addr = hex(e, "ram_addr", "bios_aliases.ram_addr");
                a.target_key = hex(e, "target_key", "bios_aliases.target_key");
                p.bios_aliases.push_back(a);
            }
        }
        if (const ConfigValue* model = entry(rc, "address_model")) {
            // The mask is only checked, not stored. The one accepted value clears the top three
            // address bits, so that 0x9FC00000 and 0xBFC00000 both become 0x1FC00000.
            if (std::optional<uint32_t> mask = opt_hex(*model, "normalize_mask", "address_model.normalize_mask");
                mask && *mask != 0x1FFFFFFFu) {
                refuse("address_model.normalize_mask must be 0x1FFFFFFF");
            }
            if (const ConfigValue* copies = entry(*model, "copy")) {
                for (const ConfigValue& e : copies->as_array()) {
                    AddressCopyRegion r;
                    r.name = config_find<std::string>(e, "name");
                    r.rom_lo = hex(e, "rom_lo", "address_model.copy.rom_lo");
                    r.rom_hi = hex(e, "rom_hi", "address_model.copy.rom_hi");
                    r.ram_lo = hex(e, "ram_lo", "address_model.copy.ram_lo");
                    r.runtime_base = hex(e, "runtime_base", "address_model.copy.runtime_base");
                    const std::string key = config_find<std::string>(e, "dispatch_key");
                    // The comparison is exact, so "RAM" is refused too. Past this point the key is
                    // one of two words, which is why a single bool can hold it.
                    if (key != "ram" && key != "rom") {
                        refuse("address_model.copy '{}': dispatch_key must be \"ram\" or \"rom\", got '{}'", r.name, key);
                    }
                    r.dispatch_ram = key == "ram";
                    read(e, "kernel_bless", r.kernel_bless);
                    p.copy_regions.push_back(std::move(r));
                }
            }
        }
        if (const ConfigValue* slots = entry(rc, "install_slots")) {
            for (const ConfigValue& e : slots->as_array()) {
                p.install_slots.push_back(hex(e, "ram_addr", "install_slots.ram_addr"));
            }
        }
        if (const ConfigValue* exports = entry(rc, "runtime_exports")) {
            // Within this table a missing key is stored as 0. What each address turns on is told
            // by the message in load that refuses [runtime].
            p.shell_entry_phys =
                opt_hex(*exports, "shell_entry_phys", "runtime_exports.shell_entry_phys").value_or(0);
            p.deliver_event_ret =
                opt_hex(*exports, "deliver_event_ret", "runtime_exports.deliver_event_ret").value_or(0);
        }
    }

    void load()
    {
        p.project_root = find_project_root(p.profile_path);
        const ConfigValue doc = parse_config_file(p.profile_path, path);
        // Tested before any key is read, so that a profile with this block gets this explanation
        // and not a complaint about some other key.
        if (doc.contains("runtime")) {
            refuse("a BIOS profile has no [runtime] block \u2014 it describes an image, not a preference. Runtime "
                   "options belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is expressed by "
                   "[recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, deliver_event_ret enables "
                   "the kernel-call HLE tier.)");
        }
        // The first table found is used whole: when both exist, [game] is not consulted even for
        // keys that [program] lacks.
        const ConfigValue* program = entry(doc, "program");
        if (!program) {
            program = entry(doc, "game");
        }
        if (!program) {
            refuse("missing [program] (or [game]) block");
        }
        p.name = config_find<std::string>(*program, "name");
        read(*program, "id", p.id);
        std::optional<std::string> image = opt<std::string>(*program, "rom");
        if (!image) {
            image = opt<std::string>(*program, "exe");
        }
        if (!image) {
            refuse("[program] missing 'rom' or 'exe' field");
        }
        // A profile may name the image by a file name other than the user's dump; a file with
        // the same model token beside it (or in "bios" beside it) stands in.
        p.image_path = resolve_bios_rom(resolve_path(p.project_root, *image));
        p.load_address = hex(*program, "load_address", "program.load_address");
        // Needs load_address from the line above: without an entry_pc, execution is taken to start
        // at the first byte of the image.
        p.entry_pc = opt_hex(*program, "entry_pc", "program.entry_pc").value_or(p.load_address);
        p.text_size = hex(*program, "text_size", "program.text_size");
        if (const ConfigValue* img = entry(*program, "image")) {
            read(*img, "sha256", p.sha256);
            read(*img, "redistributable", p.redistributable);
        }
        const ConfigValue* rc = &recompiler_with_seeds(doc, path, p.project_root, p.seeds);
        std::string out_dir = "generated";
        read(*rc, "out_dir", out_dir);
        p.out_dir = resolve_path(p.project_root, out_dir);
        read(*rc, "strict", p.strict);
        // read reports whether the key was there, so a given stem wins. Otherwise only the file
        // name counts: "bios/image.bin" hands "image.bin" to derive_out_stem.
        if (!read(*rc, "out_stem", p.out_stem)) {
            p.out_stem = derive_out_stem(fs::path(*image).filename().string());
        }
        recompiler_lists(*rc);
    }
};

}  // namespace

// The path is made absolute before anything uses it, so the project root search does not depend on
// how the caller spelled it.
BiosProfile load_bios_config(const fs::path& path)
{
    BiosProfile profile;
    profile.profile_path = fs::absolute(path);
    load_strict_file(profile.profile_path, "config file not found: ",
                     [&](const std::string& path_text) { ProfileLoader{profile, path_text}.load(); });
    return profile;
}

}  // namespace KestravinV4
