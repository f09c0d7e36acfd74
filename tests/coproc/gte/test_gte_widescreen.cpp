// The widescreen side of the projection: squash and dome factors, the native 4:3 gate, depth
// statistics, the call-site list, the probe, and the empty ring answers.
#include <cstring>
#include <utility>

#include "coproc/gte_widescreen.h"
#include "tests/coproc/gte/gte_fixture.h"

namespace {

using namespace gd;

// Checks how a projected coordinate is rescaled for a wide display, mostly by calling
// gte_ws_scale_projection through scale() and partly by running whole RTPS and RTPT commands.
// Aspect, dome, threshold and gates are global settings, so a test begins from SetUp and sets what
// it needs. The callbacks take no context argument and report through the four s_ variables, which
// SetUp zeroes.
int s_native_43 = 0;
int s_native_43_asked = 0;
uint32_t s_projected = 0;
int s_ws_sandbox = 0;

const GteWidescreenGates kGates = {
    [](uint32_t count) { s_projected += count; },
    [] {
        ++s_native_43_asked;
        return s_native_43;
    },
};

// The default depth of 100 is below the far threshold of 900 that the tests start with, so a bare
// scale(p) shows the squash without the dome.
int64_t scale(int64_t p, uint32_t sz = 100) { return gte_ws_scale_projection(p, sz, false); }

class GteWidescreen : public GteTest {
protected:
    void SetUp() override
    {
        GteTest::SetUp();
        s_native_43 = 0;
        s_native_43_asked = 0;
        s_projected = 0;
        s_ws_sandbox = 0;
    }
};

TEST_F(GteWidescreen, DisplayAspectSetsTheReducedSquash)
{
    // The squash is 4:3 divided by the display aspect: 16:9 gives (4 * 9) / (3 * 16) = 3/4, so -5
    // becomes -3.75, cut to -3. For 21:9 it is 4/7.
    gte_set_display_aspect(16, 9);
    EXPECT_EQ(g_gte_ws_engaged, 1);
    EXPECT_EQ(scale(4), 3);
    EXPECT_EQ(scale(-5), -3) << "truncates toward zero";
    gte_set_display_aspect(21, 9);
    EXPECT_EQ(scale(7), 4);
    EXPECT_EQ(scale(-7), -4);
    // The first pair follows 21:9, so rejecting it must also clear the earlier factor.
    for (auto [num, den] : {std::pair{0, 9}, std::pair{4, 3}, std::pair{-16, 9}, std::pair{16, 0}}) {
        gte_set_display_aspect(num, den);
        EXPECT_EQ(g_gte_ws_engaged, 0) << num << ":" << den;
        EXPECT_EQ(scale(-5), -5);
    }
}

TEST_F(GteWidescreen, HugeAspectsStaySound)
{
    gte_set_display_aspect(1, 0x7FFFFFFF);
    // The input is close to 2^32 and this tall aspect multiplies it by about 2^33 / 3, more than
    // 64 bits hold. A wrapped result could turn out negative or small.
    const int64_t p = scale(int64_t{0x7FFF} * 0x1FFFF);
    EXPECT_GT(p, int64_t{1} << 40);
    gte_ws_set_dome_expand(1, 0x7FFFFFFF, 1);
    gte_set_display_aspect(4, 3);
    // 3 * 0x7FFFFFFF : 4 on a product of 2^32 leaves 64 bits: clamped far outside the screen.
    EXPECT_EQ(scale(-(int64_t{0x8000} * 0x1FFFF), 5000), -(int64_t{1} << 62));
}

TEST_F(GteWidescreen, DomeWidensFarVerticesOnAWideDisplay)
{
    gte_ws_set_dome_expand(1, 16, 9);  // 48:36, not reduced
    EXPECT_EQ(scale(36, 1000), 48);
    EXPECT_EQ(scale(-37, 900), -49);
    EXPECT_EQ(scale(36, 899), 36) << "nearer than the far threshold";
    gte_ws_set_far_threshold(2000);
    EXPECT_EQ(gte_ws_get_far_threshold(), 2000);
    EXPECT_EQ(scale(36, 1000), 36);
    gte_ws_set_dome_expand(1, 4, 3);
    EXPECT_EQ(g_gte_ws_engaged, 0);
    // At threshold 0 every vertex is far, so an unchanged 36 shows that the 4:3 dome is off, not
    // merely out of range.
    gte_ws_set_far_threshold(0);
    EXPECT_EQ(scale(36, 1000), 36);
}

TEST_F(GteWidescreen, NativeFourThreeGateHoldsTheSquashAndTheDomeOff)
{
    gte_register_widescreen_gates(&kGates);
    gte_set_display_aspect(16, 9);
    // The gate is asked during the projection, so flipping this changes the next result without
    // setting the aspect again.
    s_native_43 = 1;
    EXPECT_EQ(scale(400), 400);
    s_native_43 = 0;
    EXPECT_EQ(scale(400), 300);
    gte_set_display_aspect(4, 3);
    gte_ws_set_dome_expand(1, 16, 9);
    s_native_43 = 1;
    EXPECT_EQ(scale(36, 1000), 36);
    gte_register_widescreen_gates(nullptr);
}

class GteWidescreenProjection : public GteWidescreen {
protected:
    void SetUp() override
    {
        GteWidescreen::SetUp();
        identity(gc::RT11RT12);
        // With an identity rotation, a vertex at z = 0 gets depth 1000, equal to H, so x and y
        // reach the screen unscaled around (160, 120). That depth is also past the far threshold.
        wc(gc::TRZ, 1000);
        wc(gc::H, 1000);
        wc(gc::OFX, 160u << 16);
        wc(gc::OFY, 120u << 16);
        vector(0, 100, -50, 0);
        vector(1, -20, 30, 0);
        vector(2, 7, 9, 300);
    }
};

TEST_F(GteWidescreenProjection, SquashNarrowsOnlyTheHorizontal)
{
    gte_set_display_aspect(16, 9);
    run(gte_cmd(RTPS));
    EXPECT_EQ(rd(SXY2), xy(160 + 75, 70));
}

TEST_F(GteWidescreenProjection, AtOneToOneTheProjectionIsPlainAndTheGpuIsNotAsked)
{
    run(gte_cmd(RTPT));
    // Copied before SetUp() resets ctx and loads the same vertices again, so both runs start
    // alike.
    const CPUState plain = ctx;
    SetUp();
    gte_register_widescreen_gates(&kGates);
    gte_set_display_aspect(16, 9);
    gte_set_display_aspect(4, 3);
    // The 0 keeps the dome off, although 16:9 would widen these far vertices.
    gte_ws_set_dome_expand(0, 16, 9);
    run(gte_cmd(RTPT));
    EXPECT_EQ(std::memcmp(plain.gte_data, ctx.gte_data, sizeof(ctx.gte_data)), 0);
    EXPECT_EQ(std::memcmp(plain.gte_ctrl, ctx.gte_ctrl, sizeof(ctx.gte_ctrl)), 0);
    EXPECT_EQ(s_native_43_asked, 0);
    gte_register_widescreen_gates(nullptr);
}

TEST_F(GteWidescreenProjection, ProjectionsAreCountedOutsideTheSandbox)
{
    gte_register_widescreen_gates(&kGates);
    GtePrecisionHooks hooks{};
    hooks.replay_sandbox = [] { return s_ws_sandbox; };
    gte_register_precision(&hooks);
    g_gte_precision_feeds = 1;
    run(gte_cmd(RTPS));
    run(gte_cmd(RTPT));
    run(gte_cmd(NCLIP));
    // RTPS projects one vertex, RTPT three and NCLIP none.
    EXPECT_EQ(s_projected, 4u);
    s_ws_sandbox = 1;
    run(gte_cmd(RTPT));
    EXPECT_EQ(s_projected, 4u);
    gte_register_precision(nullptr);
    gte_register_widescreen_gates(nullptr);
}

TEST_F(GteWidescreen, StatisticsCountTheDomeBranchAndResetOnRead)
{
    int32_t min = -1, max = -1;
    uint32_t n = 9, far = 9;
    // The starting values -1 and 9 show that an empty read still writes each output.
    gte_ws_get_sz_stats(&min, &max, &n, &far);
    EXPECT_EQ(min, 0);
    EXPECT_EQ(max, 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(far, 0u);

    gte_ws_set_dome_expand(1, 16, 9);
    scale(1, 500);
    scale(1, 1000);
    gte_ws_scale_projection(1, 5, true);  // the sandbox records nothing
    gte_ws_get_sz_stats(&min, &max, &n, &far);
    EXPECT_EQ(min, 500);
    EXPECT_EQ(max, 1000);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(far, 1u);
    gte_ws_get_sz_stats(nullptr, nullptr, &n, nullptr);
    EXPECT_EQ(n, 0u);
}

TEST_F(GteWidescreen, ExemptionLeavesFarVerticesUnsquashed)
{
    gte_set_display_aspect(16, 9);
    EXPECT_EQ(gte_ws_set_suppress(5), 1);
    // The exemption starts at the far threshold: depth 899 is still squashed to 300, while 900
    // keeps its 400.
    EXPECT_EQ(scale(400, 899), 300);
    EXPECT_EQ(scale(400, 900), 400);
    gte_ws_set_dome_expand(1, 16, 9);
    EXPECT_EQ(scale(36, 1000), 48) << "a far exempt vertex joins the dome";
    uint32_t n = 0, far = 0;
    gte_ws_get_sz_stats(nullptr, nullptr, &n, &far);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(far, 2u);
}

// Nothing records the caller's return address, so it stays 0 and the call site it names is
// (0 - 8) & 0x1FFFFFFF; a list naming that site exempts every projection.
TEST_F(GteWidescreen, CallSiteListKeepsThirtyTwoMaskedEntries)
{
    gte_set_display_aspect(16, 9);
    uint32_t sites[40] = {};
    sites[35] = 0xFFFFFFF8u;
    gte_ws_configure_dome_sites(sites, 40);
    EXPECT_EQ(scale(400), 300) << "the 36th entry is dropped";
    sites[31] = 0xFFFFFFF8u;
    gte_ws_configure_dome_sites(sites, 40);
    // The depth is still 100, so a listed site is exempt even when near, unlike with
    // gte_ws_set_suppress.
    EXPECT_EQ(scale(400), 400) << "the 32nd entry is kept, masked to 29 bits";
    gte_ws_configure_dome_sites(sites, -1);
    EXPECT_EQ(scale(400), 300);
}

TEST_F(GteWidescreen, ProbeCountsFarProjectionsPerCaller)
{
    uint32_t callers[48], counts[48];
    int32_t max_sz[48];
    gte_dome_probe(1, 500);
    // The probe engages the scaling path by itself, with no squash or dome set.
    EXPECT_EQ(g_gte_ws_engaged, 1);
    scale(1, 1000);
    scale(1, 400);
    scale(1, 2000);
    gte_ws_scale_projection(1, 9000, true);
    ASSERT_EQ(gte_dome_probe_dump(callers, counts, max_sz, 48), 1);
    EXPECT_EQ(callers[0], 0u);
    // Only 1000 and 2000 reach the threshold of 500; 400 is too near and 9000 came from the
    // sandbox.
    EXPECT_EQ(counts[0], 2u);
    EXPECT_EQ(max_sz[0], 2000);
    EXPECT_EQ(gte_dome_probe_dump(callers, counts, max_sz, 0), 0);

    gte_dome_probe(0, 0);
    EXPECT_EQ(gte_dome_probe_dump(callers, counts, max_sz, 48), 1) << "switching off keeps the slots";
    scale(1, 3000);
    gte_dome_probe_dump(callers, counts, max_sz, 48);
    EXPECT_EQ(counts[0], 2u);
    gte_dome_probe(1, -1);
    EXPECT_EQ(gte_dome_probe_dump(callers, counts, max_sz, 48), 0) << "switching on clears them";
    // 450 would be recorded if the 0 passed when switching off had replaced the threshold.
    scale(1, 450);
    EXPECT_EQ(gte_dome_probe_dump(callers, counts, max_sz, 48), 0) << "the threshold stayed 500";
}

TEST_F(GteWidescreen, RingQueriesAnswerEmpty)
{
    EXPECT_EQ(gte_rtp_ring_total(), 0u);
    EXPECT_EQ(gte_latch_total(), 0u);
    EXPECT_EQ(gte_intpl_ring_total(), 0u);
    EXPECT_EQ(gte_get_exec_count(), 0u);
    char buf[8];
    // The filler makes a written terminator visible: the dumps must return 0 and still leave an
    // empty string.
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(gte_rtp_ring_dump_json(buf, 8, 64, 1), 0);
    EXPECT_EQ(buf[0], '\0');
    buf[0] = 'x';
    EXPECT_EQ(gte_intpl_ring_dump_json(buf, 8, 64, 0), 0);
    EXPECT_EQ(buf[0], '\0');
    buf[0] = 'x';
    EXPECT_EQ(gte_latch_dump_json(buf, 8, 64), 0);
    EXPECT_EQ(buf[0], '\0');
    buf[0] = 'x';
    EXPECT_EQ(gte_fstat_dump_json(buf, 0, 64), 0);
    EXPECT_EQ(buf[0], 'x') << "size 0 writes nothing";
    EXPECT_EQ(gte_fstat_dump_json(nullptr, 8, 64), 0);
}

}  // namespace
