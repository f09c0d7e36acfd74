// RAM word loads and stores through the context's memory hooks, as generated code makes them.
// Usage: bench_bus_ram_words [millions of accesses per run, default 64]
#include <cstdio>
#include <cstdlib>

#include "bench/bench_timing.h"
#include "runtime/core/cpu_state.h"

namespace {

constexpr uint32_t BASE = 0x80010000;  // game text and data, above the kernel area
constexpr uint32_t SPAN = 0x80000;     // 512 KB, walked word by word

void report(const char* what, uint64_t n, double s)
{
    std::printf("%-22s %8.1f M/s  %6.2f ns/access\n", what, double(n) / s / 1e6, s * 1e9 / double(n));
}

}  // namespace

int main(int argc, char** argv)
{
    const uint64_t n = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64) * 1000000ull;
    if (n == 0) {
        std::fprintf(stderr, "usage: %s [millions of accesses]\n", argv[0]);
        return 2;
    }
    CPUState ctx;
    psx_cpu_state_init(&ctx);

    uint32_t sink = 0;
    const double load_s = bench_seconds([&] {
        uint32_t off = 0;
        for (uint64_t i = 0; i < n; ++i) {
            sink += ctx.read_word(BASE + off);
            off = (off + 4) & (SPAN - 1);
        }
    });
    const double store_s = bench_seconds([&] {
        uint32_t off = 0;
        for (uint64_t i = 0; i < n; ++i) {
            ctx.write_word(BASE + off, uint32_t(i));
            off = (off + 4) & (SPAN - 1);
        }
    });
    const double kernel_store_s = bench_seconds([&] {
        uint32_t off = 0;
        for (uint64_t i = 0; i < n; ++i) {
            ctx.write_word(0x80000000 + off, uint32_t(i));  // kernel area: dirty page test too
            off = (off + 4) & 0xFFFC;
        }
    });
    report("RAM word load", n, load_s);
    report("RAM word store", n, store_s);
    report("kernel-area word store", n, kernel_store_s);
    std::printf("(checksum %08X)\n", sink);
    return 0;
}
