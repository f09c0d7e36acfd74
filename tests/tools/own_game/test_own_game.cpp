// A second program of ours built in as a game of its own, as the README's own-game section builds
// a user's game: booted from its disc by our translated BIOS, it runs to its end as compiled code;
// and the program the build placed beside its game.toml runs it headless to the same end.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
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
#include "tests/support/elf_symbols.h"
#include "tests/support/temp_files.h"
#include "tests/tools/own_game/own_game_results.h"

namespace {

namespace fs = std::filesystem;

// The launch's start-up as far as this program needs it, with its disc in the drive.
void boot(CPUState* ctx)
{
    psx_cycles_reset_for_boot();
    memory_init(KESTRAVIN_BIOS_IMAGE);
    dma_init();
    timers_init();
    interrupts_init();
    psx_event_step_conservative_env_init();
    cdrom_init(OWN_DISC);
    ASSERT_EQ(cdrom_has_disc(), 1);
    ASSERT_EQ(psx_bios_activate(psx_bios_bundled()), 1);
    psx_bios_hle_configure(1, 1);
    const std::vector<uint8_t> exe = read_binary(OWN_EXE);
    arm_text_image_guard("", read_le32(exe, 0x18), OWN_DISC);
    fntrace_set_game_range(read_le32(exe, 0x10));
    psx_cpu_state_init(ctx);
    ctx->pc = PSX_RESET_VECTOR;
    ctx->cop0[PSX_COP0_SR] = PSX_SR_AT_RESET;
    memory_set_sr_ptr(&ctx->cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&ctx->cop0[PSX_COP0_CAUSE]);
    psx_scheduler_run(ctx);
}

TEST(OwnGame, RunsFromItsDiscToItsEndAsCompiledCode)
{
    CPUState ctx;
    boot(&ctx);
    const uint32_t at = elf_file_symbol(OWN_ELF, "own_results");
    ASSERT_NE(at, 0u);
    own_game::Results r{};
    uint32_t* words = &r.magic;
    for (uint32_t i = 0; i < sizeof r / 4; ++i) {
        words[i] = psx_read_word(at + 4 * i);
    }
    const own_game::Results want = own_game::expected_results();
    EXPECT_EQ(r.magic, want.magic) << "the program got to its end";
    EXPECT_EQ(r.crc, want.crc);
    EXPECT_EQ(r.sum, want.sum) << "every function of the pointer table ran";
    EXPECT_EQ(r.ordered, 1u);
    EXPECT_EQ(r.status, 0x600Du);
    EXPECT_EQ(ctx.gpr[2], 0x600Du);
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(g_dirty_ram_insns_run, 0u) << "BIOS and game ran as compiled code, nothing interpreted";
}

// The README's steps: the program found its game.toml beside it, the disc that file names, and the
// BIOS; run headless from an empty folder, it ends when the game does.
TEST(OwnGame, TheBuiltProgramRunsTheGameHeadless)
{
    test_support::TempDir dir;
    const std::string command = "cd '" + dir.path().string() + "' && '" OWN_PROGRAM "' --headless --memcard-dir '" +
                                (dir.path() / "cards").string() + "' 2>&1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) {
        out.append(buf, n);
    }
    const int status = pclose(p);
    EXPECT_EQ(status, 0) << out;
    const std::string beside = (fs::path(OWN_PROGRAM).parent_path() / "game.toml").string();
    EXPECT_NE(out.find("loaded game config " + beside), std::string::npos) << out;
    EXPECT_NE(out.find("execution completed"), std::string::npos) << out;
    EXPECT_EQ(out.find("differs from the compiled game"), std::string::npos) << out;
}

}  // namespace
