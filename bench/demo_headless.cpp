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
//   line it prints just before the scheduler runs (flushed), the guest part from there to its end.
// Usage: bench_demo_headless [runs, default 5] [in-process: skip the program, e.g. for a profile]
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
#include "coproc/mdec.h"
#include "frontend/text_guard_arm.h"
#include "gpu/gpu.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/timers.h"
#include "runtime/recompiled/bios_hle.h"
#include "runtime/recompiled/fntrace.h"
#include "runtime/recompiled/psx_bios_registry.h"
#include "frontend/psx_sdl_audio.h"
#include "sio/sio.h"
#include "spu/spu.h"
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

Sample in_child(const std::string& disc, bool hle, bool audio)
{
    int fds[2];
    Sample s;
    if (pipe(fds) != 0) {
        return s;
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The runtime's own lines would mix with the table.
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        const Sample r = run_in_process(disc, hle, audio);
        ssize_t unused = write(fds[1], &r, sizeof r);
        (void)unused;
        _exit(0);
    }
    close(fds[1]);
    if (pid < 0 || read(fds[0], &s, sizeof s) != ssize_t(sizeof s)) {
        s = Sample{};
    }
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    s.peak_kib = usage.ru_maxrss;
    return s;
}

// The program as a user starts it, in a scratch folder (it writes its exit trace there).
Sample run_program(const std::filesystem::path& dir)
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
    std::string program = KESTRAVIN_PROGRAM, headless = "--headless", disc_flag = "--disc", disc = DEMO_DISC;
    char* argv[] = {program.data(), headless.data(), disc_flag.data(), disc.data(), nullptr};
    pid_t pid = -1;
    const auto t0 = Clock::now();
    const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ);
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

}  // namespace

int main(int argc, char** argv)
{
    const long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 5;
    const bool program_too = argc <= 2;
    if (runs <= 0 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "in-process") != 0)) {
        std::fprintf(stderr, "usage: %s [runs] [in-process]\n", argv[0]);
        return 2;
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

    Sample best_prog;
    double best_prog_startup = 1e9;
    for (long i = 0; i < runs; ++i) {
        const Sample s = run_program(dir);
        if (!s.ok) {
            std::fprintf(stderr, "%s did not run the demo to its end\n", KESTRAVIN_PROGRAM);
            std::filesystem::remove_all(dir);
            return 1;
        }
        if (best_prog.guest == 0 || s.guest < best_prog.guest) {
            best_prog = s;
        }
        best_prog_startup = std::min(best_prog_startup, s.startup);
    }
    std::filesystem::remove_all(dir);
    // The program's guest part also holds its exit (trace file, teardown), so it reads a bit slower.
    report("program", best_prog, best_prog_startup, best_in.cycles, best_in.frames);
    return 0;
}
