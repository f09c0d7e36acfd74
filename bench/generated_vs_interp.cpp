// Guest instructions per second of generated code against the interpreter, on the same CPU-bound
// programs (a sieve, a CRC loop, a sort) run through the game-text route: once interpreted from
// dirty RAM, once as the code the recompiler translated from them. Both runs execute the same
// guest instructions; the interpreter counts them.
// Usage: bench_generated_vs_interp [runs of each program, default 20]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "bench_programs.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"
#include "runtime/core/text_guard.h"

namespace {

constexpr uint32_t kSentinel = 0x80000F00u;  // the programs return here; no code has it

std::vector<uint8_t> s_image;

uint32_t entry_of(const BenchProgram& p)
{
    std::ifstream f(p.exe, std::ios::binary);
    uint8_t header[0x14] = {};
    f.read(reinterpret_cast<char*>(header), sizeof header);
    return header[0x10] | header[0x11] << 8 | header[0x12] << 16 | uint32_t(header[0x13]) << 24;
}

void load(const BenchProgram& p, bool compiled)
{
    std::memset(memory_get_ram_ptr(), 0, PSX_RAM_BYTES);
    psx_game_tables_install(nullptr);
    dirty_ram_interp_reset_for_test();
    const uint32_t base = *p.image_base & 0x1FFFFFFFu;
    std::memcpy(memory_get_ram_ptr() + base, p.image, *p.image_size);
    if (compiled) {
        s_image.assign(p.image, p.image + *p.image_size);
        dirty_ram_register_text_image(base, s_image.data(), *p.image_size);
        psx_game_tables_install(p.tables);
    } else {
        dirty_ram_mark_executable_range(base, *p.image_size);
    }
}

// Seconds for `runs` runs of the program from its entry; its result in *v0.
double run(const BenchProgram& p, uint32_t runs, uint32_t* v0)
{
    CPUState ctx;
    psx_cpu_state_init(&ctx);
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t n = 0; n < runs; ++n) {
        ctx.gpr[29] = 0x801FFF00u;
        ctx.gpr[31] = kSentinel;
        uint32_t pc = entry_of(p);
        while (pc != kSentinel) {
            ctx.pc = 0;
            if (dirty_ram_dispatch(&ctx, pc, 0) == 0 || ctx.pc == 0) {
                std::fprintf(stderr, "%s stopped at 0x%08X\n", p.name, pc);
                std::exit(1);
            }
            pc = ctx.pc;
        }
    }
    *v0 = ctx.gpr[2];
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20;
    if (runs <= 0) {
        std::fprintf(stderr, "usage: %s [runs of each program]\n", argv[0]);
        return 2;
    }
    std::printf("%-8s %14s %14s %8s\n", "program", "interp MIPS", "generated MIPS", "ratio");
    for (const BenchProgram& p : kBenchPrograms) {
        uint32_t interp_v0 = 0, native_v0 = 0;
        load(p, false);
        const uint64_t before = g_dirty_ram_insns_run;
        const double interp_s = run(p, uint32_t(runs), &interp_v0);
        const double insns = double(g_dirty_ram_insns_run - before);
        load(p, true);
        const uint64_t interpreted_before = g_dirty_ram_insns_run;
        const double native_s = run(p, uint32_t(runs), &native_v0);
        if (interp_v0 != native_v0 || g_dirty_ram_insns_run != interpreted_before) {
            std::fprintf(stderr, "%s: the two runs disagree\n", p.name);
            return 1;
        }
        std::printf("%-8s %14.1f %14.1f %7.1fx\n", p.name, insns / interp_s / 1e6, insns / native_s / 1e6,
                    interp_s / native_s);
    }
    return 0;
}
