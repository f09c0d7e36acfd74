#include <gtest/gtest.h>

#include "frontend/bios_rom_lookup.h"
#include "tests/config/config_test_util.h"

using namespace config_test;
using KestravinV4::bios_model_token;
using KestravinV4::resolve_bios_rom_in_dir;

TEST(BiosRomLookup, ModelToken)
{
    const std::pair<const char*, const char*> cases[] = {
        {"SCPH1001.BIN", "SCPH1001"},         {"scph1001.bin", "SCPH1001"},
        {"openbios-SCPH1001.bin", "SCPH1001"}, {"SCPH-1001.bin", "1001"},
        {"bios/openbios.bin", "OPENBIOS"},    {"a-b-c.rom.bin", "C.ROM"},
        {"", ""},                             {"bios/", ""},
        {"ends-with-dash-.bin", ""},
    };
    for (const auto& [path, token] : cases) {
        EXPECT_EQ(bios_model_token(path), token) << path;
    }
}

TEST(BiosRomLookup, DirectoryScan)
{
    TempDir dir;
    EXPECT_EQ(resolve_bios_rom_in_dir(dir.path(), ""), fs::path());
    EXPECT_EQ(resolve_bios_rom_in_dir(dir / "absent", "1001"), fs::path());

    fs::create_directories(dir / "aa-1001.bin");       // a directory is no image
    write_file(dir / "ab-1001.iso", "");                // nor another extension
    write_file(dir / "real.bin", "");
    fs::create_symlink(dir / "real.bin", dir / "ac-1001.rom");   // a link counts by its target
    fs::create_symlink(dir / "gone.bin", dir / "ab-1001.bin");   // a dangling link does not
    EXPECT_EQ(resolve_bios_rom_in_dir(dir.path(), "1001"), dir / "ac-1001.rom");

    // Entries are taken in name order.
    write_file(dir / "z-1001.bin", "");
    write_file(dir / "a-1001.BIN", "");
    EXPECT_EQ(resolve_bios_rom_in_dir(dir.path(), "1001"), dir / "a-1001.BIN");
    EXPECT_EQ(resolve_bios_rom_in_dir(dir / "real.bin", "REAL"), fs::path());   // not a directory

    // The whole lookup: the path itself, then beside it, then in "bios" beside it.
    EXPECT_EQ(KestravinV4::resolve_bios_rom(dir / "real.bin"), dir / "real.bin");
    EXPECT_EQ(KestravinV4::resolve_bios_rom(dir / "SCPH-1001.bin"), dir / "a-1001.BIN");
    write_file(dir / "bios/x-7502.bin", "");
    EXPECT_EQ(KestravinV4::resolve_bios_rom(dir / "SCPH-7502.bin"), dir / "bios/x-7502.bin");
    EXPECT_EQ(KestravinV4::resolve_bios_rom(dir / "SCPH-9999.bin"), dir / "SCPH-9999.bin");
}
