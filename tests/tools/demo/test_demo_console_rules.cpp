// Our BIOS and demo held to the console's rules, not only the model's: with the demo interpreted,
// no GTE instruction runs while SR.CU2 is clear and no store reaches the isolated cache outside
// the flush modes (the guest-rule check); the MDEC's output DMA is started before its input
// completes; and the boot waits for the drive's disc to spin up, and takes the drive for empty
// only after that wait.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "gpu/gpu.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/recompiled/fntrace.h"
#include "tests/config/config_test_util.h"
#include "tests/tools/demo/changed_demo_disc.h"
#include "tests/tools/demo/demo_machine.h"

namespace {

using config_test::TempDir;
namespace fs = std::filesystem;

// ---- the guest-rule check ----

struct RuleBreaches {
    uint64_t cop2_without_cu2 = 0, isolated_stores = 0;
    uint32_t first_cop2_pc = 0, first_store_address = 0;
};
RuleBreaches s_rule_breaches;

void count_rule_breach(GuestRuleBreach breach, uint32_t detail)
{
    RuleBreaches& b = s_rule_breaches;
    if (breach == GuestRuleBreach::Cop2WithoutCu2) {
        b.first_cop2_pc = b.cop2_without_cu2++ == 0 ? detail : b.first_cop2_pc;
    } else {
        b.first_store_address = b.isolated_stores++ == 0 ? detail : b.first_store_address;
    }
}

void arm_rule_check(CPUState*)
{
    s_rule_breaches = {};
    g_guest_rule_hook = count_rule_breach;
}

// The changed executable sends every instruction of the demo through the interpreter, GTE
// instructions included; the BIOS flushes the cache before it enters the kernel, the shell and
// the demo.
TEST(ConsoleRules, NeitherTheBiosNorTheInterpretedDemoBreaksAGuestRule)
{
    TempDir dir;
    const fs::path disc = dir / "changed.cue";
    std::string error;
    ASSERT_GT(demo_test::write_changed_demo_disc(demo_test::built_demo_files(), disc, error), 10u) << error;

    CPUState ctx;
    demo_boot(disc.string(), &ctx, false, arm_rule_check);
    g_guest_rule_hook = nullptr;
    expect_demo_passed(ctx);
    EXPECT_GT(g_dirty_ram_insns_run, 1000u) << "the demo ran through the interpreter";
    EXPECT_EQ(s_rule_breaches.cop2_without_cu2, 0u)
        << "GTE instructions while SR.CU2 was clear, the first at 0x" << std::hex << s_rule_breaches.first_cop2_pc;
    EXPECT_EQ(s_rule_breaches.isolated_stores, 0u)
        << "stores into the isolated cache outside invalidate and tag-test mode, the first to 0x" << std::hex
        << s_rule_breaches.first_store_address;
}

// ---- the MDEC's DMA channels ----

std::string s_mdec_dma;  // "<channel><S or C> " per start and completion of channels 0 and 1
uint64_t s_dma_trace_seen = 0;

void take_mdec_dma()
{
    static std::vector<DmaTraceEntry> ring(DMA_TRACE_CAPACITY);
    const uint64_t total = dma_debug_get_trace(ring.data());
    const uint64_t oldest = total > DMA_TRACE_CAPACITY ? total - DMA_TRACE_CAPACITY : 0;
    EXPECT_GE(s_dma_trace_seen, oldest) << "trace entries were lost between two vblanks";
    for (uint64_t seq = std::max(s_dma_trace_seen, oldest); seq < total; ++seq) {
        const DmaTraceEntry& e = ring[seq & (DMA_TRACE_CAPACITY - 1)];
        if ((e.ch == 0 || e.ch == 1) && (e.kind == DMA_TRACE_START || e.kind == DMA_TRACE_COMPLETE)) {
            s_mdec_dma += std::to_string(e.ch) + (e.kind == DMA_TRACE_START ? "S " : "C ");
        }
    }
    s_dma_trace_seen = total;
}

void watch_mdec_dma(CPUState*)
{
    s_mdec_dma.clear();
    s_dma_trace_seen = 0;
    dma_debug_clear_trace();
    gpu_set_vblank_callback(take_mdec_dma);
}

// The console's MDEC stops taking input while its small output FIFO is not read: the demo starts
// the output channel first, for its 15-bit picture and for the 24-bit one, and both decodes still
// give the picture it checks.
TEST(ConsoleRules, MdecOutputDmaStartsBeforeTheInputCompletes)
{
    CPUState ctx;
    demo_boot(DEMO_DISC, &ctx, true, watch_mdec_dma);
    take_mdec_dma();
    gpu_set_vblank_callback(nullptr);
    expect_demo_passed(ctx);
    EXPECT_EQ(s_mdec_dma, "1S 0S 0C 1C 1S 0S 0C 1C ");
}

// ---- the drive's spin-up at boot ----

constexpr uint8_t kGetId = 0x1A;
constexpr uint8_t kReadN = 0x06;
constexpr uint64_t kTwoSeconds = 67737600;  // how long the drive keeps its lid open after a reinsert
constexpr uint64_t kSpinUpWait = 500 * 338688;  // the BIOS's wait: 500 periods of 10 ms

// Cycles at which the boot sent GetID: those before the first ReadN.
std::vector<uint64_t> boot_getids()
{
    const CdromCommandRecord* ring = nullptr;
    const uint64_t total = cdrom_debug_get_command_history(&ring);
    EXPECT_LE(total, CDROM_COMMAND_HISTORY_CAPACITY);
    std::vector<uint64_t> cycles;
    for (uint64_t i = 0; ring != nullptr && i < total; ++i) {
        const CdromCommandRecord& r = ring[i % CDROM_COMMAND_HISTORY_CAPACITY];
        if (r.kind != CDROM_TRACE_COMMAND) {
            continue;
        }
        if (r.cmd == kReadN) {
            break;
        }
        if (r.cmd == kGetId) {
            cycles.push_back(r.cycle);
        }
    }
    return cycles;
}

uint64_t s_lid_opened_at = 0;

// A BIOS that gives up on the drive idles in its shell, with the vblank unmasked before any
// program started: the run is stopped there rather than left to idle.
void stop_in_the_shell()
{
    if ((i_mask & 1) != 0 && fntrace_is_game_started() == 0) {
        psx_request_return_to_lobby();
    }
}

void open_lid_at_power_on(CPUState*)
{
    s_lid_opened_at = psx_get_cycle_count();
    debug_force_cd_reinsert();
    gpu_set_vblank_callback(stop_in_the_shell);
}

// The drive answers GetID with an error for its first two seconds (its lid is open, then closes
// on the disc): the BIOS asks again until the disc is there and boots it.
TEST(DriveSpinUp, TheBiosBootsADiscThatComesUpLate)
{
    CPUState ctx;
    demo_boot(DEMO_DISC, &ctx, true, open_lid_at_power_on);
    gpu_set_vblank_callback(nullptr);
    ASSERT_FALSE(psx_return_to_lobby_requested()) << "the BIOS gave up on the drive";
    expect_demo_passed(ctx);
    const std::vector<uint64_t> getids = boot_getids();
    ASSERT_GE(getids.size(), 100u) << "asked again every 10 ms for two seconds";
    const uint64_t closed = s_lid_opened_at + kTwoSeconds;
    EXPECT_LT(getids[getids.size() - 2], closed) << "every GetID but the last came while there was no disc";
    EXPECT_GE(getids.back(), closed);
    EXPECT_LT(getids.back(), closed + 338688 + 200000) << "the first GetID after the lid closed named the disc";
}

uint64_t s_gave_up_at = 0;

// The BIOS has given up on the drive once its shell idles with the vblank unmasked.
void stop_once_in_the_shell()
{
    if ((i_mask & 1) != 0) {
        s_gave_up_at = psx_get_cycle_count();
        psx_request_return_to_lobby();
    }
}

void watch_for_the_shell(CPUState*)
{
    s_gave_up_at = 0;
    gpu_set_vblank_callback(stop_once_in_the_shell);
}

// Without a disc the drive answers every GetID with an error: the BIOS keeps asking for its whole
// wait, several seconds of guest time, and only then stays in its shell.
TEST(DriveSpinUp, WithoutADiscTheBiosGivesUpOnlyAfterItsWait)
{
    // The run ends by a long jump out of the guest: in a child process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CPUState ctx;
        demo_boot("", &ctx, true, watch_for_the_shell);
        gpu_set_vblank_callback(nullptr);
        EXPECT_TRUE(psx_return_to_lobby_requested()) << "stopped in the shell, not ended";
        const std::vector<uint64_t> getids = boot_getids();
        EXPECT_GE(getids.size(), 450u);
        if (!getids.empty()) {
            EXPECT_GE(getids.back() - getids.front(), kSpinUpWait - 338688);
            EXPECT_GE(s_gave_up_at, getids.front() + kSpinUpWait);
            EXPECT_LT(s_gave_up_at, getids.front() + kSpinUpWait + kTwoSeconds / 4) << "the wait is bounded";
        }
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
