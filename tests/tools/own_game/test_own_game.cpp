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
#include "tests/support/changed_code.h"
#include "tests/support/elf_symbols.h"
#include "tests/support/temp_files.h"
#include "tests/tools/own_game/own_game_results.h"
#include "tools/mkdisc/disc_image.h"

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

// The program the build placed beside its game.toml, run headless from `dir` with `args`: its
// standard output and error together; `status` gets what pclose reports.
std::string run_built_program(const fs::path& dir, const std::string& args, int& status)
{
    const std::string command = "cd '" + dir.string() + "' && '" OWN_PROGRAM "' --headless --memcard-dir '" +
                                (dir / "cards").string() + "' " + args + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        status = -1;
        return {};
    }
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) {
        out.append(buf, n);
    }
    status = pclose(p);
    return out;
}

// The README's steps: the program found its game.toml beside it, the disc that file names, and the
// BIOS; run headless from an empty folder, it ends when the game does.
TEST(OwnGame, TheBuiltProgramRunsTheGameHeadless)
{
    test_support::TempDir dir;
    int status = -1;
    const std::string out = run_built_program(dir.path(), "", status);
    EXPECT_EQ(status, 0) << out;
    const std::string beside = (fs::path(OWN_PROGRAM).parent_path() / "game.toml").string();
    EXPECT_NE(out.find("loaded game config " + beside), std::string::npos) << out;
    EXPECT_NE(out.find("execution completed"), std::string::npos) << out;
    EXPECT_EQ(out.find("differs from the compiled game"), std::string::npos) << out;
}

// In the README's layout the executable lies beside game.toml, and the disc may hold another one (a
// later version, a patched one): the disc's is the one that runs, so the run says that it differs
// from the compiled game, and its changed code runs through the interpreter to the game's end.
TEST(OwnGame, ADiscWithAnotherExecutableIsToldApart)
{
    test_support::TempDir dir;
    std::vector<uint8_t> exe = read_binary(OWN_EXE);
    const uint32_t changed = change_nops_in_text(exe, read_binary(OWN_ELF));
    ASSERT_GT(changed, 0u);
    mkdisc::DiscSpec spec;
    spec.volume.volume_id = "KESTRAVIN_OWN";
    const std::string boot = fs::path(OWN_EXE_BESIDE_TOML).filename().string();
    const std::string cnf = mkdisc::system_cnf_text(boot);
    spec.volume.files = {{boot, exe}, {"SYSTEM.CNF", std::vector<uint8_t>(cnf.begin(), cnf.end())}};
    const fs::path disc = dir.path() / "changed.cue";
    std::string error;
    ASSERT_TRUE(mkdisc::write_disc(spec, disc, error)) << error;
    ASSERT_TRUE(fs::exists(OWN_EXE_BESIDE_TOML)) << "the executable lies beside game.toml, as the README lays it out";

    int status = -1;
    const std::string out = run_built_program(dir.path(), "--disc '" + disc.string() + "'", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(", disc " + boot + ")\n"), std::string::npos) << out;
    EXPECT_NE(out.find("kestravin: WARNING: the game executable differs from the compiled game in " +
                       std::to_string(changed) + " byte(s) — that code runs through the interpreter\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("execution completed"), std::string::npos) << out;
}

}  // namespace
