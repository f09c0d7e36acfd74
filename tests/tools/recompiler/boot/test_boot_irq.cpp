// The whole machine from the reset vector: our translated BIOS boots, loads a staged program that
// was translated too, and the program takes root-counter and vblank interrupts through the BIOS's
// handler, all natively, with the runtime's exception delivery, scheduler and game-text route.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_irq/boot_irq_decls.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/dma.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/text_guard.h"
#include "runtime/core/timers.h"
#include "runtime/recompiled/fntrace.h"
#include "runtime/recompiled/psx_bios_registry.h"
#include "tests/support/elf_symbols.h"

extern IrqContextEntry g_irqctx_ring[PSX_IRQCTX_RING_SIZE];

namespace {

constexpr uint32_t kStaging = 0xF800;  // physical; where the BIOS looks for a program
constexpr uint32_t kPeriod = 0x8000;   // the program's root counter 0 period, in cycles
constexpr uint32_t kTicks = 6;

uint32_t elf_symbol(const std::string& symbol) { return elf_file_symbol(STAGED_ELF, symbol); }

// The launch code's start-up, reduced to what the guest needs here.
std::vector<uint8_t> s_text;
void start_machine(CPUState* ctx, const std::vector<uint8_t>& exe)
{
    psx_cycles_reset_for_boot();
    memory_init(KESTRAVIN_BIOS_IMAGE);
    dma_init();
    timers_init();
    interrupts_init();
    psx_event_step_conservative_env_init();
    ASSERT_NE(psx_bios_bundled(), nullptr);
    ASSERT_EQ(psx_bios_activate(psx_bios_bundled()), 1);

    const uint32_t load = k_psx_game_text_image_base & 0x1FFFFFFFu;
    s_text.assign(k_psx_game_text_image, k_psx_game_text_image + k_psx_game_text_image_size);
    g_text_image_lo = load;
    dirty_ram_register_text_image(load, s_text.data(), k_psx_game_text_image_size);
    fntrace_set_game_range(read_le32(exe, 0x10));
    std::memcpy(memory_get_ram_ptr() + kStaging, exe.data(), exe.size());

    psx_cpu_state_init(ctx);
    memory_set_sr_ptr(&ctx->cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&ctx->cop0[PSX_COP0_CAUSE]);
}

TEST(Boot, ProgramTakesInterruptsThroughTheBiosHandler)
{
    const std::vector<uint8_t> exe = read_binary(STAGED_EXE);
    ASSERT_GT(exe.size(), 0x800u);
    ASSERT_EQ(read_le32(exe, 0x18), k_psx_game_text_image_base) << "the staged program is the one compiled in";
    CPUState ctx;
    start_machine(&ctx, exe);

    psx_scheduler_run(&ctx);

    // The BIOS reached the program's entry, ran it natively and ended the guest when it returned.
    EXPECT_EQ(fntrace_is_game_started(), 1u);
    EXPECT_EQ(ctx.gpr[2], 0x600Du);
    const uint32_t results = elf_symbol("results");
    ASSERT_NE(results, 0u);
    EXPECT_EQ(psx_read_word(results + 0), 0xF1000000u) << "OpenEvent's handle";
    EXPECT_EQ(psx_read_word(results + 4), 0u) << "no vblank before the wait";
    EXPECT_EQ(psx_read_word(results + 8), 1u) << "TestEvent saw the vblank event";
    EXPECT_EQ(psx_read_word(results + 12), 0u) << "and consumed it";

    // The queued handler ran once per period of root counter 0: its stamps of counter 2 (one
    // count per 8 cycles) lie one period apart, give or take the latency of a block exit.
    EXPECT_GE(psx_read_word(elf_symbol("ticks")), kTicks);
    const uint32_t stamps = elf_symbol("stamps");
    for (uint32_t k = 1; k < kTicks; ++k) {
        const uint32_t gap = (psx_read_word(stamps + 4 * k) - psx_read_word(stamps + 4 * (k - 1))) & 0xFFFF;
        EXPECT_NEAR(static_cast<double>(gap), kPeriod / 8.0, 64.0) << k;
    }

    // Every delivery left the handler through the RFE escape, back into the code it interrupted;
    // some of them interrupted the program's own compiled code.
    ASSERT_GE(g_irqctx_seq, kTicks + 1);
    ASSERT_LE(g_irqctx_seq, PSX_IRQCTX_RING_SIZE);
    uint32_t in_program = 0;
    for (uint64_t k = 0; k < g_irqctx_seq; ++k) {
        const IrqContextEntry& e = g_irqctx_ring[k];
        EXPECT_EQ(e.exit_reason, PSX_EXC_ESCAPE_RFE) << k;
        EXPECT_EQ(e.exit_pc, e.real_epc) << k << ": resumed where it was interrupted";
        in_program += (e.take_pc & 0x1FFFFFFFu) - (k_psx_game_text_image_base & 0x1FFFFFFFu) < k_psx_game_text_image_size;
    }
    EXPECT_GT(in_program, 0u);
    EXPECT_EQ(g_dirty_ram_insns_run, 0u) << "BIOS and program ran as compiled code, nothing interpreted";
}

}  // namespace
