// Cost per GP0 command of the GPU's diagnostics: with everything off (an opcode count and one
// untaken branch), with the command ring on, with the census on, and with both (the default). Two
// streams: commands that end early (environment words and primitives outside the draw area, so
// the recording is most of the work) and a small drawn scene of 8x8 sprites and small triangles.
// Each configuration first runs once through a whole ring's worth of commands, so the ring's and
// the census's pages are in memory; that first pass is reported too. Times are the thread's
// processor time; each figure is the best of the trials.
// Usage: bench_gpu_diag_cost [millions of commands per trial, default 4]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_timing.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"

namespace {

constexpr int TRIALS = 5;

uint32_t xy(int x, int y) { return uint32_t(y & 0x7FF) << 16 | uint32_t(x & 0x7FF); }

struct Stream {
    std::vector<uint32_t> words;
    uint64_t commands = 0;
    void add(std::initializer_list<uint32_t> cmd)
    {
        words.insert(words.end(), cmd);
        ++commands;
    }
};

// Commands whose execution ends early.
Stream cheap_stream()
{
    Stream s;
    for (int i = 0; i < 64; ++i) {
        s.add({0xE1000000u | uint32_t(i & 0x3FF)});
        s.add({0xE5000000u | uint32_t(i)});
        s.add({0x20101010, xy(900, 600 + i), xy(910, 600), xy(900, 610)});  // below the draw area
        s.add({0x60202020, xy(900, 600), xy(8, 8)});
        s.add({0x00000000});
    }
    return s;
}

// Small primitives that draw.
Stream drawn_stream()
{
    Stream s;
    for (int i = 0; i < 64; ++i) {
        const int x = (i * 37) % 300, y = (i * 11) % 220;
        s.add({0x74808080, xy(x, y), 0x00000000});  // 8x8 textured sprite
        s.add({0x20405060, xy(x, y), xy(x + 6, y), xy(x, y + 6)});
        s.add({0x38102030, xy(x, y), 0x203040, xy(x + 8, y), 0x304050, xy(x, y + 8), 0x405060, xy(x + 8, y + 8)});
    }
    return s;
}

double run(const Stream& s, uint64_t commands)
{
    const uint64_t reps = std::max<uint64_t>(1, commands / s.commands);
    return bench_seconds([&] {
        for (uint64_t r = 0; r < reps; ++r) {
            for (uint32_t w : s.words) {
                gpu_write_gp0(w);
            }
        }
    }) / double(reps * s.commands);
}

struct Config {
    const char* name;
    int ring, census;
};

}  // namespace

int main(int argc, char** argv)
{
    const uint64_t commands = uint64_t((argc > 1 ? std::atof(argv[1]) : 4.0) * 1e6);
    gpu_reset_state(1);
    gpu_write_gp0(0xE3000000);
    gpu_write_gp0(0xE4000000u | 239u << 10 | 319u);

    const Config configs[] = {{"off", 0, 0}, {"ring", 1, 0}, {"census", 0, 1}, {"ring+census", 1, 1}};
    const struct {
        const char* name;
        Stream stream;
    } streams[] = {{"early-out commands", cheap_stream()}, {"small drawn scene", drawn_stream()}};

    std::printf("%-20s %-12s %12s %12s %14s\n", "stream", "diagnostics", "ns/command", "+ns vs off", "first pass ns");
    for (const auto& st : streams) {
        double off = 0;
        for (const Config& c : configs) {
            gpu_gp0_ring_set(c.ring);
            gpu_ws_census_set(c.census);
            // The first pass touches the ring's and the census's pages.
            const double first = run(st.stream, GPU_GP0_RING_CAPACITY + 4096);
            double best = 1e9;
            for (int t = 0; t < TRIALS; ++t) {
                best = std::min(best, run(st.stream, commands));
            }
            if (c.ring == 0 && c.census == 0) {
                off = best;
            }
            std::printf("%-20s %-12s %12.2f %12.2f %14.2f\n", st.name, c.name, best * 1e9, (best - off) * 1e9,
                        first * 1e9);
        }
    }
    gpu_gp0_ring_set(0);
    gpu_ws_census_set(0);
    return 0;
}
