// Guest instructions per second of generated code against the interpreter, on the same CPU-bound
// programs (a sieve, a CRC loop, a sort) run through the game-text route: once interpreted from
// dirty RAM, once as the code the recompiler translated from them. Both runs execute the same
// guest instructions (the interpreter counts them) and must end with the same result. A third
// column times the same C compiled for the host (x86-64, -O2) doing the same work, and gives the
// generated code's time as a multiple of it. With "generated" only the translated side is timed
// (for profiling it); the interpreter then runs each program once, to count its instructions.
// Usage: bench_generated_vs_interp [runs of each program, default 20] [generated]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench_programs.h"
#include "config/ps1_exe_parser.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/text_guard.h"

namespace {

constexpr uint32_t kSentinel = 0x80000F00u;  // the programs return here; no code has it

std::vector<uint8_t> s_image;

void load(const BenchProgram& p, bool compiled)
{
    std::memset(memory_get_ram_ptr(), 0, PSX_RAM_BYTES);
    psx_game_tables_install(nullptr);
    dirty_ram_interp_reset_for_test();
    psx_icache_reset();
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

struct Outcome {
    uint32_t v0 = 0;
    uint64_t cycles = 0;
};

// Seconds for `runs` runs of the program from `entry`; its result and guest cycles in *out.
double run(const BenchProgram& p, uint32_t entry, uint32_t runs, Outcome* out)
{
    CPUState ctx;
    psx_cpu_state_init(&ctx);
    const uint64_t start = psx_get_cycle_count();
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t n = 0; n < runs; ++n) {
        ctx.gpr[29] = 0x801FFF00u;
        ctx.gpr[31] = kSentinel;
        uint32_t pc = entry;
        while (pc != kSentinel) {
            ctx.pc = 0;
            if (dirty_ram_dispatch(&ctx, pc, 0) == 0 || ctx.pc == 0) {
                std::fprintf(stderr, "%s stopped at 0x%08X\n", p.name, pc);
                std::exit(1);
            }
            pc = ctx.pc;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out->v0 = ctx.gpr[2];
    out->cycles = psx_get_cycle_count() - start;
    return seconds;
}

// Seconds for `runs` calls of the host build; its result in *v0.
double run_native(const BenchProgram& p, uint32_t runs, uint32_t* v0)
{
    volatile int sink = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t n = 0; n < runs; ++n) {
        sink = p.native();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *v0 = static_cast<uint32_t>(sink);
    return seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    const long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20;
    const bool generated_only = argc > 2 && std::strcmp(argv[2], "generated") == 0;
    if (runs <= 0 || (argc > 2 && !generated_only)) {
        std::fprintf(stderr, "usage: %s [runs of each program] [generated]\n", argv[0]);
        return 2;
    }
    std::printf("%-8s %14s %14s %8s %14s %12s %10s\n", "program", "interp MIPS", "generated MIPS", "ratio",
                "guest cycles", "native ms", "gen/native");
    for (const BenchProgram& p : kBenchPrograms) {
        const uint32_t interp_runs = generated_only ? 1 : uint32_t(runs);
        std::string why;
        const std::optional<Kestravin::PS1Executable> exe = Kestravin::PS1ExeParser::parse_file(p.exe, why);
        if (!exe) {
            std::fprintf(stderr, "%s: %s\n", p.name, why.c_str());
            return 1;
        }
        const uint32_t entry = exe->header.pc0;
        Outcome interp, native;
        load(p, false);
        const uint64_t before = g_dirty_ram_insns_run;
        const double interp_s = run(p, entry, interp_runs, &interp) * double(runs) / interp_runs;
        const double insns = double(g_dirty_ram_insns_run - before) * double(runs) / interp_runs;
        load(p, true);
        const uint64_t interpreted_before = g_dirty_ram_insns_run;
        const double native_s = run(p, entry, uint32_t(runs), &native);
        if (interp.v0 != native.v0 || g_dirty_ram_insns_run != interpreted_before) {
            std::fprintf(stderr, "%s: the two runs disagree\n", p.name);
            return 1;
        }
        // The guest cycles of the generated runs: a change of the generated code must not move them.
        // (The interpreter's may differ slightly: multiply/divide waits compare with the raw clock,
        // which generated code advances at block exits and the interpreter as its batch fills.)
        const auto cycles = static_cast<unsigned long long>(native.cycles);
        uint32_t host_v0 = 0;
        const double host_s = run_native(p, uint32_t(runs), &host_v0);
        if (host_v0 != native.v0) {
            std::fprintf(stderr, "%s: the host build disagrees\n", p.name);
            return 1;
        }
        if (generated_only) {
            std::printf("%-8s %14s %14.1f %8s %14llu %12.2f %9.1fx\n", p.name, "-", insns / native_s / 1e6, "-",
                        cycles, host_s * 1e3, native_s / host_s);
        } else {
            std::printf("%-8s %14.1f %14.1f %7.1fx %14llu %12.2f %9.1fx\n", p.name, insns / interp_s / 1e6,
                        insns / native_s / 1e6, interp_s / native_s, cycles, host_s * 1e3, native_s / host_s);
        }
    }
    return 0;
}
