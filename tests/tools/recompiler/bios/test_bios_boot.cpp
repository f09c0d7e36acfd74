// Booting our translated BIOS natively on the runtime: from the reset vector through the kernel
// copy and the shell to a staged program's entry (with and without the boot skip), and the kernel
// bless deciding per function whether the kernel's compiled code may run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kestravin_bios_decls.h"
#include "runtime/core/kernel_bless.h"
#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/recompiled/bios_hle.h"
#include "runtime/recompiled/fntrace.h"
#include "tests/support/elf_symbols.h"
#include "tests/tools/recompiler/bios/bios_machine.h"
#include "tests/tools/recompiler/fake_runtime.h"

namespace {

// Stages the program where the BIOS looks for it and boots from the reset vector. The program
// itself has no compiled code here, so the run ends where the BIOS hands control to it.
std::vector<uint8_t> boot(CPUState* ctx, bool boot_skip)
{
    bios_machine_reset(false);
    psx_bios_hle_configure(0, boot_skip ? 1 : 0);
    const std::vector<uint8_t> exe = read_binary(STAGED_EXE);
    EXPECT_GT(exe.size(), 0x800u);
    std::memcpy(memory_get_ram_ptr() + (bios_layout().staging & 0x1FFFFF), exe.data(), exe.size());
    fntrace_set_game_range(read_le32(exe, 0x10));
    bios_context(ctx);
    for (uint32_t& r : ctx->gpr) r = 0;
    psx_dispatch(ctx, ctx->pc);
    return exe;
}

TEST(BiosBoot, FromResetToTheStagedProgramsEntry)
{
    const uint32_t shell_ram = bios_layout().shell_ram;
    for (bool skip : {false, true}) {
        SCOPED_TRACE(skip ? "with the boot skip" : "with the shell");
        PsxKernelBlessStats before;
        psx_kernel_bless_stats(&before);
        CPUState ctx;
        const std::vector<uint8_t> exe = boot(&ctx, skip);
        const uint32_t entry = read_le32(exe, 0x10), t_addr = read_le32(exe, 0x18), t_size = read_le32(exe, 0x1C);

        // The BIOS loaded the program and handed it control: the game has started, and the
        // program's address went to the interpreter's route, then to the report of code missing.
        EXPECT_EQ(fntrace_is_game_started(), 1u);
        EXPECT_EQ(g_fake.unknown, (std::vector<std::pair<uint32_t, uint32_t>>{{entry, entry & 0x1FFFFFu}}));
        EXPECT_EQ(std::memcmp(memory_get_ram_ptr() + (t_addr & 0x1FFFFF), exe.data() + 0x800, t_size), 0);
        EXPECT_EQ(ctx.cop0[PSX_COP0_SR], 0x401u) << "BEV off, interrupts on for the program";
        EXPECT_EQ(ctx.gpr[29], 0x801FFFF0u) << "the header names no stack";
        EXPECT_EQ(ctx.gpr[31], bios_layout().function("k_guest_exit"));
        EXPECT_TRUE(g_fake.breaks.empty());
        EXPECT_TRUE(g_fake.unaligned.empty());
        EXPECT_TRUE(g_fake.overflows.empty());

        // The shell ran natively (its first fetch at its RAM entry) unless it was skipped.
        const bool shell_ran = std::find(g_fake.fetches.begin(), g_fake.fetches.end(), shell_ram) != g_fake.fetches.end();
        EXPECT_EQ(shell_ran, !skip);
        EXPECT_EQ(psx_hle_ring_seq() != 0, skip);

        // The kernel's code came from the copy the BIOS made and ran natively: the shell's
        // printf went through the A0 vector into the kernel (or, skipped, nothing called it).
        PsxKernelBlessStats stats;
        psx_kernel_bless_stats(&stats);
        EXPECT_EQ(stats.differing, 0u);
        EXPECT_EQ(stats.native_hits > before.native_hits, !skip);
    }
}

TEST(BiosBoot, KernelCodeRunsNativelyUntilOneOfItsBytesChanges)
{
    CPUState ctx;
    boot(&ctx, false);
    const uint32_t strlen_fn = bios_layout().function("k_strlen");
    const uint32_t text = 0x80100000u, back = 0x80160000u;
    const char hello[] = "kestravin";
    for (uint32_t i = 0; i < sizeof hello; ++i) psx_write_byte(text + i, static_cast<uint8_t>(hello[i]));

    for (bool patched : {false, true}) {
        SCOPED_TRACE(patched ? "patched" : "as copied");
        if (patched) {
            // One byte of the function's last instruction, changed through the bus.
            const uint32_t at = strlen_fn + 0x38;
            psx_write_byte(at, static_cast<uint8_t>(memory_get_ram_ptr()[at] ^ 1));
        }
        g_fake.text_route.clear();
        g_fake.unknown.clear();
        ctx.gpr[4] = text;
        ctx.gpr[2] = 0;
        ctx.gpr[31] = back;
        ctx.gpr[29] = 0x801FFF00u;
        Kestravin_psx_dispatch_call(&ctx, strlen_fn, back);
        if (!patched) {
            EXPECT_EQ(ctx.gpr[2], sizeof hello - 1);
            EXPECT_EQ(ctx.pc, 0u) << "the call came back";
            EXPECT_TRUE(g_fake.text_route.empty());
        } else {
            // The compiled body no longer matches RAM: the interpreter is asked instead.
            EXPECT_EQ(g_fake.text_route, std::vector<uint32_t>{strlen_fn});
            EXPECT_EQ(g_fake.unknown.size(), 1u);
            EXPECT_EQ(ctx.gpr[2], 0u);
        }
    }
}

}  // namespace
