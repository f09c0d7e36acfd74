#include "frontend/png_image.h"

#include <cerrno>
#include <cstring>
#include <new>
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
    if (!data || size == 0 || size > PNG_RGBA_MAX_FILE_BYTES) {
        return false;
    }
    int w = 0, h = 0, comp = 0;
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
        stbi_image_free(image->pixels);
    }
    if (image) {
        *image = PngRgba{};
    }
}

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr size_t kChunkOverhead = 12;  // length, type, CRC
constexpr uint64_t kChunkMax = 0x7FFFFFFF;
// Adler-32 sums stay below 2^32 for this many bytes between reductions.
constexpr size_t kAdlerRun = 5552;
constexpr uint32_t kAdlerBase = 65521;

uint8_t* put_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
    return p + 4;
}

// Starts a chunk at p: length and type; returns where its data goes.
uint8_t* chunk_begin(uint8_t* p, const char type[4], uint32_t length)
{
    p = put_be32(p, length);
    std::memcpy(p, type, 4);
    return p + 4;
}

// Ends the chunk whose data starts at `data` and runs `length` bytes: the CRC over type and data.
uint8_t* chunk_end(uint8_t* data, uint32_t length)
{
    return put_be32(data + length, crc32_compute(data - 4, size_t(length) + 4));
}

void adler_update(uint32_t* a, uint32_t* b, const uint8_t* p, size_t n)
{
    while (n > 0) {
        const size_t run = n < kAdlerRun ? n : kAdlerRun;
        n -= run;
        for (size_t i = 0; i < run; ++i) {
            *a += p[i];
            *b += *a;
        }
        p += run;
        *a %= kAdlerBase;
        *b %= kAdlerBase;
    }
}

// Pixels of `channels` bytes each: 3 truecolour, 4 truecolour with alpha.
bool png_encode(const uint8_t* pixels, int width, int height, int channels, std::vector<uint8_t>* out)
{
    out->clear();
    if (!pixels || width < 1 || height < 1) {
        return false;
    }
    // Each raw row is a filter byte (0, None) and the row's pixels.
    const uint64_t row_bytes = uint64_t(width) * uint64_t(channels);
    const uint64_t stride = row_bytes + 1;
    const uint64_t raw = stride * uint64_t(height);
    const uint64_t blocks = (raw + PNG_STORED_BLOCK_MAX - 1) / PNG_STORED_BLOCK_MAX;
    const uint64_t zlib = 2 + raw + 5 * blocks + 4;
    if (zlib > kChunkMax) {
        return false;
    }
    const size_t total = sizeof kSignature + (kChunkOverhead + 13) + (kChunkOverhead + size_t(zlib)) + kChunkOverhead;
    try {
        out->resize(total);
    } catch (const std::bad_alloc&) {
        out->clear();
        out->shrink_to_fit();
        return false;
    }
    uint8_t* p = out->data();
    std::memcpy(p, kSignature, sizeof kSignature);
    p += sizeof kSignature;

    uint8_t* d = chunk_begin(p, "IHDR", 13);
    put_be32(d, uint32_t(width));
    put_be32(d + 4, uint32_t(height));
    d[8] = 8;   // bits per sample
    d[9] = channels == 4 ? 6 : 2;  // truecolour RGBA or RGB
    d[10] = 0;  // deflate
    d[11] = 0;  // adaptive filtering (every row uses None)
    d[12] = 0;  // not interlaced
    p = chunk_end(d, 13);

    d = chunk_begin(p, "IDAT", uint32_t(zlib));
    uint8_t* z = d;
    *z++ = 0x78;  // deflate, 32 KiB window
    *z++ = 0x01;  // no preset dictionary, fastest level; 0x7801 is a multiple of 31
    uint32_t a = 1, b = 0;
    uint64_t row = 0, col = 0;  // position in the raw image: column 0 is the filter byte
    for (uint64_t left = raw; left > 0;) {
        const size_t len = size_t(left < PNG_STORED_BLOCK_MAX ? left : PNG_STORED_BLOCK_MAX);
        left -= len;
        *z++ = left == 0 ? 1 : 0;  // BFINAL, BTYPE 00 (stored)
        z[0] = uint8_t(len);
        z[1] = uint8_t(len >> 8);
        z[2] = uint8_t(~len);
        z[3] = uint8_t(~len >> 8);
        z += 4;
        uint8_t* block = z;
        for (size_t n = len; n > 0;) {
            if (col == 0) {
                *z++ = 0;
                col = 1;
                --n;
                continue;
            }
            const size_t take = size_t(stride - col < n ? stride - col : n);
            std::memcpy(z, pixels + row * row_bytes + (col - 1), take);
            z += take;
            n -= take;
            col += take;
            if (col == stride) {
                col = 0;
                ++row;
            }
        }
        adler_update(&a, &b, block, len);
    }
    z = put_be32(z, b << 16 | a);
    p = chunk_end(d, uint32_t(zlib));

    d = chunk_begin(p, "IEND", 0);
    p = chunk_end(d, 0);
    return p == out->data() + out->size();
}

// `error`, when given, gets the errno of a failure (EINVAL for a picture that cannot be encoded).
bool write_png_file(const std::filesystem::path& path, const uint8_t* pixels, int width, int height, int channels,
                    int* error)
{
    std::vector<uint8_t> png;
    if (!png_encode(pixels, width, height, channels, &png)) {
        if (error != nullptr) {
            *error = EINVAL;
        }
        return false;
    }
    return file_io_write_atomic(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()),
                                error);
}

}  // namespace

bool png_encode_rgb(const uint8_t* rgb, int width, int height, std::vector<uint8_t>* out)
{
    return png_encode(rgb, width, height, 3, out);
}

int png_write_rgb(FILE* file, const uint8_t* rgb, int width, int height)
{
    std::vector<uint8_t> png;
    if (!file || !png_encode_rgb(rgb, width, height, &png)) {
        return 0;
    }
    if (std::fwrite(png.data(), 1, png.size(), file) != png.size() || std::fflush(file) != 0) {
        return 0;
    }
    return 1;
}

bool png_write_rgb_file(const std::filesystem::path& path, const uint8_t* rgb, int width, int height, int* error)
{
    return write_png_file(path, rgb, width, height, 3, error);
}

bool png_write_rgba_file(const std::filesystem::path& path, const uint8_t* rgba, int width, int height)
{
    return write_png_file(path, rgba, width, height, 4, nullptr);
}
