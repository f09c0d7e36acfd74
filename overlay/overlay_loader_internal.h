// What the overlay loader's files share among themselves: its settings, its last message, the
// generations that caches of lookups key on, and the steps one file asks of another.
#pragma once

#include <cstdint>

#include "overlay/overlay_host_abi.h"

struct CPUState;
struct OverlayCandidate;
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
// The base of the region a physical PC's library is named after: down over dirty pages, not below
// the overlay floor (or the kernel's end, or 0).
uint32_t overlay_region_base(uint32_t phys_pc);
void overlay_region_checked_clear();
void overlay_region_load_reset();

// The flush export of a loaded library's owner index (null for none).
OverlayFlushCyclesFn overlay_library_flush(int owner);

// ---- dispatch ----
// Loader start: the hot table's switch, then the environment switches of native dispatch and of
// the shadow diff (each recorded as the last message).
void overlay_dispatch_init_hot();
void overlay_dispatch_read_env();
void overlay_shadow_read_env();
void overlay_dispatch_reset();
void overlay_shadow_reset();

// One native call of a candidate's function with the cycle-flush protocol and phase 2 around it.
void overlay_native_invoke(const OverlayCandidate& c, CPUState* ctx);

// A long jump left native code: the pending flush runs once, and the native calls it abandoned
// (those begun at or after the exception's epoch; every one for the scheduler) are forgotten.
void overlay_dispatch_escape(uint64_t epoch, bool all);

// What the shadow diff saves, switches off and puts back.
int overlay_native_exec();
void overlay_set_native_exec_raw(int flag);
struct OverlayIrqSaved {
    int32_t suppress;
    uint32_t callcount;
    uint64_t suppressed;
};
OverlayIrqSaved overlay_irq_saved();
void overlay_irq_set_suppress_flag(int32_t flag);
void overlay_irq_restore_counts(uint32_t callcount, uint64_t suppressed);
uint64_t overlay_diffgate_interp_count();

// ---- shadow diff ----
bool overlay_shadow_running();
int overlay_shadow_candidate();  // the candidate whose native replay runs, -1 none
// The dispatch gate: diff mode on, the candidate selected, the PC above 0xFFFF, no diff running,
// and a diff address set or fewer than 32 passes.
bool overlay_shadow_wants(int ci, uint32_t pc);
int cand_selected_for_diff(int ci);
void run_shadow_diff(CPUState* ctx, int ci, uint32_t pc);
// A guest call from native code while a diff's native replay runs: false outside one. Overlay
// callees run natively, anything else through the dispatcher; the context's pc is left as the
// dispatcher's call form leaves it.
bool overlay_shadow_replay_call(CPUState* ctx, uint32_t target_pc, uint32_t return_pc);
