// Overlay libraries built with gcc and with tcc: the binary interface they must keep, the layout
// they see, and what the library backend refuses to load.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "overlay/overlay_host_abi.h"
#include "overlay/overlay_library_check.h"
#include "overlay/overlay_posix.h"
#include "runtime/core/cpu_state.h"
#include "tests/overlay/abi_layout_list.h"
#include "tests/overlay/overlay_test_libs.h"
#include "tests/support/temp_files.h"

using overlay_test::Compiler;
using overlay_test::LibrarySpec;
namespace fs = std::filesystem;

namespace {

// Builds small C libraries with gcc and with tcc and checks which of them the host takes: their
// exports against the manifest, the struct layout they were compiled with, and the permissions of
// the file and its folder. The fixture builds a library in a temporary folder, writes a manifest
// beside it if given one, and opens it; the tests look up symbols or run the export check and
// close the handle themselves. Opening and checking are separate steps, so a library with a wrong
// interface still opens and is refused only by the check.
class OverlayLibraries : public testing::TestWithParam<Compiler> {
protected:
    // Builds a library into the cache-like folder and writes its manifest beside it.
    fs::path build(const std::string& name, const std::string& source, const std::string& manifest = "")
    {
        const fs::path lib = dir_ / name;
        const std::string error = overlay_test::build_library(GetParam(), source, lib);
        EXPECT_EQ(error, "");
        // Without a manifest text no file is written; tests that only open the library need none.
        if (!manifest.empty()) {
            test_support::write_file(fs::path(lib).replace_extension(".ranges"), manifest);
        }
        return lib;
    }

    // Returns null when the library is refused, with the reason in msg. The caller owns the handle
    // and must close it.
    OverlayLibrary* open(const fs::path& lib, std::string* msg = nullptr)
    {
        char text[512] = "";
        OverlayLibrary* l = psx_overlay_posix_library_open(lib.c_str(), text, sizeof text);
        if (msg) {
            *msg = text;
        }
        return l;
    }

    // Must stay before dir_: members are initialised in the order of declaration, and dir_ takes
    // its path from this one.
    test_support::TempDir tmp_;
    fs::path dir_ = tmp_.path();
};

// One library, its manifest and the expected outcome. The refusal text is a format whose %s
// receives the library's path, and only the start of the real message is compared with it.
struct ExportCase {
    const char* name;
    LibrarySpec spec;
    std::string manifest;
    const char* refusal;   // null: accepted; else the start of the message after the path
    int native;            // accepted: functions the walk hands on
    int no_manifest;       // accepted: native exports without a manifest record
};

}  // namespace

TEST_P(OverlayLibraries, InterfaceChecksAgainstTheManifest)
{
    const auto one = overlay_test::manifest_for({0x8003F770});
    const auto two = overlay_test::manifest_for({0x8003F770, 0x80012340});
    const std::vector<std::string> f1 = {"func_8003F770"};
    // An empty second field means no pair export. Interface 11 appears in its message as 0xB, and
    // 21 as 0x15. Exports are looked up by the upper-case KSEG0 name, so a manifest entry 0003F770
    // still asks for func_8003F770. In the extra-export row func_80050000 counts as lacking a
    // record, but func_80050abc does not, because lower-case digits make it no native name. A pair
    // id must be on both sides and equal, or on neither.
    const ExportCase cases[] = {
        {"valid", {21, {}, true, true, f1, ""}, one, nullptr, 1, 0},
        {"interface 11", {11, {}, true, true, f1, ""}, one, "ABI/flavor mismatch in %s: dll=0xB runtime=0x15 — rejecting", 0, 0},
        {"no overlay_init", {21, {}, false, true, f1, ""}, one, "no overlay_init in %s", 0, 0},
        {"no cycle flush", {21, {}, true, false, f1, ""}, one, "no ABI-v11 cycle flush export in %s", 0, 0},
        {"a manifest function without its export", {21, {}, true, true, f1, ""}, two,
         "manifest/export mismatch in %s: missing func_80012340 -- rejecting whole DLL", 0, 0},
        {"lower-case function names", {21, {}, true, true, {"func_8003f770"}, ""}, one,
         "manifest/export mismatch in %s: missing func_8003F770", 0, 0},
        {"a physical-address function name", {21, {}, true, true, {"func_0003F770"}, ""}, "F 0003F770 0\nR 8003F770 8\n",
         "manifest/export mismatch in %s: missing func_8003F770", 0, 0},
        {"an extra export without a manifest line", {21, {}, true, true, {"func_8003F770", "func_80050000", "func_80050abc"}, ""},
         one, nullptr, 1, 1},
        {"pair ids agree", {21, 0x1234, true, true, f1, ""}, "P 1234\n" + one, nullptr, 1, 0},
        {"pair id disagrees", {21, 0x1235, true, true, f1, ""}, "P 1234\n" + one,
         "DLL/manifest pair mismatch in %s -- rejecting without deleting", 0, 0},
        {"pair line without the export", {21, {}, true, true, f1, ""}, "P 1234\n" + one, "DLL/manifest pair mismatch in %s", 0, 0},
        {"pair export without the line", {21, 0x1234, true, true, f1, ""}, one, "DLL/manifest pair mismatch in %s", 0, 0},
    };
    int n = 0;
    for (const ExportCase& c : cases) {
        SCOPED_TRACE(c.name);
        char name[40];
        // Every row gets its own file name, 00010000, 00011000 and so on, so no build overwrites a
        // library of an earlier row.
        std::snprintf(name, sizeof name, "%08X_00000000.so", 0x10000u + 0x1000u * unsigned(n++));
        const fs::path lib = build(name, overlay_test::library_source(c.spec), c.manifest);
        std::string open_msg;
        OverlayLibrary* l = open(lib, &open_msg);
        ASSERT_NE(l, nullptr) << open_msg;

        int count = 0;
        uint64_t pair = 0;
        int has_pair = 0;
        OverlayManifestRecords records =
            parse_manifest(fs::path(lib).replace_extension(".ranges").c_str(), &count, &pair, &has_pair, nullptr);
        ASSERT_NE(records, nullptr);
        OverlayLibraryExports exports{};
        char msg[256] = "";
        const int ok = overlay_library_check_exports(l, lib.c_str(), records.get(), count, has_pair, pair, &exports, msg,
                                                     sizeof msg);
        if (c.refusal) {
            EXPECT_EQ(ok, 0);
            char want[512];
            std::snprintf(want, sizeof want, c.refusal, lib.c_str());
            // rfind with position 0 tests for a prefix, so the rest of the message is free to
            // vary.
            EXPECT_EQ(std::string(msg).rfind(want, 0), 0u) << msg;
        } else {
            ASSERT_EQ(ok, 1) << msg;
            ASSERT_NE(exports.init, nullptr);
            ASSERT_NE(exports.flush_cycles, nullptr);
            EXPECT_EQ(exports.abi(), OVERLAY_ABI_VERSION);
            EXPECT_EQ(exports.pair_id != nullptr, c.spec.pair_id.has_value());
            std::vector<uint32_t> seen;
            // The callback gets the native exports that have a manifest record; the return value
            // counts those without one.
            const int no_manifest = overlay_library_walk_native(l, records.get(), count, [&](const OverlayNativeExport& e) {
                seen.push_back(e.entry);
                EXPECT_EQ(e.record->entry, e.entry);
                // A fresh state for each function, so v0 = 1 can only come from the body just run.
                CPUState ctx{};
                ctx.gpr[31] = 0x80010000u;
                e.fn(&ctx);
                EXPECT_EQ(ctx.pc, 0x80010000u);
                EXPECT_EQ(ctx.gpr[2], 1u) << "the body of func_8003F770 ran";
            });
            EXPECT_EQ(int(seen.size()), c.native);
            EXPECT_EQ(no_manifest, c.no_manifest);
        }
        // Closed only after the walk, because the functions called there live in the library.
        psx_overlay_posix_library_close(l);
        EXPECT_TRUE(fs::exists(lib)) << "a refused library stays on disk";
    }
}

TEST_P(OverlayLibraries, LayoutSeenByALibraryBuildMatchesTheRuntime)
{
    // The library and this test expand the same list, each with its own compiler and headers, so a
    // differing offset or size shows up as differing numbers. It has none of the overlay exports,
    // which opening alone does not ask for.
    const std::string source = "#include \"kestravin_overlay.h\"\n#include \"abi_layout_list.h\"\n"
                               "static const uint64_t layout[] = OVERLAY_TEST_LAYOUT;\n"
                               "const uint64_t* layout_table(void) { return layout; }\n"
                               "uint64_t layout_count(void) { return sizeof layout / sizeof layout[0]; }\n";
    const fs::path lib = build("layout.so", source);
    std::string msg;
    OverlayLibrary* l = open(lib, &msg);
    ASSERT_NE(l, nullptr) << msg;
    using TableFn = const uint64_t* (*)();
    using CountFn = uint64_t (*)();
    const auto table = reinterpret_cast<TableFn>(psx_overlay_posix_library_symbol(l, "layout_table"));
    const auto count = reinterpret_cast<CountFn>(psx_overlay_posix_library_symbol(l, "layout_count"));
    ASSERT_NE(table, nullptr);
    ASSERT_NE(count, nullptr);

    // The same list, seen by the runtime's compiler through the runtime's own headers.
    static const uint64_t runtime[] = OVERLAY_TEST_LAYOUT;
    // Asserted before the loop, which would otherwise read past the end of a shorter table.
    ASSERT_EQ(count(), std::size(runtime));
    const uint64_t* seen = table();
    for (size_t i = 0; i < std::size(runtime); ++i) {
        EXPECT_EQ(seen[i], runtime[i]) << "entry " << i;
    }
    EXPECT_EQ(runtime[2], sizeof(CPUState));
    // The comparison above also passes when both sides change together; the fixed number catches a
    // change of size in CPUState itself.
    EXPECT_EQ(runtime[2], 632u);
    // The table is memory of the library, so it may be closed only after the last read.
    psx_overlay_posix_library_close(l);
}

TEST_P(OverlayLibraries, OnlyPrivateRegularFilesAreLoaded)
{
    const fs::path good = build("0001A000_00000001.so", overlay_test::library_source({}));
    std::string msg;
    OverlayLibrary* l = open(good, &msg);
    ASSERT_NE(l, nullptr) << msg;
    // A plain dlsym on a handle also searches the libraries it depends on, so the lookup has to
    // leave out what they define.
    EXPECT_EQ(psx_overlay_posix_library_symbol(l, "malloc"), nullptr) << "a symbol of a library it depends on";
    EXPECT_NE(psx_overlay_posix_library_symbol(l, "overlay_abi"), nullptr);
    EXPECT_EQ(std::string(psx_overlay_posix_library_path(l)), good.string());
    psx_overlay_posix_library_close(l);

    // 0775 gives write access to the group and the 0757 below to others, so each bit is shown to
    // be enough for a refusal.
    fs::permissions(good, fs::perms(0775));
    EXPECT_EQ(open(good, &msg), nullptr);
    EXPECT_EQ(msg, "refusing overlay library " + good.string() + ": writable by group or others");
    fs::permissions(good, fs::perms(0757));
    EXPECT_EQ(open(good, &msg), nullptr);
    EXPECT_EQ(msg, "refusing overlay library " + good.string() + ": writable by group or others");
    // Back to an accepted mode, so that the next refusals can only come from the link and from the
    // folder.
    fs::permissions(good, fs::perms(0755));

    const fs::path link = dir_ / "0001B000_00000001.so";
    // The target would load under its own name; it is the link itself that is refused.
    fs::create_symlink(good, link);
    EXPECT_EQ(open(link, &msg), nullptr);
    EXPECT_EQ(msg, "refusing overlay library " + link.string() + ": it is a symbolic link");

    // The file is fine again, but write access to its folder is enough to replace it, so the
    // folder's mode counts too.
    fs::permissions(dir_, fs::perms(0770));
    EXPECT_EQ(open(good, &msg), nullptr);
    EXPECT_EQ(msg, "refusing overlay library " + good.string() + ": its folder is writable by group or others");
    fs::permissions(dir_, fs::perms(0700));

    // Gets as far as dlopen and fails there. Only the start of the message is compared, since the
    // rest is the dynamic linker's text.
    test_support::write_file(dir_ / "0001C000_00000001.so", "not a library");
    EXPECT_EQ(open(dir_ / "0001C000_00000001.so", &msg), nullptr);
    EXPECT_EQ(msg.rfind("dlopen(" + (dir_ / "0001C000_00000001.so").string() + ") failed: ", 0), 0u) << msg;
    EXPECT_EQ(open(dir_ / "missing.so", &msg), nullptr);
    EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;
}

TEST_P(OverlayLibraries, EachLoadGetsItsOwnFileWhileEarlierOnesStayLoaded)
{
    // Descriptor numbers are reused between loads; a later library must never be answered with
    // an earlier one that is still loaded.
    std::vector<OverlayLibrary*> kept;
    // Each library answers overlay_abi with its own number, 100 to 103, so a mix-up is seen at
    // once. The numbers need not be valid, as the export check is not run.
    for (uint32_t i = 0; i < 4; ++i) {
        LibrarySpec spec;
        spec.abi = 100 + i;
        char name[40];
        std::snprintf(name, sizeof name, "%08X_00000000.so", 0x20000u + 0x1000u * i);
        const fs::path lib = build(name, overlay_test::library_source(spec));
        std::string msg;
        OverlayLibrary* l = open(lib, &msg);
        ASSERT_NE(l, nullptr) << msg;
        const auto abi = reinterpret_cast<OverlayAbiFn>(psx_overlay_posix_library_symbol(l, "overlay_abi"));
        ASSERT_NE(abi, nullptr);
        EXPECT_EQ(abi(), 100 + i);
        // Kept open until the end, because the case of interest is a new load while the earlier
        // ones are still in memory.
        kept.push_back(l);
    }
    // The same file twice is one loaded object; closing one handle leaves the other usable.
    const fs::path first = dir_ / "00020000_00000000.so";
    OverlayLibrary* again = open(first);
    ASSERT_NE(again, nullptr);
    // Gives up one of two references to the same object, so the symbol looked up through kept[0]
    // must still be callable.
    psx_overlay_posix_library_close(again);
    const auto abi = reinterpret_cast<OverlayAbiFn>(psx_overlay_posix_library_symbol(kept[0], "overlay_abi"));
    ASSERT_NE(abi, nullptr);
    EXPECT_EQ(abi(), 100u);
    for (OverlayLibrary* l : kept) {
        psx_overlay_posix_library_close(l);
    }
}

TEST_P(OverlayLibraries, ExportNamesInTableOrder)
{
    LibrarySpec spec;
    // All five are ordinary exports, but only the first names a native function: the others have a
    // lower-case digit, no prefix, the address zero, or seven digits.
    spec.functions = {"func_80010000", "func_8001000c", "helper_func", "func_00000000", "func_8001000"};
    const fs::path lib = build("0001D000_00000001.so", overlay_test::library_source(spec));
    OverlayLibrary* l = open(lib);
    ASSERT_NE(l, nullptr);
    std::vector<std::string> names;
    for (int i = 0; i < psx_overlay_posix_library_export_count(l); ++i) {
        // Copied into a string, so the list does not depend on the library's own memory.
        names.push_back(psx_overlay_posix_library_export_name(l, i));
    }
    for (const char* want : {"overlay_abi", "overlay_init", "overlay_flush_cycles", "func_80010000", "helper_func"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    }
    EXPECT_EQ(std::find(names.begin(), names.end(), "held_cycles"), names.end()) << "file-local names are not exports";
    // Only "func_" and eight upper-case digits, not zero, name a native function.
    uint32_t entry = 0;
    EXPECT_TRUE(overlay_export_native_entry("func_80010000", &entry));
    EXPECT_EQ(entry, 0x80010000u);
    EXPECT_FALSE(overlay_export_native_entry("func_8001000c", &entry));
    // Well formed, yet refused, because the address is zero.
    EXPECT_FALSE(overlay_export_native_entry("func_00000000", &entry));
    EXPECT_FALSE(overlay_export_native_entry("func_8001000", &entry));
    EXPECT_FALSE(overlay_export_native_entry("helper_func", &entry));
    psx_overlay_posix_library_close(l);
}

// Runs the whole suite once for each compiler. gtest puts the returned name into the test's name,
// so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Compilers, OverlayLibraries, testing::Values(Compiler::Gcc, Compiler::Tcc),
                         [](const testing::TestParamInfo<Compiler>& info) {
                             return std::string(overlay_test::compiler_name(info.param));
                         });
