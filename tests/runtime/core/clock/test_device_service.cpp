#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/core/clock_devices.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/recompiled/psx_runtime.h"
#include "tests/runtime/core/clock/fakes.h"

namespace {

std::vector<std::string> device_names()
{
    std::vector<std::string> names;
    for (const DeviceStep& s : g_device_log) {
        names.push_back(s.device + ":" + std::to_string(s.cycles));
    }
    return names;
}

TEST(DeviceService, HorizonFollowsTheNearestEventUpToTheCap)
{
    const struct {
        FakeDevice* device;
        uint64_t event_at;      // in the device's own time, which starts at 0; 0 = none
        uint64_t horizon;       // psx_next_service_cycle after a sync at cycle 0
    } cases[] = {
        {nullptr, 0, 16384},          // nothing scheduled anywhere
        {&g_fake_sio, 100, 100},
        {&g_fake_cdrom, 16384, 16384},
        {&g_fake_dma, 20000, 16384},  // capped
        {&g_fake_timers, 1, 1},
    };
    for (const auto& c : cases) {
        fake_machine_reset();
        if (c.device) {
            c.device->event_at = c.event_at;
        }
        psx_devices_mmio_sync();
        EXPECT_EQ(psx_next_service_cycle, c.horizon) << (c.device ? c.device->name : "none");
        EXPECT_TRUE(g_device_log.empty());
    }

    // A device whose event is due now (distance 0) gives a horizon one cycle away.
    fake_machine_reset();
    g_fake_dma.time = 50;
    g_fake_dma.event_at = 10;
    psx_devices_mmio_sync();
    EXPECT_EQ(psx_next_service_cycle, 1u);
}

TEST(DeviceService, StepsEveryDeviceInOrderAndReachesAnEventByAOneCycleStep)
{
    fake_machine_reset();
    g_fake_timers.event_at = 1000;
    psx_devices_mmio_sync();
    psx_advance_cycles(1000);   // the event lies exactly at the target
    const std::vector<std::string> expected = {"sio:999", "cdrom:999", "dma:999", "timers:999",
                                               "sio:1",   "cdrom:1",   "dma:1",   "timers:1"};
    EXPECT_EQ(device_names(), expected);
    // Every device sees the time at the end of its step.
    EXPECT_EQ(g_device_log[0].clock, 999u);
    EXPECT_EQ(g_device_log[4].clock, 1000u);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 1000u);
    EXPECT_EQ(psx_cycle_count, 1000u);

    // An event beyond the target is not split.
    fake_machine_reset();
    g_fake_timers.event_at = 1500;
    psx_advance_cycles(1000);
    psx_devices_mmio_sync();
    EXPECT_EQ(device_names(), (std::vector<std::string>{"sio:1000", "cdrom:1000", "dma:1000", "timers:1000"}));
}

// The CD-ROM stand-in, this time reporting its step point (its event): service leaves it owing.
void register_cdrom_with_step_point()
{
    static const PsxCdromClockHooks hooks{[](uint32_t k) { g_fake_cdrom.advance(k); },
                                          [](uint32_t) { return g_fake_cdrom.distance(); },
                                          [] { return g_fake_cdrom.distance(); }};
    psx_register_cdrom_clock(&hooks);
}

size_t calls_of(const std::string& device)
{
    size_t n = 0;
    for (const DeviceStep& s : g_device_log) {
        n += s.device == device;
    }
    return n;
}

TEST(DeviceService, DeviceWhoseStepIsNotDueOwesItsCyclesUntilThen)
{
    fake_machine_reset();
    register_cdrom_with_step_point();
    g_fake_cdrom.event_at = 1000;
    psx_devices_mmio_sync();
    g_device_log.clear();
    for (int i = 0; i < 9; ++i) {
        psx_advance_cycles(100);
        psx_devices_mmio_sync();
    }
    EXPECT_EQ(calls_of("cdrom"), 0u);
    EXPECT_EQ(calls_of("sio"), 9u);
    // Its event lies exactly at the next target: the one-cycle step reaches it, and the device gets
    // every owed cycle in one advance, with the clock at its event.
    psx_advance_cycles(100);
    ASSERT_EQ(calls_of("cdrom"), 1u);
    const DeviceStep& cd = g_device_log[g_device_log.size() - 3];
    EXPECT_EQ(cd.device, "cdrom");
    EXPECT_EQ(cd.cycles, 1000u);
    EXPECT_EQ(cd.clock, 1000u);
    EXPECT_EQ(g_fake_cdrom.time, 1000u);
    EXPECT_EQ(calls_of("sio"), 11u);   // 99 + 1

    // Anything that looks at the device first collects what it is owed, at the devices' time even
    // while the clock has moved on without a service.
    g_fake_cdrom.event_at = 5000;
    psx_clock_device_changed(PSX_CLOCK_CDROM);
    psx_advance_cycles(300);
    psx_devices_mmio_sync();
    psx_advance_cycles(20);            // below the horizon: no service
    g_device_log.clear();
    psx_clock_device_sync(PSX_CLOCK_CDROM);
    ASSERT_EQ(g_device_log.size(), 1u);
    EXPECT_EQ(g_device_log[0].cycles, 300u);
    EXPECT_EQ(g_device_log[0].clock, 1300u);
    EXPECT_EQ(psx_cycle_count, 1320u);
    psx_clock_device_sync(PSX_CLOCK_CDROM);   // nothing more is owed
    EXPECT_EQ(g_device_log.size(), 1u);
}

// I/O polls between events (the guest's wait loops): no device is called, every one owes the
// cycles, the horizon keeps to the nearest event, and sample boundaries and the event itself are
// still reached on their cycle.
TEST(DeviceService, PollsBetweenEventsLeaveEveryDeviceOwingAndReachEventsOnTheirCycle)
{
    fake_machine_reset();
    fake_install_pump();
    g_spu_ctrl = PSX_SPU_CTRL_IRQ_ENABLE;
    g_fake_sio.event_at = 9000;
    g_fake_cdrom.event_at = 3000;
    g_fake_dma.event_at = 7000;
    g_fake_timers.event_at = 5000;
    fake_use_step_points();
    g_device_log.clear();
    for (uint64_t now = 97; now <= 30 * 97; now += 97) {
        psx_advance_cycles(97);
        psx_devices_mmio_sync();
        const uint64_t next_sample = (now / 768 + 1) * 768;
        ASSERT_EQ(psx_next_service_cycle, std::min<uint64_t>(next_sample, 3000)) << now;
    }
    EXPECT_TRUE(g_device_log.empty());
    EXPECT_EQ(g_pump_calls, 3);  // at 768, 1536 and 2304
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 2910u);
    EXPECT_EQ(g_psx_clock_owed_mask, 0xFu);

    // Looking at one device hands it what it owes, in one advance.
    psx_clock_device_sync(PSX_CLOCK_TIMERS);
    ASSERT_EQ(device_names(), std::vector<std::string>{"timers:2910"});
    // The CD-ROM's event at 3000 is reached by a one-cycle step and steps it there with all it
    // owes; the devices still short of theirs keep owing.
    g_device_log.clear();
    psx_advance_cycles(90);
    psx_devices_mmio_sync();
    ASSERT_EQ(device_names(), (std::vector<std::string>{"cdrom:3000"}));
    EXPECT_EQ(g_device_log[0].clock, 3000u);
    EXPECT_EQ(g_psx_clock_owed_mask, 0xDu);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 3000u);
}

// Polls between events reuse the SPU sample event's last answer; what can change it (a register
// write, the audio pump coming or going) makes service ask again.
TEST(DeviceService, PollsAskTheSampleEventAgainAfterWhatMayChangeIt)
{
    const struct {
        const char* what;
        void (*change)();
    } cases[] = {
        {"register write", [] {
             g_spu_ctrl = PSX_SPU_CTRL_IRQ_ENABLE;
             psx_write_half(0x1F801DAAu, PSX_SPU_CTRL_IRQ_ENABLE);
         }},
        {"pump installed", [] {
             g_spu_ctrl = PSX_SPU_CTRL_IRQ_ENABLE;
             fake_install_pump();
         }},
    };
    for (const auto& c : cases) {
        fake_machine_reset();
        if (std::string(c.what) != "pump installed") {
            fake_install_pump();
        }
        g_fake_cdrom.event_at = 5000;
        fake_use_step_points();
        for (uint64_t now = 97; now <= 10 * 97; now += 97) {
            psx_advance_cycles(97);
            psx_devices_mmio_sync();
            ASSERT_EQ(psx_next_service_cycle, 5000u) << c.what << " " << now;
        }
        c.change();
        for (uint64_t now = 11 * 97; now <= 20 * 97; now += 97) {
            psx_advance_cycles(97);
            psx_devices_mmio_sync();
            const uint64_t next_sample = (now / 768 + 1) * 768;
            ASSERT_EQ(psx_next_service_cycle, next_sample) << c.what << " " << now;
        }
        EXPECT_EQ(interrupts_get_cycles_since_vblank(), 20u * 97) << c.what;
        EXPECT_EQ(g_psx_clock_owed_mask, 0xFu) << c.what;
    }
}

TEST(DeviceService, CachedEventMovesOnlyWhenTheDeviceSaysSo)
{
    fake_machine_reset();
    register_cdrom_with_step_point();
    g_fake_cdrom.event_at = 5000;
    psx_devices_mmio_sync();
    EXPECT_EQ(psx_next_service_cycle, 5000u);
    g_fake_cdrom.event_at = 300;       // a write that moved it, not yet told
    psx_devices_mmio_sync();
    EXPECT_EQ(psx_next_service_cycle, 5000u);
    psx_clock_device_changed(PSX_CLOCK_CDROM);
    psx_devices_mmio_sync();
    EXPECT_EQ(psx_next_service_cycle, 300u);
}

TEST(DeviceService, ChargesBetweenHorizonsOnlyAddToTheClock)
{
    fake_machine_reset();
    g_fake_sio.event_at = 300;
    psx_devices_mmio_sync();
    psx_advance_cycles(299);    // below the horizon of 300
    EXPECT_TRUE(g_device_log.empty());
    EXPECT_EQ(psx_cycle_count, 299u);
    // An I/O access brings the devices to the current cycle.
    psx_devices_mmio_sync();
    ASSERT_EQ(g_device_log.size(), 4u);
    EXPECT_EQ(g_fake_sio.time, 299u);
    EXPECT_EQ(psx_next_service_cycle, 300u);
    // With nothing pending and the devices at the clock, a sync only recomputes the horizon.
    g_fake_sio.event_at = 0;
    psx_devices_mmio_sync();
    EXPECT_EQ(g_device_log.size(), 4u);
    EXPECT_EQ(psx_next_service_cycle, 299u + 16384u);
}

TEST(DeviceService, ChargesMadeDuringServiceAreCoveredByTheNextOne)
{
    fake_machine_reset();
    vblank_cycles = 1000;
    // A vblank handler on the host side that charges guest time.
    static const PsxGpuVblankHooks charging{[] { psx_advance_cycles(100); }, nullptr};
    psx_register_gpu_vblank(&charging);
    psx_devices_mmio_sync();
    psx_advance_cycles(1500);
    EXPECT_EQ(psx_cycle_count, 1600u);
    EXPECT_EQ(g_fake_sio.time, 1500u);   // the service ended at the target it started with
    // The next vblank lies 1000 cycles after the first in the devices' own time: the horizon is
    // counted from there, not from the clock that the handler's charge moved on.
    EXPECT_EQ(psx_next_service_cycle, 2000u);
    psx_devices_mmio_sync();
    EXPECT_EQ(g_fake_sio.time, 1600u);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 600u);
}

TEST(DeviceService, OverflowingBatchIsAddedToTheClockBeforeTheCharge)
{
    fake_machine_reset();
    vblank_cycles = 0xFFFFFFFFu;   // keep the vblank out of the way
    psx_next_service_cycle = 0xFFFFFFF0u;
    g_psx_cyc_batch = 0xFFFFFFF0u;
    psx_advance_cycles(0x20);
    // The batch alone reached the horizon: the first service covered exactly the batch; the 0x20
    // cycles followed on their own and nothing was lost to the 32-bit sum.
    ASSERT_GE(g_device_log.size(), 4u);
    EXPECT_EQ(device_names()[0], "sio:4294967280");
    EXPECT_EQ(g_device_log[0].clock, 0xFFFFFFF0u);
    EXPECT_EQ(psx_cycle_count, 0x100000010ull);
    EXPECT_EQ(g_fake_timers.time, 0x100000010ull);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
}

TEST(DeviceService, BatchOutsideGeneratedCodeFlushesAtItsLimit)
{
    fake_machine_reset();
    psx_next_service_cycle = 0;   // service is due: the limit is 1, the charge goes to the clock
    psx_cyc_charge(1);
    EXPECT_EQ(psx_cycle_count, 1u);
    EXPECT_EQ(g_device_log.size(), 4u);
    EXPECT_EQ(psx_next_service_cycle, 1u + 16384u);

    // With the horizon far away the batch opens with a limit of 64.
    for (int i = 0; i < 63; ++i) {
        psx_cyc_charge(1);
    }
    EXPECT_EQ(g_psx_cyc_batch, 63u);
    EXPECT_EQ(psx_get_cycle_count(), 64u);
    psx_cyc_charge(1);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(psx_cycle_count, 65u);

    // Near the horizon the limit is the distance to it.
    psx_next_service_cycle = psx_cycle_count + 3;
    psx_cyc_charge(2);
    EXPECT_EQ(g_psx_cyc_batch_limit, 3u);
    EXPECT_EQ(g_psx_cyc_batch, 2u);
    psx_cyc_charge(1);
    EXPECT_EQ(psx_cycle_count, 68u);
    EXPECT_EQ(g_device_log.size(), 8u);
}

TEST(DeviceService, NestingDepthDefersTheFlushToTheOutermostReturn)
{
    fake_machine_reset();
    const struct {
        int32_t depth;
        int32_t depth_after;
        bool flushed;
    } cases[] = {{0, 0, true}, {1, 0, true}, {2, 1, false}};
    for (const auto& c : cases) {
        g_psx_cyc_bb_defer = c.depth;
        g_psx_cyc_batch = 5;
        const uint64_t before = psx_cycle_count;
        psx_cyc_bb_defer_end();
        EXPECT_EQ(g_psx_cyc_bb_defer, c.depth_after) << c.depth;
        EXPECT_EQ(psx_cycle_count - before, c.flushed ? 5u : 0u) << c.depth;
        g_psx_cyc_batch = 0;
    }
    // Inside a generated function charges pass the limit without reaching the clock.
    g_psx_cyc_bb_defer = 1;
    const uint64_t before = psx_cycle_count;
    for (int i = 0; i < 200; ++i) {
        psx_cyc_charge(1);
    }
    EXPECT_EQ(psx_cycle_count, before);
    EXPECT_EQ(psx_get_cycle_count(), before + 200);
}

TEST(DeviceService, CycleReplayRunsOnItsOwnClock)
{
    fake_machine_reset();
    psx_advance_cycles(500);
    EXPECT_EQ(psx_cycle_replay_begin(10), 0);   // the shadow is not replaying
    EXPECT_EQ(psx_cycle_count, 500u);

    g_ls_replay_active = 1;
    const size_t steps = g_device_log.size();
    EXPECT_EQ(psx_cycle_replay_begin(10), 1);
    EXPECT_EQ(psx_cycle_replay_begin(20), 0);   // already running
    EXPECT_EQ(psx_cycle_count, 10u);
    psx_advance_cycles(100000);                 // past any horizon: still no service
    psx_devices_mmio_sync();                    // nor for an I/O access
    EXPECT_EQ(psx_cycle_replay_end(), 100010u);
    EXPECT_EQ(psx_cycle_count, 500u);
    EXPECT_EQ(g_device_log.size(), steps);

    // Replaying without a cycle replay drops charges.
    psx_advance_cycles(7);
    EXPECT_EQ(psx_cycle_count, 500u);
    g_ls_replay_active = 0;
    // The devices continue from the live clock.
    psx_devices_mmio_sync();
    EXPECT_EQ(g_fake_sio.time, 500u);
}

TEST(DeviceService, ConservativeSteppingStepsOneCycleAtATime)
{
    setenv("PSX_EVENT_STEP_CONSERVATIVE", "1", 1);
    fake_machine_reset();
    psx_event_step_conservative_env_init();
    ASSERT_EQ(g_event_step_conservative, 1);
    psx_advance_cycles(2);
    EXPECT_EQ(device_names(), (std::vector<std::string>{"sio:1", "cdrom:1", "dma:1", "timers:1",
                                                        "sio:1", "cdrom:1", "dma:1", "timers:1"}));
    EXPECT_EQ(psx_cycle_count, 2u);
}

}  // namespace
