/*
 * Runs three 16-bit counters from guest cycles. timers_advance divides the cycles by each
 * counter's clock divider, keeps the remainder for the next call, and then jumps from one target
 * or wrap to the next instead of counting singly; interrupts are raised at those stops. Register
 * accesses, distance queries and snapshots sync the timers clock device before they touch the
 * counters. Paths that can move the next target or wrap from outside, such as a register write or
 * a restore, also report a change to that device.
 */
#include "runtime/core/timers.h"

#include <algorithm>

#include "runtime/core/clock_devices.h"
#include "runtime/core/event_ring.h"
#include "runtime/core/interrupts.h"

uint64_t g_timer_irq_fired[TIMER_COUNT];

namespace {

// toggle matters only in toggle mode: it flips at each interrupt event, and a mode write puts it
// back to 0.
struct Timer {
    uint16_t counter;
    uint32_t mode;
    uint16_t target;
    uint32_t toggle;
};

constexpr int32_t timer_irq[TIMER_COUNT] = {PSX_IRQ_TIMER0, PSX_IRQ_TIMER1, PSX_IRQ_TIMER2};
constexpr uint32_t NONE = 0xFFFFFFFFu;
constexpr uint32_t HBLANKS_PER_FRAME = 263u;

Timer s_timers[TIMER_COUNT];
// Cycles that have not yet made a whole count. Each value stays below the divider of its counter's
// mode, so it is 0 while the counter runs at the CPU clock.
uint32_t s_timer_frac[TIMER_COUNT];

constexpr uint32_t TIMER_MODE_MAX = 0x1FFFu;

// Cycles per count of counter n in the given mode (1 = the CPU clock).
uint32_t divider_for(int n, uint32_t mode)
{
    switch (n) {
    case 0:
        return (mode & TIMER_MODE_CLOCK_SOURCE) ? TIMER_DOTCLOCK_CYCLES : 1u;
    case 1:
        return (mode & TIMER_MODE_CLOCK_SOURCE) ? TIMER_HBLANK_CYCLES : 1u;
    default:
        return (mode & TIMER_MODE_DIV8) ? TIMER_DIV8_CYCLES : 1u;
    }
}

uint32_t divider(int n) { return divider_for(n, s_timers[n].mode); }

// Distance modulo 0x10000, from 1 to 0x10000 and never 0, so the loop in timer_advance_counts
// always makes progress. With counter 0xFFF0 and target 0x0010 it is 0x20, which crosses the wrap.
uint32_t counts_to_target(const Timer& t)
{
    const uint32_t d = (static_cast<uint32_t>(t.target) - t.counter) & 0xFFFFu;
    return d == 0 ? 0x10000u : d;  // at the target: a whole lap
}

uint32_t counts_to_wrap(const Timer& t) { return 0x10000u - t.counter; }

// Handles one enabled target or wrap event. In toggle mode only every second event raises the
// line, the one that turns toggle to 1; otherwise each event raises it. The fired count includes
// the toggle events that raise nothing.
void timer_fire_irq(int n)
{
    Timer& t = s_timers[n];
    g_timer_irq_fired[n]++;
    if (t.mode & TIMER_MODE_IRQ_TOGGLE) {
        t.toggle ^= 1u;
        if (t.toggle) {
            t.mode &= ~TIMER_MODE_IRQ_OUT_HIGH;
            psx_irq_raise(timer_irq[n], n);
        } else {
            t.mode |= TIMER_MODE_IRQ_OUT_HIGH;
        }
    } else {
        t.mode &= ~TIMER_MODE_IRQ_OUT_HIGH;
        psx_irq_raise(timer_irq[n], n);
        t.mode |= TIMER_MODE_IRQ_OUT_HIGH;
    }
    // One-shot mode: the first event drops both enable bits, so a target interrupt also silences a
    // later wrap until the mode is written again or a snapshot is restored.
    if (!(t.mode & TIMER_MODE_IRQ_REPEAT))
        t.mode &= ~(TIMER_MODE_IRQ_ON_TARGET | TIMER_MODE_IRQ_ON_WRAP);
    event_ring_record_aux(PSX_EV_DEQ, static_cast<uint8_t>(24 + n), t.counter);
}

// Stops at every target and every wrap on the way, so each raises its interrupt in order.
void timer_advance_counts(int n, uint64_t k)
{
    Timer& t = s_timers[n];
    while (k > 0) {
        const uint32_t to_target = counts_to_target(t);
        const uint32_t to_wrap = counts_to_wrap(t);
        // From counter 0xFFFE with target 2 and no reset, 10 counts go as 2 to the wrap, 2 to the
        // target and then the last 6.
        const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>({k, to_target, to_wrap}));
        t.counter = static_cast<uint16_t>(t.counter + step);
        k -= step;
        if (step == to_target) {
            t.mode |= TIMER_MODE_REACHED_TARGET;
            if (t.mode & TIMER_MODE_IRQ_ON_TARGET)
                timer_fire_irq(n);
            // The reset comes after the interrupt, so the event ring records the counter at its
            // target rather than 0.
            if (t.mode & TIMER_MODE_RESET_ON_TARGET)
                t.counter = 0;
        }
        // Not an else: with target 0 both distances are equal, and one step is target and wrap at
        // once. to_wrap was measured before the step, so a reset just above does not disturb this
        // test.
        if (step == to_wrap) {
            t.mode |= TIMER_MODE_REACHED_WRAP;
            if (t.mode & TIMER_MODE_IRQ_ON_WRAP)
                timer_fire_irq(n);
        }
    }
}

void timer_advance_cycles(int n, uint32_t cycles)
{
    const uint32_t div = divider(n);
    if (div == 1) {
        timer_advance_counts(n, cycles);
        return;
    }
    // At divider 8 with remainder 5, 20 cycles make 25: 3 counts, remainder 1. The 64-bit sum
    // cannot overflow.
    const uint64_t total = static_cast<uint64_t>(s_timer_frac[n]) + cycles;
    s_timer_frac[n] = static_cast<uint32_t>(total % div);
    timer_advance_counts(n, total / div);
}

// Which counter an address belongs to, and the register offset within it; false outside.
bool decode(uint32_t addr, int* n, uint32_t* offset)
{
    if (addr < TIMERS_BASE || addr >= TIMERS_BASE + 16u * TIMER_COUNT)
        return false;
    *n = static_cast<int>((addr - TIMERS_BASE) >> 4);
    *offset = addr & 0xF;
    return true;
}

}  // namespace

void timers_init()
{
    psx_clock_device_reset(PSX_CLOCK_TIMERS);
    for (int n = 0; n < TIMER_COUNT; n++) {
        s_timers[n] = {};
        s_timer_frac[n] = 0;
    }
}

uint32_t timers_read(uint32_t addr)
{
    int n;
    uint32_t offset;
    if (!decode(addr, &n, &offset))
        return 0;
    psx_clock_device_sync(PSX_CLOCK_TIMERS);
    Timer& t = s_timers[n];
    switch (offset) {
    case 0x0:
        return t.counter;
    case 0x4: {
        const uint32_t mode = t.mode;
        // Reading the mode acknowledges both reached flags, but the caller still gets them as they
        // were. They have no influence on when the next event comes, so no change is reported.
        t.mode &= ~(TIMER_MODE_REACHED_TARGET | TIMER_MODE_REACHED_WRAP);
        return mode;
    }
    case 0x8:
        return t.target;
    default:
        return 0;
    }
}

void timers_write(uint32_t addr, uint32_t value)
{
    int n;
    uint32_t offset;
    if (!decode(addr, &n, &offset))
        return;
    // Time already elapsed belongs to the old mode and target, so the sync has to come before the
    // edit.
    psx_clock_device_sync(PSX_CLOCK_TIMERS);
    psx_clock_device_changed(PSX_CLOCK_TIMERS);
    Timer& t = s_timers[n];
    switch (offset) {
    case 0x0:
        t.counter = static_cast<uint16_t>(value);
        break;
    case 0x4:
        // Only bits 0..9 are writable; the reached flags clear and the interrupt output goes back
        // to its idle high level.
        t.mode = (value & 0x3FFu) | TIMER_MODE_IRQ_OUT_HIGH;
        t.counter = 0;
        t.toggle = 0;
        // The new mode may select a smaller divider, for which an old remainder could be out of
        // range.
        s_timer_frac[n] = 0;
        event_ring_record_aux(PSX_EV_ENQ, static_cast<uint8_t>(24 + n), t.target);
        break;
    case 0x8:
        t.target = static_cast<uint16_t>(value);
        break;
    default:
        break;
    }
}

void timers_advance(uint32_t cycles)
{
    if (cycles == 0)
        return;
    for (int n = 0; n < TIMER_COUNT; n++)
        timer_advance_cycles(n, cycles);
}

// The result is the earliest possible time. In toggle mode the event may be the half that raises
// nothing, and a reset on target can keep a wrap from being reached.
uint32_t timers_cycles_to_irq(uint32_t mask)
{
    psx_clock_device_sync(PSX_CLOCK_TIMERS);
    uint32_t best = NONE;
    for (int n = 0; n < TIMER_COUNT; n++) {
        const Timer& t = s_timers[n];
        if (!(mask & (1u << timer_irq[n])))
            continue;
        const bool on_target = t.mode & TIMER_MODE_IRQ_ON_TARGET;
        const bool on_wrap = t.mode & TIMER_MODE_IRQ_ON_WRAP;
        if (!on_target && !on_wrap)
            continue;
        uint32_t counts = on_target ? counts_to_target(t) : counts_to_wrap(t);
        if (on_target && on_wrap)
            counts = std::min(counts, counts_to_wrap(t));
        const uint64_t cycles = static_cast<uint64_t>(counts) * divider(n);
        // Cycles already banked shorten the wait: 10 counts at divider 8 with remainder 3 leave 77
        // cycles.
        const uint64_t left = cycles > s_timer_frac[n] ? cycles - s_timer_frac[n] : 0;
        best = std::min<uint64_t>(best, std::min<uint64_t>(left, NONE));
    }
    return best;
}

// Every target and every wrap sets a flag the guest can read, and may raise an interrupt: between
// them counting is plain addition, which may be done in one piece.
uint32_t timers_cycles_to_step()
{
    psx_clock_device_sync(PSX_CLOCK_TIMERS);
    uint32_t best = NONE;
    for (int n = 0; n < TIMER_COUNT; n++) {
        const Timer& t = s_timers[n];
        // Counts are at least 1 and the remainder is below the divider, so the final result is
        // never 0.
        const uint64_t counts = std::min(counts_to_target(t), counts_to_wrap(t));
        const uint64_t cycles = counts * divider(n);
        const uint64_t left = cycles > s_timer_frac[n] ? cycles - s_timer_frac[n] : 0;
        best = static_cast<uint32_t>(std::min<uint64_t>(best, left));
    }
    return best;
}

void timers_get_snapshot(uint16_t* counters, uint32_t* modes, uint16_t* targets, uint32_t* toggles,
                         uint32_t* remainders)
{
    psx_clock_device_sync(PSX_CLOCK_TIMERS);
    for (int n = 0; n < TIMER_COUNT; n++) {
        counters[n] = s_timers[n].counter;
        modes[n] = s_timers[n].mode;
        targets[n] = s_timers[n].target;
        toggles[n] = s_timers[n].toggle;
        remainders[n] = s_timer_frac[n];
    }
}

bool timers_set_snapshot(const uint16_t* counters, const uint32_t* modes, const uint16_t* targets,
                         const uint32_t* toggles, const uint32_t* remainders)
{
    // Only states the counters can be in: mode bits 0..12, a toggle bit, and a remainder below the
    // divider that the restored mode selects.
    for (int n = 0; n < TIMER_COUNT; n++) {
        if (modes[n] > TIMER_MODE_MAX || toggles[n] > 1u || remainders[n] >= divider_for(n, modes[n]))
            return false;
    }
    // Reached only once all three counters have passed, so a refused snapshot changes nothing. The
    // sync settles elapsed time on the old state before it is replaced.
    psx_clock_device_sync(PSX_CLOCK_TIMERS);
    psx_clock_device_changed(PSX_CLOCK_TIMERS);
    for (int n = 0; n < TIMER_COUNT; n++) {
        s_timers[n] = {counters[n], modes[n], targets[n], toggles[n]};
        s_timer_frac[n] = remainders[n];
    }
    return true;
}

void timers_get_debug(int n, uint16_t* out_counter, uint16_t* out_target, uint32_t* out_mode,
                      uint64_t* out_fired)
{
    if (n < 0 || n >= TIMER_COUNT)
        return;
    psx_clock_device_sync(PSX_CLOCK_TIMERS);
    if (out_counter)
        *out_counter = s_timers[n].counter;
    if (out_target)
        *out_target = s_timers[n].target;
    if (out_mode)
        *out_mode = s_timers[n].mode;
    if (out_fired)
        *out_fired = g_timer_irq_fired[n];
}

// Feeds counts straight in, past s_timer_frac. On the hblank clock counter 1 gets a fixed 263
// counts whatever count is, and counter 0 stands still on the dot clock.
void timers_tick(uint32_t count)
{
    psx_clock_device_sync(PSX_CLOCK_TIMERS);
    psx_clock_device_changed(PSX_CLOCK_TIMERS);
    const uint32_t m0 = s_timers[0].mode;
    const uint32_t m1 = s_timers[1].mode;
    const uint32_t m2 = s_timers[2].mode;
    if (!(m0 & TIMER_MODE_CLOCK_SOURCE))
        timer_advance_counts(0, count);
    timer_advance_counts(1, (m1 & TIMER_MODE_CLOCK_SOURCE) ? HBLANKS_PER_FRAME : count);
    timer_advance_counts(2, (m2 & TIMER_MODE_DIV8) ? count / TIMER_DIV8_CYCLES : count);
}
