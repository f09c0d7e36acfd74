// GTE command throughput through gte_execute, as generated code calls it: RTPT and NCDS alone,
// and the per-triangle sequence of a 3D game (three vertex loads, RTPT, NCLIP, AVSZ3, three
// screen-word reads), with plain and with widescreen-squashed projection; then RTPT and the
// triangle again with precise vertices on (the shadow and the geometry-correction cache fed by
// every projection, the three screen words stored to RAM as SWC2 does).
// Times are the thread's processor time.
// Usage: bench_gte_commands [millions of commands per run, default 20]
#include <cstdio>
#include <cstdlib>

#include "bench/bench_timing.h"
#include "coproc/gte.h"
#include "coproc/gte_precision.h"
#include "coproc/gte_widescreen.h"
#include "runtime/core/cpu_state.h"
#include "runtime/recompiled/psx_runtime.h"

namespace {

void report(const char* what, uint64_t n, double s)
{
    std::printf("%-28s %8.1f M/s  %6.2f ns each\n", what, double(n) / s / 1e6, s * 1e9 / double(n));
}

void setup(CPUState* ctx)
{
    psx_cpu_state_init(ctx);
    // A rotation of a few degrees, a camera 2000 units out, lights and colours that do not
    // saturate.
    const uint32_t ctrl[32] = {0x00B40FFC, 0x0000FF4C, 0x00000FFF, 0x00000000, 0x00001000, 10, 0xFFFFFFEC, 2000,
                               0x08000B50, 0x0B50F000, 0x04000400, 0x0C00F400, 0x00000100, 0x300, 0, 0,
                               0x00400C80, 0x01000200, 0x0E000800, 0x00800300, 0x00000A00, 0x800, 0xFF0, 0x100,
                               160u << 16, 120u << 16, 300, 0xFFFFFF00, 0x01400000, 0x155, 0x100, 0};
    for (uint32_t r = 0; r < 32; ++r) {
        gte_write_ctrl(ctx, r, ctrl[r]);
    }
    gte_write_data(ctx, 6, 0x2A3C80F0);
    gte_write_data(ctx, 8, 0x800);
}

}  // namespace

int main(int argc, char** argv)
{
    const uint64_t n = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20) * 1000000ull;
    if (n == 0) {
        std::fprintf(stderr, "usage: %s [millions of commands]\n", argv[0]);
        return 2;
    }
    CPUState ctx;
    setup(&ctx);
    uint32_t sink = 0;

    const auto vertices = [&](uint64_t i) {
        const uint32_t k = static_cast<uint32_t>(i);
        gte_write_data(&ctx, 0, (k & 0x3FF) | (k & 0x1FF) << 16);
        gte_write_data(&ctx, 1, k & 0x7FF);
        gte_write_data(&ctx, 2, ((k + 40) & 0x3FF) | (k & 0xFF) << 16);
        gte_write_data(&ctx, 3, (k + 9) & 0x7FF);
        gte_write_data(&ctx, 4, (k & 0x1FF) | ((k + 3) & 0x3FF) << 16);
        gte_write_data(&ctx, 5, (k + 100) & 0x7FF);
    };
    const auto triangles = [&](const char* what) {
        const uint64_t tris = n / 3;
        const double s = bench_seconds([&] {
            for (uint64_t i = 0; i < tris; ++i) {
                vertices(i);
                gte_execute(&ctx, 0x0080030);  // RTPT
                gte_execute(&ctx, 0x0000006);  // NCLIP
                gte_execute(&ctx, 0x000002D);  // AVSZ3
                sink += gte_read_data(&ctx, 12) + gte_read_data(&ctx, 13) + gte_read_data(&ctx, 14) +
                        gte_read_data(&ctx, 7);
            }
        });
        report(what, tris, s);
    };

    vertices(12345);
    report("RTPT", n, bench_seconds([&] {
               for (uint64_t i = 0; i < n; ++i) {
                   gte_execute(&ctx, 0x0080030);
               }
           }));
    report("NCDS", n, bench_seconds([&] {
               for (uint64_t i = 0; i < n; ++i) {
                   gte_execute(&ctx, 0x0E80413);
               }
           }));
    report("NCDT", n, bench_seconds([&] {
               for (uint64_t i = 0; i < n; ++i) {
                   gte_execute(&ctx, 0x0E80416);
               }
           }));
    triangles("triangle (loads+RTPT+NCLIP+AVSZ3)");
    gte_set_display_aspect(16, 9);
    triangles("triangle, 16:9 squash");
    gte_set_display_aspect(4, 3);

    // The triangle of a game that stores its screen words with SWC2: the glue runs only while
    // the shadow works, as generated code calls it.
    const auto stored_triangles = [&](const char* what) {
        const uint64_t tris = n / 3;
        report(what, tris, bench_seconds([&] {
                   for (uint64_t i = 0; i < tris; ++i) {
                       vertices(i);
                       gte_execute(&ctx, 0x0080030);
                       gte_execute(&ctx, 0x0000006);
                       for (uint32_t r = 12; r < 15; ++r) {
                           sink += gte_read_data(&ctx, r);
                           if (g_pgxp_active != 0) {
                               gte_precision_store_word(0x80010000u + 4 * r, r);
                           }
                       }
                   }
               }));
    };
    stored_triangles("triangle+3 SWC2, PGXP off");
    gte_geometry_correction_set(1);  // the shadow and the cache
    vertices(12345);
    report("RTPT, PGXP on", n, bench_seconds([&] {
               for (uint64_t i = 0; i < n; ++i) {
                   gte_execute(&ctx, 0x0080030);
               }
           }));
    stored_triangles("triangle+3 SWC2, PGXP on");
    gte_geometry_correction_set(0);
    std::printf("(checksum %08x)\n", sink + gte_read_data(&ctx, 22));
    return 0;
}
