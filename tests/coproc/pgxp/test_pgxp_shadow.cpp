// The precise-vertex shadow: what the GPU's query answers after a projected vertex was stored, how
// the interpreter's hooks carry and drop precision, the CPU mode's arithmetic, generations and
// suppression.
#include <cmath>

#include "tests/coproc/pgxp/pgxp_fixture.h"

namespace {

constexpr uint32_t kVertexAddr = 0x80010040u;
constexpr uint32_t kOpLw = 0x23, kOpLh = 0x21, kOpSb = 0x28, kOpSh = 0x29, kOpSw = 0x2B, kOpSwl = 0x2A;
constexpr uint32_t kOpAddiu = 0x09, kOpOri = 0x0D, kOpLui = 0x0F, kOpLwc2 = 0x32, kOpSwc2 = 0x3A;
constexpr uint32_t kFnSll = 0x00, kFnSra = 0x03, kFnMfhi = 0x10, kFnMthi = 0x11, kFnAddu = 0x21, kFnSubu = 0x23,
                   kFnOr = 0x25;

using ShadowTest = PgxpTest;

// A projection to (sx + fraction) stored by SWC2 of SXY2 (the generated code's glue), then queried
// with the word and its integer coordinates.
TEST_F(ShadowTest, StoredProjectionAnswersTheQueryWithinTheTolerance)
{
    const struct {
        double x, y;
        float tolerance;
        int kind;
    } cases[] = {
        {10.25, 20.5, 0.5f, 2},    // both fractions inside
        {10.75, 20.5, 0.5f, 0},    // x's fraction beyond the tolerance: the integer position
        {10.75, 20.5, -1.0f, 2},   // negative: no test
        {-3.75, 7.125, 0.5f, 2},   // left of the origin the integer part is the floor (-4)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        pgxp_reset_for_tests();
        pgxp_set_enabled(1);
        pgxp_set_tolerance(c.tolerance);
        camera(c.x, c.y);
        project(0, 0);
        const uint32_t word = rd(gd::SXY2);
        const int32_t sx = static_cast<int16_t>(word), sy = static_cast<int16_t>(word >> 16);
        ASSERT_EQ(sx, static_cast<int32_t>(std::floor(c.x)));
        gte_precision_store_word(kVertexAddr, gd::SXY2);

        int32_t x = 0, y = 0;
        int16_t w = 0;
        EXPECT_EQ(pgxp_get_precise_vertex(kVertexAddr, word, sx, sy, &x, &y, &w), c.kind);
        const PgxpStats s = stats();
        EXPECT_EQ(s.produced, 1u);
        EXPECT_EQ(s.swc2_stores, 1u);
        if (c.kind == 2) {
            EXPECT_EQ(x, fx16(c.x));
            EXPECT_EQ(y, fx16(c.y));
            EXPECT_EQ(w, 1000) << "the projected depth";
            EXPECT_EQ(s.dataflow_hit, 1u);
            EXPECT_EQ(s.w_valid, 1u);
        } else {
            EXPECT_EQ(x, sx << 16);
            EXPECT_EQ(y, sy << 16);
            EXPECT_EQ(w, 0);
            EXPECT_EQ(s.tolerance_reject, 1u);
            EXPECT_EQ(s.native, 1u);
        }
    }
}

TEST_F(ShadowTest, QueryWithOtherIntegerCoordinatesIsRejected)
{
    pgxp_set_enabled(1);
    camera(10.25, 20.5);
    project(0, 0);
    const uint32_t word = rd(gd::SXY2);
    gte_precision_store_word(kVertexAddr, gd::SXY2);
    int32_t x = 0, y = 0;
    int16_t w = 0;
    EXPECT_EQ(pgxp_get_precise_vertex(kVertexAddr, word, 11, 20, &x, &y, &w), 0);
    EXPECT_EQ(x, 11 << 16);
    EXPECT_EQ(stats().trunc_reject, 1u);
    // Off, the shadow is not asked at all.
    pgxp_set_enabled(0);
    EXPECT_EQ(pgxp_get_precise_vertex(kVertexAddr, word, 10, 20, &x, &y, &w), 0);
    EXPECT_EQ(stats().value_mismatch, 0u);
    EXPECT_EQ(stats().lookups, 2u);
}

// Stores through the interpreter's hook: a byte or half drops the half it lands in; the record
// then no longer describes the word whole, and the query says so.
TEST_F(ShadowTest, NarrowStoresDropTheirHalf)
{
    const struct {
        const char* what;
        uint32_t op, offset, stored;
        uint16_t flags;  // of the memory record afterwards
    } cases[] = {
        {"SB low byte", kOpSb, 0, 0x7F, PGXP_Y_VALID},
        {"SB byte 1", kOpSb, 1, 0x7F, PGXP_Y_VALID},
        {"SB byte 2", kOpSb, 2, 0x7F, PGXP_X_VALID},
        {"SB high byte", kOpSb, 3, 0x7F, PGXP_X_VALID},
        {"SH high half", kOpSh, 2, 0x1234, PGXP_X_VALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pgxp_reset_for_tests();
        pgxp_set_enabled(1);
        pgxp_gte_push_sxy(fx16(10.25), fx16(20.5), 500, xy(10, 20));
        gte_precision_store_word(kVertexAddr, gd::SXY2);
        psx_pgxp_store(&ctx, pw::i_word(c.op, 4, 0, 0), kVertexAddr + c.offset, c.stored);
        const PgxpValue* m = pgxp_test_memory_record(kVertexAddr);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->flags, c.flags);
        EXPECT_EQ(m->depth, 0);

        uint32_t word = xy(10, 20);
        if (c.op == kOpSb) {
            const uint32_t shift = 8 * c.offset;
            word = (word & ~(0xFFu << shift)) | c.stored << shift;
        } else {
            word = (word & 0xFFFF) | c.stored << 16;
        }
        EXPECT_EQ(m->value, word);
        int32_t x = 0, y = 0;
        int16_t w = 0;
        EXPECT_EQ(pgxp_get_precise_vertex(kVertexAddr, word, static_cast<int16_t>(word), static_cast<int16_t>(word >> 16),
                                          &x, &y, &w),
                  0);
        EXPECT_EQ(stats().value_mismatch, 1u);
    }
}

TEST_F(ShadowTest, WordStoresAndLoadsCarryTheRecord)
{
    pgxp_set_enabled(1);
    const uint32_t word = xy(10, 20);
    seed_gpr(8, word, fx16(10.25), fx16(20.5));
    psx_pgxp_store(&ctx, pw::i_word(kOpSw, 4, 8, 0), kVertexAddr, word);
    int32_t x = 0, y = 0;
    uint16_t z = 1;
    EXPECT_EQ(pgxp_load_precise_word(kVertexAddr, word, &x, &y, &z), 0) << "no depth recorded";
    EXPECT_EQ(x, fx16(10.25));
    EXPECT_EQ(z, 0);

    // The word changed behind the shadow's back in its high half: LW keeps the low half only.
    const uint32_t changed = xy(10, 99);
    psx_pgxp_load(&ctx, pw::i_word(kOpLw, 4, 9, 0), kVertexAddr, changed);
    const PgxpValue* r = pgxp_test_gpr_record(9);
    EXPECT_EQ(r->flags, PGXP_X_VALID);
    EXPECT_EQ(r->x, fx16(10.25));
    EXPECT_EQ(r->value, changed);

    // LH of the high half of a whole record: that half's precise value arrives as x.
    psx_pgxp_store(&ctx, pw::i_word(kOpSw, 4, 8, 4), kVertexAddr + 4, word);
    psx_pgxp_load(&ctx, pw::i_word(kOpLh, 4, 10, 6), kVertexAddr + 6, 20);
    r = pgxp_test_gpr_record(10);
    EXPECT_EQ(r->flags, PGXP_X_VALID | PGXP_Y_VALID);
    EXPECT_EQ(r->x, fx16(20.5));
    EXPECT_EQ(r->y, 0);

    // SWL leaves a record that says nothing; stores outside RAM and scratchpad have none.
    psx_pgxp_store(&ctx, pw::i_word(kOpSwl, 4, 8, 3), kVertexAddr + 3, word);
    EXPECT_EQ(pgxp_load_precise_word(kVertexAddr, word, &x, &y, nullptr), 0);
    EXPECT_EQ(pgxp_test_memory_record(0x1F801000u), nullptr);
    EXPECT_NE(pgxp_test_memory_record(0x1F800010u), nullptr);
    EXPECT_EQ(pgxp_test_memory_record(0xA0010040u), pgxp_test_memory_record(kVertexAddr + 0x200000u))
        << "every RAM mirror folds onto one record";
}

TEST_F(ShadowTest, CoprocessorTransfersMoveRecords)
{
    pgxp_set_enabled(1);
    const uint32_t word = xy(5, 6);
    pgxp_gte_push_sxy(fx16(5.5), fx16(6.25), 300, word);
    // SWC2 through the interpreter's hook, LWC2 back into SXY0, MFC2 into a register.
    psx_pgxp_cop2(&ctx, pw::i_word(kOpSwc2, 4, 14, 0), word, kVertexAddr);
    psx_pgxp_cop2(&ctx, pw::i_word(kOpLwc2, 4, 12, 0), word, kVertexAddr);
    int32_t x = 0, y = 0;
    ASSERT_EQ(pgxp_get_gte_sxy_checked(0, word, 1, &x, &y), 1);
    EXPECT_EQ(x, fx16(5.5));
    EXPECT_EQ(pgxp_get_gte_sxy_checked(0, word + 1, 1, &x, &y), 0) << "another word";
    psx_pgxp_cop2(&ctx, pw::cop2_word(pw::MFC2, 9, 12), word, 0);
    EXPECT_EQ(pgxp_test_gpr_record(9)->x, fx16(5.5));
    // MTC2 back into SXY1; CFC2 leaves a plain register.
    psx_pgxp_cop2(&ctx, pw::cop2_word(pw::MTC2, 9, 13), word, 0);
    EXPECT_EQ(pgxp_get_gte_sxy(1, &x, &y), 1);
    psx_pgxp_cop2(&ctx, pw::cop2_word(pw::CFC2, 9, 31), 0x1000, 0);
    EXPECT_EQ(pgxp_test_gpr_record(9)->flags, 0);
    EXPECT_EQ(pgxp_test_gpr_record(9)->value, 0x1000u);
    // A plain write into a screen register through the GTE ends its precision.
    gte_write_data(&ctx, gd::SXY1, word);
    EXPECT_EQ(pgxp_get_gte_sxy(1, &x, &y), 0);
}

// Arithmetic on registers with precise halves. x = 100.25 at integer 100 (low half), y = 7.5.
TEST_F(ShadowTest, ArithmeticFollowsCoordinatesInCpuMode)
{
    constexpr uint32_t kValue = 7u << 16 | 100u;
    const struct {
        const char* what;
        bool cpu_mode;
        uint32_t word, result, a, b;
        uint16_t flags;
        double x, y;  // when the half is valid
    } cases[] = {
        {"ADDIU 0x10", true, pw::i_word(kOpAddiu, 8, 9, 0x10), kValue + 0x10, kValue, 0x10, 3, 116.25, 7.5},
        {"ADDIU -0x10", true, pw::i_word(kOpAddiu, 8, 9, -0x10), kValue - 0x10, kValue, 0xFFFFFFF0u, 3, 84.25, 7.5},
        {"ADDIU with a borrow", true, pw::i_word(kOpAddiu, 8, 9, -0x70), kValue - 0x70, kValue, 0xFFFFFF90u, 0, 0, 0},
        {"ADDIU, CPU mode off", false, pw::i_word(kOpAddiu, 8, 9, 0x10), kValue + 0x10, kValue, 0x10, 0, 0, 0},
        {"ADDIU 0 copies, CPU mode off", false, pw::i_word(kOpAddiu, 8, 9, 0), kValue, kValue, 0, 3, 100.25, 7.5},
        {"SLL 16", true, pw::r_word(kFnSll, 0, 8, 9, 16), kValue << 16, kValue, 16, 3, 0, 100.25},
        {"SLL 16, CPU mode off", false, pw::r_word(kFnSll, 0, 8, 9, 16), kValue << 16, kValue, 16, 0, 0, 0},
        {"SRA 16", true, pw::r_word(kFnSra, 0, 8, 9, 16), 7, kValue, 16, 3, 7.5, 0},
        {"SLL 15", true, pw::r_word(kFnSll, 0, 8, 9, 15), kValue << 15, kValue, 15, 0, 0, 0},
        {"ADDU r0 copies, CPU mode off", false, pw::r_word(kFnAddu, 8, 0, 9), kValue, kValue, 0, 3, 100.25, 7.5},
        {"ADDU of an integer", true, pw::r_word(kFnAddu, 8, 10, 9), kValue + 0x00010002u, kValue, 0x00010002u, 3,
         102.25, 8.5},
        // A low half past 0x7FFF is a negative coordinate: the 16.16 sum wraps with it.
        {"ADDU into a negative half", true, pw::r_word(kFnAddu, 11, 8, 9), 0x00078054u, 0x7FF0u, kValue, 3, -32683.75,
         7.5},
        {"SUBU of an integer", true, pw::r_word(kFnSubu, 8, 10, 9), kValue - 0x00010002u, kValue, 0x00010002u, 3,
         98.25, 6.5},
        // The high half comes from the plain register, which has no precise value to give.
        {"OR of disjoint halves", true, pw::r_word(kFnOr, 11, 8, 9), 0x00080064u, 0x00080000u, 0x64u, 1, 100.25, 0},
        {"OR of overlapping bits", true, pw::r_word(kFnOr, 11, 8, 9), 0x00070064u | 0x00070000u, 0x00070000u, kValue,
         0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pgxp_reset_for_tests();
        pgxp_set_enabled(1);
        pgxp_set_cpu_mode(c.cpu_mode ? 1 : 0);
        seed_gpr(8, kValue, fx16(100.25), fx16(7.5));
        psx_pgxp_cop2(&ctx, pw::cop2_word(pw::CFC2, 10, 0), 0x00010002u, 0);  // a plain integer
        psx_pgxp_cop2(&ctx, pw::cop2_word(pw::CFC2, 11, 0), c.a, 0);
        psx_pgxp_alu(&ctx, c.word, c.result, c.a, c.b);
        const PgxpValue* r = pgxp_test_gpr_record(9);
        EXPECT_EQ(r->value, c.result);
        EXPECT_EQ(r->flags & 3, c.flags);
        if (c.flags & PGXP_X_VALID) {
            EXPECT_EQ(r->x, fx16(c.x));
        }
        if (c.flags & PGXP_Y_VALID) {
            EXPECT_EQ(r->y, fx16(c.y));
        }
    }
}

TEST_F(ShadowTest, LuiOriAndHiLoBuildAndKeepCoordinates)
{
    pgxp_set_enabled(1);
    pgxp_set_cpu_mode(1);
    psx_pgxp_alu(&ctx, pw::i_word(kOpLui, 0, 8, 0x30), 0x00300000u, 0, 0);
    psx_pgxp_alu(&ctx, pw::i_word(kOpOri, 8, 8, 0x40), 0x00300040u, 0x00300000u, 0x40);
    const PgxpValue* r = pgxp_test_gpr_record(8);
    EXPECT_EQ(r->flags & 3, 3);
    EXPECT_EQ(r->x, 0x40 << 16);
    EXPECT_EQ(r->y, 0x30 << 16);

    seed_gpr(9, 0x00020001u, fx16(1.5), fx16(2.5));
    psx_pgxp_alu(&ctx, pw::r_word(kFnMthi, 9, 0, 0), 0x00020001u, 0x00020001u, 0);
    psx_pgxp_alu(&ctx, pw::r_word(kFnMfhi, 0, 0, 10), 0x00020001u, 0x00020001u, 0);
    EXPECT_EQ(pgxp_test_gpr_record(10)->x, fx16(1.5));
    // A multiply makes HI plain; register 0 never takes a record.
    psx_pgxp_muldiv(&ctx, 0x18, 5, 6);
    psx_pgxp_alu(&ctx, pw::r_word(kFnMfhi, 0, 0, 10), 5, 5, 0);
    EXPECT_EQ(pgxp_test_gpr_record(10)->flags, 0);
    psx_pgxp_alu(&ctx, pw::i_word(kOpLui, 0, 0, 1), 0x10000u, 0, 0);
    EXPECT_EQ(pgxp_test_gpr_record(0)->generation, 0u);
}

TEST_F(ShadowTest, ProjectionsShiftTheScreenRecordsAndMarkTheirDepth)
{
    pgxp_set_enabled(1);
    pgxp_gte_push_sxy(1, 2, 0, 0x11);
    pgxp_gte_push_sxy(3, 4, 1000, 0x22);
    uint32_t value = 0;
    int32_t x = 0;
    int16_t depth = 0;
    uint8_t valid = 0;
    pgxp_test_get_gte_sxy(1, &value, &x, nullptr, &depth, &valid);
    EXPECT_EQ(value, 0x11u);
    EXPECT_EQ(valid, 1);
    pgxp_test_get_gte_sxy(3, &value, &x, nullptr, &depth, &valid);
    EXPECT_EQ(value, 0x22u) << "SXYP follows SXY2";
    EXPECT_EQ(depth, 1000);
    int32_t out_x = 0, out_y = 0;
    uint16_t z = 0;
    gte_precision_store_word(kVertexAddr, gd::SXY1);
    EXPECT_EQ(pgxp_load_precise_word(kVertexAddr, 0x11, &out_x, &out_y, &z), 0) << "depth 0: flags 3";
    gte_precision_store_word(kVertexAddr, gd::SXY2);
    EXPECT_EQ(pgxp_load_precise_word(kVertexAddr, 0x22, &out_x, &out_y, &z), 1) << "depth 1000: flags 7";
    EXPECT_EQ(z, 1000);
}

TEST_F(ShadowTest, SuppressionDefersInvalidationAndTheWrapWipes)
{
    pgxp_set_enabled(1);
    EXPECT_EQ(pgxp_test_active(), 1);
    const uint32_t gen = pgxp_test_generation();
    EXPECT_EQ(pgxp_suppress_begin(), 0);
    EXPECT_EQ(pgxp_suppress_begin(), 0);
    EXPECT_EQ(pgxp_test_active(), 0);
    pgxp_invalidate_all();
    EXPECT_EQ(pgxp_test_generation(), gen);
    EXPECT_EQ(pgxp_suppress_end(), 1) << "still one open";
    EXPECT_EQ(pgxp_test_generation(), gen);
    EXPECT_EQ(pgxp_suppress_end(), 1) << "the shadow works again";
    EXPECT_EQ(pgxp_test_generation(), gen + 1);
    EXPECT_EQ(pgxp_suppress_end(), 0) << "none open";

    pgxp_gte_push_sxy(fx16(1.5), fx16(2.5), 10, 0x00020001u);
    gte_precision_store_word(kVertexAddr, gd::SXY2);
    pgxp_test_set_generation(0xFFFFFFFFu);
    pgxp_gte_push_sxy(fx16(1.5), fx16(2.5), 10, 0x00020001u);
    gte_precision_store_word(kVertexAddr, gd::SXY2);
    pgxp_invalidate_all();
    EXPECT_EQ(pgxp_test_generation(), 1u);
    EXPECT_EQ(pgxp_test_memory_record(kVertexAddr)->generation, 0u) << "wiped, not merely stale";
    uint8_t valid = 1;
    pgxp_test_get_gte_sxy(2, nullptr, nullptr, nullptr, nullptr, &valid);
    EXPECT_EQ(valid, 0);
}

TEST_F(ShadowTest, TheRamShadowIsAllocatedOnTheFirstEnableOnly)
{
    EXPECT_EQ(pgxp_test_ram_shadow_allocated(), 0);
    EXPECT_EQ(pgxp_test_memory_record(kVertexAddr), nullptr);
    pgxp_set_enabled(0);
    EXPECT_EQ(pgxp_test_ram_shadow_allocated(), 0);
    const uint32_t gen = pgxp_test_generation();
    pgxp_set_enabled(1);
    pgxp_set_enabled(1);
    EXPECT_EQ(pgxp_test_ram_shadow_allocated(), 1);
    EXPECT_EQ(pgxp_test_generation(), gen + 1) << "a repeated enable changes nothing";
    pgxp_set_enabled(0);
    EXPECT_EQ(pgxp_test_ram_shadow_allocated(), 1) << "kept when switched off";
    EXPECT_EQ(pgxp_test_active(), 0);
    // Switched while suppressed: off at once, the new generation at the end.
    pgxp_suppress_begin();
    pgxp_set_enabled(1);
    EXPECT_EQ(pgxp_test_active(), 0);
    EXPECT_EQ(pgxp_test_generation(), gen + 2);
    EXPECT_EQ(pgxp_suppress_end(), 1);
    EXPECT_EQ(pgxp_test_generation(), gen + 3);
}

}  // namespace
