// The PNG writer: the stored-block layout of its zlib stream, checked by reading every file back
// with zlib and with the program's own decoder.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/png_image.h"
#include "tests/support/temp_files.h"

namespace {

// Reads a big-endian number, as PNG stores them. The bytes are widened before the shift because a
// top byte of 0x80 or more would not fit a signed int.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// One chunk without its length and CRC, which parse_png has already checked.
struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
};

// Splits a PNG into its chunks, checking the signature and every CRC with zlib's.
::testing::AssertionResult parse_png(const std::vector<uint8_t>& png, std::vector<Chunk>* chunks)
{
    static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (png.size() < 8 || std::memcmp(png.data(), kSig, 8) != 0) {
        return ::testing::AssertionFailure() << "no PNG signature";
    }
    size_t at = 8;
    while (at < png.size()) {
        // Even an empty chunk takes 12 bytes: length, type and CRC at 4 each. Passing this check
        // also keeps the subtraction below from wrapping.
        if (png.size() - at < 12) {
            return ::testing::AssertionFailure() << "truncated chunk at " << at;
        }
        const uint32_t len = be32(&png[at]);
        // Compares with the bytes left instead of adding to len, so a huge length cannot overflow
        // the sum.
        if (png.size() - at - 12 < len) {
            return ::testing::AssertionFailure() << "chunk at " << at << " runs past the end";
        }
        const uint8_t* type = &png[at + 4];
        // The CRC covers the type and the data but not the length, hence 4 + len bytes from type.
        const uint32_t crc = uint32_t(crc32(crc32(0, nullptr, 0), type, 4 + len));
        if (crc != be32(type + 4 + len)) {
            return ::testing::AssertionFailure() << "bad CRC in chunk at " << at;
        }
        chunks->push_back({std::string(reinterpret_cast<const char*>(type), 4),
                           std::vector<uint8_t>(type + 4, type + 4 + len)});
        at += 12 + len;
    }
    return ::testing::AssertionSuccess();
}

// The stored blocks' lengths, walking the zlib stream by hand (LEN and NLEN must agree).
std::vector<size_t> stored_blocks(const std::vector<uint8_t>& z)
{
    std::vector<size_t> lens;
    // Skips the two-byte zlib header.
    size_t at = 2;
    for (;;) {
        if (z.size() - at < 5) {
            ADD_FAILURE() << "stream ends inside a block header";
            return lens;
        }
        const uint8_t head = z[at];
        // Deflate stores LEN and NLEN low byte first, unlike the big-endian numbers of PNG.
        const size_t len = size_t(z[at + 1]) | size_t(z[at + 2]) << 8;
        const size_t nlen = size_t(z[at + 3]) | size_t(z[at + 4]) << 8;
        // Bit 0 marks the final block and bits 1 and 2 give its type, 0 for stored. Stored data
        // ends on a byte boundary, so each following header starts at a whole byte.
        EXPECT_EQ(head & 6, 0) << "not a stored block";
        // NLEN is the one's complement of LEN: a length of 4 pairs with 0xFFFB.
        EXPECT_EQ(len ^ 0xFFFF, nlen);
        lens.push_back(len);
        at += 5 + len;
        if (head & 1) {
            break;
        }
    }
    EXPECT_EQ(z.size() - at, 4u) << "the Adler-32 follows the last block";
    return lens;
}

std::vector<uint8_t> test_pixels(int w, int h)
{
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    for (size_t i = 0; i < rgb.size(); ++i) {
        // i * 7 alone repeats every 256 bytes. Adding i / 251 shifts the pattern, so byte 256 is 1
        // where byte 0 is 0 and misplaced data shows.
        rgb[i] = uint8_t(i * 7 + i / 251);
    }
    return rgb;
}

}  // namespace

TEST(PngWrite, StoredBlocksHoldAtMost65535BytesAndZlibReadsThemBack)
{
    struct Case {
        int w, h;
        // The sum is 2 header bytes, 5 for each block, the raw rows and 4 for the Adler-32. Each
        // row has a filter byte: 1456 x 15 gives (1456 * 3 + 1) * 15 = 65535 and 85 x 256 gives
        // 256 * 256 = 65536.
        size_t idat;                  // zlib stream bytes
        std::vector<size_t> blocks;   // stored block lengths
    } const cases[] = {
        {1, 1, 2 + 5 + 4 + 4, {4}},                       // filter byte and one pixel
        {1456, 15, 2 + 5 + 65535 + 4, {65535}},           // raw size exactly 65,535
        {85, 256, 2 + 10 + 65536 + 4, {65535, 1}},        // one byte more: a second, final block
        {300, 300, 2 + 25 + 270300 + 4, {65535, 65535, 65535, 65535, 8160}},  // rows split across blocks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const std::vector<uint8_t> rgb = test_pixels(c.w, c.h);
        std::vector<uint8_t> png;
        ASSERT_TRUE(png_encode_rgb(rgb.data(), c.w, c.h, &png));
        std::vector<Chunk> chunks;
        ASSERT_TRUE(parse_png(png, &chunks));
        // Even the picture of five blocks goes into a single IDAT chunk.
        ASSERT_EQ(chunks.size(), 3u);
        EXPECT_EQ(chunks[0].type, "IHDR");
        EXPECT_EQ(chunks[1].type, "IDAT");
        EXPECT_EQ(chunks[2].type, "IEND");
        // Width and height are four bytes each, and the top two are zero for these sizes: 1456
        // becomes 0, 0, 5, 176. Then come 8 bits per sample, colour type 2 for RGB, and zeros for
        // compression, filter and interlace.
        const std::vector<uint8_t> ihdr = {0, 0, uint8_t(c.w >> 8), uint8_t(c.w), 0, 0, uint8_t(c.h >> 8), uint8_t(c.h),
                                           8, 2, 0, 0, 0};
        EXPECT_EQ(chunks[0].data, ihdr);
        EXPECT_TRUE(chunks[2].data.empty());
        const std::vector<uint8_t>& z = chunks[1].data;
        EXPECT_EQ(z.size(), c.idat);
        EXPECT_EQ(stored_blocks(z), c.blocks);

        const size_t stride = size_t(c.w) * 3 + 1;
        // One spare byte lets a stream that is one byte too long show up as a wrong raw_len.
        std::vector<uint8_t> raw(stride * size_t(c.h) + 1);
        uLongf raw_len = uLongf(raw.size());
        // uncompress also verifies the Adler-32, which stored_blocks only measures.
        ASSERT_EQ(uncompress(raw.data(), &raw_len, z.data(), uLong(z.size())), Z_OK) << "zlib rejects the stream";
        ASSERT_EQ(raw_len, stride * size_t(c.h));
        for (int y = 0; y < c.h; ++y) {
            const uint8_t* row = &raw[size_t(y) * stride];
            // Filter 0 leaves the row's bytes unchanged, so they can be compared directly with the
            // source pixels.
            ASSERT_EQ(row[0], 0) << "row " << y << " filter";
            ASSERT_EQ(std::memcmp(row + 1, &rgb[size_t(y) * size_t(c.w) * 3], size_t(c.w) * 3), 0) << "row " << y;
        }
    }
}

TEST(PngWrite, WritesAFileTheDecoderReadsBackAndRefusesEmptyPictures)
{
    test_support::TempDir dir;
    const std::string path = (dir / "shot.png").string();
    const std::vector<uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 40, 50, 60, 70, 80, 90};
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(png_write_rgb(f, rgb.data(), 3, 2), 1);
    // The writer leaves the file open for its caller. Closing it flushes the buffered bytes before
    // the decoder opens the path.
    ASSERT_EQ(std::fclose(f), 0);
    PngRgba image;
    ASSERT_TRUE(png_rgba_load_file(path, &image));
    ASSERT_EQ(image.width, 3);
    ASSERT_EQ(image.height, 2);
    for (size_t i = 0; i < 6; ++i) {
        // The source has three bytes per pixel and the decoded image four, so pixel 4 is compared
        // from byte 12 with byte 16. The missing alpha is filled in as 255.
        EXPECT_EQ(image.pixels[i * 4], rgb[i * 3]);
        EXPECT_EQ(image.pixels[i * 4 + 1], rgb[i * 3 + 1]);
        EXPECT_EQ(image.pixels[i * 4 + 2], rgb[i * 3 + 2]);
        EXPECT_EQ(image.pixels[i * 4 + 3], 255);
    }
    png_rgba_free(&image);

    // Starts with one byte to show that a refused picture also empties the output.
    std::vector<uint8_t> png = {1};
    EXPECT_FALSE(png_encode_rgb(rgb.data(), 0, 2, &png));
    EXPECT_TRUE(png.empty());
    EXPECT_FALSE(png_encode_rgb(rgb.data(), 3, -1, &png));
    EXPECT_FALSE(png_encode_rgb(nullptr, 1, 1, &png));
    // More than one PNG chunk can hold: refused before anything is allocated.
    EXPECT_FALSE(png_encode_rgb(rgb.data(), 1 << 15, 1 << 15, &png));
}

TEST(PngWrite, RgbaPicturesKeepTheirAlpha)
{
    test_support::TempDir dir;
    // The alphas are 255, 128, 0 and 40. The fully transparent pixel must still keep its blue of
    // 255.
    const std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40};
    ASSERT_TRUE(png_write_rgba_file(dir / "icon.png", rgba.data(), 2, 2));
    PngRgba image;
    ASSERT_TRUE(png_rgba_load_file(dir / "icon.png", &image));
    ASSERT_EQ(image.width, 2);
    ASSERT_EQ(image.height, 2);
    EXPECT_EQ(std::vector<uint8_t>(image.pixels, image.pixels + rgba.size()), rgba);
    png_rgba_free(&image);
    EXPECT_FALSE(png_write_rgba_file(dir / "none.png", rgba.data(), 0, 2));
}

TEST(PngWrite, AFailedWriteIsReported)
{
    // /dev/full takes the open but fails every write.
    FILE* f = std::fopen("/dev/full", "wb");
    if (f == nullptr) {
        GTEST_SKIP() << "no /dev/full";
    }
    const uint8_t rgb[3] = {1, 2, 3};
    // A picture this small, 72 bytes as a PNG, can sit in the stdio buffer without an error. A
    // result of 0 therefore needs the failure to surface before the function returns, not at the
    // fclose below.
    EXPECT_EQ(png_write_rgb(f, rgb, 1, 1), 0);
    std::fclose(f);
}
