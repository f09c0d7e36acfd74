#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/core/clock_devices.h"
#include "runtime/core/clock_neighbours.h"
#include "runtime/core/event_ring.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "runtime/recompiled/psx_runtime.h"
#include "tests/runtime/core/clock/fakes.h"

namespace {

TEST(Interrupts, CauseIp2FollowsPendingAndUnmaskedLines)
{
    fake_machine_reset();
    uint32_t cause = 0x300;   // software bits stay as they are
    psx_irq_set_cause_ptr(&cause);
    const struct {
        uint32_t mask;        // I_MASK before the raise
        int32_t line;
        uint32_t istat;       // after the raise
        bool ip2;
    } cases[] = {
        {0, PSX_IRQ_CDROM, 1u << 2, false},
        {1u << 2, PSX_IRQ_CDROM, 1u << 2, true},
        {1u << 2, PSX_IRQ_DMA, 1u << 3, false},
        {0xFFFFFFFFu, 10, 1u << 10, true},
        {0xFFFFFFFFu, 11, 1u << 11, false},   // beyond the controller's lines
        {0xFFFFFFFFu, 32 + 4, 1u << 4, true}, // only the low five bits of the line count
    };
    for (const auto& c : cases) {
        i_stat = 0;
        i_mask = c.mask;
        psx_irq_raise(c.line, 0);
        EXPECT_EQ(i_stat, c.istat) << c.line;
        EXPECT_EQ((cause & PSX_CAUSE_IP2) != 0, c.ip2) << c.line;
        EXPECT_EQ(cause & 0x300, 0x300u);
    }
    // A line raised while masked sets IP2 once the mask lets it through.
    i_stat = 0;
    i_mask = 0;
    psx_irq_raise(PSX_IRQ_TIMER1, 1);
    EXPECT_EQ(cause & PSX_CAUSE_IP2, 0u);
    i_mask = 1u << PSX_IRQ_TIMER1;
    psx_irq_refresh_cause_ip2();
    EXPECT_NE(cause & PSX_CAUSE_IP2, 0u);
    psx_irq_set_cause_ptr(nullptr);
}

TEST(Interrupts, EveryElapsedVblankPeriodTicksTheGpuAndPumpsAudio)
{
    fake_machine_reset();
    fake_install_pump();
    interrupts_set_cycles_since_vblank(2 * vblank_cycles + 5);
    interrupts_service_scheduled_events();
    EXPECT_EQ(g_gpu_ticks, 2);
    EXPECT_EQ(g_pump_calls, 2);
    EXPECT_EQ(g_vblank_raise_count, 2u);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 5u);
    EXPECT_EQ(i_stat & 1u, 1u);

    // Each vblank leaves: taken, next scheduled one period on, line 0 raised.
    char buf[8192];
    event_ring_dump_json(buf, sizeof(buf), 3);
    const std::string text = buf;
    EXPECT_NE(text.find("\"kind\":\"DEQ\",\"mode\":\"STATIC\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"kind\":\"ENQ\""), std::string::npos);
    EXPECT_NE(text.find("\"detail\":16,\"aux\":\"0x00089D00\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"kind\":\"ISTAT_RAISE\""), std::string::npos);

    // Through device service the vblanks arrive one period apart.
    fake_machine_reset();
    fake_install_pump();
    psx_advance_cycles(2 * vblank_cycles);
    EXPECT_EQ(g_gpu_ticks, 2);
    EXPECT_EQ(g_pump_calls, 2);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 0u);
}

TEST(Interrupts, CardExchangeHoldsTheVblankForAtMostTenFrames)
{
    fake_machine_reset();
    static int32_t seq = 0;
    static bool exchanging = true;
    const PsxSioClockHooks sio{nullptr, nullptr, [] { return seq; }, [] { return exchanging; }, nullptr, nullptr};
    psx_register_sio_clock(&sio);
    interrupts_init();

    interrupts_set_cycles_since_vblank(vblank_cycles);
    interrupts_service_scheduled_events();
    EXPECT_EQ(g_gpu_ticks, 0);
    EXPECT_EQ(interrupts_cycles_to_vblank(), 0u);   // held: service steps one cycle at a time

    // Progress keeps holding it; ten frames without progress release it.
    psx_cycle_count = 5ull * vblank_cycles;
    ++seq;
    interrupts_service_scheduled_events();
    EXPECT_EQ(g_gpu_ticks, 0);
    psx_cycle_count += 10ull * vblank_cycles - 1;
    interrupts_service_scheduled_events();
    EXPECT_EQ(g_gpu_ticks, 0);
    psx_cycle_count += 1;
    interrupts_service_scheduled_events();
    EXPECT_EQ(g_gpu_ticks, 1);

    // The end of the exchange releases it at once.
    interrupts_set_cycles_since_vblank(vblank_cycles);
    ++seq;
    interrupts_service_scheduled_events();
    EXPECT_EQ(g_gpu_ticks, 1);
    exchanging = false;
    interrupts_service_scheduled_events();
    EXPECT_EQ(g_gpu_ticks, 2);
}

TEST(Interrupts, SpuSampleEventDistance)
{
    fake_machine_reset();
    const struct {
        bool pump;
        uint16_t ctrl;
        uint64_t clock;
        uint32_t distance;
    } cases[] = {
        {true, 0x40, 768 * 5, 768},        // at a boundary: a whole sample away, never 0
        {true, 0x40, 768 * 5 + 100, 668},
        {true, 0x40, 767, 1},
        {true, 0x00, 100, kNone},          // SPU interrupt disabled
        {false, 0x40, 100, kNone},         // no audio pump installed
    };
    for (const auto& c : cases) {
        psx_set_midframe_audio_pump(nullptr);
        if (c.pump) {
            fake_install_pump();
        }
        g_spu_ctrl = c.ctrl;
        psx_cycle_count = c.clock;
        EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), c.distance) << c.clock;
    }
}

TEST(Interrupts, SpuSampleEventsPumpOncePerBoundaryWhileEnabled)
{
    fake_machine_reset();
    fake_install_pump();
    g_spu_ctrl = 0x40;
    psx_devices_mmio_sync();
    psx_advance_cycles(768 * 3 + 100);
    EXPECT_EQ(g_pump_calls, 3);
    // Disabled, boundaries are no events and nothing is pumped.
    g_spu_ctrl = 0;
    psx_advance_cycles(768 * 3);
    EXPECT_EQ(g_pump_calls, 3);
}

TEST(Interrupts, SpuSampleEventsSwitchedOff)
{
    setenv("PSX_SPU_SAMPLE_EVENTS", "0", 1);
    fake_machine_reset();
    fake_install_pump();
    g_spu_ctrl = 0x40;
    const uint64_t rejects = g_spu_sample_mode_rejects;
    EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), kNone);
    EXPECT_EQ(g_spu_sample_mode_rejects, rejects + 1);
}

TEST(Interrupts, DistanceToTheNextUnmaskedInterrupt)
{
    fake_machine_reset();
    g_fake_timers.event_at = 700000;
    const struct {
        uint64_t cdrom_event_at;   // 0 = none
        uint32_t mask;
        uint32_t distance;
    } cases[] = {
        // The vblank counts only while I_MASK lets line 0 through.
        {900, 0, 900},
        {900, 1, 900},
        {0, 0, 700000},
        {0, 1, PSX_CYCLES_PER_NTSC_FRAME},
    };
    for (const auto& c : cases) {
        g_fake_cdrom.event_at = c.cdrom_event_at;
        i_mask = c.mask;
        EXPECT_EQ(cycles_to_next_event(), c.distance) << c.cdrom_event_at << " " << c.mask;
    }
}

TEST(Interrupts, InitAndRestoreResetTheExceptionState)
{
    static int resets = 0;
    interrupts_set_exception_reset_hook([] { ++resets; });
    g_psx_dispatch_depth = 3;
    g_ls_suppress_record = 2;
    i_stat = 5;
    interrupts_init();
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(g_psx_dispatch_depth, 0u);
    EXPECT_EQ(i_stat, 0u);
    g_psx_dispatch_depth = 3;
    interrupts_resync_after_restore();
    EXPECT_EQ(resets, 2);
    EXPECT_EQ(g_psx_dispatch_depth, 0u);
    EXPECT_EQ(g_ls_suppress_record, 0);
    interrupts_set_exception_reset_hook(psx_exception_state_reset);  // the one the program installs
}

}  // namespace
