/*
 * Compares rendered ARGB frames with stored PNG pictures and leaves pictures behind when the
 * comparison fails. The three matching functions form a chain, each filling in defaults for the
 * next, and the last one loads the golden picture, measures every pixel and decides. Success
 * returns before any file is written. Alpha plays no part: it is dropped on writing, set to opaque
 * on reading and left out of the distance.
 */
#include "golden_png.h"

#include <algorithm>
#include <cstdlib>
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
    // On failure the caller's outputs keep their old values.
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
    // The pixels have been copied into argb by now, so the decoded image can go.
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
    return matches_golden_within(folder, name, name, argb, w, h, GoldenTolerance{});
}

namespace {

// The largest difference of one colour channel between two ARGB pixels.
int channel_distance(uint32_t a, uint32_t b)
{
    int most = 0;
    // Shifts 0, 8 and 16 cover blue, green and red; the alpha byte at 24 is not compared.
    for (int shift = 0; shift < 24; shift += 8) {
        most = std::max(most, std::abs(int(a >> shift & 0xFF) - int(b >> shift & 0xFF)));
    }
    return most;
}

}  // namespace

::testing::AssertionResult matches_golden_within(const std::string& folder, const std::string& name,
                                                 const std::string& output_name, const std::vector<uint32_t>& argb,
                                                 int w, int h, GoldenTolerance tolerance)
{
    // Golden pictures are read from the source tree and results go to the build tree, so a failing
    // run does not overwrite what it is compared with.
    const std::filesystem::path golden = std::filesystem::path(KESTRAVIN_SOURCE_DIR) / folder / (name + ".png");
    const std::filesystem::path out_dir = std::filesystem::path(KESTRAVIN_BINARY_DIR) / "test-output";
    std::vector<uint32_t> want;
    int gw = 0, gh = 0;
    const bool have = png_read_argb(golden.string(), &want, &gw, &gh);
    size_t differing = 0;
    int widest = 0;
    std::vector<uint32_t> diff(argb.size());
    // Equal dimensions make want as long as argb, provided argb holds exactly w * h pixels; the
    // loop indexes both by argb's size.
    if (have && gw == w && gh == h) {
        for (size_t i = 0; i < argb.size(); ++i) {
            const int distance = channel_distance(want[i], argb[i]);
            const bool same = distance <= tolerance.levels;
            widest = std::max(widest, distance);
            differing += !same;
            // Shifting by 2 quarters each channel and the mask removes bits that slid in from the
            // channel above: 0x804020 becomes 0x201008.
            diff[i] = same ? 0xFF000000u | (argb[i] >> 2 & 0x3F3F3F) : 0xFFFF0000u;
        }
        // The count alone decides; a pixel within the allowance may differ by any amount.
        if (differing <= tolerance.pixels_beyond) {
            return ::testing::AssertionSuccess();
        }
    }
    // The error_code form does not throw, so a folder that cannot be made still ends in an
    // ordinary test failure.
    std::error_code ec;
    std::filesystem::create_directories(out_dir, ec);
    const std::string actual = (out_dir / (output_name + ".actual.png")).string();
    png_write_argb(actual, argb.data(), w, h);
    // Without a golden picture of the same size the loop never filled diff, so just the frame
    // itself is written.
    if (!have || gw != w || gh != h) {
        return ::testing::AssertionFailure() << "no " << w << "x" << h << " golden picture " << golden
                                             << "; this frame is in " << actual;
    }
    const std::string diff_path = (out_dir / (output_name + ".diff.png")).string();
    png_write_argb(diff_path, diff.data(), w, h);
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << differing << " pixels differ from " << golden;
    if (tolerance.levels > 0 || tolerance.pixels_beyond > 0) {
        failure << " by more than " << tolerance.levels << " levels (at most " << tolerance.pixels_beyond
                << " may; the widest difference is " << widest << ")";
    }
    return failure << "; see " << actual << " and " << diff_path;
}
