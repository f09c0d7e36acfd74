// Software renderer fill rate: pixels per second for textured, shaded and flat triangles and for
// sprites, at 1x and at internal scale 4 (where every primitive is drawn into VRAM and again into
// the 16 times larger scaled surface; both count). Scenes tile a 320 x 224 frame buffer with
// 32 x 32 quads (two triangles each) or 16 x 16 sprites, as a game's frame would. The aim is more
// than 200 M textured pixels per second at 1x on one core. Times are the thread's processor time.
// Usage: bench_sw_fill_rate [frames per trial, default 40] [only scenes whose name contains this]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "gpu/gpu_sw_renderer.h"

namespace {

constexpr int FB_W = 320, FB_H = 224, QUAD = 32, SPRITE = 16;
constexpr double TARGET_TEXTURED_1X = 200e6;
constexpr int TRIALS = 15;
constexpr uint16_t TP_4BIT = 0 | 5, TP_8BIT = 1 << 7 | 6, TP_15BIT = 2 << 7 | 8;  // pages at x 320, 384, 512

double cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void make_textures(std::vector<uint16_t>& vram)
{
    uint32_t x = 2463534242u;
    const auto rnd = [&] {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        return x;
    };
    for (int y = 0; y < 256; ++y) {
        for (int c = 320; c < 768; ++c) {
            vram[size_t(y) * 1024 + size_t(c)] = uint16_t(rnd() | 0x0421);  // no transparent texels
        }
    }
    for (int i = 0; i < 256; ++i) {
        vram[size_t(480) * 1024 + size_t(i)] = uint16_t((rnd() & 0x7FFF) | 0x0001);  // palette row 480
    }
}

struct Scene {
    const char* name;
    int scale;
    bool textured;  // counts toward the textured aim
    std::function<void()> frame;
    long pixels_1x;  // per frame, at 1x
};

void quads(const std::function<void(int x, int y)>& quad)
{
    for (int y = 0; y < FB_H; y += QUAD) {
        for (int x = 0; x < FB_W; x += QUAD) {
            quad(x, y);
        }
    }
}

void textured_quads(uint16_t texpage, bool shaded)
{
    quads([&](int x, int y) {
        const int x1 = x + QUAD, y1 = y + QUAD;
        if (shaded) {
            sw_draw_shaded_textured_triangle(x, y, 0, 0, 0x806040, x1, y, 31, 0, 0x408060, x, y1, 0, 31, 0x608040, 480,
                                             480, texpage, 0);
            sw_draw_shaded_textured_triangle(x1, y, 31, 0, 0x408060, x1, y1, 31, 31, 0x806040, x, y1, 0, 31, 0x608040,
                                             480, 480, texpage, 0);
        } else {
            sw_draw_textured_triangle(x, y, 0, 0, x1, y, 31, 0, x, y1, 0, 31, 480, 480, texpage);
            sw_draw_textured_triangle(x1, y, 31, 0, x1, y1, 31, 31, x, y1, 0, 31, 480, 480, texpage);
        }
    });
}

void sprites(uint16_t texpage)
{
    for (int y = 0; y < FB_H; y += SPRITE) {
        for (int x = 0; x < FB_W; x += SPRITE) {
            sw_draw_textured_rect(x, y, SPRITE, SPRITE, (x * 3) & 255, (y * 5) & 255, 480, 480, texpage);
        }
    }
}

void state(int semi, int mode, int r, int g, int b)
{
    sw_set_semi_transparency(semi, mode);
    sw_set_color_modulation(r, g, b, 0);
}

void gouraud_quads()
{
    state(0, 0, 128, 128, 128);
    quads([](int x, int y) {
        sw_draw_gouraud_triangle(x, y, 0x001F, x + QUAD, y, 0x03E0, x, y + QUAD, 0x7C00);
        sw_draw_gouraud_triangle(x + QUAD, y, 0x03E0, x + QUAD, y + QUAD, 0x7FFF, x, y + QUAD, 0x7C00);
    });
}

}  // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? std::atoi(argv[1]) : 40;
    std::vector<uint16_t> vram(1024 * 512);
    make_textures(vram);
    sw_renderer_init(vram.data());
    sw_set_draw_area(0, 0, FB_W - 1, FB_H - 1);

    const long frame_px = long(FB_W) * FB_H;
    const std::vector<Scene> scenes = {
        {"textured tri 4-bit", 1, true, [] { state(0, 0, 128, 128, 128); textured_quads(TP_4BIT, false); }, frame_px},
        {"textured tri 8-bit", 1, true, [] { state(0, 0, 128, 128, 128); textured_quads(TP_8BIT, false); }, frame_px},
        {"textured tri 15-bit", 1, true, [] { state(0, 0, 128, 128, 128); textured_quads(TP_15BIT, false); }, frame_px},
        {"textured tri 4-bit modulated+semi", 1, true, [] { state(1, 1, 200, 100, 50); textured_quads(TP_4BIT, false); },
         frame_px},
        {"shaded textured tri 4-bit", 1, true, [] { state(0, 0, 128, 128, 128); textured_quads(TP_4BIT, true); },
         frame_px},
        {"gouraud tri", 1, false,
         gouraud_quads,
         frame_px},
        {"flat tri semi", 1, false,
         [] {
             state(1, 0, 128, 128, 128);
             quads([](int x, int y) {
                 sw_draw_flat_triangle(x, y, x + QUAD, y, x, y + QUAD, 0x1234);
                 sw_draw_flat_triangle(x + QUAD, y, x + QUAD, y + QUAD, x, y + QUAD, 0x4321);
             });
         },
         frame_px},
        {"sprite 16x16 4-bit", 1, true, [] { state(0, 0, 128, 128, 128); sprites(TP_4BIT); }, frame_px},
        {"sprite 16x16 15-bit", 1, true, [] { state(0, 0, 128, 128, 128); sprites(TP_15BIT); }, frame_px},
        {"textured tri 4-bit", 4, true, [] { state(0, 0, 128, 128, 128); textured_quads(TP_4BIT, false); }, frame_px},
        {"gouraud tri", 4, false,
         gouraud_quads,
         frame_px},
        {"sprite 16x16 4-bit", 4, true, [] { state(0, 0, 128, 128, 128); sprites(TP_4BIT); }, frame_px},
    };

    std::printf("Software renderer fill rate, best of %d trials of %d frames of %dx%d per scene (processor time)\n",
                TRIALS, frames, FB_W, FB_H);
    double worst_textured_1x = 1e30;
    const char* only = argc > 2 ? argv[2] : nullptr;
    for (const Scene& s : scenes) {
        if (only != nullptr && std::strstr(s.name, only) == nullptr) {
            continue;
        }
        sw_renderer_set_scale(s.scale);
        const int n = s.scale > 1 ? frames / 8 + 1 : frames;
        s.frame();  // warm
        // The best of several trials: a shared machine only ever slows a trial down.
        double seconds = 1e30;
        for (int trial = 0; trial < TRIALS; ++trial) {
            const double t0 = cpu_seconds();
            for (int f = 0; f < n; ++f) {
                s.frame();
            }
            seconds = std::min(seconds, cpu_seconds() - t0);
        }
        const double px = double(s.pixels_1x) * n * (1 + (s.scale > 1 ? s.scale * s.scale : 0));
        const double rate = px / seconds;
        std::printf("  %-36s %dx  %8.1f M pixels/s  (%.0f frames/s)\n", s.name, s.scale, rate / 1e6, n / seconds);
        if (s.scale == 1 && s.textured) {
            worst_textured_1x = std::min(worst_textured_1x, rate);
        }
    }
    sw_renderer_set_scale(1);
    if (worst_textured_1x > 1e29) {
        return 0;
    }
    std::printf("Aim: more than %.0f M textured pixels/s at 1x; slowest textured scene %.1f M (%s)\n",
                TARGET_TEXTURED_1X / 1e6, worst_textured_1x / 1e6,
                worst_textured_1x > TARGET_TEXTURED_1X ? "met" : "missed");
    return 0;
}
