// The whole machine from the reset vector with the bundled demo disc in the drive: our translated
// BIOS reads SYSTEM.CNF through the CD-ROM controller, loads the boot file and enters it; the
// demo reads its data file through the BIOS, takes root-counter interrupts through the kernel's
// events, shows its scene for the frames its settings file asks for and returns, which ends the
// guest. The demo is compiled in as the game, so it runs
// natively, unless the disc's executable differs from what was compiled: then the changed code
// runs through the interpreter, with the same results.
#include <gtest/gtest.h>

#include <string>

#include "interp/dirty_ram_interp.h"
#include "runtime/core/psx_cycles.h"
#include "tests/config/config_test_util.h"
#include "tests/tools/demo/changed_demo_disc.h"
#include "tests/tools/demo/demo_machine.h"

namespace {

using config_test::TempDir;
namespace fs = std::filesystem;

// Guest time at the end of each run (the disc with the short scene). Speed work on the runtime must leave them exactly as they
// are; only a deliberate change of the timing model or of the BIOS moves them. (The interpreted run boots with
// the BIOS's own event calls and runs changed code, so its time is its own.)
constexpr uint64_t kNativeRunCycles = 69435217;
constexpr uint64_t kInterpretedRunCycles = 69435348;

TEST(DemoDisc, BootsFromTheDiscAndRunsNatively)
{
    CPUState ctx;
    demo_boot(DEMO_DISC, &ctx, true);
    expect_demo_passed(ctx);
    EXPECT_EQ(g_dirty_ram_insns_run, 0u) << "BIOS and demo ran as compiled code, nothing interpreted";
    EXPECT_EQ(psx_get_cycle_count(), kNativeRunCycles) << "a change of guest timing shows here first";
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

}  // namespace
