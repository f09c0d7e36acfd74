#include "frontend/png_rgba.h"

#include <string>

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
