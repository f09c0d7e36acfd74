// Mod runtime: the calls the launch sequence makes, in this order: initialise with the mods
// folder, commit the selected mods (or clear them for a netplay session), then, once the disc is
// chosen, mount the effective disc path instead of the stock disc when it is not empty.
//
// A call that fails returns false and copies the reason into `error` when it is not null.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace KestravinV4 {

// Scans the installed packages and reads the selection state. The executable is fingerprinted
// when it can be read; a missing one only leaves its digest empty. Until this succeeds every
// other call and hook of the mod runtime does nothing.
bool mod_runtime_initialize(const std::filesystem::path& mods_root, const std::string& game_id, uint32_t entry_pc,
                            const std::filesystem::path& game_exe, std::string* error = nullptr);

// Resolves the selection against the game and the stock disc (may be empty), checks the stock
// bytes under overlays, builds or reuses the derived disc, saves the selection state and makes the
// plan the one the hooks apply. On failure nothing of the new plan is used. Succeeds without doing
// anything when initialisation failed.
bool mod_runtime_commit(const std::filesystem::path& stock_disc, std::string* error = nullptr);

// A netplay session runs the stock game: drops the plan without touching the selection state.
bool mod_runtime_clear_for_netplay(std::string* error = nullptr);

// The committed plan's id; empty without a plan.
const std::string& mod_runtime_fingerprint();

// The derived disc image to mount in place of the stock disc; empty: mount the stock disc.
const std::filesystem::path& mod_runtime_effective_disc_path();

}  // namespace KestravinV4
