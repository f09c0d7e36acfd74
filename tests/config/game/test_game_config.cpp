/*
 * Checks how a game.toml becomes a GameConfig: defaults, values taken from the executable's
 * header, rules between keys, and the exact error texts. Most tests edit a small valid document as
 * text, load it through GameProject, which writes it to a temporary project directory, and then
 * compare either fields or the message. Tests of missing or unusual files call the loader
 * directly, because GameProject would first write a normal file. The last two tests cover the
 * helpers that find the project root and derive the output stem.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "platform/file_io.h"
#include "tests/config/game/game_fixture.h"

using namespace config_test;
using KestravinV4::GameConfig;

namespace {

// Changes only the first match and returns the text unchanged if there is none. A search text that
// no longer fits the base document therefore goes unnoticed here, and the case quietly tests the
// unedited document. In the minimal document, replacing the quoted 80010000 alters load_address
// and leaves entry_pc alone.
std::string replace(std::string s, const std::string& from, const std::string& to)
{
    const size_t at = s.find(from);
    if (at != std::string::npos) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// The minimal game table without its four addresses, so the executable's header is consulted.
const char* kHeaderGame = R"(
[game]
name = "Header Game"
exe = "MAIN.EXE"
[recompiler]
seeds = "seeds.toml"
)";

}  // namespace

TEST(GameConfigLoader, ProgramTableStandsInForGame)
{
    GameProject project;
    const std::string doc = R"(
[game]
name = "Test Game"
id = "SLUS-00001"
region = "NTSC-U"
players = 7
exe = "bin/MAIN.EXE"
load_address = "80010000"
entry_pc = "0x80010010"
text_size = "1000"
stack_base = "801FFF00"
[recompiler]
seeds = "seeds.toml"
)";
    Loaded game = project.load(doc);
    ASSERT_TRUE(game.config) << game.error;
    // Only the heading differs between the two documents, so the same expectations can be applied
    // to both results.
    Loaded program = project.load(replace(doc, "[game]", "[program]"));
    ASSERT_TRUE(program.config) << program.error;
    for (const GameConfig* c : {&*game.config, &*program.config}) {
        EXPECT_EQ(c->name, "Test Game");
        EXPECT_EQ(c->id, "SLUS-00001");
        EXPECT_EQ(c->region, "NTSC-U");
        EXPECT_EQ(c->players, 7);
        EXPECT_EQ(c->exe_path, project.root() / "bin/MAIN.EXE");
        // This address is written with a 0x prefix and stack_base without one; both are read as
        // hexadecimal.
        EXPECT_EQ(c->entry_pc, 0x80010010u);
        EXPECT_EQ(c->stack_base, 0x801FFF00u);
        EXPECT_EQ(c->project_root, project.root());
        EXPECT_EQ(c->config_path, project.toml_path());
        EXPECT_EQ(c->seeds, project.root() / "seeds.toml");
        // The document sets none of the values checked from here on. The stem comes from the file
        // name of exe, and the rest are defaults.
        EXPECT_EQ(c->out_dir, project.root() / "generated");
        EXPECT_EQ(c->out_stem, "MAIN");
        EXPECT_TRUE(c->strict);
        EXPECT_EQ(c->discovery, "whole-image");
    }

    // With both tables, [program] is ignored entirely.
    Loaded both = project.load("[program]\nname = \"Other\"\n" + std::string(kMinimalGame));
    ASSERT_TRUE(both.config) << both.error;
    EXPECT_EQ(both.config->name, "Test Game");
}

TEST(GameConfigLoader, AddressesFromTheExecutableHeader)
{
    GameProject project;
    const std::string exe = (project.root() / "MAIN.EXE").string();
    // A case with an empty error must have a check, since it is called without a test for null;
    // cases that expect an error pass nullptr.
    struct Case {
        const char* what;
        std::string extra;   // added to the game table
        ExeSpec exe;
        bool write_exe;
        std::string error;
        std::function<void(const GameConfig&)> check;
    };
    // Text size is rounded up to a multiple of 0x1000, so 0x12345 becomes 0x13000 while 0x12000
    // stays. A zero stack word gives 0x801FFFF0. A load_address in the document beats the
    // header's, yet the entry point still comes from the header; without a header it falls back to
    // load_address. A header that fails to parse is treated like a missing one, and the parser's
    // reason ends up in the parentheses of the message.
    const std::vector<Case> cases = {
        {"text size rounded up", "", {.t_size = 0x12345, .stack_word = 0}, true, "",
         [](auto& c) {
             EXPECT_EQ(c.load_address, 0x80010000u);
             EXPECT_EQ(c.text_size, 0x13000u);
             EXPECT_EQ(c.stack_base, 0x801FFFF0u);
         }},
        {"page multiple kept", "", {.t_size = 0x12000, .stack_word = 0x801FFF00}, true, "",
         [](auto& c) {
             EXPECT_EQ(c.text_size, 0x12000u);
             EXPECT_EQ(c.stack_base, 0x801FFF00u);
         }},
        {"header entry wins over given load address", "load_address = \"80020000\"\n", {.pc0 = 0x80010040}, true, "",
         [](auto& c) {
             EXPECT_EQ(c.load_address, 0x80020000u);
             EXPECT_EQ(c.entry_pc, 0x80010040u);
         }},
        {"no header: entry is the load address", "load_address = \"80020000\"\ntext_size = \"800\"\n", {}, false, "",
         [](auto& c) { EXPECT_EQ(c.entry_pc, 0x80020000u); }},
        {"no header and no load address", "text_size = \"800\"\n", {}, false,
         "game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header (the executable " +
             exe + " does not exist)",
         nullptr},
        {"no header and no text size", "load_address = \"80020000\"\n", {}, false,
         "game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header (the executable " + exe +
             " does not exist)",
         nullptr},
        {"broken header counts as none", "load_address = \"80020000\"\n", {.t_addr = 0xA0010000}, true,
         "game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header (" + exe +
             ": Invalid load address 0xA0010000. Must be in KSEG0 (0x80000000-0x9FFFFFFF))",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Cases that do not write an executable rely on its absence, so the one from an earlier
        // case has to go first.
        fs::remove(project.root() / "MAIN.EXE", ec);
        if (c.write_exe) {
            write_bytes(project.root() / "MAIN.EXE", make_exe(c.exe));
        }
        // The extra lines go right after the exe line because text added at the end would fall
        // into [recompiler].
        Loaded r = project.load(replace(kHeaderGame, "exe = \"MAIN.EXE\"\n", "exe = \"MAIN.EXE\"\n" + c.extra));
        if (c.error.empty()) {
            ASSERT_TRUE(r.config) << r.error;
            c.check(*r.config);
        } else {
            EXPECT_EQ(r.error, project.named(c.error));
        }
    }
}

TEST(GameConfigLoader, GameNetplayRecompilerAndLoadAccelTables)
{
    using Case = TableCase<GameConfig>;
    const std::string m = kMinimalGame;
    // This is the last line of the [game] table in the minimal document. Lines inserted after it
    // still belong to [game], whereas text appended to the document belongs to [recompiler], its
    // last table.
    const std::string game_extra_at = "stack_base = \"801FFF00\"\n";
    auto in_game = [&](const std::string& lines) { return replace(m, game_extra_at, game_extra_at + lines); };
    auto in_recompiler = [&](const std::string& lines) { return m + lines + "\n"; };
    // Only id and address vary, so the cases below can provoke clashes and bad values in these two
    // keys alone.
    auto patch = [](const std::string& id, const std::string& address) {
        return fmt::format("[[recompiler.patch]]\nid = \"{}\"\naddress = \"{}\"\nexpected = \"0\"\n"
                           "replacement = \"1\"\nnote = \"n\"\n",
                           id, address);
    };
    // An explicit discs list wins over disc even when empty. Patch addresses are compared as
    // physical ones, so 80010000 and 00010000 collide, and 80010002 fails because it is not a
    // multiple of 4. The patch with both an empty id and the address "xyz" reports the address,
    // which shows the order of the checks. With load_charge_batch set, hot_funcs is copied,
    // duplicates included, unless load_charge_batch_funcs gives its own list; without the flag the
    // result stays empty.
    const std::vector<Case> cases = {
        {in_game("disc = \"one.cue\"\ndiscs = []\n"), "", [](auto& c) { EXPECT_TRUE(c.discs.empty()); }},
        {in_game("title = \"unread\"\n") + "[unknown]\nx = 1\n", "", [](auto& c) { EXPECT_EQ(c.name, "Test Game"); }},
        {in_game("disc = \"one.cue\"\ndisc_crc = \"DEADBEEF\"\ndisc_sha1 = \"ABCDEF\"\n"), "",
         [](auto& c) {
             // A single disc becomes a list of one, resolved against the project root. The
             // checksum text is parsed as hexadecimal, and the SHA-1 is stored in lower case.
             ASSERT_EQ(c.discs.size(), 1u);
             EXPECT_EQ(c.discs[0], c.project_root / "one.cue");
             EXPECT_TRUE(c.has_disc_crc);
             EXPECT_EQ(c.disc_crc, 0xDEADBEEFu);
             EXPECT_EQ(c.disc_sha1, "abcdef");
         }},
        {replace(m, "exe = \"bin/MAIN.EXE\"", "rom = \"rom/GAME.Bin\""), "",
         [](auto& c) { EXPECT_EQ(c.out_stem, "GAME"); }},
        {replace(m, "exe = \"bin/MAIN.EXE\"", "rom = \"rom/\""), "", [](auto& c) { EXPECT_EQ(c.out_stem, ""); }},
        {replace(m, "exe = \"bin/MAIN.EXE\"\n", ""), "[game] missing 'exe' or 'rom' field"},
        {"[other]\n", "missing [game] (or [program]) block"},
        {m + "[netplay]\nlocal_viewport = \"Vertical_Split\"\nlocal_viewport_aspect = \"ADAPTIVE\"\n"
             "required_disc_fps = [\"AB\", \"Cd\"]\nrequired_leadout_lba = 1234\n",
         "",
         [](auto& c) {
             // Viewport values are accepted in mixed case and stored in lower case. The discovery
             // key is stricter: "Reachable" is refused in a case below.
             EXPECT_EQ(c.local_viewport, "vertical_split");
             EXPECT_EQ(c.local_viewport_aspect, "adaptive");
             EXPECT_EQ(c.required_disc_fps, (std::vector<std::string>{"ab", "cd"}));
             EXPECT_TRUE(c.has_required_leadout_lba);
         }},
        {m + "[netplay]\nlocal_viewport = \"horizontal\"\n",
         "[netplay] local_viewport must be \"vertical_split\", got 'horizontal'"},
        {m + "[netplay]\nlocal_viewport_aspect = \"4:3\"\n",
         "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", or \"adaptive\", got '4:3'"},
        {m + "[netplay]\nlocal_viewport_aspect = \"16:9\"\n", "[netplay] local_viewport_aspect requires local_viewport"},
        {replace(m, "[recompiler]\nseeds = \"seeds.toml\"\n", ""), "missing [recompiler] block"},
        {replace(m, "seeds = \"seeds.toml\"\n", ""), "[recompiler] missing 'seeds' field"},
        {in_recompiler("discovery = \"Reachable\""), "[recompiler].discovery must be 'whole-image' or 'reachable'"},
        {in_recompiler("discovery = \"reachable\"\nout_dir = \"/abs/out\"\nout_stem = \"X\""), "",
         [](auto& c) {
             // An absolute out_dir is kept as it is, and an explicit out_stem replaces the one
             // derived from exe.
             EXPECT_EQ(c.discovery, "reachable");
             EXPECT_EQ(c.out_dir, "/abs/out");
             EXPECT_EQ(c.out_stem, "X");
         }},
        {m + patch("a", "80010000") + patch("b", "00010000"),
         "duplicate [[recompiler.patch]] physical address 0x00010000 (KUSEG/KSEG aliases are one site)"},
        {m + patch("a", "80010000") + patch("a", "80010004"), "duplicate [[recompiler.patch]] id 'a'"},
        {m + patch("a", "80010002"), "recompiler patch 'a' address 0x80010002 is not instruction-aligned"},
        {m + patch("", "xyz"), "config field 'recompiler.patch.address': expected hex string, got 'xyz' (stoul)"},
        {m + patch("", "80010000"), "recompiler.patch.id must not be empty"},
        {m + patch("a", "80010000") + patch("b", "80010004"), "",
         [](auto& c) {
             // Patches keep the order of the document, so index 1 is the second table.
             ASSERT_EQ(c.patches.size(), 2u);
             EXPECT_EQ(c.patches[1].id, "b");
             EXPECT_EQ(c.patches[1].address, 0x80010004u);
             EXPECT_EQ(c.patches[1].replacement, 1u);
             EXPECT_EQ(c.patches[1].note, "n");
         }},
        {in_recompiler("hot_funcs = [\"80010000\", \"80010000\"]\nload_charge_batch = true"), "",
         [](auto& c) { EXPECT_EQ(c.load_charge_batch_funcs, (std::vector<uint32_t>{0x80010000, 0x80010000})); }},
        {in_recompiler("hot_funcs = [\"80010000\"]\nload_charge_batch = true\nload_charge_batch_funcs = [\"80020000\"]"),
         "", [](auto& c) { EXPECT_EQ(c.load_charge_batch_funcs, (std::vector<uint32_t>{0x80020000})); }},
        {in_recompiler("hot_funcs = [\"80010000\"]"), "",
         [](auto& c) { EXPECT_TRUE(c.load_charge_batch_funcs.empty()); }},
        {m + "[load_accel.vsync_query]\nfunc = \"80030000\"\n",
         "[load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and timer1_cache_addr "
         "must be set together"},
        {m + "[load_accel.vsync_query]\nevent_horizon_sites = [\"80030000\"]\n", "",
         [](auto& c) { EXPECT_TRUE(c.event_horizon_sites.empty()); }},
        {m + "[load_accel.vsync_query]\nfunc = \"1\"\ncounter_addr = \"2\"\ngpustat_ptr_addr = \"3\"\n"
             "timer1_ptr_addr = \"4\"\ntimer1_cache_addr = \"5\"\nevent_horizon_sites = [\"80030000\"]\n"
             "event_horizon_any = true\n",
         "",
         [](auto& c) {
             // The five addresses must be given together. In the case before this one they are all
             // absent, and event_horizon_sites is then ignored without an error.
             EXPECT_EQ(c.vsync_query_timer1_cache_addr, 5u);
             EXPECT_EQ(c.event_horizon_sites, (std::vector<uint32_t>{0x80030000}));
             EXPECT_TRUE(c.event_horizon_any);
         }},
        {m + "[video]\noffer_vulkan = true\n[data_shards]\nfuncs = [\"80040000\"]\n", "",
         [](auto& c) {
             // The same [video] key has to reach both the top-level field and its copy in the
             // runtime part.
             EXPECT_TRUE(c.offer_vulkan);
             EXPECT_TRUE(c.runtime.offer_vulkan);
             EXPECT_EQ(c.data_shards_funcs, (std::vector<uint32_t>{0x80040000}));
         }},
    };
    // Passing true means that each text is already a complete document. The explicit reference
    // return type matters, because without it the lambda would return a copy of the whole
    // configuration.
    run_table(cases, true, [](const GameConfig& c) -> const GameConfig& { return c; });
}

TEST(GameConfigLoader, RecompilerErrorIsReportedBeforeRuntimeErrors)
{
    GameProject project;
    // The bad discovery value must be the one reported, whatever the [video] and [widescreen]
    // values after it would lead to. Only one error reaches the caller, so this pins the order of
    // the checks.
    Loaded r = project.load(replace(kMinimalGame, "seeds = \"seeds.toml\"\n", "discovery = \"all\"\nseeds = \"s\"\n") +
                            "[video]\nsupersampling = 9\n[widescreen]\nnw_textured_edge_scale = 1\n");
    EXPECT_EQ(r.error, project.named("[recompiler].discovery must be 'whole-image' or 'reachable'"));
    r = project.load(replace(kMinimalGame, "[recompiler]\nseeds = \"seeds.toml\"\n", "") +
                     "[video]\nsupersampling = 9\n");
    EXPECT_EQ(r.error, project.named("missing [recompiler] block"));
}

TEST(GameConfigLoader, EveryFailureNamesTheFile)
{
    GameProject project;
    // Edits of the quoted 80010000 below hit load_address: once with text that is not hexadecimal,
    // once with 0x1FFFFFFFF, which needs 33 bits and cannot fit a 32-bit address, and once as a
    // bare integer where a string is expected.
    const std::string m = kMinimalGame;
    // Failures of every origin: the loader's own checks, the runtime tables, parse_hex, the TOML
    // library's type and missing-key errors.
    const std::vector<std::string> broken = {
        replace(m, "[recompiler]", "[recompilerx]"),
        m + "[audio]\nbuffer_ms = 1\n",
        replace(m, "\"80010000\"", "\"nothex\""),
        replace(m, "\"80010000\"", "\"0x1FFFFFFFF\""),
        replace(m, "\"80010000\"", "80010000"),
        replace(m, "name = \"Test Game\"\n", ""),
        m + "[widescreen.cull]\nkeep = 5\n",
        m + "[controller]\np2_mode = \"hybrid\"\n",
    };
    for (const std::string& doc : broken) {
        SCOPED_TRACE(doc);
        Loaded r = project.load(doc);
        EXPECT_FALSE(r.config);
        // Searching backwards from position 0 can only match at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(r.error.rfind(project.path_text() + ": ", 0), 0u) << r.error;
        // The 2 stands for the colon and space; a message made of the prefix alone would fail
        // here.
        EXPECT_GT(r.error.size(), project.path_text().size() + 2);
    }

    // These two name the file in their own words.
    Loaded r = project.load(m + "[video\n");
    EXPECT_EQ(r.error.rfind("TOML syntax error in " + project.path_text() + ": ", 0), 0u) << r.error;
    try {
        KestravinV4::load_game_config(project.root() / "absent.toml");
        ADD_FAILURE() << "loaded a missing file";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "game config not found: " + (project.root() / "absent.toml").string());
    }
    // For a directory only the leading path is checked, and the wording after it is left open.
    try {
        KestravinV4::load_game_config(project.root());
        ADD_FAILURE() << "loaded a directory";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind(project.root().string() + ": ", 0), 0u) << e.what();
    }
}

TEST(GameConfig, OnlyARegularFileOfSaneSizeIsRead)
{
    TempDir dir;
    // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
    // A loader that opened the path without care for its type would hang the test.
    ASSERT_EQ(mkfifo((dir / "pipe.toml").c_str(), 0600), 0);
    // Valid TOML that only its size makes unacceptable.
    write_file(dir / "huge.toml", "[game]\nname = \"x\"\n#" + std::string(FILE_IO_TEXT_MAX_BYTES, 'x') + "\n");
    // The comment line in the huge file alone holds as many characters as the limit allows, so the
    // text around it takes the file over. The expected message spells the limit out as a number
    // and must follow any change of the constant.
    const struct {
        const char* name;
        const char* why;
    } cases[] = {
        {"pipe.toml", "not a regular file"},
        {"huge.toml", "larger than 4194304 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / c.name;
        try {
            KestravinV4::load_game_config(p);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), p.string() + ": cannot open file: " + c.why);
        }
    }
}

TEST(ProjectPaths, FindProjectRoot)
{
    TempDir dir;
    // Nine nested levels keep the temporary directory and everything above it out of the search's
    // reach, so markers there cannot affect the results. The game.toml in the deepest directory is
    // never created; the search needs only its path.
    const fs::path deep = dir / "a/b/c/d/e/f/g/h/i";
    fs::create_directories(deep);
    const fs::path file = deep / "game.toml";

    // Nothing anywhere near: the file's own directory.
    EXPECT_EQ(KestravinV4::find_project_root(file), deep);

    // Three levels up.
    write_file(dir / "a/b/c/d/e/f/CMakeLists.txt", "");
    EXPECT_EQ(KestravinV4::find_project_root(file), dir / "a/b/c/d/e/f");
    // Each marker is removed before the next step because a nearer one would hide those further
    // up.
    fs::remove(dir / "a/b/c/d/e/f/CMakeLists.txt");

    // Seven levels up is the last directory visited; eight is too far.
    write_file(dir / "a/b/.gitignore", "");
    EXPECT_EQ(KestravinV4::find_project_root(file), dir / "a/b");
    fs::remove(dir / "a/b/.gitignore");
    write_file(dir / "a/.gitignore", "");
    // The directories visited are i, h, g, f, e, d, c and b, so a marker in a is not seen and the
    // result falls back to the file's own directory.
    EXPECT_EQ(KestravinV4::find_project_root(file), deep);

    // A ".git" file counts; ".gitignore" is tested first but both name the same directory.
    write_file(deep / "../.git", "gitdir: elsewhere");
    EXPECT_EQ(KestravinV4::find_project_root(file), dir / "a/b/c/d/e/f/g/h");

    // A relative path is taken from the working directory.
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is saved and put back for the
    // tests that run later. EXPECT_EQ carries on after a mismatch, which lets the restoring line
    // run.
    fs::current_path(deep);
    EXPECT_EQ(KestravinV4::find_project_root("game.toml"), dir / "a/b/c/d/e/f/g/h");
    fs::current_path(cwd);
}

// One trailing .exe or .bin is removed, whatever its case: "x.exe.bin" keeps its inner suffix and
// ".exe" becomes empty. Other endings, such as .iso or the incomplete .EX, stay part of the stem.
TEST(ProjectPaths, DeriveOutStem)
{
    const std::pair<std::string, std::string> cases[] = {
        {"GAME.EXE", "GAME"}, {"track.Bin", "track"}, {"abc", "abc"},     {"disc.iso", "disc.iso"},
        {".exe", ""},         {"x.exe.bin", "x.exe"}, {"MAIN.EX", "MAIN.EX"}, {"", ""},
    };
    for (const auto& [name, stem] : cases) {
        EXPECT_EQ(KestravinV4::derive_out_stem(name), stem) << name;
    }
}
