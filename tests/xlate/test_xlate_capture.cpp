/*
 * Checks how texts seen by the dispatch hook are recorded in g_inv and reported as JSON, and which
 * byte strings qualify at all. A test pokes raw bytes into guest RAM, puts their address in
 * register 4 and runs the hook, then looks at g_inv directly or goes through reply(), which parses
 * the answer of text_xlate_debug_json. Table files and the capture variable are put in place
 * before init or a "reload" request picks them up. The inventory outlives a reload, so a test can
 * follow one entry while the tables around it change.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/cpu_state_abi.h"
#include "tests/support/json_check.h"
#include "tests/xlate/xlate_test_util.h"
#include "xlate/sj_text.h"

using namespace xlate;
using test_support::Json;
using test_support::JsonReader;

namespace {

using CapBytes = std::vector<uint8_t>;

constexpr uint32_t CAP_TEXT = 0x80040000;
const CapBytes HIRAGANA = {0x82, 0xA0, 0x82, 0xA2};  // two hiragana

// The reply to `request` read back; fails the test unless it is JSON.
Json reply(const char* request, int size = 1 << 20)
{
    // One byte more than the function is told about, all set to 0x7F, so a write at index size
    // shows up as a changed last byte.
    std::vector<char> buf(size_t(size) + 1, '\x7F');
    const int n = text_xlate_debug_json(request, buf.data(), size);
    EXPECT_EQ(buf[size_t(size)], '\x7F') << "wrote past the buffer";
    const std::string text(buf.data());
    // The return value can exceed the buffer size when the answer did not fit, so it is compared
    // with the string length only when it is below size.
    if (n < size) {
        EXPECT_EQ(size_t(n), text.size()) << (request ? request : "(null)");
    }
    Json out;
    std::string error;
    EXPECT_TRUE(JsonReader::parse(text, &out, &error)) << (request ? request : "(null)") << ": " << error;
    return out;
}

class XlateCapture : public XlateTest {
protected:
    CPUState cpu{};

    // Some tests call this again inside a loop to start each case afresh; registers 5 to 7 are
    // then zero until a test sets them.
    void SetUp() override
    {
        XlateTest::SetUp();
        std::memset(&cpu, 0, sizeof cpu);
        cpu.gpr[29] = 0x801FFF00;
    }
    void capture_on(const char* lang = "en")
    {
        // Set before init, so that the switch is already there when the state is loaded.
        setenv("PSX_XLATE_CAPTURE", "1", 1);
        init(lang);
    }
    void pass(uint32_t a0, uint32_t pc, uint32_t ra = 0x80012344)
    {
        cpu.gpr[4] = a0;
        cpu.gpr[31] = ra;
        text_xlate_on_dispatch(&cpu, pc);
    }
};

// The function takes a length, so no terminator is passed. Double-byte pairs alone are not enough:
// spaces and 0x8240 fail, and so does an even split, as with two common lead bytes out of four
// pairs. In the half ASCII case the pairs make up 4 of 9 bytes.
TEST(XlateWorthy, JapaneseLookingTexts)
{
    struct Case {
        const char* name;
        CapBytes bytes;
        bool worthy;
    };
    const Case cases[] = {
        {"two hiragana", HIRAGANA, true},
        {"two full-width spaces", {0x81, 0x40, 0x81, 0x40}, false},
        {"full-width letters", {0x82, 0x60, 0x82, 0x61}, true},
        {"full-width punctuation only below 0x4F", {0x82, 0x40, 0x82, 0x41}, false},
        {"katakana", {0x83, 0x41, 0x83, 0x43}, true},
        {"too short", {0x82, 0xA0, 0x82}, false},
        {"plain ASCII", {'H', 'e', 'l', 'l', 'o'}, false},
        {"half ASCII", {0x82, 0xA0, 0x82, 0xA2, 'a', 'b', 'c', 'd', 'e'}, false},
        {"rare lead bytes", {0x84, 0x40, 0x84, 0x41, 0x82, 0xA0, 0x82, 0xA2}, false},  // 2 of 4 common
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sj_capture_worthy(c.bytes.data(), c.bytes.size()), c.worthy) << c.name;
    }
}

TEST_F(XlateCapture, OffCapturesNothing)
{
    // The row's source differs from the text in RAM, so translation has a table but no match, and
    // the empty inventory comes down to capture being off.
    table("t.toml", "[[entry]]\nsrc_hex = \"ffff\"\nen = \"x\"\n");
    init();
    CapBytes text = HIRAGANA;
    text.push_back(0);
    poke(CAP_TEXT, text);
    pass(CAP_TEXT, 0x80010000);
    EXPECT_TRUE(g_inv.empty());
    const Json stats = reply("stats");
    EXPECT_FALSE(stats["capture"].boolean);
    EXPECT_EQ(stats["distinct_captured"].number, 0);
}

// Two sightings of the same bytes share one entry, whose pc and ra are those of the later call.
// The full-width spaces at +0x20 are seen too but do not qualify, so the size stays 1.
TEST_F(XlateCapture, SightingsOfOneText)
{
    capture_on();
    CapBytes text = HIRAGANA;
    text.push_back(0);
    poke(CAP_TEXT, text);
    poke(CAP_TEXT + 0x20, {0x81, 0x40, 0x81, 0x40, 0x00});
    pass(CAP_TEXT, 0x80010000, 0x80011111);
    pass(CAP_TEXT, 0x80020000, 0x80022222);
    pass(CAP_TEXT + 0x20, 0x80020000);
    ASSERT_EQ(g_inv.size(), 1u);
    const CapturedText& t = g_inv.begin()->second;
    EXPECT_EQ(t.count, 2u);
    EXPECT_EQ(t.pc, 0x80020000u);
    EXPECT_EQ(t.ra, 0x80022222u);
    EXPECT_EQ(t.addr, CAP_TEXT);
    EXPECT_FALSE(t.xl);
    // The key is the hash of the four text bytes without the terminator.
    EXPECT_EQ(g_inv.begin()->first, text_hash(HIRAGANA.data(), HIRAGANA.size()));
}

TEST_F(XlateCapture, OnlyTheStartOfAString)
{
    capture_on();
    struct Case {
        const char* name;
        CapBytes before;  // the bytes right before the text
        bool captured;
    };
    const Case cases[] = {
        {"after a zero", {0x00}, true},
        {"after ffff", {0xFF, 0xFF}, true},
        {"after one ff", {'A', 0xFF}, false},
        {"after a letter", {'A'}, false},
    };
    for (const Case& c : cases) {
        SetUp();
        capture_on();
        CapBytes text = c.before;
        text.insert(text.end(), HIRAGANA.begin(), HIRAGANA.end());
        text.push_back(0);
        // Poked early by the length of the prefix so that the text itself still starts at
        // CAP_TEXT: with FF FF in front, writing begins at 0x8003FFFE.
        poke(CAP_TEXT - uint32_t(c.before.size()), text);
        pass(CAP_TEXT, 0x80010000);
        EXPECT_EQ(g_inv.size(), c.captured ? 1u : 0u) << c.name;
    }
    // At the start of RAM nothing comes before.
    SetUp();
    capture_on();
    CapBytes text = HIRAGANA;
    text.push_back(0);
    poke(0x00000000, text);
    poke(0x80000000, text);
    // Registers 5 to 7 are zero as well and hold the same address, so the check is on the number
    // of distinct texts and not on the sighting count.
    pass(0x00000000, 0x80010000);
    EXPECT_EQ(g_inv.size(), 1u);
}

TEST_F(XlateCapture, LongTextKeepsItsFirst96Bytes)
{
    capture_on();
    CapBytes text;
    // 50 pairs make 100 bytes. The listing still reports len 100, but its hex stops at 96 bytes,
    // which is 192 digits.
    for (int i = 0; i < 50; ++i) {
        text.insert(text.end(), {0x82, uint8_t(0xA0 + i % 8)});
    }
    text.push_back(0);
    poke(CAP_TEXT, text);
    pass(CAP_TEXT, 0x80010000);
    const Json all = reply("all");
    ASSERT_EQ(all.items.size(), 1u);
    EXPECT_EQ(all[0]["len"].number, 100);
    EXPECT_EQ(all[0]["hex"].text.size(), 192u);
    EXPECT_EQ(all[0]["term"].text, "nul");
    EXPECT_EQ(all[0]["pc"].text, "80010000");
    EXPECT_EQ(all[0]["addr"].text, "80040000");
}

TEST_F(XlateCapture, ReloadFlagsTranslatedTexts)
{
    capture_on();
    CapBytes text = HIRAGANA;
    text.insert(text.end(), {0xFF, 0xFF});
    poke(CAP_TEXT, text);
    pass(CAP_TEXT, 0x80010000);
    const Json todo = reply("todo");
    ASSERT_EQ(todo.items.size(), 1u);
    EXPECT_EQ(todo[0]["hex"].text, "82a082a2");
    EXPECT_EQ(todo[0]["term"].text, "ffff");
    EXPECT_FALSE(todo[0]["xl"].boolean);

    // The listing gives what a row needs.
    table("t.toml", "[[entry]]\nsrc_hex = \"" + todo[0]["hex"].text + "\"\nen = \"Hi\"\nterm = \"" +
                        todo[0]["term"].text + "\"\n");
    ::testing::internal::CaptureStderr();
    const Json reloaded = reply("reload");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[xlate] loaded 1 entries"), std::string::npos);
    EXPECT_TRUE(reloaded["reloaded"].boolean);
    EXPECT_EQ(reloaded["entries"].number, 1);
    EXPECT_TRUE(reply("todo").items.empty());
    const Json all = reply("everything");
    ASSERT_EQ(all.items.size(), 1u);
    EXPECT_TRUE(all[0]["xl"].boolean);

    // A new sighting is now replaced, and counted.
    pass(CAP_TEXT, 0x80010000);
    // The stack pointer 0x801FFF00 minus 0x900. The sighting is counted even though the argument
    // was replaced in the same call.
    EXPECT_EQ(cpu.gpr[4], 0x801FF600u);
    EXPECT_EQ(g_inv.begin()->second.count, 2u);

    // Dropping the table clears the flag again.
    std::remove((translations() + "/t.toml").c_str());
    reply("reload");
    EXPECT_FALSE(reply("everything")[0]["xl"].boolean);
}

// Under "off" the table is still loaded and used to set xl, but register 4 keeps its address and
// no hit is counted. Capture alone is enough for the call to be counted.
TEST_F(XlateCapture, CaptureWorksUnderASuppressingLanguage)
{
    table("t.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"Hi\"\n");
    capture_on("off");
    poke(CAP_TEXT, {0x82, 0xA0, 0x82, 0xA2, 0x00});
    pass(CAP_TEXT, 0x80010000);
    EXPECT_EQ(cpu.gpr[4], CAP_TEXT);
    ASSERT_EQ(g_inv.size(), 1u);
    EXPECT_TRUE(g_inv.begin()->second.xl);
    // A null request is answered with the statistics.
    const Json stats = reply(nullptr);
    EXPECT_EQ(stats["lang"].text, "off");
    EXPECT_FALSE(stats["apply"].boolean);
    EXPECT_TRUE(stats["capture"].boolean);
    EXPECT_EQ(stats["calls"].number, 1);
    EXPECT_EQ(stats["hits"].number, 0);
    EXPECT_EQ(stats["table_entries"].number, 1);
}

TEST_F(XlateCapture, StatsVpatchAndGlyphReplies)
{
    // The quotes and the backslash in the label are escaped in TOML, decoded on load and escaped
    // again in the JSON, so the text read back must equal the decoded one.
    table("t.toml", R"([[entry]]
src_hex = "414243"
en = "Hi"
[[glyph_label]]
addr = 0x80050000
src_hex = "8140"
width = 4
en = "say \"hi\" \\ bye"
[[vram_patch]]
x = 10
y = 20
w = 1
h = 1
src_hex = "3412"
en_hex = "7856"
)");
    init();
    const Json stats = reply("stats");
    EXPECT_TRUE(stats["apply"].boolean);
    EXPECT_EQ(stats["glyph_labels"].number, 1);
    // Still pending because no dispatch call has run since init.
    EXPECT_EQ(stats["glyph_pending"].number, 1);
    EXPECT_EQ(stats["vram_patches"].number, 1);
    EXPECT_EQ(stats["vram_applied"].number, 0);

    const Json glyph = reply("glyph");
    ASSERT_EQ(glyph.items.size(), 1u);
    EXPECT_EQ(glyph[0]["en"].text, "say \"hi\" \\ bye");
    EXPECT_EQ(glyph[0]["addr"].text, "80050000");
    EXPECT_FALSE(glyph[0]["patched"].boolean);

    const Json vpatch = reply("vpatch");
    EXPECT_EQ(vpatch["applied_now"].number, 0);  // VRAM does not hold the picture
    ASSERT_EQ(vpatch["patches"].items.size(), 1u);
    EXPECT_EQ(vpatch["patches"][0]["x"].number, 10);
    EXPECT_EQ(vpatch["patches"][0]["applied"].number, 0);
}

TEST_F(XlateCapture, SmallBuffersStayJson)
{
    capture_on();
    for (uint32_t i = 0; i < 40; ++i) {
        const uint32_t at = CAP_TEXT + i * 0x100;
        // Second bytes run from 0xA0 to 0xC7, which keeps all 40 texts distinct and gives 40
        // entries.
        poke(at, {0x82, uint8_t(0xA0 + i), 0x82, 0xA2, 0x00});
        pass(at, 0x80010000);
    }
    ASSERT_EQ(g_inv.size(), 40u);
    // 4096 bytes cannot hold all 40 rows. The shortened answer must still parse, so it has to end
    // on a whole row with the array closed.
    const Json cut = reply("all", 4096);
    EXPECT_GT(cut.items.size(), 0u);
    EXPECT_LT(cut.items.size(), 40u);
    EXPECT_EQ(reply("all").items.size(), 40u);
    // Too small for anything: still terminated, never past the end.
    char tiny[4];
    std::memset(tiny, 0x7F, sizeof tiny);
    // With size 3 the terminator has to land on tiny[2], and tiny[3] must keep its 0x7F. The
    // result above 3 tells the caller that the answer was cut.
    EXPECT_GT(text_xlate_debug_json("stats", tiny, 3), 3);
    EXPECT_EQ(tiny[2], '\0');
    EXPECT_EQ(tiny[3], 0x7F);
    EXPECT_EQ(text_xlate_debug_json("stats", nullptr, 10), 0);
    EXPECT_EQ(text_xlate_debug_json("stats", tiny, 0), 0);
}

}  // namespace
