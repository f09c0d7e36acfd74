// The bundled demo, headless, with the software renderer at 1x: emulated seconds per wall second,
// guest cycles per second, emulated frames per second and their ratio to the console's 59.94, and
// the start-up time to the first guest instruction, and the peak resident size of the process.
//
// Four measurements, each the best of `runs` fresh processes (the runtime's singletons start clean
// in each):
// - in process: our BIOS boots the demo disc with the start-up the demo test uses (memory, GPU,
//   DMA, MDEC, root counters, interrupts, serial port with a pad, SPU, CD-ROM with the disc, the
//   compiled BIOS and HLE plan), timed around the scheduler; the guest time comes from the clock
//   itself; the SPU's registers take the demo's music but nothing renders it (audio path off);
// - with audio: the same with the audio output's pump rendering the SPU in step with guest time,
//   as a headless run of the program does (no device: the frames are rendered and dropped);
// - interpreted: the same with the demo's executable changed after the build (the test's changed
//   disc), so the demo runs through the interpreter;
// - the program: `kestravin --headless --disc <demo>` as a user starts it, start-up measured to the
//   line it prints just before the scheduler runs (flushed), the guest part from there to its end;
//   its first run with an empty compiled-overlay cache ("program": the overlay is interpreted, then
//   compiled beside the guest), then, once what it captured is compiled (by the toolchain beside the
//   program, here run to its end), a second run from the same folder ("+ compiled": the overlay
//   runs natively from its first call).
// Then the overlay's own calls per second: native (the library the program compiled), interpreted,
// and the same motion code compiled into the program with the demo.
// Usage: bench_demo_headless [runs, default 5] [in-process: skip the program, e.g. for a profile |
//        overlay: only the overlay's calls, after one run of the program and its compile]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "config/config_loader.h"
#include "coproc/mdec.h"
#include "frontend/text_guard_arm.h"
#include "gpu/gpu.h"
#include "interp/dirty_ram_interp.h"
#include "overlay/autocompile.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/text_guard.h"
#include "runtime/core/timers.h"
#include "runtime/recompiled/bios_hle.h"
#include "runtime/recompiled/fntrace.h"
#include "runtime/recompiled/psx_bios_registry.h"
#include "runtime/recompiled/psx_game_dispatch.h"
#include "frontend/psx_sdl_audio.h"
#include "sio/sio.h"
#include "spu/spu.h"
#include "tests/support/elf_symbols.h"
#include "tests/tools/demo/changed_demo_disc.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Sample {
    double startup = 0;  // seconds until the first guest instruction
    double guest = 0;    // seconds from there to the guest's end
    uint64_t cycles = 0;
    uint64_t frames = 0;  // vblanks
    long peak_kib = 0;    // the process's peak resident size
    bool ok = false;
};

uint64_t s_vblanks = 0;
void count_vblank() { ++s_vblanks; }

uint32_t le32_at(const std::vector<uint8_t>& b, size_t at)
{
    return at + 4 <= b.size() ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                                    uint32_t(b[at + 3]) << 24
                              : 0;
}

std::vector<uint8_t> read_file(const char* path)
{
    std::vector<uint8_t> out;
    if (FILE* f = std::fopen(path, "rb")) {
        uint8_t buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            out.insert(out.end(), buf, buf + n);
        }
        std::fclose(f);
    }
    return out;
}

// One in-process run; called in a child process. `hle`: the launch's plan for the bundled game;
// `audio`: the pump renders the SPU.
Sample run_in_process(const std::string& disc, bool hle, bool audio)
{
    Sample s;
    const auto t0 = Clock::now();
    psx_cycles_reset_for_boot();
    memory_init(KESTRAVIN_BIOS_IMAGE);
    gpu_init();
    gpu_set_vblank_callback(count_vblank);
    dma_init();
    mdec_init();
    timers_init();
    interrupts_init();
    sio_init();
    psx_event_step_conservative_env_init();
    sio_set_pad_connected(0, 1);
    spu_init();
    cdrom_init(disc.c_str());
    if (cdrom_has_disc() != 1 || psx_bios_bundled() == nullptr || psx_bios_activate(psx_bios_bundled()) != 1) {
        return s;
    }
    psx_bios_hle_configure(hle ? 1 : 0, hle ? 1 : 0);
    const std::vector<uint8_t> exe = read_file(DEMO_EXE);
    arm_text_image_guard("", le32_at(exe, 0x18), disc);
    fntrace_set_game_range(le32_at(exe, 0x10));
    static CPUState ctx;
    psx_cpu_state_init(&ctx);
    ctx.pc = PSX_RESET_VECTOR;
    ctx.cop0[PSX_COP0_SR] = PSX_SR_AT_RESET;
    memory_set_sr_ptr(&ctx.cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&ctx.cop0[PSX_COP0_CAUSE]);
    if (audio) {
        sdl_audio_set_render(spu_render);
        audio_output_bring_up(true);
    }
    s.startup = seconds_since(t0);
    const auto t1 = Clock::now();
    psx_scheduler_run(&ctx);
    s.guest = seconds_since(t1);
    s.cycles = psx_get_cycle_count();
    s.frames = s_vblanks;
    s.ok = ctx.gpr[2] == 0x600D;  // the demo's status: every check held
    return s;
}

// Runs work() in a forked child (each run starts from a fresh process) and returns what it gave,
// or a value-initialised result when the child failed; peak_kib, when given, takes the child's
// peak resident size.
template <class Result, class Work>
Result in_child(Work work, long* peak_kib = nullptr)
{
    int fds[2];
    Result r{};
    if (pipe(fds) != 0) {
        return r;
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The runtime's own lines would mix with the table.
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        const Result got = work();
        ssize_t unused = write(fds[1], &got, sizeof got);
        (void)unused;
        _exit(0);
    }
    close(fds[1]);
    if (pid < 0 || read(fds[0], &r, sizeof r) != ssize_t(sizeof r)) {
        r = Result{};
    }
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (peak_kib != nullptr) {
        *peak_kib = usage.ru_maxrss;
    }
    return r;
}

Sample in_child(const std::string& disc, bool hle, bool audio)
{
    long peak = 0;
    Sample s = in_child<Sample>([&] { return run_in_process(disc, hle, audio); }, &peak);
    s.peak_kib = peak;
    return s;
}

// The program as the build lays it out (its BIOS, the demo's game.toml, the overlay toolchain),
// copied into `dir`: the compiled-overlay cache and the captures it writes beside itself are the
// benchmark's own.
std::filesystem::path install_program(const std::filesystem::path& dir)
{
    namespace fs = std::filesystem;
    const fs::path program = dir / "kestravin";
    fs::create_directories(dir / "bios");
    fs::copy_file(KESTRAVIN_BIOS_IMAGE, dir / "bios/openbios.bin", fs::copy_options::overwrite_existing);
    fs::copy_file(DEMO_GAME_TOML, dir / "game.toml", fs::copy_options::overwrite_existing);
    fs::copy_file(KESTRAVIN_PROGRAM, program, fs::copy_options::overwrite_existing);
    std::error_code ec;
    fs::create_directory_symlink(KESTRAVIN_OVERLAY_TOOLCHAIN, dir / "overlay_toolchain", ec);
    return program;
}

// Forgets what earlier runs compiled and captured.
void clear_overlay_cache(const std::filesystem::path& dir)
{
    namespace fs = std::filesystem;
    fs::remove_all(dir / "cache");
    fs::remove_all(dir / "overlay_captures.json.d");
    fs::remove(dir / "overlay_captures.json");
}

// Compiles what the program captured, with the toolchain beside it, as its compile job would
// (which, at a lowered priority on a busy machine, may not finish before the demo's short scene).
bool compile_captures(const std::filesystem::path& dir)
{
    std::vector<std::string> words = overlay_toolchain_command(
        dir.string(), (dir / "overlay_captures.json").string(), (dir / "game.toml").string(), "gcc", false);
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The program as a user starts it, from `dir` (it writes its exit trace there).
Sample run_program(const std::filesystem::path& program, const std::filesystem::path& dir)
{
    Sample s;
    int fds[2];
    if (pipe(fds) != 0) {
        return s;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::string path = program.string(), headless = "--headless", disc_flag = "--disc", disc = DEMO_DISC;
    char* argv[] = {path.data(), headless.data(), disc_flag.data(), disc.data(), nullptr};
    pid_t pid = -1;
    const auto t0 = Clock::now();
    const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return s;
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    const char* marker = "executing from PC=";
    Clock::time_point started{};
    bool seen = false;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        out.append(buf, size_t(n));
        if (!seen && out.find(marker) != std::string::npos) {
            started = Clock::now();
            seen = true;
        }
    }
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto end = Clock::now();
    s.peak_kib = usage.ru_maxrss;
    s.ok = seen && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           out.find("execution completed, PC=0x00000000") != std::string::npos;
    if (s.ok) {
        s.startup = std::chrono::duration<double>(started - t0).count();
        s.guest = std::chrono::duration<double>(end - started).count();
    }
    return s;
}

// Calls per second of the demo's overlay function (a sprite's motion in a frame), called the
// way the demo's compiled code calls it, through the dispatcher's call loop (which dispatches
// every PC the code leaves to, as in a run): natively from the library the program compiled into
// `cache`, through the interpreter, and the same motion code as compiled into the program
// (motion_reference). Run in a child process; all three must compute the same.
struct OverlayRates {
    double native = 0, interpreted = 0, in_program = 0;
    bool ok = false;
};

constexpr uint32_t kRateSentinel = 0x80000F00u;  // the calls return here; no code has it
constexpr uint32_t kRateOut = 0x801F0000u;       // where the motion is written

// Seconds for `calls` calls of the function at `entry` with `args`; false when one stopped.
bool time_calls(uint32_t entry, const uint32_t (&args)[4], uint32_t calls, double* seconds)
{
    static CPUState ctx;
    psx_cpu_state_init(&ctx);
    const auto t0 = Clock::now();
    for (uint32_t n = 0; n < calls; ++n) {
        ctx.gpr[4] = args[0] + n;
        ctx.gpr[5] = args[1];
        ctx.gpr[6] = args[2];
        ctx.gpr[7] = args[3];
        ctx.gpr[29] = 0x801FFF00u;
        ctx.gpr[31] = kRateSentinel;
        psx_dispatch_call(&ctx, entry, kRateSentinel);
        if (ctx.pc != 0 || ctx.gpr[31] != kRateSentinel) {
            std::fprintf(stderr, "overlay call stopped at 0x%08X\n", ctx.pc);
            return false;
        }
    }
    *seconds = seconds_since(t0);
    return true;
}

std::vector<uint8_t> motion_written()
{
    const uint8_t* ram = memory_get_ram_ptr() + (kRateOut & 0x1FFFFFu);
    return std::vector<uint8_t>(ram, ram + 4);
}

OverlayRates overlay_rates(const std::filesystem::path& cache, uint32_t calls)
{
    OverlayRates r;
    psx_cycles_reset_for_boot();
    memory_init(KESTRAVIN_BIOS_IMAGE);
    interrupts_init();
    timers_init();
    if (psx_bios_bundled() == nullptr || psx_bios_activate(psx_bios_bundled()) != 1) {
        return r;
    }
    // The demo's text where it runs, checked by the guard as in a run; the overlay where the demo
    // reads it.
    const std::vector<uint8_t> exe = read_file(DEMO_EXE);
    const uint32_t load = le32_at(exe, 0x18);
    if (exe.size() <= 0x800) {
        return r;
    }
    std::memcpy(memory_get_ram_ptr() + (load & 0x1FFFFFu), exe.data() + 0x800, exe.size() - 0x800);
    arm_text_image_guard(DEMO_EXE, load, "");
    const std::vector<uint8_t> overlay = read_file(DEMO_OVERLAY);
    constexpr uint32_t kOverlayBase = 0x80100000u;
    std::memcpy(memory_get_ram_ptr() + (kOverlayBase & 0x1FFFFFu), overlay.data(), overlay.size());
    dirty_ram_mark_executable_range(kOverlayBase & 0x1FFFFFu, uint32_t(overlay.size()));
    const uint32_t motion = le32_at(overlay, 8);  // the header's motion entry
    const uint32_t reference = elf_file_symbol(DEMO_ELF, "motion_reference");
    const KestravinV4::GameConfig game = KestravinV4::load_game_config(DEMO_GAME_TOML);
    if (!overlay_loader_init(cache.c_str(), game.id.c_str(), KestravinV4::overlay_codegen_config_hash(game))) {
        return r;
    }
    constexpr uint32_t kSwing = 6;
    double native_s = 0, interp_s = 0, program_s = 0;
    if (!time_calls(motion, {0, 1, kRateOut, 0}, calls, &native_s)) return r;
    const std::vector<uint8_t> native_xy = motion_written();
    const uint64_t native_calls = overlay_dispatch_counters().native;
    overlay_loader_set_native_exec(0);
    if (!time_calls(motion, {0, 1, kRateOut, 0}, calls, &interp_s)) return r;
    const std::vector<uint8_t> interp_xy = motion_written();
    if (!time_calls(reference, {0, 1, kSwing, kRateOut}, calls, &program_s)) return r;
    r.ok = native_calls >= calls && native_xy == interp_xy && interp_xy == motion_written();
    r.native = calls / native_s;
    r.interpreted = calls / interp_s;
    r.in_program = calls / program_s;
    return r;
}

OverlayRates overlay_rates_in_child(const std::filesystem::path& cache, uint32_t calls)
{
    return in_child<OverlayRates>([&] { return overlay_rates(cache, calls); });
}

// The overlay's calls per second on each path, the best of `runs` children, as a table; false
// when the paths did not agree or the library was not in `cache`.
bool report_overlay_rates(const std::filesystem::path& cache, long runs)
{
    constexpr uint32_t kOverlayCalls = 200000;
    OverlayRates best_rates;
    for (long i = 0; i < runs; ++i) {
        const OverlayRates r = overlay_rates_in_child(cache, kOverlayCalls);
        if (!r.ok) {
            std::fprintf(stderr, "the overlay's calls did not agree, or its library was not in the cache\n");
            return false;
        }
        best_rates.native = std::max(best_rates.native, r.native);
        best_rates.interpreted = std::max(best_rates.interpreted, r.interpreted);
        best_rates.in_program = std::max(best_rates.in_program, r.in_program);
    }
    std::printf("\noverlay: a sprite's motion in a frame, %u calls, best of %ld\n", kOverlayCalls, runs);
    std::printf("%-28s %14s %12s\n", "called", "calls/s", "vs native");
    std::printf("%-28s %14.0f %11.2fx\n", "native (overlay library)", best_rates.native, 1.0);
    std::printf("%-28s %14.0f %11.2fx\n", "interpreted", best_rates.interpreted,
                best_rates.interpreted / best_rates.native);
    std::printf("%-28s %14.0f %11.2fx\n", "compiled into the program", best_rates.in_program,
                best_rates.in_program / best_rates.native);
    return true;
}

void report(const char* what, const Sample& best_total, double best_startup, uint64_t cycles, uint64_t frames)
{
    const double console = double(cycles) / PSX_CPU_HZ;
    const double fps = double(frames) / best_total.guest;
    std::printf("%-11s %11.2f %12.1f %12.1f %10.1f %10.1f %11.1f %10.1f %9.1f\n", what, best_startup * 1e3,
                best_total.guest * 1e3, console / best_total.guest, double(cycles) / best_total.guest / 1e6, fps,
                fps / 59.94, (best_startup + best_total.guest) * 1e3, double(best_total.peak_kib) / 1024.0);
}

// The best of `runs` in-process runs of `disc`; ok false when one did not pass.
bool best_of(long runs, const std::string& disc, bool hle, bool audio, Sample* best, double* best_startup)
{
    *best = Sample{};
    *best_startup = 1e9;
    for (long i = 0; i < runs; ++i) {
        const Sample s = in_child(disc, hle, audio);
        if (!s.ok) {
            return false;
        }
        if (best->cycles == 0 || s.guest < best->guest) {
            *best = s;
        }
        *best_startup = std::min(*best_startup, s.startup);
    }
    return true;
}

// Only the overlay's calls: one run of the program to capture its overlay, that compiled, then the
// rates (for a profile of the overlay's paths).
int overlay_only_bench(long runs)
{
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kv_bench_demo_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path program = install_program(dir);
    const bool compiled = run_program(program, dir).ok && compile_captures(dir);
    const bool rates_ok = compiled && report_overlay_rates(dir / "cache", runs);
    if (!compiled) {
        std::fprintf(stderr, "%s did not run the demo to its end\n", KESTRAVIN_PROGRAM);
    }
    std::filesystem::remove_all(dir);
    return rates_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 5;
    const bool program_too = argc <= 2;
    const bool overlay_only = argc == 3 && std::strcmp(argv[2], "overlay") == 0;
    if (runs <= 0 || argc > 3 || (argc == 3 && !overlay_only && std::strcmp(argv[2], "in-process") != 0)) {
        std::fprintf(stderr, "usage: %s [runs] [in-process|overlay]\n", argv[0]);
        return 2;
    }
    if (overlay_only) {
        return overlay_only_bench(runs);
    }
    Sample best_in;
    double best_in_startup = 1e9;
    Sample best_audio;
    double best_audio_startup = 1e9;
    if (!best_of(runs, DEMO_DISC, true, false, &best_in, &best_in_startup) ||
        !best_of(runs, DEMO_DISC, true, true, &best_audio, &best_audio_startup)) {
        std::fprintf(stderr, "the demo did not pass in process\n");
        return 1;
    }
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kv_bench_demo_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path changed = dir / "changed.cue";
    std::string error;
    Sample best_interp;
    double best_interp_startup = 1e9;
    if (demo_test::write_changed_demo_disc(demo_test::built_demo_files(), changed, error) == 0 ||
        !best_of(runs, changed.string(), false, false, &best_interp, &best_interp_startup)) {
        std::fprintf(stderr, "the demo did not pass through the interpreter %s\n", error.c_str());
        std::filesystem::remove_all(dir);
        return 1;
    }

    std::printf("demo: %llu guest cycles = %.3f s of console time, %llu frames; best of %ld runs; software "
                "renderer 1x\n",
                static_cast<unsigned long long>(best_in.cycles), double(best_in.cycles) / PSX_CPU_HZ,
                static_cast<unsigned long long>(best_in.frames), runs);
    std::printf("%-11s %11s %12s %12s %10s %10s %11s %10s %9s\n", "run", "startup ms", "guest ms", "x real time",
                "Mcycles/s", "frames/s", "x 59.94 fps", "total ms", "peak MiB");
    report("in process", best_in, best_in_startup, best_in.cycles, best_in.frames);
    report("with audio", best_audio, best_audio_startup, best_audio.cycles, best_audio.frames);
    report("interpreted", best_interp, best_interp_startup, best_interp.cycles, best_interp.frames);
    if (!program_too) {
        std::filesystem::remove_all(dir);
        return 0;
    }
    std::fflush(stdout);

    // The program's first run (nothing compiled yet: the overlay runs in the interpreter until the
    // compile beside it is done) and its later runs (the overlay compiled, native from the start).
    const std::filesystem::path program = install_program(dir);
    Sample best_prog, best_compiled;
    double best_prog_startup = 1e9, best_compiled_startup = 1e9;
    for (long i = 0; i < runs; ++i) {
        clear_overlay_cache(dir);
        const Sample first = run_program(program, dir);
        const bool compiled = first.ok && compile_captures(dir);
        const Sample later = compiled ? run_program(program, dir) : Sample{};
        if (!first.ok || !compiled || !later.ok) {
            std::fprintf(stderr, "%s did not run the demo to its end\n", KESTRAVIN_PROGRAM);
            std::filesystem::remove_all(dir);
            return 1;
        }
        if (best_prog.guest == 0 || first.guest < best_prog.guest) {
            best_prog = first;
        }
        if (best_compiled.guest == 0 || later.guest < best_compiled.guest) {
            best_compiled = later;
        }
        best_prog_startup = std::min(best_prog_startup, first.startup);
        best_compiled_startup = std::min(best_compiled_startup, later.startup);
    }
    // The program's guest part also holds its exit (trace file, teardown), so it reads a bit slower.
    report("program", best_prog, best_prog_startup, best_in.cycles, best_in.frames);
    report("+ compiled", best_compiled, best_compiled_startup, best_in.cycles, best_in.frames);

    const bool rates_ok = report_overlay_rates(dir / "cache", runs);
    std::filesystem::remove_all(dir);
    return rates_ok ? 0 : 1;
}
