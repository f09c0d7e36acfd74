/*
 * Brings the emulated console up from reset, runs the guest to its end, and then judges the run
 * from what is left in emulated RAM and in the captured debug text. ktest_boot has to come first,
 * because ktest_group resolves a record's address from the ELF symbols and reads it through
 * psx_read_word. expect_ktest_group_passed builds on that copy and cross-checks it against the
 * debug port. The card directory and program image are static, so they outlive ktest_boot until
 * the next boot replaces them.
 */
#include "tests/tools/bios/kernel/ktest_machine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "cdrom/cdrom.h"
#include "coproc/mdec.h"
#include "frontend/text_guard_arm.h"
#include "gpu/gpu.h"
#include "interp/dirty_ram_interp.h"
#include "ktest/ktest_decls.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/text_guard.h"
#include "runtime/core/timers.h"
#include "runtime/recompiled/bios_hle.h"
#include "runtime/recompiled/fntrace.h"
#include "runtime/recompiled/psx_bios_registry.h"
#include "runtime/recompiled/psx_game_dispatch.h"
#include "sio/sio.h"
#include "spu/spu.h"
#include "tests/support/elf_symbols.h"
#include "tests/support/temp_files.h"

namespace {

// ktest_boot registers this buffer by raw pointer; static storage keeps the bytes in place while
// the guest runs.
std::vector<uint8_t> s_ktest_text;
std::unique_ptr<test_support::TempDir> s_cards;

// Port 1: a card whose image is not formatted (every byte 0x55); port 2: no card.
void put_cards()
{
    s_cards = std::make_unique<test_support::TempDir>();
    const std::string card = (*s_cards / "card1.mcd").string();
    // 131072 bytes is the full 128 KiB of a memory card, and 0x55 everywhere means the first frame
    // lacks the "MC" mark of a formatted one.
    test_support::write_bytes(card, std::vector<uint8_t>(131072, 0x55));
    const MemcardSlotConfig port1 = {card.c_str(), 1};
    const MemcardSlotConfig port2 = {"", 0};
    memcard_init_slots(s_cards->path().c_str(), &port1, &port2);
}

}  // namespace

std::string ktest_card_path() { return (*s_cards / "card1.mcd").string(); }

void ktest_boot(KtestMode mode, CPUState* ctx, void (*prepare)())
{
    // A run before this one in the same process leaves the interpreter's counters and the pages it
    // marked as changed code.
    dirty_ram_interp_reset_for_test();
    dirty_ram_reset_for_boot();
    // Without this, a summary line printed by an earlier run could satisfy the search in
    // expect_ktest_group_passed.
    ktest_debug_port_clear();
    // The registers an earlier boot bound lived in its context, which may be gone.
    memory_set_sr_ptr(nullptr);
    psx_irq_set_cause_ptr(nullptr);
    psx_cycles_reset_for_boot();
    memory_init(KESTRAVIN_BIOS_IMAGE);
    gpu_init();
    dma_init();
    mdec_init();
    timers_init();
    interrupts_init();
    sio_init();
    psx_event_step_conservative_env_init();
    sio_set_pad_connected(0, 1);
    sio_set_pad_analog(0, 0, 0x80, 0x80, 0x80, 0x80);
    sio_set_pad_state_slot(0, KTEST_PAD1_BUTTONS);
    sio_set_pad_connected(1, 1);
    sio_set_pad_analog(1, 1, 0x80, 0x80, 0x80, 0x80);
    sio_set_pad_sticks(1, 0x10, 0x20, 0xE0, 0xF0);
    sio_set_pad_state_slot(1, KTEST_PAD2_BUTTONS);
    put_cards();
    spu_init();
    cdrom_init(KTEST_DISC);
    // A failed ASSERT returns from this function only: the guest never starts, yet the calling
    // test carries on.
    ASSERT_EQ(cdrom_has_disc(), 1);
    ASSERT_NE(psx_bios_bundled(), nullptr);
    ASSERT_EQ(psx_bios_activate(psx_bios_bundled()), 1);
    if (mode == KtestMode::Compiled) {
        // Every kernel call runs the translated BIOS's own code.
        psx_bios_hle_configure(0, 0);
        const std::vector<uint8_t> exe = read_binary(KTEST_EXE);
        // The word at 0x18 of a PS-X EXE header is the load address, the one at 0x10 the entry
        // point.
        ASSERT_EQ(read_le32(exe, 0x18), ktest::k_psx_game_text_image_base) << "the disc's program is the one compiled in";
        psx_game_tables_install(&ktest::k_psx_game_tables);
        // Drops the segment bits to get a physical address: 0x80010000 becomes 0x00010000.
        const uint32_t load = ktest::k_psx_game_text_image_base & 0x1FFFFFFFu;
        s_ktest_text.assign(ktest::k_psx_game_text_image,
                            ktest::k_psx_game_text_image + ktest::k_psx_game_text_image_size);
        g_text_image_lo = load;
        dirty_ram_register_text_image(load, s_ktest_text.data(), ktest::k_psx_game_text_image_size);
        fntrace_set_game_range(read_le32(exe, 0x10));
    } else {
        // As the launch starts the bundled demo, with the event calls taken over natively.
        psx_bios_hle_configure(1, 1);
        psx_game_tables_install(&k_psx_game_tables);
        const std::vector<uint8_t> demo = read_binary(DEMO_EXE);
        arm_text_image_guard("", read_le32(demo, 0x18), KTEST_DISC);
        fntrace_set_game_range(read_le32(demo, 0x10));
    }

    psx_cpu_state_init(ctx);
    ctx->pc = PSX_RESET_VECTOR;
    ctx->cop0[PSX_COP0_SR] = PSX_SR_AT_RESET;
    // The runtime now holds addresses inside ctx, so ctx must stay alive for the whole run.
    memory_set_sr_ptr(&ctx->cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&ctx->cop0[PSX_COP0_CAUSE]);
    if (prepare != nullptr) {
        prepare();
    }
    psx_scheduler_run(ctx);
}

KtestGroup ktest_group(const std::string& name)
{
    KtestGroup g{};
    const uint32_t at = elf_file_symbol(KTEST_ELF, "ktest_" + name + "_results");
    EXPECT_NE(at, 0u) << name;
    // The zeroed record goes back with magic 0, so a missing symbol also fails the magic check.
    if (at == 0) {
        return g;
    }
    // Treats the struct as 52 consecutive words, 4 of header and 48 of v, so its layout must match
    // the guest's.
    uint32_t* words = &g.magic;
    for (uint32_t i = 0; i < sizeof g / 4; ++i) {
        words[i] = psx_read_word(at + 4 * i);
    }
    return g;
}

void expect_ktest_group_passed(const std::string& name, uint32_t min_checks)
{
    const KtestGroup g = ktest_group(name);
    EXPECT_EQ(g.magic, 0x5453544Bu) << name << ": the group got to its end";
    EXPECT_EQ(g.failed, 0u) << name << ": first failed check at line " << g.first_failed_line << " of ktest_"
                            << name << ".c\n"
                            << ktest_debug_port();
    EXPECT_GE(g.checks, min_checks) << name;
    // Must match ktest_end's format exactly; 30 checks in "memory" gives "ktest memory: 30 checks,
    // 0 failed".
    const std::string line = "ktest " + name + ": " + std::to_string(g.checks) + " checks, 0 failed\n";
    EXPECT_NE(ktest_debug_port().find(line), std::string::npos) << ktest_debug_port();
}
