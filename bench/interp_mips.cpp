// Interpreted guest instructions per second through the game-text route, on CPU-bound loops in
// dirty RAM: one with loads, a dependent rotate-and-add and a store per word, one of ALU work only.
// Each dispatch runs until the instruction guard yields, as the dispatcher would see it.
// Usage: bench_interp_mips [millions of guest instructions per loop, default 100]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "interp/dirty_ram_interp.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"
#include "runtime/core/text_guard.h"

namespace {

constexpr uint32_t CODE = 0x80030000;

uint32_t r(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0)
{
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
uint32_t i(uint32_t op, uint32_t rs, uint32_t rt, int32_t imm)
{
    return (op << 26) | (rs << 21) | (rt << 16) | (uint32_t(imm) & 0xFFFF);
}

enum : uint32_t { ZERO = 0, A0 = 4, T0 = 8, T1 = 9, T2 = 10, T3 = 11, T4 = 12, T5 = 13 };

// Checksum over 4 KB, rewritten in place, forever.
const std::vector<uint32_t> kMemoryLoop = {
    i(0x0F, 0, A0, 0x8004),   // lui   a0, 0x8004
    r(0x21, A0, ZERO, T0),    // outer: addu t0, a0, zero
    i(0x09, ZERO, T1, 1024),  // addiu t1, zero, 1024
    i(0x23, T0, T2, 0),       // inner: lw t2, 0(t0)
    i(0x09, T1, T1, -1),      // addiu t1, t1, -1
    r(0x26, T3, T2, T3),      // xor   t3, t3, t2
    r(0x00, 0, T3, T4, 3),    // sll   t4, t3, 3
    r(0x02, 0, T3, T5, 29),   // srl   t5, t3, 29
    r(0x25, T4, T5, T3),      // or    t3, t4, t5
    r(0x21, T3, T1, T3),      // addu  t3, t3, t1
    i(0x2B, T0, T3, 0),       // sw    t3, 0(t0)
    i(0x05, T1, ZERO, -9),    // bne   t1, zero, inner
    i(0x09, T0, T0, 4),       // addiu t0, t0, 4
    (0x02u << 26) | (((CODE + 4) >> 2) & 0x03FFFFFF),  // j outer
    0,                        // nop
};

// Register arithmetic only.
const std::vector<uint32_t> kAluLoop = {
    i(0x09, T0, T0, 1),     // loop: addiu t0, t0, 1
    r(0x21, T0, T1, T1),    // addu  t1, t0, t1
    r(0x00, 0, T1, T2, 5),  // sll   t2, t1, 5
    r(0x26, T2, T0, T3),    // xor   t3, t2, t0
    r(0x2B, T3, T1, T4),    // sltu  t4, t3, t1
    r(0x23, T3, T4, T3),    // subu  t3, t3, t4
    (0x02u << 26) | ((CODE >> 2) & 0x03FFFFFF),  // j loop
    r(0x25, T3, T0, T5),    // or    t5, t3, t0 (delay slot)
};

double run(const std::vector<uint32_t>& code, uint64_t insns)
{
    std::memcpy(memory_get_ram_ptr() + (CODE & 0x1FFFFF), code.data(), code.size() * 4);
    dirty_ram_mark_executable_range(CODE & 0x1FFFFF, uint32_t(code.size() * 4));
    CPUState ctx;
    psx_cpu_state_init(&ctx);
    ctx.gpr[29] = 0x801FFF00;
    const uint64_t start = g_dirty_ram_insns_run;
    uint32_t pc = CODE;
    const auto t0 = std::chrono::steady_clock::now();
    while (g_dirty_ram_insns_run - start < insns) {
        ctx.pc = 0;
        if (dirty_ram_dispatch(&ctx, pc, 0) == 0 || ctx.pc == 0) {
            std::fprintf(stderr, "the loop stopped at 0x%08X\n", pc);
            std::exit(1);
        }
        pc = ctx.pc;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return double(g_dirty_ram_insns_run - start) / s;
}

}  // namespace

int main(int argc, char** argv)
{
    const uint64_t n = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100) * 1000000ull;
    if (n == 0) {
        std::fprintf(stderr, "usage: %s [millions of guest instructions]\n", argv[0]);
        return 2;
    }
    const double mem = run(kMemoryLoop, n);
    const double alu = run(kAluLoop, n);
    std::printf("%-34s %8.1f M guest instructions/s\n", "interpreted load/ALU/store loop", mem / 1e6);
    std::printf("%-34s %8.1f M guest instructions/s\n", "interpreted ALU loop", alu / 1e6);
    return 0;
}
