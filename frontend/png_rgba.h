// PNG pictures of the program: those the front end shows (the window icon and the bezel artwork),
// read whole and decoded to 8-bit RGBA (bytes R, G, B, A per pixel, rows packed), and the one
// writer of the program's own pictures (8-bit RGB, stored deflate blocks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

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

// The PNG of height rows of width R, G, B triples (no row padding; both sides at least 1): one
// IDAT of a zlib stream of stored blocks. False (out empty) when a side is below 1.
bool png_encode_rgb(const uint8_t* rgb, int width, int height, std::string& out);
// The same PNG written to an open binary file: 1 on success, 0 when it could not be made or
// written whole.
int png_write_rgb(std::FILE* file, const uint8_t* rgb, int width, int height);
// Written to `path` through a temporary file and a rename, so a failed write keeps the old file.
bool png_write_rgb_file(const std::filesystem::path& path, const uint8_t* rgb, int width, int height);
