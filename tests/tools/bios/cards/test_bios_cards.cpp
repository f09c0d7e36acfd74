// The kernel's memory-card files on the whole machine: our translated BIOS boots a staged program
// that creates and writes a save file on the card in port 1 through the "bu" device. The machine
// is then started again, the card files are read again from disk, and the same program finds the
// file and reads back what it wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "card_saver/card_saver_decls.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/text_guard.h"
#include "runtime/core/timers.h"
#include "runtime/recompiled/fntrace.h"
#include "runtime/recompiled/psx_bios_registry.h"
#include "runtime/recompiled/psx_game_dispatch.h"
#include "sio/sio.h"
#include "tests/support/elf_symbols.h"
#include "tests/support/temp_files.h"

namespace {

constexpr uint32_t kStaging = 0xF800;  // physical; where the BIOS looks for a program
constexpr uint32_t kSaveBytes = 256;

struct Results {
    uint32_t found;
    uint32_t created;
    int32_t moved;
    int32_t close;
    int32_t missing;
    uint8_t data[kSaveBytes];
    uint32_t done;
};

std::vector<uint8_t> s_text;

// The launch code's start-up, reduced to what the guest needs here, with the cards of `dir`; runs
// the guest until the program returns.
void run(const test_support::TempDir& dir, CPUState* ctx)
{
    psx_cycles_reset_for_boot();
    memory_init(KESTRAVIN_BIOS_IMAGE);
    dma_init();
    timers_init();
    interrupts_init();
    sio_init();
    psx_event_step_conservative_env_init();
    memcard_init_slots(dir.path().c_str(), nullptr, nullptr);
    ASSERT_NE(psx_bios_bundled(), nullptr);
    ASSERT_EQ(psx_bios_activate(psx_bios_bundled()), 1);

    const std::vector<uint8_t> exe = read_binary(STAGED_EXE);
    ASSERT_GT(exe.size(), 0x800u);
    ASSERT_EQ(read_le32(exe, 0x18), k_psx_game_text_image_base) << "the staged program is the one compiled in";
    const uint32_t load = k_psx_game_text_image_base & 0x1FFFFFFFu;
    s_text.assign(k_psx_game_text_image, k_psx_game_text_image + k_psx_game_text_image_size);
    g_text_image_lo = load;
    dirty_ram_register_text_image(load, s_text.data(), k_psx_game_text_image_size);
    fntrace_set_game_range(read_le32(exe, 0x10));
    std::memcpy(memory_get_ram_ptr() + kStaging, exe.data(), exe.size());

    psx_cpu_state_init(ctx);
    memory_set_sr_ptr(&ctx->cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&ctx->cop0[PSX_COP0_CAUSE]);
    psx_scheduler_run(ctx);
    memcard_flush_all();
}

Results results()
{
    const uint32_t at = elf_file_symbol(STAGED_ELF, "results");
    EXPECT_NE(at, 0u);
    Results r{};
    auto* bytes = reinterpret_cast<uint8_t*>(&r);
    for (uint32_t i = 0; i < sizeof r; ++i) {
        bytes[i] = static_cast<uint8_t>(psx_read_byte(at + i));
    }
    return r;
}

std::vector<uint8_t> payload()
{
    std::vector<uint8_t> p(kSaveBytes);
    for (uint32_t i = 0; i < kSaveBytes; ++i) {
        p[i] = static_cast<uint8_t>(i * 5 + 3);
    }
    return p;
}

TEST(BiosCards, SaveFileSurvivesARestart)
{
    test_support::TempDir dir;
    CPUState ctx;
    run(dir, &ctx);
    const Results first = results();
    EXPECT_EQ(ctx.gpr[2], 0x600Du);
    EXPECT_EQ(first.done, 1u);
    EXPECT_EQ(first.missing, -1);
    EXPECT_EQ(first.found, 0u);
    EXPECT_EQ(first.created, 1u);
    EXPECT_EQ(first.moved, 256);
    EXPECT_GE(first.close, 0);

    // The card file holds the console's format: a directory frame naming the file, its data in
    // block 1.
    const std::vector<uint8_t> card = test_support::read_bytes(dir / "card1.mcd");
    ASSERT_EQ(card.size(), MEMCARD_IMAGE_BYTES);
    const uint8_t* frame = card.data() + 128;
    EXPECT_EQ(frame[0], 0x51);
    EXPECT_EQ(frame[4] | frame[5] << 8 | frame[6] << 16, 8192);
    EXPECT_EQ(frame[8], 0xFF);
    EXPECT_EQ(frame[9], 0xFF);
    EXPECT_STREQ(reinterpret_cast<const char*>(frame + 10), "BESLUS-00000KSAVE");
    uint8_t sum = 0;
    for (int i = 0; i < 127; ++i) {
        sum ^= frame[i];
    }
    EXPECT_EQ(frame[127], sum);
    EXPECT_EQ(std::vector<uint8_t>(card.begin() + 8192, card.begin() + 8192 + kSaveBytes), payload());

    run(dir, &ctx);
    const Results second = results();
    EXPECT_EQ(ctx.gpr[2], 0x600Du);
    EXPECT_EQ(second.found, 1u);
    EXPECT_EQ(second.created, 0u);
    EXPECT_EQ(second.moved, 256);
    EXPECT_EQ(std::vector<uint8_t>(second.data, second.data + kSaveBytes), payload());
}

}  // namespace
