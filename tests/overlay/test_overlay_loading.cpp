// Binding libraries: what a library must keep to be used, duplicates of a loaded pair, the choice
// among libraries when a region is loaded on demand, and publication of new libraries.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "overlay/overlay_cache_index.h"
#include "overlay/overlay_candidates.h"
#include "overlay/overlay_loader.h"
#include "tests/overlay/overlay_test_libs.h"
#include "tests/support/temp_files.h"

using overlay_test::Compiler;
using overlay_test::LibrarySpec;
namespace fs = std::filesystem;

namespace {

// Shared libraries and their manifests are built into a LoaderCache, then loaded by path, by
// region or by publication, with results read from return values, the last message, counters and
// the candidate table. The exports chosen here and the manifest text are independent, which lets a
// test make them disagree. Files added before init() are there when the loader starts; later ones
// are brought in by prepare and commit or by a rescan. Names start with the region's physical
// address, as 00030000 for 0x80030000, and lookups use that form too.
LibrarySpec exporting(const std::vector<uint32_t>& entries)
{
    LibrarySpec spec;
    spec.functions = overlay_test::function_names(entries);
    return spec;
}

// Returns a string of its own, so comparisons are of text and a later load cannot change the
// result.
std::string last_msg()
{
    return overlay_loader_last_msg();
}

}  // namespace

TEST(OverlayLoading, WhatALibraryMustKeepToBeUsed)
{
    overlay_test::LoaderCache cache;
    const std::string two = overlay_test::manifest_matching_ram({0x80030000, 0x80030100});
    // The manifest lists two functions but the library exports just the first. One absent function
    // refuses the whole library, including the one that is present.
    const fs::path missing = cache.add(Compiler::Gcc, "00030000_00000001.so", exporting({0x80030000}), two);
    // The opposite case: 0x80031100 is exported but not listed. The library is used, and that
    // export is left out and counted.
    LibrarySpec extra = exporting({0x80031000, 0x80031100});
    const fs::path extra_lib = cache.add(Compiler::Gcc, "00031000_00000001.so", extra,
                                         overlay_test::manifest_matching_ram({0x80031000}));
    const fs::path no_manifest = cache.add(Compiler::Gcc, "00032000_00000001.so", exporting({0x80032000}), "");
    ASSERT_TRUE(cache.init());

    // load_one_dll returns the number of candidates added, 0 for a refused library, and -1 for a
    // duplicate of a loaded pair.
    EXPECT_EQ(load_one_dll(missing.c_str(), nullptr), 0);
    EXPECT_EQ(last_msg(), "manifest/export mismatch in " + missing.string() +
                              ": missing func_80030100 -- rejecting whole DLL");
    EXPECT_EQ(overlay_candidate_count(), 0) << "not one function of it";
    EXPECT_TRUE(fs::exists(missing));
    EXPECT_FALSE(overlay_loader_path_loaded(missing.c_str()));

    EXPECT_EQ(load_one_dll(extra_lib.c_str(), nullptr), 1);
    EXPECT_EQ(last_msg(), "loaded " + extra_lib.string() + " -> 1 candidates (1 no-manifest)");
    EXPECT_EQ(overlay_loader_load_stats().no_manifest, 1);
    EXPECT_TRUE(overlay_loader_path_loaded(extra_lib.c_str()));
    // overlay_find_exact takes an address without segment bits and returns a candidate index, or
    // -1 when none starts there.
    EXPECT_EQ(overlay_find_exact(0x31100), -1) << "an export without a manifest line is never used";
    EXPECT_EQ(overlay_candidate(overlay_find_exact(0x31000))->tier, OVERLAY_TIER_GCC);

    EXPECT_EQ(load_one_dll(no_manifest.c_str(), nullptr), 0);
    EXPECT_EQ(last_msg(), "no/empty manifest " + fs::path(no_manifest).replace_extension(".ranges").string() +
                              " — DLL left to interpreter");
}

TEST(OverlayLoading, ASecondCopyOfALoadedPairIsRecordedNotLoaded)
{
    overlay_test::LoaderCache cache;
    // The P line holds the pair id as 16 hex digits and must agree with the pair_id built into the
    // library below. Both files carry this id, so they count as one pair despite their different
    // names.
    const std::string manifest = "# kestravin overlay provenance hosted-v1\nP 00000000DEADBEEF\n" +
                                 overlay_test::manifest_matching_ram({0x80040000, 0x80040100});
    LibrarySpec spec = exporting({0x80040000, 0x80040100});
    spec.pair_id = 0xDEADBEEFull;
    const fs::path first = cache.add(Compiler::Gcc, "00040000_00000001.so", spec, manifest);
    const fs::path second = cache.add(Compiler::Gcc, "00040000_00000002.so", spec, manifest);
    ASSERT_TRUE(cache.init());
    EXPECT_EQ(load_one_dll(first.c_str(), nullptr), 2);
    EXPECT_EQ(load_one_dll(second.c_str(), nullptr), -1);
    EXPECT_EQ(last_msg(), "validated duplicate overlay pair in " + second.string() +
                              " -- reusing canonical candidate bundle");
    // Still the two functions of the first file; the second added none.
    EXPECT_EQ(overlay_candidate_count(), 2);
    EXPECT_TRUE(overlay_loader_path_loaded(second.c_str()));
    const OverlayLoadStats stats = overlay_loader_load_stats();
    // One alias and one owner but two loaded paths: the second path counts as loaded although its
    // functions come from the first library.
    EXPECT_EQ(stats.pair_aliases, 1u);
    EXPECT_EQ(stats.owners, 1);
    EXPECT_EQ(stats.loaded_paths, 2);
}

TEST(OverlayLoading, RegionLoadingChoosesByTierThenTimeThenPath)
{
    // File times are set from one fixed point in the past, so the order in which the libraries are
    // built cannot decide a case.
    const fs::file_time_type t0 = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // In the first case a is 100 seconds older and still wins, because the tier is compared before
    // the time. In the last, compiler and time are equal, so the name ending in 2 beats the one
    // ending in 1.
    const struct {
        const char* what;
        Compiler a_compiler;
        int a_age;  // seconds before t0
        Compiler b_compiler;
        int b_age;
        const char* winner;  // "a" or "b"
    } cases[] = {
        {"gcc over a newer tcc", Compiler::Gcc, 100, Compiler::Tcc, 0, "a"},
        {"the later file", Compiler::Gcc, 100, Compiler::Gcc, 0, "b"},
        {"equal times: the greater path", Compiler::Tcc, 0, Compiler::Tcc, 0, "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new cache for each case, so a library loaded for one cannot answer for the next.
        overlay_test::LoaderCache cache;
        const std::string manifest = overlay_test::manifest_matching_ram({0x80100000});
        const fs::path a = cache.add(c.a_compiler, "00100000_00000001.so", exporting({0x80100000}), manifest);
        const fs::path b = cache.add(c.b_compiler, "00100000_00000002.so", exporting({0x80100000}), manifest);
        // Set before init(), so the loader finds these times whenever it reads them.
        fs::last_write_time(a, t0 - std::chrono::seconds(c.a_age));
        fs::last_write_time(b, t0 - std::chrono::seconds(c.b_age));
        ASSERT_TRUE(cache.init());
        EXPECT_EQ(try_load_region(0x100000), 1);
        // The losing library must not be loaded beside the winner.
        EXPECT_EQ(overlay_loader_load_stats().loaded_paths, 1);
        EXPECT_STREQ(overlay_loader_loaded_path(0), (std::string(c.winner) == "a" ? a : b).c_str());
        EXPECT_GE(overlay_find_exact(0x100000), 0);
    }
}

TEST(OverlayLoading, AFailedLibraryIsNeverTriedAgain)
{
    overlay_test::LoaderCache cache;
    const std::string manifest = overlay_test::manifest_matching_ram({0x80110000, 0x80110100});
    // The best by tier lacks a function: refused; the tcc build of the region is loaded instead.
    const fs::path broken = cache.add(Compiler::Gcc, "00110000_00000001.so", exporting({0x80110000}), manifest);
    const fs::path good = cache.add(Compiler::Tcc, "00110000_00000002.so", exporting({0x80110000, 0x80110100}), manifest);
    ASSERT_TRUE(cache.init());
    // One call passes over the refused gcc library and goes on to the tcc one. The result is 1
    // although that library brings two candidates, so unlike load_one_dll this does not return a
    // candidate count.
    EXPECT_EQ(try_load_region(0x110000), 1);
    EXPECT_EQ(overlay_cache_entry(overlay_cache_find(broken.c_str()))->load_failed, 1);
    EXPECT_TRUE(overlay_loader_path_loaded(good.c_str()));

    // A failed library stays failed, also across a rescan.
    overlay_loader_rescan();
    // 0x110100 belongs to the library already loaded, so there is nothing new to load. A second
    // try of the broken one would have replaced the last message with its mismatch text, which is
    // why the message is checked next.
    EXPECT_EQ(try_load_region(0x110100), 0);
    EXPECT_EQ(last_msg(), "loaded " + good.string() + " -> 2 candidates (0 no-manifest)") << "no load attempted since";
    EXPECT_EQ(overlay_cache_entry(overlay_cache_find(broken.c_str()))->load_failed, 1);
}

TEST(OverlayLoading, RegionBaseFollowsDirtyPagesDown)
{
    overlay_test::LoaderCache cache;
    // Functions at 0x121000 in a library of the region that starts two pages lower, and another
    // library of page 0x121's own base whose code does not start there.
    const std::string low = overlay_test::manifest_matching_ram({0x80121000});
    // The name gives region 0x11F000 while the function lies 0x2000 above it, so the library is
    // found just when the region's base is worked out as 0x11F000.
    const fs::path region_lib = cache.add(Compiler::Gcc, "0011F000_00000001.so", exporting({0x80121000}), low);
    ASSERT_TRUE(cache.init());
    EXPECT_EQ(try_load_region(0x121004), 0) << "page 0x121 is its own base while the pages below are clean";
    EXPECT_EQ(overlay_loader_region_stats().checked[0], 0x121000u);
    // One bit per 4 KiB page, 32 pages to a word: word 8 bit 31 is page 8 * 32 + 31 = 287 = 0x11F,
    // and word 9 bit 0 is page 288 = 0x120.
    const uint32_t dirty[16] = {0, 0, 0, 0, 0, 0, 0, 0, (1u << 0x1F) | 0, 1u, 0, 0, 0, 0, 0, 0};
    dirty_ram_set_bitmap_words(dirty, 16);  // pages 0x11F and 0x120
    EXPECT_EQ(try_load_region(0x121004), 1) << "a PC inside the function, through the ranges";
    EXPECT_TRUE(overlay_loader_path_loaded(region_lib.c_str()));
    // From page 0x121 the base moves down over dirty pages 0x120 and 0x11F and stops there, as
    // 0x11E is clean. Page 0x121 itself is not marked dirty.
    EXPECT_EQ(overlay_loader_region_stats().checked[1], 0x11F000u);
}

TEST(OverlayLoading, PublicationLoadsTheCheckedFileFromInsideTheRoot)
{
    overlay_test::LoaderCache cache;
    ASSERT_TRUE(cache.init());
    const std::string manifest = overlay_test::manifest_matching_ram({0x80150000});
    const fs::path lib = cache.add(Compiler::Gcc, "00150000_00000001.so", exporting({0x80150000}), manifest);

    // Publication has two steps: prepare checks the file and returns null if it refuses it, and
    // commit does the loading. The pointer is handed to commit and not used afterwards.
    PreparedOverlayLibrary* p = overlay_loader_prepare_published(lib.c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(overlay_loader_commit_published(p), 1);
    EXPECT_TRUE(overlay_loader_path_loaded(lib.c_str()));
    EXPECT_GE(overlay_find_exact(0x150000), 0);
    // Holds whether prepare gives null or an object for a loaded path: commit must answer 0 for
    // either.
    EXPECT_EQ(overlay_loader_commit_published(overlay_loader_prepare_published(lib.c_str())), 0) << "already loaded";
    EXPECT_EQ(overlay_candidate_count(), 1);

    // Outside the root, directly or through a link inside it.
    test_support::TempDir outside;
    const fs::path away = outside / "00160000_00000001.so";
    // A complete library with a fitting manifest, so its place outside the root is the one reason
    // left to refuse it.
    ASSERT_EQ(overlay_test::build_library(Compiler::Gcc, overlay_test::library_source(exporting({0x80160000})), away), "");
    test_support::write_file(fs::path(away).replace_extension(".ranges"), overlay_test::manifest_matching_ram({0x80160000}));
    EXPECT_EQ(overlay_loader_prepare_published(away.c_str()), nullptr);
    const fs::path link = lib.parent_path() / "00160000_00000001.so";
    fs::create_symlink(away, link);
    EXPECT_EQ(overlay_loader_prepare_published(link.c_str()), nullptr);
    // Here the last path component is an ordinary file and a directory above it is the link, so
    // looking at the file alone would not reveal that it is outside.
    fs::create_directory_symlink(outside.path(), cache.root() / "linked");
    EXPECT_EQ(overlay_loader_prepare_published((cache.root() / "linked" / "00160000_00000001.so").c_str()), nullptr);
    // Not a library name.
    const fs::path odd = lib.parent_path() / "library.so";
    // The same bytes as the library accepted above, under a name that carries no region address.
    fs::copy_file(lib, odd);
    EXPECT_EQ(overlay_loader_prepare_published(odd.c_str()), nullptr);
    EXPECT_EQ(overlay_candidate_count(), 1);
}

TEST(OverlayLoading, ACommitWhileFrozenIsDroppedAndARescanFindsTheFile)
{
    overlay_test::LoaderCache cache;
    ASSERT_TRUE(cache.init());
    const std::string manifest = overlay_test::manifest_matching_ram({0x80170000});
    const fs::path lib = cache.add(Compiler::Gcc, "00170000_00000001.so", exporting({0x80170000}), manifest);
    PreparedOverlayLibrary* p = overlay_loader_prepare_published(lib.c_str());
    ASSERT_NE(p, nullptr);
    // Set between the two steps, so the file has passed its check and just the commit meets the
    // freeze.
    overlay_loader_set_load_freeze(1);
    EXPECT_EQ(overlay_loader_commit_published(p), 0);
    EXPECT_EQ(overlay_candidate_count(), 0);
    EXPECT_FALSE(overlay_loader_path_loaded(lib.c_str()));
    overlay_loader_set_load_freeze(0);
    // The dropped commit is not kept for later, so lifting the freeze loads nothing by itself. The
    // rescan lists the file in the index, and the region request after it does the loading; the
    // drop has not marked the library as failed.
    overlay_loader_rescan();
    EXPECT_EQ(overlay_cache_count(), 1);
    EXPECT_EQ(try_load_region(0x170000), 1);
}

TEST(OverlayLoading, AFileReplacedAfterItsCheckIsNotCommitted)
{
    overlay_test::LoaderCache cache;
    ASSERT_TRUE(cache.init());
    const std::string manifest = overlay_test::manifest_matching_ram({0x80180000});
    const fs::path lib = cache.add(Compiler::Gcc, "00180000_00000001.so", exporting({0x80180000}), manifest);
    const fs::path other = cache.add(Compiler::Gcc, "00180000_00000002.so", exporting({0x80180000}), manifest);
    PreparedOverlayLibrary* p = overlay_loader_prepare_published(lib.c_str());
    ASSERT_NE(p, nullptr);
    // The path now names another file. It exports the same function and the manifest still fits,
    // so the refusal must come from the file no longer being the one that was checked.
    fs::rename(other, lib);
    EXPECT_EQ(overlay_loader_commit_published(p), 0);
    EXPECT_EQ(overlay_candidate_count(), 0);
    // Null is what a refused prepare returns, so a caller may pass it on here without a test.
    overlay_loader_discard_prepared(nullptr);
}
