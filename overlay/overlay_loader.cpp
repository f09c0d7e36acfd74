// The loader's settings, start-up and rescans, its last message and the generations that caches
// of lookups key on.
#include "overlay/overlay_loader.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "overlay/data_shards.h"
#include "overlay/overlay_cache_format.h"
#include "overlay/overlay_cache_index.h"
#include "overlay/overlay_candidates.h"
#include "overlay/overlay_image_warm.h"
#include "overlay/overlay_loader_internal.h"
#include "runtime/core/clock_neighbours.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/trap_neighbours.h"
#include "savestate/psx_netplay.h"

// The depth starts at 0 and nothing else here touches it; overlay_loader_reset_for_test leaves it
// as it is.
int32_t g_call_unit_depth = 0;

namespace {

// This and GAME_ID_MAX count characters without the terminator, so the buffers below are one byte
// longer.
constexpr size_t CACHE_DIR_MAX = 511;
constexpr size_t GAME_ID_MAX = 63;
constexpr int64_t IMAGE_WARM_DELAY_MS = 5000;

std::atomic<int> s_active{0};
char s_cache_dir[CACHE_DIR_MAX + 1];
char s_game_id[GAME_ID_MAX + 1];
uint32_t s_config_hash = 0;
int32_t s_load_freeze = 0;
// Caches of dispatch key on these; a wrap starts them again at 1.
uint32_t s_lazy_loader_gen = 1;
uint32_t s_lazy_watched_code_gen = 1;

// Written by the main thread and, for a publication's root failure, the job's thread.
std::mutex s_msg_mutex;
char s_last_msg[256];

void copy_bounded(char* out, size_t max_chars, const char* text)
{
    // Null text counts as empty and longer text is cut: a 70-character game id keeps its first 63
    // characters, with the terminator at index 63.
    const size_t n = text != nullptr ? std::min(std::strlen(text), max_chars) : 0;
    if (n > 0) {
        std::memcpy(out, text, n);
    }
    out[n] = '\0';
}

void bump(uint32_t& generation)
{
    // The test sees the value before the increment: 0xFFFFFFFF wraps to 0 and is then set to 1, so
    // no generation is ever 0.
    if (generation++ == 0xFFFFFFFFu) {
        generation = 1;
    }
}

void on_code_write(uint32_t p, uint32_t width)
{
    overlay_loader_note_code_write();
    overlay_loader_active_write_check(p, width);
}

void on_ram_restored()
{
    overlay_loader_note_code_write();
    overlay_loader_resync_validation_after_restore();
}

void on_boot_reset()
{
    overlay_cache_index_rewatch();
    overlay_candidates_rewatch();
    overlay_loader_note_code_write();
}

// The hooks are handed over by address, so the table has static storage and outlives
// overlay_loader_init.
const OverlayWatchHooks k_watch_hooks = {on_code_write, on_ram_restored, on_boot_reset};

}  // namespace

void overlay_loader_msg(const char* format, ...)
{
    // The lock covers the whole formatting, so two writers cannot mix their texts. No argument may
    // point into s_last_msg, because vsnprintf would read the buffer it is filling.
    std::lock_guard<std::mutex> lock(s_msg_mutex);
    va_list args;
    va_start(args, format);
    std::vsnprintf(s_last_msg, sizeof s_last_msg, format, args);
    va_end(args);
}

const char* overlay_loader_last_msg()
{
    return s_last_msg;
}

bool overlay_loader_active()
{
    // Acquire pairs with the release store that ends overlay_loader_init: a thread that reads 1
    // here also sees the settings written before it.
    return s_active.load(std::memory_order_acquire) != 0;
}

const char* overlay_loader_cache_dir()
{
    return s_cache_dir;
}

const char* overlay_loader_game_id()
{
    return s_game_id;
}

uint32_t overlay_loader_config_hash()
{
    return s_config_hash;
}

void overlay_loader_bump_loader_gen()
{
    bump(s_lazy_loader_gen);
}

uint32_t overlay_loader_generation()
{
    return s_lazy_loader_gen;
}

uint32_t overlay_loader_watched_code_generation()
{
    return s_lazy_watched_code_gen;
}

bool overlay_loader_init(const char* cache_dir, const char* game_id, uint32_t config_hash)
{
    overlay_dispatch_init_hot();
    overlay_candidates_reset();
    // The settings are stored first because the steps below read them, beginning with the game id
    // check and ds_init.
    copy_bounded(s_cache_dir, CACHE_DIR_MAX, cache_dir);
    copy_bounded(s_game_id, GAME_ID_MAX, game_id);
    s_config_hash = config_hash;
    overlay_library_forget_cache_root();
    std::string why;
    // The id is checked as stored, after any cut. A refusal returns before the hooks are set, the
    // folder is scanned or the active flag is raised.
    if (!overlay_cache_game_id_ok(s_game_id, &why)) {
        // The reason goes through "%s" so that a percent sign in it is not taken for a conversion.
        overlay_loader_msg("%s", why.c_str());
        return false;
    }
    ds_init(s_cache_dir, s_game_id);
    (void)overlay_host_table();
    overlay_watch_set_hooks(&k_watch_hooks);
    scan_cache_dir();
    load_bios_resident_shards();
    const char* warm = psx_env_get("PSX_OVERLAY_IMAGE_WARM");
    // Only the first character counts: "0", "no" and "N" switch warming off, while an unset or
    // empty variable, or "off", leaves it on.
    const bool warm_off = warm != nullptr && (warm[0] == '0' || warm[0] == 'N' || warm[0] == 'n');
    // The second argument is a point on the monotonic clock, not a delay: at 12000 ms it is 17000.
    overlay_image_warm_configure(!warm_off, overlay_monotonic_ms() + IMAGE_WARM_DELAY_MS);
    overlay_image_warm_seed_boot_text();
    overlay_dispatch_read_env();
    overlay_shadow_read_env();
    // Raised last, so no thread finds the loader active before its settings and index are in
    // place.
    s_active.store(1, std::memory_order_release);
    return true;
}

void overlay_loader_rescan()
{
    if (!overlay_loader_active() || s_load_freeze != 0 || psx_netplay_is_resimulating()) {
        return;
    }
    scan_cache_dir();
    load_bios_resident_shards();
    // Comes after the scan, so that lookups that failed earlier are tried again against the longer
    // index.
    overlay_loader_clear_lazy_miss();
}

void overlay_loader_clear_lazy_miss()
{
    // Failed lookups are remembered in two places: caches keyed on this generation go stale with
    // the bump, and the list of checked regions is emptied.
    bump(s_lazy_loader_gen);
    overlay_region_checked_clear();
}

void overlay_loader_set_load_freeze(int flag)
{
    s_load_freeze = flag != 0 ? 1 : 0;
}

int overlay_loader_load_frozen()
{
    return s_load_freeze;
}

int overlay_loader_registered_count()
{
    return overlay_candidate_stats().valid_count;
}

void overlay_loader_note_code_write()
{
    bump(s_lazy_watched_code_gen);
}

int overlay_loader_has_cached_crc(uint32_t region, uint32_t checksum)
{
    for (int ci = 0; ci < overlay_cache_count(); ++ci) {
        const OverlayCacheEntry* e = overlay_cache_entry(ci);
        // An entry counts only when the lazy index holds its whole manifest: with 12 functions
        // listed and 11 indexed it is passed over, since the missing one could not be compared
        // with RAM.
        if (e->region != region || e->checksum != checksum || !e->has_manifest || e->manifest_function_count <= 0 ||
            e->lazy_function_count != e->manifest_function_count) {
            continue;
        }
        bool all = true;
        // Follows the library's functions until a negative link or the first mismatch. A mismatch
        // only rules out this entry; a later one with the same region and checksum may still
        // match.
        for (int li = overlay_lazy_bundle_head(ci); li >= 0 && all; li = overlay_lazy_manifest(li)->next_same_library) {
            all = lazy_man_matches(li) != 0;
        }
        if (all) {
            return 1;
        }
    }
    return 0;
}

void overlay_loader_check_cache() {}

uint64_t overlay_loader_gen_fastpath()
{
    return overlay_candidate_stats().gen_fastpath;
}

int overlay_loader_range_link_count()
{
    return overlay_candidate_stats().range_link_n;
}

int overlay_loader_range_index_overflow()
{
    return overlay_candidate_stats().range_index_overflow;
}

int overlay_loader_lazy_manifest_count()
{
    return overlay_lazy_manifest_count();
}

int overlay_loader_lazy_manifest_overflow()
{
    return overlay_lazy_manifest_overflow();
}

uint64_t overlay_loader_candidate_overflow()
{
    return overlay_loader_load_stats().cand_overflow;
}

uint64_t overlay_loader_pair_aliases()
{
    return overlay_loader_load_stats().pair_aliases;
}

void overlay_loader_reset_for_test()
{
    // The flag and the hooks go first, so that code writes no longer call into the loader while
    // its parts are reset below.
    s_active.store(0);
    overlay_watch_set_hooks(nullptr);
    overlay_image_warm_reset();
    overlay_library_load_reset();
    overlay_candidates_reset();
    overlay_cache_index_reset();
    overlay_region_load_reset();
    overlay_dispatch_reset();
    overlay_shadow_reset();
    s_cache_dir[0] = '\0';
    s_game_id[0] = '\0';
    s_config_hash = 0;
    s_load_freeze = 0;
    s_lazy_loader_gen = 1;
    s_lazy_watched_code_gen = 1;
    s_last_msg[0] = '\0';
}

