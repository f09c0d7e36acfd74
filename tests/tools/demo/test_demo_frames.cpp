// The demo's pictures: the whole machine runs the demo disc (its short scene) with the software
// renderer at 1x, and chosen frames of what the display shows are compared with golden frames kept
// in the repository: an early frame, a later one, the 24-bit picture and the last frame. The
// changed executable, run through the interpreter, must show exactly the same pixels. With the
// translation tables of the repository and the language "en", the panel's Japanese line shows its
// English text; with "off", the original glyphs.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "coproc/gte_precision.h"
#include "coproc/pgxp.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "interp/dirty_ram_interp.h"
#include "tests/config/config_test_util.h"
#include "tests/gpu/sw_render/golden_png.h"
#include "tests/tools/demo/changed_demo_disc.h"
#include "tests/tools/demo/demo_machine.h"
#include "xlate/text_xlate.h"
#include "xlate/xlate_state.h"

namespace {

using config_test::TempDir;
namespace fs = std::filesystem;

ChosenFrames* g_capture = nullptr;
const char* g_language = nullptr;  // the translation language, null for no tables loaded

// The boot has cleared the translation state; the run's language loads the repository's tables.
void prepare_frames(CPUState*)
{
    ASSERT_EQ(gr_backend(), GR_SOFTWARE);
    ASSERT_EQ(gr_scale(), 1);
    choose_demo_frames(g_capture);
    if (g_language != nullptr) {
        text_xlate_init(KESTRAVIN_SOURCE_DIR, g_language);
    }
}

// `suffix` names the golden frames of a translated run (the 24-bit picture has no text).
void expect_golden_frames(const std::string& disc, bool hle, const char* language = nullptr,
                          const std::string& suffix = "")
{
    ChosenFrames capture;
    g_capture = &capture;
    g_language = language;
    CPUState ctx;
    demo_boot(disc, &ctx, hle, prepare_frames);
    expect_demo_passed(ctx);
    // What the display shows once the guest has ended: the last frame, as the program writes it.
    capture.chosen["demo_frame_last"] = displayed();
    ASSERT_EQ(capture.chosen.size(), 4u) << "the early, later, 24-bit and last frames were all shown";
    EXPECT_TRUE(capture.chosen["demo_frame_24bit"].depth24);
    EXPECT_FALSE(capture.chosen["demo_frame_last"].depth24) << "the display went back to 15-bit";
    for (const auto& [name, p] : capture.chosen) {
        EXPECT_EQ(p.w, 320) << name;
        EXPECT_EQ(p.h, 240) << name;
        EXPECT_TRUE(matches_golden_in("tests/tools/demo/golden", p.depth24 ? name : name + suffix, p.argb, p.w, p.h))
            << name;
    }
}

TEST(DemoFrames, CompiledRunShowsTheGoldenFrames)
{
    expect_golden_frames(DEMO_DISC, true, "off");
    // Compiled, but for the overlay the demo reads at run time.
    EXPECT_EQ(g_dirty_window_dispatches, demo_results().overlay_calls);
    // Precise vertices are off: neither their 10 MiB shadow nor the 64 MiB cache exists.
    EXPECT_EQ(pgxp_test_ram_shadow_allocated(), 0);
    EXPECT_EQ(gte_geometry_test_cache_allocated(), 0);
    EXPECT_EQ(xlate::g_hits.load(), 0u) << "the tables are loaded, and \"off\" replaces nothing";
}

// Precise vertices change nothing the software renderer draws at 1x: the same golden frames, with
// the shadow answering the GPU's queries (compiled and interpreted code alike).
void prepare_precise_frames(CPUState* ctx)
{
    gte_geometry_correction_set(1);
    pgxp_set_cpu_mode(1);
    ASSERT_EQ(pgxp_enabled(), 1u);
    prepare_frames(ctx);
}

TEST(DemoFrames, PreciseVerticesLeaveTheSoftwareFramesAtOneXUnchanged)
{
    for (const bool interpreted : {false, true}) {
        SCOPED_TRACE(interpreted ? "interpreted" : "compiled");
        TempDir dir;
        std::string disc = DEMO_DISC;
        if (interpreted) {
            const fs::path changed = dir / "changed.cue";
            std::string error;
            ASSERT_GT(demo_test::write_changed_demo_disc(demo_test::built_demo_files(), changed, error), 10u) << error;
            disc = changed.string();
        }
        ChosenFrames capture;
        g_capture = &capture;
        g_language = nullptr;
        CPUState ctx;
        demo_boot(disc, &ctx, !interpreted, prepare_precise_frames);
        ASSERT_FALSE(HasFatalFailure());
        expect_demo_passed(ctx);
        capture.chosen["demo_frame_last"] = displayed();
        ASSERT_EQ(capture.chosen.size(), 4u);
        for (const auto& [name, p] : capture.chosen) {
            EXPECT_TRUE(matches_golden_in("tests/tools/demo/golden", name, p.argb, p.w, p.h)) << name;
        }
        PgxpStats s{};
        pgxp_get_stats(&s);
        // Every polygon corner had its record; at the default tolerance (0.5) only those within half a
        // pixel of their integer position are taken.
        EXPECT_GT(s.dataflow_hit, 100u);
        EXPECT_EQ(s.dataflow_hit + s.tolerance_reject, s.lookups);
        pgxp_reset_for_tests();
        gte_precision_reset_for_tests();
    }
}

TEST(DemoFrames, EnglishRunShowsTheTranslatedLine)
{
    expect_golden_frames(DEMO_DISC, true, "en", "_en");
    // One replacement per frame drawn with the panel.
    EXPECT_GT(xlate::g_hits.load(), 20u);
}

TEST(DemoFrames, InterpretedRunShowsTheSamePixels)
{
    TempDir dir;
    const fs::path disc = dir / "changed.cue";
    std::string error;
    ASSERT_GT(demo_test::write_changed_demo_disc(demo_test::built_demo_files(), disc, error), 10u) << error;
    expect_golden_frames(disc.string(), false);
    EXPECT_GT(g_dirty_ram_insns_run, 1000u) << "the changed code ran through the interpreter";
}

}  // namespace
