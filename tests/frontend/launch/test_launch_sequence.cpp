// The whole start-up sequence in this process, with a registry holding one compiled image of the
// build's own and a scripted guest.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "debug/debug_server.h"
#include "debug/device_trace.h"
#include "debug/parity_trace.h"
#include "frontend/host_signals.h"
#include "frontend/launch.h"
#include "gpu/gpu.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/recompiled/psx_bios_registry.h"
#include "sio/sio.h"
#include "tests/frontend/launch/fake_launch_neighbours.h"
#include "tests/frontend/launch/launch_in_process.h"
#include "tests/frontend/launch_test_util.h"

using namespace launch_test;

namespace {

const std::vector<uint8_t> kOwnBiosBytes = bios_bytes(20);

CPUState g_seen;  // the context the guest was started with
bool g_debug_cpu_is_run = false;  // the debug server saw the guest's own context
int g_runs = 0;

struct Launch : InProcessLaunch {
    Launch() : InProcessLaunch(kOwnBiosBytes) { g_runs = 0; }
};

void record_guest(CPUState* ctx)
{
    ++g_runs;
    g_seen = *ctx;
    g_debug_cpu_is_run = debug_cpu_ptr == ctx;
    ctx->gpr[29] = 0x801FFF00;
    ctx->pc = 0;
}

// Two emulated vblanks: headless, the host frame still runs at each.
uint64_t g_frames_seen = 0;
void guest_two_vblanks(CPUState* ctx)
{
    ++g_runs;
    gpu_vblank_tick();
    gpu_vblank_tick();
    g_frames_seen = s_frame_count;
    ctx->pc = 0;
}

// Asks for a stop the way a user does, then runs until the stop request arrives.
void guest_until_stopped(CPUState* ctx)
{
    ++g_runs;
    kill(getpid(), SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!host_stop_requested() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ctx->pc = 0x80001234;
}

// What the scripted guests saw, from nothing.
class LaunchSequence : public FreshLaunch {
protected:
    void SetUp() override
    {
        FreshLaunch::SetUp();
        parity_trace_reset_for_test();
        device_trace_reset_for_test();
        g_seen = CPUState{};
        g_debug_cpu_is_run = false;
        g_runs = 0;
        g_frames_seen = 0;
    }
};

// Interrupted the way `timeout -s INT` does it: the signal goes to the process and a moment later
// to its process group again, while the first one is still being answered.
void guest_interrupted_twice(CPUState* ctx)
{
    ++g_runs;
    gpu_write_gp1(0x03000000);  // display on: there is a last frame to write
    kill(getpid(), SIGINT);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!host_stop_requested() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(getpid(), SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the signal thread has taken it
    ctx->pc = 0x80001234;
}

// The display on, a save written to card 1, and then the card's folder replaced by a file, so
// that the card cannot be written back when the run ends.
fs::path g_card_dir;
void guest_saves_then_loses_its_card_folder(CPUState* ctx)
{
    ++g_runs;
    gpu_write_gp1(0x03000000);  // display on
    uint8_t sector[128] = {};
    sector[0] = 0x51;
    ASSERT_EQ(memcard_write_sector(0, 64, sector), 0);
    fs::rename(g_card_dir, g_card_dir.string() + ".gone");
    write_file(g_card_dir, "");
    ctx->pc = 0;
}

}  // namespace

TEST_F(LaunchSequence, BundledImageMissing)
{
    Launch l;
    l.run({"--headless"});
    EXPECT_EQ(l.rc, 1);
    EXPECT_EQ(l.err.rfind("kestravin: main() entered\n", 0), 0u) << l.err;
    std::string missing;
    EXPECT_TRUE(appear_in_order(l.err,
                                {"Bundled BIOS Missing: This build ships its own BIOS (OPENBIOS), but the bundled "
                                 "image is missing or does not match.",
                                 "kestravin: no BIOS selected; exiting.\n"},
                                &missing))
        << missing << "\n" << l.err;
    EXPECT_EQ(l.out.find("loading BIOS"), std::string::npos);
}

TEST_F(LaunchSequence, BootsTheOwnImageHeadless)
{
    Launch l;
    write_bytes(l.app / "bios/openbios.bin", kOwnBiosBytes);
    fake::scheduler = record_guest;
    l.run({"--headless", "--bios", "ignored.bin"});
    ASSERT_EQ(l.rc, 0) << l.err;

    const std::string bios = (l.app / "bios/openbios.bin").string();
    std::string missing;
    EXPECT_TRUE(appear_in_order(l.out,
                                {"kestravin runtime: loading BIOS from " + bios + "\n",
                                 "kestravin: headless frontend enabled\n",
                                 "kestravin: bios_backend=LLE (recompiled BIOS)  bios_boot=LLE (real intro)  "
                                 "image=OPENBIOS\n",
                                 "kestravin runtime: executing from PC=0xBFC00000\n",
                                 "kestravin: thread scheduler = ",
                                 "kestravin runtime: execution completed, PC=0x00000000\n",
                                 "kestravin runtime: [slice diag] "},
                                &missing))
        << missing << "\n" << l.out;
    EXPECT_EQ(l.err, "kestravin: main() entered\n");

    // The guest starts at the reset vector with BEV set, no pending load and the bus as memory.
    ASSERT_EQ(g_runs, 1);
    EXPECT_TRUE(g_debug_cpu_is_run);
    EXPECT_EQ(g_seen.pc, 0xBFC00000u);
    EXPECT_EQ(g_seen.cop0[12], 0x00400000u);
    EXPECT_EQ(g_seen.pending_load, 32);
    EXPECT_EQ(g_seen.gpr[29], 0u);
    EXPECT_EQ(g_seen.read_word, psx_read_word);
    EXPECT_EQ(g_seen.write_byte, psx_write_byte);
    EXPECT_EQ(psx_bios_active, &l.own.backend);
    ASSERT_NE(memory_get_bios_rom_ptr(), nullptr);
    EXPECT_EQ(std::memcmp(memory_get_bios_rom_ptr(), kOwnBiosBytes.data(), kOwnBiosBytes.size()), 0);

    const std::string trace = read_file(l.work / "psx_cps_exit_trace.json");
    EXPECT_NE(trace.find("\"final_sp\": \"0x801FFF00\""), std::string::npos) << trace;
}

TEST_F(LaunchSequence, HeadlessRegistersTheHostFrameForEveryVblank)
{
    Launch l;
    write_bytes(l.app / "bios/openbios.bin", kOwnBiosBytes);
    fake::scheduler = guest_two_vblanks;
    l.run({"--headless"});
    ASSERT_EQ(l.rc, 0) << l.err;
    EXPECT_NE(l.out.find("kestravin: headless frontend enabled\n"), std::string::npos) << l.out;
    EXPECT_EQ(g_frames_seen, 2u);
}

TEST_F(LaunchSequence, TerminationSignalEndsTheRunCleanly)
{
    Launch l;
    write_bytes(l.app / "bios/openbios.bin", kOwnBiosBytes);
    fake::scheduler = guest_until_stopped;
    l.run({"--headless"});
    EXPECT_EQ(l.rc, 0) << l.err;
    EXPECT_EQ(g_runs, 1);
    EXPECT_NE(l.err.find("kestravin: SIGTERM received; stopping.\n"), std::string::npos) << l.err;
    EXPECT_NE(l.out.find("kestravin runtime: execution completed, PC=0x80001234\n"), std::string::npos) << l.out;
    EXPECT_NE(read_file(l.work / "psx_cps_exit_trace.json").find("\"final_pc\": \"0x80001234\""), std::string::npos);
}

TEST_F(LaunchSequence, ASecondInterruptWithinASecondIsTheSameRequest)
{
    Launch l;
    write_bytes(l.app / "bios/openbios.bin", kOwnBiosBytes);
    fake::scheduler = guest_interrupted_twice;
    l.run({"--headless"});
    EXPECT_EQ(l.rc, 0) << l.err;
    EXPECT_EQ(g_runs, 1);
    EXPECT_EQ(l.err, "kestravin: main() entered\nkestravin: SIGINT received; stopping.\n");
    EXPECT_NE(read_file(l.work / "psx_cps_exit_trace.json").find("\"final_pc\": \"0x80001234\""), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(l.work / "kestravin_last_frame.png"));
    EXPECT_NE(l.out.find("kestravin: exit trace: " + (l.work / "psx_cps_exit_trace.json").string() +
                         "; last frame: " + (l.work / "kestravin_last_frame.png").string() + "\n"),
              std::string::npos)
        << l.out;
}

TEST_F(LaunchSequence, EarlyFailures)
{
    TempDir scratch;
    write_file(scratch / "file", "");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string blocked = (scratch / "file/cards").string();
    const Case cases[] = {
        {{"--headless", "--game", "/nowhere/game.toml"}, "kestravin: failed to load --game /nowhere/game.toml: "},
        {{"--headless", "--memcard-dir", blocked}, "kestravin: cannot create --memcard-dir " + blocked + ": "},
    };
    for (const Case& c : cases) {
        Launch l;
        l.run(c.args);
        EXPECT_EQ(l.rc, 1) << c.err;
        EXPECT_NE(l.err.find(c.err), std::string::npos) << l.err;
        EXPECT_EQ(l.out.find("loading BIOS"), std::string::npos);
    }
}

TEST_F(LaunchSequence, WritableStateDirectoryFromTheCommandLine)
{
    Launch l;
    write_bytes(l.app / "bios/openbios.bin", kOwnBiosBytes);
    l.run({"--headless", "--memcard-dir", "state/cards"});
    EXPECT_EQ(l.rc, 0) << l.err;
    // Relative to the program's directory, not the working one.
    EXPECT_TRUE(fs::is_directory(l.app / "state/cards"));
    EXPECT_NE(l.out.find("kestravin: CLI writable-state directory = " + (l.app / "state/cards").string() + "\n"),
              std::string::npos)
        << l.out;
}

TEST_F(LaunchSequence, NetplayIsRefused)
{
    Launch l;
    write_bytes(l.app / "bios/openbios.bin", kOwnBiosBytes);
    fake::scheduler = record_guest;
    l.run({"--headless", "--net-peer", "10.0.0.2:7777"});
    EXPECT_EQ(l.rc, 1);
    EXPECT_NE(l.err.find("kestravin: netplay refused — no verified disc TOC fingerprint (mount the supported .cue "
                         "dump)\n"),
              std::string::npos)
        << l.err;
    EXPECT_EQ(g_runs, 0);
}

// PSX_NETPLAY asks for netplay as the options do, and so ends the launch before the guest runs;
// "0" or an empty value leaves netplay off. One launch per process, as every launch test.
struct NetplayEnvCase {
    const char* name;
    const char* value;
    int rc;
};

void PrintTo(const NetplayEnvCase& c, std::ostream* os) { *os << "PSX_NETPLAY=\"" << c.value << "\""; }

class LaunchNetplayEnv : public LaunchSequence, public testing::WithParamInterface<NetplayEnvCase> {};

TEST_P(LaunchNetplayEnv, DecidesWhetherTheLaunchGoesOn)
{
    const NetplayEnvCase c = GetParam();
    Launch l;
    write_bytes(l.app / "bios/openbios.bin", kOwnBiosBytes);
    fake::scheduler = record_guest;
    setenv("PSX_NETPLAY", c.value, 1);
    l.run({"--headless"});
    unsetenv("PSX_NETPLAY");
    EXPECT_EQ(l.rc, c.rc) << l.err;
    EXPECT_EQ(g_runs, c.rc == 0 ? 1 : 0);
    EXPECT_EQ(l.err.find("kestravin: netplay refused") != std::string::npos, c.rc == 1) << l.err;
}

INSTANTIATE_TEST_SUITE_P(Values, LaunchNetplayEnv,
                         testing::Values(NetplayEnvCase{"Yes", "yes", 1}, NetplayEnvCase{"Zero", "0", 0},
                                         NetplayEnvCase{"Empty", "", 0}),
                         [](const testing::TestParamInfo<NetplayEnvCase>& info) { return info.param.name; });

// A game.toml that the runtime path search found (no --game given) and that cannot be loaded is
// named as the file it is, not as an option the user never typed.
TEST_F(LaunchSequence, FoundGameConfigThatFailsIsNamedWithoutTheOption)
{
    Launch l;
    write_bytes(l.app / "bios/openbios.bin", kOwnBiosBytes);
    write_file(l.work / "game.toml", "[game\nname = ");
    l.run({"--headless"});
    EXPECT_EQ(l.rc, 1);
    const std::string expected = "kestravin: failed to load " + (l.work / "game.toml").string() + ": ";
    EXPECT_NE(l.err.find(expected), std::string::npos) << l.err;
    EXPECT_EQ(l.err.find("--game"), std::string::npos) << l.err;
    EXPECT_EQ(l.out.find("loading BIOS"), std::string::npos);
}

// The trace switches: PSX_DEVTRACE arms the device-event trace alone, PSX_PARITY_TRACE both, each
// saying so in one line; a switch set to 0 arms nothing.
TEST_F(LaunchSequence, TraceSwitchesArmTheTracesTheyName)
{
    struct Case {
        const char* parity;
        const char* devtrace;
        bool parity_armed, device_armed;
    } cases[] = {{"0", nullptr, false, false},
                 {nullptr, "1", false, true},
                 {"1", nullptr, true, true},
                 {"0", "0", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.parity ? c.parity : "-") + "/" + (c.devtrace ? c.devtrace : "-"));
        parity_trace_reset_for_test();
        device_trace_reset_for_test();
        Launch l;
        write_bytes(l.app / "bios/openbios.bin", kOwnBiosBytes);
        fake::scheduler = record_guest;
        for (const auto& [name, value] : {std::pair{"PSX_PARITY_TRACE", c.parity}, std::pair{"PSX_DEVTRACE", c.devtrace}}) {
            if (value != nullptr) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        }
        l.run({"--headless"});
        ASSERT_EQ(l.rc, 0) << l.err;
        EXPECT_EQ(parity_trace_is_armed(), c.parity_armed);
        EXPECT_EQ(device_trace_is_armed(), c.device_armed);
        EXPECT_EQ(l.out.find("kestravin: parity trace ARMED tcb=0xA000E35C trigger=0x800CD3F8 (6 watch)\n") !=
                      std::string::npos,
                  c.parity_armed)
            << l.out;
        EXPECT_EQ(l.out.find("kestravin: device-event trace ARMED\n") != std::string::npos, c.device_armed) << l.out;
    }
}

// Files that cannot be written when the run ends are each named with what went wrong; the last
// frame's failure is not taken for a display that was off.
TEST_F(LaunchSequence, ExitFilesThatCannotBeWrittenAreNamed)
{
    Launch l;
    write_bytes(l.app / "bios/openbios.bin", kOwnBiosBytes);
    fs::create_directories(l.work / "psx_cps_exit_trace.json");
    fs::create_directories(l.work / "kestravin_last_frame.png");
    g_card_dir = l.dir / "cards";
    fake::scheduler = [](CPUState* ctx) {
        gpu_write_gp1(0x03000000);  // display on
        ctx->pc = 0;
    };
    l.run({"--headless", "--memcard-dir", g_card_dir.string()});
    EXPECT_EQ(l.rc, 0) << l.err;
    std::string missing;
    EXPECT_TRUE(appear_in_order(l.err,
                                {"kestravin: could not write the exit trace " +
                                     (l.work / "psx_cps_exit_trace.json").string() + ": Is a directory\n",
                                 "kestravin: could not write the last frame " +
                                     (l.work / "kestravin_last_frame.png").string() + ": Is a directory\n"},
                                &missing))
        << missing << "\n" << l.err;
    EXPECT_NE(l.out.find("kestravin: exit trace: (not written); last frame: (not written)\n"), std::string::npos)
        << l.out;
    EXPECT_EQ(l.out.find("display was off"), std::string::npos) << l.out;
}

// A save that never reached its card file is lost with the process: the run names the card at its
// end and ends with 1, so that a script notices.
TEST_F(LaunchSequence, CardThatCannotBeWrittenBackFailsTheRun)
{
    Launch l;
    write_bytes(l.app / "bios/openbios.bin", kOwnBiosBytes);
    g_card_dir = l.dir / "cards";
    fake::scheduler = guest_saves_then_loses_its_card_folder;
    l.run({"--headless", "--memcard-dir", g_card_dir.string()});
    EXPECT_EQ(l.rc, 1) << l.err;
    EXPECT_EQ(g_runs, 1);
    const std::string card = (g_card_dir / "card1.mcd").string();
    std::string missing;
    EXPECT_TRUE(appear_in_order(l.err,
                                {"kestravin: memory card 1: cannot save to " + card + " (Not a directory)",
                                 "kestravin: memory card 1 could not be saved to " + card +
                                     ": what was saved on it during this run is lost (the file keeps the card it "
                                     "had)\n"},
                                &missing))
        << missing << "\n" << l.err;
    EXPECT_EQ(l.err.find("memory card 2"), std::string::npos) << "card 2 had nothing to save\n" << l.err;
    // The run itself ended as usual, and the card file kept what it held.
    EXPECT_NE(l.out.find("kestravin runtime: execution completed, PC=0x00000000\n"), std::string::npos) << l.out;
    EXPECT_EQ(uint8_t(read_file(l.dir / "cards.gone/card1.mcd").at(64 * 128)), 0xFF);
}

// The mods folder beside the program: a selection that cannot be read leaves the launch without
// mods; one that cannot be resolved ends it before the BIOS loads.
TEST_F(LaunchSequence, ModsBesideTheProgram)
{
    struct Case {
        const char* state;
        int rc;
        std::string err;
        bool unavailable = false;
    };
    const Case cases[] = {
        {"format_version = 9\n", 0, "kestravin: mods unavailable: ", true},
        {"format_version = 2\n[[package]]\nid = \"other\"\nenabled = true\n", 1,
         "kestravin: cannot launch with selected mods: package does not target this game/image: other\n"},
        {"format_version = 2\n", 0, ""},
    };
    for (const Case& c : cases) {
        Launch l;
        write_bytes(l.app / "bios/openbios.bin", kOwnBiosBytes);
        write_file(l.app / "mods/state.toml", c.state);
        write_file(l.app / "mods/packages/other/1.0.0/manifest.toml",
                   "format_version = 5\nid = \"other\"\nversion = \"1.0.0\"\nname = \"Other\"\n"
                   "[[target]]\ngame_id = \"another-game\"\n");
        fake::scheduler = record_guest;
        l.run({"--headless"});
        EXPECT_EQ(l.rc, c.rc) << c.state << l.err;
        EXPECT_NE(l.err.find(c.err), std::string::npos) << l.err;
        EXPECT_EQ(l.out.find("loading BIOS") == std::string::npos, c.rc == 1) << l.out;
        EXPECT_EQ(l.err.find("mods unavailable") != std::string::npos, c.unavailable) << l.err;
    }
}
