// Dispatcher round trips through a BIOS table the size of a real image's: a caller calls a leaf and
// is resumed at its return point, over and over, as compiled BIOS code hands over to the dispatcher.
// Usage: bench_bios_dispatch [millions of calls per run, default 8]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "runtime/core/cpu_state.h"
#include "runtime/recompiled/psx_dispatch.h"

namespace {

constexpr uint32_t ROWS = 3989;
constexpr uint32_t CALLER = 0x1FC01000;
constexpr uint32_t RESUME = 0x1FC01010;
constexpr uint32_t LEAF = 0x1FC04000;
constexpr uint32_t COUNTER = 16;  // s0 holds the calls left

void caller(CPUState* ctx)
{
    const uint32_t key = ctx->pc;
    ctx->pc = 0;
    if (key == (RESUME | 0xA0000000)) {
        if (--ctx->gpr[COUNTER] == 0) {
            return;
        }
    }
    ctx->gpr[31] = RESUME | 0xA0000000;
    ctx->pc = LEAF | 0xA0000000;
}
void caller_cont(CPUState* ctx)
{
    ctx->pc = RESUME | 0xA0000000;
    caller(ctx);
}
void leaf(CPUState* ctx)
{
    ctx->pc = ctx->gpr[31];
}
void filler(CPUState* ctx)
{
    ctx->pc = 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const uint64_t calls = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 8) * 1000000ull;
    if (calls == 0 || calls > 0xFFFFFFFFull) {
        std::fprintf(stderr, "usage: %s [millions of calls, at most 4294]\n", argv[0]);
        return 2;
    }
    std::vector<BiosDispatchEntry> rows;
    for (uint32_t i = 0; rows.size() < ROWS; ++i) {
        const uint32_t pc = 0x1FC00000 + 8 * i;
        if (pc == CALLER) {
            rows.push_back({pc, caller});
        } else if (pc == RESUME) {
            rows.push_back({pc, caller_cont});
        } else if (pc == LEAF) {
            rows.push_back({pc, leaf});
        } else {
            rows.push_back({pc, filler});
        }
    }
    rows.push_back({0, nullptr});
    const PsxBiosDispatchData data = {rows.data(), ROWS, 0x30000, 0x13D44, 0x1FC0A500, 0x500, 0x46A0, 0x1FC1E4D4};

    CPUState ctx;
    psx_cpu_state_init(&ctx);
    ctx.gpr[COUNTER] = uint32_t(calls);
    ctx.gpr[29] = 0x801FFF00;
    const auto t0 = std::chrono::steady_clock::now();
    psx_dispatch_impl(&data, &ctx, CALLER | 0xA0000000, 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    const double dispatches = 2.0 * double(calls);  // the leaf, then the caller's resume row
    std::printf("%-22s %8.1f M/s  %6.2f ns/dispatch\n", "BIOS table dispatch", dispatches / s / 1e6,
                s * 1e9 / dispatches);
    return 0;
}
