// The program's PNG writer: signature, header, one IDAT of stored deflate blocks of at most 65,535
// bytes with the right checksums, and a file an independent reader (zlib, and the program's own
// decoder) reads back to the same pixels.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/png_rgba.h"

namespace {

uint32_t be32(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint8_t(s[at + 3]);
}

struct Chunk {
    std::string type, data;
    bool crc_ok;
};

std::vector<Chunk> chunks_of(const std::string& png)
{
    std::vector<Chunk> out;
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t n = be32(png, at);
        Chunk c{png.substr(at + 4, 4), png.substr(at + 8, n), false};
        const std::string typed = png.substr(at + 4, 4 + n);
        c.crc_ok = be32(png, at + 8 + n) ==
                   uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size())));
        out.push_back(c);
        at += 12 + n;
    }
    return out;
}

TEST(PngWrite, StoredBlocksAndChecksumsReadBackByIndependentReaders)
{
    const struct {
        int w, h;
        size_t idat_bytes;  // 0: not pinned
        int blocks;
    } cases[] = {
        {1, 1, 15, 1},        // header, one final block of 4 bytes (filter byte and a pixel), Adler-32
        {1456, 15, 0, 1},     // raw size exactly 65,535
        {1365, 16, 0, 2},     // 65,536: a second block of one byte, marked final
        {320, 240, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        std::vector<uint8_t> rgb(size_t(c.w) * size_t(c.h) * 3);
        for (size_t i = 0; i < rgb.size(); ++i) {
            rgb[i] = uint8_t(i * 7 + i / 3);
        }
        std::string png;
        ASSERT_TRUE(png_encode_rgb(rgb.data(), c.w, c.h, png));
        ASSERT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
        const std::vector<Chunk> chunks = chunks_of(png);
        ASSERT_EQ(chunks.size(), 3u);
        EXPECT_EQ(chunks[0].type, "IHDR");
        EXPECT_EQ(chunks[0].data, std::string("\0\0", 2) + char(c.w >> 8) + char(c.w & 0xFF) + std::string("\0\0", 2) +
                                      char(c.h >> 8) + char(c.h & 0xFF) + std::string("\x08\x02\x00\x00\x00", 5));
        EXPECT_EQ(chunks[1].type, "IDAT");
        EXPECT_EQ(chunks[2].type, "IEND");
        for (const Chunk& ch : chunks) {
            EXPECT_TRUE(ch.crc_ok) << ch.type;
        }
        const std::string& z = chunks[1].data;
        if (c.idat_bytes != 0) {
            EXPECT_EQ(z.size(), c.idat_bytes);
        }
        int blocks = 0;
        for (size_t at = 2; at + 5 <= z.size() - 4; ++blocks) {
            const size_t len = uint8_t(z[at + 1]) | size_t(uint8_t(z[at + 2])) << 8;
            EXPECT_EQ(len ^ 0xFFFF, uint8_t(z[at + 3]) | size_t(uint8_t(z[at + 4])) << 8);
            EXPECT_EQ(z[at] == 1, at + 5 + len == z.size() - 4) << "only the last block is final";
            at += 5 + len;
        }
        EXPECT_EQ(blocks, c.blocks);

        const size_t row = size_t(c.w) * 3 + 1;
        std::vector<uint8_t> raw(row * size_t(c.h));
        uLongf raw_size = uLongf(raw.size());
        ASSERT_EQ(uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(z.data()), uLong(z.size())), Z_OK);
        ASSERT_EQ(raw_size, raw.size());
        PngRgba back;
        ASSERT_TRUE(png_rgba_decode(png.data(), png.size(), &back));
        ASSERT_EQ(back.width, c.w);
        ASSERT_EQ(back.height, c.h);
        bool same = true;
        for (size_t p = 0; p < size_t(c.w) * size_t(c.h); ++p) {
            same &= back.pixels[p * 4] == rgb[p * 3] && back.pixels[p * 4 + 1] == rgb[p * 3 + 1] &&
                    back.pixels[p * 4 + 2] == rgb[p * 3 + 2] && back.pixels[p * 4 + 3] == 0xFF;
        }
        EXPECT_TRUE(same);
        png_rgba_free(&back);
    }
}

TEST(PngWrite, EmptyPicturesAreRefused)
{
    const uint8_t pixel[3] = {1, 2, 3};
    std::string png = "old";
    EXPECT_FALSE(png_encode_rgb(pixel, 0, 1, png));
    EXPECT_TRUE(png.empty());
    EXPECT_FALSE(png_encode_rgb(pixel, 1, 0, png));
    EXPECT_FALSE(png_encode_rgb(nullptr, 1, 1, png));
    EXPECT_EQ(png_write_rgb(nullptr, pixel, 1, 1), 0);
}

}  // namespace
