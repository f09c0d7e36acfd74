/*
 * Hands the game configuration's load-time entries to the CD-ROM controller and the VSync-query
 * accelerator, one registration call per entry, and logs what was armed. The two functions share
 * no state and run at different points of the launch.
 */
#include "frontend/load_accel_setup.h"

#include <cstdint>
#include <vector>

#include "cdrom/cdrom.h"
#include "cdrom/load_accel.h"
#include "config/config_loader.h"
#include "frontend/launch_values.h"
#include "runtime/core/psx_log.h"

void launch_register_warm_cd_routes(const LaunchValues& values)
{
    // A launch without a game configuration is ordinary and has no routes to register.
    if (values.game == nullptr) {
        return;
    }
    for (const KestravinV4::RuntimeConfig::WarmCdRoute& route : values.game->runtime.warm_cd_routes) {
        // Converts the list to the uint32_t array the controller takes; the copy lasts for this
        // iteration.
        const std::vector<uint32_t> lbas(route.lbas.begin(), route.lbas.end());
        cdrom_register_warm_route(route.arm_lba, lbas.data(), static_cast<uint32_t>(lbas.size()),
                                  route.instant_max_per_frame);
        psx_log("warm CD route armed at LBA %d (%zu entries, %d sectors/frame)", route.arm_lba, lbas.size(),
                route.instant_max_per_frame);
    }
}

void launch_configure_vsync_query(const KestravinV4::GameConfig& game)
{
    // Both site lists are registered before the routine's address is tested, so they go over even
    // when nothing is armed.
    for (const uint32_t site : game.event_horizon_sites) {
        psx_vsync_query_hle_add_event_horizon_site(site);
    }
    for (const uint32_t site : game.event_horizon_extra_sites) {
        psx_vsync_query_hle_add_extra_event_horizon_site(site);
    }
    // The loader takes the five addresses together or not at all; without them the routine always
    // runs compiled.
    if (game.vsync_query_func == 0) {
        return;
    }
    psx_vsync_query_hle_configure(game.vsync_query_func, game.vsync_query_counter_addr,
                                  game.vsync_query_gpustat_ptr_addr, game.vsync_query_timer1_ptr_addr,
                                  game.vsync_query_timer1_cache_addr);
    psx_vsync_query_hle_set_horizon_any(game.event_horizon_any ? 1 : 0);
    psx_log("VSync-query load acceleration armed for 0x%08X (%zu call sites, %zu extra%s)", game.vsync_query_func,
            game.event_horizon_sites.size(), game.event_horizon_extra_sites.size(),
            game.event_horizon_any ? ", any site" : "");
}
