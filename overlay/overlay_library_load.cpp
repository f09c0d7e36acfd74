// Binding one overlay library: its manifest and exports are checked, it receives the host table
// and its native functions become candidates. Also the loaded-library tables, the duplicate-pair
// check and the publication of freshly compiled libraries.
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "overlay/overlay_cache_index.h"
#include "overlay/overlay_candidates.h"
#include "overlay/overlay_image_warm.h"
#include "overlay/overlay_library_check.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "overlay/overlay_path_canon.h"
#include "overlay/overlay_posix.h"
#include "savestate/psx_netplay.h"

// A library checked on the compile job's thread: the open file that the commit will load, so
// that what was checked is what runs, and its canonical path.
struct PreparedOverlayLibrary {
    // Owned by this record once set; -1 means that no file is held. discard closes it.
    int fd = -1;
    char path[OVERLAY_PATH_MAX] = {};
};

namespace {

constexpr int OWNER_CAP = 4096;
constexpr int PAIR_CAP = 4096;
constexpr size_t MSG_SIZE = 256;

// Keeps its own copy of the manifest records, because load_one_dll frees the parsed ones when it
// returns.
struct OverlayLoadedPair {
    uint64_t pair_id = 0;
    std::unique_ptr<OverlayManifestEntry[]> records;
    int count = 0;
    int tier = 0;
    int provenance = 0;
};

// Gives each loaded path a stable index for overlay_loader_loaded_path, which the set cannot do.
char s_loaded_paths[OVERLAY_MAX_LOADED_DLLS][OVERLAY_PATH_MAX];
int s_nloaded_paths = 0;
// The same paths, for the lookups of region loading.
std::unordered_set<std::string> s_loaded_path_set;
// Both tables are indexed by the owner number that candidates are registered with; entries below
// s_ndlls are in use.
OverlayFlushCyclesFn s_dll_flush[OWNER_CAP];
OverlayLibrary* s_dll_lib[OWNER_CAP];
int s_ndlls = 0;
OverlayLoadedPair s_loaded_pairs[PAIR_CAP];
int s_loaded_pair_n = 0;

// Counts manifest functions that found no room, not libraries: refusing one library with 30
// records adds 30.
uint64_t s_cand_overflow = 0;
int32_t s_no_manifest = 0;
uint64_t s_pair_aliases = 0;
uint64_t s_load_last_us = 0;
uint64_t s_load_max_us = 0;
uint64_t s_load_total_us = 0;

// The canonical cache root; the job's prepare thread and the main thread both compute it.
std::mutex s_root_mutex;
char s_cache_root_canon[OVERLAY_PATH_MAX];
bool s_cache_root_canon_ok = false;

uint64_t now_us()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 2 s and 3500 ns give 2000003.
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

// Covers failed and duplicate loads as well, but not the early returns of load_one_dll before a
// library is opened.
void note_load_time(uint64_t t0)
{
    const uint64_t us = now_us() - t0;
    s_load_last_us = us;
    s_load_total_us += us;
    if (us > s_load_max_us) {
        s_load_max_us = us;
    }
}

// Range starts are compared by physical address, so two views of the same memory count as equal,
// while entries must match in full. The order of the ranges matters.
bool same_record(const OverlayManifestEntry& a, const OverlayManifestEntry& b)
{
    if (a.entry != b.entry || a.checksum != b.checksum || a.has_function_line != b.has_function_line ||
        a.range_count != b.range_count) {
        return false;
    }
    for (int i = 0; i < a.range_count; ++i) {
        if ((a.range_start[i] & OVERLAY_PHYS_MASK) != (b.range_start[i] & OVERLAY_PHYS_MASK) ||
            a.range_length[i] != b.range_length[i]) {
            return false;
        }
    }
    return true;
}

// An equal pair id is not enough: tier, provenance and every record, in order, must agree too. A
// wrong match would discard a library in favour of different code.
int loaded_pair_find(int tier, int provenance, uint64_t pair_id, const OverlayManifestEntry* records, int count)
{
    for (int i = 0; i < s_loaded_pair_n; ++i) {
        const OverlayLoadedPair& p = s_loaded_pairs[i];
        if (p.tier != tier || p.provenance != provenance || p.pair_id != pair_id || p.count != count) {
            continue;
        }
        bool same = true;
        for (int k = 0; k < count && same; ++k) {
            same = same_record(p.records[k], records[k]);
        }
        if (same) {
            return i;
        }
    }
    return -1;
}

void record_pair(int tier, int provenance, uint64_t pair_id, const OverlayManifestEntry* records, int count)
{
    // When the table is full the pair is simply not remembered; its library works, but later
    // duplicates of it are not recognised.
    if (s_loaded_pair_n >= PAIR_CAP || loaded_pair_find(tier, provenance, pair_id, records, count) >= 0) {
        return;
    }
    OverlayLoadedPair& p = s_loaded_pairs[s_loaded_pair_n++];
    p.pair_id = pair_id;
    p.records.reset(new OverlayManifestEntry[size_t(count)]);
    std::memcpy(p.records.get(), records, size_t(count) * sizeof(OverlayManifestEntry));
    p.count = count;
    p.tier = tier;
    p.provenance = provenance;
}

void record_loaded_path(const char* path)
{
    if (s_nloaded_paths >= OVERLAY_MAX_LOADED_DLLS) {
        return;
    }
    char* slot = s_loaded_paths[s_nloaded_paths++];
    std::strncpy(slot, path, OVERLAY_PATH_MAX - 1);
    slot[OVERLAY_PATH_MAX - 1] = '\0';
    // The set receives the stored form, so both tables agree even when a long path was cut.
    s_loaded_path_set.insert(slot);
}

void discard(PreparedOverlayLibrary* prepared)
{
    if (prepared != nullptr) {
        if (prepared->fd >= 0) {
            ::close(prepared->fd);
        }
        delete prepared;
    }
}

// The root is worked out on first use and then kept; a failure is not kept, so the next call tries
// again. The result is copied out under the lock, because another thread may forget the root right
// afterwards.
bool cache_root(char* out, size_t size)
{
    std::lock_guard<std::mutex> lock(s_root_mutex);
    if (!s_cache_root_canon_ok) {
        s_cache_root_canon_ok = overlay_path_canonicalize(overlay_loader_cache_dir(), s_cache_root_canon,
                                                          sizeof s_cache_root_canon) != 0;
    }
    if (s_cache_root_canon_ok) {
        std::strncpy(out, s_cache_root_canon, size - 1);
        out[size - 1] = '\0';
    }
    return s_cache_root_canon_ok;
}

// A canonical path a publication may load: inside the root and named like a library.
bool publishable(const char* canonical, const char* root)
{
    if (!overlay_path_within_root(canonical, root)) {
        return false;
    }
    const char* slash = std::strrchr(canonical, '/');
    const char* name = slash != nullptr ? slash + 1 : canonical;
    return overlay_library_name_has_shape(name) && psx_overlay_cache_name_parse(name, nullptr, nullptr) != 0;
}

}  // namespace

// Returns 1 when the library must not be loaded. With 12 functions needed, 12 free slots return 0
// and 5 suppress the entry. The mark is tested before the free slots, so an entry once suppressed
// stays so here even when slots become free. An unknown entry or a need of zero or less returns 0.
int cache_entry_suppress_for_shortfall(int cache_index, int needed)
{
    OverlayCacheEntry* e = overlay_cache_entry(cache_index);
    if (e == nullptr || needed <= 0) {
        return 0;
    }
    if (e->suppressed) {
        return 1;
    }
    const int free_slots = overlay_candidate_free_slots();
    if (free_slots >= needed) {
        return 0;
    }
    // The first time the table is found full, warming ends for every library. Otherwise only this
    // entry's warm slot is let go.
    if (free_slots <= 0 && !overlay_image_warm_capacity_dropped()) {
        overlay_image_warm_drop_all();
    } else {
        overlay_image_warm_cancel(cache_index);
        overlay_image_warm_release(cache_index);
    }
    s_cand_overflow += uint64_t(needed);
    e->suppressed = 1;
    overlay_loader_msg("*** CANDIDATE TABLE SHORTFALL (%d): suppressing %s (%d manifest candidates, %d slots remain); "
                       "native coverage is falling back to the interpreter",
                       OVERLAY_CAND_CAP, e->path, needed, free_slots);
    return 1;
}

// Returns the number of registered functions, -1 for a duplicate of a loaded pair, or 0 when
// nothing was bound. It takes over `prepared`, which may be null, and frees it on every path. The
// order is manifest, room in the candidate table, opening, export check, duplicate check, init and
// registration, so that a library which cannot be used is dropped before it gets the host table.
int load_one_dll(const char* path, PreparedOverlayLibrary* prepared)
{
    const int ci = overlay_cache_find(path);
    OverlayCacheEntry* entry = overlay_cache_entry(ci);
    // A path that is not in the cache index has its tier read from the path itself.
    const int tier = entry != nullptr ? entry->tier : overlay_path_tier(path);

    const uint64_t t0 = now_us();
    std::string manifest;
    int count = 0;
    uint64_t pair_id = 0;
    int has_pair = 0;
    int provenance = 0;
    OverlayManifestRecords records;
    if (overlay_library_side_path(path, ".ranges", manifest)) {
        records = parse_manifest(manifest.c_str(), &count, &pair_id, &has_pair, &provenance);
    }
    if (!records || count == 0) {
        overlay_loader_msg("no/empty manifest %s — DLL left to interpreter", manifest.empty() ? path : manifest.c_str());
        discard(prepared);
        return 0;
    }

    // A duplicate takes no candidate slots, so it must not be suppressed for lack of room. This is
    // only a first guess from the manifest; the library's own pair id has not been compared yet.
    const bool may_be_duplicate = has_pair && provenance != -1 &&
                                  loaded_pair_find(tier, provenance, pair_id, records.get(), count) >= 0;
    if (!may_be_duplicate && entry != nullptr) {
        int needed = count;
        // With no slot left any positive need leads to suppression, so the figure chosen here only
        // affects the message and the overflow count. The lazy count goes first, then the manifest
        // count, then 1.
        if (overlay_candidate_free_slots() <= 0) {
            if (entry->suppressed) {
                discard(prepared);
                return 0;
            }
            needed = entry->lazy_function_count > 0 ? entry->lazy_function_count
                     : entry->manifest_function_count > 0 ? entry->manifest_function_count
                                                          : 1;
        }
        if (cache_entry_suppress_for_shortfall(ci, needed)) {
            discard(prepared);
            return 0;
        }
    }

    char msg[MSG_SIZE] = "";
    // A prepared library is loaded from its open descriptor, so replacing the file at `path` after
    // the check does not change what is loaded.
    OverlayLibrary* lib = prepared != nullptr ? psx_overlay_posix_library_load_fd(prepared->fd, path, msg, sizeof msg)
                                              : psx_overlay_posix_library_open(path, msg, sizeof msg);
    discard(prepared);
    // Whatever the outcome, a pre-loaded copy is no longer worth keeping.
    overlay_image_warm_cancel(ci);
    // Let go only after the real open above, so a warmed copy is still held while the library is
    // being opened.
    overlay_image_warm_release(ci);
    if (lib == nullptr) {
        overlay_loader_msg("%s", msg);
        note_load_time(t0);
        return 0;
    }
    // For use before registration only: it closes the library, and a candidate registered from it
    // would be left with a pointer into unloaded code.
    auto refuse = [&](int result) {
        psx_overlay_posix_library_close(lib);
        note_load_time(t0);
        return result;
    };

    OverlayLibraryExports exports{};
    if (!overlay_library_check_exports(lib, path, records.get(), count, has_pair, pair_id, &exports, msg, sizeof msg)) {
        overlay_loader_msg("%s", msg);
        return refuse(0);
    }
    int result = 0;
    // Asked again now that the export check has shown the library's own pair id to equal the
    // manifest's.
    if (has_pair && provenance != -1 && loaded_pair_find(tier, provenance, pair_id, records.get(), count) >= 0) {
        ++s_pair_aliases;
        overlay_loader_msg("validated duplicate overlay pair in %s -- reusing canonical candidate bundle", path);
        psx_overlay_posix_library_close(lib);
        result = -1;
    } else {
        if (s_ndlls >= OWNER_CAP) {
            overlay_loader_msg("overlay DLL owner table full for %s", path);
            return refuse(0);
        }
        // All or nothing: 30 records with 29 free slots refuse the whole library. This also covers
        // paths without a cache entry and suspected duplicates, which skipped the earlier test.
        if (overlay_candidate_free_slots() < count) {
            s_cand_overflow += uint64_t(count);
            overlay_loader_msg("*** CANDIDATE TABLE SHORTFALL (%d): rejecting complete %s pair (%d manifest candidates); "
                               "native coverage is falling back to the interpreter",
                               OVERLAY_CAND_CAP, path, count);
            return refuse(0);
        }
        // The walk would return -1 without registering anything, so this is settled before init
        // hands out the host table.
        if (psx_overlay_posix_library_export_count(lib) < 0) {
            overlay_loader_msg("no export dir in %s", path);
            return refuse(0);
        }
        // Must come before registration, because native functions reach the runtime only through
        // this table.
        exports.init(overlay_host_table());
        // The number is provisional: s_ndlls grows only at the end, and if nothing is registered
        // the next library gets the same number.
        const int owner = s_ndlls;
        s_dll_flush[owner] = exports.flush_cycles;

        int registered = 0;
        uint64_t dropped = 0;
        const int no_manifest =
            overlay_library_walk_native(lib, records.get(), count, [&](const OverlayNativeExport& e) {
                if (overlay_candidate_free_slots() <= 0) {
                    ++s_cand_overflow;
                    ++dropped;
                    return;
                }
                // A malformed record is passed over without counting as dropped, but it leaves
                // `registered` below `count`, so the pair is not recorded below.
                if (!man_structurally_valid(e.record)) {
                    return;
                }
                if (overlay_candidate_register(owner, tier, e.entry, e.fn, e.record) >= 0) {
                    ++registered;
                }
            });
        s_no_manifest += no_manifest > 0 ? no_manifest : 0;

        // Only a complete library may stand in for later duplicates. If a partly registered one
        // were recorded, a duplicate would be discarded and the functions left out would stay
        // without native code.
        if (has_pair && registered == count && count > 0 && provenance != -1) {
            record_pair(tier, provenance, pair_id, records.get(), count);
        }
        if (dropped > 0) {
            overlay_loader_msg("*** CANDIDATE TABLE FULL (%d): loaded %s -> %d registered, %llu dropped; native coverage is "
                               "falling back to the interpreter. Raise CAND_CAP.",
                               OVERLAY_CAND_CAP, path, registered, static_cast<unsigned long long>(dropped));
        } else {
            overlay_loader_msg("loaded %s -> %d candidates (%u no-manifest)", path, registered, unsigned(s_no_manifest));
        }
        // No candidate points into the library, so it can be closed; its flush pointer has to go
        // too, since it would point into unloaded code.
        if (registered == 0) {
            s_dll_flush[owner] = nullptr;
            psx_overlay_posix_library_close(lib);
        } else {
            s_dll_lib[owner] = lib;
        }
        result = registered;
    }
    note_load_time(t0);
    // A duplicate (-1) counts as handled: its path is recorded so that a later commit refuses it.
    // A result of 0 records nothing, so the same path can be tried again.
    if (result != 0) {
        overlay_loader_bump_loader_gen();
        record_loaded_path(path);
        // Only a library that stays open uses up its owner number.
        if (result > 0) {
            ++s_ndlls;
        }
    }
    return result;
}

bool overlay_loader_path_loaded(const char* path)
{
    // Compares exact text, so the path must be spelled as it was when loaded.
    return path != nullptr && s_loaded_path_set.count(path) != 0;
}

int overlay_loader_loaded_path_count()
{
    return s_nloaded_paths;
}

// Does the file checks away from the main thread and touches none of the loaded-library tables.
// Null means refused. Any other result belongs to the caller, who must pass it to either
// overlay_loader_commit_published or overlay_loader_discard_prepared.
PreparedOverlayLibrary* overlay_loader_prepare_published(const char* path)
{
    if (!overlay_loader_active() || path == nullptr || path[0] == '\0') {
        return nullptr;
    }
    char root[OVERLAY_PATH_MAX];
    if (!cache_root(root, sizeof root)) {
        overlay_loader_msg("publication rejected: cache root %s does not canonicalize", overlay_loader_cache_dir());
        return nullptr;
    }
    char canonical[OVERLAY_PATH_MAX];
    if (!overlay_path_canonicalize(path, canonical, sizeof canonical) || !publishable(canonical, root)) {
        return nullptr;
    }
    const int fd = psx_overlay_posix_library_open_checked(canonical, nullptr, 0);
    if (fd < 0) {
        return nullptr;
    }
    // The file now held, whatever happened to the path since it was resolved.
    char held[OVERLAY_PATH_MAX];
    if (!overlay_path_canonicalize_handle(fd, held, sizeof held) || !publishable(held, root)) {
        ::close(fd);
        return nullptr;
    }
    auto* prepared = new PreparedOverlayLibrary;
    prepared->fd = fd;
    std::memcpy(prepared->path, held, sizeof held);
    return prepared;
}

// Uses up `prepared` whatever happens, so the caller must not touch it afterwards. The checks are
// made again because files, cache root and loader state may have changed since preparation.
int overlay_loader_commit_published(PreparedOverlayLibrary* prepared)
{
    if (prepared == nullptr) {
        return 0;
    }
    // The library is dropped here, not put off: loading it later takes a new preparation.
    if (overlay_loader_load_frozen() || psx_netplay_is_resimulating()) {
        discard(prepared);
        return 0;
    }
    if (!overlay_loader_active() || prepared->path[0] == '\0') {
        discard(prepared);
        return 0;
    }
    char root[OVERLAY_PATH_MAX];
    if (!cache_root(root, sizeof root)) {
        overlay_loader_msg("publication rejected: cache root %s does not canonicalize", overlay_loader_cache_dir());
        discard(prepared);
        return 0;
    }
    // The prepared file must still be what its path names, inside the root.
    char held[OVERLAY_PATH_MAX];
    if (!overlay_path_canonicalize_handle(prepared->fd, held, sizeof held) || std::strcmp(held, prepared->path) != 0 ||
        !publishable(held, root)) {
        discard(prepared);
        return 0;
    }
    if (overlay_loader_path_loaded(held)) {
        discard(prepared);
        return 0;
    }
    // Tested before loading because record_loaded_path skips a path silently when the table is
    // full, which would leave a bound library that the path lookup does not know.
    if (s_nloaded_paths >= OVERLAY_MAX_LOADED_DLLS) {
        overlay_loader_msg("*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise "
                           "MAX_LOADED_DLLS.",
                           OVERLAY_MAX_LOADED_DLLS, held);
        discard(prepared);
        return 0;
    }
    // Passes the local copy of the path, since load_one_dll deletes `prepared` while it still
    // needs the name.
    return load_one_dll(held, prepared);
}

void overlay_loader_discard_prepared(PreparedOverlayLibrary* prepared)
{
    discard(prepared);
}

OverlayFlushCyclesFn overlay_library_flush(int owner)
{
    // An owner still being registered is not below s_ndlls, so its flush function is not handed
    // out until the load has finished.
    return owner >= 0 && owner < s_ndlls ? s_dll_flush[owner] : nullptr;
}

OverlayLoadStats overlay_loader_load_stats()
{
    // The values are matched by position, so their order must follow the fields of
    // OverlayLoadStats.
    return {s_ndlls, s_nloaded_paths, s_loaded_pair_n, s_cand_overflow, s_no_manifest, s_pair_aliases,
            s_load_last_us, s_load_max_us, s_load_total_us};
}

const char* overlay_loader_loaded_path(int index)
{
    // Points into the static table; the text holds until a reset lets a later load reuse the row.
    return index >= 0 && index < s_nloaded_paths ? s_loaded_paths[index] : nullptr;
}

// Closes every bound library, so candidates registered from them must not be called after this.
void overlay_library_load_reset()
{
    for (int i = 0; i < s_ndlls; ++i) {
        psx_overlay_posix_library_close(s_dll_lib[i]);
        s_dll_lib[i] = nullptr;
        s_dll_flush[i] = nullptr;
    }
    s_ndlls = 0;
    s_nloaded_paths = 0;
    s_loaded_path_set.clear();
    for (int i = 0; i < s_loaded_pair_n; ++i) {
        // Assigning an empty pair also frees its copy of the manifest records.
        s_loaded_pairs[i] = {};
    }
    s_loaded_pair_n = 0;
    s_cand_overflow = 0;
    s_no_manifest = 0;
    s_pair_aliases = 0;
    s_load_last_us = 0;
    s_load_max_us = 0;
    s_load_total_us = 0;
    overlay_library_forget_cache_root();
}

void overlay_library_forget_cache_root()
{
    std::lock_guard<std::mutex> lock(s_root_mutex);
    // Makes the next cache_root call work the root out again from the cache directory set at that
    // time.
    s_cache_root_canon_ok = false;
    s_cache_root_canon[0] = '\0';
}
