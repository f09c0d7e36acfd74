// The bundled demo's overlay through a program run: laying out the program with the overlay
// toolchain, waiting for a run while its compiles finish, and reading the run's overlay summary.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "tests/frontend/launch_test_util.h"
#include "tests/gpu/sw_render/golden_png.h"
#include "tests/tools/demo/changed_demo_disc.h"

namespace overlay_run {

using namespace launch_test;

// Long enough for two captures and their compiles: one early, one after the demo patched its
// overlay halfway through the scene.
inline constexpr uint32_t kOverlayRunFrames = 1500;

struct OverlayLine {
    bool found = false;
    uint64_t native = 0, interpreted = 0, libraries = 0, compile_runs = 0;
};

inline uint64_t number_after(const std::string& line, const std::string& key)
{
    const size_t at = line.find(key);
    return at == std::string::npos ? UINT64_MAX : std::strtoull(line.c_str() + at + key.size(), nullptr, 10);
}

inline OverlayLine overlay_line(const std::string& out)
{
    const std::vector<std::string> lines = lines_starting(out, "kestravin runtime: [overlay] ");
    OverlayLine l;
    if (lines.size() != 1) {
        return l;
    }
    l.found = true;
    l.native = number_after(lines[0], " native_calls=");
    l.interpreted = number_after(lines[0], " interpreted=");
    l.libraries = number_after(lines[0], " libraries=");
    l.compile_runs = number_after(lines[0], " compile_runs=");
    return l;
}

inline uint64_t interpreted_instructions(const std::string& out)
{
    const std::vector<std::string> diag = lines_starting(out, "kestravin runtime: [slice diag] ");
    return diag.size() == 1 ? number_after(diag[0], " dirty_insns=") : UINT64_MAX;
}

inline std::vector<fs::path> libraries_in(const fs::path& cache)
{
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(cache, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().extension() == ".so") {
            found.push_back(it->path());
        }
    }
    return found;
}

struct Frame {
    std::vector<uint32_t> argb;
    int w = 0, h = 0;
};

inline Frame last_frame(const fs::path& dir)
{
    Frame f;
    EXPECT_TRUE(png_read_argb((dir / "kestravin_last_frame.png").string(), &f.argb, &f.w, &f.h));
    return f;
}

// True while `pid` has a child that has not finished (a finished compile stays unreaped until the
// job ends it). The toolchain's process group is brought back to normal priority (where the test
// may): the guest is held for it, and a busy machine would otherwise starve it.
inline bool compiling(pid_t pid)
{
    std::error_code ec;
    for (const fs::directory_entry& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream children(read_file(task.path() / "children"));
        for (pid_t child; children >> child;) {
            const std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
            const size_t end = stat.rfind(") ");
            if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z') {
                const pid_t group = getpgid(child);
                if (group > 0) {
                    setpriority(PRIO_PGRP, id_t(group), 0);
                }
                return true;
            }
        }
    }
    return false;
}

// Waits for the run like ProgramRun::wait, but holds the guest still while the overlay toolchain
// compiles: headless, the guest is not held back to the console's speed, and on a busy machine
// the toolchain (started at a lowered priority) could otherwise finish only after the scene. The
// toolchain runs in a process group of its own and goes on meanwhile.
inline int wait_holding_guest_for_compiles(ProgramRun& run, std::chrono::seconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    bool held = false;
    int status = 0;
    while (waitpid(run.pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            kill(run.pid, SIGKILL);
            waitpid(run.pid, &status, 0);
            return -1;
        }
        const bool busy = compiling(run.pid);
        if (busy != held) {
            kill(run.pid, busy ? SIGSTOP : SIGCONT);
            held = busy;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program, its BIOS, the demo's game.toml and the overlay toolchain, as the build lays them
// out, in `dir`; the disc with the longer scene beside them.
inline fs::path install_for_overlays(const fs::path& dir, const fs::path& disc)
{
    const fs::path program = install_with_bios_and_game(dir);
    fs::create_directory_symlink(fs::path(KESTRAVIN_BINARY_DIR) / "overlay_toolchain", dir / "overlay_toolchain");
    demo_test::DemoFiles demo = demo_test::built_demo_files();
    demo.frames = kOverlayRunFrames;
    std::string error;
    EXPECT_TRUE(demo_test::write_demo_disc(demo, read_binary(demo.exe), disc, error)) << error;
    return program;
}

}  // namespace overlay_run
