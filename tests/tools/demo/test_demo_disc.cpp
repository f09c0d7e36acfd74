// The whole machine from the reset vector with the bundled demo disc in the drive: our translated
// BIOS reads SYSTEM.CNF through the CD-ROM controller, loads the boot file and enters it; the
// demo reads its data file through the BIOS, takes root-counter interrupts through the kernel's
// events, shows its scene for the frames its settings file asks for and returns, which ends the
// guest. The demo is compiled in as the game, so it runs
// natively, unless the disc's executable differs from what was compiled: then the changed code
// runs through the interpreter, with the same results.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "cdrom/iso_reader.h"
#include "gpu/gpu.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "tests/support/temp_files.h"
#include "tests/config/config_test_util.h"
#include "tests/tools/demo/changed_demo_disc.h"
#include "tests/tools/demo/demo_machine.h"

namespace {

using config_test::TempDir;
namespace fs = std::filesystem;

// Guest time at the end of each run (the disc with the short scene). Speed work on the runtime must leave them exactly as they
// are; only a deliberate change of the timing model, of the BIOS or of the demo moves them. (The interpreted run boots with
// the BIOS's own event calls and runs changed code, so its time is its own.)
constexpr uint64_t kNativeRunCycles = 79596239;
constexpr uint64_t kInterpretedRunCycles = 79596331;

TEST(DemoDisc, BootsFromTheDiscAndRunsNatively)
{
    CPUState ctx;
    demo_boot(DEMO_DISC, &ctx, true);
    expect_demo_passed(ctx);
    // Its overlay, read from the disc at run time, has no compiled code here (the program's overlay
    // pipeline is not set up): one interpreted dispatch for each of its calls, nothing else.
    EXPECT_EQ(g_dirty_window_dispatches, demo_results().overlay_calls) << "BIOS and demo ran as compiled code";
    EXPECT_GT(g_dirty_ram_insns_run, 0u);
    EXPECT_EQ(psx_get_cycle_count(), kNativeRunCycles) << "a change of guest timing shows here first";
}

// What a finished run leaves: guest time, the CPU's machine state, RAM and VRAM.
std::vector<uint8_t> finished_machine(const CPUState& ctx)
{
    std::vector<uint8_t> out(8 + PSX_CPU_MACHINE_STATE_BYTES);
    const uint64_t cycles = psx_get_cycle_count();
    std::memcpy(out.data(), &cycles, 8);
    std::memcpy(out.data() + 8, &ctx, PSX_CPU_MACHINE_STATE_BYTES);
    const uint8_t* ram = memory_get_ram_ptr();
    out.insert(out.end(), ram, ram + PSX_RAM_BYTES);
    const auto* vram = reinterpret_cast<const uint8_t*>(gpu_get_vram());
    out.insert(out.end(), vram, vram + gpu_get_vram_bytes());
    return out;
}

// The kernel's event waits and the vblank waits are pure polling loops, fast-forwarded by default:
// the run without that ends in exactly the same machine at exactly the same cycle.
TEST(DemoDisc, FastForwardedPollingLoopsLeaveTheRunAsItWas)
{
    TempDir dir;
    const fs::path plain_file = dir / "plain.bin";
    // Each run boots a machine that has never run: the plain one in a child process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        g_poll_skip_enabled = 0;
        CPUState ctx;
        demo_boot(DEMO_DISC, &ctx, true);
        expect_demo_passed(ctx);
        if (g_poll_skip_count != 0) {
            ADD_FAILURE() << "the switch turns the fast-forward off";
        }
        test_support::write_bytes(plain_file, finished_machine(ctx));
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the plain run";

    CPUState ctx;
    demo_boot(DEMO_DISC, &ctx, true);
    expect_demo_passed(ctx);
    EXPECT_GT(g_poll_skip_count, 100u) << "the waits were fast-forwarded";
    EXPECT_GT(g_poll_skip_passes, 100000u);
    std::printf("polling loops: %llu fast-forwards stood for %llu passes, %llu of %llu guest cycles\n",
                static_cast<unsigned long long>(g_poll_skip_count), static_cast<unsigned long long>(g_poll_skip_passes),
                static_cast<unsigned long long>(g_poll_skip_cycles),
                static_cast<unsigned long long>(psx_get_cycle_count()));
    const std::vector<uint8_t> plain = test_support::read_bytes(plain_file);
    const std::vector<uint8_t> skipped = finished_machine(ctx);
    ASSERT_EQ(plain.size(), skipped.size());
    EXPECT_EQ(std::memcmp(plain.data(), skipped.data(), 8), 0) << "the same guest time";
    EXPECT_EQ(std::memcmp(plain.data() + 8, skipped.data() + 8, PSX_CPU_MACHINE_STATE_BYTES), 0) << "registers";
    EXPECT_TRUE(plain == skipped) << "RAM and VRAM";
    EXPECT_EQ(psx_get_cycle_count(), kNativeRunCycles);
}

// A CHD of the same disc is the same disc to the machine: same data, same guest time.
TEST(DemoDisc, BootsFromACHDOfTheDiscWithTheSameResults)
{
    CPUState ctx;
    demo_boot(DEMO_CHD, &ctx, true);
    expect_demo_passed(ctx);
    EXPECT_EQ(psx_get_cycle_count(), kNativeRunCycles);
}

TEST(DemoDisc, ChangedExecutableRunsThroughTheInterpreterWithTheSameResults)
{
    TempDir dir;
    const fs::path disc = dir / "changed.cue";
    std::string error;
    ASSERT_GT(demo_test::write_changed_demo_disc(demo_test::built_demo_files(), disc, error), 10u)
        << error;

    CPUState ctx;
    demo_boot(disc.string(), &ctx, false);
    expect_demo_passed(ctx);
    EXPECT_GT(g_dirty_ram_insns_run, 1000u) << "the changed code ran through the interpreter";
    EXPECT_EQ(psx_get_cycle_count(), kInterpretedRunCycles);
}

// The demo's data file read again with a warm route for it: the same bytes in less guest time.
// The route is what a game's configuration would give: the Setloc just before the file's first
// one arms it, and the file's own Setlocs follow.
struct FileRead {
    std::vector<int32_t> setlocs;  // executed Setloc targets, in order
    std::vector<uint64_t> cycles;  // the cycle each command ran
    std::vector<uint8_t> cmds;
};

FileRead command_log()
{
    const CdromCommandRecord* ring = nullptr;
    const uint64_t total = cdrom_debug_get_command_history(&ring);
    FileRead log;
    const uint64_t first = total > CDROM_COMMAND_HISTORY_CAPACITY ? total - CDROM_COMMAND_HISTORY_CAPACITY : 0;
    for (uint64_t i = first; ring != nullptr && i < total; ++i) {
        const CdromCommandRecord& r = ring[i % CDROM_COMMAND_HISTORY_CAPACITY];
        if (r.kind != CDROM_TRACE_COMMAND) {
            continue;
        }
        const auto bcd = [](uint8_t b) { return (b >> 4) * 10 + (b & 15); };
        log.cmds.push_back(r.cmd);
        log.cycles.push_back(r.cycle);
        log.setlocs.push_back(r.cmd == 0x02 ? bcd(r.params[0]) * 4500 + bcd(r.params[1]) * 75 + bcd(r.params[2]) - 150
                                            : -1);
    }
    return log;
}

// Guest cycles from the Setloc to the file's first sector to the Pause that ends its last read.
uint64_t file_read_cycles(const FileRead& log, int32_t first, int32_t last)
{
    size_t begin = log.cmds.size(), end = 0;
    for (size_t i = 0; i < log.cmds.size(); ++i) {
        if (log.setlocs[i] == first && begin == log.cmds.size()) {
            begin = i;
        }
        if (log.setlocs[i] >= first && log.setlocs[i] <= last) {
            end = i;
        }
    }
    while (end < log.cmds.size() && log.cmds[end] != 0x09) {
        ++end;
    }
    EXPECT_LT(begin, log.cmds.size());
    EXPECT_LT(end, log.cmds.size());
    return begin < end && end < log.cmds.size() ? log.cycles[end] - log.cycles[begin] : 0;
}

int32_t s_route_arm = -1;
std::vector<uint32_t> s_route;

TEST(DemoDisc, AWarmRouteReadsTheDataFileFasterWithTheSameBytes)
{
    PS1::ISOReader iso;
    ASSERT_TRUE(iso.Open(DEMO_DISC));
    PS1::ISOFileEntry file;
    ASSERT_TRUE(iso.FindFile("DATA/RECORDS.DAT", file));
    const int32_t first = static_cast<int32_t>(file.lba);
    const int32_t last = first + static_cast<int32_t>((file.size + 2047) / 2048) - 1;

    CPUState ctx;
    demo_boot(DEMO_DISC, &ctx, true);
    expect_demo_passed(ctx);
    const uint64_t plain_run = psx_get_cycle_count();
    EXPECT_EQ(plain_run, kNativeRunCycles) << "without a route the demo keeps its timing";
    const FileRead plain = command_log();
    const uint64_t plain_read = file_read_cycles(plain, first, last);
    for (size_t i = 0; i < plain.setlocs.size(); ++i) {
        if (plain.setlocs[i] == first && s_route.empty()) {
            for (size_t k = i; k-- > 0 && s_route_arm < 0;) {
                s_route_arm = plain.setlocs[k];  // the Setloc before it; -1 marks other commands
            }
        }
        if (plain.setlocs[i] >= first && plain.setlocs[i] <= last) {
            s_route.push_back(static_cast<uint32_t>(plain.setlocs[i]));
        }
    }
    ASSERT_GE(s_route_arm, 0);
    ASSERT_FALSE(s_route.empty());

    demo_boot(DEMO_DISC, &ctx, true, [](CPUState*) {
        cdrom_register_warm_route(s_route_arm, s_route.data(), static_cast<uint32_t>(s_route.size()), 64);
    });
    expect_demo_passed(ctx);  // the same bytes: the file's CRC-32 and every record
    const uint64_t warm_run = psx_get_cycle_count();
    const uint64_t warm_read = file_read_cycles(command_log(), first, last);
    char json[512];
    cdrom_warm_route_stats_json(json, sizeof(json));
    // Matched once; the arm's other Setlocs during boot and the reads after the file only count
    // mismatches. Every sector of the file came through the route.
    EXPECT_NE(std::string(json).find("\"matches\":1,"), std::string::npos) << json;
    EXPECT_NE(std::string(json).find("\"sectors\":" + std::to_string(last - first + 1) + ","), std::string::npos)
        << json;
    EXPECT_LT(warm_read, plain_read);
    EXPECT_LT(warm_run, plain_run);
    std::printf("data file read: %llu guest cycles at disc speed, %llu with a warm route of %zu Setlocs at 64 "
                "sectors a frame (whole run %llu -> %llu)\n",
                static_cast<unsigned long long>(plain_read), static_cast<unsigned long long>(warm_read),
                s_route.size(), static_cast<unsigned long long>(plain_run), static_cast<unsigned long long>(warm_run));
}

}  // namespace
