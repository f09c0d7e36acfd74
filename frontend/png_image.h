// PNG files of the program: reading the pictures the front end shows (the window icon, the bezel
// artwork) into 8-bit RGBA, and writing 8-bit RGB pictures (screenshots, captures of the debug
// server, test pictures) and RGBA ones (the window icon the build draws) with one writer for
// everyone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

// --- Reading. ---

struct PngRgba {
    uint8_t* pixels = nullptr;  // width * height * 4 bytes; free with png_rgba_free
    int width = 0;
    int height = 0;
};

// Largest file read, and largest side decoded: anything bigger is refused rather than allocated.
inline constexpr size_t PNG_RGBA_MAX_FILE_BYTES = 64u << 20;
inline constexpr int PNG_RGBA_MAX_SIDE = 16384;

// Decodes PNG bytes. False (and *out empty) when they are not a PNG of positive size.
bool png_rgba_decode(const void* data, size_t size, PngRgba* out);
// Reads a regular file whole and decodes it. False when it is missing, not a regular file, empty,
// too large, unreadable or not a PNG.
bool png_rgba_load_file(const std::filesystem::path& path, PngRgba* out);
void png_rgba_free(PngRgba* image);

// --- Writing. ---
//
// The picture is `height` rows of `width` RGB byte triples, rows packed. It is stored without
// compression: one IDAT chunk holding a zlib stream of stored deflate blocks (filter "None" on
// every row), which is fast and which every PNG reader accepts.

// Largest number of bytes in one stored deflate block.
inline constexpr size_t PNG_STORED_BLOCK_MAX = 65535;

// The whole PNG file in memory. False (and `out` empty) when width or height is below 1, when the
// image data would not fit in one PNG chunk (2^31 - 1 bytes), or when memory runs out.
bool png_encode_rgb(const uint8_t* rgb, int width, int height, std::vector<uint8_t>* out);

// Writes that PNG to a file opened for binary writing: 1 when all of it was written, else 0
// (nothing is written when it cannot be encoded).
int png_write_rgb(FILE* file, const uint8_t* rgb, int width, int height);

// Writes that PNG to `path` through a temporary file and a rename, so a failed write keeps the
// old file. False when it cannot be encoded or written; `error`, when given, then gets the errno
// (EINVAL for a picture that cannot be encoded).
bool png_write_rgb_file(const std::filesystem::path& path, const uint8_t* rgb, int width, int height,
                        int* error = nullptr);
// The same for `height` rows of `width` R, G, B, A byte quadruples.
bool png_write_rgba_file(const std::filesystem::path& path, const uint8_t* rgba, int width, int height);
