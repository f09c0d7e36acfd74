// The debug commands' shared pieces without a socket: argument readers, the string escape, the
// diagnostics-folder rule for file names, and side-effect-free guest memory reads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <string>

#include "debug/debug_command.h"
#include "debug/debug_reply_text.h"
#include "runtime/core/memory.h"
#include "tests/support/temp_files.h"

TEST(DebugArguments, IntegersFollowBasePrefixesAndSaturate)
{
    struct Case {
        const char* line;
        int32_t want;
    } const cases[] = {
        {"{\"n\":42}", 42},
        {"{\"n\" : \"5\"}", 5},          // a quoted number reads like a bare one
        {"{\"n\":0x1F}", 31},
        {"{\"n\":010}", 8},              // a leading 0 is octal
        {"{\"n\":-12}", -12},
        {"{\"n\":99999999999}", INT32_MAX},
        {"{\"n\":-99999999999}", INT32_MIN},
        {"{\"n\":true}", -7},            // true, false and null: the default
        {"{\"n\":null}", -7},
        {"{\"n\":\"x5\"}", -7},
        {"{\"m\":1}", -7},               // absent
        {"{\"s\":\"\\\"n\\\":3\",\"n\":4}", 4},   // an escaped \"n\" is not the quoted key
        {"{\"s\":\"n\",\"n\":4}", -7},    // the first "n" is the value of s: read there, followed by ','
        {"{\"nn\":1,\"n\":2}", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_get_int(c.line, "n", -7), c.want) << c.line;
    }
}

TEST(DebugArguments, TextsAreQuotedStringsOrBareTokens)
{
    struct Case {
        const char* line;
        const char* want;  // null: absent
    } const cases[] = {
        {"{\"p\":\"a b,c}\"}", "a b,c}"},
        {"{\"p\":\"unterminated", "unterminated"},
        {"{\"p\":\"x\\\"y\"}", "x\\"},                   // no escapes: the text ends at the next quote
        {"{\"p\":token,\"q\":1}", "token"},
        {"{\"p\":tok en}", "tok"},
        {"{\"p\":1234}", "0x4D2"},                      // bare decimal digits become hexadecimal text
        {"{\"p\":\"1234\"}", "1234"},
        {"{\"p\":-5}", "-5"},
        {"{\"p\":,\"q\":1}", ""},                        // present, empty
        {"{\"p\":", ""},
        {"{\"q\":1}", nullptr},
    };
    for (const Case& c : cases) {
        char buf[64] = "untouched";
        const char* got = json_get_str(c.line, "p", buf);
        if (c.want == nullptr) {
            EXPECT_EQ(got, nullptr) << c.line;
            EXPECT_STREQ(buf, "untouched");
        } else {
            ASSERT_EQ(got, buf) << c.line;
            EXPECT_STREQ(buf, c.want) << c.line;
        }
    }
    char small[16];
    EXPECT_STREQ(json_get_str("{\"p\":\"abcdefghijklmnopqrstuvwxyz\"}", "p", small), "abcdefghijklmno");
}

TEST(DebugArguments, AddressesAreHexadecimalTexts)
{
    struct Case {
        const char* line;
        uint32_t want;
    } const cases[] = {
        {"{\"addr\":1234}", 0x4D2},
        {"{\"addr\":\"1234\"}", 0x1234},
        {"{\"addr\":\"0x80010000\"}", 0x80010000},
        {"{\"addr\":\"80010000\"}", 0x80010000},
        {"{\"addr\":2147549184}", 0x80010000},
        {"{\"addr\":\"0X1f\"}", 0x1F},
        {"{\"addr\":\"1FFFFFFFF\"}", 0xFFFFFFFF},  // past 32 bits saturates
        {"{\"addr\":\"-1\"}", 0xFFFFFFFF},
        {"{\"addr\":\"zz\"}", 0},
        {"{\"other\":1}", 0xDEADBEEF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_get_addr(c.line, "addr", 0xDEADBEEF), c.want) << c.line;
    }
}

TEST(DebugArguments, EscapedTextsNeverCutAnEscape)
{
    char out[kJsonEscapeBytes];
    json_escape_string(out, "a\"b\\c\n\x01/\x7F");
    EXPECT_STREQ(out, "a\\\"b\\\\c\\u000A\\u0001/\x7F");
    json_escape_string(out, nullptr);
    EXPECT_STREQ(out, "");
    // 1,020 plain characters, then a control character whose escape would pass 1,023.
    std::string text(1020, 'x');
    text += '\x1F';
    json_escape_string(out, text.c_str());
    EXPECT_EQ(std::string(out), std::string(1020, 'x'));
    text = std::string(1017, 'x') + '\x1F' + "yy";
    json_escape_string(out, text.c_str());
    EXPECT_EQ(std::string(out), std::string(1017, 'x') + "\\u001F");
}

TEST(DebugArguments, OutputPathsResolveInsideTheFolderOnly)
{
    test_support::TempDir dir;
    test_support::TempDir elsewhere;
    std::filesystem::create_directories(dir / "sub");
    test_support::write_file(dir / "old.png", "x");
    std::filesystem::create_directory_symlink(elsewhere.path(), dir / "out");
    std::filesystem::create_symlink(dir / "sub", dir / "inner");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    debug_output_folder_set(dir.path().string());

    struct Case {
        const char* name;
        const char* resolved;  // below the folder; null: refused
    } const cases[] = {
        {"new.png", "new.png"},
        {"old.png", "old.png"},
        {"sub\\a.png", "sub/a.png"},
        {"inner/a.png", "sub/a.png"},  // a link that stays inside resolves
        {"sub", "sub"},
        {"missing/deeper/a.bin", "missing/deeper/a.bin"},
        {"out/a.png", nullptr},        // a link out of the folder
        {"fifo", nullptr},
        {"./x", "x"},
        {"a/../x", "x"},
        {"../a.png", nullptr},
        {"a\\..\\..\\x", nullptr},  // a backslash separates too
        {"/tmp/a.png", nullptr},
        {"\\x", nullptr},
        {"D:x", nullptr},
        {"", nullptr},
        {".", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        const char* error = "unset";
        const bool ok = debug_output_path(c.name, &path, &error);
        if (c.resolved == nullptr) {
            EXPECT_FALSE(ok) << path;
            EXPECT_NE(error, nullptr);
        } else {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(path, (dir / c.resolved).string());
            EXPECT_EQ(error, nullptr);
        }
    }
    std::string path;
    const char* error = nullptr;
    EXPECT_FALSE(debug_output_path(nullptr, &path, &error));
    EXPECT_FALSE(debug_output_path("../x", &path, &error));
    EXPECT_STREQ(error, kDebugPathRefused);
    debug_output_folder_set("");
    EXPECT_FALSE(debug_output_path("new.png", &path, &error));
}

TEST(DebugArguments, GuestPeeksReadMemoryWithoutTouchingDevices)
{
    uint8_t* ram = memory_get_ram_ptr();
    uint8_t* scratch = memory_get_scratchpad_ptr();
    ram[0x1234] = 0xAB;
    ram[0x1235] = 0xCD;
    ram[0x1236] = 0xEF;
    ram[0x1237] = 0x12;
    scratch[0x10] = 0x5A;
    const uint8_t bios4 = memory_get_bios_rom_ptr()[4];
    const uint64_t mmio_before = g_mmio_access_count;
    struct Case {
        uint32_t addr;
        uint8_t want;
    } const cases[] = {
        {0x80001234, 0xAB}, {0xA0001234, 0xAB}, {0x00001234, 0xAB},
        {0x00601234, 0xAB},  // the last RAM mirror
        {0x1F800010, 0x5A}, {0x9F800010, 0x5A}, {0xBFC00004, bios4},
        {0x1F801070, 0},     // an I/O register: not read at all
        {0x1F801810, 0},     // the GPU's read port
        {0xFFFE0130, 0},     // KSEG2
        {0x00800000, 0},     // past the mirrors
    };
    for (const Case& c : cases) {
        EXPECT_EQ(debug_guest_peek_byte(c.addr), c.want) << std::hex << c.addr;
    }
    EXPECT_EQ(debug_guest_peek_word(0x80001234), 0x12EFCDABu);
    EXPECT_EQ(g_mmio_access_count, mmio_before);
}

// A reply text opened again starts over (the leak checker sees the first buffer freed).
TEST(DebugArguments, AReplyTextOpenedAgainStartsOver)
{
    DebugReplyText text;
    ASSERT_TRUE(text.open(64));
    text.add("%s", "first");
    ASSERT_TRUE(text.open(32));
    text.add("%d", 42);
    EXPECT_EQ(text.size(), 2u);
}
