// The overlay loader: the index of the compiled-overlay cache, the libraries it has bound and
// their native functions, publication of freshly compiled libraries, and the notes that the
// memory bus and the text guard feed it.
#pragma once

#include <cstdint>

#include "runtime/core/overlay_hooks.h"

struct CPUState;
struct PreparedOverlayLibrary;

// Once at launch: the cache folder, the game id and the configuration hash name the two
// toolchain folders, which are scanned; BIOS-resident libraries are loaded and the pre-loader is
// seeded. False (with the last message set) when the game id cannot name a cache folder; the
// loader then stays inactive.
bool overlay_loader_init(const char* cache_dir, const char* game_id, uint32_t config_hash);
// After a compile run: index new files (only appended), load new BIOS-resident libraries and
// forget what lookups remembered. Nothing while inactive, frozen or re-simulating.
void overlay_loader_rescan();
void overlay_loader_clear_lazy_miss();
// While frozen (the self-check), region loading, rescans and commits do nothing.
void overlay_loader_set_load_freeze(int flag);
int overlay_loader_load_frozen();
// Valid candidates.
int overlay_loader_registered_count();

// Publication by the compile job. Prepare (the job's thread): the path must resolve inside the
// cache root and name a library; the checked file is kept open. Commit (main thread): loads that
// very file and registers its functions; always consumes the record. Discard drops it unloaded.
PreparedOverlayLibrary* overlay_loader_prepare_published(const char* path);
int overlay_loader_commit_published(PreparedOverlayLibrary* prepared);
void overlay_loader_discard_prepared(PreparedOverlayLibrary* prepared);

// 1 when an indexed library of that region and checksum has every function in the lazy index
// and matching RAM.
int overlay_loader_has_cached_crc(uint32_t region, uint32_t checksum);
void overlay_loader_check_cache();

// The last refusal, warning or note of the loader (it prints nothing else).
const char* overlay_loader_last_msg();

// Native overlay functions for the game-text route and for calls from interpreted code: 1 when a
// native function ran (the next PC is in the context), 0 when the caller must interpret.
int overlay_loader_dispatch(CPUState* ctx, uint32_t pc);
int overlay_loader_is_candidate(uint32_t pc);
int overlay_loader_call_native(CPUState* ctx, uint32_t pc);

void overlay_loader_note_code_write();
void overlay_loader_active_write_check(uint32_t addr, uint32_t width);
void overlay_loader_resync_validation_after_restore();

// Counters of the loader.
uint64_t overlay_loader_gen_fastpath();
int overlay_loader_range_link_count();
int overlay_loader_range_index_overflow();
int overlay_loader_lazy_manifest_count();
int overlay_loader_lazy_manifest_overflow();
uint64_t overlay_loader_candidate_overflow();
uint64_t overlay_loader_pair_aliases();
uint32_t overlay_loader_generation();
uint32_t overlay_loader_watched_code_generation();

struct OverlayLoadStats {
    int owners;
    int loaded_paths;
    int loaded_pairs;
    uint64_t cand_overflow;
    int32_t no_manifest;
    uint64_t pair_aliases;
    uint64_t load_last_us;
    uint64_t load_max_us;
    uint64_t load_total_us;
};
OverlayLoadStats overlay_loader_load_stats();
const char* overlay_loader_loaded_path(int index);

struct OverlayRegionStats {
    int checked_count;
    uint32_t checked[256];
    int last_file_found;
};
OverlayRegionStats overlay_loader_region_stats();

// Tests: everything back to before initialisation (libraries unloaded, thread stopped).
void overlay_loader_reset_for_test();
