/*
 * Checks that initialising a CPU context sets its registers, timing fields and memory hooks to
 * fixed starting values, whatever the memory held before.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/core/cpu_state.h"
#include "runtime/core/memory_hooks.h"

TEST(CpuState, NewContextHasPowerOnValues)
{
    CPUState ctx;
    // Without this fill, a field that init leaves unset could happen to be zero and pass.
    std::memset(&ctx, 0xA5, sizeof(ctx));
    psx_cpu_state_init(&ctx);
    EXPECT_EQ(ctx.pc, 0xBFC00000u);
    EXPECT_EQ(ctx.cop0[PSX_COP0_SR], 0x00400000u);
    // Registers are numbered 0 to 31, so 32 names none of them.
    EXPECT_EQ(ctx.pending_load, 32);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(ctx.gpr[i], 0u);
        EXPECT_EQ(ctx.gte_data[i], 0u);
        EXPECT_EQ(ctx.gte_ctrl[i], 0u);
        // The status register starts nonzero and was checked above.
        if (i != PSX_COP0_SR) {
            EXPECT_EQ(ctx.cop0[i], 0u);
        }
    }
    EXPECT_EQ(ctx.hi, 0u);
    EXPECT_EQ(ctx.lo, 0u);
    EXPECT_EQ(ctx.muldiv_ready, 0u);
    EXPECT_EQ(ctx.gte_ready, 0u);
    for (uint8_t l : ctx.lat) {
        EXPECT_EQ(l, 0);
    }
    EXPECT_EQ(ctx.absorb_idx, 0);
    EXPECT_EQ(ctx.last_load, 0);
    EXPECT_EQ(ctx.pending_latency, 0u);
    EXPECT_EQ(ctx.read_word, &psx_read_word);
    EXPECT_EQ(ctx.write_word, &psx_write_word);
    EXPECT_EQ(ctx.read_half, &psx_read_half);
    EXPECT_EQ(ctx.write_half, &psx_write_half);
    EXPECT_EQ(ctx.read_byte, &psx_read_byte);
    EXPECT_EQ(ctx.write_byte, &psx_write_byte);
}
