// A disc whose executable is another program of ours (the own-game test's), booted with the demo
// built in as the game: the launch warns that the executable differs from the compiled game, and
// every part of it runs through the interpreter, the code the demo's compiled text covers with other
// bytes and the code beyond it alike, to the results it has when it is compiled in.
#include <gtest/gtest.h>

#include "interp/dirty_ram_interp.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/recompiled/fntrace.h"
#include "tests/support/elf_symbols.h"
#include "tests/tools/demo/demo_machine.h"
#include "tests/tools/own_game/own_game_results.h"

TEST(DemoDisc, AnotherProgramsDiscRunsThroughTheInterpreterToItsEnd)
{
    CPUState ctx;
    demo_boot(OWN_GAME_DISC, &ctx, true);
    const uint32_t at = elf_file_symbol(OWN_GAME_ELF, "own_results");
    ASSERT_NE(at, 0u);
    ASSERT_GE(elf_file_symbol(OWN_GAME_ELF, "own_far_stage"), 0x80020000u) << "code the demo does not cover";
    own_game::Results r{};
    uint32_t* words = &r.magic;
    for (uint32_t i = 0; i < sizeof r / 4; ++i) {
        words[i] = psx_read_word(at + 4 * i);
    }
    const own_game::Results want = own_game::expected_results();
    EXPECT_EQ(r.magic, want.magic) << "the program got to its end";
    EXPECT_EQ(r.crc, want.crc);
    EXPECT_EQ(r.sum, want.sum);
    EXPECT_EQ(r.ordered, 1u);
    EXPECT_EQ(r.status, 0x600Du);
    EXPECT_EQ(ctx.gpr[2], 0x600Du);
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_GT(g_dirty_ram_insns_run, 1000u) << "the other program ran through the interpreter";
}
