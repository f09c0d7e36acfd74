// Aspect-cone culling: the widened cone test and the decision with its guard band, hysteresis,
// queue protection and the memory of what was kept.
#include <gtest/gtest.h>

#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws_cull.h"
#include "gpu/ws_aspect_cone_math.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/memory_hooks.h"
#include "tests/gpu/widescreen/ws_test_util.h"

namespace {

constexpr uint32_t CONE_SITE = 0x80012000;
constexpr uint32_t CONE_SLTI = 0x28A200C8;  // slti $2, $5, 200
constexpr uint32_t CONE_FORWARD = 0x80020000;
constexpr uint32_t CONE_QUEUE_COUNT = 0x80020010;
constexpr uint32_t CONE_OBJECT_A = 0x80030000;
constexpr uint32_t CONE_OBJECT_B = 0x80030100;
constexpr int CONE_TYPE_OFFSET = 4;
// cos 45 degrees in Q10: at depth 1000 the 4:3 half-width is 1000, 1331 with a margin of 53.
constexpr int CONE_COS = 724;
constexpr int CONE_DEPTH = 1000;

class WsCone : public ::testing::Test {
protected:
    void SetUp() override
    {
        ws_start();
        // The camera looks along +z.
        psx_write_half(CONE_FORWARD, 0);
        // The vector is stored as x, z, y in signed halves, with 4096 for 1.0.
        psx_write_half(CONE_FORWARD + 2, 4096);
        psx_write_half(CONE_FORWARD + 4, 0);
        psx_write_half(CONE_QUEUE_COUNT, 0);
        psx_write_byte(CONE_OBJECT_A + CONE_TYPE_OFFSET, 3);
        psx_write_byte(CONE_OBJECT_B + CONE_TYPE_OFFSET, 3);
        gpu_ws_configure(16, 9, 0, 0, 2);  // M = 53
    }
    void TearDown() override { ws_finish(); }

    // One site; queue 0 takes type 3 with capacity 8 and reserve 2.
    static void install(int queue_guard, int hysteresis)
    {
        // With one site, the addresses of single variables serve as arrays of length 1. The values
        // 4 to 7 are register numbers: object, x, z and y.
        const uint32_t addr = CONE_SITE, expected = CONE_SLTI;
        const int cosine = CONE_COS, obj = 4, x = 5, z = 6, y = 7;
        const uint32_t counts[3] = {CONE_QUEUE_COUNT, 0, 0};
        const int capacities[3] = {8, 0, 0};
        // Bit n of a mask admits object type n.
        const uint32_t masks[3] = {1u << 3, 0, 0};
        gpu_ws_set_aspect_cone(&addr, &expected, &cosine, &obj, &x, &z, &y, &queue_guard, 1, CONE_FORWARD,
                               CONE_TYPE_OFFSET, hysteresis, 2, counts, capacities, masks);
    }
    // Both vanilla and the result follow the replaced slti: 1 rejects the object, 0 keeps it.
    static int decide(uint32_t object, int x, int vanilla = 1)
    {
        return psx_ws_aspect_cone_result(CONE_SITE, vanilla, object, x, CONE_DEPTH, 0);
    }
    static WsAspectConeSiteDebug site_debug()
    {
        WsAspectConeSiteDebug d{};
        EXPECT_EQ(gpu_ws_get_aspect_cone_site_debug(CONE_SITE, &d), 1);
        return d;
    }
};

// Indexes into the counters arrays, both the site's and the global ones, so the order must match
// the module's.
enum { C_CALLS, C_43, C_VANILLA, C_VISIBLE, C_GUARD, C_HYST, C_OUTSIDE, C_QUEUE };

TEST_F(WsCone, ContainmentWidensOnlyTheHorizontalHalfWidth)
{
    struct Case {
        const char* what;
        int x, z, y, f0, f1, f2, c, m, inside;
    };
    // At depth 1000 with cosine 724 the half-width is 1000 * (160 + m) / 160: m = 53 gives 1331,
    // which lets 1300 in and keeps 1340 out. The vertical half-width stays 1000, so y = 1100 is
    // out even with m = 200. Cosines 0 and 1024 lie outside the accepted range, and a forward
    // vector with no horizontal part is refused too.
    const Case cases[] = {
        {"f0 = f1 = 0", 0, 1000, 0, 0, 0, 4096, 724, 0, 0},
        {"threshold 0", 0, 1000, 0, 0, 4096, 0, 0, 0, 0},
        {"threshold 1024", 0, 1000, 0, 0, 4096, 0, 1024, 0, 0},
        {"negative margin", 0, 1000, 0, 0, 4096, 0, 724, -1, 0},
        {"behind the camera", 0, -1000, 0, 0, 4096, 0, 724, 53, 0},
        {"on the axis, narrow cone", 0, 1000, 0, 0, 4096, 0, 1023, 0, 1},
        {"on a tilted axis", 2000, 3000, 1000, 2000, 3000, 1000, 900, 0, 1},
        {"at the 4:3 edge", 1000, 1000, 0, 0, 4096, 0, 724, 0, 1},
        {"beyond the 4:3 edge", 1100, 1000, 0, 0, 4096, 0, 724, 0, 0},
        {"beyond 4:3, inside 16:9", 1300, 1000, 0, 0, 4096, 0, 724, 53, 1},
        {"beyond 16:9", 1340, 1000, 0, 0, 4096, 0, 724, 53, 0},
        {"the other side", -1300, 1000, 0, 0, 4096, 0, 724, 53, 1},
        {"too high: vertical not widened", 0, 1000, 1100, 0, 4096, 0, 724, 200, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(psx_ws_aspect_cone_contains(c.x, c.z, c.y, c.f0, c.f1, c.f2, c.c, c.m), c.inside) << c.what;
    }
}

TEST_F(WsCone, HysteresisKeepsWhatWasKeptAndRejectsWhatWasNot)
{
    install(0, 20);  // M + 20: half-width 1456
    // Keeping an object at 900 marks that object, and 1400 lies between 1331 and 1456, where the
    // mark decides: A stays, B goes.
    EXPECT_EQ(decide(CONE_OBJECT_A, 900), 0);   // visible
    EXPECT_EQ(decide(CONE_OBJECT_A, 1400), 0);  // outside M, inside M + hysteresis, kept before
    EXPECT_EQ(decide(CONE_OBJECT_B, 1400), 1);  // never kept
    EXPECT_EQ(decide(CONE_OBJECT_A, 1500), 1);  // beyond the hysteresis too
    EXPECT_EQ(decide(CONE_OBJECT_A, 1400), 1);  // ... which dropped the kept flag
    EXPECT_EQ(decide(CONE_OBJECT_B, 5000, 0), 0);  // a vanilla keep is never overturned
    const WsAspectConeSiteDebug d = site_debug();
    EXPECT_EQ(d.address, CONE_SITE);
    // The six calls divide into 1 visible, 1 held by hysteresis, 3 outside and 1 vanilla keep.
    EXPECT_EQ(d.counters[C_CALLS], 6u);
    EXPECT_EQ(d.counters[C_VISIBLE], 1u);
    EXPECT_EQ(d.counters[C_HYST], 1u);
    EXPECT_EQ(d.counters[C_OUTSIDE], 3u);
    EXPECT_EQ(d.counters[C_VANILLA], 1u);
    WsDebugInfo g{};
    // With one site installed, the global counters equal the site's.
    gpu_ws_get_debug(&g);
    EXPECT_EQ(g.cone_counters[C_CALLS], 6u);
    EXPECT_EQ(g.cone_counters[C_OUTSIDE], 3u);
}

TEST_F(WsCone, NoKeptFlagSurvivesAReturnToFourByThree)
{
    install(0, 20);
    EXPECT_EQ(decide(CONE_OBJECT_A, 900), 0);
    // An override of 0 forces the 4:3 margin and -1 lifts it. In between the hook returns the
    // vanilla result and must drop the mark, or 1400 would be kept by hysteresis afterwards.
    gpu_ws_set_margin_override(0);
    EXPECT_EQ(decide(CONE_OBJECT_A, 1400), 1);  // 4:3: the vanilla result
    // A vanilla keep in 4:3 must not set the mark either.
    EXPECT_EQ(decide(CONE_OBJECT_A, 900, 0), 0);
    gpu_ws_set_margin_override(-1);
    EXPECT_EQ(decide(CONE_OBJECT_A, 1400), 1);  // the earlier keep is forgotten
    EXPECT_EQ(site_debug().counters[C_43], 2u);
}

TEST_F(WsCone, TheQueueGuardRejectsGuardBandObjectsWhenTheQueueIsNearlyFull)
{
    install(1, 0);
    gpu_ws_set_cull_guard_pixels(30);  // M = 83, inner margin 53 (half-width 1331), M: 1519
    struct Case {
        const char* what;
        uint32_t object;
        int x;
        uint16_t queued;
        int result;
    };
    // Capacity 8 less reserve 2 leaves 6: with 5 queued an object in the guard band is kept, with
    // 6 it is rejected. Inside 1331 even a full queue does not matter. A null object has no type
    // to look up and is rejected.
    const Case cases[] = {
        {"inside the inner margin: no queue check", CONE_OBJECT_A, 1300, 8, 0},
        {"guard band, queue below capacity - reserve", CONE_OBJECT_A, 1400, 5, 0},
        {"guard band, queue at capacity - reserve", CONE_OBJECT_A, 1400, 6, 1},
        {"guard band, null object", 0, 1400, 0, 1},
        {"outside M", CONE_OBJECT_B, 1600, 0, 1},
    };
    for (const Case& c : cases) {
        psx_write_half(CONE_QUEUE_COUNT, c.queued);
        EXPECT_EQ(decide(c.object, c.x), c.result) << c.what;
    }
    // An object type that no queue takes is kept.
    psx_write_byte(CONE_OBJECT_B + CONE_TYPE_OFFSET, 9);
    psx_write_half(CONE_QUEUE_COUNT, 8);
    EXPECT_EQ(decide(CONE_OBJECT_B, 1400), 0);
    const WsAspectConeSiteDebug d = site_debug();
    // Queue rejections are the one at 6 queued and the null object; guard keeps are the one at 5
    // queued and the type 9 object.
    EXPECT_EQ(d.counters[C_QUEUE], 2u);
    EXPECT_EQ(d.counters[C_GUARD], 2u);
    WsDebugInfo g{};
    gpu_ws_get_debug(&g);
    EXPECT_EQ(g.cone_queue_peaks[0], 8u);
}

TEST_F(WsCone, SitesAreFoundByAddressAndReadTheirRegisters)
{
    install(0, 0);
    CPUState ctx{};
    ctx.gpr[4] = CONE_OBJECT_A;
    ctx.gpr[5] = 0xABCD0000u | uint16_t(1300);  // only the low half is the coordinate
    ctx.gpr[6] = uint16_t(CONE_DEPTH);
    int out = -1;
    // The return value says whether the address and word belong to a site; out is left alone when
    // they do not, so the -1 survives two misses.
    EXPECT_EQ(psx_ws_aspect_cone_site(&ctx, CONE_SITE + 4, CONE_SLTI, 1, &out), 0);
    EXPECT_EQ(psx_ws_aspect_cone_site(&ctx, 0xA0012000, CONE_SLTI + 1, 1, &out), 0);  // another word
    EXPECT_EQ(out, -1);
    EXPECT_EQ(psx_ws_aspect_cone_site(&ctx, 0xA0012000, CONE_SLTI, 1, &out), 1);
    EXPECT_EQ(out, 0);  // inside 16:9
    ctx.gpr[5] = uint16_t(-1400);
    EXPECT_EQ(psx_ws_aspect_cone_site(&ctx, 0x00012000, 0, 1, &out), 1);  // instruction 0: any
    EXPECT_EQ(out, 1);
    // Without a site the vanilla 1 comes back, though x = 0 is in the middle of the cone.
    EXPECT_EQ(psx_ws_aspect_cone_result(0x80012004, 1, CONE_OBJECT_A, 0, CONE_DEPTH, 0), 1);  // no site
    // The 7 shows that a failed lookup leaves the caller's struct alone.
    WsAspectConeSiteDebug untouched{};
    untouched.address = 7;
    EXPECT_EQ(gpu_ws_get_aspect_cone_site_debug(0x80012004, &untouched), 0);
    EXPECT_EQ(untouched.address, 7u);
    EXPECT_EQ(gpu_ws_get_aspect_cone_site_debug(CONE_SITE, nullptr), 0);
}

TEST_F(WsCone, InstallingAgainForgetsEverything)
{
    install(0, 20);
    EXPECT_EQ(decide(CONE_OBJECT_A, 900), 0);
    install(0, 20);
    EXPECT_EQ(site_debug().counters[C_CALLS], 0u);
    // 1400 would be kept if the mark from 900 had outlived the second install.
    EXPECT_EQ(decide(CONE_OBJECT_A, 1400), 1);
}

}  // namespace
