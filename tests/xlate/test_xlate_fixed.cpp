#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/text_guard.h"
#include "tests/xlate/xlate_test_util.h"
#include "xlate/sj_text.h"

using namespace xlate;

namespace {

using Bytes = std::vector<uint8_t>;

TEST(XlateCodes, CharactersToTheGamesCodes)
{
    struct Case {
        const char* utf8;
        std::vector<uint16_t> codes;
    };
    const Case cases[] = {
        {"Hi!", {0x8267, 0x8289, 0x8149}},
        {"AZaz09", {0x8260, 0x8279, 0x8281, 0x829A, 0x824F, 0x8258}},
        {"\"#/:@[\\]^_", {0x8168, 0x8140, 0x815E, 0x8146, 0x8197, 0x816D, 0x8140, 0x816E, 0x8140, 0x8151}},
        {" `{~", {0x8140, 0x8140, 0x8140, 0x8140}},
        {"\xEF\xBC\xA1\xEF\xBD\x9A", {0x8260, 0x829A}},  // full-width A and z fold onto the letters
        {"\xE3\x80\x80\xC3\xA9", {0x8140, 0x8140}},      // U+3000, e acute
        {"\n\x0C\r\t", {0x000A, 0x000C, 0x000D, 0x8140}},
        // A stray continuation byte, a four-byte lead and a cut-off lead: one space per byte.
        {"\x80\xF0\x9F" "A\xE3\x80", {0x8140, 0x8140, 0x8140, 0x8260, 0x8140, 0x8140}},
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> got;
        const std::string text = c.utf8;
        for (size_t pos = 0; pos < text.size();) {
            got.push_back(sj_code(utf8_next(text, &pos)));
        }
        EXPECT_EQ(got, c.codes) << c.utf8;
    }
}

constexpr uint32_t BASE = 0x80012340;

// Rows written as a table file, loaded, and the passes run by the first hook call.
class XlateFixed : public XlateTest {
protected:
    void load(const std::string& toml)
    {
        table("fixed.toml", toml);
        init();
    }
    static void hook() { text_xlate_on_dispatch(nullptr, 0x80010000); }
};

TEST_F(XlateFixed, GlyphLabels)
{
    struct Case {
        const char* name;
        Bytes src;
        int width;  // < 0: no "width" key
        const char* text;
        Bytes written;  // at BASE, followed by what stays
        bool patched;
    };
    const Case cases[] = {
        {"width 7, OK", {0x81, 0x40}, 7, "OK", {0x6E, 0x82, 0x6A, 0x82, 0x40, 0x81, 0xEE}, true},
        {"width 4, five letters", {0x81, 0x40}, 4, "Hello", {0x67, 0x82, 0x85, 0x82, 0xEE}, true},
        {"default width", {0x81, 0x40, 0x81, 0x40}, -1, "A", {0x60, 0x82, 0x40, 0x81, 0xEE}, true},
        {"line feed is a space", {0x81, 0x40, 0x81, 0x40}, -1, "\\nA", {0x40, 0x81, 0x60, 0x82, 0xEE}, true},
        {"width 1 stays pending", {0x81}, 1, "A", {0x81, 0xEE}, false},
    };
    for (const Case& c : cases) {
        SetUp();
        std::string hex;
        for (uint8_t b : c.src) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        poke(BASE, c.src);
        poke(BASE + uint32_t(c.written.size()) - 1, {0xEE});
        load("[[glyph_label]]\naddr = " + std::to_string(BASE) + "\nsrc_hex = \"" + hex + "\"\nen = \"" +
             c.text + "\"\n" +
             (c.width >= 0 ? "width = " + std::to_string(c.width) + "\n" : ""));
        ASSERT_EQ(g_glyph_labels.size(), 1u) << c.name;
        hook();
        EXPECT_EQ(peek(BASE, c.written.size()), c.written) << c.name;
        EXPECT_EQ(g_glyph_labels[0].patched, c.patched) << c.name;
        EXPECT_EQ(g_glyph_pending, c.patched ? 0 : 1) << c.name;
    }
}

TEST_F(XlateFixed, InPlaceMessages)
{
    struct Case {
        const char* name;
        Bytes ram;  // at BASE: the source bytes and what follows them
        size_t src_len;
        const char* term;
        const char* text;
        Bytes after;
    };
    const Bytes six = {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4};
    auto with = [](Bytes b, std::initializer_list<uint8_t> tail) {
        b.insert(b.end(), tail);
        return b;
    };
    const Case cases[] = {
        // The untranslated text's own terminator follows its bytes: the translation ends where it did.
        {"nul, filled", with(six, {0x00, 0x77}), 6, "nul", "AB", {0x60, 0x82, 0x61, 0x82, 0x40, 0x81, 0x00, 0x77}},
        {"none", with(six, {0x00, 0x77}), 6, "none", "AB", {0x60, 0x82, 0x61, 0x82, 0x82, 0xA4, 0x00, 0x77}},
        {"ffff, line feed", with(six, {0xFF, 0xFF}), 6, "ffff", "A\\nB",
         {0x60, 0x82, 0xFE, 0xFF, 0x61, 0x82, 0xFF, 0xFF}},
        {"longer text is cut", {0x82, 0xA0, 0x82, 0xA2, 0x00, 0x77}, 4, "nul", "ABC", {0x60, 0x82, 0x61, 0x82, 0x00, 0x77}},
        {"odd source keeps its last byte", with(six, {0x00}), 5, "nul", "AB",
         {0x60, 0x82, 0x61, 0x82, 0x00, 0xA4, 0x00}},
        // Source bytes that are not followed by a terminator: the terminator is kept inside them.
        {"no terminator after", with(six, {0x82, 0xA6}), 6, "nul", "AB",
         {0x60, 0x82, 0x61, 0x82, 0x00, 0xA4, 0x82, 0xA6}},
        {"ffff inside", with(six, {0x00, 0x00}), 6, "ffff", "AB", {0x60, 0x82, 0x61, 0x82, 0xFF, 0xFF, 0x00, 0x00}},
        {"cut to make room", with(six, {0x82, 0xA6}), 6, "nul", "ABC",
         {0x60, 0x82, 0x61, 0x82, 0x00, 0xA4, 0x82, 0xA6}},
    };
    for (const Case& c : cases) {
        SetUp();
        poke(BASE, c.ram);
        std::string hex;
        for (size_t i = 0; i < c.src_len; ++i) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", c.ram[i]);
            hex += two;
        }
        load("[[entry]]\nsrc_hex = \"" + hex + "\"\nen = \"" + c.text + "\"\nterm = \"" + c.term +
             "\"\nram_addr = " + std::to_string(BASE) + "\n");
        hook();
        EXPECT_EQ(peek(BASE, c.after.size()), c.after) << c.name;
        EXPECT_TRUE(g_msg_inplace[0].patched) << c.name;
        EXPECT_EQ(g_msg_inplace_pending, 0) << c.name;
    }
}

TEST_F(XlateFixed, Separators)
{
    poke(BASE, {0x40, 0x81});
    poke(BASE + 0x10, {0x81, 0x40});
    load("[[msg_sep]]\naddr = " + std::to_string(BASE) + "\n[[msg_sep]]\naddr = " + std::to_string(BASE + 0x10) +
         "\n");
    hook();
    EXPECT_EQ(peek(BASE, 2), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(peek(BASE + 0x10, 2), (Bytes{0x81, 0x40}));  // the big-endian space is not a fill
    EXPECT_TRUE(g_msg_seps[0].done);
    EXPECT_FALSE(g_msg_seps[1].done);
    EXPECT_EQ(g_msg_sep_pending, 1);
}

// Rows wait until the game has loaded their bytes, checked on the first call and every 512th.
TEST_F(XlateFixed, PendingRowsAreRetriedEvery512thCall)
{
    load("[[glyph_label]]\naddr = " + std::to_string(BASE) + "\nsrc_hex = \"8140\"\nen = \"A\"\n");
    hook();
    EXPECT_EQ(g_glyph_pending, 1);
    EXPECT_EQ(g_calls, 1u);
    poke(BASE, {0x81, 0x40});
    for (int i = 1; i < 512; ++i) {
        hook();
    }
    EXPECT_EQ(peek(BASE, 2), (Bytes{0x81, 0x40}));
    hook();
    EXPECT_EQ(peek(BASE, 2), (Bytes{0x60, 0x82}));
    EXPECT_EQ(g_glyph_pending, 0);

    // Written once: the game's bytes coming back stay until the next load.
    poke(BASE, {0x81, 0x40});
    for (int i = 0; i < 512; ++i) {
        hook();
    }
    EXPECT_EQ(peek(BASE, 2), (Bytes{0x81, 0x40}));
}

TEST_F(XlateFixed, NothingRunsWhileDisarmed)
{
    hook();
    EXPECT_EQ(g_calls, 0u);
    poke(BASE, {0x40, 0x81});
    table("fixed.toml", "[[msg_sep]]\naddr = " + std::to_string(BASE) + "\n");
    init("off");
    hook();
    EXPECT_EQ(g_calls, 0u);
    EXPECT_EQ(peek(BASE, 2), (Bytes{0x40, 0x81}));
}

// Addresses count as RAM only where every byte is RAM, and every byte lands in the RAM array.
TEST_F(XlateFixed, RangesStayInsideRam)
{
    struct Case {
        uint32_t addr;
        bool written;
    };
    const Case cases[] = {
        {0x801FFFFE, true},   // the last two bytes of RAM
        {0x801FFFFF, true},   // runs on into the mirror above, which is the start of RAM
        {0x807FFFFF, false},  // runs off the end of the mirrors
        {0xFFFFFFFF, false},
        {0x1F800000, false},  // the scratchpad
    };
    for (const Case& c : cases) {
        SetUp();
        poke(c.addr, {0x40, 0x81});
        load("[[msg_sep]]\naddr = " + std::to_string(c.addr) + "\n");
        hook();
        EXPECT_EQ(g_msg_seps[0].done, c.written) << std::hex << c.addr;
        EXPECT_EQ(peek(c.addr, 2), c.written ? Bytes({0xFF, 0xFF}) : Bytes({0x40, 0x81})) << std::hex << c.addr;
    }
    // A width that would wrap the 32-bit address space back into RAM is not a range in RAM.
    SetUp();
    poke(0x80000000, {0x81, 0x40});
    load("[[glyph_label]]\naddr = 0x80000000\nsrc_hex = \"8140\"\nwidth = 0x80000001\nen = \"A\"\n");
    hook();
    EXPECT_FALSE(g_glyph_labels[0].patched);
    EXPECT_EQ(peek(0x80000000, 2), (Bytes{0x81, 0x40}));
}

// Rewrites inside the game's text image are blessed, exactly the bytes written.
TEST_F(XlateFixed, WritesAreBlessedExactly)
{
    static uint8_t image[0x1000];
    constexpr uint32_t IMAGE_AT = 0x12000;
    std::memset(image, 0xCC, sizeof image);
    std::memset(ram() + IMAGE_AT, 0xCC, sizeof image);
    dirty_ram_register_text_image(IMAGE_AT, image, sizeof image);

    const uint32_t msg = 0x80000000 + IMAGE_AT + 0x340;
    poke(msg, {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0x82, 0xA6});
    load("[[entry]]\nsrc_hex = \"82a082a282a4\"\nen = \"AB\"\nterm = \"none\"\nram_addr = " + std::to_string(msg) +
         "\n");
    hook();
    EXPECT_EQ(peek(msg, 8), (Bytes{0x60, 0x82, 0x61, 0x82, 0x82, 0xA4, 0x82, 0xA6}));
    // The image takes the four bytes written, and nothing around them.
    EXPECT_EQ(Bytes(image + 0x33F, image + 0x349), (Bytes{0xCC, 0x60, 0x82, 0x61, 0x82, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}));
}

}  // namespace
