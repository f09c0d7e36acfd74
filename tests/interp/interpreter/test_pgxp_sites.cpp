// The interpreter's precise-vertex hook sites: a projected screen word stored by SWC2 and then
// moved, shifted, added to and stored again by interpreted instructions keeps its sub-pixel value
// where the instructions keep it, and loses the half a byte store lands in.
#include <gtest/gtest.h>

#include "coproc/gte_precision.h"
#include "coproc/pgxp.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/exceptions.h"
#include "runtime/recompiled/psx_runtime.h"
#include "tests/interp/interpreter/harness.h"
#include "tests/support/mips_words.h"

using namespace mw;

namespace {

// Feeds single instructions to the interpreter and checks the shadow record each one leaves for
// its register or memory word. A GTE screen word seeded with fractional coordinates is stored,
// loaded and passed through arithmetic, then looked up as a vertex by its address. The steps share
// one context, so each depends on the registers left by those before it.
constexpr uint32_t kPgxpSitesCode = 0x80030000u;
constexpr uint32_t kPgxpSitesData = 0x80002000u;

constexpr uint32_t sra_word(uint32_t rd, uint32_t rt, uint32_t sa) { return r_type(0x03, 0, rt, rd, sa); }
constexpr uint32_t swc2_word(uint32_t gte_reg, int32_t off, uint32_t base) { return i_type(0x3A, base, gte_reg, off); }
// Opcode 0x12 is COP2, and 2 in the rs field selects a move from a control register instead of a
// data register.
constexpr uint32_t cfc2_word(uint32_t rt, uint32_t rd) { return 0x12u << 26 | 2u << 21 | rt << 16 | rd << 11; }

// 16.16 fixed point: 100.25 becomes 6569984. The quarters and halves used here convert exactly, so
// the tests can compare for equality.
int32_t pgxp_sites_fx(double v) { return static_cast<int32_t>(v * 65536.0); }

class PgxpSites : public ::testing::Test {
protected:
    void SetUp() override
    {
        pgxp_reset_for_tests();
        gte_precision_reset_for_tests();
        harness::boot();
        harness::load(kPgxpSitesData, {0, 0});
        ctx = harness::new_context();
        // Without this bit, COP2 instructions raise a coprocessor unusable exception.
        ctx.cop0[PSX_COP0_SR] |= PSX_SR_CU2;
        ctx.gpr[a0] = kPgxpSitesData;
    }
    void TearDown() override
    {
        // The shadow's state is global, so a test that enables it would otherwise affect those
        // that follow.
        pgxp_reset_for_tests();
        gte_precision_reset_for_tests();
    }

    // The word is handed over directly, so nothing has to be loaded at kPgxpSitesCode.
    void exec(uint32_t word)
    {
        uint32_t next = 0;
        ASSERT_EQ(exec_one_fetched(&ctx, kPgxpSitesCode, word, &next), 0);
    }
    static const PgxpValue& reg(uint32_t r) { return *pgxp_test_gpr_record(r); }

    CPUState ctx{};
};

TEST_F(PgxpSites, InterpretedCodeCarriesThePreciseVertex)
{
    pgxp_set_enabled(1);
    pgxp_set_cpu_mode(1);
    // Y is in the upper half and X in the lower: the point (100, 20).
    const uint32_t word = 20u << 16 | 100u;
    gte_write_data(&ctx, 14, word);
    pgxp_test_seed_gte_sxy(2, word, pgxp_sites_fx(100.25), pgxp_sites_fx(20.5), 0, 1);

    exec(swc2_word(14, 0, a0));
    EXPECT_EQ(harness::ram_word(kPgxpSitesData), word);
    exec(lw(t0, 0, a0));
    EXPECT_EQ(reg(t0).x, pgxp_sites_fx(100.25));
    exec(addiu(t1, t0, -0x10));  // the immediate reaches the hook sign-extended
    EXPECT_EQ(ctx.gpr[t1], word - 0x10);
    EXPECT_EQ(reg(t1).x, pgxp_sites_fx(84.25));
    EXPECT_EQ(reg(t1).y, pgxp_sites_fx(20.5));
    // The shift moves X into the upper half, so 100.25 turns up as Y; the arithmetic shift below
    // brings it back.
    exec(sll(t2, t0, 16));
    EXPECT_EQ(reg(t2).y, pgxp_sites_fx(100.25));
    exec(sra_word(t3, t2, 16));
    EXPECT_EQ(reg(t3).x, pgxp_sites_fx(100.25));
    // The pair builds 0x00140054, the point (84, 20), and both halves count as known.
    exec(lui(t4, 0x14));
    exec(ori(t4, t4, 0x54));
    EXPECT_EQ(reg(t4).flags & 3, 3);
    EXPECT_EQ(reg(t4).x, 0x54 << 16);
    exec(or_(t5, t0, zero));
    EXPECT_EQ(reg(t5).flags & 3, 3);
    // t5 held a valid record from the move before, so this shows that it is dropped.
    exec(cfc2_word(t5, 31));
    EXPECT_EQ(reg(t5).flags, 0) << "a control register carries no coordinate";

    exec(sw(t1, 4, a0));
    const uint32_t moved = harness::ram_word(kPgxpSitesData + 4);
    int32_t x = 0, y = 0;
    int16_t w = 0;
    EXPECT_EQ(pgxp_get_precise_vertex(kPgxpSitesData + 4, moved, 84, 20, &x, &y, &w), 2);
    EXPECT_EQ(x, pgxp_sites_fx(84.25));

    // Clears the low byte, turning X from 100 into 0, so the lookup for (0, 20) finds no precise
    // value.
    exec(sb(zero, 0, a0));
    EXPECT_EQ(pgxp_get_precise_vertex(kPgxpSitesData, harness::ram_word(kPgxpSitesData), 0, 20, &x, &y, &w), 0);
    PgxpStats s{};
    pgxp_get_stats(&s);
    EXPECT_EQ(s.value_mismatch, 1u);
    EXPECT_EQ(s.dataflow_hit, 1u);
}

// Relies on the reset in SetUp leaving the shadow disabled.
TEST_F(PgxpSites, NothingIsFollowedWhileTheShadowIsOff)
{
    const uint32_t word = 20u << 16 | 100u;
    gte_write_data(&ctx, 14, word);
    exec(swc2_word(14, 0, a0));
    exec(lw(t0, 0, a0));
    EXPECT_EQ(reg(t0).generation, 0u);
    EXPECT_EQ(pgxp_test_memory_record(kPgxpSitesData), nullptr) << "no RAM shadow was allocated";
}

}  // namespace
