// The whole machine from the reset vector with the bundled demo disc in the drive: our translated
// BIOS reads SYSTEM.CNF through the CD-ROM controller, loads the boot file and enters it; the
// demo reads its data file through the BIOS, takes root-counter interrupts through the kernel's
// events and returns, which ends the guest. The demo is compiled in as the game, so it runs
// natively, unless the disc's executable differs from what was compiled: then the changed code
// runs through the interpreter, with the same results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "cdrom/crc32.h"
#include "frontend/text_guard_arm.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/timers.h"
#include "runtime/recompiled/bios_hle.h"
#include "runtime/recompiled/fntrace.h"
#include "runtime/recompiled/psx_bios_registry.h"
#include "tests/config/config_test_util.h"
#include "tests/support/elf_symbols.h"
#include "tests/tools/demo/changed_demo_disc.h"

namespace {

using config_test::TempDir;
namespace fs = std::filesystem;

constexpr uint32_t kRecords = 300;
constexpr uint32_t kRecordBytes = 28;
constexpr uint32_t kPassed = 0x600D;
constexpr uint32_t kMagic = 0x4F4D444B;  // "KDMO"
// Guest time at the end of each run. Speed work on the runtime must leave them exactly as they
// are; only a deliberate change of the timing model or of the BIOS moves them. (The interpreted run boots with
// the BIOS's own event calls and runs changed code, so its time is its own.)
constexpr uint64_t kNativeRunCycles = 14824302;
constexpr uint64_t kInterpretedRunCycles = 14825392;

struct DemoResults {
    uint32_t magic, file_bytes, records_ok, file_crc, waits, handler_ok, closed, status;
};

// The launch code's start-up, reduced to what the guest needs, with `disc` in the drive; runs the
// guest until it ends. `hle`: the BIOS's event calls and shell as the launch plans them for the
// bundled game (taken over natively), else all of the translated BIOS's own.
void boot(const std::string& disc, CPUState* ctx, bool hle)
{
    psx_cycles_reset_for_boot();
    memory_init(KESTRAVIN_BIOS_IMAGE);
    dma_init();
    timers_init();
    interrupts_init();
    psx_event_step_conservative_env_init();
    cdrom_init(disc.c_str());
    ASSERT_EQ(cdrom_has_disc(), 1);
    ASSERT_NE(psx_bios_bundled(), nullptr);
    ASSERT_EQ(psx_bios_activate(psx_bios_bundled()), 1);
    psx_bios_hle_configure(hle ? 1 : 0, hle ? 1 : 0);
    const std::vector<uint8_t> exe = read_binary(DEMO_EXE);
    arm_text_image_guard("", read_le32(exe, 0x18), disc);
    fntrace_set_game_range(read_le32(exe, 0x10));

    psx_cpu_state_init(ctx);
    ctx->pc = PSX_RESET_VECTOR;
    ctx->cop0[PSX_COP0_SR] = PSX_SR_AT_RESET;
    memory_set_sr_ptr(&ctx->cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&ctx->cop0[PSX_COP0_CAUSE]);
    psx_scheduler_run(ctx);
}

DemoResults results()
{
    const uint32_t at = elf_file_symbol(DEMO_ELF, "demo_results");
    EXPECT_NE(at, 0u);
    DemoResults r{};
    uint32_t* words = &r.magic;
    for (uint32_t i = 0; i < sizeof r / 4; ++i) {
        words[i] = psx_read_word(at + 4 * i);
    }
    return r;
}

void expect_demo_passed(const CPUState& ctx)
{
    const std::vector<uint8_t> data = read_binary(DEMO_DATA);
    ASSERT_EQ(data.size(), kRecords * kRecordBytes);
    const DemoResults r = results();
    EXPECT_EQ(r.magic, kMagic) << "the demo got to its end";
    EXPECT_EQ(r.file_bytes, data.size());
    EXPECT_EQ(r.records_ok, kRecords);
    EXPECT_EQ(r.file_crc, crc32_compute(data.data(), data.size())) << "the demo read the file's exact bytes";
    EXPECT_EQ(r.waits, 8u) << "WaitEvent returned for every root-counter event waited for";
    EXPECT_EQ(r.handler_ok, 1u) << "the handler event ran for each of them";
    EXPECT_EQ(r.closed, 3u);
    EXPECT_EQ(r.status, kPassed);
    // main returned its status into the BIOS's exit routine, which ended the guest.
    EXPECT_EQ(ctx.gpr[2], kPassed);
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(fntrace_is_game_started(), 1u);
}

TEST(DemoDisc, BootsFromTheDiscAndRunsNatively)
{
    CPUState ctx;
    boot(DEMO_DISC, &ctx, true);
    expect_demo_passed(ctx);
    EXPECT_EQ(g_dirty_ram_insns_run, 0u) << "BIOS and demo ran as compiled code, nothing interpreted";
    EXPECT_EQ(psx_get_cycle_count(), kNativeRunCycles) << "a change of guest timing shows here first";
}

// A CHD of the same disc is the same disc to the machine: same data, same guest time.
TEST(DemoDisc, BootsFromACHDOfTheDiscWithTheSameResults)
{
    CPUState ctx;
    boot(DEMO_CHD, &ctx, true);
    expect_demo_passed(ctx);
    EXPECT_EQ(psx_get_cycle_count(), kNativeRunCycles);
}

TEST(DemoDisc, ChangedExecutableRunsThroughTheInterpreterWithTheSameResults)
{
    TempDir dir;
    const fs::path disc = dir / "changed.cue";
    std::string error;
    ASSERT_GT(demo_test::write_changed_demo_disc({DEMO_EXE, DEMO_ELF, DEMO_DATA, DEMO_BOOT}, disc, error), 10u)
        << error;

    CPUState ctx;
    boot(disc.string(), &ctx, false);
    expect_demo_passed(ctx);
    EXPECT_GT(g_dirty_ram_insns_run, 1000u) << "the changed code ran through the interpreter";
    EXPECT_EQ(psx_get_cycle_count(), kInterpretedRunCycles);
}

}  // namespace
