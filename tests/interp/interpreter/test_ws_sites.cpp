// Widescreen hook sites in interpreted code: the recognised backdrop bounds and the configured
// backdrop X stores change what the instructions write while widescreen is on, the site caches
// follow rewritten code, and the backdrop pattern scan finds exactly the sites it should.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws_sites.h"
#include "interp/dirty_ram_interp.h"
#include "interp/dirty_ram_ws.h"
#include "runtime/core/text_guard.h"
#include "tests/interp/interpreter/harness.h"
#include "tests/support/mips_words.h"

using namespace mw;

namespace {

constexpr uint32_t kWsCode = 0x80030000u;
constexpr uint32_t kWsData = 0x80002000u;
constexpr uint32_t sra_insn(uint32_t rd, uint32_t rt, uint32_t sa) { return r_type(0x03, 0, rt, rd, sa); }

// The reciprocal divide the backdrop recognition looks for; the ADDIU's immediate is the bound.
std::vector<uint32_t> ws_backdrop_code(int16_t bound)
{
    // The value read by LH is multiplied by 0x66666667, MFHI takes the upper half and SRA shifts
    // it by 5, which together divide by 80: for 320 the upper half is 128, and 128 >> 5 is 4.
    // Tests replace or address these words by the indexes on the right, so inserting one moves the
    // sites below.
    return {
        lui(t0, 0x6666),          // 0
        ori(t0, t0, 0x6667),      // 1
        lh(t1, 374, a0),          // 2
        mult(t0, t1),             // 3
        mfhi(t2),                 // 4
        sra_insn(t3, t2, 5),      // 5
        addu(t4, t3, zero),       // 6: the move site
        addiu(t5, t4, bound),     // 7: the add site
        jr(ra),                   // 8
        nop,
    };
}
constexpr uint32_t kMoveSite = kWsCode + 6 * 4;
constexpr uint32_t kAddSite = kWsCode + 7 * 4;

class WsSites : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness::boot();
        gpu_ws_reset_for_tests();
        gpu_reset_state(0);
        // Written after the reset, and needed by the 53-pixel margin below: 320 pixels at 4:3
        // become 426 at 16:9, which is 106 more, or 53 on each side.
        gpu_write_gp1(0x08000001);  // a 320-pixel display
        ctx = harness::new_context();
        ctx.gpr[a0] = kWsData;
    }
    void TearDown() override
    {
        gpu_ws_reset_for_tests();
        gpu_reset_state(0);
        dirty_ram_ws_reset_for_tests();
    }

    // Native-wide 16:9 with the automatic backdrop hooks and a range margin of 5.
    static void widescreen_on()
    {
        gpu_ws_set_full_2d(1);
        gpu_ws_configure(16, 9, 0, 0, 2);
        gpu_ws_set_auto_hooks(0, 1);
        // Widens the backdrop bounds alone; the X stores and the cull compares use the 53 worked
        // out from the aspect.
        g_ws_bd_margin = 5;
    }
    // Runs the one word now in RAM at pc, so rewritten code is picked up. The instructions before
    // it are not run, so a backdrop bound has to be recognised by scanning the code around it.
    void exec_at(uint32_t pc)
    {
        uint32_t next = 0;
        ASSERT_EQ(exec_one_fetched(&ctx, pc, harness::ram_word(pc), &next), 0);
    }

    CPUState ctx{};
};

TEST_F(WsSites, AnAddSiteWritesTheHooksBoundWhileWidescreenIsOn)
{
    harness::load_code(kWsCode, ws_backdrop_code(40));
    ctx.gpr[t4] = 100;
    exec_at(kAddSite);
    EXPECT_EQ(ctx.gpr[t5], 140u) << "widescreen off: the plain sum";

    widescreen_on();
    // Set for the move site, which copies t3: 70 - 5 gives 65. The add site runs first because the
    // move overwrites the t4 it reads.
    ctx.gpr[t3] = 70;
    exec_at(kAddSite);
    EXPECT_EQ(ctx.gpr[t5], 145u) << "kind 2 (upper): rs + imm, widened by the margin";
    exec_at(kMoveSite);
    EXPECT_EQ(ctx.gpr[t4], 65u) << "the move site is the lower bound";

    char buf[4096];
    // The call's result is the length of the text in buf; it is evaluated before the string is
    // built, so the buffer is filled by then. The two hits with widescreen on are recorded and the
    // first run with it off is not, which gives a count of 2.
    const std::string ring(buf, size_t(psx_ws_backdrop_ring_json(buf, sizeof buf)));
    EXPECT_NE(ring.find("\"seq\":2,\"n\":2"), std::string::npos) << ring;
    EXPECT_NE(ring.find("\"pc\":\"8003001c\",\"k\":2,\"wc\":40,\"o\":140,\"fin\":145"), std::string::npos) << ring;
}

TEST_F(WsSites, ARewrittenWordOrNewCodeGenerationScansAgain)
{
    harness::load_code(kWsCode, ws_backdrop_code(40));
    widescreen_on();
    ctx.gpr[t4] = 100;
    exec_at(kAddSite);
    EXPECT_EQ(ctx.gpr[t5], 145u);

    harness::set_ram_word(kAddSite, addiu(t5, t4, -40));  // now a lower bound
    exec_at(kAddSite);
    EXPECT_EQ(ctx.gpr[t5], 55u) << "the word at the PC changed: scanned again";

    // The pattern goes away while the word at the PC stays: the cached answer holds until the
    // code generation moves on.
    harness::set_ram_word(kWsCode, nop);
    exec_at(kAddSite);
    EXPECT_EQ(ctx.gpr[t5], 55u);
    // Writing the word at kWsCode did not clear the cached answer; the new generation does, and
    // 100 - 40 comes back unwidened.
    ++g_dirty_ram_code_gen;
    exec_at(kAddSite);
    EXPECT_EQ(ctx.gpr[t5], 60u) << "no site any more: the plain sum";
}

TEST_F(WsSites, ABackdropStoreSiteMovesTheStoredX)
{
    const uint32_t store = kWsCode + 0x100;
    // Two stores of the same 0, with the first alone registered as a site, so the halves of one
    // word show the site and its neighbour side by side. -53 in 16 bits is 0xFFCB.
    harness::load_code(store, {sh(t0, 0, a0), sh(t0, 2, a0)});
    psx_ws_set_backdrop_sites(&store, 1);
    ctx.gpr[t0] = 0;
    exec_at(store);
    EXPECT_EQ(harness::ram_word(kWsData) & 0xFFFF, 0u) << "widescreen off";
    widescreen_on();
    exec_at(store);
    exec_at(store + 4);
    EXPECT_EQ(harness::ram_word(kWsData), 0x0000FFCBu) << "-53 at the site, 0 beside it";
}

TEST_F(WsSites, TheBackdropScanFindsOnlyTheWholePattern)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> code;
        uint32_t at;
        int kind, magnitude;
    };
    auto with = [](int16_t bound, size_t index, uint32_t word) {
        auto c = ws_backdrop_code(bound);
        c[index] = word;
        return c;
    };
    // The MULT stays mult(t0, t1), but now t1 holds the reciprocal and t0 the loaded value.
    auto swapped = ws_backdrop_code(40);
    swapped[0] = lui(t1, 0x6666);
    swapped[1] = ori(t1, t1, 0x6667);
    swapped[2] = lh(t0, 374, a0);
    // Kind 1 is a lower bound, 2 an upper one and 0 no site. A negative bound swaps the roles: x -
    // 12 at the add site is the lower end and the moved x the upper, while the magnitude stays
    // positive.
    const Case cases[] = {
        {"add site, positive bound", ws_backdrop_code(40), 7, 2, 40},
        {"move site, positive bound", ws_backdrop_code(40), 6, 1, 40},
        {"add site, negative bound", ws_backdrop_code(-12), 7, 1, 12},
        {"move site, negative bound", ws_backdrop_code(-12), 6, 2, 12},
        {"operands the other way round", swapped, 7, 2, 40},
        {"a MULT of one register", with(40, 3, mult(t0, t0)), 7, 0, 0},
        {"no reciprocal", with(40, 1, ori(t0, t0, 0x6668)), 7, 0, 0},
        {"a branch before the MFHI", with(40, 4, beq(zero, zero, 2)), 7, 0, 0},
        {"another shift", with(40, 5, sra_insn(t3, t2, 4)), 7, 0, 0},
        {"a zero bound", ws_backdrop_code(0), 7, 0, 0},
        {"no move", with(40, 6, nop), 7, 0, 0},
    };
    for (const Case& c : cases) {
        // Starts at -1 so that a miss has to write 0 rather than leave the variable alone.
        int magnitude = -1;
        const uint32_t base = 0x30000;
        EXPECT_EQ(psx_ws_backdrop_kind_at(c.code.data(), int(c.code.size()), base, base + 4 * c.at, &magnitude), c.kind)
            << c.what;
        EXPECT_EQ(magnitude, c.magnitude) << c.what;
    }
}

}  // namespace

namespace {

TEST_F(WsSites, CullSitesWidenTheirComparesOnlyWhileWidescreenIsOn)
{
    const uint32_t at = kWsCode + 0x200;
    harness::load_code(at, {slti(t0, t1, 320), sltiu(t2, t3, 320), subu(t4, zero, t5)});
    const uint32_t slti_site = at, range_site = at + 4, negsub_site = at + 8;
    gpu_ws_set_explicit_cull_sites(nullptr, 0, &slti_site, 1, &range_site, 1);
    gpu_ws_set_negsub_cull_sites(&negsub_site, 1);
    ctx.gpr[t1] = 330;
    ctx.gpr[t3] = static_cast<uint32_t>(-5);
    ctx.gpr[t5] = 7;
    struct Expect {
        uint32_t slti, range, negsub;
    };
    // The outputs t0, t2 and t4 are not inputs of the three instructions, so both runs work on the
    // same values.
    auto run_all = [&] {
        exec_at(slti_site);
        exec_at(range_site);
        exec_at(negsub_site);
        return Expect{ctx.gpr[t0], ctx.gpr[t2], ctx.gpr[t4]};
    };
    const Expect off = run_all();
    EXPECT_EQ(off.slti, 0u) << "330 < 320";
    EXPECT_EQ(off.range, 0u) << "unsigned: -5 is huge";
    EXPECT_EQ(off.negsub, static_cast<uint32_t>(-7));
    widescreen_on();  // 16:9 native-wide on 320 pixels: a margin of 53
    const Expect on = run_all();
    EXPECT_EQ(on.slti, 1u) << "330 < 320 + 53";
    EXPECT_EQ(on.range, 1u) << "the range site compares signed: -5 < 320 + 2 x 53";
    EXPECT_EQ(on.negsub, static_cast<uint32_t>(-53 - 7));
}

}  // namespace
