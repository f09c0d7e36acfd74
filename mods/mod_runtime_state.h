// The mod runtime's one state record, shared by the launch calls, the hooks and the plugin code
// built on them. Touched only from the main thread, which also runs the guest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_package_manager.h"
#include "mods/mod_resolution.h"

namespace KestravinV4 {

enum class ModEntryDecision : uint8_t { pending, applied, rejected };

// Sector number to plan indices (of writes or overlays), in plan order.
using ModSectorIndex = std::map<uint32_t, std::vector<uint64_t>>;

struct RuntimeMods {
    ModPackageManager manager;
    // Empty (not ok, no entries) until a commit succeeds.
    ModResolution plan;
    // Disc writes and overlays under every sector their bytes touch: raw ones in 2352-byte
    // sectors, user-data ones in 2048-byte areas.
    ModSectorIndex raw_write_index;
    ModSectorIndex user_write_index;
    ModSectorIndex raw_overlay_index;
    ModSectorIndex user_overlay_index;
    std::string game_id;
    std::string last_error;
    std::string exe_sha256;
    std::string disc_sha256;
    std::filesystem::path stock_disc_path;
    std::filesystem::path derived_disc_path;
    uint32_t entry_pc = 0;   // physical
    bool available = false;
    ModEntryDecision entry_decision = ModEntryDecision::pending;
    bool disc_patches_enabled = false;
    // Set by the first failed disc guard; no sector is patched for the rest of the run.
    bool disc_plan_rejected = false;
    // The plan's plugin whose callback is running; null outside plugin calls.
    const ModResolution::Plugin* current_plugin = nullptr;
};

namespace mod_runtime {

RuntimeMods& state();

// Bytes from a write's offset that it guards or writes.
uint64_t write_span(const ModResolution::Write& write);

// Rebuilds the four sector indices from `mods.plan`.
void build_sector_indices(RuntimeMods& mods);

}  // namespace mod_runtime

// Tests: back to the state before initialisation.
void mod_runtime_reset_for_test();
// Tests: an available runtime whose committed plan is `plan` (built in code), entry decision
// pending, disc patches not yet enabled.
void mod_runtime_use_plan_for_test(ModResolution plan, uint32_t entry_pc);

}  // namespace KestravinV4
