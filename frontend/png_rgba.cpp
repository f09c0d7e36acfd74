/*
 * Decodes PNG bytes to RGBA pixels through stb_image, and builds RGB PNGs by hand without
 * compressing them. Loading a file reads it whole and passes the bytes to the decoder; the pixels
 * then belong to the caller until png_rgba_free. Encoding lays out the rows, wraps them in stored
 * deflate blocks with a checksum and puts them into chunks, and both writing functions send that
 * one buffer to their target. No state is kept between calls.
 */
#include "frontend/png_rgba.h"

#include <algorithm>
#include <string>

#include "cdrom/crc32.h"
#include "platform/file_io.h"

// Only this file decodes PNGs in the program: the decoder stays private to it.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_MAX_DIMENSIONS PNG_RGBA_MAX_SIDE
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

bool png_rgba_decode(const void* data, size_t size, PngRgba* out)
{
    *out = PngRgba{};
    // The size limit also keeps the cast to int exact: 64 MiB is 67,108,864.
    if (!data || size == 0 || size > PNG_RGBA_MAX_FILE_BYTES) {
        return false;
    }
    int w = 0, h = 0, comp = 0;
    // The final 4 asks for RGBA whatever the file holds; comp only receives the file's own channel
    // count.
    stbi_uc* pixels = stbi_load_from_memory(static_cast<const stbi_uc*>(data), int(size), &w, &h, &comp, 4);
    if (!pixels) {
        return false;
    }
    if (w <= 0 || h <= 0) {
        stbi_image_free(pixels);
        return false;
    }
    out->pixels = pixels;
    out->width = w;
    out->height = h;
    return true;
}

bool png_rgba_load_file(const std::filesystem::path& path, PngRgba* out)
{
    *out = PngRgba{};
    std::string bytes;
    if (file_io_read_regular(path, PNG_RGBA_MAX_FILE_BYTES, bytes) != FileReadResult::Ok) {
        return false;
    }
    return png_rgba_decode(bytes.data(), bytes.size(), out);
}

void png_rgba_free(PngRgba* image)
{
    if (image && image->pixels) {
        // stb_image allocated the pixels, so its own function must free them.
        stbi_image_free(image->pixels);
    }
    if (image) {
        *image = PngRgba{};
    }
}

namespace {

void put_be32(std::string& out, uint32_t v)
{
    out.push_back(char(v >> 24));
    out.push_back(char(v >> 16));
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}

// Length, type, data, and the CRC-32 over type and data.
void put_chunk(std::string& out, const char* type, const std::string& data)
{
    put_be32(out, uint32_t(data.size()));
    // An offset, since append may move the string's storage and leave a pointer dangling.
    const size_t typed = out.size();
    out.append(type, 4);
    out += data;
    // The CRC register starts as all ones and is inverted at the end, as PNG requires; the length
    // field is not covered.
    put_be32(out, ~crc32_update(0xFFFFFFFFu, out.data() + typed, out.size() - typed));
}

}  // namespace

bool png_encode_rgb(const uint8_t* rgb, int width, int height, std::string& out)
{
    out.clear();
    // The side limit also bounds the chunk length: 16384 x 16384 gives 805,322,752 raw bytes,
    // which fits in 32 bits.
    if (rgb == nullptr || width < 1 || height < 1 || width > PNG_RGBA_MAX_SIDE || height > PNG_RGBA_MAX_SIDE) {
        return false;
    }
    static const char kSignature[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
    out.append(kSignature, sizeof kSignature);
    std::string header;
    put_be32(header, uint32_t(width));
    put_be32(header, uint32_t(height));
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, no filter, no interlace
    put_chunk(out, "IHDR", header);

    // Rows with filter byte 0, as stored deflate blocks of at most 65,535 bytes.
    const size_t row = size_t(width) * 3;
    std::string raw;
    raw.reserve((row + 1) * size_t(height));
    for (int y = 0; y < height; ++y) {
        raw.push_back('\0');
        raw.append(reinterpret_cast<const char*>(rgb) + row * size_t(y), row);
    }
    std::string z;
    z.reserve(raw.size() + 5 * (raw.size() / 65535 + 1) + 6);
    z.push_back('\x78');
    z.push_back('\x01');
    for (size_t at = 0; at < raw.size();) {
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        // Final flag, then the length and its complement, low byte first. A 2 x 1 picture has 7
        // raw bytes, so its only block starts 01 07 00 F8 FF.
        z.push_back(at + n == raw.size() ? '\x01' : '\x00');
        z.push_back(char(n & 0xFF));
        z.push_back(char(n >> 8));
        z.push_back(char(~n & 0xFF));
        z.push_back(char((~n >> 8) & 0xFF));
        z.append(raw, at, n);
        at += n;
    }
    uint32_t a = 1, b = 0;
    for (size_t at = 0; at < raw.size();) {
        // Reducing after at most 5,552 bytes keeps both sums from overflowing 32 bits.
        const size_t run = std::min<size_t>(5552, raw.size() - at);
        for (size_t i = 0; i < run; ++i) {
            a += uint8_t(raw[at + i]);
            b += a;
        }
        a %= 65521;
        b %= 65521;
        at += run;
    }
    // The Adler-32 covers the raw rows without the block headers and, unlike the block lengths, is
    // stored high byte first.
    put_be32(z, b << 16 | a);
    put_chunk(out, "IDAT", z);
    put_chunk(out, "IEND", std::string());
    return true;
}

int png_write_rgb(std::FILE* file, const uint8_t* rgb, int width, int height)
{
    std::string png;
    if (file == nullptr || !png_encode_rgb(rgb, width, height, png)) {
        return 0;
    }
    return std::fwrite(png.data(), 1, png.size(), file) == png.size() ? 1 : 0;
}

bool png_write_rgb_file(const std::filesystem::path& path, const uint8_t* rgb, int width, int height)
{
    std::string png;
    return png_encode_rgb(rgb, width, height, png) && file_io_write_atomic(path, png);
}
