#include "runtime/core/psx_cycles.h"

#include <algorithm>
#include <cstring>

#include "interp/dirty_ram_interp.h"
#include "runtime/core/clock_devices.h"
#include "runtime/core/clock_neighbours.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dma.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/starvation_ring.h"
#include "runtime/core/timers.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "runtime/recompiled/psx_runtime.h"

uint64_t psx_cycle_count = 0;
uint64_t psx_next_service_cycle = 0;
uint32_t g_psx_cyc_batch = 0;
uint32_t g_psx_cyc_batch_limit = 0;
int32_t g_psx_cyc_bb_defer = 0;
uint32_t* g_psx_cyc_local_acc = nullptr;
int psx_in_device_service = 0;
int g_event_step_conservative = 0;
uint64_t g_psx_cycle_fast_limit = 0;

int g_plp_cycle_diag = 0;
uint64_t g_plp_svc_calls = 0;

int g_idle_skip_enabled = -1;
int g_idle_note_suppress = 0;
uint64_t g_idle_skip_count = 0;
uint64_t g_idle_skip_cycles = 0;
uint32_t g_idle_skip_last_pc = 0;
uint32_t g_idle_skip_last_quantum = 0;
uint64_t g_psx_clock_owed_mask = 0;

int g_poll_skip_enabled = 1;
uint64_t g_poll_skip_epoch = 0;
uint64_t g_poll_skip_count = 0;
uint64_t g_poll_skip_passes = 0;
uint64_t g_poll_skip_cycles = 0;

namespace {

constexpr uint32_t kAllLines = 0xFFFFFFFFu;
constexpr uint32_t kNoDistance = 0xFFFFFFFFu;
constexpr uint64_t kWatchdogPeriod = 65536;
constexpr uint64_t kPcSamplePeriod = 1048576;

uint64_t s_devices_synced_cycle = 0;
uint64_t s_next_watchdog = 0;
uint64_t s_next_pc_sample = 0;
int s_cycle_replay_active = 0;
uint64_t s_cycle_replay_live = 0;

// Idle-loop candidate: a loop PC, the registers at its last pass and how they moved.
constexpr int32_t kProgressNone = -2;      // not measured yet
constexpr int32_t kProgressSteady = -1;    // no register changes between passes
constexpr uint32_t kStreakMax = 1000000;
constexpr uint32_t kIdleQuantumMax = 32768;
constexpr uint32_t kIdleMinStreak = 4;

uint32_t s_idle_pc = 0;
bool s_idle_have_snap = false;
uint32_t s_idle_gpr[32];
uint32_t s_idle_hi = 0;
uint32_t s_idle_lo = 0;
uint64_t s_idle_last_cycle = 0;
uint64_t s_idle_last_stores = 0;
uint64_t s_idle_last_mmio = 0;
uint32_t s_idle_quantum = 0;
int32_t s_idle_progress_reg = kProgressNone;
int32_t s_idle_progress_delta = 0;
uint32_t s_idle_streak = 0;

// The polling-loop candidate: the loop, and the machine as its last pass left it.
struct PollCandidate {
    bool armed = false;
    uint32_t site = 0;
    uint32_t head = 0;
    uint8_t fast = 0;
    uint64_t cycle = 0;
    uint64_t epoch = 0;
    uint64_t stores = 0;
    uint64_t mmio = 0;
    PsxIrqFastPath irq{};
    CPUState ctx{};
};
PollCandidate s_poll;

uint32_t at_least_one(uint32_t d) { return d == 0 ? 1 : d; }

// ---------------------------------------------------------------------------------------------
// Stepped devices with cached next events (see clock_devices.h). For each: the cycle it has been
// stepped to, and, while the cache holds, the absolute cycles of its next event and of its next
// step point.

constexpr uint64_t kNever = ~uint64_t{0};
constexpr uint64_t kAllOwed = ~uint64_t{0};
constexpr int kStepped = PSX_CLOCK_STEPPED_DEVICES;

struct SteppedDevice {
    void (*advance)(uint32_t cycles);
    uint32_t (*cycles_to_event)();
    uint32_t (*cycles_to_step)();
};

void sio_advance(uint32_t k) { clock_sio_advance(k); }
uint32_t sio_to_event() { return clock_sio_cycles_to_irq(kAllLines); }
void cdrom_advance_hook(uint32_t k) { clock_cdrom_advance(k); }
uint32_t cdrom_to_event() { return clock_cdrom_cycles_to_irq(kAllLines); }
uint32_t timers_to_event() { return timers_cycles_to_irq(kAllLines); }

// Service order: serial port, CD-ROM, DMA, root counters.
constexpr SteppedDevice kDevices[kStepped] = {
    {sio_advance, sio_to_event, clock_sio_cycles_to_step},
    {cdrom_advance_hook, cdrom_to_event, clock_cdrom_cycles_to_step},
    {dma_advance, dma_cycles_to_internal_event, dma_cycles_to_step},
    {timers_advance, timers_to_event, timers_cycles_to_step},
};

uint64_t s_dev_time[kStepped];     // cycle the device has been stepped to
uint64_t s_dev_event[kStepped];    // absolute cycle of its next event (kNever: none)
uint64_t s_dev_step[kStepped];     // absolute cycle at which it must next be stepped
uint32_t s_dev_stale = (1u << kStepped) - 1;  // devices whose cached times must be asked anew
uint64_t s_soonest_event = 0;      // minimum of s_dev_event
uint64_t s_soonest_step = 0;       // minimum of s_dev_step
// While service steps: the run being stepped (its end is the devices' time once it is done), and
// the device being stepped in it (kStepped: none).
uint64_t s_run_begin = 0;
uint64_t s_run_end = 0;
int s_run_device = kStepped;

// The SPU sample event as last asked: the clock it was asked at and the absolute cycle of the
// event (kNever: none). It holds while s_spu_event_known is set; what can change the answer
// (an I/O write, the audio pump hook, a state image, a reset) clears it.
bool s_spu_event_known = false;
uint64_t s_spu_asked_at = 0;
uint64_t s_spu_event_at = kNever;

// Where device dev would stand now had it been stepped with the others.
uint64_t device_due_time(int dev)
{
    if (!psx_in_device_service) {
        return s_devices_synced_cycle;
    }
    if (s_run_device < kStepped) {
        return dev < s_run_device ? s_run_end : s_run_begin;
    }
    return s_run_end;
}

// Delivers the owed cycles up to `to` with the clock where that device would have seen it.
void deliver(int dev, uint64_t to)
{
    uint64_t owed = to - s_dev_time[dev];
    s_dev_time[dev] = to;
    while (owed > 0) {
        const uint32_t k = owed > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(owed);
        kDevices[dev].advance(k);
        owed -= k;
    }
}

void catch_up(int dev)
{
    const uint64_t to = device_due_time(dev);
    if (s_dev_time[dev] >= to) {
        return;
    }
    if (psx_in_device_service) {
        deliver(dev, to);
        return;
    }
    // Outside service the clock may stand past the devices (charges not yet serviced, an open
    // batch): the device sees the time it would have seen when last stepped with the others.
    const uint64_t live = psx_cycle_count;
    const uint32_t batch = g_psx_cyc_batch;
    uint32_t* const acc = g_psx_cyc_local_acc;
    psx_cycle_count = to;
    g_psx_cyc_batch = 0;
    g_psx_cyc_local_acc = nullptr;
    psx_in_device_service = 1;
    deliver(dev, to);
    psx_in_device_service = 0;
    psx_cycle_count = live + (psx_cycle_count - to);  // anything charged meanwhile stays charged
    g_psx_cyc_batch = batch;
    g_psx_cyc_local_acc = acc;
}

// Asks the stale devices for their distances, counted from `at`, the time service stands at. A
// device stepped every time (cycles to step 0) is asked every time too: it stays stale.
void refresh_cache(uint64_t at)
{
    uint32_t still_stale = 0;
    for (int dev = 0; dev < kStepped; ++dev) {
        if (!(s_dev_stale & (1u << dev))) {
            continue;
        }
        if (s_dev_time[dev] < at) {
            deliver(dev, at);
        }
        const uint32_t event = kDevices[dev].cycles_to_event();
        const uint32_t step = kDevices[dev].cycles_to_step();
        s_dev_event[dev] = event == kNoDistance ? kNever : at + event;
        s_dev_step[dev] = step == kNoDistance ? kNever : at + std::min(step, event);
        if (step == 0) {
            still_stale |= 1u << dev;
        }
    }
    s_dev_stale = still_stale;
    s_soonest_event = kNever;
    s_soonest_step = kNever;
    for (int dev = 0; dev < kStepped; ++dev) {
        s_soonest_event = std::min(s_soonest_event, s_dev_event[dev]);
        s_soonest_step = std::min(s_soonest_step, s_dev_step[dev]);
    }
}

uint32_t stepped_devices_distance(uint64_t at)
{
    if (s_dev_stale != 0) {
        refresh_cache(at);
    }
    if (s_soonest_event == kNever) {
        return kNoDistance;
    }
    const uint64_t d = s_soonest_event > at ? s_soonest_event - at : 0;
    return d > kNoDistance ? kNoDistance : static_cast<uint32_t>(d);
}

// The distance to the next event of any device that service steps, counted from `at`.
uint32_t next_device_event(uint64_t at)
{
    uint32_t d = interrupts_cycles_to_vblank();
    d = std::min(d, stepped_devices_distance(at));
    const uint32_t spu = psx_spu_sample_event_cycles_to_next();
    // The answer counts from the clock as the SPU sees it, and is the next sample boundary after it.
    s_spu_asked_at = psx_get_cycle_count();
    s_spu_event_at = spu == kNoDistance ? kNever : s_spu_asked_at + spu;
    s_spu_event_known = true;
    d = std::min(d, spu);
    return at_least_one(d);
}

// next_device_event(at) without asking the devices again, when every answer is still known: the
// stepped devices' from their cache, the SPU's from its last answer (the same sample boundary while
// the clock it counts from has not passed it), the vblank's from its counter. 0 when not known.
uint32_t known_next_device_event(uint64_t at)
{
    if (s_dev_stale != 0 || !s_spu_event_known || at < s_spu_asked_at || at >= s_spu_event_at ||
        psx_get_cycle_count() != at) {
        return 0;
    }
    const uint64_t soonest = std::min(s_soonest_event, s_spu_event_at);
    uint32_t d = interrupts_cycles_to_vblank();
    if (soonest != kNever) {
        d = soonest > at ? static_cast<uint32_t>(std::min<uint64_t>(d, soonest - at)) : 0;
    }
    return at_least_one(d);
}

// Every device sees the time at the end of the step. A stepped device whose step point lies
// beyond it is left owing the cycles.
void step_devices(uint32_t k)
{
    // The devices' time runs apart from the clock, which charges made during service move on.
    s_run_begin = s_run_end;
    s_run_end += k;
    psx_cycle_count += k;
    const uint64_t end = s_run_end;
    if (s_dev_stale != 0 || end >= s_soonest_step) {
        for (int dev = 0; dev < kStepped; ++dev) {
            if ((s_dev_stale & (1u << dev)) || end >= s_dev_step[dev]) {
                s_run_device = dev;
                deliver(dev, end);
                s_dev_stale |= 1u << dev;
            }
        }
        s_run_device = kStepped;
    }
    interrupts_advance_cycles(k);
    psx_spu_sample_event_service();
}

// A run of k cycles, shorter than the distance to the next event, through which no stepped device
// is due or stale: step_devices and the scheduled-events passes around it, less what cannot act.
// The vblank is not reached and nothing is delivered, so the only thing the passes can find is
// serial progress made while stale devices were asked their distances (`refreshed`).
void step_quiet_run(uint32_t k, bool refreshed)
{
    s_run_begin = s_run_end;
    s_run_end += k;
    psx_cycle_count += k;
    interrupts_set_cycles_since_vblank(interrupts_get_cycles_since_vblank() + k);
    if (refreshed) {
        interrupts_note_sio_progress();
    }
    psx_spu_sample_event_service();
}

// The devices report distances from their own time, which lags the clock by whatever was charged
// during their service: counting from the clock would put the next service late by that much.
void set_horizon_at(uint32_t distance)
{
    psx_next_service_cycle = s_devices_synced_cycle + std::min(distance, PSX_SERVICE_HORIZON_MAX);
}

void set_horizon() { set_horizon_at(next_device_event(s_devices_synced_cycle)); }

// Every stepped device stands at `time`, owing nothing, with nothing cached.
void rebase_stepped_devices(uint64_t time)
{
    for (uint64_t& t : s_dev_time) {
        t = time;
    }
    s_dev_stale = (1u << kStepped) - 1;
    s_run_device = kStepped;
    s_run_begin = s_run_end = time;
    g_psx_clock_owed_mask = 0;
    s_spu_event_known = false;
}

void restart_stepped_devices() { rebase_stepped_devices(s_devices_synced_cycle); }

void update_owed_mask()
{
    static_assert(kStepped == 4);
    const uint64_t now = s_devices_synced_cycle;
    g_psx_clock_owed_mask = uint64_t{s_dev_time[0] != now} | uint64_t{s_dev_time[1] != now} << 1 |
                            uint64_t{s_dev_time[2] != now} << 2 | uint64_t{s_dev_time[3] != now} << 3;
}

void finish_periodic(uint64_t target);

void finish_service(uint64_t target)
{
    psx_in_device_service = 0;
    update_owed_mask();
    finish_periodic(target);
}

void finish_periodic(uint64_t target)
{
    if (target >= s_next_watchdog) {
        s_next_watchdog = target + kWatchdogPeriod;
        starvation_watchdog_check();
    }
    if (target >= s_next_pc_sample) {
        s_next_pc_sample = target + kPcSamplePeriod;
        starvation_ring_pc_sample();
    }
}

void idle_forget()
{
    s_idle_pc = 0;
    s_idle_streak = 0;
    s_idle_have_snap = false;
    s_idle_progress_reg = kProgressNone;
}

void idle_take_snapshot(const CPUState* ctx)
{
    std::memcpy(s_idle_gpr, ctx->gpr, sizeof(s_idle_gpr));
    s_idle_hi = ctx->hi;
    s_idle_lo = ctx->lo;
    s_idle_last_cycle = psx_cycle_count;
    s_idle_last_stores = g_guest_store_count;
    s_idle_last_mmio = g_mmio_access_count;
    s_idle_have_snap = true;
}

void idle_start_over(const CPUState* ctx)
{
    s_idle_progress_reg = kProgressNone;
    s_idle_progress_delta = 0;
    s_idle_streak = 0;
    s_idle_quantum = 0;
    idle_take_snapshot(ctx);
}

}  // namespace

void psx_clock_device_catch_up(PsxClockDevice dev)
{
    if (dev < 0 || dev >= kStepped) {
        return;
    }
    catch_up(dev);
    if (!psx_in_device_service && s_dev_time[dev] == s_devices_synced_cycle) {
        g_psx_clock_owed_mask &= ~(uint64_t{1} << dev);
    }
}

void psx_clock_spu_event_changed() { s_spu_event_known = false; }

void psx_clock_device_changed(PsxClockDevice dev)
{
    if (dev >= 0 && dev < kStepped) {
        s_dev_stale |= 1u << dev;
    }
}

void psx_clock_device_reset(PsxClockDevice dev)
{
    if (dev < 0 || dev >= kStepped) {
        return;
    }
    s_dev_time[dev] = psx_in_device_service ? device_due_time(dev) : s_devices_synced_cycle;
    s_dev_stale |= 1u << dev;
    if (!psx_in_device_service) {
        g_psx_clock_owed_mask &= ~(uint64_t{1} << dev);
    }
}

uint64_t psx_get_cycle_count()
{
    const uint32_t* acc = g_psx_cyc_local_acc;
    return psx_cycle_count + g_psx_cyc_batch + (acc ? *acc : 0u);
}

void psx_advance_cycles_slow(uint32_t n)
{
    if (g_ls_replay_active) {
        // Replay runs on a clock of its own; outside a cycle replay the charge is dropped.
        if (s_cycle_replay_active) {
            psx_cycle_count += n;
        }
        return;
    }
    if (n == 0) {
        return;
    }
    if (!g_event_step_conservative || psx_in_device_service) {
        psx_cyc_add_to_clock(n);
        return;
    }
    ++g_poll_skip_epoch;
    // Conservative stepping: every cycle through every device. It counts as device service, so
    // that charges made by a device meanwhile do not start a stepping of their own.
    // The devices step on from the clock as it stands: whatever it moved by outside a stepping
    // (charges made during one) they never see.
    for (int dev = 0; dev < kStepped; ++dev) {
        catch_up(dev);
    }
    rebase_stepped_devices(psx_cycle_count);
    psx_in_device_service = 1;
    g_psx_clock_owed_mask = kAllOwed;
    interrupts_service_scheduled_events();
    for (uint32_t i = 0; i < n; ++i) {
        step_devices(1);
        interrupts_service_scheduled_events();
    }
    for (int dev = 0; dev < kStepped; ++dev) {
        if (s_dev_time[dev] != s_run_end) {
            deliver(dev, s_run_end);
        }
    }
    psx_in_device_service = 0;
    psx_next_service_cycle = 0;
    s_devices_synced_cycle = psx_cycle_count;
    rebase_stepped_devices(psx_cycle_count);
}

void psx_devices_service_to_now()
{
    // A replaying clock is not the devices' time: stepping them to it would step them twice.
    if (psx_in_device_service || g_ls_replay_active) {
        return;
    }
    if (g_plp_cycle_diag) {
        ++g_plp_svc_calls;
    }
    ++g_poll_skip_epoch;
    const uint64_t target = psx_cycle_count;
    g_psx_cycle_fast_limit = 0;
    psx_in_device_service = 1;
    g_psx_clock_owed_mask = kAllOwed;
    if (s_devices_synced_cycle < target) {
        // The devices' own time runs separately from the clock, so that cycles charged by a device
        // meanwhile are not lost to the devices: they lie beyond the target and the next service
        // covers them.
        uint64_t at = s_devices_synced_cycle;
        psx_cycle_count = at;
        s_run_begin = s_run_end = at;
        interrupts_service_scheduled_events();
        {
            // An I/O poll between events, with every distance still known: the quiet run below
            // without asking the devices again (the same step, so the same state).
            const uint64_t left = target - at;
            const uint32_t step = known_next_device_event(at);
            if (left < step && target < s_soonest_step && s_dev_stale == 0) {
                const uint32_t remaining = static_cast<uint32_t>(left);
                step_quiet_run(remaining, false);
                s_devices_synced_cycle = target;
                set_horizon_at(step - remaining);
                psx_in_device_service = 0;
                // No device was stepped, and none stands past `at`: every one owes cycles.
                g_psx_clock_owed_mask = (uint64_t{1} << kStepped) - 1;
                finish_periodic(target);
                return;
            }
        }
        while (at < target) {
            const uint64_t left = target - at;
            const uint32_t remaining = left > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(left);
            const bool refreshing = s_dev_stale != 0;
            const uint32_t step = next_device_event(at);
            const uint32_t n = std::min(step, remaining);
            if (remaining < step && s_dev_stale == 0 && target < s_soonest_step) {
                // The common case, an I/O poll between events: the rest in one quiet run, and the
                // next event as far from the target as it was from here less the run.
                step_quiet_run(remaining, refreshing);
                s_devices_synced_cycle = target;
                set_horizon_at(step - remaining);
                finish_service(target);
                return;
            }
            if (n == 1 || remaining < step) {
                step_devices(n);
            } else {
                // The event falls inside the run: reach it by a one-cycle step.
                step_devices(n - 1);
                step_devices(1);
            }
            at += n;
            interrupts_service_scheduled_events();
        }
    }
    s_devices_synced_cycle = target;
    set_horizon();
    finish_service(target);
}

void psx_devices_mmio_sync()
{
    ++g_poll_skip_epoch;
    uint32_t* acc = g_psx_cyc_local_acc;
    if (acc && *acc != 0) {
        const uint32_t held = *acc;
        *acc = 0;
        g_psx_cyc_local_acc = nullptr;
        psx_advance_cycles(held);
        g_psx_cyc_local_acc = acc;
    } else if (g_psx_cyc_batch != 0) {
        psx_advance_cycles(0);
    }
    if (g_ls_replay_active) {
        return;
    }
    if (psx_cycle_count != s_devices_synced_cycle) {
        psx_devices_service_to_now();
        return;
    }
    set_horizon();
}

void psx_event_step_conservative_env_init()
{
    int cache = -1;
    g_event_step_conservative =
        psx_env_switch(&cache, "PSX_EVENT_STEP_CONSERVATIVE", PsxSwitchRule::OnlyWhenOne) ? 1 : 0;
}

void psx_cyc_charge_ones(uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        psx_cyc_charge(1);
    }
}

bool psx_idle_skip_is_enabled()
{
    return psx_env_switch(&g_idle_skip_enabled, "PSX_IDLE_SKIP", PsxSwitchRule::OnlyWhenOne);
}

uint32_t psx_idle_cycles_to_next_observable_event()
{
    const uint32_t mask = i_mask;
    uint32_t h = interrupts_cycles_to_vblank();
    h = std::min(h, timers_cycles_to_irq(mask));
    h = std::min(h, clock_cdrom_cycles_to_irq(mask));
    h = std::min(h, dma_cycles_to_deliverable_irq(mask));
    h = std::min(h, clock_sio_cycles_to_irq(mask));
    if (mask & (1u << PSX_IRQ_SPU)) {
        h = std::min(h, psx_spu_sample_event_cycles_to_next());
    }
    return at_least_one(h);
}

void psx_idle_note_check(CPUState* ctx, uint32_t pc)
{
    if (g_ls_replay_active || psx_netplay_active() || g_psx_selfcheck_poll_hook != nullptr ||
        !psx_idle_skip_is_enabled() || g_idle_note_suppress) {
        return;
    }
    if (pc == 0 || psx_get_in_exception() || g_psx_call_bail || g_precise_mode || g_ls_mode) {
        idle_forget();
        return;
    }
    if (pc != s_idle_pc || g_guest_store_count != s_idle_last_stores ||
        g_mmio_access_count != s_idle_last_mmio) {
        // A new loop, or the loop touched memory or I/O: it may not be idle.
        s_idle_pc = pc;
        s_idle_streak = 0;
        s_idle_quantum = 0;
        s_idle_progress_reg = kProgressNone;
        s_idle_progress_delta = 0;
        s_idle_have_snap = false;
        s_idle_last_cycle = psx_cycle_count;
        s_idle_last_stores = g_guest_store_count;
        s_idle_last_mmio = g_mmio_access_count;
        return;
    }
    if (!s_idle_have_snap) {
        idle_start_over(ctx);
        return;
    }

    int changed = 0;
    int32_t reg = kProgressSteady;
    for (int r = 1; r < 32; ++r) {
        if (ctx->gpr[r] != s_idle_gpr[r]) {
            ++changed;
            reg = r;
        }
    }
    if (ctx->hi != s_idle_hi || ctx->lo != s_idle_lo || changed > 1 ||
        (changed == 1 && ctx->gpr[reg] != s_idle_gpr[reg] - 1u)) {
        idle_start_over(ctx);
        return;
    }
    const uint32_t elapsed = static_cast<uint32_t>(psx_cycle_count) - static_cast<uint32_t>(s_idle_last_cycle);
    if (elapsed == 0 || elapsed > kIdleQuantumMax) {
        idle_start_over(ctx);
        return;
    }
    const int32_t delta = changed ? -1 : 0;
    if (elapsed == s_idle_quantum && reg == s_idle_progress_reg && delta == s_idle_progress_delta) {
        if (s_idle_streak < kStreakMax) {
            ++s_idle_streak;
        }
    } else {
        s_idle_quantum = elapsed;
        s_idle_progress_reg = reg;
        s_idle_progress_delta = delta;
        s_idle_streak = 1;
    }
    idle_take_snapshot(ctx);

    if (s_idle_streak < kIdleMinStreak) {
        return;
    }
    const uint32_t horizon = psx_idle_cycles_to_next_observable_event();
    const uint32_t quantum = s_idle_quantum;
    if (quantum >= horizon) {
        return;
    }
    const uint64_t iterations = (static_cast<uint64_t>(horizon) + quantum - 1) / quantum;
    uint64_t skip;
    if (s_idle_progress_reg > 0) {
        // The countdown register never reaches 0 here: the loop's own exit stays the guest's.
        const uint32_t v = ctx->gpr[s_idle_progress_reg];
        if (v < 2) {
            return;
        }
        const uint64_t k = std::min<uint64_t>(v - 1u, iterations);
        skip = static_cast<uint64_t>(quantum) * k;
        if (skip > PSX_IDLE_SKIP_MAX_CYCLES) {
            return;
        }
        ctx->gpr[s_idle_progress_reg] = v - static_cast<uint32_t>(k);
    } else {
        skip = static_cast<uint64_t>(quantum) * iterations;
        if (skip > PSX_IDLE_SKIP_MAX_CYCLES) {
            return;
        }
    }
    g_idle_skip_cycles += skip;
    g_idle_skip_last_pc = pc;
    g_idle_skip_last_quantum = quantum;
    ++g_idle_skip_count;
    psx_advance_cycles(static_cast<uint32_t>(skip));
    s_idle_streak = 0;
    idle_take_snapshot(ctx);
}

namespace {

// Whether a pass may be taken as the model of the next ones: plain charging with nothing batched,
// and no mode that watches, records, replays or slices guest code.
bool poll_skip_allowed(uint8_t fast)
{
    const bool modes = g_ls_replay_active | g_ls_mode | g_ds_recording | g_ram_read_watch_active |
                       g_event_step_conservative | psx_in_device_service | g_psx_precise_slice | g_precise_mode |
                       g_psx_call_bail | g_idle_note_suppress | g_ls_suppress_record | in_exception;
    return g_poll_skip_enabled != 0 && (fast & 1) != 0 && modes == 0 && g_psx_cyc_batch == 0 &&
           g_psx_cyc_local_acc == nullptr && !psx_netplay_active() && g_psx_selfcheck_poll_hook == nullptr;
}

void poll_arm(const CPUState* ctx, uint8_t fast, uint32_t site, uint32_t head)
{
    s_poll.armed = true;
    s_poll.site = site;
    s_poll.head = head;
    s_poll.fast = fast;
    s_poll.cycle = psx_cycle_count;
    s_poll.epoch = g_poll_skip_epoch;
    s_poll.stores = g_guest_store_count;
    s_poll.mmio = g_mmio_access_count;
    s_poll.irq = g_psx_irq_fast_path;
    std::memcpy(&s_poll.ctx, ctx, sizeof(CPUState));
}

}  // namespace

void psx_poll_skip_forget() { s_poll.armed = false; }

void psx_poll_loop_pass(CPUState* ctx, uint8_t fast, uint32_t site, uint32_t head)
{
    if (!poll_skip_allowed(fast)) {
        s_poll.armed = false;
        return;
    }
    PsxIrqFastPath& f = g_psx_irq_fast_path;
    const PsxIrqFastPath& was = s_poll.irq;
    const uint64_t now = psx_cycle_count;
    // The last pass of this loop left the machine as it stands now, and the runtime ran nothing
    // since (no service, so no DMA, event or handler; no store, no I/O, no cache fill).
    const bool repeated = s_poll.armed && s_poll.site == site && s_poll.head == head && s_poll.fast == fast &&
                          s_poll.epoch == g_poll_skip_epoch && s_poll.stores == g_guest_store_count &&
                          s_poll.mmio == g_mmio_access_count && now > s_poll.cycle &&
                          f.defer_switch_pending == was.defer_switch_pending && f.inline_ok == was.inline_ok &&
                          std::memcmp(ctx, &s_poll.ctx, sizeof(CPUState)) == 0;
    if (!repeated) {
        poll_arm(ctx, fast, site, head);
        return;
    }
    // So the pass just made is what every further one makes, from the same state, reading the same
    // memory, at the same cost and with the same checks, until the runtime runs again: at the
    // next device service, or at the check that makes the periodic polls.
    const uint64_t cost = now - s_poll.cycle;
    const uint32_t checks = f.maintenance - was.maintenance;
    uint64_t passes = 0;
    if (checks != 0 && psx_next_service_cycle > now) {
        passes = (psx_next_service_cycle - now - 1) / cost;
        const uint32_t room = PSX_IRQ_MAINTENANCE_MASK - (f.maintenance & PSX_IRQ_MAINTENANCE_MASK);
        passes = std::min<uint64_t>(passes, room / checks);
    }
    if (passes != 0) {
        const PsxIrqFastPath step{f.entry - was.entry,
                                  f.fast_sr - was.fast_sr,
                                  f.fast_none - was.fast_none,
                                  checks,
                                  0,
                                  0,
                                  f.remembered_sr - was.remembered_sr,
                                  f.remembered_none - was.remembered_none};
        psx_cycle_count += passes * cost;
        f.entry += passes * step.entry;
        f.fast_sr += passes * step.fast_sr;
        f.fast_none += passes * step.fast_none;
        f.maintenance += static_cast<uint32_t>(passes) * checks;
        f.remembered_sr += passes * step.remembered_sr;
        f.remembered_none += passes * step.remembered_none;
        ++g_poll_skip_count;
        g_poll_skip_passes += passes;
        g_poll_skip_cycles += passes * cost;
    }
    s_poll.cycle = psx_cycle_count;
    s_poll.irq = f;
}

int psx_cycle_replay_begin(uint64_t start_cycle)
{
    if (!g_ls_replay_active || s_cycle_replay_active) {
        return 0;
    }
    s_cycle_replay_live = psx_cycle_count;
    psx_cycle_count = start_cycle;
    s_cycle_replay_active = 1;
    return 1;
}

uint64_t psx_cycle_replay_end()
{
    const uint64_t reached = psx_cycle_count;
    if (s_cycle_replay_active) {
        psx_cycle_count = s_cycle_replay_live;
        s_cycle_replay_active = 0;
    }
    return reached;
}

void psx_cyc_drop_open_charges()
{
    if (g_psx_cyc_local_acc) {
        *g_psx_cyc_local_acc = 0;
        g_psx_cyc_local_acc = nullptr;
    }
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    g_psx_cyc_bb_defer = 0;
}

void psx_cycles_reset_for_boot()
{
    psx_cyc_drop_open_charges();
    psx_cycle_count = 0;
    s_devices_synced_cycle = 0;
    psx_next_service_cycle = 0;
    g_psx_cycle_fast_limit = 0;
    s_next_watchdog = 0;
    s_next_pc_sample = 0;
    psx_in_device_service = 0;
    restart_stepped_devices();
    // The idle loop seen before belongs to the old timeline, as after a restore.
    s_idle_last_cycle = 0;
    idle_forget();
    ++g_poll_skip_epoch;
    s_poll.armed = false;
}

void psx_cycles_resync_after_restore(CPUState* ctx)
{
    // A device the image did not restore keeps the state it had, as stepped to the old time.
    psx_in_device_service = 0;
    for (int dev = 0; dev < kStepped; ++dev) {
        catch_up(dev);
    }
    psx_cyc_drop_open_charges();
    // The first charge after the restore runs device service.
    psx_next_service_cycle = 0;
    psx_in_device_service = 0;
    s_devices_synced_cycle = psx_cycle_count;
    restart_stepped_devices();
    s_idle_last_cycle = psx_cycle_count;
    idle_forget();
    ++g_poll_skip_epoch;
    s_poll.armed = false;
    if (ctx) {
        ctx->muldiv_ready = psx_cycle_count;
        ctx->gte_ready = psx_cycle_count;
        std::memset(ctx->lat, 0, sizeof(ctx->lat));
        ctx->absorb_idx = 0;
        ctx->last_load = PSX_NO_LOAD_REG;
        ctx->pending_load = PSX_NO_LOAD_REG;
        ctx->pending_latency = 0;
    }
    dirty_ram_ld_delay_discard();
    dirty_ram_irq_ambient_resync_after_restore();
}

void psx_cycles_watchdog_fire() { starvation_watchdog_check(); }

void psx_cycles_pc_sample_fire() { starvation_ring_pc_sample(); }
