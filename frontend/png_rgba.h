// PNG pictures the front end shows: the window icon and the bezel artwork, read whole and decoded
// to 8-bit RGBA (bytes R, G, B, A per pixel, rows packed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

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
