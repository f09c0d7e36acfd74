// The bundled demo played in a window, as a user starts it on a display, with the OpenGL and the
// software renderer (internal scale 1, the window as the program sizes it on the screen): the
// game's frames per second that the program's own readout (PSX_FPS_TELEMETRY) reports once a
// second, against the console's 59.94. The scene is made long enough to outlast the measurement;
// the first readouts (start-up) are left out. Needs a display: run it under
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

// The readouts of one run: "[FPS] game: <fps> fps ..." lines on the program's standard error.
std::vector<double> run_in_window(const std::string& renderer, const std::filesystem::path& dir,
                                  const std::filesystem::path& disc, int seconds)
{
    std::vector<double> fps;
    int fds[2];
    if (pipe(fds) != 0) {
        return fps;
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
        return fps;
    }
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string err;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        char buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            err.append(buf, size_t(n));
        } else if (n == 0) {
            break;  // the program ended
        } else {
            usleep(20000);
        }
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    const char* tag = "[FPS] game: ";
    for (size_t at = err.find(tag); at != std::string::npos; at = err.find(tag, at + 1)) {
        fps.push_back(std::atof(err.c_str() + at + std::strlen(tag)));
    }
    return fps;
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
    std::printf("  %-9s %7s %7s %7s %9s %s\n", "renderer", "median", "mean", "lowest", "readouts", "at 59+ fps");
    for (const char* renderer : {"opengl", "software"}) {
        std::vector<double> fps = run_in_window(renderer, dir, disc, seconds);
        if (fps.size() <= STARTUP_READOUTS) {
            std::printf("  %-9s no readouts (the program did not run in a window)\n", renderer);
            continue;
        }
        fps.erase(fps.begin(), fps.begin() + STARTUP_READOUTS);
        double sum = 0;
        int full = 0;
        for (double f : fps) {
            sum += f;
            full += f >= CONSOLE_FPS - 1.0;
        }
        std::vector<double> sorted = fps;
        std::sort(sorted.begin(), sorted.end());
        std::printf("  %-9s %7.1f %7.1f %7.1f %9zu %d of %zu\n", renderer, sorted[sorted.size() / 2],
                    sum / double(fps.size()), sorted.front(), fps.size(), full, fps.size());
    }
    std::filesystem::remove_all(dir);
    return 0;
}
