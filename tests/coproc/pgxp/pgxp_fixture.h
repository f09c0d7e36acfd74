// A GTE in a cleared guest context with the precise-vertex shadow and the geometry cache as at
// start (off, nothing allocated, generation 1), and helpers that feed them the way the CPU does.
#pragma once

#include "coproc/gte_precision.h"
#include "coproc/pgxp.h"
#include "tests/coproc/gte/gte_fixture.h"

// What the widescreen module answers for precise culling (fake_ws_nclip.cpp).
extern int g_fake_ws_precise_nclip;

inline constexpr int32_t fx16(double v) { return static_cast<int32_t>(v * 65536.0); }

// Instruction words as the hooks decode them.
namespace pw {
constexpr uint32_t i_word(uint32_t op, uint32_t rs, uint32_t rt, int32_t imm)
{
    return op << 26 | rs << 21 | rt << 16 | (static_cast<uint32_t>(imm) & 0xFFFF);
}
constexpr uint32_t r_word(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0)
{
    return rs << 21 | rt << 16 | rd << 11 | sa << 6 | funct;
}
constexpr uint32_t cop2_word(uint32_t sub, uint32_t rt, uint32_t rd) { return 0x12u << 26 | sub << 21 | rt << 16 | rd << 11; }
constexpr uint32_t MFC2 = 0, CFC2 = 2, MTC2 = 4;
}  // namespace pw

class PgxpTest : public GteTest {
protected:
    void SetUp() override
    {
        GteTest::SetUp();
        pgxp_reset_for_tests();
        gte_precision_reset_for_tests();
        g_fake_ws_precise_nclip = 0;
    }
    void TearDown() override
    {
        pgxp_reset_for_tests();
        gte_precision_reset_for_tests();
        g_fake_ws_precise_nclip = 0;
        GteTest::TearDown();
    }

    // A camera that projects the origin onto the screen offset (ofx, ofy) and a vertex (vx, vy) at
    // depth 1000 one screen pixel per unit away from it.
    void camera(double ofx, double ofy)
    {
        identity(gc::RT11RT12);
        wc(gc::TRX, 0);
        wc(gc::TRY, 0);
        wc(gc::TRZ, 1000);
        wc(gc::H, 1000);
        wc(gc::OFX, static_cast<uint32_t>(fx16(ofx)));
        wc(gc::OFY, static_cast<uint32_t>(fx16(ofy)));
    }
    void project(int16_t vx, int16_t vy)
    {
        vector(0, vx, vy, 0);
        run(gte_cmd(RTPS));
    }

    // A general register whose value is `value` with the precise halves x and y, given as the
    // interpreter would: a projected record moved in by MFC2.
    void seed_gpr(uint32_t reg, uint32_t value, int32_t x, int32_t y)
    {
        pgxp_test_seed_gte_sxy(2, value, x, y, 0, 1);
        psx_pgxp_cop2(&ctx, pw::cop2_word(pw::MFC2, reg, 14), value, 0);
    }

    static PgxpStats stats()
    {
        PgxpStats s{};
        pgxp_get_stats(&s);
        return s;
    }
};
