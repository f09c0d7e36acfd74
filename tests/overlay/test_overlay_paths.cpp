// Path comparison, canonical paths and containment in the cache root: byte-exact, on resolved
// paths.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "overlay/overlay_path_canon.h"
#include "tests/support/temp_files.h"

namespace fs = std::filesystem;

// These tests pin down how cache paths are compared, resolved and confined to a root folder.
// Comparison and containment work on the text alone, so they are first tried on paths that need
// not exist. The later tests use real files, links and descriptors, where a path has to be
// resolved before the containment answer means anything.
TEST(OverlayPaths, ComparisonIsByteExact)
{
    EXPECT_EQ(cache_path_equal("/c/a.so", "/c/a.so"), 1);
    EXPECT_EQ(cache_path_equal("/c/A.so", "/c/a.so"), 0);
    EXPECT_EQ(cache_path_equal("/c\\a.so", "/c/a.so"), 0);
    EXPECT_EQ(cache_path_equal(nullptr, "/c"), 0);

    // An empty component between doubled slashes is skipped, and a backslash is an ordinary
    // character of a name, not a separator.
    EXPECT_EQ(path_component_eq("/x//gcc/y.so", "gcc"), 1);
    EXPECT_EQ(path_component_eq("gcc", "gcc"), 1);
    EXPECT_EQ(path_component_eq("/x/GCC/y.so", "gcc"), 0);
    EXPECT_EQ(path_component_eq("/x/gccc/y.so", "gcc"), 0);
    EXPECT_EQ(path_component_eq("/x/a\\gcc/y.so", "gcc"), 0);
}

TEST(OverlayPaths, ContainmentInTheRoot)
{
    // The root must be followed by a separator, so "/x/cachex" is outside "/x/cache", and the root
    // is not inside itself. Trailing slashes on the root make no difference, and an empty root
    // contains nothing.
    struct {
        const char* path;
        const char* root;
        int inside;
    } const cases[] = {
        {"/x/cache/a.so", "/x/cache", 1},
        {"/x/cache/a.so", "/x/cache/", 1},
        {"/x/cache/g/gcc/a.so", "/x/cache", 1},
        {"/x/Cache/a.so", "/x/cache", 0},
        {"/x/cachex/a.so", "/x/cache", 0},
        {"/x/cache", "/x/cache", 0},
        {"/x/cache\\a.so", "/x/cache", 0},
        {"/a.so", "/", 1},
        {"/a.so", "//", 1},
        {"a.so", "/", 0},
        {"/x/cache/a.so", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.root);
        EXPECT_EQ(overlay_path_within_root(c.path, c.root), c.inside);
    }
}

TEST(OverlayPaths, ALinkOutOfTheRootIsOutside)
{
    test_support::TempDir tmp;
    fs::create_directories(tmp / "cache" / "game");
    fs::create_directories(tmp / "elsewhere");
    test_support::write_file(tmp / "cache" / "game" / "in.so", "x");
    test_support::write_file(tmp / "elsewhere" / "out.so", "x");
    // By its text, cache/link/out.so lies in the cache; only resolving the link reveals that it
    // does not.
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "cache" / "link");

    char root[1024];
    char path[1024];
    ASSERT_EQ(overlay_path_canonicalize((tmp / "cache").c_str(), root, sizeof root), 1);
    // The ".." steps are folded away, so the result can be compared as text with the plain path.
    ASSERT_EQ(overlay_path_canonicalize((tmp / "cache" / "game" / ".." / "game" / "in.so").c_str(), path, sizeof path), 1);
    EXPECT_EQ(std::string(path), (tmp / "cache" / "game" / "in.so").string());
    EXPECT_EQ(overlay_path_within_root(path, root), 1);

    ASSERT_EQ(overlay_path_canonicalize((tmp / "cache" / "link" / "out.so").c_str(), path, sizeof path), 1);
    EXPECT_EQ(std::string(path), (tmp / "elsewhere" / "out.so").string());
    EXPECT_EQ(overlay_path_within_root(path, root), 0);

    // A path must exist to be resolved; a missing file is a failure, not a tidied copy of the
    // input.
    EXPECT_EQ(overlay_path_canonicalize((tmp / "missing.so").c_str(), path, sizeof path), 0);
    EXPECT_EQ(overlay_path_canonicalize((tmp / "cache").c_str(), path, 4), 0) << "must fit the buffer";
}

TEST(OverlayPaths, AHandleCanonicalisesOnlyWhileItsPathStillNamesIt)
{
    test_support::TempDir tmp;
    test_support::write_file(tmp / "a.so", "first");
    // The descriptor stays open across the rename below, which keeps the first file alive after
    // its name has gone to another.
    const int fd = ::open((tmp / "a.so").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char path[1024];
    ASSERT_EQ(overlay_path_canonicalize_handle(fd, path, sizeof path), 1);
    EXPECT_EQ(std::string(path), (tmp / "a.so").string());

    // Another file moved over the name: the descriptor's file is no longer reachable by a path.
    test_support::write_file(tmp / "b.so", "second");
    fs::rename(tmp / "b.so", tmp / "a.so");
    EXPECT_EQ(overlay_path_canonicalize_handle(fd, path, sizeof path), 0);
    ::close(fd);

    EXPECT_EQ(overlay_path_canonicalize_handle(-1, path, sizeof path), 0);
    // One byte has room for the terminator only, so this fails whatever descriptor 0 refers to.
    EXPECT_EQ(overlay_path_canonicalize_handle(0, path, 1), 0);
}
