/*
 * Checks how start-up paths are found: the program's directory from $APPIMAGE or argv[0], a name
 * looked for up the parent directories, and a runtime file looked for from both the working
 * directory and the program's. Each path test builds a small tree in a temporary directory and
 * compares whole paths. The working directory and $APPIMAGE belong to the whole process, so a test
 * that depends on them sets them before its calls.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "frontend/runtime_paths.h"
#include "tests/frontend/launch_test_util.h"

// In this program the system never tells the executable's path, so $APPIMAGE and argv[0] decide.

using namespace launch_test;

TEST(RuntimePaths, ExecutableDirectory)
{
    TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // Kept in a variable of its own because the case table holds only a pointer into it.
    const std::string app = (dir / "apps/kv.AppImage").string();
    struct Case {
        const char* appimage;  // null: unset
        const char* argv0;
        fs::path want;
    };
    // $APPIMAGE wins over argv[0]. A relative argv[0] counts from the working directory, so
    // bin/kestravin gives dir/bin.
    const Case cases[] = {
        {app.c_str(), "/opt/kv/bin/kestravin", dir / "apps"},
        {"", "/opt/kv/bin/kestravin", "/opt/kv/bin"},  // an empty $APPIMAGE is ignored
        {nullptr, "bin/kestravin", dir / "bin"},
        {nullptr, "", "."},
        {nullptr, nullptr, "."},
    };
    for (const Case& c : cases) {
        if (c.appimage) {
            setenv("APPIMAGE", c.appimage, 1);
        } else {
            unsetenv("APPIMAGE");
        }
        EXPECT_EQ(exe_dir_from_argv(c.argv0), c.want) << (c.argv0 ? c.argv0 : "(null)");
    }
}

TEST(RuntimePaths, FindUpward)
{
    TempDir dir;
    write_file(dir / "a/marker/inside", "");
    write_file(dir / "a/b/c/file.txt", "");
    EXPECT_EQ(find_upward(dir / "a/b/c", "marker"), dir / "a");
    EXPECT_EQ(find_upward(dir / "a/b/c/file.txt", "marker"), dir / "a");  // a file starts in its directory
    EXPECT_EQ(find_upward(dir / "a", "marker/inside"), dir / "a");          // the start itself first
    // A start that does not exist is no error; the walk goes on from its parents.
    EXPECT_EQ(find_upward(dir / "a/b/c/absent", "marker"), dir / "a");
    EXPECT_EQ(find_upward(dir / "a/b/c", "kv-no-such-name-anywhere"), fs::path());  // past the root: none
}

TEST(RuntimePaths, ResolveExistingRuntimePath)
{
    TempDir dir;
    const fs::path cwd = dir / "work";
    const fs::path exe = dir / "top/app/bin/kestravin";
    write_file(exe, "");
    write_file(cwd / "both.toml", "cwd");
    write_file(dir / "top/app/bin/both.toml", "exe");
    write_file(dir / "top/app/bin/beside.toml", "");
    // Two levels above bin and not above the working directory, so only the walk up from the
    // program can find it.
    write_file(dir / "top/above.toml", "");
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    // A set $APPIMAGE would replace argv[0] as the place the search starts from.
    unsetenv("APPIMAGE");
    const std::string argv0 = exe.string();
    const std::string missing_abs = (dir / "top/above-not.toml").string();
    const std::pair<const char*, fs::path> cases[] = {
        {"both.toml", cwd / "both.toml"},  // the current directory wins
        {"beside.toml", dir / "top/app/bin/beside.toml"},
        {"above.toml", dir / "top/above.toml"},
        {"nowhere.toml", fs::path()},
        {missing_abs.c_str(), fs::path()},
        {"", fs::path()},
        {nullptr, fs::path()},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(resolve_existing_runtime_path(text, argv0.c_str()), want) << (text ? text : "(null)");
    }
}

TEST(RuntimePaths, TextHelpers)
{
    EXPECT_EQ(trim_copy(" \t\r\n "), "");
    EXPECT_EQ(trim_copy("\t a b \n"), "a b");
    EXPECT_EQ(trim_copy(""), "");
    // Only ASCII letters change; the two bytes of the UTF-8 letter must come through as they are.
    EXPECT_EQ(uppercase_ascii("scph-1001.bin\xC3\xA9"), "SCPH-1001.BIN\xC3\xA9");
}
