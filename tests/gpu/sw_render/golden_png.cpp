#include "golden_png.h"

#include <filesystem>

#include "frontend/png_image.h"

bool png_write_argb(const std::string& path, const uint32_t* argb, int w, int h)
{
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
        rgb[i * 3] = uint8_t(argb[i] >> 16);
        rgb[i * 3 + 1] = uint8_t(argb[i] >> 8);
        rgb[i * 3 + 2] = uint8_t(argb[i]);
    }
    return png_write_rgb_file(path, rgb.data(), w, h);
}

bool png_read_argb(const std::string& path, std::vector<uint32_t>* argb, int* w, int* h)
{
    PngRgba image;
    if (!png_rgba_load_file(path, &image)) {
        return false;
    }
    *w = image.width;
    *h = image.height;
    argb->resize(size_t(*w) * size_t(*h));
    for (size_t i = 0; i < argb->size(); ++i) {
        const uint8_t* p = image.pixels + i * 4;
        (*argb)[i] = 0xFF000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
    png_rgba_free(&image);
    return true;
}

::testing::AssertionResult matches_golden(const std::string& name, const std::vector<uint32_t>& argb, int w, int h)
{
    return matches_golden_in("tests/gpu/sw_render/golden", name, argb, w, h);
}

::testing::AssertionResult matches_golden_in(const std::string& folder, const std::string& name,
                                             const std::vector<uint32_t>& argb, int w, int h)
{
    const std::filesystem::path golden = std::filesystem::path(KESTRAVIN_SOURCE_DIR) / folder / (name + ".png");
    const std::filesystem::path out_dir = std::filesystem::path(KESTRAVIN_BINARY_DIR) / "test-output";
    std::vector<uint32_t> want;
    int gw = 0, gh = 0;
    const bool have = png_read_argb(golden.string(), &want, &gw, &gh);
    size_t differing = 0;
    std::vector<uint32_t> diff(argb.size());
    if (have && gw == w && gh == h) {
        for (size_t i = 0; i < argb.size(); ++i) {
            const bool same = (want[i] & 0xFFFFFF) == (argb[i] & 0xFFFFFF);
            differing += !same;
            diff[i] = same ? 0xFF000000u | (argb[i] >> 2 & 0x3F3F3F) : 0xFFFF0000u;
        }
        if (differing == 0) {
            return ::testing::AssertionSuccess();
        }
    }
    std::error_code ec;
    std::filesystem::create_directories(out_dir, ec);
    const std::string actual = (out_dir / (name + ".actual.png")).string();
    png_write_argb(actual, argb.data(), w, h);
    if (!have || gw != w || gh != h) {
        return ::testing::AssertionFailure() << "no " << w << "x" << h << " golden picture " << golden
                                             << "; this frame is in " << actual;
    }
    const std::string diff_path = (out_dir / (name + ".diff.png")).string();
    png_write_argb(diff_path, diff.data(), w, h);
    return ::testing::AssertionFailure() << differing << " pixels differ from " << golden << "; see " << actual
                                         << " and " << diff_path;
}
