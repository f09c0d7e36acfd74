// Renderer diagnostics: the two trace rings, the present probe and its counters, the per-present
// latch of the native-wide drawing, and the state, batch, upload and primitive read-outs.
#include <cstdlib>
#include <vector>

#include "gl_fixture.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_gl_renderer_internal.h"
#include "gpu/gpu_render.h"

extern int g_fake_backdrop_verdict;

namespace {

// The rings are plain memory, so this test needs neither the fixture nor a context. Both rings go
// through the same checks by way of function pointers.
TEST(GlDiagRings, ARecordIsKeptUntilTheRingComesRoundAgain)
{
    struct Ring {
        const char* name;
        void (*write)();
        uint64_t (*total)();
        int (*get)(uint64_t);
        int capacity;
    };
    const Ring rings[] = {
        {"coherence", [] { gl_impl::coh_record(6, 1, 2, 3, 4); }, gl_renderer_coh_total,
         [](uint64_t s) {
             // Checking the written values as well as the return code shows that the slot holds
             // this test's record and not an older one.
             GlCoherenceRecord r{};
             return gl_renderer_coh_get(s, &r) && r.kind == 6 && r.x1 == 3 ? 1 : 0;
         },
         65536},
        {"present", [] { gl_impl::pres_record(3, 0, 0, 0, 0, 0, 0, 8, 9); }, gl_renderer_pres_total,
         [](uint64_t s) {
             GlPresentRecord r{};
             return gl_renderer_pres_get(s, &r) && r.path == 3 && r.dh == 9 ? 1 : 0;
         },
         4096},
    };
    for (const Ring& ring : rings) {
        // Other tests of the process may have written records already, so counts are taken
        // relative to this total.
        const uint64_t start = ring.total();
        // Ten writes more than the capacity replace every slot, whatever the ring held before.
        for (int i = 0; i < ring.capacity + 10; ++i) {
            ring.write();
        }
        const uint64_t total = ring.total();
        EXPECT_EQ(total - start, uint64_t(ring.capacity + 10)) << ring.name;
        EXPECT_EQ(ring.get(total - 1), 1) << ring.name << ": the newest";
        // Sequence numbers run from 0, so the newest record is total - 1 and the oldest kept is
        // total - capacity. For the coherence ring that is total - 65536; the record one before it
        // has been overwritten, and total itself is not written yet.
        EXPECT_EQ(ring.get(total - uint64_t(ring.capacity)), 1) << ring.name << ": the oldest kept";
        EXPECT_EQ(ring.get(total - uint64_t(ring.capacity) - 1), 0) << ring.name << ": just beyond";
        EXPECT_EQ(ring.get(total), 0) << ring.name << ": not written yet";
    }
}

TEST(GlDiagSwitches, UnknownAblationModesBecomeNormalAndAggregatesAreEmpty)
{
    struct Case {
        uint32_t in, want;
    };
    // Known modes such as 1 and 3 are kept; 7 and 0xFFFFFFFF fall back to 0.
    const Case cases[] = {{3, 3}, {7, 0}, {1, 1}, {0xFFFFFFFF, 0}};
    for (const Case& c : cases) {
        gl_renderer_set_ws_ablate(c.in);
        EXPECT_EQ(gl_renderer_get_ws_ablate(), c.want) << c.in;
    }
    // The fields start out non-zero, so the zeros checked below must have been written by the
    // call.
    GlPerfAggregate agg{99, 1.0, 2.0};
    EXPECT_EQ(gl_renderer_perf_aggregate(0, &agg), 0);
    EXPECT_EQ(agg.samples, 0u);
    EXPECT_EQ(agg.max_ms, 0.0);
}

// Adds the clean-up of the diagnostic switches to the fixture. They are cached in process-wide
// variables, so a test that left one on would change the tests after it.
class GlDiag : public GlRender {
protected:
    void TearDown() override
    {
        unsetenv("PSX_GL_PRESENT_PROBE");
        unsetenv("PSX_RUNTIME_PERF_DIAG");
        // -1 means not read yet, so the next use looks at the environment again. The variables are
        // removed first, or the old value would be picked up once more.
        gl_impl::s_pres_probe_switch = -1;
        gl_impl::s_perf_diag = -1;
        g_fake_backdrop_verdict = 0;
        GlRender::TearDown();
    }
    static GlPresentRecord newest()
    {
        GlPresentRecord r{};
        // At least one present must have been recorded: with a total of 0 the unsigned subtraction
        // would wrap round.
        EXPECT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
        return r;
    }
};

TEST_F(GlDiag, TheProbeSamplesTheWindowAndTheSourceOnlyWhenSwitchedOn)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // Presents should not wait for the display's refresh.
    gl_renderer_set_swap_interval(0);
    // 0x001F is full red: 31 in the lowest five bits. Widened to eight bits it is 31 * 8 = 248,
    // the value the probe is expected to find in both window and source.
    gr_fill_rect(0, 0, 320, 240, 0x001F);
    struct Case {
        const char* name;
        const char* probe;
        int path;
        uint8_t win_r, src_r, src_valid;
    };
    const Case cases[] = {
        {"vram, probe on", "1", 0, 248, 248, 1},
        {"blank, probe on", "1", 3, 0, 0, 0},
        {"vram, probe other than 1", "yes", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        setenv("PSX_GL_PRESENT_PROBE", c.probe, 1);
        // The switch is cached after its first use, so each case has to clear it after changing
        // the variable.
        gl_impl::s_pres_probe_switch = -1;
        const uint64_t before = gl_renderer_pres_total();
        // Presenting an unchanged picture again could be skipped; invalidating makes sure that
        // each case really presents.
        gl_renderer_invalidate_present();
        if (c.path == 0) {
            gl_renderer_present_vram(0, 0, 320, 240, false, false);
        } else {
            gl_renderer_present_blank();
        }
        ASSERT_EQ(gl_renderer_pres_total(), before + 1) << c.name;
        const GlPresentRecord r = newest();
        EXPECT_EQ(r.path, c.path) << c.name;
        EXPECT_EQ(r.win_r, c.win_r) << c.name;
        EXPECT_EQ(r.win_g, 0) << c.name;
        EXPECT_EQ(r.src_r, c.src_r) << c.name;
        EXPECT_EQ(r.src_valid, c.src_valid) << c.name;
        EXPECT_EQ(r.gl_error, 0) << c.name;
        EXPECT_EQ(r.dw, 320) << c.name << ": the 320 x 240 window";
        EXPECT_EQ(r.dh, 240) << c.name;
        // A blank present has no source rectangle, so its width is recorded as 0.
        EXPECT_EQ(r.sw, c.path == 0 ? 320 : 0) << c.name;
    }
    const uint32_t px[4] = {0xFF00FF00, 0xFF00FF00, 0xFF00FF00, 0xFF00FF00};
    gl_renderer_present(px, 2, 2, false, false, 0);
    EXPECT_EQ(newest().path, 2);
    EXPECT_EQ(newest().sw, 2);
}

TEST_F(GlDiag, ProbeCountersAreHandedOutOnceAndNullPointersTakeNothing)
{
    ASSERT_NO_FATAL_FAILURE(start());
    gl_renderer_set_swap_interval(0);
    gl_renderer_present_vram(0, 0, 320, 240, false, false);
    // The counts left by creation and the first present are dropped, so the totals below belong to
    // the steps that follow.
    gl_renderer_present_probe_reset();
    // Invalidating forces the next eight presents. The one after the fill and the seven in the
    // loop use them up, giving 8 swaps; the ninth finds nothing changed and is the one skipped.
    gl_renderer_invalidate_present();
    gr_fill_rect(0, 0, 8, 8, 0x001F);                         // one tile record
    gl_renderer_present_vram(0, 0, 320, 240, false, false);   // forced: presented
    for (int i = 0; i < 7; ++i) {
        gl_renderer_present_vram(0, 0, 320, 240, false, false);  // still forced
    }
    gl_renderer_present_vram(0, 0, 320, 240, false, false);   // skipped
    // A take without pointers must not clear the counters, or the take below would find zeros.
    gl_renderer_present_probe_take(nullptr, nullptr, nullptr, nullptr);
    uint64_t skipped = 0, swaps = 0, marks = 0;
    int32_t forced = -1;
    gl_renderer_present_probe_take(&skipped, &swaps, &marks, &forced);
    EXPECT_EQ(skipped, 1u);
    EXPECT_EQ(swaps, 8u);
    EXPECT_EQ(marks, 1u);
    EXPECT_EQ(forced, 0);
    gl_renderer_invalidate_present();
    gl_renderer_present_probe_take(&skipped, &swaps, &marks, &forced);
    EXPECT_EQ(skipped + swaps + marks, 0u) << "taken counters start again from zero";
    // The eight come from the invalidate just above. Unlike the other three values, this one is
    // left unchanged by a take.
    EXPECT_EQ(forced, 8) << "the forced presents are only reported";
}

TEST_F(GlDiag, EachPresentPublishesTheBackdropCountersOfItsFrame)
{
    // These 64 words are the texture: page number 10 in the rectangle's page word starts at x = 10
    // * 64 = 640.
    for (int x = 640; x < 704; ++x) {
        at(x, 0) = 0x03E0;
    }
    ASSERT_NO_FATAL_FAILURE(start());
    gl_renderer_set_swap_interval(0);
    gr_wide_configure(480, 80);
    ASSERT_NE(gr_wide_set_target(0), nullptr);
    g_fake_backdrop_verdict = 1;
    gr_draw_textured_rect(100, 0, 40, 1, 0, 0, 0, 0, (2u << 7) | 10);  // two triangles, one draw
    gr_draw_flat_triangle(0, 10, 8, 10, 0, 18, 0x001F);
    gl_renderer_present_vram(0, 0, 320, 240, false, false);
    // Primitives are counted as triangles: two for the textured rectangle and one flat. The
    // applied counter goes up once per batch, so the rectangle adds just 1.
    EXPECT_EQ(g_bdg_prims, 3);
    EXPECT_EQ(g_bdg_applied, 1) << "the stretched textured batch";
    EXPECT_EQ(g_bdg_cur, 1);
    EXPECT_EQ(g_bdg_base, 0);
    EXPECT_EQ(g_bdg_w, 480);
    EXPECT_EQ(g_bdg_off, 80);
    EXPECT_EQ(g_bdg_clearx, -999999);
    gr_wide_disable_target();
    gl_renderer_present_vram(0, 0, 320, 240, false, false);  // skipped, latched all the same
    // The counters describe one frame only: the present before this one published and restarted
    // them, and nothing has been drawn since.
    EXPECT_EQ(g_bdg_prims, 0);
    EXPECT_EQ(g_bdg_applied, 0);
    EXPECT_EQ(g_bdg_cur, 0);
}

TEST_F(GlDiag, StateBatchAndPrimitiveReadOuts)
{
    at(300, 0) = 0x001F;
    ASSERT_NO_FATAL_FAILURE(start());
    // Creation queues the whole of VRAM. Flushing it leaves an empty queue, which the zeros below
    // depend on.
    gl_renderer_flush_cpu_uploads();
    // Filled with nines, so that a field the call leaves alone would show.
    GlUploadSummary up{9, 9, 9, 9, 9};
    GlPackSummary pack{9, 9, 9, 9, 9};
    int32_t dirty = 9;
    gl_renderer_diag(&dirty, &up, &pack);
    EXPECT_EQ(dirty, 0);
    EXPECT_EQ(up.count, 0);
    EXPECT_EQ(up.x1, 0) << "zeros when nothing is pending";
    EXPECT_EQ(pack.pending, 0);

    gr_vram_write(10, 20, 0x7FFF);
    gr_vram_write(40, 30, 0x7FFF);
    gr_draw_flat_triangle(100, 100, 110, 100, 100, 105, 0x001F);
    gl_renderer_diag(&dirty, &up, &pack);
    // The triangle exists only on the GPU so far. CPU memory is out of date, and the pending pack
    // area is bounded by the triangle's corners, from x 100 and down to y 105.
    EXPECT_EQ(dirty, 1);
    EXPECT_EQ(up.count, 0) << "the triangle took the writes to the GPU first";
    EXPECT_EQ(pack.pending, 1);
    EXPECT_EQ(pack.x0, 100);
    EXPECT_EQ(pack.y1, 105);
    gr_vram_read(0, 0);  // read back: nothing left to pack
    gr_vram_write(10, 20, 0x7FFF);
    gr_vram_write(40, 30, 0x7FFF);
    gl_renderer_diag(nullptr, &up, nullptr);
    // Nothing is drawn after these writes, so both stay queued. The bounds enclose the two points
    // and include their last pixels: x 10 to 40, y 20 to 30.
    EXPECT_EQ(up.count, 2);
    EXPECT_EQ(up.x0, 10);
    EXPECT_EQ(up.y0, 20);
    EXPECT_EQ(up.x1, 40);
    EXPECT_EQ(up.y1, 30);

    GlBatchDiag b0{}, b1{};
    // The counters run on for the whole process, so differences from this snapshot are compared,
    // not absolute values.
    gl_renderer_batch_diag(&b0);
    const uint64_t prims0 = gl_renderer_perf_prim_split(nullptr);
    // Colour mode 2 is 15-bit, and page 256 / 64 = 4 starts at x = 256.
    const uint32_t tp = (2u << 7) | (256 / 64);
    gr_draw_textured_triangle(0, 300, 0, 0, 8, 300, 8, 0, 0, 308, 0, 8, 0, 0, tp);
    gr_set_semi_transparency(1, 1);
    gr_draw_textured_triangle(0, 300, 0, 0, 8, 300, 8, 0, 0, 308, 0, 8, 0, 0, tp);
    gl_renderer_flush_cpu_uploads();
    gl_renderer_batch_diag(&b1);
    // The change of blending closes the first triangle's batch and the flush closes the second,
    // hence two batches, of which one is counted under reason 0.
    EXPECT_EQ(b1.total - b0.total, 2u);
    EXPECT_EQ(b1.reason[0] - b0.reason[0], 1u) << "the semi-transparent triangle broke the batch";
    double share = -1;
    EXPECT_EQ(gl_renderer_perf_prim_split(&share) - prims0, 2u);
    EXPECT_GT(share, 0.0);
    EXPECT_LE(share, 1.0);
}

TEST_F(GlDiag, UploadStatisticsAreCollectedWhileThePerformanceSwitchIsOn)
{
    setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
    // The cached switch is cleared before the context exists, so the upload queued at creation is
    // already counted.
    gl_impl::s_perf_diag = -1;  // read again
    ASSERT_NO_FATAL_FAILURE(start());
    gl_renderer_flush_cpu_uploads();  // the whole of VRAM, queued at creation
    unsetenv("PSX_RUNTIME_PERF_DIAG");
    GlRuntimeDiag d{};
    gl_renderer_runtime_diag(&d);
    EXPECT_EQ(d.flushes, 1u);
    EXPECT_EQ(d.rects, 1u);
    // One rectangle of 1024 * 512 = 524288 pixels.
    EXPECT_EQ(d.pixels, 1024u * 512u);
}

}  // namespace
