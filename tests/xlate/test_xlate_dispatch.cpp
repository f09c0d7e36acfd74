/*
 * Exercises the dispatch hook's translation path: recognising a text in guest RAM, matching it to
 * a table row, writing the translated codes below the guest stack and redirecting the argument
 * register to them. Tests poke the source bytes, load rows through table and init, set argument
 * registers 4 to 7 and run the hook with call(). They then compare the registers and the bytes in
 * RAM with what is expected. Environment switches are set before the rows are loaded. Areas
 * written by earlier calls are remembered between calls, which some tests rely on and others clear
 * with dispatch_reset_for_tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/cpu_state_abi.h"
#include "tests/xlate/xlate_test_util.h"
#include "xlate/sj_text.h"

using namespace xlate;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t TEXT = 0x80030000;
constexpr uint32_t SP = 0x801FFF00;
constexpr uint32_t AREA = 0x801FF600;  // 0x900 below SP, 8-byte aligned

Bytes ascii(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

std::string hex_of(const Bytes& b)
{
    std::string out;
    for (uint8_t v : b) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", v);
        out += two;
    }
    return out;
}

// A zeroed guest context with a stack, and the hook called on it.
class XlateDispatch : public XlateTest {
protected:
    CPUState cpu{};

    void SetUp() override
    {
        XlateTest::SetUp();
        std::memset(&cpu, 0, sizeof cpu);
        cpu.gpr[29] = SP;
    }
    // One "entry" row for `src`, loaded.
    void row(const Bytes& src, const std::string& en, const char* term = nullptr)
    {
        std::string toml = "[[entry]]\nsrc_hex = \"" + hex_of(src) + "\"\nen = \"" + en + "\"\n";
        // Without a term the key is left out of the row altogether, so the loader's default
        // applies.
        if (term != nullptr) {
            toml += std::string("term = \"") + term + "\"\n";
        }
        table("rows.toml", toml);
        init();
    }
    void call(uint32_t pc = 0x80010000) { text_xlate_on_dispatch(&cpu, pc); }
};

// Pins down sj_read_record. Three ASCII bytes or two pairs are enough, line feeds add nothing, and
// a terminator has to come after at most 511 bytes. In the 82 20 41 42 case the lead byte is not
// counted, but the three ASCII bytes after it suffice, and the length still covers all four.
TEST_F(XlateDispatch, WhatCountsAsAText)
{
    struct Case {
        const char* name;
        Bytes bytes;  // at TEXT, zeros after
        bool text;
        size_t len;
        int term;
    };
    const Bytes a511(511, 'A');
    Bytes a512(512, 'A');
    Bytes pair_at_limit(510, 'A');
    pair_at_limit.insert(pair_at_limit.end(), {0x82, 0xA0});
    const Case cases[] = {
        {"two ASCII", ascii("AB"), false, 0, 0},
        {"three ASCII", ascii("ABC"), true, 3, TERM_NUL},
        {"two double-byte", {0x82, 0xA0, 0x82, 0xA2}, true, 4, TERM_NUL},
        {"line feeds do not count", {'A', 0x0A, 'B', 0x0A}, false, 0, 0},
        {"lead without trail counts nothing", {0x82, 0x20, 'A', 'B'}, true, 4, TERM_NUL},
        {"ffff ends it", {0x82, 0xA0, 0x82, 0xA2, 0xFF, 0xFF}, true, 4, TERM_FFFF},
        {"a lone ff is a byte", {'A', 0xFF, 'B', 'C'}, true, 4, TERM_NUL},
        {"511 bytes", a511, true, 511, TERM_NUL},
        {"512 bytes", a512, false, 0, 0},
        {"a pair past the limit", pair_at_limit, false, 0, 0},
    };
    for (const Case& c : cases) {
        // Cleared for each case, since a longer text from an earlier case would otherwise leave
        // bytes behind the next one.
        std::memset(memory_get_ram_ptr(), 0, PSX_RAM_BYTES);
        Bytes padded = c.bytes;
        padded.push_back(0);
        poke(TEXT, padded);
        // Overwrites the zero that was just added as padding, so the 512 bytes run straight on
        // into another letter.
        if (c.bytes == a512) {
            poke(TEXT + 512, {'A'});  // no terminator within reach
        }
        uint8_t out[SJ_RECORD_MAX];
        size_t len = 0;
        int term = 0;
        ASSERT_EQ(sj_read_record(memory_get_ram_ptr(), TEXT, out, &len, &term), c.text) << c.name;
        if (c.text) {
            EXPECT_EQ(len, c.len) << c.name;
            EXPECT_EQ(term, c.term) << c.name;
            EXPECT_EQ(Bytes(out, out + len), Bytes(c.bytes.begin(), c.bytes.begin() + long(len))) << c.name;
        }
    }
    // The end of RAM ends a text like a zero byte.
    uint8_t out[SJ_RECORD_MAX];
    size_t len = 0;
    int term = 0;
    // The three letters fill 0x807FFFFD to 0x807FFFFF, leaving no RAM address for a terminator.
    poke(0x807FFFFD, ascii("XYZ"));
    EXPECT_TRUE(sj_read_record(memory_get_ram_ptr(), 0x807FFFFD, out, &len, &term));
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(term, TERM_NUL);
}

TEST_F(XlateDispatch, BothSwitchesOffLeavesEverythingAlone)
{
    // No init has run, so the hook returns before it even counts the call.
    call();
    EXPECT_EQ(g_calls.load(), 0u);
}

TEST_F(XlateDispatch, ReplacementGoesBelowTheStack)
{
    poke(TEXT, {'A', 'B', 'C', 0});
    row(ascii("ABC"), "Hi!");
    cpu.gpr[4] = TEXT;
    cpu.gpr[5] = TEXT + 1;  // "BC": not a text
    call();
    EXPECT_EQ(cpu.gpr[4], AREA);
    EXPECT_EQ(cpu.gpr[5], TEXT + 1);
    // Three two-byte codes, high byte first, and a zero at offset 6: H is 0x8267, i is 0x8289 and
    // the exclamation mark is 0x8149.
    EXPECT_EQ(peek(AREA, 8), (Bytes{0x82, 0x67, 0x82, 0x89, 0x81, 0x49, 0x00, 0x00}));
    EXPECT_EQ(peek(TEXT, 4), ascii(std::string("ABC") + '\0'));  // the game's text stays
    EXPECT_EQ(g_hits.load(), 1u);
    EXPECT_EQ(g_calls.load(), 1u);
}

TEST_F(XlateDispatch, LittleEndianSwitch)
{
    setenv("PSX_XLATE_LE", "1", 1);
    poke(TEXT, {'A', 'B', 'C', 0});
    row(ascii("ABC"), "Hi!");
    cpu.gpr[6] = TEXT;
    call();
    ASSERT_EQ(cpu.gpr[6], AREA);
    // The same codes with the bytes of each pair swapped; the terminator is still a single zero at
    // offset 6.
    EXPECT_EQ(peek(AREA, 7), (Bytes{0x67, 0x82, 0x89, 0x82, 0x49, 0x81, 0x00}));
}

TEST_F(XlateDispatch, StackPointerLimits)
{
    poke(TEXT, {'A', 'B', 'C', 0});
    row(ascii("ABC"), "Hi!");
    struct Case {
        uint32_t sp;
        bool replaced;
    };
    // 0x80001000 is the lowest pointer accepted, one below it is refused. 0x1F801900 is not in
    // RAM, while 0x807FF000 lies in the last RAM mirror and is fine.
    for (const Case c : {Case{0x80000FFF, false}, Case{0x80001000, true}, Case{0x1F801900, false},
                         Case{0x80000000 + 0x7FF000, true}}) {
        cpu.gpr[29] = c.sp;
        cpu.gpr[4] = TEXT;
        dispatch_reset_for_tests();
        call();
        EXPECT_EQ(cpu.gpr[4] != TEXT, c.replaced) << std::hex << c.sp;
    }
}

// The ending depends on both the row and the text in RAM. FF FF is written if the row asks for it,
// or if a "nul" row meets a text that ends that way. A "none" row gives a single zero even when
// the source ended in FF FF.
TEST_F(XlateDispatch, TerminatorsAndControlCodes)
{
    struct Case {
        const char* name;
        Bytes src_end;   // how the game's text ends in RAM
        const char* term;  // the row's "term", null for none
        Bytes written;   // after the three codes of "A", "B"... at AREA
    };
    // "A\nB\fC\r": A, line feed, B, form feed, C, carriage return.
    const Bytes codes_ffff = {0x82, 0x60, 0xFE, 0xFF, 0x82, 0x61, 0x30, 0xFC, 0x82, 0x62, 0x10, 0xFC, 0xFF, 0xFF};
    // A zero-terminated result drops the line feed's FE FF pair but keeps the form feed and
    // carriage return, so it takes 11 bytes where the other form takes 14.
    const Bytes codes_nul = {0x82, 0x60, 0x82, 0x61, 0x30, 0xFC, 0x82, 0x62, 0x10, 0xFC, 0x00};
    const Case cases[] = {
        {"ffff row, text ends in zero", {0x00}, "ffff", codes_ffff},
        {"nul row follows ffff in RAM", {0xFF, 0xFF}, "nul", codes_ffff},
        {"nul row follows zero in RAM", {0x00}, "nul", codes_nul},
        {"none writes one zero", {0xFF, 0xFF}, "none", codes_nul},
    };
    for (const Case& c : cases) {
        SetUp();
        Bytes text = ascii("ABC");
        text.insert(text.end(), c.src_end.begin(), c.src_end.end());
        poke(TEXT, text);
        // The fill makes the extent of the write visible: the comparison reads one byte past the
        // expected result, and that byte must still be 0xEE.
        poke(AREA, Bytes(32, 0xEE));
        // The doubled backslashes reach the table file as TOML escapes, and the loader turns those
        // into the control characters.
        row(ascii("ABC"), "A\\nB\\fC\\r", c.term);
        cpu.gpr[4] = TEXT;
        call();
        ASSERT_EQ(cpu.gpr[4], AREA) << c.name;
        EXPECT_EQ(peek(AREA, c.written.size() + 1), [&] {
            Bytes w = c.written;
            w.push_back(0xEE);
            return w;
        }()) << c.name;
    }
}

// In a zero-terminated source, byte 0x05 blocks the replacement unless PSX_XLATE_ALLOW_NUL is
// exactly "1"; "yes" does not count. Bytes 0x0A and 0x10 pass without the switch.
TEST_F(XlateDispatch, ControlByteGate)
{
    struct Case {
        Bytes src;
        const char* allow_nul;
        bool replaced;
    };
    const Case cases[] = {
        {{'A', 0x05, 'B', 'C'}, nullptr, false},
        {{'A', 0x05, 'B', 'C'}, "1", true},
        {{'A', 0x05, 'B', 'C'}, "yes", false},
        {{'A', 0x10, 'B', 'C'}, nullptr, true},
        {{'A', 0x0A, 'B', 'C'}, nullptr, true},
        {{0x82, 0x05, 'A', 'B', 'C'}, nullptr, false},  // 0x05 is no trail byte
        {{'A', 'B', 'C', 0x82}, nullptr, true},          // a lead byte at the end ends the scan
    };
    for (const Case& c : cases) {
        SetUp();
        if (c.allow_nul != nullptr) {
            setenv("PSX_XLATE_ALLOW_NUL", c.allow_nul, 1);
        }
        Bytes text = c.src;
        text.push_back(0);
        poke(TEXT, text);
        row(c.src, "Hi");
        cpu.gpr[4] = TEXT;
        call();
        EXPECT_EQ(cpu.gpr[4] != TEXT, c.replaced) << hex_of(c.src) << " " << (c.allow_nul ? c.allow_nul : "-");
        // Removed after each case so that a later case with no value of its own does not inherit
        // this one.
        unsetenv("PSX_XLATE_ALLOW_NUL");
    }
    // A text ending in 0xFF 0xFF is not gated.
    SetUp();
    poke(TEXT, {'A', 0x05, 'B', 'C', 0xFF, 0xFF});
    row({'A', 0x05, 'B', 'C'}, "Hi");
    cpu.gpr[4] = TEXT;
    call();
    EXPECT_EQ(cpu.gpr[4], AREA);
}

TEST_F(XlateDispatch, ResultLengthLimit)
{
    poke(TEXT, {'A', 'B', 'C', 0});
    // Each letter becomes a two-byte code, so 256 letters give 512 bytes, the longest result
    // accepted. At 257 the argument keeps its old address.
    for (const auto& [letters, replaced] : {std::pair{256, true}, std::pair{257, false}}) {
        row(ascii("ABC"), std::string(size_t(letters), 'x'));
        cpu.gpr[4] = TEXT;
        call();
        EXPECT_EQ(cpu.gpr[4] != TEXT, replaced) << letters;
        dispatch_reset_for_tests();
    }
}

TEST_F(XlateDispatch, OwnOutputIsNotTranslatedAgain)
{
    poke(TEXT, {'A', 'B', 'C', 0});
    // The translation's own bytes have a row too.
    table("rows.toml", "[[entry]]\nsrc_hex = \"414243\"\nen = \"ABC\"\n[[entry]]\nsrc_hex = \"826082618262\"\nen = \"Z\"\n");
    init();
    cpu.gpr[4] = TEXT;
    call();
    ASSERT_EQ(cpu.gpr[4], AREA);
    call();  // a0 now points at the area: left alone
    EXPECT_EQ(cpu.gpr[4], AREA);
    EXPECT_EQ(g_hits.load(), 1u);

    // The ring covers 516 bytes from each area's start.
    const Bytes fw_abc = {0x82, 0x60, 0x82, 0x61, 0x82, 0x62, 0x00};
    // Offset 515 is 0x801FF803, the last address treated as the hook's own output. The same bytes
    // at 0x801FF804 are an ordinary text and get replaced.
    for (const auto& [offset, replaced] : {std::pair{515u, false}, std::pair{516u, true}}) {
        poke(AREA + offset, fw_abc);
        cpu.gpr[29] = 0x80100000;  // elsewhere, so the area stays put
        cpu.gpr[5] = AREA + offset;
        call();
        EXPECT_EQ(cpu.gpr[5] != AREA + offset, replaced) << offset;
    }
}

TEST_F(XlateDispatch, TwoArgumentsGetTwoAreas)
{
    poke(TEXT, {'A', 'B', 'C', 0});
    poke(TEXT + 0x10, {'D', 'E', 'F', 0});
    table("rows.toml", "[[entry]]\nsrc_hex = \"414243\"\nen = \"One\"\n[[entry]]\nsrc_hex = \"444546\"\nen = \"Two\"\n");
    init();
    cpu.gpr[4] = TEXT;
    cpu.gpr[7] = TEXT + 0x10;
    call();
    ASSERT_EQ(cpu.gpr[4], AREA);
    ASSERT_NE(cpu.gpr[7], TEXT + 0x10);
    // Three codes and a zero take 7 bytes, rounded up to 8 to keep the alignment; the second area
    // must end at or before the start of the first.
    EXPECT_LE(cpu.gpr[7] + 8, AREA);  // wholly below the first area
    EXPECT_EQ(cpu.gpr[7] % 8, 0u);
    EXPECT_EQ(peek(AREA, 7), (Bytes{0x82, 0x6E, 0x82, 0x8E, 0x82, 0x85, 0x00}));
    EXPECT_EQ(peek(cpu.gpr[7], 7), (Bytes{0x82, 0x73, 0x82, 0x97, 0x82, 0x8F, 0x00}));
    // Hits are counted for each replaced argument, not for each call.
    EXPECT_EQ(g_hits.load(), 2u);
}

TEST_F(XlateDispatch, LaterAreasStayAboveTheLowestFirstArea)
{
    // At the lowest stack pointer allowed there is no room below the first area.
    poke(TEXT, {'A', 'B', 'C', 0});
    poke(TEXT + 0x10, {'D', 'E', 'F', 0});
    table("rows.toml", "[[entry]]\nsrc_hex = \"414243\"\nen = \"One\"\n[[entry]]\nsrc_hex = \"444546\"\nen = \"Two\"\n");
    init();
    cpu.gpr[29] = 0x80001000;
    cpu.gpr[4] = TEXT;
    cpu.gpr[5] = TEXT + 0x10;
    call();
    // 0x80001000 minus 0x900. The first argument is still replaced; the second, which would need
    // space further down, keeps its original address.
    EXPECT_EQ(cpu.gpr[4], 0x80000700u);
    EXPECT_EQ(cpu.gpr[5], TEXT + 0x10);
}

TEST_F(XlateDispatch, SuppressedLanguageReplacesNothing)
{
    poke(TEXT, {'A', 'B', 'C', 0});
    table("rows.toml", "[[entry]]\nsrc_hex = \"414243\"\nen = \"Hi\"\n");
    init("off");
    cpu.gpr[4] = TEXT;
    call();
    EXPECT_EQ(cpu.gpr[4], TEXT);
    // With the language off and capture not enabled, the hook stops before counting, although a
    // matching row exists.
    EXPECT_EQ(g_calls.load(), 0u);
}

}  // namespace
