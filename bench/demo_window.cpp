// The bundled demo played in a window, as a user starts it on a display, with the OpenGL and the
// software renderer (internal scale 1, the window as the program sizes it on the screen): the
// game's frames per second that the program's own readout (PSX_FPS_TELEMETRY) reports once a
// second, against the console's 59.94, and the processor time the program took per game frame
// (all its threads, a software OpenGL's included: what a frame costs, which a busy machine does
// not inflate as much as the rate). The scene is made long enough to outlast the measurement; the
// first readouts (start-up) are left out. Needs a display: run it under
// xvfb-run -a -s "-screen 0 1280x1024x24", the README's virtual screen.
// Usage: bench_demo_window [seconds per renderer, default 15]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/tools/demo/changed_demo_disc.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int STARTUP_READOUTS = 2;
constexpr double CONSOLE_FPS = 59.94;

// User and system time of a process so far, in seconds; 0 when it cannot be read.
double process_seconds(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return 0;
    }
    char text[1024] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    // Fields 14 and 15 (utime, stime) follow the command name's closing parenthesis.
    const char* p = std::strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
        return 0;
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct Run {
    std::vector<double> fps;  // the readouts after start-up
    double cpu_ms_per_frame = 0;
};

// One run, from the readouts: "[FPS] game: <fps> fps (<speed>x) | frames: <n>" lines on the
// program's standard error.
Run run_in_window(const std::string& renderer, const std::filesystem::path& dir, const std::filesystem::path& disc,
                  int seconds)
{
    Run run;
    int fds[2];
    if (pipe(fds) != 0) {
        return run;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::string program = KESTRAVIN_PROGRAM, renderer_flag = "--renderer", name = renderer, disc_flag = "--disc",
                disc_path = disc.string();
    char* argv[] = {program.data(), renderer_flag.data(), name.data(), disc_flag.data(), disc_path.data(), nullptr};
    std::vector<std::string> env_text = {"PSX_FPS_TELEMETRY=1", "SDL_AUDIODRIVER=dummy"};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "PSX_FPS_TELEMETRY=", 18) != 0 && std::strncmp(*e, "SDL_AUDIODRIVER=", 16) != 0) {
            env_text.emplace_back(*e);
        }
    }
    std::vector<char*> env;
    for (std::string& e : env_text) {
        env.push_back(e.data());
    }
    env.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return run;
    }
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string err;
    size_t parsed = 0;
    int readouts = 0;
    double cpu0 = 0, cpu1 = 0;
    unsigned long frames0 = 0, frames1 = 0;
    const char* tag = "[FPS] game: ";
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        char buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n == 0) {
            break;  // the program ended
        }
        if (n < 0) {
            usleep(5000);
            continue;
        }
        err.append(buf, size_t(n));
        for (size_t at = err.find(tag, parsed), eol; at != std::string::npos &&
                                                    (eol = err.find('\n', at)) != std::string::npos;
             at = err.find(tag, parsed)) {
            parsed = eol;
            const std::string line = err.substr(at, eol - at);
            const double fps = std::atof(line.c_str() + std::strlen(tag));
            const size_t f = line.find("frames: ");
            const unsigned long frames = f == std::string::npos ? 0 : std::strtoul(line.c_str() + f + 8, nullptr, 10);
            const double cpu = process_seconds(pid);
            if (++readouts <= STARTUP_READOUTS) {
                cpu0 = cpu;
                frames0 = frames;
                continue;
            }
            run.fps.push_back(fps);
            cpu1 = cpu;
            frames1 = frames;
        }
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    if (frames1 > frames0) {
        run.cpu_ms_per_frame = (cpu1 - cpu0) * 1000.0 / double(frames1 - frames0);
    }
    return run;
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 15;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        std::printf("bench_demo_window needs a display: run it under xvfb-run -a -s \"-screen 0 1280x1024x24\"\n");
        return 0;
    }
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kestravin_bench_window_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    demo_test::DemoFiles demo = demo_test::built_demo_files();
    demo.frames = 100000;
    const std::filesystem::path disc = dir / "long.cue";
    std::string error;
    if (!demo_test::write_demo_disc(demo, read_binary(demo.exe), disc, error)) {
        std::printf("bench_demo_window: no demo disc: %s\n", error.c_str());
        return 1;
    }
    std::printf("The demo in a window on %s, %d s per renderer, game frames per second once a second "
                "(the first %d readouts left out)\n",
                display, seconds, STARTUP_READOUTS);
    std::printf("  %-9s %7s %7s %7s %9s %11s %s\n", "renderer", "median", "mean", "lowest", "readouts", "at 59+ fps",
                "processor ms/frame");
    for (const char* renderer : {"opengl", "software"}) {
        const Run run = run_in_window(renderer, dir, disc, seconds);
        const std::vector<double>& fps = run.fps;
        if (fps.empty()) {
            std::printf("  %-9s no readouts (the program did not run in a window)\n", renderer);
            continue;
        }
        double sum = 0;
        int full = 0;
        for (double f : fps) {
            sum += f;
            full += f >= CONSOLE_FPS - 1.0;
        }
        std::vector<double> sorted = fps;
        std::sort(sorted.begin(), sorted.end());
        std::printf("  %-9s %7.1f %7.1f %7.1f %9zu %4d of %-4zu %8.2f\n", renderer, sorted[sorted.size() / 2],
                    sum / double(fps.size()), sorted.front(), fps.size(), full, fps.size(), run.cpu_ms_per_frame);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
