// What the overlay loader's files share among themselves: its settings, its last message, the
// generations that caches of lookups key on, and the steps one file asks of another.
#pragma once

#include <cstdint>

struct OverlayHostCallbacks;
struct PreparedOverlayLibrary;

inline constexpr int OVERLAY_CACHE_IDX_CAP = 4096;
inline constexpr int OVERLAY_MAX_LOADED_DLLS = 4096;
inline constexpr int OVERLAY_PATH_MAX = 768;
inline constexpr uint32_t OVERLAY_RAM_BYTES = 0x200000u;
inline constexpr uint32_t OVERLAY_PHYS_MASK = 0x1FFFFFFFu;

// Replaces the loader's last message (256 bytes kept); the loader prints nothing itself.
void overlay_loader_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));

bool overlay_loader_active();
const char* overlay_loader_cache_dir();
const char* overlay_loader_game_id();
uint32_t overlay_loader_config_hash();

// Another set of candidates exists: forget what lookups remembered.
void overlay_loader_bump_loader_gen();

// The host table every library receives.
const OverlayHostCallbacks* overlay_host_table();

// Loading one library (the prepared file of a publication, or the path): the number of
// candidates registered, 0 when none (the library is unloaded), -1 for a duplicate of a loaded
// pair (its path is recorded as loaded). A prepared file is consumed whatever happens.
int load_one_dll(const char* path, PreparedOverlayLibrary* prepared);
bool overlay_loader_path_loaded(const char* path);
int overlay_loader_loaded_path_count();
// 1 when the cache entry is (now) refused for lack of candidate slots.
int cache_entry_suppress_for_shortfall(int cache_index, int needed);
// Every library's candidates are gone (test reset): unload them all.
void overlay_library_load_reset();
// The canonical cache root is computed again at the next publication.
void overlay_library_forget_cache_root();

// Region loading (on a dispatch miss): 1 when a library was loaded and registered candidates.
int try_load_region(uint32_t phys_pc);
void overlay_region_checked_clear();
void overlay_region_load_reset();
