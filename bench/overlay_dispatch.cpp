// Finding and calling a native overlay function for a guest entry: the exact lookup, the check that
// its code still matches RAM and the call, by hand and through overlay_loader_dispatch (which adds
// its gates, the call ring and the cycle-flush protocol). Once with no write to its pages since the
// last check (the page-generation fast path), once after a store into its range each time (a full
// CRC and delay-slot check).
// Usage: bench_overlay_dispatch [millions of dispatches on the fast path, default 50]
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "cdrom/crc32.h"
#include "overlay/overlay_candidates.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"

namespace {

void native_body(CPUState* ctx)
{
    ctx->gpr[2] += 1;
    ctx->pc = ctx->gpr[31];
}

// A function of `bytes` bytes at `phys` (straight code ending in jr ra; nop), registered.
uint32_t place_function(uint32_t phys, uint32_t bytes)
{
    uint8_t* ram = memory_get_ram_ptr();
    for (uint32_t off = 0; off + 8 < bytes; off += 4) {
        const uint32_t addiu = 0x24420001;  // addiu v0, v0, 1
        std::memcpy(ram + phys + off, &addiu, 4);
    }
    const uint32_t tail[2] = {0x03E00008, 0};
    std::memcpy(ram + phys + bytes - 8, tail, 8);
    OverlayManifestEntry r{};
    r.entry = 0x80000000u | phys;
    r.checksum = crc32_compute(ram + phys, bytes);
    r.has_function_line = 1;
    r.range_start[0] = r.entry;
    r.range_length[0] = bytes;
    r.range_count = 1;
    overlay_candidate_register(0, 2, r.entry, native_body, &r);
    return phys;
}

void report(const char* what, uint64_t n, double s)
{
    std::printf("%-44s %8.2f ns/dispatch\n", what, s * 1e9 / double(n));
}

}  // namespace

int main(int argc, char** argv)
{
    const uint64_t n = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50) * 1000000ull;
    if (n == 0) {
        std::fprintf(stderr, "usage: %s [millions of dispatches]\n", argv[0]);
        return 2;
    }
    char dir[] = "/tmp/kestravin-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr || !overlay_loader_init(dir, "BENCH", 0)) {
        std::fprintf(stderr, "cannot start the overlay loader\n");
        return 1;
    }
    CPUState ctx;
    psx_cpu_state_init(&ctx);
    ctx.gpr[31] = 0x80010000;

    const uint32_t fast_at = place_function(0x100000, 256);
    uint64_t misses = 0;
    const double fast_s = bench_seconds([&] {
        for (uint64_t i = 0; i < n; ++i) {
            const int ci = overlay_find_exact(fast_at);
            if (ci < 0) {
                ++misses;
                continue;
            }
            overlay_candidate(ci)->function(&ctx);
        }
    });
    report("valid candidate, pages unchanged (256 B)", n, fast_s);
    uint64_t interpreted = 0;
    const double dispatch_s = bench_seconds([&] {
        for (uint64_t i = 0; i < n; ++i) {
            ctx.pc = 0;
            interpreted += overlay_loader_dispatch(&ctx, 0x80000000u | fast_at) == 0 ? 1 : 0;
        }
    });
    report("the same through overlay_loader_dispatch", n, dispatch_s);
    misses += interpreted;

    const uint64_t m = n / 50;
    for (uint32_t bytes : {64u, 256u, 1024u}) {
        const uint32_t at = place_function(0x110000 + bytes * 4, bytes);
        const uint32_t word_addr = 0x80000000u | (at + 4);
        const uint32_t same = psx_read_word(word_addr);
        const double store_s = bench_seconds([&] {
            for (uint64_t i = 0; i < m; ++i) {
                psx_write_word(word_addr, same);
            }
        });
        const double both_s = bench_seconds([&] {
            for (uint64_t i = 0; i < m; ++i) {
                psx_write_word(word_addr, same);  // the same bytes: valid, but only a full check can tell
                const int ci = overlay_find_exact(at);
                if (ci < 0) {
                    ++misses;
                    continue;
                }
                overlay_candidate(ci)->function(&ctx);
            }
        });
        char what[80];
        std::snprintf(what, sizeof what, "after a store into its range (%u B, full check)", bytes);
        report(what, m, both_s - store_s);
    }
    const OverlayCandidateStats stats = overlay_candidate_stats();
    std::printf("(fast path %llu, full checks %d, misses %llu, v0 %u)\n",
                static_cast<unsigned long long>(stats.gen_fastpath), stats.rehashes,
                static_cast<unsigned long long>(misses), ctx.gpr[2]);
    rmdir(dir);
    return misses == 0 ? 0 : 1;
}
