// Host services that belong to the overlay interface.
#include <gtest/gtest.h>

#include "overlay/overlay_host.h"
#include "runtime/core/psx_cycles.h"

TEST(OverlayHost, BadEntryIsCountedAndRemembered)
{
    uint64_t before = 0;
    overlay_loader_bad_entry_stats(nullptr, nullptr, &before);
    g_native_bad_entry = 0;
    psx_native_bad_entry(nullptr, 0x80012340u, 0x80012368u);
    psx_native_bad_entry(nullptr, 0x80020000u, 0x80020010u);
    uint32_t owner = 0;
    uint32_t pc = 0;
    uint64_t count = 0;
    overlay_loader_bad_entry_stats(&owner, &pc, &count);
    EXPECT_EQ(owner, 0x80020000u);
    EXPECT_EQ(pc, 0x80020010u);
    EXPECT_EQ(count - before, 2u);
    EXPECT_EQ(g_native_bad_entry, 1);
}

TEST(OverlayHost, CycleChargeFoldsTheOpenBatchIn)
{
    psx_cycle_count = 1000;
    psx_next_service_cycle = UINT64_MAX;
    g_psx_cyc_batch = 0xFFFFFFF0u;   // with the charge it would not fit 32 bits
    EXPECT_EQ(psx_advance_cycles_host(0x20), 1000u);
    EXPECT_EQ(psx_cycle_count, uint64_t{1000} + 0xFFFFFFF0u + 0x20u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    g_psx_cyc_batch = 5;
    psx_advance_cycles_host(7);
    EXPECT_EQ(psx_cycle_count, uint64_t{1000} + 0xFFFFFFF0u + 0x20u + 12u);
}
