/*
 * Drives the three root counters through their registers or through whole snapshots, advances time
 * by a chosen number of cycles, and checks the counts, mode bits and interrupts that result.
 * Raised lines arrive in g_irqs through the recording trace hook, so a test clears that list
 * before the step it measures. Most tests advance the counters directly; the last one goes through
 * the cycle clock and device service instead. Setup order matters, because a mode write sets the
 * counter back to zero.
 */
#include <gtest/gtest.h>

#include "fake_interrupts.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/timers.h"
#include "runtime/recompiled/psx_runtime.h"

namespace {

// Serves in two roles: as an argument it is a mask that selects every interrupt line, and as a
// result it means that no interrupt is coming.
constexpr uint32_t NO_EVENT = 0xFFFFFFFFu;
constexpr uint32_t REPEAT = TIMER_MODE_IRQ_REPEAT;

// Counters sit 16 bytes apart, with the count at offset 0, the mode at 4 and the target at 8.
uint32_t reg(int n, uint32_t offset) { return TIMERS_BASE + 16u * n + offset; }

class Timers : public ::testing::Test {
protected:
    // Table tests also call this directly, to start each row from fresh counters. It leaves
    // g_irq_cycles alone, so a test that reads those times clears them itself.
    void SetUp() override
    {
        timers_init();
        g_irqs.clear();
        i_stat = 0;
    }
};

struct CounterState {
    uint16_t counter;
    uint32_t mode;
    uint16_t target;
    uint32_t toggle;
    uint32_t remainder;
};

// A snapshot always covers all three counters, so the current one is read first and only counter n
// is replaced. This reaches states that register writes cannot set, such as the toggle and the
// remainder. The state must be a valid one, since a refused snapshot changes nothing.
void set_counter(int n, const CounterState& s)
{
    uint16_t c[3], t[3];
    uint32_t m[3], tg[3], r[3];
    timers_get_snapshot(c, m, t, tg, r);
    c[n] = s.counter;
    m[n] = s.mode;
    t[n] = s.target;
    tg[n] = s.toggle;
    r[n] = s.remainder;
    timers_set_snapshot(c, m, t, tg, r);
}

CounterState get_counter(int n)
{
    uint16_t c[3], t[3];
    uint32_t m[3], tg[3], r[3];
    timers_get_snapshot(c, m, t, tg, r);
    return {c[n], m[n], t[n], tg[n], r[n]};
}

// The counter starts at 0, already equal to its target, and that must not count as a hit. The
// first interrupt comes only after the count has gone all the way round, 0x10000 cycles later.
TEST_F(Timers, TargetZeroWithResetCountsAFullLapBetweenInterrupts)
{
    timers_write(reg(0, 8), 0);
    timers_write(reg(0, 4), TIMER_MODE_RESET_ON_TARGET | TIMER_MODE_IRQ_ON_TARGET | REPEAT);
    EXPECT_EQ(timers_cycles_to_irq(NO_EVENT), 0x10000u);
    for (int lap = 0; lap < 2; lap++) {
        timers_advance(0xFFFF);
        EXPECT_TRUE(g_irqs.empty()) << lap;
        timers_advance(1);
        ASSERT_EQ(g_irqs.size(), 1u) << lap;
        EXPECT_EQ(g_irqs[0].line, PSX_IRQ_TIMER0);
        EXPECT_EQ(g_irqs[0].detail, 0);
        EXPECT_EQ(timers_read(reg(0, 0)), 0u);
        g_irqs.clear();
    }
}

TEST_F(Timers, AStepStopsAtTheWrapAndThenAtTheTarget)
{
    // Counter at 0xFFF0, target 0x10, 0x30 cycles: wrap after 0x10, target after 0x20.
    struct Case {
        const char* what;
        uint32_t mode;
        size_t irqs;
    };
    const Case cases[] = {
        {"repeating: both fire", TIMER_MODE_IRQ_ON_TARGET | TIMER_MODE_IRQ_ON_WRAP | REPEAT, 2},
        {"one-shot: the wrap comes first and uses it up", TIMER_MODE_IRQ_ON_TARGET | TIMER_MODE_IRQ_ON_WRAP, 1},
        {"target only", TIMER_MODE_IRQ_ON_TARGET | REPEAT, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // The mode goes first because writing it zeroes the counter; the starting count is written
        // last.
        timers_write(reg(2, 4), c.mode);
        timers_write(reg(2, 8), 0x10);
        timers_write(reg(2, 0), 0xFFF0);
        timers_advance(0x30);

        EXPECT_EQ(g_irqs.size(), c.irqs);
        EXPECT_TRUE(i_stat & (1u << PSX_IRQ_TIMER2));
        const uint32_t mode = timers_read(reg(2, 4));
        EXPECT_TRUE(mode & TIMER_MODE_REACHED_WRAP);
        EXPECT_TRUE(mode & TIMER_MODE_REACHED_TARGET);
        // Without reset on target the count runs on past 0x10: 0x30 cycles less the 0x10 used up
        // to the wrap leave 0x20.
        EXPECT_EQ(timers_read(reg(2, 0)), 0x20u);
    }
}

TEST_F(Timers, ModeWriteResetsTheCounterAndReadingClearsTheReachedBits)
{
    timers_write(reg(1, 0), 0x1234);
    // Sets the toggle through a snapshot so that the mode write below has something to clear, and
    // leaves a target of 0x10 for the second half.
    set_counter(1, {0x1234, 0, 0x10, 1, 0});
    timers_write(reg(1, 4), 0xFFFF);
    EXPECT_EQ(timers_read(reg(1, 0)), 0u);
    EXPECT_EQ(get_counter(1).toggle, 0u);
    // 0xFFFF keeps its low ten bits, 0x3FF, and the output bit 0x400 is set on top, which gives
    // 0x7FF.
    EXPECT_EQ(timers_read(reg(1, 4)), 0x7FFu) << "written bits 0..9, output high";

    timers_write(reg(1, 4), 0);
    timers_advance(0x10);
    // The first read reports the target as reached and clears that bit, so the second read shows
    // only the output bit.
    EXPECT_EQ(timers_read(reg(1, 4)), 0x400u | TIMER_MODE_REACHED_TARGET);
    EXPECT_EQ(timers_read(reg(1, 4)), 0x400u);
}

TEST_F(Timers, InterruptModesOverThreeFirings)
{
    struct Case {
        const char* what;
        uint32_t mode;
        size_t raised;
        uint64_t fired;
        bool output_high;
    };
    const Case cases[] = {
        {"repeat, pulse", TIMER_MODE_IRQ_ON_TARGET | REPEAT, 3, 3, true},
        {"one-shot", TIMER_MODE_IRQ_ON_TARGET, 1, 1, true},
        {"repeat, toggle: every other firing raises", TIMER_MODE_IRQ_ON_TARGET | REPEAT | TIMER_MODE_IRQ_TOGGLE, 2,
         3, false},
        {"no interrupt enabled", 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // The fired count runs on from row to row, so only the difference is compared.
        const uint64_t fired_before = g_timer_irq_fired[0];
        timers_write(reg(0, 8), 0x100);
        timers_write(reg(0, 4), c.mode | TIMER_MODE_RESET_ON_TARGET);
        // Three laps of 0x100 and 0x10 more. In the toggle row the output starts high and goes
        // low, high, low; the line is raised on the two falls, and the output ends low.
        timers_advance(3 * 0x100 + 0x10);

        EXPECT_EQ(g_irqs.size(), c.raised);
        EXPECT_EQ(g_timer_irq_fired[0] - fired_before, c.fired);
        EXPECT_EQ((timers_read(reg(0, 4)) & TIMER_MODE_IRQ_OUT_HIGH) != 0, c.output_high);
        EXPECT_EQ(timers_read(reg(0, 0)), 0x10u) << "the counter runs on regardless";
    }
}

// 2000 cycles already owed plus 200 make 2200. One hblank of 2146 comes out of that, taking the
// count from 7 to 8 and leaving 54.
TEST_F(Timers, HblankClockKeepsItsRemainder)
{
    set_counter(1, {7, TIMER_MODE_CLOCK_SOURCE | 0x400, 0, 0, 2000});
    timers_advance(200);
    const CounterState s = get_counter(1);
    EXPECT_EQ(s.counter, 8u);
    EXPECT_EQ(s.remainder, 54u);
}

TEST_F(Timers, SnapshotRefusesStatesTheCountersCannotBeIn)
{
    const struct {
        const char* what;
        int n;
        uint32_t mode;
        uint32_t toggle;
        uint32_t remainder;
        bool accepted;
    } cases[] = {
        {"every mode bit", 0, 0x1FFF, 1, 4, true},
        {"mode past bit 12", 0, 0x2000, 0, 0, false},
        {"toggle not a bit", 1, 0, 2, 0, false},
        {"remainder on the CPU clock", 0, 0, 0, 1, false},
        {"dot-clock remainder at its divider", 0, TIMER_MODE_CLOCK_SOURCE, 0, TIMER_DOTCLOCK_CYCLES, false},
        {"hblank remainder below its divider", 1, TIMER_MODE_CLOCK_SOURCE, 0, TIMER_HBLANK_CYCLES - 1, true},
        {"hblank remainder at its divider", 1, TIMER_MODE_CLOCK_SOURCE, 0, TIMER_HBLANK_CYCLES, false},
        {"divide-by-8 remainder at its divider", 2, TIMER_MODE_DIV8, 0, TIMER_DIV8_CYCLES, false},
        {"counter 2 has no dot clock", 2, TIMER_MODE_CLOCK_SOURCE, 0, 1, false},
    };
    for (const auto& c : cases) {
        timers_init();
        // Gives counter 0 a valid state that differs from the new block in every field, so any
        // partial install would show.
        set_counter(0, {5, TIMER_MODE_CLOCK_SOURCE, 9, 1, 3});
        uint16_t cnt[3], tgt[3];
        uint32_t mode[3], tog[3], rem[3];
        timers_get_snapshot(cnt, mode, tgt, tog, rem);
        uint16_t new_cnt[3] = {1, 2, 3}, new_tgt[3] = {4, 5, 6};
        uint32_t new_mode[3] = {0, 0, 0}, new_tog[3] = {0, 0, 0}, new_rem[3] = {0, 0, 0};
        // Only counter n gets the values under test; the other two stay valid, so a refusal is due
        // to this one alone.
        new_mode[c.n] = c.mode;
        new_tog[c.n] = c.toggle;
        new_rem[c.n] = c.remainder;
        EXPECT_EQ(timers_set_snapshot(new_cnt, new_mode, new_tgt, new_tog, new_rem), c.accepted) << c.what;
        const CounterState s0 = get_counter(0);
        const CounterState sn = get_counter(c.n);
        if (c.accepted) {
            EXPECT_EQ(sn.mode, c.mode) << c.what;
            EXPECT_EQ(sn.remainder, c.remainder) << c.what;
        } else {
            // Nothing of the refused block is installed, not even the valid counters.
            EXPECT_EQ(s0.counter, 5u) << c.what;
            EXPECT_EQ(s0.mode, TIMER_MODE_CLOCK_SOURCE) << c.what;
            EXPECT_EQ(s0.remainder, 3u) << c.what;
            EXPECT_EQ(get_counter(2).target, tgt[2]) << c.what;
        }
    }
}

// Each row is checked twice: the predicted distance must match the table, and advancing by it must
// raise the line on the last cycle and not before. With a dot-clock remainder of 3, ten ticks of 5
// cycles take 50 - 3 = 47.
TEST_F(Timers, DistanceToTheNextInterruptIsExact)
{
    struct Case {
        const char* what;
        int n;
        CounterState state;
        uint32_t cycles;
    };
    const uint32_t tgt = TIMER_MODE_IRQ_ON_TARGET | REPEAT | 0x400;
    const uint32_t wrap = TIMER_MODE_IRQ_ON_WRAP | REPEAT | 0x400;
    const Case cases[] = {
        {"system clock to target", 0, {0, tgt, 100, 0, 0}, 100},
        {"dot clock with a remainder", 0, {0, tgt | TIMER_MODE_CLOCK_SOURCE, 10, 0, 3}, 10 * 5 - 3},
        {"hblank with a remainder", 1, {0, tgt | TIMER_MODE_CLOCK_SOURCE, 2, 0, 2000}, 2 * 2146 - 2000},
        {"divided by 8, wrap only", 2, {0xFFF0, wrap | TIMER_MODE_DIV8, 0x8000, 0, 0}, 16 * 8},
        {"wrap before target", 2, {0xFFF0, tgt | wrap, 0x20, 0, 0}, 16},
        {"at the target: a whole lap", 1, {0x40, tgt, 0x40, 0, 0}, 0x10000},
        {"source bit of another counter has no effect", 2, {0, tgt | TIMER_MODE_CLOCK_SOURCE, 9, 0, 0}, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        set_counter(c.n, c.state);
        const uint32_t line = 1u << (PSX_IRQ_TIMER0 + c.n);
        EXPECT_EQ(timers_cycles_to_irq(line), c.cycles);
        // With the counter's own line left out of the mask, its interrupt must not be reported.
        EXPECT_EQ(timers_cycles_to_irq(~line), NO_EVENT);
        timers_advance(c.cycles - 1);
        EXPECT_TRUE(g_irqs.empty());
        timers_advance(1);
        ASSERT_EQ(g_irqs.size(), 1u);
        EXPECT_EQ(g_irqs[0].line, PSX_IRQ_TIMER0 + c.n);
    }
    SetUp();
    // The counter still reaches its target and resets, but a distance is given only for events
    // that interrupt.
    set_counter(0, {0, TIMER_MODE_RESET_ON_TARGET | 0x400, 5, 0, 0});
    EXPECT_EQ(timers_cycles_to_irq(NO_EVENT), NO_EVENT) << "no interrupt enabled";
}

// Device service steps the counters only at their targets and wraps; in between they owe the
// cycles. Reads still see the exact count, and every interrupt comes at its own cycle.
TEST_F(Timers, CountersThroughDeviceServiceStayExactBetweenTheirSteps)
{
    // Puts guest time back to zero, so that t below equals the clock throughout.
    psx_cycles_reset_for_boot();
    timers_init();
    interrupts_init();
    // With every line masked the raises are still recorded, but none is let through to the CPU.
    i_mask = 0;
    // Counter 1 counts the CPU clock to 1000, resets there and interrupts each time; counter 0
    // runs free.
    timers_write(reg(1, 0x8), 1000);
    timers_write(reg(1, 0x4), TIMER_MODE_RESET_ON_TARGET | TIMER_MODE_IRQ_ON_TARGET | REPEAT);
    timers_write(reg(0, 0x4), 0);
    g_irqs.clear();
    g_irq_cycles.clear();
    uint64_t t = 0;
    const uint32_t charges[] = {7, 333, 1, 64, 995, 4000, 2, 18, 18, 18, 12345, 600};
    for (int round = 0; round < 20; ++round) {
        for (uint32_t c : charges) {
            psx_advance_cycles(c);
            t += c;
            // Odd charges are left without a sync, so the next even one has to settle several
            // charges together.
            if (c % 2 == 0) {
                // An I/O access: the devices come to the clock, the counters stay owed.
                psx_devices_mmio_sync();
                ASSERT_EQ(timers_read(reg(0, 0x0)), t & 0xFFFF) << t;
                ASSERT_EQ(timers_read(reg(1, 0x0)), t % 1000) << t;
            }
        }
    }
    psx_devices_mmio_sync();
    // A round charges 18401 cycles, so twenty make 368020 and the counter must have interrupted
    // 368 times. A charge of 12345 passes a dozen targets, and each must still carry its own time.
    ASSERT_EQ(g_irq_cycles.size(), t / 1000);
    for (size_t i = 0; i < g_irq_cycles.size(); ++i) {
        EXPECT_EQ(g_irq_cycles[i], 1000 * (i + 1)) << i;
    }
}

}  // namespace
