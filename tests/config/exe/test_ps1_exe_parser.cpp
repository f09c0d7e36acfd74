/*
 * Builds PS-X EXE images, hands them to the parser from memory or from disk, and compares both the
 * verdict and the exact message. make_exe() supplies an image whose header and payload agree, and
 * a changed field or a later edit then sets up the condition under test. The last test covers the
 * step after parsing, where a configured text size may shorten the executable.
 */
#include <gtest/gtest.h>

#include <functional>

#include "config/ps1_exe_parser.h"
#include "tests/config/config_test_util.h"

using namespace config_test;
using Kestravin::PS1Executable;
using Kestravin::PS1ExeParser;

namespace {

// Verdict and message are checked separately, because an accepted image may still carry a warning,
// as the one with its entry outside the code does.
struct Case {
    const char* what;
    ExeSpec spec;
    // Runs after the header has been written, so it can make the contents disagree with it:
    // dropping one byte leaves t_size at 4 with only 3 bytes of payload.
    std::function<void(std::vector<uint8_t>&)> edit;   // applied to the built image
    bool accepted;
    std::string message;                               // expected verdict ("" = nothing said)
};

}  // namespace

TEST(Ps1ExeParser, BufferVerdicts)
{
    // edit is called for each case without a test for null, and an empty std::function would
    // throw, so cases without an edit pass this one.
    auto none = [](std::vector<uint8_t>&) {};
    // The 2048-byte header plus one 4-byte instruction gives the minimum of 2052. The "no code"
    // image is padded to that length so that its zero size is what gets refused. RAM ends at
    // 0x80200000: 0x200000 bytes just fit from 0x80000000, but from 0x80010000 they would run to
    // 0x80210000.
    const std::vector<Case> cases = {
        {"smallest sound image", {.t_size = 4}, none, true, ""},
        {"short buffer", {.t_size = 4}, [](auto& b) { b.pop_back(); }, false,
         "Buffer too small: 2051 bytes (minimum 2052 bytes)"},
        {"one byte too long", {.t_size = 4}, [](auto& b) { b.push_back(0); }, false,
         "File size mismatch: header specifies 2052 bytes total (2048 + 4), got 2053"},
        {"bad magic", {}, [](auto& b) { std::memcpy(b.data(), "PS-X EXF", 8); }, false,
         "Invalid magic identifier. Expected 'PS-X EXE', got 'PS-X EXF'"},
        {"uncached load address", {.pc0 = 0xA0010000, .t_addr = 0xA0010000}, none, false,
         "Invalid load address 0xA0010000. Must be in KSEG0 (0x80000000-0x9FFFFFFF)"},
        {"no code", {.t_size = 0}, [](auto& b) { b.resize(2052); }, false, "Invalid file size: 0 bytes"},
        {"whole RAM", {.pc0 = 0x80000000, .t_addr = 0x80000000, .t_size = 0x200000}, none, true, ""},
        {"past the end of RAM", {.t_size = 0x200000}, none, false,
         "Load region overflows RAM: 0x80010000-0x80210000 (beyond 0x80200000)"},
        {"more than RAM", {.t_size = 0x200004}, none, false,
         "Suspicious file size: 2097156 bytes (> 2MB). PS1 only has 2MB RAM"},
        {"entry in ROM", {.pc0 = 0xBFC00000}, none, false, "Invalid entry point 0xBFC00000. Must be in KSEG0"},
        {"entry outside the code", {.pc0 = 0x80100000}, none, true,
         "Warning: Entry point 0x80100000 is outside loaded range [0x80010000, 0x80010800). This may indicate "
         "overlay-based loading."},
        {"BSS in the zero tail", {.b_addr = 0x80010700, .b_size = 0x1000},
         [](auto& b) { std::fill(b.begin() + 2048 + 0x700, b.end(), 0); }, true, ""},
        {"BSS over one non-zero byte", {.b_addr = 0x80010700, .b_size = 0x1000},
         [](auto& b) {
             // BSS starts 0x700 bytes into a payload of 0x800, so the last 0x100 bytes overlap it.
             // They are cleared, then the very last one is set: a single non-zero byte is enough
             // for a refusal.
             std::fill(b.begin() + 2048 + 0x700, b.end(), 0);
             b[2048 + 0x7FF] = 1;
         },
         false, "BSS section [0x80010700, 0x80011700) overlaps non-zero code/data [0x80010000, 0x80010800)"},
        {"BSS before the code", {.b_addr = 0x8000F000, .b_size = 0x10}, none, false,
         "BSS section [0x8000F000, 0x8000F010) begins before code [0x80010000, 0x80010800)"},
        {"BSS after the code", {.b_addr = 0x80010800, .b_size = 0x10}, none, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> image = make_exe(c.spec);
        c.edit(image);
        std::string message;
        std::optional<PS1Executable> exe = PS1ExeParser::parse_buffer(image, message);
        EXPECT_EQ(exe.has_value(), c.accepted);
        EXPECT_EQ(message, c.message);
        if (exe) {
            // The payload leaves out the 2048-byte header, so its length equals t_size and not the
            // image size.
            EXPECT_EQ(exe->payload.size(), exe->header.t_size);
        }
    }
}

TEST(Ps1ExeParser, PhysicalAddressesArePromotedToKseg0)
{
    std::vector<uint8_t> image = make_exe({.pc0 = 0x00010010, .t_addr = 0x00010000, .stack_word = 0x001FFF00});
    // Offset 0x14 is read back as gp0. 0x200000 is the first address past 2 MB, whereas 0x00010010
    // lies inside and gains the 0x80000000 base.
    put32(image, 0x14, 0x200000);   // beyond RAM: stays as written
    std::string message;
    std::optional<PS1Executable> exe = PS1ExeParser::parse_buffer(image, message);
    ASSERT_TRUE(exe) << message;
    EXPECT_EQ(exe->header.t_addr, 0x80010000u);
    EXPECT_EQ(exe->header.pc0, 0x80010010u);
    // This is the stack word written at 0x38; it is promoted like the load address and the entry.
    EXPECT_EQ(exe->header.reserved[0], 0x801FFF00u);
    EXPECT_EQ(exe->header.gp0, 0x200000u);
}

TEST(Ps1ExeParser, FileVerdicts)
{
    TempDir dir;
    std::string message;
    EXPECT_FALSE(PS1ExeParser::parse_file(dir / "missing.exe", message));
    EXPECT_EQ(message, "File does not exist: " + (dir / "missing.exe").string());

    message.clear();
    // A directory passes the existence check and fails only when it is opened as a file, hence the
    // different message.
    EXPECT_FALSE(PS1ExeParser::parse_file(dir.path(), message));
    EXPECT_EQ(message, "Failed to open file: " + dir.path().string());

    std::vector<uint8_t> image = make_exe({.t_size = 4});
    write_bytes(dir / "short.exe", std::vector<uint8_t>(image.begin(), image.end() - 1));
    message.clear();
    EXPECT_FALSE(PS1ExeParser::parse_file(dir / "short.exe", message));
    EXPECT_EQ(message, "File too small: 2051 bytes (minimum 2052 bytes)");

    write_bytes(dir / "ok.exe", image);
    message.clear();
    std::optional<PS1Executable> exe = PS1ExeParser::parse_file(dir / "ok.exe", message);
    ASSERT_TRUE(exe) << message;
    EXPECT_EQ(message, "");
    EXPECT_EQ(exe->payload, std::vector<uint8_t>(4, 0x11));

    // Larger than any loadable image: refused from the header, with the file's true size.
    image = make_exe({.pc0 = 0x80000000, .t_addr = 0x80000000, .t_size = 0x200000});
    // One byte beyond a full 2 MB payload: the header accounts for 2048 + 2097152 = 2099200 bytes
    // and the file has 2099201.
    image.push_back(0);
    write_bytes(dir / "huge.exe", image);
    message.clear();
    EXPECT_FALSE(PS1ExeParser::parse_file(dir / "huge.exe", message));
    EXPECT_EQ(message, "File size mismatch: header specifies 2099200 bytes total (2048 + 2097152), got 2099201");
}

TEST(Ps1ExeParser, StaticAnalysisBound)
{
    struct BoundCase {
        // For the 0x1800-byte image, 0x2000 is its size rounded up to a 4 KiB page and is accepted
        // without change, while 0x3000 goes beyond that. 0x1F0004 ends four bytes past RAM,
        // counted from 0x80010000. 0x1000 really shortens the image.
        uint32_t text_size;
        bool ok;
        std::string message;
        // Checked after refusals too: a rejected bound must leave header and payload at their old
        // size.
        uint32_t t_size_after;
    };
    // Code of 0x1800 bytes at 0x80010000, entry at its start.
    const std::vector<BoundCase> cases = {
        {0, false, "game.text_size must be nonzero", 0x1800},
        {0x1002, false, "game.text_size 0x1002 is not instruction-aligned", 0x1800},
        {0x1F0004, false, "game.text_size 0x1F0004 extends past PS1 RAM", 0x1800},
        {0x2000, true, "", 0x1800},
        {0x3000, false,
         "game.text_size 0x3000 exceeds PS-X EXE size 0x1800 and is not its canonical page-rounded reservation",
         0x1800},
        {0x1800, true, "", 0x1800},
        {0x1004, false, "truncated game.text_size 0x1004 must be 4 KiB page-aligned", 0x1800},
        {0x1000, true, "", 0x1000},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.text_size);
        std::string message;
        // The bound changes the executable in place, so each case parses a fresh one.
        std::optional<PS1Executable> exe = PS1ExeParser::parse_buffer(make_exe({.t_size = 0x1800}), message);
        ASSERT_TRUE(exe);
        EXPECT_EQ(Kestravin::apply_static_analysis_bound(*exe, c.text_size, message), c.ok);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(exe->header.t_size, c.t_size_after);
        EXPECT_EQ(exe->payload.size(), c.t_size_after);
    }

    std::string message;
    std::optional<PS1Executable> exe =
        PS1ExeParser::parse_buffer(make_exe({.pc0 = 0x80011000, .t_size = 0x1800}), message);
    ASSERT_TRUE(exe);
    // Keeping 0x1000 bytes would end the code at 0x80010FFF, and the entry 0x80011000 is the first
    // address cut off.
    EXPECT_FALSE(Kestravin::apply_static_analysis_bound(*exe, 0x1000, message));
    EXPECT_EQ(message, "game.text_size 0x1000 excludes entry_pc 0x80011000");
}
