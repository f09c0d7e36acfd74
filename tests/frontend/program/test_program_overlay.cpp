// The bundled demo's overlay through the whole pipeline, as a user meets it: the demo's game.toml
// turns the overlay cache on, so a first run interprets the overlay, captures it, compiles it with
// the toolchain beside the program and then calls it natively; a second run from the same folder
// loads what the first compiled and calls it natively from its first call, and a third checks each
// native function against the interpreter (PSX_OVERLAY_DIFF). None may change a pixel or a check:
// native and interpreted overlay code agree.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "tests/frontend/launch_test_util.h"
#include "tests/gpu/sw_render/golden_png.h"
#include "tests/tools/demo/changed_demo_disc.h"

using namespace launch_test;
using namespace std::chrono_literals;

namespace {

// Long enough for two captures and their compiles: one early, one after the demo patched its
// overlay halfway through the scene.
constexpr uint32_t kOverlayRunFrames = 1500;

struct OverlayLine {
    bool found = false;
    uint64_t native = 0, interpreted = 0, libraries = 0, compile_runs = 0;
};

uint64_t number_after(const std::string& line, const std::string& key)
{
    const size_t at = line.find(key);
    return at == std::string::npos ? UINT64_MAX : std::strtoull(line.c_str() + at + key.size(), nullptr, 10);
}

OverlayLine overlay_line(const std::string& out)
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

uint64_t interpreted_instructions(const std::string& out)
{
    const std::vector<std::string> diag = lines_starting(out, "kestravin runtime: [slice diag] ");
    return diag.size() == 1 ? number_after(diag[0], " dirty_insns=") : UINT64_MAX;
}

std::vector<fs::path> libraries_in(const fs::path& cache)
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

Frame last_frame(const fs::path& dir)
{
    Frame f;
    EXPECT_TRUE(png_read_argb((dir / "kestravin_last_frame.png").string(), &f.argb, &f.w, &f.h));
    return f;
}

// True while `pid` has a child that has not finished (a finished compile stays unreaped until the
// job ends it). The toolchain's process group is brought back to normal priority (where the test
// may): the guest is held for it, and a busy machine would otherwise starve it.
bool compiling(pid_t pid)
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
int wait_holding_guest_for_compiles(ProgramRun& run, std::chrono::seconds timeout)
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
fs::path install_for_overlays(const fs::path& dir, const fs::path& disc)
{
    const fs::path program = install_with_bios_and_game(dir);
    fs::create_directory_symlink(fs::path(KESTRAVIN_BINARY_DIR) / "overlay_toolchain", dir / "overlay_toolchain");
    demo_test::DemoFiles demo = demo_test::built_demo_files();
    demo.frames = kOverlayRunFrames;
    std::string error;
    EXPECT_TRUE(demo_test::write_demo_disc(demo, read_binary(demo.exe), disc, error)) << error;
    return program;
}

}  // namespace

TEST(ProgramOverlay, FirstRunCompilesTheOverlayLaterRunsStartNativeAndAgree)
{
    TempDir dir;
    const fs::path disc = dir / "demo.cue";
    const fs::path program = install_for_overlays(dir.path(), disc);
    const std::vector<std::string> args = {"--headless", "--disc", disc.string()};

    ProgramRun first = start_program(program, dir.path(), args);
    ASSERT_EQ(wait_holding_guest_for_compiles(first, 300s), 0) << first.out() << first.err();
    const std::string out1 = first.out();
    EXPECT_NE(out1.find("kestravin: overlay autocompile enabled (gcc); cache=" + (dir / "cache").string()),
              std::string::npos)
        << out1;
    const OverlayLine one = overlay_line(out1);
    ASSERT_TRUE(one.found) << out1;
    EXPECT_GT(one.interpreted, 0u) << "the cache was empty: the overlay started in the interpreter\n" << out1;
    EXPECT_GT(one.native, 0u) << "a library committed during the run takes the later calls\n" << out1;
    // The patch sent the overlay back to the interpreter, and the next capture's compile took the
    // new code: two libraries of the one region, with different checksums.
    EXPECT_GE(one.compile_runs, 2u) << out1;
    EXPECT_GE(one.libraries, 2u) << out1;
    std::set<std::string> checksums;
    for (const fs::path& library : libraries_in(dir / "cache")) {
        const std::string name = library.filename().string();
        EXPECT_EQ(name.rfind("00100000_", 0), 0u) << name;
        checksums.insert(name.substr(9, 8));
    }
    EXPECT_EQ(checksums.size(), 2u);
    const Frame frame1 = last_frame(dir.path());

    // The second run starts from the same memory cards as the first (the demo shows its save).
    fs::remove(dir / "card1.mcd");
    fs::remove(dir / "card2.mcd");
    ProgramRun second = start_program(program, dir.path(), args);
    ASSERT_EQ(second.wait(300s), 0) << second.out() << second.err();
    const std::string out2 = second.out();
    const OverlayLine two = overlay_line(out2);
    ASSERT_TRUE(two.found) << out2;
    EXPECT_GT(two.native, 0u) << out2;
    EXPECT_EQ(two.interpreted, 0u) << "every overlay call ran natively from the first\n" << out2;
    EXPECT_EQ(interpreted_instructions(out2), 0u) << out2;
    EXPECT_EQ(two.compile_runs, 0u) << "nothing new was captured\n" << out2;
    const Frame frame2 = last_frame(dir.path());

    // Once more with every native overlay function checked against the interpreter (its calls
    // out, into the overlay's other functions, included): none diverges.
    fs::remove(dir / "card1.mcd");
    fs::remove(dir / "card2.mcd");
    ProgramRun checked = start_program(program, dir.path(), args, {"PSX_OVERLAY_DIFF=1"});
    ASSERT_EQ(checked.wait(300s), 0) << checked.out() << checked.err();
    const std::string out3 = checked.out();
    EXPECT_GT(number_after(out3, " shadow_diffs="), 0u) << out3;
    EXPECT_EQ(number_after(out3, " divergences="), 0u) << out3;
    const Frame frame3 = last_frame(dir.path());

    // The same disc with the overlay kept in the interpreter all along.
    TempDir off_dir;
    const fs::path off_disc = off_dir / "demo.cue";
    const fs::path off_program = install_for_overlays(off_dir.path(), off_disc);
    ProgramRun off = start_program(off_program, off_dir.path(), {"--headless", "--disc", off_disc.string()},
                                   {"PSX_OVERLAY_AUTOCOMPILE_OFF=1", "PSX_OVERLAY_NATIVE_OFF=1"});
    ASSERT_EQ(off.wait(300s), 0) << off.out() << off.err();
    const OverlayLine none = overlay_line(off.out());
    EXPECT_EQ(none.native, 0u) << off.out();
    const Frame frame_off = last_frame(off_dir.path());

    // The panel of the last frame holds the demo's verdict: "OVERLAY OK", "ALL CHECKS PASSED".
    EXPECT_TRUE(matches_golden_in("tests/tools/demo/golden", "demo_overlay_run_last", frame_off.argb, frame_off.w,
                                  frame_off.h));
    ASSERT_EQ(frame1.w, frame_off.w);
    ASSERT_EQ(frame1.h, frame_off.h);
    EXPECT_TRUE(frame1.argb == frame_off.argb) << "first run's last frame";
    EXPECT_TRUE(frame2.argb == frame_off.argb) << "second run's last frame";
    EXPECT_TRUE(frame3.argb == frame_off.argb) << "the checked run's last frame";
}
