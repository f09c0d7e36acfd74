// The compiled-overlay cache formats: manifests, library names, the folder layout and game ids.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "overlay/overlay_cache_format.h"
#include "tests/support/temp_files.h"

namespace {

// The tests here hand text, file names, paths and ids to the cache format functions and compare
// what is accepted, what is refused and what is stored. Most of them walk a table whose rows pair
// one input with its expected outcome, and a scoped trace names the row when a check fails.
// Manifest text is parsed from memory first, then from a file in a temporary folder. The later
// tests cover the names and folders under which compiled libraries and their side files are kept.
struct ManifestCase {
    const char* name;
    std::string text;
    bool valid;
    int count;
    int provenance;
};

// The length counts the leading '#' but not the newline, so comment_of(128) is '#' plus 127
// letters. It must be at least 1, because length - 1 would wrap around for 0.
std::string comment_of(size_t length)
{
    return "#" + std::string(length - 1, 'c') + "\n";
}

// Builds one function whose n ranges are 4 bytes long and start 8 bytes apart. They never overlap
// and the first one holds the entry, so the number of ranges is the only thing that can make the
// parser refuse the text: 16 pass, 17 do not.
std::string ranges_of(int n)
{
    std::string text = "F 80010000 0\n";
    char line[40];
    for (int i = 0; i < n; ++i) {
        std::snprintf(line, sizeof line, "R %08X 4\n", 0x80010000u + 8u * unsigned(i));
        text += line;
    }
    return text;
}

// One complete function, joined to other lines in many rows. Since it is good by itself, the
// outcome of such a row depends on the line added to it.
const std::string kValidFn = "F 80012340 1234ABCD\nR 80012340 40\n";

}  // namespace

TEST(OverlayManifest, CorpusOfEdgeCases)
{
    // Both provenance lines are 40 characters long without the newline, so the row that adds an
    // 'x' has 41 and is no longer recognised. The expected codes are 1 for hosted, 2 for orphan, 0
    // for no such line or a refused manifest, and -1 for an altered or repeated line.
    const std::string hosted = "# kestravin overlay provenance hosted-v1\n";
    const std::string orphan = "# kestravin overlay provenance orphan-v1\n";
    // Numbers in a record are hexadecimal: the range 80012340 with length 40 ends before 80012380,
    // so 8001237C is the last entry it can hold, and a second range at 80012360 overlaps it. An
    // entry written as 12340 becomes a KSEG0 address, but a range start does not, which is why a
    // physical range start is refused in the last record and tolerated in an earlier one. The row
    // with the NUL byte passes its length of 6 explicitly, since a plain literal would stop at the
    // NUL.
    const ManifestCase cases[] = {
        {"physical entry, KSEG0 range", "F 12340 0\nR 80012340 40\n", true, 1, 0},
        {"physical range start as the last record", "F 12340 0\nR 12340 40\n", false, 0, 0},
        {"physical range start before a good record", "F 12340 0\nR 12340 40\nF 80020000 0\nR 80020000 8\n", true, 2, 0},
        {"range of length 0", "F 80012340 0\nR 80012340 0\n", false, 0, 0},
        {"range of length 0 before any function", "R 80012340 0\n" + kValidFn, true, 1, 0},
        {"range lines before the first function are ignored", "R 80050000 8\n" + kValidFn, true, 1, 0},
        {"comment of 128 characters", comment_of(128) + kValidFn, true, 1, 0},
        {"comment of 129 characters", comment_of(129) + kValidFn, false, 0, 0},
        {"comment of 129 characters with CR after 128", "#" + std::string(127, 'c') + "\r\n" + kValidFn, true, 1, 0},
        {"same entry on 29 bits", "F 00012340 0\nR 80012340 8\nF 80012340 0\nR 80012340 8\n", false, 0, 0},
        {"provenance hosted", hosted + kValidFn, true, 1, 1},
        {"provenance orphan, after the records, CRLF", kValidFn + "# kestravin overlay provenance orphan-v1\r\n", true, 1, 2},
        {"provenance of 41 characters", "# kestravin overlay provenance hosted-v1x\n" + kValidFn, true, 1, -1},
        {"two correct provenance lines", hosted + kValidFn + orphan, true, 1, -1},
        {"sixteen ranges", ranges_of(16), true, 1, 0},
        {"seventeen ranges", ranges_of(17), false, 0, 0},
        {"comments only", "# nothing\n\n   \n", false, 0, 0},
        {"empty", "", false, 0, 0},
        {"CRLF lines and blanks", "\tF\t80012340 0 \r\n  R 80012340\v40\f\r\n", true, 1, 0},
        {"no final newline", "F 80012340 0\nR 80012340 40", true, 1, 0},
        {"not a record line", "Fx 1 2\nR1 2 3\n" + kValidFn, true, 1, 0},
        {"digit that is not hexadecimal", "F 8001234G 0\nR 80012340 40\n", false, 0, 0},
        {"nine digits", "F 080012340 0\nR 80012340 40\n", false, 0, 0},
        {"missing field", "F 80012340\nR 80012340 40\n", false, 0, 0},
        {"text after the fields", kValidFn + "R 80012380 4 x\n", false, 0, 0},
        {"NUL byte in a comment", std::string("# a\0b\n", 6) + kValidFn, false, 0, 0},
        {"byte 0x80 in a comment", "# caf\xC3\xA9\n" + kValidFn, false, 0, 0},
        {"entry outside its ranges", "F 80012340 0\nR 80012350 40\n", false, 0, 0},
        {"range past the end of RAM", "F 801FFFF0 0\nR 801FFFF0 20\n", false, 0, 0},
        {"unaligned entry", "F 80012342 0\nR 80012340 40\n", false, 0, 0},
        {"overlapping ranges", "F 80012340 0\nR 80012340 40\nR 80012360 40\n", false, 0, 0},
        {"entry on the last word", "F 8001237C 0\nR 80012340 40\n", true, 1, 0},
        {"two pair lines", "P 1\nP 2\n" + kValidFn, false, 0, 0},
        {"pair id of 17 digits", "P 10000000000000000\n" + kValidFn, false, 0, 0},
    };
    for (const ManifestCase& c : cases) {
        SCOPED_TRACE(c.name);
        // No row expects -7, so a parser that left either output unwritten would fail the row,
        // refused manifests included.
        int count = -7;
        int provenance = -7;
        // The two pair outputs are null here, yet the rows with a bad or repeated pair line must
        // still be refused: checking that line does not depend on the caller wanting its value.
        OverlayManifestRecords records = parse_manifest_text(c.text, &count, nullptr, nullptr, &provenance);
        EXPECT_EQ(records != nullptr, c.valid);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(provenance, c.provenance);
    }
}

TEST(OverlayManifest, RecordsAndPairLine)
{
    int count = 0;
    uint64_t pair = 0;
    int has_pair = 0;
    int provenance = 0;
    // The first function has a physical range start and the second lists its higher range first,
    // so the checks below can tell whether the parser rewrites or reorders ranges.
    const std::string text = "P 00C0FFEE12345678\nF 12340 DEADBEEF\nR 12340 40\nF 80020000 1\nR 80020010 8\nR 80020000 8\n";
    OverlayManifestRecords records = parse_manifest_text(text, &count, &pair, &has_pair, &provenance);
    ASSERT_NE(records, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(pair, 0x00C0FFEE12345678u);
    EXPECT_EQ(has_pair, 1);
    EXPECT_EQ(records[0].entry, 0x80012340u);
    EXPECT_EQ(records[0].checksum, 0xDEADBEEFu);
    EXPECT_EQ(records[0].range_start[0], 0x12340u);   // kept as written
    // The entry was moved to 0x80012340 while its range still starts at 0x12340, so the entry lies
    // outside the range as stored. The record stays in the array all the same, so callers can meet
    // one that fails this check.
    EXPECT_EQ(man_structurally_valid(&records[0]), 0);
    EXPECT_EQ(records[1].range_count, 2);
    // The range holding the entry comes second, as in the text: ranges keep their file order and
    // are not sorted by address.
    EXPECT_EQ(records[1].range_start[1], 0x80020000u);
    EXPECT_EQ(man_structurally_valid(&records[1]), 1);
}

TEST(OverlayManifest, ReadFromFileAndRecordArrayGrows)
{
    test_support::TempDir dir;
    std::string text;
    char line[64];
    // Each function is a single word directly after the one before it. Adjacent ranges are
    // allowed, and the last entry is 0x80010000 + 4 * 2999 = 0x80012EDC.
    for (unsigned i = 0; i < 3000; ++i) {
        std::snprintf(line, sizeof line, "F %08X 0\nR %08X 4\n", 0x80010000u + 4 * i, 0x80010000u + 4 * i);
        text += line;
    }
    test_support::write_file(dir / "a.ranges", text);
    int count = 0;
    OverlayManifestRecords records = parse_manifest((dir / "a.ranges").c_str(), &count, nullptr, nullptr, nullptr);
    ASSERT_NE(records, nullptr);
    ASSERT_EQ(count, 3000);
    EXPECT_EQ(records[2999].entry, 0x80010000u + 4 * 2999);
    EXPECT_EQ(parse_manifest((dir / "missing.ranges").c_str(), &count, nullptr, nullptr, nullptr), nullptr);
    // The count still held 3000 from the first parse, so the 0 shows that a file that can't be
    // opened resets it.
    EXPECT_EQ(count, 0);
}

TEST(OverlayCacheNames, LibraryNames)
{
    // An accepted name has two groups of exactly eight hexadecimal digits, in either case, joined
    // by '_', then optionally a third such group, then a lower-case ".so" and nothing after it.
    // Region and checksum come from the first two groups.
    struct {
        const char* name;
        bool ok;
        uint32_t region, checksum;
    } const cases[] = {
        {"0001a000_deadbeef.so", true, 0x1A000, 0xDEADBEEF},
        {"0001A000_DEADBEEF_0000000f.so", true, 0x1A000, 0xDEADBEEF},
        {"0001A000_DEADBEEF.SO", false, 0, 0},
        {"0001A000_DEADBEEF.So", false, 0, 0},
        {"0001A000_DEADBEEF.dll", false, 0, 0},
        {"0001A_DEADBEEF.so", false, 0, 0},
        {"0001A000_DEADB.so", false, 0, 0},
        {"0001A000_DEADBEEF_00001.so", false, 0, 0},
        {"0001A000-DEADBEEF.so", false, 0, 0},
        {"0001A00G_DEADBEEF.so", false, 0, 0},
        {"0001A000_DEADBEEF_0000000G.so", false, 0, 0},
        {"0001A000_DEADBEEF.so.1", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t region = 0;
        uint32_t checksum = 0;
        EXPECT_EQ(psx_overlay_cache_name_parse(c.name, &region, &checksum), c.ok ? 1 : 0);
        // For a refused name only the return value is checked; the outputs carry no promise.
        if (c.ok) {
            EXPECT_EQ(region, c.region);
            EXPECT_EQ(checksum, c.checksum);
        }
    }
    EXPECT_EQ(psx_overlay_cache_name_parse("0001A000_DEADBEEF.so", nullptr, nullptr), 1);
}

TEST(OverlayCacheNames, LayoutTierAndSideFiles)
{
    std::string dir;
    // The folder is built as root, game id, compiler, platform and a tag. The hash argument
    // 0x1234ABCD reappears in the tag as gc1234abcd, in lower case.
    ASSERT_TRUE(overlay_cache_toolchain_dir("/c", "SLUS-00594", "gcc", 0x1234ABCDu, dir, nullptr));
    EXPECT_EQ(dir, "/c/SLUS-00594/gcc/linux-x64/cg10_a4319b6f_gc1234abcd_f0");
    EXPECT_STREQ(overlay_loader_arch_abi(), "linux-x64");
    EXPECT_EQ(overlay_cache_abi_marker_path("/c/x"), "/c/x/.abi_00000015.ok");

    EXPECT_EQ(overlay_cache_toolchain_tier("gcc"), 2);
    EXPECT_EQ(overlay_cache_toolchain_tier("tcc"), 1);
    // The tier is found from a whole path component, compared by case, so "GCC" and "gccx" give 0.
    // Where both tcc and gcc occur, the answer is 2.
    EXPECT_EQ(overlay_path_tier("/c/g/gcc/linux-x64/t/0001A000_DEADBEEF.so"), 2);
    EXPECT_EQ(overlay_path_tier("/c//tcc//x.so"), 1);
    EXPECT_EQ(overlay_path_tier("/c/tcc/gcc/x.so"), 2);
    EXPECT_EQ(overlay_path_tier("/c/GCC/x.so"), 0);
    EXPECT_EQ(overlay_path_tier("/c/gccx/x.so"), 0);

    std::string side;
    // The suffix replaces ".so" instead of being added to it, and a path with another extension is
    // refused.
    ASSERT_TRUE(overlay_library_side_path("/c/0001A000_DEADBEEF.so", ".ranges", side));
    EXPECT_EQ(side, "/c/0001A000_DEADBEEF.ranges");
    EXPECT_FALSE(overlay_library_side_path("/c/0001A000_DEADBEEF.dll", ".ranges", side));

    test_support::TempDir tmp;
    const std::string lib = (tmp / "0001A000_DEADBEEF.so").string();
    // The library itself is never created: the answer comes from the ".resident" file beside it,
    // and is 0 while that file is absent.
    EXPECT_EQ(cache_path_is_bios_resident(lib.c_str()), 0);
    test_support::write_file(tmp / "0001A000_DEADBEEF.resident", "built for kestravin bios resident shard v1\n");
    EXPECT_EQ(cache_path_is_bios_resident(lib.c_str()), 1);
    // The marker is 32 characters long and starts at offset 250, so only its first five characters
    // fall within the first 255 bytes.
    test_support::write_file(tmp / "0001A000_DEADBEEF.resident", std::string(250, ' ') + "kestravin bios resident shard v1");
    EXPECT_EQ(cache_path_is_bios_resident(lib.c_str()), 0) << "the marker must lie in the first 255 bytes";
}

TEST(OverlayCacheNames, GameIdsThatCanNameAFolder)
{
    struct {
        std::string id;
        // A piece of the message that must occur in it, not the whole message. The last row shows
        // that bytes outside ASCII are printed as \x escapes.
        const char* refusal;   // null: accepted
    } const cases[] = {
        {"SLUS-00594", nullptr},
        {"SCES_012.34", nullptr},
        {"", "the game id is empty"},
        {"a/b", "game id \"a/b\" cannot name a cache folder: it contains '/'"},
        {"..", "it contains \"..\""},
        {"a..b", "it contains \"..\""},
        {".", "it is \".\""},
        {"a b", "it contains the byte 0x20"},
        {"a\\b", "it contains the byte 0x5C"},
        {"caf\xC3\xA9", "game id \"caf\\xC3\\xA9\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        std::string why;
        EXPECT_EQ(overlay_cache_game_id_ok(c.id, &why), c.refusal == nullptr);
        if (c.refusal) {
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        }
    }
    std::string dir = "unchanged";
    std::string why;
    // Building the folder applies the same id check, so an id that would climb out of the root is
    // stopped here too, and the reason names it.
    EXPECT_FALSE(overlay_cache_toolchain_dir("/c", "../x", "gcc", 0, dir, &why));
    EXPECT_NE(why.find("../x"), std::string::npos);
}
