// The copy of a game's game.toml that the own-game build writes beside the program: loaded from
// there, it must describe the same game as the original, every path pointing where the original's
// did, though the copy's own project root is another folder.
#include <gtest/gtest.h>

#include <fstream>

#include "config/config_loader.h"
#include "tests/support/temp_files.h"
#include "tools/recompiler/game_toml.h"

namespace fs = std::filesystem;

// Two sibling folders each hold a game.toml: a is loaded from the original, b from the text
// bundled_game_toml makes of it. Some fields of b are compared with a, others with literals, so a
// value that both loads lost alike would still fail where a literal is used.
TEST(GameToml, TheCopyBesideTheProgramDescribesTheSameGame) {
    const test_support::TempDir tmp;
    const fs::path game = tmp.path() / "my game";
    const fs::path build = tmp.path() / "build";
    fs::create_directories(game / "disc");
    fs::create_directories(build);
    std::ofstream(game / ".gitignore") << "";
    std::ofstream(build / "CMakeLists.txt") << "";  // the copy's project root is another folder
    // The raw string passes backslashes through untouched, so the escapes in name and note are
    // left for the TOML parser to decode. The discs mix a relative and an absolute path because
    // the copy has to treat them differently.
    std::ofstream(game / "game.toml") << R"(# a comment the copy need not keep
[game]
name = "Quote \" and back\\slash"
exe = "SLUS_000.01"
load_address = "0x80010000"
entry_pc = "0x80010000"
text_size = "0x1000"
stack_base = "0x801FFFF0"
discs = ["disc/one.cue", "/elsewhere/two.cue"]
players = 2

[netplay]
required_disc_fps = ["ABC"]

[recompiler]
seeds = "seeds.txt"
discovery = "reachable"
hot_funcs = ["0x80010000"]

[[recompiler.patch]]
id = "first"
address = "0x80010008"
expected = "0x10400003"
replacement = "0x00000000"

[[recompiler.patch]]
id = "second"
address = "0x8001000C"
expected = "0x0"
replacement = "0x1"
note = "tab\there"

[runtime]
memcard_dir = "cards"

[load_accel.vsync_query]
event_horizon_sites = ["0x80010010"]
)";
    // Only the original's path is passed in, not where the copy will lie, so the text itself must
    // carry paths that hold from another folder.
    const std::string text = bundled_game_toml(game / "game.toml");
    std::ofstream(build / "game.toml") << text;

    const KestravinV4::GameConfig a = KestravinV4::load_game_config(game / "game.toml");
    const KestravinV4::GameConfig b = KestravinV4::load_game_config(build / "game.toml");
    // Were both roots the same folder, a relative path copied unchanged could still resolve
    // correctly and the path checks below would prove little.
    EXPECT_NE(a.project_root, b.project_root);
    EXPECT_EQ(b.name, a.name);
    EXPECT_EQ(b.players, 2);
    EXPECT_EQ(b.exe_path, game / "SLUS_000.01");
    EXPECT_EQ(b.discs, (std::vector<fs::path>{game / "disc" / "one.cue", "/elsewhere/two.cue"}));
    EXPECT_EQ(b.required_disc_fps, a.required_disc_fps);
    EXPECT_EQ(b.seeds, game / "seeds.txt");
    EXPECT_EQ(text.find("out_dir"), std::string::npos) << "no out_dir that the user never wrote:\n" << text;
    EXPECT_EQ(b.out_stem, a.out_stem);
    EXPECT_EQ(b.discovery, "reachable");
    EXPECT_EQ(b.hot_funcs, a.hot_funcs);
    // This has to be an ASSERT, since the lines below index patches[1].
    ASSERT_EQ(b.patches.size(), 2u);
    EXPECT_EQ(b.patches[1].id, "second");
    // Here \t is a real tab, while the raw string above holds a backslash and a t. Equality shows
    // the escape survived being read, written out and read again.
    EXPECT_EQ(b.patches[1].note, "tab\there");
    EXPECT_EQ(b.patches[1].replacement, 1u);
    EXPECT_EQ(b.runtime.memcard_dir.value, game / "cards");
    EXPECT_EQ(b.event_horizon_sites, a.event_horizon_sites);
    EXPECT_EQ(KestravinV4::overlay_codegen_config_hash(b), KestravinV4::overlay_codegen_config_hash(a));
    EXPECT_EQ(game_toml_executable(game / "game.toml"), game / "SLUS_000.01");
}

TEST(GameToml, AFileTheLoaderRefusesIsRefusedWithItsMessage) {
    const test_support::TempDir tmp;
    // The addresses are left out and no X.EXE is created in the folder, so there is nothing to
    // take them from.
    std::ofstream(tmp.path() / "game.toml") << "[game]\nname = \"x\"\nexe = \"X.EXE\"\n";
    try {
        (void)bundled_game_toml(tmp.path() / "game.toml");
        FAIL() << "a game.toml without its addresses or executable was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("could not auto-detect"), std::string::npos) << e.what();
    }
}

// An out_dir the user wrote is kept, pointing where the original's did.
TEST(GameToml, AnOutDirTheUserWroteIsKept) {
    const test_support::TempDir tmp;
    const fs::path game = tmp.path() / "game";
    const fs::path build = tmp.path() / "build";
    fs::create_directories(game);
    fs::create_directories(build);
    std::ofstream(game / ".gitignore") << "";
    std::ofstream(build / "CMakeLists.txt") << "";
    std::ofstream(game / "game.toml") << "[game]\nname = \"x\"\nexe = \"X.EXE\"\nload_address = \"0x80010000\"\n"
                                         "text_size = \"0x1000\"\n[recompiler]\nseeds = \"s.txt\"\nout_dir = \"gen\"\n";
    std::ofstream(build / "game.toml") << bundled_game_toml(game / "game.toml");
    // The relative "gen" must resolve under the original's folder, not to build/gen beside the
    // copy.
    EXPECT_EQ(KestravinV4::load_game_config(build / "game.toml").out_dir, game / "gen");
}
