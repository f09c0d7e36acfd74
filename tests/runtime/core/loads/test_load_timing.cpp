/*
 * Checks what R3000 load instructions cost in cycles and what they leave behind in CPUState: the
 * pending register, its latency and the open window that absorbs later cycles. Cost tables go
 * through check_costs, which gives a row its own reset machine and context, drains the counter
 * with charged(), issues one load through load() and compares the result. Other tests set the
 * pending and window fields by hand to reach states a single load cannot. Environment switches are
 * set before the machine reset, and charged() has to be drained before a measured load because it
 * reports what has accumulated since its previous call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "runtime/core/dma.h"
#include "runtime/recompiled/psx_runtime.h"
#include "tests/runtime/core/loads/fake_machine.h"

namespace {

// Register masks carry register r in bit r, so r has to stay within 0 to 31 for the shift to be
// defined.
constexpr uint32_t reg_bit(int r) { return 1u << r; }

// The order is tied to kKindName, which is indexed by these values; a new kind needs its name at
// the same position.
enum Kind { Word, Half, Byte, TimingOnly, Cop2 };
const char* const kKindName[] = {"word", "half", "byte", "timing-only", "lwc2"};

// Lets one table drive differently shaped entry points. LWC2 takes neither rt nor mask, since its
// value goes to the coprocessor instead of a general register, and the timing-only form has no
// value, so 0 is returned for it.
uint32_t load(CPUState* ctx, Kind kind, uint32_t addr, uint32_t rt, uint32_t mask)
{
    switch (kind) {
    case Word: return psx_cyc_load_word_slow(ctx, addr, rt, mask);
    case Half: return psx_cyc_load_half_slow(ctx, addr, rt, mask);
    case Byte: return psx_cyc_load_byte(ctx, addr, rt, mask);
    case TimingOnly: psx_cyc_load_word_timing_only(ctx, addr, rt, mask); return 0;
    case Cop2: return psx_cyc_lwc2_read(ctx, addr);
    }
    return 0;
}

struct CostCase {
    uint32_t addr;
    Kind kind;
    uint64_t cycles;   // with nothing pending: own cycle + cost + 2 (LWC2: cost + 2 after its step)
    uint32_t window;   // pending_latency afterwards
};

// The reset and new context per row keep one row's window from absorbing cycles of the next, so
// rows can be reordered or added freely.
void check_costs(const std::vector<CostCase>& cases)
{
    for (const CostCase& c : cases) {
        fake_machine_reset();
        CPUState ctx = fake_context();
        if (c.kind == Cop2) {
            psx_cyc_step(&ctx, 0);  // LWC2's form makes the step itself
        }
        // Drains the counter after the LWC2 step, so that step's own cycle stays out of the
        // measurement: an SPU LWC2 then shows 37 + 2 = 39, while the word load, which makes its
        // step itself, shows 1 + 38 + 2 = 41.
        charged();
        load(&ctx, c.kind, c.addr, 9, reg_bit(4));
        const std::string what = std::string(kKindName[c.kind]) + " " + std::to_string(c.addr);
        EXPECT_EQ(charged(), c.cycles) << what;
        EXPECT_EQ(ctx.pending_latency, c.window) << what;
        // LWC2 has no general register to leave pending, so the field must hold the "none" marker;
        // the other kinds leave r9, the target passed above.
        EXPECT_EQ(ctx.pending_load, c.kind == Cop2 ? uint32_t{PSX_NO_LOAD_REG} : 9u) << what;
    }
}

// Port costs depend on access width: the CD-ROM rows leave windows of 8, 14 and 26 for byte, half
// and word, which fits 6 per byte plus 2. Outside the scratchpad, LWC2 leaves a window one shorter
// than a word load from the same address, for example 4 against 5 in RAM.
TEST(LoadTiming, RegionCosts)
{
    check_costs({
        {0x1F801C00u, Word, 41, 38},  {0x1F801DFEu, Half, 21, 18},   // SPU
        {0x1F801C01u, Byte, 21, 18},  {0x1F801C00u, TimingOnly, 41, 38},
        {0x1F801C00u, Cop2, 39, 37},
        {0x1F801800u, Word, 29, 26},  {0x1F801802u, Half, 17, 14},   // CD-ROM
        {0x1F801803u, Byte, 11, 8},   {0x1F801800u, Cop2, 27, 25},
        {0x1F801810u, Word, 6, 3},    {0x1F801824u, Word, 6, 3},     // GPU, MDEC
        {0x1F801014u, Word, 6, 3},    {0x1F801024u, Word, 5, 2},     // memory control and past it
        {0x1F801044u, Half, 6, 3},    {0x1F801070u, Word, 6, 3},     // serial, I_STAT
        {0x1F801070u, Cop2, 4, 2},
        {0x1F8010F4u, Word, 6, 3},    {0x1F801120u, Half, 6, 3},     // DMA, root counter 2
        {0x1F801140u, Word, 5, 2},    {0x1F802041u, Byte, 5, 2},     // other I/O
        {0xBFC00100u, Word, 5, 2},    {0x1F000000u, Byte, 5, 2},     // ROM, expansion 1
        {0x1F000000u, Cop2, 3, 1},    {0xFFFE0130u, Word, 5, 2},     // unmapped
        {0x80001000u, Word, 8, 5},    {0x00001001u, Byte, 8, 5},     // RAM
        {0xA0001000u, Cop2, 6, 4},
        {0x1F800010u, Word, 1, 0},    {0x9F8003FFu, Byte, 1, 0},     // scratchpad: no charge, no window
        {0x1F800010u, Cop2, 0, 0},
    });
}

// With the waits off, the listed ports fall to the cost of ROM, a window of 2 (1 for LWC2). RAM
// keeps its 5, which shows the switch touches I/O only.
TEST(LoadTiming, MmioWaitOffMakesEveryPortCheap)
{
    setenv("PSX_MMIO_WAIT", "0", 1);
    check_costs({
        {0x1F801C00u, Word, 5, 2},
        {0x1F801802u, Half, 5, 2},
        {0x1F801800u, Cop2, 3, 1},
        {0x1F801810u, Word, 5, 2},
        {0x80001000u, Word, 8, 5},
    });
}

TEST(LoadTiming, ModelOffChargesNothingAndChangesNothing)
{
    setenv("PSX_LOAD_DELAY", "0", 1);
    fake_machine_reset();
    fake_poke_word(0x80001000u, 0x12345678u);
    CPUState ctx = fake_context();
    // Non-zero window and pending state is planted so that a load which retired, absorbed or
    // replaced anything would show up in the comparison below.
    ctx.absorb_idx = 3;
    ctx.lat[3] = 2;
    ctx.pending_load = 4;
    ctx.pending_latency = 5;
    const CPUState before = ctx;
    for (Kind kind : {Word, Half, Byte, TimingOnly, Cop2}) {
        for (uint32_t addr : {0x80001000u, 0x1F801C00u}) {
            load(&ctx, kind, addr, 9, reg_bit(4));
        }
    }
    EXPECT_EQ(charged(), 0u);
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof(ctx)), 0);
    // Only timing is switched off, the value still arrives. RAM is little-endian, so 0x12345678
    // lies as 78 56 34 12 and the byte at offset 1 is 0x56.
    EXPECT_EQ(psx_cyc_load_word_slow(&ctx, 0x80001000u, 9, 0), 0x12345678u);
    EXPECT_EQ(psx_cyc_load_byte(&ctx, 0x80001001u, 9, 0), 0x56u);
}

TEST(LoadTiming, PendingLoadRules)
{
    fake_machine_reset();
    CPUState ctx = fake_context();
    charged();

    // A load right after a load into another register: cost without the +2, and the first load
    // retires without a window.
    psx_cyc_load_word_slow(&ctx, 0xBFC00000u, 5, reg_bit(4));
    // ROM cost with nothing pending: 1 + 2 + 2. The next load drops the final 2 and comes to 3.
    EXPECT_EQ(charged(), 5u);
    psx_cyc_load_byte(&ctx, 0xBFC00004u, 6, reg_bit(4));
    EXPECT_EQ(charged(), 3u);
    EXPECT_EQ(ctx.last_load, 5);
    EXPECT_EQ(ctx.lat[5], 0);
    // Into the register that is still pending: it is replaced, and the retired one is r0.
    psx_cyc_load_byte(&ctx, 0xBFC00008u, 6, reg_bit(4));
    EXPECT_EQ(charged(), 3u);
    EXPECT_EQ(ctx.last_load, 0);

    // The scratchpad leaves its target pending with no window: the next two are both charged.
    psx_cyc_load_word_slow(&ctx, 0x1F800000u, 7, reg_bit(4));
    EXPECT_EQ(charged(), 1u);
    psx_cyc_step(&ctx, reg_bit(0));
    // The first step retires r7 and makes it the absorbing register, but its window is 0, so the
    // second step has nothing to run inside and pays its cycle too.
    EXPECT_EQ(ctx.absorb_idx, 7);
    psx_cyc_step(&ctx, reg_bit(0));
    EXPECT_EQ(charged(), 2u);

    // Unlike the inline load, bit 0 of the mask ends no window; the load itself runs free inside
    // the open window and closes it.
    CPUState w = fake_context();
    w.absorb_idx = 3;
    w.lat[3] = 2;
    w.lat[0] = 4;
    psx_cyc_load_word_slow(&w, 0xBFC00000u, 8, reg_bit(0) | reg_bit(4));
    // The window on r3 swallows the load's own cycle, leaving 2 + 2 where an idle context would
    // pay 5.
    EXPECT_EQ(charged(), 4u);
    EXPECT_EQ(w.lat[0], 4);
    EXPECT_EQ(w.lat[3], 0);
    EXPECT_EQ(w.absorb_idx, 0);
}

// The extra 3 goes into the charge but not the window: a RAM byte load rises from 8 to 11 and
// still leaves 5. ROM, scratchpad and SPU rows keep their usual numbers.
TEST(LoadTiming, PollProofAddsToRamLoadsOnly)
{
    setenv("PSX_POLL_PROOF", "3", 1);
    check_costs({
        {0x80001000u, Byte, 11, 5},  {0x80001000u, Word, 11, 5}, {0x80001000u, Half, 11, 5},
        {0x80001000u, TimingOnly, 11, 5}, {0x80001000u, Cop2, 9, 4},
        {0xBFC00000u, Byte, 5, 2},   {0x1F800000u, Byte, 1, 0},  {0x1F801C00u, Word, 41, 38},
    });
}

TEST(LoadTiming, PollProofIgnoresNonPositiveValues)
{
    setenv("PSX_POLL_PROOF", "-2", 1);
    check_costs({{0x80001000u, Byte, 8, 5}});
}

// A direct read skips the bus, so whatever observes bus reads would miss it; one active watcher is
// enough to force the bus call. Only byte and LWC2 loads have the direct path: the word and half
// rows reach the bus with no watcher at all.
TEST(LoadTiming, RamIsReadDirectlyOnlyWhenNobodyWatches)
{
    enum Watcher { None, LsMode, Replay, Dma, DataShards, ReadWatch };
    const struct {
        Kind kind;
        uint32_t addr;
        Watcher watcher;
        const char* bus;  // the bus access expected, or nullptr for a direct read of RAM
    } cases[] = {
        {Byte, 0x80001003u, None, nullptr},
        {Byte, 0x00001003u, None, nullptr},
        {Byte, 0xA0001003u, None, nullptr},
        {Byte, 0xC0001003u, None, "read_byte c0001003"},  // KSEG2 is no RAM view
        {Byte, 0x1F800003u, None, "read_byte 1f800003"},
        {Byte, 0x80001003u, LsMode, "read_byte 80001003"},
        {Byte, 0x80001003u, Replay, "read_byte 80001003"},
        {Byte, 0x80001003u, Dma, "read_byte 80001003"},
        {Byte, 0x80001003u, DataShards, "read_byte 80001003"},
        {Byte, 0x80001003u, ReadWatch, "read_byte 80001003"},
        {Cop2, 0x80001000u, None, nullptr},
        {Cop2, 0x801FFFFCu, None, nullptr},
        {Cop2, 0x801FFFFEu, None, "read_word 801ffffe"},  // would run past the end of RAM
        {Cop2, 0xC0001000u, None, "read_word c0001000"},
        {Cop2, 0x80001000u, LsMode, "read_word 80001000"},
        {Cop2, 0x80001000u, Replay, "read_word 80001000"},
        {Cop2, 0x80001000u, Dma, "read_word 80001000"},
        {Cop2, 0x80001000u, DataShards, "read_word 80001000"},
        {Cop2, 0x80001000u, ReadWatch, "read_word 80001000"},
        {Word, 0x80001000u, None, "read_word 80001000"},
        {Half, 0x80001002u, None, "read_half 80001002"},
    };
    for (const auto& c : cases) {
        fake_machine_reset();
        fake_poke_word(0x80001000u, 0x44332211u);
        fake_poke_word(0x801FFFFCu, 0x88776655u);
        // Assigning all five flags for each row also clears the watcher of the row before.
        g_ls_mode = c.watcher == LsMode;
        g_ls_replay_active = c.watcher == Replay;
        g_dma_exec_depth = c.watcher == Dma;
        g_ds_recording = c.watcher == DataShards;
        g_ram_read_watch_active = c.watcher == ReadWatch;
        CPUState ctx = fake_context();
        const uint32_t value = load(&ctx, c.kind, c.addr, 9, 0);
        const std::vector<std::string> calls = fake_calls();
        const std::string what = std::string(kKindName[c.kind]) + " " + std::to_string(c.addr) +
                                 " watcher " + std::to_string(c.watcher);
        if (c.bus == nullptr) {
            EXPECT_TRUE(calls.empty()) << what;
            // Offset 3 of 0x44332211 is its top byte, 0x44. The mask separates the two LWC2
            // addresses: 0x80001000 gives 0x1000, while 0x801FFFFC, the last word of RAM, gives
            // 0xFFFFC.
            const uint32_t expect = c.kind == Byte ? 0x44u : (c.addr & 0xFFFFF) == 0x1000 ? 0x44332211u : 0x88776655u;
            EXPECT_EQ(value, expect) << what;
        } else {
            // Comparing with a one-element list also rejects a second or split bus access.
            EXPECT_EQ(calls, std::vector<std::string>{c.bus}) << what;
        }
    }
    g_ls_mode = 0;
    g_ls_replay_active = 0;
    g_dma_exec_depth = 0;
}

// An SPU address is used because a real read there would show up as a bus call; the cycles are
// charged from the address alone.
TEST(LoadTiming, TimingOnlyLoadTouchesNoMemory)
{
    fake_machine_reset();
    CPUState ctx = fake_context();
    psx_cyc_load_word_timing_only(&ctx, 0x1F801C00u, 9, 0);
    EXPECT_TRUE(fake_calls().empty());
}

TEST(LoadTiming, Lwc2ClosesTheWindowAndPaysTheGapOnlyAfterNoLoad)
{
    fake_machine_reset();
    CPUState ctx = fake_context();
    // A window is open on r3 and the step before retired a load of r5: no +2.
    ctx.absorb_idx = 3;
    ctx.lat[3] = 4;
    ctx.last_load = 5;
    charged();
    // Called without a preceding psx_cyc_step, so last_load is still the 5 set above. That leaves
    // the bare RAM cost of 4, where the cost table, with no load retired, expects 4 + 2 = 6.
    psx_cyc_lwc2_read(&ctx, 0x80001000u);
    EXPECT_EQ(charged(), 4u);
    EXPECT_EQ(ctx.lat[3], 0);
    EXPECT_EQ(ctx.absorb_idx, 0);
    EXPECT_EQ(ctx.pending_load, PSX_NO_LOAD_REG);
}

}  // namespace
