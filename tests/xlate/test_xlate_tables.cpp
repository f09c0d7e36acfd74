/*
 * Checks how translation tables turn into the module's live state. The text hash and the hex
 * parsers are tried on their own first; after that each test writes TOML tables into its own
 * temporary project, loads them through init or set_language, and compares the captured standard
 * error and globals such as g_table and g_vram_patches with what the rows should give. Tables and
 * environment variables must be in place before the load, because the load is what reads them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/xlate/xlate_test_util.h"

using namespace xlate;

namespace {

uint64_t hash_of(const std::vector<uint8_t>& b) { return text_hash(b.data(), b.size()); }

// Looks a row up as the table keys it, by the hash of its source bytes, and gives null when no row
// was kept. The pointer leads into g_table, so fetch it again after a reload.
const TranslationEntry* entry_for(const std::vector<uint8_t>& src)
{
    auto it = g_table.find(hash_of(src));
    return it == g_table.end() ? nullptr : &it->second;
}

TEST(XlateHash, StartValueAndPrime)
{
    EXPECT_EQ(text_hash(nullptr, 0), 0x14650fb0739d0383ull);
    const uint8_t a = 0x61;
    // One byte is mixed in by xor first and multiplication second, wrapping at 64 bits. The
    // opposite order would give another key for the same text.
    EXPECT_EQ(text_hash(&a, 1), (0x14650fb0739d0383ull ^ 0x61) * 0x100000001b3ull);
    // The same two bytes swapped must hash differently, or texts made of the same bytes would
    // share an entry.
    EXPECT_NE(hash_of({0x82, 0xA0}), hash_of({0xA0, 0x82}));
}

TEST(XlateHex, BytesAndPixels)
{
    struct Case {
        const char* hex;
        std::vector<uint8_t> bytes;
    };
    // A lone digit makes no byte. Signs and a "0x" prefix count as non-digits here, although the C
    // library's number parsing would accept them.
    const Case cases[] = {
        {"", {}},
        {"8", {}},
        {"82a0", {0x82, 0xA0}},
        {"82A0f", {0x82, 0xA0}},  // an odd last digit is dropped
        {"82 a0", {}},            // any non-digit empties the whole text
        {"82g0", {}},
        {"0x82", {}},
        {"-1", {}},
        {"+1", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex_to_bytes(c.hex), c.bytes) << c.hex;
    }
    // Halfwords are read low byte first: the bytes 34 12 become 0x1234.
    EXPECT_EQ(hex_to_halfwords("34127856"), (std::vector<uint16_t>{0x1234, 0x5678}));
    // Three bytes do not fill whole halfwords, so the result is empty instead of the one complete
    // value 0x1234.
    EXPECT_TRUE(hex_to_halfwords("341278").empty());
    EXPECT_TRUE(hex_to_halfwords("").empty());
}

TEST_F(XlateTest, LoadLineCountsRowsAndArmsReplacement)
{
    // The second row has a ram_addr, so it counts twice in the load line: among the 2 entries and
    // as the 1 msg-inplace. The first row names no term and gets TERM_NUL.
    table("a.toml", R"([[entry]]
src_hex = "82a082a2"
en = "Hello"
[[entry]]
src_hex = "82a482a6"
en = "World"
term = "ffff"
ram_addr = 0x80012340
)");
    const std::string err = init();
    EXPECT_EQ(err, "[xlate] loaded 2 entries + 0 glyph-labels + 0 vram-patches + 1 msg-inplace from 1 file(s) in " +
                       translations() + " (lang=en apply=on)\n");
    EXPECT_TRUE(g_apply_armed);
    ASSERT_NE(entry_for({0x82, 0xA4, 0x82, 0xA6}), nullptr);
    EXPECT_EQ(entry_for({0x82, 0xA4, 0x82, 0xA6})->term, TERM_FFFF);
    EXPECT_EQ(entry_for({0x82, 0xA0, 0x82, 0xA2})->term, TERM_NUL);
    ASSERT_EQ(g_msg_inplace.size(), 1u);
    EXPECT_EQ(g_msg_inplace[0].addr, 0x80012340u);
    EXPECT_EQ(g_msg_inplace[0].text, "World");
    EXPECT_EQ(g_msg_inplace_pending, 1);
}

TEST_F(XlateTest, NoFolderLoadsNothingQuietly)
{
    // No table was written, so there is no folder to load, and not even the load line is printed.
    EXPECT_EQ(init(), "");
    EXPECT_FALSE(g_apply_armed);
    EXPECT_TRUE(g_table.empty());
}

TEST_F(XlateTest, TermWords)
{
    // The word is matched in all upper or all lower case only. The mixed "Ffff" is not recognised
    // and leaves the row with the default, TERM_NUL, without dropping it.
    table("t.toml", R"(
[[entry]]
src_hex = "01"
en = "a"
term = "FFFF"
[[entry]]
src_hex = "02"
en = "b"
term = "none"
[[entry]]
src_hex = "03"
en = "c"
term = "Ffff"
)");
    init();
    EXPECT_EQ(entry_for({1})->term, TERM_FFFF);
    EXPECT_EQ(entry_for({2})->term, TERM_NONE);
    EXPECT_EQ(entry_for({3})->term, TERM_NUL);
}

// Which text a row gives, by the selected language.
TEST_F(XlateTest, LanguageTextFallsBackToEnglishOnlyWhenTheKeyIsAbsent)
{
    // With "fr" selected, row 11 has no fr key and takes en, not jp. Row 22 has the key with an
    // empty text, so its en is not used. Row 33 needs no en at all.
    table("l.toml", R"(
[[entry]]
src_hex = "11"
jp = "jp text"
en = "en text"
[[entry]]
src_hex = "22"
fr = ""
en = "en text"
[[entry]]
src_hex = "33"
fr = "fr text"
)");
    init("fr");
    EXPECT_EQ(entry_for({0x11})->text, "en text");
    EXPECT_EQ(entry_for({0x22}), nullptr);  // an empty text of the chosen language drops the row
    EXPECT_EQ(entry_for({0x33})->text, "fr text");
}

TEST_F(XlateTest, EnvironmentLanguageWinsAndKeepsItsTables)
{
    setenv("PSX_LANG", "fr", 1);
    table("l.toml", "[[entry]]\nsrc_hex = \"11\"\nfr = \"bonjour\"\nen = \"hello\"\n");
    // The variable outranks the "en" passed to init, and the tables are loaded once, already in
    // French.
    EXPECT_EQ(count_lines(init("en"), "[xlate] loaded"), 1);
    EXPECT_EQ(g_lang, "fr");
    EXPECT_EQ(set_language("de"), "");  // PSX_LANG still wins: no change, no reload
    EXPECT_EQ(g_lang, "fr");
    EXPECT_EQ(entry_for({0x11})->text, "bonjour");
}

TEST_F(XlateTest, SetLanguageReloadsOnlyOnChange)
{
    table("l.toml", "[[entry]]\nsrc_hex = \"11\"\nfr = \"bonjour\"\nen = \"hello\"\n");
    init("en");
    // A load of this table prints a line, so empty output shows that choosing the current language
    // again did not reload.
    EXPECT_EQ(set_language("en"), "");
    EXPECT_EQ(count_lines(set_language("fr"), "[xlate] loaded"), 1);
    EXPECT_EQ(entry_for({0x11})->text, "bonjour");
}

TEST_F(XlateTest, SuppressingLanguagesLoadEntriesButApplyNothing)
{
    // One row of each kind, so every list checked below would have something in it if the language
    // did not suppress it.
    table("s.toml", R"(
[[entry]]
src_hex = "11"
en = "hello"
ram_addr = 0x80010000
[[glyph_label]]
addr = 0x80010100
src_hex = "8140"
en = "OK"
[[vram_patch]]
src_hex = "0100"
en_hex = "0200"
x = 0
y = 0
w = 1
h = 1
[[msg_sep]]
addr = 0x80010200
)");
    // All three rounds load into the same module state. The counts stay at 1 each time, so a load
    // replaces the earlier rows and does not add to them.
    for (const char* lang : {"off", "jp", ""}) {
        SCOPED_TRACE(lang);
        std::string err = init(lang);
        // In this round init keeps "jp" from the round before. Setting the empty language is then
        // a real change, which reloads and gives a load line to check.
        if (lang[0] == '\0') {
            err = set_language("");  // init leaves the language alone for an empty one
        }
        EXPECT_NE(err.find("loaded 1 entries + 0 glyph-labels + 0 vram-patches + 1 msg-inplace"), std::string::npos)
            << err;
        EXPECT_NE(err.find("apply=off"), std::string::npos);
        EXPECT_FALSE(g_apply_armed);
        EXPECT_TRUE(g_glyph_labels.empty());
        EXPECT_TRUE(g_vram_patches.empty());
        EXPECT_TRUE(g_msg_seps.empty());
        // Entries stay available for lookup even while nothing is applied.
        EXPECT_NE(entry_for({0x11}), nullptr);
    }
}

TEST_F(XlateTest, LaterFileWinsAndBothRowsCount)
{
    // Written before a.toml on purpose: its row still wins, so the order in which the files were
    // created does not decide.
    table("b.toml", "[[entry]]\nsrc_hex = \"82a0\"\nen = \"second\"\nterm = \"none\"\n");
    table("a.toml", "[[entry]]\nsrc_hex = \"82a0\"\nen = \"first\"\n");
    // Neither the upper-case extension, the .bak suffix nor the subfolder qualifies, which is why
    // the load line counts 2 files.
    table("upper.TOML", "[[entry]]\nsrc_hex = \"82a0\"\nen = \"never\"\n");
    table("c.toml.bak", "[[entry]]\nsrc_hex = \"82a0\"\nen = \"never\"\n");
    table("sub/d.toml", "[[entry]]\nsrc_hex = \"82a0\"\nen = \"never\"\n");
    const std::string err = init();
    EXPECT_NE(err.find("loaded 2 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 2 file(s)"),
              std::string::npos)
        << err;
    // The load line counts rows read, here 2, while the table holds one entry per source text. The
    // later row replaces the term along with the text.
    EXPECT_EQ(g_table.size(), 1u);
    EXPECT_EQ(entry_for({0x82, 0xA0})->text, "second");
    EXPECT_EQ(entry_for({0x82, 0xA0})->term, TERM_NONE);
}

TEST_F(XlateTest, RowsThatDoNotQualifyAreDroppedQuietly)
{
    // Only two rows survive. "82a0f" loses its odd digit and becomes 82 A0, and the last label,
    // which names no width, gets 4. The label with width 2 is too narrow for its 4 source bytes.
    table("d.toml", R"(
[[entry]]
src_hex = "82 a0"
en = "spaced"
[[entry]]
en = "no source"
[[entry]]
src_hex = "82a0"
[[entry]]
src_hex = "82a0f"
en = "odd"
[[glyph_label]]
src_hex = "8140"
en = "no address"
[[glyph_label]]
addr = 0x80010000
src_hex = "81408140"
width = 2
en = "too narrow"
[[glyph_label]]
addr = 0x80010010
src_hex = "81408140"
en = "default width"
[[msg_sep]]
addr = 0x100000000
)");
    const std::string err = init();
    // The single line is the load line itself: dropped rows of this sort are not reported, unlike
    // the wrongly typed ones tested further down.
    EXPECT_EQ(count_lines(err, "[xlate] "), 1) << err;
    EXPECT_EQ(g_table.size(), 1u);
    EXPECT_EQ(entry_for({0x82, 0xA0})->text, "odd");
    ASSERT_EQ(g_glyph_labels.size(), 1u);
    EXPECT_EQ(g_glyph_labels[0].width, 4u);
    EXPECT_TRUE(g_msg_seps.empty());  // the low 32 bits are 0
}

TEST_F(XlateTest, VramPatchBounds)
{
    // 24 pixels of 0x0001 and of 0x0002, as hex.
    std::string src, dst;
    for (int i = 0; i < 24; ++i) {
        src += "0100";
        dst += "0200";
    }
    auto row = [&](int x, int w, const std::string& s, const std::string& d) {
        return "[[vram_patch]]\nx = " + std::to_string(x) + "\ny = 511\nw = " + std::to_string(w) +
               "\nh = 1\nsrc_hex = \"" + s + "\"\nen_hex = \"" + d + "\"\n";
    };
    // VRAM is 1024 by 512, so x 1000 with width 24 ends exactly at the edge and is kept, while
    // width 25 would reach 1025. The third row's replacement is one pixel short (4 hex digits),
    // and the fourth starts at -1. The last row is kept and takes fr_hex over en_hex.
    table("v.toml", row(1000, 24, src, dst) + row(1000, 25, src + "0100", dst + "0200") +
                        row(1000, 24, src, dst.substr(4)) + row(-1, 24, src, dst) +
                        "[[vram_patch]]\nx = 0\ny = 0\nw = 1\nh = 1\nsrc_hex = \"0100\"\nen_hex = \"0200\"\n"
                        "fr_hex = \"0300\"\n");
    init("fr");
    ASSERT_EQ(g_vram_patches.size(), 2u);
    EXPECT_EQ(g_vram_patches[0].x, 1000);
    EXPECT_EQ(g_vram_patches[0].w, 24);
    EXPECT_EQ(g_vram_patches[0].dst.size(), 24u);
    EXPECT_EQ(g_vram_patches[1].dst, std::vector<uint16_t>{0x0003});
    EXPECT_EQ(g_vram_patch_n, 2);
}

// A table with a typing slip must not end the launch; its bad rows are named and the rest loads.
TEST_F(XlateTest, MalformedFilesAndRowsAreSkippedWithAMessage)
{
    table("a_broken.toml", "[[entry]\nsrc_hex = \"82a0\"\n");
    table("b_rows.toml", R"(
entry = [ 5, { src_hex = "11", en = "good" }, { src_hex = 12, en = "typed" }, { src_hex = "13", en = "x", ram_addr = "0x80010000" } ]
glyph_label = "not an array"
[[msg_sep]]
addr = 0x80010000
)");
    std::string err;
    ASSERT_NO_THROW(err = init());
    const std::string broken = (project / "translations" / "a_broken.toml").string();
    const std::string rows = (project / "translations" / "b_rows.toml").string();
    // The five are the file that does not parse, entry rows 1, 3 and 4, and the glyph_label that
    // is no array. Rows are numbered from 1, so the good one is row 2.
    EXPECT_EQ(count_lines(err, "[xlate] skipped"), 5) << err;
    EXPECT_NE(err.find(broken), std::string::npos);
    EXPECT_NE(err.find("skipped entry row 1 in " + rows + ": not a table"), std::string::npos) << err;
    EXPECT_NE(err.find("skipped entry row 3 in " + rows + ": \"src_hex\" is not a string"), std::string::npos);
    EXPECT_NE(err.find("skipped entry row 4 in " + rows + ": \"ram_addr\" is not an integer"), std::string::npos);
    EXPECT_NE(err.find("skipped \"glyph_label\" in " + rows), std::string::npos);
    // The file that failed to parse is left out of the file count.
    EXPECT_NE(err.find("loaded 1 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s)"),
              std::string::npos);
    EXPECT_EQ(entry_for({0x11})->text, "good");
    // A bad value under one key does not stop the other kinds in the same file from loading.
    EXPECT_EQ(g_msg_seps.size(), 1u);
}

TEST_F(XlateTest, CaptureSwitchFromTheEnvironment)
{
    struct Case {
        const char* value;
        bool before, after;
    };
    // Only "1" and "0" change the switch. Other values, the empty one included, leave it as it
    // was, so each case sets its own starting state.
    const Case cases[] = {{"1", false, true}, {"0", true, false}, {"yes", true, true}, {"", false, false}};
    for (const Case& c : cases) {
        g_capture_on = c.before;
        setenv("PSX_XLATE_CAPTURE", c.value, 1);
        init();
        EXPECT_EQ(g_capture_on, c.after) << c.value;
    }
}

}  // namespace
