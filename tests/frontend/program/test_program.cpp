// The built program, started the way a user starts it, from a directory of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "tests/frontend/launch_test_util.h"
#include "tests/gpu/sw_render/golden_png.h"
#include "tests/tools/demo/changed_demo_disc.h"

using namespace launch_test;
using namespace std::chrono_literals;

TEST(Program, FirstLineAndCommandLineMessages)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::vector<std::string> err_in_order;
    };
    const Case cases[] = {
        {{}, {}, {"kestravin: main() entered\n", "kestravin: no BIOS selected; exiting.\n"}},
        {{"--renderer", "fancy", "a.bin", "b c.bin"},
         {"PSX_HEADLESS=yes"},
         {"kestravin: main() entered\n",
          "kestravin: ignoring unexpected positional argument after BIOS selection: b c.bin\n",
          "kestravin: no BIOS selected; exiting.\n"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path program = install_program(dir.path());
        ProgramRun run = start_program(program, dir.path(), c.args, c.env);
        EXPECT_EQ(run.wait(60s), 1);
        const std::string err = run.err();
        EXPECT_EQ(err.rfind("kestravin: main() entered\n", 0), 0u) << err;
        std::string missing;
        EXPECT_TRUE(appear_in_order(err, c.err_in_order, &missing)) << missing << "\n" << err;
        EXPECT_EQ(err.find("positional argument after BIOS selection: fancy"), std::string::npos);
    }
}

// Beside a BIOS and a game.toml whose disc would start the demo, --help and a misspelt option
// start nothing and leave the folder as it was: the usage on standard output and 0, or the option
// named on standard error and 2.
TEST(Program, HelpAndMisspeltOptionsStartNothing)
{
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string out_start;
        std::string err;
    };
    const std::string usage = "Usage: kestravin [options] [bios-image]\n";
    const Case cases[] = {
        {{"--help"}, 0, usage, ""},
        {{"--headless", "-h"}, 0, usage, ""},
        {{"--disk", DEMO_DISC, "--headless"}, 2, "",
         "kestravin: unknown option --disk (kestravin --help lists the options)\n"},
        {{"--headles"}, 2, "", "kestravin: unknown option --headles (kestravin --help lists the options)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        TempDir dir;
        const fs::path program = install_with_bios_and_game(dir.path());
        ProgramRun run = start_program(program, dir.path(), c.args);
        EXPECT_EQ(run.wait(60s), c.rc) << run.err();
        const std::string out = run.out();
        EXPECT_EQ(out.rfind(c.out_start, 0), 0u) << out;
        if (c.rc == 0) {
            EXPECT_NE(out.find("\n  --memcard-dir <dir> "), std::string::npos) << out;
            EXPECT_NE(out.find("\n  --net-session-id <n> "), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
        EXPECT_EQ(run.err(), "kestravin: main() entered\n" + c.err);
        std::vector<std::string> files;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir.path())) {
            files.push_back(fs::relative(e.path(), dir.path()).string());
        }
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"bios", "bios/openbios.bin", "game.toml", "kestravin",
                                                   "program.err", "program.out"}));
    }
}

// Waits up to `timeout` for the FPS readout on stderr to report at least `frames` host frames.
bool wait_for_frames(const ProgramRun& run, unsigned long long frames, std::chrono::seconds timeout)
{
    const std::string key = "| frames: ";
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        const std::string err = run.err();
        const size_t at = err.rfind(key);
        if (at != std::string::npos && std::strtoull(err.c_str() + at + key.size(), nullptr, 10) >= frames) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Needs the guest scheduler, the BIOS registry and our BIOS image built beside the program
// (bios/openbios.bin); until the image is there, the program cannot boot.
TEST(Program, HeadlessBootEndsCleanlyOnTerminationOrInterrupt)
{
    const fs::path bundled = fs::path(KESTRAVIN_BINARY_DIR) / "bios/openbios.bin";
    if (!fs::exists(bundled)) {
        GTEST_SKIP() << "no bundled BIOS image at " << bundled
                     << " yet: booting needs the scheduler, the BIOS registry and our BIOS";
    }
    for (const int sig : {SIGTERM, SIGINT}) {
        const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path program = install_program(dir.path());
        fs::create_directories(dir / "bios");
        fs::copy_file(bundled, dir / "bios/openbios.bin");
        ProgramRun run = start_program(program, dir.path(), {"--headless"}, {"PSX_FPS_TELEMETRY=1"});
        ASSERT_TRUE(run.wait_for_output("kestravin: thread scheduler = ", 60s)) << run.out() << run.err();
        // The BIOS gives the drive five seconds of guest time to spin a disc up before it settles
        // in its shell: the guest runs past seven seconds' frames.
        ASSERT_TRUE(wait_for_frames(run, 7 * 60, 120s)) << run.err();
        kill(run.pid, sig);
        EXPECT_EQ(run.wait(60s), 0) << run.err();
        // Without a disc the BIOS stays in its shell: the stop, not the guest, ended the run.
        EXPECT_NE(run.err().find("kestravin: " + name + " received; stopping.\n"), std::string::npos) << run.err();

        const std::string out = run.out();
        std::string missing;
        EXPECT_TRUE(appear_in_order(out,
                                    {"kestravin runtime: loading BIOS from " + (dir / "bios/openbios.bin").string(),
                                     "kestravin: headless frontend enabled\n", "kestravin: bios_backend=",
                                     "kestravin runtime: executing from PC=0xBFC00000\n",
                                     "kestravin: thread scheduler = ", "kestravin runtime: execution completed, PC=0x"},
                                    &missing))
            << missing << "\n" << out;
        const std::string trace = read_file(dir / "psx_cps_exit_trace.json");
        ASSERT_EQ(trace.rfind("{\n  \"final_pc\": \"0x", 0), 0u) << trace;
        const std::string pc_key = "\"final_pc\": \"0x";
        const uint32_t final_pc = uint32_t(std::stoul(trace.substr(trace.find(pc_key) + pc_key.size(), 8), nullptr, 16));
        EXPECT_LT(final_pc - 0x8000C000u, 0x2000u) << "stopped in the shell's RAM, 0x8000C000..0x8000DFFF: " << trace;
        EXPECT_EQ(lines_starting(trace, "    {\"addr\":").size(), 40u);
        // The orderly end leaves the last-run report, written at exit.
        const std::string report = read_file(dir / "psx_last_run_report.json");
        EXPECT_NE(report.find("\n  \"reason\": \"atexit\",\n"), std::string::npos) << report.substr(0, 300);
    }
}

namespace {

// Inodes of the TCP sockets (IPv4 and IPv6) that process `pid` holds open.
std::vector<std::string> tcp_sockets_of(pid_t pid)
{
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::vector<std::string> held;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(proc / "fd", ec)) {
        const std::string target = fs::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0) {
            held.push_back(target.substr(8, target.size() - 9));
        }
    }
    std::vector<std::string> tcp;
    for (const char* table : {"net/tcp", "net/tcp6"}) {
        std::istringstream lines(read_file(proc / table));
        std::string line;
        std::getline(lines, line);  // the header
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string field;
            for (int i = 0; i < 10 && fields >> field; ++i) {
            }
            if (std::find(held.begin(), held.end(), field) != held.end()) {
                tcp.push_back(line);
            }
        }
    }
    return tcp;
}

}  // namespace

// The debug server is built in but never started: a run given --debug-port holds no TCP socket.
TEST(Program, ARunGivenADebugPortOpensNoNetworkSocket)
{
    const fs::path bundled = fs::path(KESTRAVIN_BINARY_DIR) / "bios/openbios.bin";
    ASSERT_TRUE(fs::exists(bundled));
    TempDir dir;
    const fs::path program = install_program(dir.path());
    fs::create_directories(dir / "bios");
    fs::copy_file(bundled, dir / "bios/openbios.bin");
    ProgramRun run = start_program(program, dir.path(), {"--headless", "--debug-port", "4370"}, {"PSX_FPS_TELEMETRY=1"});
    ASSERT_TRUE(run.wait_for_output("kestravin: thread scheduler = ", 60s)) << run.out() << run.err();
    ASSERT_TRUE(wait_for_frames(run, 60, 120s)) << run.err();
    EXPECT_EQ(tcp_sockets_of(run.pid), std::vector<std::string>{});
    kill(run.pid, SIGTERM);
    EXPECT_EQ(run.wait(60s), 0) << run.err();
    EXPECT_EQ(run.out().find("debug server"), std::string::npos) << run.out();
}

// The main job, as scripts/run starts it: the bundled demo (on the disc with its short scene) with
// the game.toml that describes the demo compiled into the program. Our BIOS boots the disc, the
// demo runs to its end and returns, and the program ends on its own.
TEST(Program, MainJobBootsTheDemoDiscAndEnds)
{
    const fs::path build(KESTRAVIN_BINARY_DIR);
    const fs::path disc = DEMO_DISC;
    ASSERT_TRUE(fs::exists(build / "bios/openbios.bin"));
    ASSERT_TRUE(fs::exists(disc));
    TempDir dir;
    const fs::path program = install_with_bios_and_game(dir.path());
    ProgramRun run = start_program(program, dir.path(), {"--headless", "--disc", disc.string()});
    ASSERT_EQ(run.wait(120s), 0) << run.out() << run.err();

    const std::string out = run.out();
    std::string missing;
    EXPECT_TRUE(appear_in_order(out,
                                {"kestravin: loaded game config " + (dir / "game.toml").string() +
                                     " (Kestravin Demo, KSTV-00001)\n",
                                 "kestravin runtime: loading BIOS from " + (dir / "bios/openbios.bin").string(),
                                 "kestravin: text image guard armed (0x80010000..", ", disc KSTV_000.01)\n",
                                 "kestravin runtime: executing from PC=0xBFC00000\n",
                                 "kestravin: exit trace: " + (dir / "psx_cps_exit_trace.json").string() +
                                     "; last frame: " + (dir / "kestravin_last_frame.png").string() + "\n",
                                 "kestravin runtime: execution completed, PC=0x00000000\n"},
                                &missing))
        << missing << "\n" << out;
    EXPECT_EQ(run.err(), "kestravin: main() entered\n") << "no warning: the disc is the one the game expects";
    // The last frame shown is the demo's last frame, as the golden-frame test knows it.
    std::vector<uint32_t> frame;
    int w = 0, h = 0;
    ASSERT_TRUE(png_read_argb((dir / "kestravin_last_frame.png").string(), &frame, &w, &h));
    EXPECT_TRUE(matches_golden_in("tests/tools/demo/golden", "demo_frame_last", frame, w, h));
    // The guest ended in the BIOS's exit routine, on the stack the demo was given.
    const std::string trace = read_file(dir / "psx_cps_exit_trace.json");
    EXPECT_EQ(trace.rfind("{\n  \"final_pc\": \"0x00000000\",\n", 0), 0u) << trace;
    EXPECT_NE(trace.find("\"final_sp\": \"0x801FFFF0\""), std::string::npos) << trace;
    EXPECT_EQ(lines_starting(trace, "    {\"addr\":").size(), 40u);
}

namespace {

std::vector<uint8_t> head_of(const fs::path& file, size_t bytes)
{
    std::vector<uint8_t> all = read_binary(file.string());
    all.resize(std::min(all.size(), bytes));
    return all;
}

}  // namespace

// Images that end too early: one cut inside the disc's first sectors mounts, but our BIOS finds no
// program on it; one shorter than a sector cannot be mounted at all. Either way the run ends on
// its own, with status 1 and a message that names the image and what was wrong.
TEST(Program, DiscWithoutAProgramToStartFailsTheRun)
{
    const fs::path demo_bin = fs::path(KESTRAVIN_BINARY_DIR) / "demo/kestravin_demo.bin";
    const struct {
        const char* name;
        size_t bytes;
        std::vector<std::string> err_in_order;
    } cases[] = {
        {"trunc.bin", 40000,
         {"Disc Could Not Be Booted: The disc image was mounted, but the BIOS found no program on it that it could "
          "start: ",
          "SYSTEM.CNF", ".\n\nDisc:\n"}},
        {"tiny.bin", 1000,
         {"Disc Could Not Be Mounted: The disc image was found and verified, but the CD-ROM drive could not mount "
          "it",
          "\n\nSelected:\n", "holds no whole sector (1000 bytes"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path program = install_with_bios_and_game(dir.path());
        const fs::path disc = dir / c.name;
        write_bytes(disc, head_of(demo_bin, c.bytes));
        ProgramRun run = start_program(program, dir.path(), {"--headless", "--disc", disc.string()});
        ASSERT_EQ(run.wait(60s), 1) << run.out() << run.err();
        const std::string err = run.err();
        std::string missing;
        EXPECT_TRUE(appear_in_order(err, c.err_in_order, &missing)) << missing << "\n" << err;
        EXPECT_NE(err.find(disc.string()), std::string::npos) << "the message names the image:\n" << err;
        EXPECT_EQ(run.out().find("execution completed"), std::string::npos) << run.out();
    }
}

// The demo with its executable changed after the build runs through the interpreter, and the
// exit line reports the interpreter's own counters.
TEST(Program, ExitLineCountsTheInterpretedInstructions)
{
    TempDir dir;
    const fs::path program = install_with_bios_and_game(dir.path());
    const fs::path disc = dir / "changed.cue";
    std::string error;
    ASSERT_GT(demo_test::write_changed_demo_disc(demo_test::built_demo_files(), disc, error), 10u)
        << error;
    ProgramRun run = start_program(program, dir.path(), {"--headless", "--disc", disc.string()});
    ASSERT_EQ(run.wait(120s), 0) << run.out() << run.err();
    const std::vector<std::string> diag =
        lines_starting(run.out(), "kestravin runtime: [slice diag] slice_fired=");
    ASSERT_EQ(diag.size(), 1u) << run.out();
    const std::string key = " dirty_insns=";
    const size_t at = diag[0].find(key);
    ASSERT_NE(at, std::string::npos) << diag[0];
    EXPECT_GT(std::stoull(diag[0].substr(at + key.size())), 1000u) << diag[0];
}
