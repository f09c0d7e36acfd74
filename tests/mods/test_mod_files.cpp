/*
 * Checks the helpers from mods/mod_files.h: reading files under a size limit and inside one
 * folder, judging archive entry names, and building and walking canonical Huffman tables. Several
 * tests loop over a table of inputs with expected results and label a failure with its input. The
 * file tests first lay out real files, links and a FIFO in a temporary directory. The Huffman
 * tests build a table with build_huffman, then point a DeflateBits at bytes that must outlive it;
 * decode_symbol moves it along, so the order of decodes matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "mods/mod_files.h"
#include "tests/support/temp_files.h"

using namespace KestravinV4;

namespace {

namespace fs = std::filesystem;

TEST(ModFileRead, SizesAndRefusals)
{
    test_support::TempDir dir;
    test_support::write_file(dir / "empty.bin", "");
    // The explicit length 3 keeps the zero byte and the b; built from the bare literal, the string
    // would stop after one character.
    test_support::write_file(dir / "small.bin", std::string("a\0b", 3));
    test_support::write_file(dir / "over.bin", "");
    fs::resize_file(dir / "over.bin", kModFileMaxBytes + 1);   // sparse: nothing is written
    fs::create_directory(dir / "folder");
    // Opening a FIFO for reading normally blocks until a writer appears, so a reader that opened
    // it that way would hang the test instead of failing it.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const struct {
        const char* name;
        bool ok;
        std::string error;
        size_t size;
    } cases[] = {
        {"empty.bin", true, "", 0},
        {"small.bin", true, "", 3},
        {"over.bin", false, "archive is too large", 0},
        {"absent.bin", false, "cannot open " + (dir / "absent.bin").string(), 0},
        {"folder", false, "cannot open " + (dir / "folder").string(), 0},
        {"fifo", false, "cannot open " + (dir / "fifo").string(), 0},   // refused without waiting for a writer
    };
    for (const auto& c : cases) {
        // Five bytes are more than a successful row yields, so sizes 0 and 3 show that a read
        // replaces old contents instead of appending or leaving a tail.
        std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
        std::string error = "untouched";
        EXPECT_EQ(read_file(dir / c.name, bytes, &error), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(error, "untouched") << c.name;
            EXPECT_EQ(bytes.size(), c.size) << c.name;
        } else {
            EXPECT_EQ(error, c.error) << c.name;
        }
    }
    // A null error pointer has to work on both the success and the failure path.
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(read_file(dir / "small.bin", bytes, nullptr));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 0, 'b'}));
    EXPECT_FALSE(read_file(dir / "absent.bin", bytes, nullptr));
}

TEST(ModFileRead, ConfinedToAFolder)
{
    test_support::TempDir dir;
    test_support::write_file(dir / "pkg" / "sub" / "a.bin", "inside");
    test_support::write_file(dir / "other" / "b.bin", "outside");
    test_support::write_file(dir / "pkg-twin" / "c.bin", "a sibling whose name starts like the folder's");
    // A relative target resolves from the folder holding the link: near ends at pkg/sub/a.bin,
    // inside, while twin climbs out to pkg-twin.
    ASSERT_EQ(symlink("sub/a.bin", (dir / "pkg" / "near").c_str()), 0);
    ASSERT_EQ(symlink((dir / "other" / "b.bin").c_str(), (dir / "pkg" / "far").c_str()), 0);
    ASSERT_EQ(symlink("../pkg-twin/c.bin", (dir / "pkg" / "twin").c_str()), 0);
    // The text "pkg-twin" starts with "pkg", so comparing resolved paths by plain prefix would
    // admit twin; the check must respect component boundaries. The row with ".." starts under pkg
    // but ends in other, and sub is inside but is a folder, not a regular file.
    const struct {
        fs::path path;
        bool ok;
    } cases[] = {
        {dir / "pkg" / "sub" / "a.bin", true},
        {dir / "pkg" / "near", true},
        {dir / "pkg" / "far", false},
        {dir / "pkg" / "twin", false},
        {dir / "pkg" / ".." / "other" / "b.bin", false},
        {dir / "pkg" / "sub", false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_EQ(read_file_within(dir / "pkg", c.path, bytes, &error), c.ok) << c.path;
        EXPECT_EQ(regular_file_within(dir / "pkg", c.path), c.ok) << c.path;
        if (!c.ok) {
            // The message holds the path as the caller gave it: for far it names the link, not
            // other/b.bin.
            EXPECT_EQ(error, "cannot open " + c.path.string()) << c.path;
        }
    }
}

TEST(ModEntryNames, SafeAndUnsafe)
{
    // Backslash separates components just as slash does. A ".." is accepted while the walk stays
    // at or below the root: "a/../b" goes to depth 1, 0, 1, but "a/../../b" would reach -1. The
    // name must also end in a real component, so "a/" and "a/.." fail. One letter before a colon
    // is refused as a drive, while "1:x" and ":a" pass. The longest accepted name has 512
    // characters.
    const struct {
        std::string name;
        bool safe;
    } cases[] = {
        {"a", true},
        {"a/b.txt", true},
        {"./a", true},
        {"./x", true},
        {"a//b", true},
        {"a/../b", true},
        {"dir\\sub\\a.txt", true},
        {":a", true},
        {"1:x", true},
        {std::string(512, 'n'), true},
        {"", false},
        {"/a", false},
        {"/x", false},
        {"\\x", false},
        {"d:x", false},
        {"D:x", false},
        {"../a", false},
        {"../x", false},
        {"a/../../b", false},
        {"a/../../x", false},
        {"a\\..\\..\\x", false},
        {"a/b/..", false},
        {"a/..", false},
        {"a\\..", false},
        {".", false},
        {"./", false},
        {"a/", false},
        {"a\\", false},
        {"a/.", false},
        {std::string(513, 'n'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safe_archive_name(c.name), c.safe) << "'" << c.name << "'";
    }
}

// Bits of canonical codes, most significant code bit first, packed the DEFLATE way (least
// significant bit of each byte first).
struct BitPacker {
    std::vector<uint8_t> bytes;
    int used = 0;
    // Code 110 of length 3 in a fresh packer sets bits 0 and 1 and leaves bit 2 clear, giving the
    // byte 0x03.
    void put(uint32_t code, int length)
    {
        for (int i = length - 1; i >= 0; --i) {
            // A zero byte is added whenever the last one is full, so back() exists and the OR
            // below has clear bits to set.
            if (used % 8 == 0) {
                bytes.push_back(0);
            }
            bytes.back() |= uint8_t(((code >> i) & 1) << (used % 8));
            ++used;
        }
    }
};

std::vector<uint8_t> fixed_literal_lengths()
{
    std::vector<uint8_t> lengths(288);
    for (int s = 0; s < 288; ++s) {
        lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    }
    return lengths;
}

TEST(ModHuffman, BuildTables)
{
    // Symbols come out sorted by length, then by value: lengths 2,1,3,0,3 give 1 (one bit), 0
    // (two), then 2 and 4 (three), and symbol 3 has no code. Three one-bit codes need 3/2 of the
    // code space and are refused; a lone one-bit code uses half and is allowed.
    const struct {
        const char* name;
        std::vector<uint8_t> lengths;
        bool ok;
        std::vector<uint16_t> symbols;
    } cases[] = {
        {"1,1", {1, 1}, true, {0, 1}},
        {"1,1,1 over-subscribed", {1, 1, 1}, false, {}},
        {"single code (incomplete)", {1}, true, {0}},
        {"canonical order", {2, 1, 3, 0, 3}, true, {1, 0, 2, 4}},
        {"all zero", {0, 0, 0}, false, {}},
        {"none", {}, false, {}},
        {"length 16", {16, 1}, false, {}},
        {"length 15 pair", {15, 15}, true, {0, 1}},
    };
    for (const auto& c : cases) {
        DeflateHuffman table;
        table.symbol = {99, 98};
        EXPECT_EQ(build_huffman(c.lengths, table), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(table.symbol, c.symbols) << c.name;
        }
    }
    DeflateHuffman fixed;
    ASSERT_TRUE(build_huffman(fixed_literal_lengths(), fixed));
    // Symbols 256 to 279 make the 24 seven-bit codes, 0 to 143 plus 280 to 287 the 152 eight-bit
    // ones, and 144 to 255 the 112 nine-bit ones.
    EXPECT_EQ(fixed.count[7], 24);
    EXPECT_EQ(fixed.count[8], 152);
    EXPECT_EQ(fixed.count[9], 112);
    ASSERT_TRUE(build_huffman({1, 1}, fixed));   // a second build starts from an empty table
    EXPECT_EQ(fixed.count[8], 0);
    EXPECT_EQ(fixed.symbol.size(), 2u);
}

TEST(ModHuffman, DecodeFixedLiteralCodes)
{
    DeflateHuffman table;
    ASSERT_TRUE(build_huffman(fixed_literal_lengths(), table));
    // 256: 0000000; 0: 00110000; 143: 10111111; 144: 110010000; 255: 111111111; 279: 0010111;
    // 280: 11000000.
    const struct {
        uint16_t symbol;
        uint32_t code;
        int length;
    } codes[] = {{256, 0x00, 7}, {0, 0x30, 8},   {143, 0xBF, 8}, {144, 0x190, 9},
                 {255, 0x1FF, 9}, {279, 0x17, 7}, {280, 0xC0, 8}, {256, 0x00, 7}};
    BitPacker packer;
    for (const auto& c : codes) {
        packer.put(c.code, c.length);
    }
    packer.put(0x5, 3);   // trailing bits the caller reads itself
    DeflateBits bits;
    // Pointers are taken after the last put, since a later push_back could move the bytes.
    bits.next = packer.bytes.data();
    bits.end = packer.bytes.data() + packer.bytes.size();
    for (const auto& c : codes) {
        uint16_t symbol = 0;
        ASSERT_TRUE(decode_symbol(bits, table, symbol)) << c.symbol;
        EXPECT_EQ(symbol, c.symbol);
    }
    // Exactly the codes' 63 bits are used: the rest of the eighth byte, the first trailing bit, is
    // left in the buffer for the caller.
    EXPECT_EQ(bits.next, packer.bytes.data() + 8);
    EXPECT_EQ(bits.bit_count, 1);
    EXPECT_EQ(bits.bit_buffer, 1u);
}

TEST(ModHuffman, DecodeRefusals)
{
    DeflateHuffman two;
    ASSERT_TRUE(build_huffman({1, 1}, two));
    const uint8_t zero_one = 0x02;   // bits 0 then 1
    DeflateBits bits;
    bits.next = &zero_one;
    bits.end = &zero_one + 1;
    uint16_t symbol = 7;
    ASSERT_TRUE(decode_symbol(bits, two, symbol));
    EXPECT_EQ(symbol, 0);
    ASSERT_TRUE(decode_symbol(bits, two, symbol));
    EXPECT_EQ(symbol, 1);

    // The input ends before a code does; nothing is taken from an empty input.
    DeflateBits empty;
    empty.next = &zero_one;
    empty.end = &zero_one;
    EXPECT_FALSE(decode_symbol(empty, two, symbol));
    EXPECT_EQ(empty.next, &zero_one);

    // The single code 0 of an incomplete table: a 1 bit matches nothing of up to 15 bits.
    DeflateHuffman one;
    ASSERT_TRUE(build_huffman({1}, one));
    const uint8_t ones[2] = {0xFF, 0xFF};
    DeflateBits all_ones;
    all_ones.next = ones;
    all_ones.end = ones + 2;
    EXPECT_FALSE(decode_symbol(all_ones, one, symbol));
    // Trying all 15 possible lengths takes bits from both bytes before the decoder gives up, so
    // input is consumed even though no symbol results.
    EXPECT_EQ(all_ones.next, ones + 2);

    // A table whose symbols were lost: the index falls outside them.
    DeflateHuffman broken = two;
    // The counts still promise two one-bit codes, so code 1 leads to index 1 of a one-element
    // list; the decoder must check that index and not rely on the counts.
    broken.symbol.resize(1);
    DeflateBits one_bit;
    const uint8_t one_first = 0x01;
    one_bit.next = &one_first;
    one_bit.end = &one_first + 1;
    EXPECT_FALSE(decode_symbol(one_bit, broken, symbol));
}

}  // namespace
