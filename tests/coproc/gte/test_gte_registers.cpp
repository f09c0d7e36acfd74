// The register file: read and write rules, the canonical backing that generated code reads
// directly, and the notices to the precision extensions.
#include <cstdlib>
#include <ostream>
#include <random>
#include <utility>
#include <vector>

#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/timers.h"
#include "runtime/recompiled/boot_state.h"
#include "tests/coproc/gte/gte_fixture.h"

namespace {

using namespace gd;

using Write = GteReg;
using Read = GteReg;
// The writes are made in order and all of them before the first read, so a case can show what one
// write does to other registers.
struct RuleCase {
    const char* name;
    std::vector<Write> writes;
    std::vector<Read> reads;
};

// In an entry, true selects the control registers and false the data registers, followed by the
// index and the word. In the packing case 0x7FFF >> 7 is 255 and clamps to 31, 0xFFFF is -1 and
// gives 0, and 0x100 >> 7 is 2, placed at bit 10.
const RuleCase kRuleCases[] = {
    // The console keeps VZ as 16 bits and reads it back sign-extended.
    {"VzReadsBackSignExtended", {{false, VZ0, 0x0000FFFF}, {false, VZ1, 0x12348000}, {false, VZ2, 0xFFFF7FFF}},
     {{false, VZ0, 0xFFFFFFFF}, {false, VZ1, 0xFFFF8000}, {false, VZ2, 0x7FFF}}},
    {"SzAndOtzZeroExtended", {{false, SZ3, 0xFFFF8001}, {false, OTZ, 0x12345}}, {{false, SZ3, 0x8001}, {false, OTZ, 0x2345}}},
    {"IrReadsBackSignExtended", {{false, IR1, 0x8000}, {false, IR0, 0x18000}},
     {{false, IR1, 0xFFFF8000}, {false, IR0, 0xFFFF8000}, {false, IRGB, 0}}},
    {"IrgbUnpacksIntoIr", {{false, IRGB, 0x7FFF}},
     {{false, IR1, 0xF80}, {false, IR2, 0xF80}, {false, IR3, 0xF80}, {false, IRGB, 0x7FFF}, {false, ORGB, 0x7FFF}}},
    {"IrgbFieldsLandInTheirIr", {{false, IRGB, 0xFFFF0000 | 3 << 10 | 2 << 5 | 1}},
     {{false, IR1, 1 << 7}, {false, IR2, 2 << 7}, {false, IR3, 3 << 7}, {false, ORGB, 3 << 10 | 2 << 5 | 1}}},
    {"OrgbWriteChangesNothing", {{false, IRGB, 0x7FFF}, {false, ORGB, 0}}, {{false, ORGB, 0x7FFF}, {false, IR1, 0xF80}}},
    {"IrPackingClampsAndDropsNegatives", {{false, IR1, 0x7FFF}, {false, IR2, 0xFFFF}, {false, IR3, 0x100}},
     {{false, IRGB, 31 | 0 << 5 | 2 << 10}, {false, ORGB, 31 | 2 << 10}}},
    {"SxypPushesTheFifo", {{false, SXYP, 1}, {false, SXYP, 2}, {false, SXYP, 3}},
     {{false, SXY0, 1}, {false, SXY1, 2}, {false, SXY2, 3}, {false, SXYP, 3}}},
    {"Sxy2WriteDoesNotPush", {{false, SXY0, 7}, {false, SXY2, 9}}, {{false, SXY0, 7}, {false, SXY1, 0}, {false, SXYP, 9}}},
    {"LzcrOfZero", {{false, LZCS, 0}}, {{false, LZCR, 32}}},
    {"LzcrOfAllOnes", {{false, LZCS, 0xFFFFFFFF}}, {{false, LZCR, 32}}},
    {"LzcrOfLowBits", {{false, LZCS, 0x00FFFFFF}}, {{false, LZCR, 8}}},
    {"LzcrCountsLeadingOnes", {{false, LZCS, 0xF0000000}}, {{false, LZCR, 4}}},
    {"LzcrOfSingleBits", {{false, LZCS, 0x40000000}}, {{false, LZCR, 1}}},
    {"LzcrOfSignBit", {{false, LZCS, 0x80000000}}, {{false, LZCR, 1}}},
    {"LzcrOfOne", {{false, LZCS, 1}, {false, LZCR, 5}}, {{false, LZCR, 31}, {false, LZCS, 1}}},
    {"Res1HoldsWhatWasWritten", {{false, RES1, 0x89ABCDEF}}, {{false, RES1, 0x89ABCDEF}}},
    {"PlainWordsAsWritten", {{false, RGBC, 0x81FF7F01}, {false, MAC0, 0x80000000}, {false, VXY0, 0xFFFF8000}},
     {{false, RGBC, 0x81FF7F01}, {false, MAC0, 0x80000000}, {false, VXY0, 0xFFFF8000}}},
    // Bits 12-30 are stored; bit 31 is the OR of the error bits (mask 0x7F87E000) of the value.
    {"FlagWriteKeepsBits12To30AndSumsTheErrors", {{true, gc::FLAG, 0xFFFFFFFF}}, {{true, gc::FLAG, 0xFFFFF000}}},
    {"FlagWriteOfErrorBitSetsBit31", {{true, gc::FLAG, 0x00002000}}, {{true, gc::FLAG, 0x80002000}}},
    // Bits 22-19 and 12 are no errors; a written bit 31 alone is recomputed away.
    {"FlagWriteOfOtherBitsLeavesBit31Clear", {{true, gc::FLAG, 0x80781FFF}}, {{true, gc::FLAG, 0x00781000}}},
    // Every 16-bit control register reads back sign-extended, H too (the division takes it
    // unsigned).
    {"NarrowControlWords",
     {{true, gc::RT33, 0x00018000}, {true, gc::H, 0x12345}, {true, gc::DQA, 0x8000}, {true, gc::ZSF3, 0x1FFFF},
      {true, gc::ZSF4, 0x7FFF}, {true, gc::L33, 0xABCDEF}, {true, gc::LB3, 0xFFFF0123}},
     {{true, gc::RT33, 0xFFFF8000}, {true, gc::H, 0x2345}, {true, gc::DQA, 0xFFFF8000}, {true, gc::ZSF3, 0xFFFFFFFF},
      {true, gc::ZSF4, 0x7FFF}, {true, gc::L33, 0xFFFFCDEF}, {true, gc::LB3, 0x0123}}},
    {"HReadsBackSignExtended", {{true, gc::H, 0xF000}}, {{true, gc::H, 0xFFFFF000}}},
    {"WideControlWordsAsWritten", {{true, gc::TRX, 0x80000001}, {true, gc::DQB, 0xFFFFFFFF}},
     {{true, gc::TRX, 0x80000001}, {true, gc::DQB, 0xFFFFFFFF}}},
    {"IndexesBeyond31ReadZeroAndAreIgnored", {{false, 32, 5}, {true, 200, 5}, {false, 255, 5}},
     {{false, 32, 0}, {true, 200, 0}, {false, 0, 0}, {true, 0, 0}}},
};

// GoogleTest finds this through the parameter's namespace and prints the case name in place of the
// raw bytes of the struct.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

// Joins the fixture's context and register helpers to one table row per test.
class Rules : public GteTest, public testing::WithParamInterface<RuleCase> {};

TEST_P(Rules, ReadBackAndBackingWordAgree)
{
    for (const Write& w : GetParam().writes) {
        w.ctrl ? wc(w.reg, w.value) : wd(w.reg, w.value);
    }
    for (const Read& r : GetParam().reads) {
        EXPECT_EQ(r.ctrl ? rc(r.reg) : rd(r.reg), r.value) << (r.ctrl ? "ctrl " : "data ") << r.reg;
        // Indexes such as 200 have no backing word, so they are checked through the read routine
        // alone.
        if (r.reg < 32) {
            // Generated code may read the backing word instead of calling the read routine.
            EXPECT_EQ(r.ctrl ? ctx.gte_ctrl[r.reg] : ctx.gte_data[r.reg], r.value) << "backing " << r.reg;
        }
    }
}

// The names become part of the test names, so each must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Gte, Rules, testing::ValuesIn(kRuleCases),
                         [](const testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// After any sequence of transfers and commands every backing word equals what the read rules
// return, so direct reads are always valid.
TEST_F(GteTest, BackingStaysCanonicalUnderRandomTraffic)
{
    // The standard fixes the output of this generator for a given seed, so a failing step number
    // can be reached again on any platform.
    std::mt19937 rng(12345);
    // The list has eight entries to match the rng() % 8 that picks from it. The last is an opcode
    // the reference model has no case for, so the rule is tested there as well.
    const uint32_t commands[] = {gte_cmd(RTPT), gte_cmd(NCDT), gte_cmd(MVMVA, 0, 1, 1, 3, 1), gte_cmd(AVSZ4),
                                 gte_cmd(DPCT), gte_cmd(GPL, 0), gte_cmd(NCLIP), gte_cmd(0x02)};
    for (int i = 0; i < 20000; ++i) {
        const uint32_t v = rng();
        // On average one step in eight runs a command, three write a control register and four
        // write a data register.
        switch (rng() % 8) {
        case 0: run(commands[rng() % 8]); break;
        case 1: case 2: case 3: wc(rng() % 32, v); break;
        default: wd(rng() % 32, v); break;
        }
        // The full comparison runs at step 0 and then every 97 steps, so traffic builds up between
        // checks; the message tells which step found the difference.
        if (i % 97 == 0) {
            for (uint32_t r = 0; r < 32; ++r) {
                ASSERT_EQ(ctx.gte_data[r], rd(r)) << "data " << r << " after step " << i;
                ASSERT_EQ(ctx.gte_ctrl[r], rc(r)) << "ctrl " << r << " after step " << i;
            }
        }
    }
}

// These live at namespace scope so that hook lambdas without captures can reach them. They outlast
// a test, so each test resets the ones it uses before registering its hooks.
int s_invalidations = 0;
std::vector<std::pair<uint32_t, uint32_t>> s_notices;
int s_sandbox = 0;

// Raw words are planted straight into the context, past the write rules, and one call must bring
// them all to read form.
TEST_F(GteTest, CanonicalizeRepairsRawWordsAndInvalidatesThePrecisionTimeline)
{
    s_invalidations = 0;
    GtePrecisionHooks hooks{};
    hooks.timeline_invalidate = [] { ++s_invalidations; };
    gte_register_precision(&hooks);
    // What a raw restore may leave: words that no write would have produced.
    ctx.gte_data[VZ1] = 0xFFFF1234;
    // The low half is 0xFFFF, so the repaired word is -1 whatever the upper half held.
    ctx.gte_data[IR2] = 0x0001FFFF;
    ctx.gte_data[SXY2] = 0xAAAA5555;
    // SXYP only mirrors SXY2, so the 7 must give way to 0xAAAA5555 and not the other way round.
    ctx.gte_data[SXYP] = 7;
    ctx.gte_data[VZ2] = 0x0000FFFF;
    ctx.gte_data[RES1] = 9;
    // Both packed words are derived from IR1-IR3. The value planted here must not survive, and the
    // negative IR2 packs to 0.
    ctx.gte_data[IRGB] = ctx.gte_data[ORGB] = 0x1234;
    ctx.gte_data[LZCS] = 0x0000FFFF;
    // 0x0000FFFF begins with 16 zero bits, so the count has to be rebuilt as 16.
    ctx.gte_data[LZCR] = 0;
    ctx.gte_ctrl[gc::H] = 0xFFFF0100;
    ctx.gte_ctrl[gc::DQA] = 0x0000FFFF;
    ctx.gte_ctrl[gc::LB3] = 0x00008000;
    // The low 12 bits are dropped, leaving 0x2000; that is an error bit, so bit 31 is added and
    // the word becomes 0x80002000.
    ctx.gte_ctrl[gc::FLAG] = 0x00002FFF;
    gte_canonicalize_cpu_state(&ctx);
    // One notice covers the whole call, however many registers were repaired.
    EXPECT_EQ(s_invalidations, 1);
    EXPECT_EQ(ctx.gte_data[VZ1], 0x1234u);
    EXPECT_EQ(ctx.gte_data[VZ2], 0xFFFFFFFFu);
    EXPECT_EQ(ctx.gte_data[IR2], 0xFFFFFFFFu);
    EXPECT_EQ(ctx.gte_data[SXYP], 0xAAAA5555u);
    EXPECT_EQ(ctx.gte_data[RES1], 9u) << "RES1 holds any word";
    EXPECT_EQ(ctx.gte_data[IRGB], 0u);
    EXPECT_EQ(ctx.gte_data[ORGB], 0u);
    EXPECT_EQ(ctx.gte_data[LZCR], 16u);
    EXPECT_EQ(ctx.gte_ctrl[gc::H], 0x100u);
    EXPECT_EQ(ctx.gte_ctrl[gc::DQA], 0xFFFFFFFFu);
    EXPECT_EQ(ctx.gte_ctrl[gc::LB3], 0xFFFF8000u);
    EXPECT_EQ(ctx.gte_ctrl[gc::FLAG], 0x80002000u);
}

TEST_F(GteTest, ScreenRegisterWritesTellTheShadowExceptInTheSandbox)
{
    s_notices.clear();
    s_sandbox = 0;
    GtePrecisionHooks hooks{};
    hooks.sxy_written = [](uint32_t reg, uint32_t value) { s_notices.emplace_back(reg, value); };
    hooks.replay_sandbox = [] { return s_sandbox; };
    gte_register_precision(&hooks);
    g_gte_precision_feeds = 1;
    wd(SXY0, 10);
    wd(SXY1, 11);
    wd(SXY2, 12);
    wd(SXYP, 13);
    wd(IR1, 14);
    // A write to SXY0 or SXY1 gives one notice. A write to SXY2 or SXYP gives two, for registers
    // 14 and 15, which show the same word. The push by SXYP sends none for the entries it moves
    // into 12 and 13, and IR1 sends none at all.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{12, 10}, {13, 11}, {14, 12}, {15, 12}, {14, 13}, {15, 13}};
    EXPECT_EQ(s_notices, expected);

    s_notices.clear();
    // The hook now reports a sandbox, so the write must still reach the register while no notice
    // goes out.
    s_sandbox = 1;
    wd(SXYP, 20);
    EXPECT_TRUE(s_notices.empty());
    EXPECT_EQ(rd(SXY2), 20u);
    gte_register_precision(nullptr);
}

// Runs the same transfer rules on the separate GTEState, whose fields hold split, typed values in
// place of whole register words.
TEST(GteWorkingCopy, TransfersFollowTheContextRules)
{
    using namespace Kestravin::GTE;
    GTEState g{};
    gte_mtc2(&g, IRGB, 0x7FFF);
    // Each five-bit field of 0x7FFF is 31, and 31 << 7 is 0xF80.
    EXPECT_EQ(g.ir[1], 0xF80);
    EXPECT_EQ(g.ir[3], 0xF80);
    EXPECT_EQ(gte_mfc2(&g, ORGB), 0x7FFFu);
    gte_mtc2(&g, SXYP, 1);
    gte_mtc2(&g, SXYP, 2);
    // Two pushes leave the older value in entry 1 and the newer in entry 2.
    EXPECT_EQ(g.sxy[1], 1u);
    EXPECT_EQ(g.sxy[2], 2u);
    EXPECT_EQ(gte_mfc2(&g, SXYP), 2u);
    gte_mtc2(&g, VZ2, 0xFFFFFFFF);
    // The component is held as a signed number, and the read widens it again to 32 bits.
    EXPECT_EQ(g.v[2][2], -1);
    EXPECT_EQ(gte_mfc2(&g, VZ2), 0xFFFFFFFFu);
    gte_mtc2(&g, RES1, 0x5A5A1234);
    EXPECT_EQ(gte_mfc2(&g, RES1), 0x5A5A1234u);
    gte_ctc2(&g, gc::FLAG, 0xFFFFFFFF);
    EXPECT_EQ(g.flag, 0x7FFFF000u) << "a command starts from bits 12-30 alone";
    // Bit 31 is not kept in the field; the read adds it from the error bits.
    EXPECT_EQ(gte_cfc2(&g, gc::FLAG), 0xFFFFF000u);
    gte_ctc2(&g, gc::H, 0x8000);
    // The field holds H unsigned, ready for the division, while the read in the next line returns
    // it sign-extended.
    EXPECT_EQ(g.h, 0x8000u);
    EXPECT_EQ(gte_cfc2(&g, gc::H), 0xFFFF8000u);
    gte_ctc2(&g, gc::DQA, 0x8000);
    EXPECT_EQ(gte_cfc2(&g, gc::DQA), 0xFFFF8000u);
    gte_ctc2(&g, gc::RT13RT21, xy(-2, 3));
    // One control word fills two neighbouring matrix elements, each with its own sign.
    EXPECT_EQ(g.rt[2], -2);
    EXPECT_EQ(g.rt[3], 3);
}

// The state loader hands every restored context to the GTE once gte_init has joined it.
TEST_F(GteTest, BootStateLoadCanonicalizesTheRestoredRegisters)
{
    // The devices and the GTE are set up first, so the image is saved from an initialised machine.
    psx_cycles_reset_for_boot();
    dma_init();
    timers_init();
    interrupts_init();
    gte_init();
    ctx.gte_data[VZ0] = 0x0000FFFF;  // zero-extended, as an older writer left it
    void* image = nullptr;
    uint64_t size = 0;
    // The image is used right below, so a failed save has to end the test here. The load must be
    // given the same two numbers as the save.
    ASSERT_EQ(boot_state_save_buffer_raw(&ctx, 1, 2, &image, &size), 1);
    // A second context receives the state, so the value checked at the end can only have come
    // through the image.
    CPUState restored{};
    psx_cpu_state_init(&restored);
    ASSERT_EQ(boot_state_load_buffer(image, size, 1, 2, &restored), 1);
    // The caller owns the saved buffer and releases it once the load is done with it.
    std::free(image);
    // The low half 0xFFFF must come back sign-extended, although the image was made from a
    // zero-extended word.
    EXPECT_EQ(restored.gte_data[VZ0], 0xFFFFFFFFu);
}

}  // namespace
