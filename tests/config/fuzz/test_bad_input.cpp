/*
 * Feeds damaged, random and deeply nested input to the TOML readers and the PS1 executable parser,
 * and checks that an attempt ends in a result or a readable error. Game documents are written to a
 * temporary directory and loaded from there through the public loaders, while executables are also
 * parsed straight from memory. The random tests use generators with fixed seeds, so a given build
 * repeats the same inputs on each run, and adding or removing a draw changes the inputs after it.
 * The other tests pin the exact refusal text for invalid UTF-8 and for deep nesting.
 */
#include <gtest/gtest.h>

#include <random>

#include "config/config_loader.h"
#include "config/game_options.h"
#include "config/ps1_exe_parser.h"
#include "tests/config/config_test_util.h"

using namespace config_test;

namespace {

// A document that touches every reader, so mutations reach deep into each of them.
const std::string kRichGame = R"([game]
name = "Fuzz"
exe = "MAIN.EXE"
discs = ["a.cue", "b.cue"]
disc_crc = "DEADBEEF"
[netplay]
local_viewport = "vertical_split"
local_viewport_aspect = "16:9"
[recompiler]
seeds = "s.toml"
hot_funcs = ["80010000"]
load_charge_batch = true
[[recompiler.patch]]
id = "p"
address = "80010000"
expected = "0"
replacement = "1"
[load_accel.vsync_query]
func = "1"
counter_addr = "2"
gpustat_ptr_addr = "3"
timer1_ptr_addr = "4"
timer1_cache_addr = "5"
[widescreen]
sprite_tag_funcs = ["80020000"]
sprite_anchor_addr = "80020004"
[[widescreen.signed_x_bound]]
address = "80012340"
expected = "3C020140"
[widescreen.cull.aspect_cone]
forward_addr = "800A0000"
object_type_offset = 4
object_reg = 4
x_reg = 5
z_reg = 6
y_reg = 7
queue_count_addrs = ["800B0000", "800B0002", "800B0004"]
queue_capacities = [8, 8, 8]
queue_type_masks = ["1", "2", "4"]
[[widescreen.cull.aspect_cone.sites]]
address = "80012000"
expected = "28A200C8"
[widescreen.bg2d]
ring_cols = 32
[runtime]
debug_port = 4000
overlay_region_floor = "80090000"
[[runtime.warm_cd_routes]]
arm_lba = 1
lbas = [2, 3]
[video]
aspect_ratio = "16:9"
scanline_strength = 0.25
[controller]
p1_mode = "digital"
)";

// Loading either succeeds or fails with a message; nothing else may happen.
void expect_clean_outcome(const fs::path& toml)
{
    // The configuration is discarded because only the way the call ends matters. Only
    // std::runtime_error and types derived from it are caught, so another exception, such as
    // std::out_of_range, leaves the helper and fails the calling test.
    try {
        KestravinV4::load_game_config(toml);
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()), "");
    }
}

}  // namespace

TEST(BadInput, TruncatedAndMutatedGameToml)
{
    TempDir dir;
    // The .git entry makes the temporary directory the project root, so the upward search ends
    // here and does not depend on the directories above.
    write_file(dir / ".git", "");
    const fs::path toml = dir / "game.toml";
    std::vector<uint8_t> exe = make_exe({.t_size = 0x100});
    write_bytes(dir / "MAIN.EXE", exe);

    // Lengths run 0, 7, 14 and so on, so the first document is empty and later ones stop at varied
    // points of the syntax.
    for (size_t cut = 0; cut <= kRichGame.size(); cut += 7) {
        write_file(toml, kRichGame.substr(0, cut));
        expect_clean_outcome(toml);
    }
    std::mt19937 rng(12345);
    for (int round = 0; round < 400; ++round) {
        // Each round starts from the intact document, so damage never builds up beyond the one to
        // four bytes overwritten here. Two edits may hit the same byte, and the length does not
        // change.
        std::string text = kRichGame;
        const int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            text[rng() % text.size()] = char(rng() % 256);
        }
        write_file(toml, text);
        if (round % 4 == 0) {   // the header is consulted when the document lacks addresses
            std::vector<uint8_t> bad = exe;
            // The new size runs from 0 to the full size, hence the + 1. The damaged file stays on
            // disk for the next three rounds, which pair it with other documents.
            bad.resize(rng() % (bad.size() + 1));
            for (uint8_t& b : bad) {
                if (rng() % 64 == 0) {
                    b = uint8_t(rng());
                }
            }
            write_bytes(dir / "MAIN.EXE", bad);
        }
        expect_clean_outcome(toml);
    }
    // Stray high bytes inside strings, where the TOML library once read past its buffer.
    const std::string high[] = {"\xff", "\xe9", "\xc3", "\xe2\x82", "\xf0\x9f\x8e", "\xed\xa0\x80", "\x80"};
    for (int round = 0; round < 200; ++round) {
        std::string text = kRichGame;
        // The search starts at a random offset; if no quote follows, the bytes go at the end.
        // Otherwise + 1 puts them right after the quote, which is inside the string only if that
        // quote opens one.
        size_t at = text.find_first_of("\"'", rng() % text.size());
        at = at == std::string::npos ? text.size() : at + 1;
        text.insert(at, high[rng() % std::size(high)]);
        // Odd rounds drop that edit and load two short strings, one single-quoted and one
        // triple-quoted, that hold nothing but stray bytes.
        if (round % 2) {
            text = "s = '" + high[rng() % std::size(high)] + "'\nt = '''" + high[rng() % std::size(high)] + "'''\n";
        }
        write_file(toml, text);
        expect_clean_outcome(toml);
    }
    // Punctuation with a meaning in TOML forms headers, quotes and keys far more often than random
    // bytes would. Lengths run from 0 to 299.
    const std::string alphabet = "[]{}=\"',.#\n 0123456789abcxyz-_+:";
    for (int round = 0; round < 200; ++round) {
        std::string text;
        const size_t n = rng() % 300;
        for (size_t i = 0; i < n; ++i) {
            text += alphabet[rng() % alphabet.size()];
        }
        write_file(toml, text);
        expect_clean_outcome(toml);
    }
}

TEST(BadInput, InvalidUtf8IsRefusedByEveryTomlReader)
{
    TempDir dir;
    write_file(dir / ".git", "");
    const fs::path file = dir / "file.toml";
    // The offset counts bytes from the start of the file and points at the first byte of the bad
    // sequence, so ED A0 80 is reported as ED at 5. In the long case it is 8 + 12 + 300 + 2 + 11 =
    // 333.
    const struct {
        std::string text;
        size_t offset;
        const char* byte;
    } cases[] = {
        {"'\xff'", 1, "0xFF"},                                    // the three bytes 27 ff 27
        {"a = '''\n\xff'''\n", 8, "0xFF"},
        {"[video]\nrenderer = \"" + std::string(300, 'x') + "\"\nname = 'Jos\xe9'\n", 333, "0xE9"},   // Latin-1
        {"a = \"\xc0\x80\"", 5, "0xC0"},                           // overlong NUL
        {"a = \"\xed\xa0\x80\"", 5, "0xED"},                       // a UTF-16 surrogate
        {"a = \"\xf4\x90\x80\x80\"", 5, "0xF4"},                   // above U+10FFFF
        {"a = 'ok \xe2\x82\xac' # \xe2\x82", 15, "0xE2"},          // cut short at the end
        {"\x80", 0, "0x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(file, c.text);
        const std::string expected = "TOML syntax error in " + file.string() + ": invalid UTF-8 byte " + c.byte +
                                     " at byte offset " + std::to_string(c.offset);
        // Turns both outcomes into text, so a document that is wrongly accepted shows up as
        // "loaded" in the comparison.
        auto message = [&](auto&& load) {
            try {
                load();
            } catch (const std::runtime_error& e) {
                return std::string(e.what());
            }
            return std::string("loaded");
        };
        EXPECT_EQ(message([&] { KestravinV4::load_game_config(file); }), expected);
        EXPECT_EQ(message([&] { KestravinV4::load_bios_config(file); }), expected);
        EXPECT_EQ(message([&] { KestravinV4::load_game_options(file); }), expected);
        // This loader reports bad text through a flag in its result, where the three above throw.
        EXPECT_TRUE(KestravinV4::load_user_settings(file).parse_error);
    }
    // Valid multi-byte text still loads.
    write_file(file, "[netplay]\nplayer_name = 'Jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae'\n");
    const KestravinV4::UserSettings s = KestravinV4::load_user_settings(file);
    EXPECT_FALSE(s.parse_error);
    // Sequences of two, three and four bytes must come through unchanged.
    EXPECT_EQ(s.player_name.value, "Jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae");
}

TEST(BadInput, TruncatedAndMutatedExecutables)
{
    const std::vector<uint8_t> good = make_exe({.t_size = 0x40, .b_addr = 0x80010020, .b_size = 0x40, .fill = 0});
    std::mt19937 rng(777);
    for (size_t cut = 0; cut <= good.size(); cut += 3) {
        // Declared inside the loop so that text left from an earlier failure cannot satisfy the
        // check below.
        std::string message;
        std::vector<uint8_t> bytes(good.begin(), good.begin() + cut);
        if (!Kestravin::PS1ExeParser::parse_buffer(bytes, message)) {
            EXPECT_NE(message, "");
        }
    }
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> bytes = good;
        // About half of the writes land at offsets 0x10 to 0x3F, the others anywhere in the file,
        // header included.
        for (int e = 0; e < 4; ++e) {
            // Mostly the header words that the checks read.
            const size_t at = (rng() % 2) ? 0x10 + rng() % 0x30 : rng() % bytes.size();
            bytes[at] = uint8_t(rng());
        }
        std::string message;
        std::optional<Kestravin::PS1Executable> exe = Kestravin::PS1ExeParser::parse_buffer(bytes, message);
        if (exe) {
            // A changed t_size may still be accepted, but then the payload must hold exactly that
            // many bytes.
            EXPECT_EQ(exe->payload.size(), exe->header.t_size);
        } else {
            EXPECT_NE(message, "");
        }
    }
}

TEST(BadInput, DeeplyNestedValuesAreRefusedNotRecursedInto)
{
    TempDir dir;
    write_file(dir / ".git", "");
    const fs::path toml = dir / "game.toml";
    // All addresses are given, so no executable is needed and the nested value is the only thing
    // left to refuse.
    const std::string game = "[game]\nname = \"N\"\nexe = \"M.EXE\"\nload_address = \"80010000\"\n"
                             "entry_pc = \"80010000\"\ntext_size = \"1000\"\nstack_base = \"801FFF00\"\n"
                             "[recompiler]\nseeds = \"s\"\n";
    // Depth 2 with square brackets gives "deep = [[1]]", followed by a comment line whose brackets
    // are not nesting.
    auto nested = [](const char* open, const char* close, int depth) {
        std::string s = "deep = ";
        for (int i = 0; i < depth; ++i) {
            s += open;
        }
        s += "1";
        for (int i = 0; i < depth; ++i) {
            s += close;
        }
        return s + "\n# ]]]] \"[[[[\" '{{{{'\n";
    };
    write_file(toml, game + "s = \"[[[[[[\"\n" + nested("[", "]", 100));
    EXPECT_NO_THROW(KestravinV4::load_game_config(toml));
    // A parser that makes a call per level could exhaust the stack at this depth, so the refusal
    // has to come first. The 100 levels loaded above stay under the limit of 128.
    for (const std::string& deep : {nested("[", "]", 100000), nested("{a=", "}", 100000)}) {
        write_file(toml, game + deep);
        try {
            KestravinV4::load_game_config(toml);
            ADD_FAILURE() << "a deeply nested document loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "TOML syntax error in " + toml.string() + ": arrays or inline tables nested deeper than 128 levels");
        }
    }
}
