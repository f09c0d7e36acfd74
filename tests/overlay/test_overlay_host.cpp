// Host services that belong to the overlay interface.
#include <gtest/gtest.h>

#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/gpu_ws_cull.h"
#include "overlay/overlay_host.h"
#include "overlay/overlay_host_abi.h"
#include "overlay/overlay_loader_internal.h"
#include "overlay/overlay_candidates.h"
#include "runtime/core/cpu_state.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "tests/overlay/overlay_test_libs.h"
#include "runtime/core/psx_cycles.h"

// Checks what the host offers to compiled overlays: the record of bad entries, the charging of
// cycles and the callback table. The first two tests call the host functions directly and read the
// globals they change; the last compares table slots with the host's own functions, then has a
// freshly built library call back through the table. The bad-entry count runs on for the whole
// process, so it is compared as a difference, while the flag is cleared before use and stays 1
// after two reports.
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
    // The next service point is out of reach, so the charge cannot make one due and disturb the
    // numbers.
    psx_next_service_cycle = UINT64_MAX;
    g_psx_cyc_batch = 0xFFFFFFF0u;   // with the charge it would not fit 32 bits
    // Returns the count as it was before the batch and the charge were added.
    EXPECT_EQ(psx_advance_cycles_host(0x20), 1000u);
    EXPECT_EQ(psx_cycle_count, uint64_t{1000} + 0xFFFFFFF0u + 0x20u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    // A small batch takes the same path: 5 + 7 adds 12 and empties the batch.
    g_psx_cyc_batch = 5;
    psx_advance_cycles_host(7);
    EXPECT_EQ(psx_cycle_count, uint64_t{1000} + 0xFFFFFFF0u + 0x20u + 12u);
}

TEST(OverlayHost, EveryLibraryReceivesTheOneTable)
{
    const OverlayHostCallbacks* table = overlay_host_table();
    ASSERT_NE(table, nullptr);
    // Reserved slots stay null but keep their place, since a library finds each callback by its
    // position in the struct.
    EXPECT_EQ(table->reserved_7, nullptr);
    EXPECT_EQ(table->reserved_43, nullptr);
    EXPECT_EQ(table->psx_advance_cycles, &psx_advance_cycles_host);
    EXPECT_EQ(table->psx_native_bad_entry, &psx_native_bad_entry);
    EXPECT_EQ(table->g_psx_call_bail, &g_psx_call_bail);
    ASSERT_NE(table->pgxp_hooks_table, nullptr);
    EXPECT_NE(table->pgxp_hooks_table->psx_pgxp_cop2, nullptr);
    // The widescreen hooks that compiled overlays call at their own, already matched sites.
    EXPECT_EQ(table->psx_ws_x_margin, &psx_ws_x_margin);
    EXPECT_EQ(table->psx_ws_player_x_bound, &psx_ws_player_x_bound);
    EXPECT_EQ(table->psx_ws_plane_nx, &psx_ws_plane_nx);
    EXPECT_EQ(table->psx_ws_depth_bound, &psx_ws_depth_bound);
    EXPECT_EQ(table->psx_ws_cull_keep_result, &psx_ws_cull_keep_result);
    EXPECT_EQ(table->psx_ws_xclip_bound, &psx_ws_xclip_bound);
    EXPECT_EQ(table->psx_ws_angle_widen, &psx_ws_angle_widen);
    EXPECT_EQ(table->psx_ws_aspect_cone_result, &psx_ws_aspect_cone_result);
    EXPECT_EQ(table->psx_ws_backdrop_x, &psx_ws_backdrop_x);
    EXPECT_EQ(table->psx_ws_backdrop_value, &psx_ws_backdrop_value);
    EXPECT_EQ(table->psx_ws_sprite_tag, &psx_ws_sprite_tag);

    // A library reaches the runtime through the table it was handed.
    overlay_test::LoaderCache cache;
    overlay_test::LibrarySpec spec;
    spec.extra_source =
        "void func_80010000(CPUState* ctx) { host->psx_native_bad_entry(ctx, 0x80010000u, 0x80010008u); }\n";
    // The manifest is made from whatever RAM holds at that address, so its checksum matches
    // without laying out any code.
    const auto lib = cache.add(overlay_test::Compiler::Tcc, "00010000_00000001.so", spec,
                               overlay_test::manifest_matching_ram({0x80010000}));
    ASSERT_TRUE(cache.init());
    ASSERT_EQ(load_one_dll(lib.c_str(), nullptr), 1);
    const int ci = overlay_find_exact(0x10000);
    ASSERT_GE(ci, 0);
    g_native_bad_entry = 0;
    CPUState ctx{};
    // Called straight from the candidate, without dispatch, so the flag can only come from the
    // library's own call through host.
    overlay_candidate(ci)->function(&ctx);
    EXPECT_EQ(g_native_bad_entry, 1);
    uint32_t pc = 0;
    overlay_loader_bad_entry_stats(nullptr, &pc, nullptr);
    EXPECT_EQ(pc, 0x80010008u);
}
