// Cache folders: created private, refused when someone else could change what is loaded from
// them; listing library files and foreign cache tags.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "overlay/overlay_cache_format.h"
#include "overlay/overlay_posix.h"
#include "tests/support/temp_files.h"

namespace fs = std::filesystem;

namespace {

// The error value 0xFFFF lies outside the 07777 mask, so a path that can't be read never compares
// equal to a real mode and a missing folder fails the check.
unsigned mode_of(const fs::path& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0xFFFFu;
}

}  // namespace

TEST(OverlayCacheDirs, CreatedPrivateAndCheckedFromTheRootDown)
{
    test_support::TempDir tmp;
    const fs::path root = tmp / "cache";
    std::string dir;
    ASSERT_TRUE(overlay_cache_toolchain_dir(root.string(), "SLUS-00594", "tcc", 7, dir, nullptr));
    std::string why;
    // With the create flag false the call merely looks, and a folder chain that doesn't exist yet
    // counts as refused.
    ASSERT_EQ(psx_overlay_posix_private_dirs(root.c_str(), dir.c_str(), false, &why), 0) << "nothing exists yet";

    ASSERT_EQ(psx_overlay_posix_private_dirs(root.c_str(), dir.c_str(), true, &why), 1) << why;
    // Walks from the deepest folder up to, but not including, the temporary one, so the cache root
    // and each level between are checked for exactly 0700.
    for (fs::path p = dir; p != tmp.path(); p = p.parent_path()) {
        EXPECT_EQ(mode_of(p), 0700u) << p;
    }
    EXPECT_EQ(psx_overlay_posix_private_dirs(root.c_str(), dir.c_str(), false, &why), 1) << why;

    const fs::path game = root / "SLUS-00594";
    // The root and the deepest folder keep 0700 here, so a refusal can come only from looking at
    // the levels in between.
    fs::permissions(game, fs::perms(0770));
    EXPECT_EQ(psx_overlay_posix_private_dirs(root.c_str(), dir.c_str(), true, &why), 0);
    EXPECT_EQ(why, "overlay cache folder " + game.string() + " is writable by group or others");
    // 0705 lets others read and enter but not write, and that is accepted: write permission is
    // what decides.
    fs::permissions(game, fs::perms(0705));
    EXPECT_EQ(psx_overlay_posix_private_dirs(root.c_str(), dir.c_str(), false, &why), 1) << why;

    // A target that isn't below the root is refused even with the create flag set, and the refusal
    // comes before anything is made on disk.
    EXPECT_EQ(psx_overlay_posix_private_dirs(root.c_str(), (tmp / "other").c_str(), true, &why), 0);
    EXPECT_FALSE(fs::exists(tmp / "other"));
    test_support::write_file(root / "file", "x");
    EXPECT_EQ(psx_overlay_posix_dir_private((root / "file").c_str(), &why), 0);
    EXPECT_NE(why.find("is not a folder"), std::string::npos) << why;
}

TEST(OverlayCacheDirs, ScanListsLibraryFilesByName)
{
    test_support::TempDir tmp;
    for (const char* name : {"0001A000_DEADBEEF.so", "b_c.so", "a_b.so", "notes.txt", "ab.so", "0001A000_DEADBEEF.ranges"}) {
        test_support::write_file(tmp / name, "x");
    }
    // Both names have the accepted form, so it is their kind, a folder and a symbolic link, that
    // keeps them out of the count of 3.
    fs::create_directory(tmp / "d_e.so");
    fs::create_symlink(tmp / "a_b.so", tmp / "l_k.so");
    std::vector<OverlayCacheFile> files;
    ASSERT_EQ(psx_overlay_posix_scan_cache_dir(tmp.path().c_str(), files), 3);
    // The order is by name, not by creation: b_c.so was written before a_b.so but is listed after
    // it.
    EXPECT_EQ(files[0].name, "0001A000_DEADBEEF.so");
    EXPECT_EQ(files[1].name, "a_b.so");
    EXPECT_EQ(files[2].name, "b_c.so");
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "a_b.so").c_str(), &st), 0);
    // Seconds are widened to 64 bits before the multiplication, because the product doesn't fit in
    // 32 bits.
    EXPECT_EQ(files[1].mtime_ns, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    EXPECT_EQ(psx_overlay_posix_scan_cache_dir((tmp / "missing").c_str(), files), -1);
}

TEST(OverlayCacheDirs, OtherCacheTagsWithLibraries)
{
    test_support::TempDir tmp;
    const std::string own = overlay_cache_tag(1);
    test_support::write_file(tmp / own / "0001A000_DEADBEEF.so", "x");
    test_support::write_file(tmp / "cg9_00000000_gc00000001_f0" / "0001A000_DEADBEEF.so", "x");
    // A tag folder holding just a manifest doesn't count, and neither does a folder whose name
    // isn't a tag, even with a library in it.
    test_support::write_file(tmp / "cg10_a4319b6f_gc00000002_f0" / "0001A000_DEADBEEF.ranges", "x");
    test_support::write_file(tmp / "other" / "0001A000_DEADBEEF.so", "x");
    std::vector<std::string> tags;
    ASSERT_EQ(psx_overlay_posix_find_other_cache_tag(tmp.path().c_str(), own.c_str(), tags), 1);
    EXPECT_EQ(tags[0], "cg9_00000000_gc00000001_f0");
    // A missing folder gives 0 here, unlike the scan above, which answers -1.
    EXPECT_EQ(psx_overlay_posix_find_other_cache_tag((tmp / "missing").c_str(), own.c_str(), tags), 0);
}
