// Draws the program's window icon, 64 x 64 RGBA: a rounded tile in a blue gradient with a gold
// "K", edges smoothed by 4 x 4 samples a pixel, and writes it as a PNG.
// Usage: window_icon <out.png>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "frontend/png_image.h"

namespace {

constexpr int SIZE = 64;
// That is 16 samples a pixel, so coverage goes in steps of 1/16.
constexpr int SAMPLES = 4;  // per axis

struct Rgba {
    double r, g, b, a;
};

// Inside the rounded tile: inset 2, corner radius 14.
bool in_tile(double x, double y)
{
    constexpr double lo = 2.0, hi = SIZE - 2.0, radius = 14.0;
    if (x < lo || x > hi || y < lo || y > hi) {
        return false;
    }
    // Nearest point of the inner square from 16 to 48. Along a straight side one difference is
    // zero, so the tile reaches exactly to the inset; at a corner both count and round it off: (2,
    // 2) has a squared distance of 392, over the 196 allowed.
    const double cx = std::clamp(x, lo + radius, hi - radius), cy = std::clamp(y, lo + radius, hi - radius);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

// Within `half_width` of the segment (ax, ay)-(bx, by).
bool near_segment(double x, double y, double ax, double ay, double bx, double by, double half_width)
{
    const double dx = bx - ax, dy = by - ay;
    // Clamping the projection to the segment gives the stroke round ends. The two end points must
    // differ, or this divides by zero.
    const double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    const double px = ax + t * dx - x, py = ay + t * dy - y;
    return px * px + py * py <= half_width * half_width;
}

// The stem, the upper arm and the lower arm, which starts on the upper one. The strokes are 9 wide
// and may overlap, since only being inside counts.
bool in_letter(double x, double y)
{
    return near_segment(x, y, 22.0, 15.0, 22.0, 49.0, 4.5) || near_segment(x, y, 25.0, 34.0, 45.0, 15.0, 4.5) ||
           near_segment(x, y, 30.0, 30.0, 46.0, 49.0, 4.5);
}

Rgba sample(double x, double y)
{
    const double t = y / SIZE;
    // Tested before the tile, so that the letter lies over it.
    if (in_letter(x, y)) {
        return {1.0, 0.80 - 0.25 * t, 0.25 - 0.15 * t, 1.0};  // gold, warmer towards the bottom
    }
    if (in_tile(x, y)) {
        return {0.10 + 0.08 * (1 - t), 0.16 + 0.14 * (1 - t), 0.42 + 0.30 * (1 - t), 1.0};
    }
    return {0, 0, 0, 0};
}

std::vector<uint8_t> draw()
{
    std::vector<uint8_t> rgba(size_t(SIZE) * SIZE * 4);
    for (int py = 0; py < SIZE; ++py) {
        for (int px = 0; px < SIZE; ++px) {
            Rgba sum{0, 0, 0, 0};  // colours weighted by coverage
            for (int sy = 0; sy < SAMPLES; ++sy) {
                for (int sx = 0; sx < SAMPLES; ++sx) {
                    const Rgba c = sample(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES);
                    sum = {sum.r + c.r * c.a, sum.g + c.g * c.a, sum.b + c.b * c.a, sum.a + c.a};
                }
            }
            uint8_t* out = &rgba[(size_t(py) * SIZE + size_t(px)) * 4];
            const double n = SAMPLES * SAMPLES;
            const double a = sum.a / n;
            const auto byte = [](double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
            // Divides by the coverage, not by 16, so that an edge pixel keeps its full colour and
            // only its alpha falls: 4 covered samples of 16 give alpha 64. With none covered the
            // pixel stays zero and 0 / 0 is avoided.
            if (sum.a > 0) {
                out[0] = byte(sum.r / sum.a);
                out[1] = byte(sum.g / sum.a);
                out[2] = byte(sum.b / sum.a);
            }
            out[3] = byte(a);
        }
    }
    return rgba;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_icon <out.png>\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::error_code ec;
    // An error is not reported here: a bare file name has no parent to create, and a folder that
    // is really missing makes the write below fail.
    std::filesystem::create_directories(out.parent_path(), ec);
    const std::vector<uint8_t> rgba = draw();
    if (!png_write_rgba_file(out, rgba.data(), SIZE, SIZE)) {
        std::fprintf(stderr, "window_icon: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
