/*
 * Loads short TOML texts as BIOS profiles and checks either the resulting fields or the exact
 * error message. The texts are written to a temporary folder and read back through load(), which
 * turns a thrown error into a string that can be compared. The first test runs a table of
 * documents, many built from one valid profile by adding or cutting lines. The second adds files
 * step by step to follow the order in which a missing ROM image is searched for.
 */
#include <gtest/gtest.h>

#include <functional>

#include "config/config_loader.h"
#include "tests/config/config_test_util.h"

using namespace config_test;
using KestravinV4::BiosProfile;

namespace {

// The text ends inside [recompiler], so keys appended directly to it belong to that table, as
// bios_vectors does in the "every list" case. Keys for another table need its header first.
// Addresses and sizes are hex strings: "80000" loads as 0x80000.
const std::string kProfile = R"([program]
name = "Own BIOS"
id = "own"
rom = "bios/SCPH-1001.bin"
load_address = "BFC00000"
text_size = "80000"
[program.image]
sha256 = "abc"
redistributable = true
[recompiler]
seeds = "bios_seeds.toml"
)";

// Changes the first match only. If the pattern does not occur, the text comes back unchanged and
// the case would test the valid profile, so patterns must follow kProfile character for character.
std::string replace(std::string s, const std::string& from, const std::string& to)
{
    const size_t at = s.find(from);
    if (at != std::string::npos) {
        s.replace(at, from.size(), to);
    }
    return s;
}

struct Outcome {
    std::optional<BiosProfile> profile;
    std::string error;
};

// Each call overwrites the file, so the cases can share one path and one error prefix. Only
// std::runtime_error becomes a result; an exception of another type escapes and fails the test.
Outcome load(const fs::path& file, const std::string& text)
{
    write_file(file, text);
    Outcome o;
    try {
        o.profile = KestravinV4::load_bios_config(file);
    } catch (const std::runtime_error& e) {
        o.error = e.what();
    }
    return o;
}

}  // namespace

TEST(BiosProfiles, Documents)
{
    TempDir dir;
    // The profile lies one level below the folder with this empty file. project_root and the
    // relative paths must come out against the top folder, not against profiles/.
    write_file(dir / "CMakeLists.txt", "");
    const fs::path file = dir / "profiles/own.toml";
    const std::string path = file.string();
    struct Case {
        const char* what;
        std::string text;
        std::string error;   // "" = loads
        // May stay null, in which case it is enough that the text loads.
        std::function<void(const BiosProfile&)> check = nullptr;
    };
    const std::vector<Case> cases = {
        {"defaults", kProfile, "",
         [&](const BiosProfile& p) {
             EXPECT_EQ(p.project_root, dir.path());
             EXPECT_EQ(p.name, "Own BIOS");
             // kProfile names no entry_pc, so the load address serves as the entry.
             EXPECT_EQ(p.entry_pc, 0xBFC00000u);
             EXPECT_EQ(p.text_size, 0x80000u);
             EXPECT_EQ(p.sha256, "abc");
             EXPECT_TRUE(p.redistributable);
             EXPECT_EQ(p.seeds, dir / "bios_seeds.toml");
             // Neither out_dir nor strict is in kProfile; this folder and the true below are what
             // a profile gets without them.
             EXPECT_EQ(p.out_dir, dir / "generated");
             EXPECT_TRUE(p.strict);
             EXPECT_EQ(p.out_stem, "SCPH-1001");
             EXPECT_EQ(p.image_path, dir / "bios/SCPH-1001.bin");
             EXPECT_TRUE(p.bios_vectors.empty() && p.copy_regions.empty() && p.install_slots.empty());
             EXPECT_EQ(p.shell_entry_phys + p.deliver_event_ret, 0u);
         }},
        {"runtime table", kProfile + "[runtime]\nfast_boot = true\n",
         path + ": a BIOS profile has no [runtime] block \u2014 it describes an image, not a preference. Runtime "
                "options belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is expressed by "
                "[recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, deliver_event_ret enables "
                "the kernel-call HLE tier.)"},
        {"game table and both image keys",
         "[game]\nname = \"G\"\nexe = \"x.exe\"\nrom = \"y.rom\"\nload_address = \"1\"\nentry_pc = \"2\"\n"
         "text_size = \"3\"\n[recompiler]\nseeds = \"s\"\nstrict = false\nout_dir = \"out\"\n",
         "",
         [&](const BiosProfile& p) {
             // When both image keys are present, rom is used and exe is passed over.
             EXPECT_EQ(p.image_path, dir / "y.rom");
             // The .rom ending stays in the stem here, while the .bin ending was dropped in the
             // defaults case.
             EXPECT_EQ(p.out_stem, "y.rom");
             EXPECT_EQ(p.entry_pc, 2u);
             EXPECT_FALSE(p.strict);
             EXPECT_EQ(p.out_dir, dir / "out");
         }},
        {"program wins over game", "[game]\nname = \"ignored\"\n" + kProfile, "",
         [](const BiosProfile& p) { EXPECT_EQ(p.name, "Own BIOS"); }},
        {"no program", "[recompiler]\nseeds = \"s\"\n", path + ": missing [program] (or [game]) block"},
        {"no image", replace(kProfile, "rom = \"bios/SCPH-1001.bin\"\n", ""),
         path + ": [program] missing 'rom' or 'exe' field"},
        {"no recompiler", replace(kProfile, "[recompiler]\nseeds = \"bios_seeds.toml\"\n", ""),
         path + ": missing [recompiler] block"},
        {"no seeds", replace(kProfile, "seeds = \"bios_seeds.toml\"\n", ""), path + ": [recompiler] missing 'seeds' field"},
        {"bad hex", replace(kProfile, "\"80000\"", "\"none\""),
         path + ": config field 'program.text_size': expected hex string, got 'none' (stoul)"},
        {"mask", kProfile + "[recompiler.address_model]\nnormalize_mask = \"1FFFFFFF\"\n", ""},
        {"mask with prefix", kProfile + "[recompiler.address_model]\nnormalize_mask = \"0x1FFFFFFF\"\n", ""},
        {"wrong mask", kProfile + "[recompiler.address_model]\nnormalize_mask = \"0FFFFFFF\"\n",
         path + ": address_model.normalize_mask must be 0x1FFFFFFF"},
        {"dispatch key in capitals",
         kProfile + "[[recompiler.address_model.copy]]\nname = \"kernel\"\nrom_lo = \"1\"\nrom_hi = \"2\"\n"
                    "ram_lo = \"3\"\nruntime_base = \"4\"\ndispatch_key = \"RAM\"\n",
         path + ": address_model.copy 'kernel': dispatch_key must be \"ram\" or \"rom\", got 'RAM'"},
        {"every list",
         kProfile + R"(bios_vectors = [{ram_addr = "A0", index_reg = 9, table_rom_addr = "BFC10000", table_count = 192}]
bios_aliases = [{ram_addr = "B0", target_key = "BFC00400"}]
install_slots = [{ram_addr = "80000100"}, {ram_addr = "80000104"}]
[[recompiler.address_model.copy]]
name = "kernel"
rom_lo = "BFC10000"
rom_hi = "BFC20000"
ram_lo = "500"
runtime_base = "80000500"
dispatch_key = "ram"
kernel_bless = true
[recompiler.runtime_exports]
shell_entry_phys = "30000"
deliver_event_ret = "1F00"
)",
         "",
         [](const BiosProfile& p) {
             // A failed ASSERT returns from this lambda, so the element access below never touches
             // an empty list.
             ASSERT_EQ(p.bios_vectors.size(), 1u);
             EXPECT_EQ(p.bios_vectors[0].table_count, 192);
             // The entry gives only table_rom_addr; the RAM address left out loads as 0.
             EXPECT_EQ(p.bios_vectors[0].table_ram_addr, 0u);
             ASSERT_EQ(p.bios_aliases.size(), 1u);
             EXPECT_EQ(p.bios_aliases[0].target_key, 0xBFC00400u);
             ASSERT_EQ(p.copy_regions.size(), 1u);
             EXPECT_TRUE(p.copy_regions[0].dispatch_ram);
             EXPECT_TRUE(p.copy_regions[0].kernel_bless);
             EXPECT_EQ(p.copy_regions[0].runtime_base, 0x80000500u);
             // The list keeps the order in which the document gives it.
             EXPECT_EQ(p.install_slots, (std::vector<uint32_t>{0x80000100, 0x80000104}));
             EXPECT_EQ(p.shell_entry_phys, 0x30000u);
             EXPECT_EQ(p.deliver_event_ret, 0x1F00u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = load(file, c.text);
        if (c.error.empty()) {
            // ASSERT ends the whole test here, because check() dereferences the profile and needs
            // one to be there.
            ASSERT_TRUE(o.profile) << o.error;
            if (c.check) {
                c.check(*o.profile);
            }
        } else {
            EXPECT_EQ(o.error, c.error);
        }
    }
    try {
        // The loader is called directly, since load() would first create the file whose absence is
        // being tested.
        KestravinV4::load_bios_config(dir / "absent.toml");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "config file not found: " + (dir / "absent.toml").string());
    }
}

TEST(BiosProfiles, MissingImageIsFoundByModelToken)
{
    TempDir dir;
    write_file(dir / ".gitignore", "");
    const fs::path file = dir / "own.toml";
    // The image is named under roms/, so the places searched below are roms/ itself and
    // roms/bios/.
    const std::string text = replace(kProfile, "bios/SCPH-1001.bin", "roms/SCPH-1001.bin");

    // Nothing with the token: the joined path stands.
    write_file(dir / "roms/SCPH-1002.bin", "");
    // Two near misses: SCPH-1002.bin has an image ending but another number, and this file has the
    // number but not an image ending.
    write_file(dir / "roms/notes-1001.txt", "");
    Outcome o = load(file, text);
    ASSERT_TRUE(o.profile) << o.error;
    // A missing image does not fail the load; the profile reports the path as written although no
    // such file exists.
    EXPECT_EQ(o.profile->image_path, dir / "roms/SCPH-1001.bin");

    // In "bios" beside the named place.
    write_file(dir / "roms/bios/dump-1001.ROM", "");
    // The ending matches in either case: .ROM is accepted here and .Bin further down.
    o = load(file, text);
    EXPECT_EQ(o.profile->image_path, dir / "roms/bios/dump-1001.ROM");

    // Beside it is searched first; several matches give the first by name, whatever order the
    // directory lists them in.
    write_file(dir / "roms/zz-1001.bin", "");
    write_file(dir / "roms/mine-1001.Bin", "");
    write_file(dir / "roms/other-1001.bin", "");
    o = load(file, text);
    // dump-1001.ROM in roms/bios/ is still there and would sort before mine-1001.Bin, so this
    // result shows that roms/ is searched on its own first, not merged with the other folder.
    EXPECT_EQ(o.profile->image_path, dir / "roms/mine-1001.Bin");
    EXPECT_EQ(o.profile->out_stem, "SCPH-1001");   // from the text as written, not the stand-in

    // The named file itself when it exists.
    write_file(dir / "roms/SCPH-1001.bin", "");
    o = load(file, text);
    EXPECT_EQ(o.profile->image_path, dir / "roms/SCPH-1001.bin");
}
