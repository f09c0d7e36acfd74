// The geometry-correction cache fed by real projections, the GPU's query falling back to it, the
// precise back-face test, the side-effect-free sections, and what stays untouched while all of it
// is off.
#include "tests/coproc/pgxp/pgxp_fixture.h"

namespace {

using GeometryCache = PgxpTest;

uint32_t geom_stat(int which)
{
    uint32_t v[4] = {};
    gte_geometry_correction_stats(&v[0], &v[1], &v[2], &v[3]);
    return v[which];
}
enum { kLookups, kHits, kMissUnrecorded, kMissAmbiguous };

TEST_F(GeometryCache, ProjectionsAreRecordedAndAnswerByValue)
{
    gte_geometry_correction_set(1);
    EXPECT_EQ(gte_geometry_correction_enabled(), 1);
    EXPECT_EQ(pgxp_enabled(), 1u) << "the shadow follows geometry correction";
    EXPECT_EQ(gte_geometry_test_cache_allocated(), 1);
    camera(40.25, 30.5);
    project(0, 0);
    const uint32_t word = rd(gd::SXY2);

    // The GPU asks by value only (no address): the cache answers.
    int32_t x = 0, y = 0;
    int16_t w = 7;
    EXPECT_EQ(pgxp_get_precise_vertex(0xFFFFFFFFu, word, 40, 30, &x, &y, &w), 1);
    EXPECT_EQ(x, fx16(40.25));
    EXPECT_EQ(y, fx16(30.5));
    EXPECT_EQ(w, 0);
    EXPECT_EQ(stats().fallback_hit, 1u);
    EXPECT_EQ(gte_geometry_correction_hits(), 1u);

    // The same position reached again with the same precise value stays unambiguous; another
    // value makes it ambiguous until the next switch.
    project(0, 0);
    EXPECT_EQ(gte_geometry_correction_lookup(word, &x, &y), 1);
    camera(40.75, 30.5);
    project(0, 0);
    EXPECT_EQ(rd(gd::SXY2), word);
    EXPECT_EQ(gte_geometry_correction_lookup(word, &x, &y), 0);
    EXPECT_EQ(gte_geometry_correction_lookup(word, &x, &y), 0);
    EXPECT_EQ(geom_stat(kMissAmbiguous), 2u);
    EXPECT_EQ(geom_stat(kLookups), 4u);

    // Off and on again: every entry unrecorded, the counters back at 0.
    gte_geometry_correction_set(0);
    EXPECT_EQ(pgxp_enabled(), 0u);
    gte_geometry_correction_set(1);
    EXPECT_EQ(geom_stat(kLookups), 0u);
    EXPECT_EQ(gte_geometry_correction_lookup(word, &x, &y), 0);
    EXPECT_EQ(geom_stat(kMissUnrecorded), 1u);
}

TEST_F(GeometryCache, SaturatedAndOutOfRangePositionsAreNotRecorded)
{
    gte_geometry_correction_set(1);
    camera(1500.5, 20.5);  // beyond the right edge: SX saturates at 1023
    project(0, 0);
    const uint32_t word = rd(gd::SXY2);
    EXPECT_EQ(static_cast<int16_t>(word), 1023);
    int32_t x = 0, y = 0;
    EXPECT_EQ(gte_geometry_correction_lookup(word, &x, &y), 0);
    EXPECT_EQ(geom_stat(kMissUnrecorded), 1u);
    // A word whose X lies outside the cache is not even counted.
    EXPECT_EQ(gte_geometry_correction_lookup(xy(2000, 5), &x, &y), 0);
    EXPECT_EQ(geom_stat(kLookups), 1u);
    // The shadow's record of the saturated vertex keeps its true position, whose integer part
    // disagrees with the word: the query answers natively.
    gte_precision_store_word(0x80000100u, gd::SXY2);
    int16_t w = 0;
    EXPECT_EQ(pgxp_get_precise_vertex(0x80000100u, word, 1023, 20, &x, &y, &w), 0);
    EXPECT_EQ(stats().trunc_reject, 1u);
}

TEST_F(GeometryCache, AStaleShadowRecordFallsThroughToTheCache)
{
    gte_geometry_correction_set(1);
    camera(12.25, 8.5);
    project(0, 0);
    const uint32_t word = rd(gd::SXY2);
    gte_precision_store_word(0x80000200u, gd::SXY2);
    // A byte stored by interpreted code into the vertex's word.
    psx_pgxp_store(&ctx, pw::i_word(0x28, 4, 0, 0), 0x80000200u, 0x0C);
    int32_t x = 0, y = 0;
    int16_t w = 0;
    EXPECT_EQ(pgxp_get_precise_vertex(0x80000200u, word, 12, 8, &x, &y, &w), 1);
    EXPECT_EQ(x, fx16(12.25));
    const PgxpStats s = stats();
    EXPECT_EQ(s.value_mismatch, 1u);
    EXPECT_EQ(s.fallback_hit, 1u);
}

// NCLIP of three integer positions on one line (MAC0 0) whose precise positions make a real
// triangle.
TEST_F(GeometryCache, PreciseBackFaceTestCountsDisagreements)
{
    pgxp_set_enabled(1);
    g_fake_ws_precise_nclip = 1;
    const uint32_t w0 = xy(0, 0), w1 = xy(1, 0), w2 = xy(2, 0);
    wd(gd::SXY0, w0);
    wd(gd::SXY1, w1);
    wd(gd::SXY2, w2);
    pgxp_test_seed_gte_sxy(0, w0, 0, 0, 0, 1);
    pgxp_test_seed_gte_sxy(1, w1, fx16(1.0), 0, 0, 1);
    pgxp_test_seed_gte_sxy(2, w2, fx16(2.0), fx16(0.5), 0, 1);
    run(gte_cmd(NCLIP));
    EXPECT_EQ(static_cast<int32_t>(rd(gd::MAC0)), 0);
    uint64_t hits = 0, fallbacks = 0, disagreements = 0;
    gte_nclip_precise_stats(&hits, &fallbacks, &disagreements);
    EXPECT_EQ(hits, 1u);
    EXPECT_EQ(disagreements, 1u);
    EXPECT_EQ(gte_nclip_precise_bltz(0), 0u) << "the precise area is positive";
    EXPECT_EQ(gte_nclip_precise_bltz(0xFFFFFFFFu), 1u) << "another value: its own sign";

    // A record that no longer describes its word: the test falls back.
    pgxp_test_seed_gte_sxy(1, w1 + 1, fx16(1.0), 0, 0, 1);
    run(gte_cmd(NCLIP));
    gte_nclip_precise_stats(&hits, &fallbacks, &disagreements);
    EXPECT_EQ(hits, 1u);
    EXPECT_EQ(fallbacks, 1u);
    // Without the widescreen verdict nothing is counted.
    g_fake_ws_precise_nclip = 0;
    run(gte_cmd(NCLIP));
    gte_nclip_precise_stats(&hits, &fallbacks, &disagreements);
    EXPECT_EQ(hits + fallbacks, 2u);
}

TEST_F(GeometryCache, TheReplaySandboxLeavesNoSideEffects)
{
    gte_geometry_correction_set(1);
    gte_ws_set_caller_ra(0x80012344u);
    EXPECT_EQ(gte_replay_side_effects_begin(), 1);
    EXPECT_EQ(gte_replay_side_effects_begin(), 0) << "nested";
    EXPECT_EQ(pgxp_test_suppress_depth(), 1u);
    EXPECT_EQ(pgxp_test_active(), 0);
    gte_ws_set_caller_ra(0x80099990u);
    camera(5.25, 6.5);
    project(0, 0);
    const uint32_t word = rd(gd::SXY2);
    gte_precision_store_word(0x80000300u, gd::SXY2);
    EXPECT_EQ(stats().produced, 0u);
    EXPECT_EQ(stats().swc2_stores, 0u);
    gte_replay_side_effects_end();
    EXPECT_EQ(pgxp_test_suppress_depth(), 0u);
    EXPECT_EQ(pgxp_test_active(), 1);
    EXPECT_EQ(gte_ws_caller_ra(), 0x80012344u);
    int32_t x = 0, y = 0;
    EXPECT_EQ(gte_geometry_correction_lookup(word, &x, &y), 0) << "nothing recorded in the sandbox";
    project(0, 0);
    EXPECT_EQ(gte_geometry_correction_lookup(word, &x, &y), 1);
}

TEST_F(GeometryCache, SpeculativeSectionsDeferTheTimelineInvalidation)
{
    gte_geometry_correction_set(1);
    camera(5.25, 6.5);
    project(0, 0);
    const uint32_t word = rd(gd::SXY2);
    gte_precision_store_word(0x80000300u, gd::SXY2);
    const uint32_t gen = pgxp_test_generation();

    EXPECT_EQ(gte_precision_speculative_begin(), 0);
    gte_precision_speculative_begin();
    int32_t x = 0, y = 0;
    uint16_t z = 0;
    EXPECT_EQ(gte_geometry_correction_lookup(word, &x, &y), 0) << "not consulted while speculating";
    EXPECT_EQ(gte_precision_load_word(0x80000300u, word, &x, &y, &z), 0);
    gte_canonicalize_cpu_state(&ctx);  // a state load
    EXPECT_EQ(pgxp_test_generation(), gen);
    gte_precision_speculative_end();
    EXPECT_EQ(pgxp_test_generation(), gen);
    gte_precision_speculative_end();
    EXPECT_EQ(pgxp_test_generation(), gen + 1);
    EXPECT_EQ(gte_geometry_correction_lookup(word, &x, &y), 0) << "the cache took its new generation at the end";
    EXPECT_EQ(geom_stat(kMissUnrecorded), 1u);
    EXPECT_EQ(gte_precision_load_word(0x80000300u, word, &x, &y, &z), 0) << "and so did the shadow";
    gte_precision_speculative_end();  // none open: nothing
    EXPECT_EQ(pgxp_test_suppress_depth(), 0u);
}

// With neither the shadow nor geometry correction on, the GTE feeds nothing and nothing is
// allocated, however much it projects and stores.
TEST_F(GeometryCache, OffMeansNoFeedsAndNoMemory)
{
    gte_geometry_correction_set(0);
    pgxp_set_enabled(0);
    EXPECT_EQ(g_gte_precision_feeds, 0);
    camera(5.25, 6.5);
    for (int i = 0; i < 10; ++i) {
        project(static_cast<int16_t>(i), 0);
        gte_precision_store_word(0x80000400u, gd::SXY2);
        run(gte_cmd(NCLIP));
    }
    EXPECT_EQ(stats().produced, 0u);
    EXPECT_EQ(pgxp_test_ram_shadow_allocated(), 0);
    EXPECT_EQ(gte_geometry_test_cache_allocated(), 0);
}

}  // namespace
