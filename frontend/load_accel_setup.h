// The launch's part in load acceleration: the game configuration's warm CD routes for the CD-ROM
// controller, and its VSync-query routine and call sites for the load accelerator.
#pragma once

struct LaunchValues;

namespace KestravinV4 {
struct GameConfig;
}

// After the disc is mounted (cdrom_init clears the routes): one line per route registered.
void launch_register_warm_cd_routes(const LaunchValues& values);
// While the game configuration is applied: registers both site lists, and arms the VSync-query
// routine when [load_accel.vsync_query] names it (all five addresses are then present).
void launch_configure_vsync_query(const KestravinV4::GameConfig& game);
