// The cache index: what a scan finds in the toolchain folders, what it keeps of their
// manifests, the interface check of a folder, the libraries loaded at start and the pre-loader.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "overlay/overlay_cache_index.h"
#include "overlay/overlay_candidates.h"
#include "overlay/overlay_image_warm.h"
#include "overlay/overlay_loader.h"
#include "tests/overlay/overlay_test_libs.h"
#include "tests/support/temp_files.h"

using overlay_test::Compiler;
using overlay_test::LibrarySpec;
namespace fs = std::filesystem;

namespace {

// A library file the index takes by its name alone: the folder's interface check is marked done,
// so nothing loads it.
fs::path index_only(const fs::path& dir, const std::string& name, const std::string& manifest)
{
    // The content is plain text, which no dynamic loader accepts, so a test using this file passes
    // only while the index goes by name and manifest.
    test_support::write_file(dir / name, "not loaded by a scan");
    test_support::write_file(overlay_cache_abi_marker_path(dir.string()), "");
    // An empty manifest argument leaves the .ranges file out altogether, which makes a library
    // without a manifest rather than one with an empty manifest.
    if (!manifest.empty()) {
        test_support::write_file(fs::path(dir / name).replace_extension(".ranges"), manifest);
    }
    return dir / name;
}

// Folders aren't counted, so the directories a cache sets up don't disturb a check that nothing
// was written.
int count_files(const fs::path& root)
{
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        n += e.is_regular_file() ? 1 : 0;
    }
    return n;
}

}  // namespace

TEST(OverlayCacheIndex, EmptyCacheIndexesNothingAndWritesNothing)
{
    overlay_test::LoaderCache cache;
    ASSERT_TRUE(cache.init());
    EXPECT_EQ(overlay_cache_count(), 0);
    EXPECT_EQ(overlay_loader_lazy_manifest_count(), 0);
    EXPECT_EQ(std::string(overlay_loader_last_msg()), "");
    EXPECT_EQ(count_files(cache.root()), 0) << "no marker file without a folder";
}

TEST(OverlayCacheIndex, LibrariesUnderAnotherTagAreReportedAndNotRead)
{
    overlay_test::LoaderCache cache;
    const fs::path own = cache.toolchain_dir(Compiler::Tcc);
    // The sibling folder sits under the same compiler folder but carries a different tag, which is
    // the situation the warning describes.
    const fs::path other = own.parent_path() / "cg10_a4319b6f_gc12345678_f0";
    fs::create_directories(other);
    // The manifest matches what RAM holds, so matching bytes can't be the reason for the candidate
    // count staying 0.
    index_only(other, "00010000_00000001.so", overlay_test::manifest_matching_ram({0x80010000}));
    ASSERT_TRUE(cache.init());
    EXPECT_EQ(overlay_cache_count(), 0);
    EXPECT_EQ(overlay_candidate_count(), 0);
    const std::string want = "*** OVERLAY CACHE HASH MISMATCH: this build reads tcc/" + own.filename().string() +
                             " but shards exist under tcc/cg10_a4319b6f_gc12345678_f0. The autocompile is writing";
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; the rest of the message is left open.
    EXPECT_EQ(std::string(overlay_loader_last_msg()).rfind(want, 0), 0u) << overlay_loader_last_msg();
}

TEST(OverlayCacheIndex, ManifestsEnterTheLazyIndexAndRescansOnlyAppend)
{
    overlay_test::LoaderCache cache;
    const fs::path gcc = cache.toolchain_dir(Compiler::Gcc);
    const fs::path tcc = cache.toolchain_dir(Compiler::Tcc);
    index_only(tcc, "000A0000_00000001.so", overlay_test::manifest_for({0x800A0000, 0x800A0100}));
    // One bad record spoils the whole manifest: the first function here has a range, yet the entry
    // ends up with no functions at all. The file itself is still indexed.
    index_only(gcc, "000B0000_00000002_00000003.so", "F 800B0000 0\nR 800B0000 8\nF 800B0100\n");  // invalid
    index_only(gcc, "000B0000_00000004.so", overlay_test::manifest_for({0x800B0000}));
    index_only(gcc, "000C0000_000000.so", overlay_test::manifest_for({0x800C0000}));  // not a library name
    ASSERT_TRUE(cache.init());

    // Numbers follow the scan order: the two gcc files sorted by name take 0 and 1, then the tcc
    // file takes 2. The name with a six-digit second part gets none.
    ASSERT_EQ(overlay_cache_count(), 3);
    const OverlayCacheEntry* invalid = overlay_cache_entry(0);
    EXPECT_EQ(fs::path(invalid->path), gcc / "000B0000_00000002_00000003.so") << "gcc is scanned first";
    EXPECT_EQ(invalid->has_manifest, 0);
    EXPECT_EQ(invalid->manifest_function_count, 0);
    EXPECT_EQ(invalid->lazy_function_count, 0);
    EXPECT_EQ(invalid->tier, OVERLAY_TIER_GCC);
    EXPECT_EQ(invalid->region, 0xB0000u);
    // Region and checksum come from the first two hexadecimal parts of the file name; the third
    // part, 00000003, doesn't enter the checksum.
    EXPECT_EQ(invalid->checksum, 2u);
    EXPECT_EQ(overlay_cache_entry(1)->has_manifest, 1);
    const OverlayCacheEntry* two = overlay_cache_entry(2);
    EXPECT_EQ(two->tier, OVERLAY_TIER_TCC);
    EXPECT_EQ(two->manifest_function_count, 2);
    EXPECT_EQ(two->lazy_function_count, 2);
    // One manifest record is kept per function, not per file: none from the invalid manifest, one
    // from the second gcc library and two from the tcc one.
    EXPECT_EQ(overlay_loader_lazy_manifest_count(), 3);
    // The lazy index is asked with physical addresses, so 0x800A0100 in the manifest is looked up
    // as 0xA0100.
    EXPECT_TRUE(overlay_lazy_has_entry(0xA0100));
    EXPECT_FALSE(overlay_lazy_has_entry(0xA0104));
    EXPECT_EQ(overlay_loader_is_candidate(0x800A0100u), 1) << "a lazy manifest's entry";
    int bundle = 0;
    // The records of one library form a chain that ends with a negative index; the head is found
    // by cache number.
    for (int li = overlay_lazy_bundle_head(2); li >= 0; li = overlay_lazy_manifest(li)->next_same_library) {
        ++bundle;
    }
    EXPECT_EQ(bundle, 2);
    // Pages are 4 KiB, so 0xA0000 and 0xA0100 both fall in page 0xA0. Whichever of the two heads
    // the page's list, its record leads back to cache entry 2.
    const int link = overlay_lazy_page_head(0xA0);
    ASSERT_GE(link, 0);
    EXPECT_EQ(overlay_lazy_manifest(overlay_lazy_link(link).item)->cache_index, 2);

    // Copied into strings of their own, so that the comparison after the rescan doesn't depend on
    // where the index keeps its paths.
    const std::string first_paths[] = {overlay_cache_entry(0)->path, overlay_cache_entry(1)->path,
                                       overlay_cache_entry(2)->path};
    // By name this file would sort ahead of the other gcc files. It gets number 3 all the same,
    // because a rescan appends and other records refer to entries by number.
    index_only(gcc, "00010000_00000009.so", overlay_test::manifest_for({0x80010000}));
    overlay_loader_rescan();
    ASSERT_EQ(overlay_cache_count(), 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(overlay_cache_entry(i)->path, first_paths[i]) << "an indexed file keeps its number";
    }
    EXPECT_EQ(fs::path(overlay_cache_entry(3)->path), gcc / "00010000_00000009.so");
    EXPECT_EQ(overlay_loader_lazy_manifest_count(), 4);

    // The freeze is set before the new file appears, so the unchanged count shows that the rescan
    // was held back, not that there was nothing to find.
    overlay_loader_set_load_freeze(1);
    index_only(gcc, "00010000_0000000A.so", overlay_test::manifest_for({0x80010000}));
    overlay_loader_rescan();
    EXPECT_EQ(overlay_cache_count(), 4) << "frozen: no rescan";
}

TEST(OverlayCacheIndex, InterfaceCheckDropsStaleLibrariesOnce)
{
    overlay_test::LoaderCache cache;
    const fs::path gcc = cache.toolchain_dir(Compiler::Gcc);
    const std::string manifest = overlay_test::manifest_matching_ram({0x80010000});
    LibrarySpec current;
    current.functions = {"func_80010000"};
    LibrarySpec old = current;
    // Apart from the interface number the two libraries are built alike and share a manifest, so
    // nothing else can explain why one is dropped.
    old.abi = 11;
    cache.add(Compiler::Gcc, "00010000_00000001.so", current, manifest);
    cache.add(Compiler::Gcc, "00010000_00000002.so", old, manifest);
    ASSERT_TRUE(cache.init());
    ASSERT_EQ(overlay_cache_count(), 1);
    EXPECT_EQ(fs::path(overlay_cache_entry(0)->path).filename(), "00010000_00000001.so");
    EXPECT_EQ(std::string(overlay_loader_last_msg()), "abi preflight: rejected 1 stale DLL(s), kept 1 in " + gcc.string());
    EXPECT_TRUE(fs::exists(gcc / "00010000_00000002.so")) << "the file stays";
    // The marker records that the folder was checked. Its name ends in hexadecimal digits: 0x15 is
    // 21, the first value in the LibrarySpecs written out in full in this file.
    EXPECT_TRUE(fs::exists(gcc / ".abi_00000015.ok"));

    // Checked once per folder: the next scan takes the stale file by its name.
    overlay_loader_rescan();
    EXPECT_EQ(overlay_cache_count(), 2);
}

TEST(OverlayCacheIndex, BiosResidentLibrariesLoadAtStart)
{
    overlay_test::LoaderCache cache;
    LibrarySpec spec;
    spec.functions = {"func_80001000"};
    const fs::path lib = cache.add(Compiler::Gcc, "00001000_00000001.so", spec, overlay_test::manifest_matching_ram({0x80001000}));
    // The .resident file beside the library is what sets bios_resident. The second library also
    // lies in low memory and matches RAM, but has no such file and isn't loaded at start.
    test_support::write_file(fs::path(lib).replace_extension(".resident"), "kestravin bios resident shard v1\n");
    cache.add(Compiler::Gcc, "00002000_00000001.so", {21, {}, true, true, {"func_80002000"}, ""},
              overlay_test::manifest_matching_ram({0x80002000}));
    ASSERT_TRUE(cache.init());
    EXPECT_EQ(overlay_cache_entry(0)->bios_resident, 1);
    EXPECT_EQ(overlay_cache_entry(1)->bios_resident, 0);
    EXPECT_EQ(std::string(overlay_loader_last_msg()), "preloaded 1 exact-guarded BIOS resident shard(s), 1 candidates");
    EXPECT_EQ(overlay_candidate_count(), 1);
    // The preloaded function is already registered and valid, so an exact lookup by physical
    // address finds candidate 0 without a further load.
    EXPECT_EQ(overlay_find_exact(0x1000), 0);
    EXPECT_EQ(overlay_loader_load_stats().loaded_paths, 1);
}

TEST(OverlayCacheIndex, PreloaderWarmsSmallBootTextLibrariesUnlessSwitchedOff)
{
    // Each round builds a new cache. The one with the variable set runs first, and the second
    // needs the variable to be unset again to see the default.
    for (const char* setting : {static_cast<const char*>("no"), static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(setting ? setting : "default");
        overlay_test::LoaderCache cache;
        if (setting) {
            // Must come before init(), since the queue state is read straight after it.
            setenv("PSX_OVERLAY_IMAGE_WARM", setting, 1);
        }
        LibrarySpec spec;
        spec.functions = {"func_80010000"};
        cache.add(Compiler::Gcc, "00010000_00000001.so", spec, overlay_test::manifest_matching_ram({0x80010000}));
        cache.add(Compiler::Gcc, "00020000_00000001.so", {21, {}, true, true, {"func_80020000"}, ""},
                  overlay_test::manifest_matching_ram({0x80020000}));
        ASSERT_TRUE(cache.init());
        EXPECT_EQ(overlay_image_warm_state(1), OVERLAY_WARM_IDLE) << "not the boot text region";
        if (setting) {
            EXPECT_EQ(overlay_image_warm_state(0), OVERLAY_WARM_IDLE);
            EXPECT_EQ(g_overlay_image_warm_pending.load(), 0);
            continue;
        }
        EXPECT_EQ(overlay_image_warm_state(0), OVERLAY_WARM_QUEUED);
        overlay_image_warm_start_now_for_test();
        // Waits at most 500 times 10 ms, about 5 seconds. Running out of time isn't an error in
        // itself; the checks after the loop then fail.
        for (int i = 0; i < 500 && g_overlay_image_warm_pending.load() != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(g_overlay_image_warm_loaded.load(), 1);
        EXPECT_EQ(overlay_image_warm_state(0), OVERLAY_WARM_LOADED);
        EXPECT_EQ(overlay_candidate_count(), 0) << "warming registers nothing";
        // The real load lets the warmed copy go.
        EXPECT_EQ(overlay_loader_is_candidate(0x80010000u), 1);
        // A positive result means the real load registered functions; the second argument isn't
        // needed here.
        EXPECT_GT(load_one_dll(overlay_cache_entry(0)->path, nullptr), 0);
        EXPECT_EQ(overlay_image_warm_state(0), OVERLAY_WARM_IDLE);
    }
}

TEST(OverlayCacheIndex, InventoryListsTheIndexOnRequest)
{
    overlay_test::LoaderCache cache;
    // Set before init(), because the listing is printed during the scan that init() makes.
    setenv("PSX_OVERLAY_CACHE_INVENTORY", "1", 1);
    const fs::path gcc = cache.toolchain_dir(Compiler::Gcc);
    index_only(gcc, "00010000_00000001.so", overlay_test::manifest_for({0x80010000, 0x80010100}));
    test_support::write_file(gcc / "00010000_00000001.resident", "kestravin bios resident shard v1");
    index_only(gcc, "00030000_00000002.so", "");
    // Capture begins right before init(), and the whole text is compared, so any other line init()
    // sent to stderr would fail the test as well.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(cache.init());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "overlay cache scan: 2 shared library file(s) indexed [arch=linux-x64]\n"
              "  [0] 00010000_00000001.so (region=0x00010000, functions=2, BIOS-resident)\n"
              "  [1] 00030000_00000002.so (region=0x00030000, functions=0)\n");
}
