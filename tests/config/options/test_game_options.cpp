#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "config/game_options.h"
#include "tests/config/config_test_util.h"
#include "tests/config/options/fake_bus.h"

using namespace config_test;
using KestravinV4::GameOption;

namespace {

std::string load_error(const fs::path& p)
{
    try {
        KestravinV4::load_game_options(p);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Arms two options: "mode" (one byte at 0x80100000, 0..20) and "volume" (two bytes at
// 0x00100010 written in KUSEG form, full range).
void arm(const fs::path& values)
{
    static const uint32_t addrs[] = {0x80100000, 0x00100010};
    static const uint8_t sizes[] = {1, 2};
    static const char* const names[] = {"mode", "volume"};
    static const int32_t mins[] = {0, INT32_MIN};
    static const int32_t maxs[] = {20, INT32_MAX};
    game_options_configure(values.c_str(), addrs, sizes, names, mins, maxs, 2);
}

// Files this process writes may hold at most `bytes` bytes from now on.
void limit_file_size(rlim_t bytes)
{
    struct rlimit limit {};
    limit.rlim_cur = bytes;
    limit.rlim_max = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

std::string report()
{
    char buffer[3072];
    game_options_debug_json(buffer, sizeof buffer);
    return buffer;
}

}  // namespace

TEST(GameOptions, Declarations)
{
    TempDir dir;
    const fs::path file = dir / "game_options.toml";
    EXPECT_TRUE(KestravinV4::load_game_options("").empty());
    EXPECT_TRUE(KestravinV4::load_game_options(dir / "absent.toml").empty());
    write_file(file, "[other]\nx = 1\n");
    EXPECT_TRUE(KestravinV4::load_game_options(file).empty());

    write_file(file, R"([[option]]
name = "difficulty"
addr = "800F0000"
size = 1
init_store_pc = "80012345"
max = 5
[[option]]
name = "volume"
addr = "0x800F0010"
size = 2
min = -3
)");
    const std::vector<GameOption> opts = KestravinV4::load_game_options(file);
    ASSERT_EQ(opts.size(), 2u);
    EXPECT_EQ(opts[0].name, "difficulty");
    EXPECT_EQ(opts[0].init_store_pc, 0x80012345u);
    EXPECT_TRUE(opts[0].has_range);
    EXPECT_EQ(opts[0].min, 0);
    EXPECT_EQ(opts[0].max, 5);
    EXPECT_EQ(opts[1].size, 2);
    EXPECT_FALSE(opts[1].has_range);   // a min alone is not read
    EXPECT_EQ(opts[1].init_store_pc, 0u);

    const std::pair<std::string, std::string> refused[] = {
        {"[[option]]\nname = \"speed\"\naddr = \"800F0000\"\nsize = 3\n",
         "game_options [[option]] 'speed' size must be 1 or 2: 3"},
        {"[[option]]\nname = \"speed\"\naddr = \"800F0000\"\nsize = 1\nmax = 5\nmin = 9\n",
         "game_options 'speed' max (5) < min (9)"},
        {"[[option]]\nname = \"speed\"\naddr = \"nope\"\nsize = 1\n",
         "config field 'game_options [[option]] 'speed' addr': expected hex string, got 'nope' (stoul)"},
    };
    for (const auto& [text, message] : refused) {
        write_file(file, text);
        EXPECT_EQ(load_error(file), file.string() + ": " + message);
    }
}

TEST(GameOptions, ValuesFileIsReadLineByLine)
{
    TempDir dir;
    const fs::path values = dir / "game.options";
    struct Case {
        std::string text;
        uint32_t mode;     // what a store of 99 to "mode" becomes
        uint32_t volume;   // what a store of 99 to "volume" becomes
    };
    const std::vector<Case> cases = {
        {"format_version=1\nmode=0x10\nvolume=-2\n", 16, uint32_t(-2)},
        {"mode=012\r\n#volume=5\n\n", 10, 99},
        {" mode=5\nmode =5\nvolume\n", 99, 99},
        {"mode=21\nvolume=7\n", 99, 7},                 // 21 is out of range: the game's value stays
        {"mode=3\nformat_version=2\nvolume=4\n", 99, 99},
        // A long comment line stays one line: its tail must not be read as "mode=9".
        {"#" + std::string(254, 'x') + "mode=9\nvolume=1\n", 99, 1},
        {"volume=" + std::string(300, '0') + "7\n", 99, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        write_file(values, c.text);
        arm(values);
        EXPECT_EQ(psx_game_option_store(0x00100000, 99), c.mode);    // KUSEG view of a KSEG0 option
        EXPECT_EQ(psx_game_option_store(0xA0100010, 99), c.volume);  // KSEG1 view of a KUSEG option
        EXPECT_EQ(psx_game_option_store(0x80100004, 99), 99u);
    }
    write_file(values, "mode=3\nformat_version=2\n");
    arm(values);
    EXPECT_NE(report().find("\"matched\":0,\"rejected\":0,\"version_rejected\":1"), std::string::npos) << report();
    write_file(values, "mode=30\nvolume=1\n");
    arm(values);
    EXPECT_NE(report().find("\"fopen\":1,\"matched\":1,\"rejected\":1,"), std::string::npos) << report();

    // A FIFO in the file's place is not waited on.
    fs::remove(values);
    ASSERT_EQ(mkfifo(values.c_str(), 0600), 0);
    arm(values);
    EXPECT_EQ(psx_game_option_store(0x00100000, 99), 99u);
    EXPECT_NE(report().find("\"fopen\":0,"), std::string::npos) << report();
}

TEST(GameOptions, OnlyThirtyTwoOptionsAreArmed)
{
    TempDir dir;
    std::vector<uint32_t> addrs;
    std::vector<uint8_t> sizes(40, 1);
    std::vector<std::string> name_store;
    std::string file;
    for (int i = 0; i < 40; ++i) {
        addrs.push_back(0x80100000u + uint32_t(i));
        name_store.push_back("opt" + std::to_string(i));
        file += name_store.back() + "=7\n";
    }
    std::vector<const char*> names;
    for (const std::string& n : name_store) {
        names.push_back(n.c_str());
    }
    write_file(dir / "v.options", file);
    game_options_configure((dir / "v.options").c_str(), addrs.data(), sizes.data(), names.data(), nullptr, nullptr, 40);
    EXPECT_EQ(psx_game_option_store(0x80100000u + 31, 1), 7u);
    EXPECT_EQ(psx_game_option_store(0x80100000u + 32, 1), 1u);
    EXPECT_EQ(report().rfind("{\"count\":32,\"have_file\":1,\"fopen\":1,\"matched\":32,", 0), 0u);
}

TEST(GameOptions, SavingAtExit)
{
    TempDir dir;
    const fs::path values = dir / "game.options";

    // Nothing set in RAM and nothing loaded: no file appears.
    std::memset(g_test_ram, 0, sizeof g_test_ram);
    arm(values);
    game_options_save_now();
    EXPECT_FALSE(fs::exists(values));

    g_test_ram[0x100010] = 0x34;
    g_test_ram[0x100011] = 0x12;
    game_options_save_now();
    EXPECT_EQ(read_file(values), "# Persistent game options (issue #5). Written by the runtime on exit.\n"
                                 "format_version=1\nmode=0\nvolume=4660\n");

    // Values came from the file: the zeros of RAM are written back too.
    write_file(values, "mode=4\n");
    arm(values);
    std::memset(g_test_ram, 0, sizeof g_test_ram);
    game_options_save_now();
    EXPECT_EQ(read_file(values), "# Persistent game options (issue #5). Written by the runtime on exit.\n"
                                 "format_version=1\nmode=0\nvolume=0\n");

    // A values file that cannot be written is skipped, and the user is told once.
    arm(dir / "missing-dir/game.options");
    g_test_ram[0x100000] = 1;
    testing::internal::CaptureStderr();
    game_options_save_now();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kestravin: game options not saved: cannot write " +
                                                          (dir / "missing-dir/game.options").string() +
                                                          ": No such file or directory\n");
    EXPECT_FALSE(fs::exists(dir / "missing-dir"));
}

TEST(GameOptions, AFileRefusedOnLoadIsNeverWrittenOver)
{
    TempDir dir;
    const fs::path values = dir / "game.options";
    const std::string newer = "format_version=2\nmode=3\nfuture_key=7\n";
    g_test_ram[0x100000] = 5;

    write_file(values, newer);
    testing::internal::CaptureStderr();
    arm(values);
    game_options_save_now();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(values), newer);
    EXPECT_EQ(err, "kestravin: game options file " + values.string() +
                       " has format version 2, newer than this build reads; its values are not used and it will "
                       "not be overwritten\n");

    // One that cannot be read (here a directory in its place) is not replaced either.
    const fs::path folder = dir / "folder.options";
    write_file(folder / "keep", "x");
    testing::internal::CaptureStderr();
    arm(folder);
    game_options_save_now();
    const std::string err2 = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err2.begin(), err2.end(), '\n'), 1) << err2;
    EXPECT_NE(err2.find("cannot be read (it is a directory)"), std::string::npos) << err2;
    EXPECT_EQ(read_file(folder / "keep"), "x");

    // Arming again with a file this build reads lets saving go ahead.
    write_file(values, "format_version=1\nmode=3\n");
    arm(values);
    game_options_save_now();
    EXPECT_NE(read_file(values).find("mode=5\n"), std::string::npos);
}

TEST(GameOptions, AFullDiskIsReportedAndTheOldValuesKept)
{
    // A file-size limit stands in for a full disk; the process must survive it.
    TempDir dir;
    const fs::path values = dir / "game.options";
    const std::string old = "format_version=1\nmode=3\n";
    write_file(values, old);
    // The limit holds for the captured stderr too: a short relative name keeps the report below it,
    // and the new content (over 100 bytes) above it.
    EXPECT_EXIT(
        {
            fs::current_path(dir.path());
            arm("game.options");
            g_test_ram[0x100000] = 7;
            limit_file_size(90);
            game_options_save_now();
            std::_Exit(read_file(values) == old ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^kestravin: game options not saved: cannot write game.options: File too large\n$");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"game.options"});
}

TEST(GameOptions, DebugReportStaysInsideItsBufferAndIsEscaped)
{
    TempDir dir;
    const uint32_t addrs[] = {0x80100000, 0x80100002};
    const uint8_t sizes[] = {1, 1};
    const char* const names[] = {"say \"hi\"\\", nullptr};
    game_options_configure("C:\\games\\x.options", addrs, sizes, names, nullptr, nullptr, 2);
    g_test_ram[0x100000] = 5;
    const std::string full = report();
    EXPECT_EQ(full,
              "{\"count\":2,\"have_file\":0,\"fopen\":0,\"matched\":0,\"rejected\":0,\"version_rejected\":0,"
              "\"format_version\":1,\"path\":\"C:/games/x.options\",\"fields\":["
              "{\"name\":\"say \\\"hi\\\"\\\\\",\"addr\":\"0x80100000\",\"size\":1,\"min\":-2147483648,"
              "\"max\":2147483647,\"loaded\":0,\"valid\":0,\"cur\":5},"
              "{\"name\":\"f\",\"addr\":\"0x80100002\",\"size\":1,\"min\":-2147483648,\"max\":2147483647,"
              "\"loaded\":0,\"valid\":0,\"cur\":0}]}");
    for (size_t size : {size_t(1), size_t(20), full.size() - 1, full.size(), full.size() + 1, size_t(300)}) {
        SCOPED_TRACE(size);
        std::vector<char> buffer(size + 16, '#');
        const size_t n = game_options_debug_json(buffer.data(), size);
        EXPECT_LT(n, size);
        EXPECT_EQ(std::strlen(buffer.data()), n);
        EXPECT_EQ(std::string(buffer.begin() + std::ptrdiff_t(size), buffer.end()), std::string(16, '#'));
        if (n >= 2 && size > 200) {
            EXPECT_EQ(std::string(buffer.data() + n - 2), "]}");   // whole fields only, still closed
        }
    }
}
