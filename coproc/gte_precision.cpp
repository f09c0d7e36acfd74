// The geometry-correction cache, the precise back-face test and the side-effect-free sections, and
// the GTE's feeds into them and into the precise-vertex shadow.
#include "coproc/gte_precision.h"

#include <cstdlib>
#include <cstring>

#include "coproc/gte.h"
#include "coproc/gte_widescreen.h"
#include "coproc/pgxp.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_widescreen.h"
#include "runtime/core/psx_log.h"

namespace {

// Feeds the precise-vertex shadow and keeps a cache of exact 16.16 vertex positions, indexed by
// the integer screen position each vertex landed on. While g_gte_precision_feeds is set,
// projections fill the shadow and cache, and each NCLIP records a precise sign that
// gte_nclip_precise_bltz later uses. Entries carry a generation stamp, so raising
// s_geom_generation makes the whole cache stale without touching its memory. Replay and
// speculative sections suppress the shadow while they are open. Changes to the switches or
// sections must be followed by gte_precision_refresh_feeds.
struct GeomCacheEntry {
    int32_t x, y;  // 16.16 screen position
    uint32_t generation;
    uint32_t ambiguous;
};
static_assert(sizeof(GeomCacheEntry) == 16);

// Also the row stride of the cache: entry_at adds 1024 to each coordinate, so the indices run from
// 0 to 2047.
constexpr size_t kGeomSide = 2048;  // integer positions -1024 .. 1023 on each axis

GeomCacheEntry* s_geom_cache = nullptr;
int s_geom_enabled = 0;
uint32_t s_geom_generation = 1;
uint32_t s_geom_lookups = 0, s_geom_hits = 0, s_geom_miss_unrec = 0, s_geom_miss_ambig = 0;

// These totals are cleared only by the test reset; switching geometry correction leaves them
// running.
uint64_t s_nclip_precise_hits = 0, s_nclip_fallbacks = 0, s_nclip_disagreements = 0;
int32_t s_nclip_last_native = 0;
uint8_t s_nclip_last_precise_valid = 0;
int8_t s_nclip_last_precise_sign = 0;

int s_gte_replay_sandbox = 0;
uint32_t s_gte_replay_saved_caller_ra = 0;
uint32_t s_speculative_depth = 0;
// Remembers an invalidation that arrived inside a speculative section, to be applied when the
// outermost one closes.
bool s_speculative_timeline_invalidated = false;

void new_cache_generation()
{
    // Generation 0 marks an entry that was never recorded, as zeroed memory leaves it. When the
    // counter is exhausted, the cache is cleared before restarting at 1; otherwise old entries
    // stamped with small numbers would look current again.
    if (s_geom_generation == 0xFFFFFFFFu) {
        if (s_geom_cache != nullptr) {
            std::memset(s_geom_cache, 0, sizeof(GeomCacheEntry) * kGeomSide * kGeomSide);
        }
        s_geom_generation = 1;
    } else {
        ++s_geom_generation;
    }
}

void reset_counters()
{
    s_geom_lookups = s_geom_hits = s_geom_miss_unrec = s_geom_miss_ambig = 0;
}

// The caller must have checked both the range and that the cache exists. Position (0, 0) is
// element 1024 * 2048 + 1024 = 2098176.
inline GeomCacheEntry& entry_at(int32_t sx, int32_t sy)
{
    return s_geom_cache[size_t(sy + 1024) * kGeomSide + size_t(sx + 1024)];
}

void record_projection(int32_t x, int32_t y, uint32_t sxy2)
{
    // The feeds also run for the shadow or for an open section alone, so a projection can arrive
    // with the cache off or not allocated.
    if (s_geom_enabled == 0 || s_geom_cache == nullptr) {
        return;
    }
    // The word holds signed X in its low half and signed Y in its high half: 0x00640032 gives sx =
    // 50, sy = 100.
    const int32_t sx = static_cast<int16_t>(sxy2), sy = static_cast<int16_t>(sxy2 >> 16);
    // Saturated positions (-1024, 1023) hold every vertex beyond them: never recorded.
    if (sx < -1023 || sx > 1022 || sy < -1023 || sy > 1022) {
        return;
    }
    GeomCacheEntry& e = entry_at(sx, sy);
    // The first vertex of a generation overwrites the stale entry whole, which also clears its
    // ambiguous mark.
    if (e.generation != s_geom_generation) {
        e = GeomCacheEntry{x, y, s_geom_generation, 0};
    } else if (e.x != x || e.y != y) {
        // Two different precise positions share this integer position, so neither can be trusted
        // for a lookup. The mark stays until the generation changes, even if the first position is
        // projected again.
        e.ambiguous = 1;
    }
}

// ---- the GTE's feeds ----

int feed_sandbox() { return s_gte_replay_sandbox; }

void feed_vertex(int32_t x, int32_t y, int32_t depth, uint32_t sxy2)
{
    pgxp_gte_push_sxy(x, y, depth, sxy2);
    // Vertices projected speculatively must not enter the cache, which outlives the section.
    if (s_speculative_depth == 0) {
        record_projection(x, y, sxy2);
    }
}

void feed_nclip(int32_t mac0, uint32_t sxy0, uint32_t sxy1, uint32_t sxy2)
{
    // Both are set before any early return, so a sign from an earlier NCLIP can never be paired
    // with this MAC0.
    s_nclip_last_native = mac0;
    s_nclip_last_precise_valid = 0;
    if (gpu_ws_precise_nclip_enabled() == 0 || s_speculative_depth != 0 || s_gte_replay_sandbox != 0) {
        return;
    }
    int32_t x[3], y[3];
    const uint32_t words[3] = {sxy0, sxy1, sxy2};
    for (uint32_t i = 0; i < 3; ++i) {
        // All three vertices need a precise position. The first one without counts a single
        // fallback for the whole NCLIP and leaves the native sign in force.
        if (pgxp_get_gte_sxy_checked(i, words[i], 1, &x[i], &y[i]) == 0) {
            ++s_nclip_fallbacks;
            return;
        }
    }
    ++s_nclip_precise_hits;
    // Twice the signed area of the triangle, with the differences widened first so they cannot
    // overflow 32 bits. Corners (0,0), (1,0), (0,1) in pixels are 65536 apart in 16.16 and give d
    // = 2^32, a positive sign.
    const int64_t d = (int64_t{x[1]} - x[0]) * (int64_t{y[2]} - y[0]) - (int64_t{y[1]} - y[0]) * (int64_t{x[2]} - x[0]);
    if (d < 0) {
        s_nclip_last_precise_sign = -1;
        // A native zero counts as a disagreement with either strict precise sign; a precise zero
        // is not counted at all.
        s_nclip_disagreements += mac0 >= 0 ? 1 : 0;
    } else if (d == 0) {
        s_nclip_last_precise_sign = 0;
    } else {
        s_nclip_last_precise_sign = 1;
        s_nclip_disagreements += mac0 <= 0 ? 1 : 0;
    }
    s_nclip_last_precise_valid = 1;
}

void feed_sxy_written(uint32_t reg, uint32_t value) { pgxp_gte_reg_written(reg, value); }

// The initialisers are positional and must keep the field order of GtePrecisionHooks.
const GtePrecisionHooks kFeeds = {feed_sandbox, feed_vertex, feed_nclip, feed_sxy_written,
                                  gte_precision_timeline_invalidate};

}  // namespace

void gte_precision_refresh_feeds()
{
    const bool on = pgxp_enabled() != 0 || s_geom_enabled != 0 || s_gte_replay_sandbox != 0 || s_speculative_depth != 0;
    if (on) {
        // The hooks are registered again on each refresh while anything is on. Switching off
        // leaves them in place, because the GTE tests g_gte_precision_feeds first.
        gte_register_precision(&kFeeds);
    } else {
        // Without feeds no NCLIP is seen: the last precise sign would go stale.
        s_nclip_last_precise_valid = 0;
    }
    g_gte_precision_feeds = on ? 1 : 0;
}

// ---- geometry correction ----

void gte_geometry_correction_set(int on)
{
    reset_counters();
    s_geom_enabled = on != 0 ? 1 : 0;
    // The allocation is kept when correction is switched off, so switching it on again reuses it.
    // calloc matters here: zeroed entries have generation 0, which is never current.
    if (s_geom_enabled != 0 && s_geom_cache == nullptr) {
        s_geom_cache = static_cast<GeomCacheEntry*>(std::calloc(kGeomSide * kGeomSide, sizeof(GeomCacheEntry)));
        if (s_geom_cache == nullptr) {
            psx_rt_log_err("geometry correction: no memory for its cache; it stays off");
            s_geom_enabled = 0;
        }
    }
    // Done when switching off as well, so positions from before a pause cannot answer lookups
    // after it.
    new_cache_generation();
    gpu_pgxp_rederive_enable();
    // Comes after the shadow has been switched, because the refresh reads pgxp_enabled.
    gte_precision_refresh_feeds();
}

int gte_geometry_correction_enabled() { return s_geom_enabled; }

uint32_t gte_geometry_correction_hits() { return s_geom_hits; }

void gte_geometry_correction_stats(uint32_t* lookups, uint32_t* hits, uint32_t* miss_unrecorded,
                                   uint32_t* miss_ambiguous)
{
    if (lookups != nullptr) {
        *lookups = s_geom_lookups;
    }
    if (hits != nullptr) {
        *hits = s_geom_hits;
    }
    if (miss_unrecorded != nullptr) {
        *miss_unrecorded = s_geom_miss_unrec;
    }
    if (miss_ambiguous != nullptr) {
        *miss_ambiguous = s_geom_miss_ambig;
    }
}

int gte_geometry_correction_lookup(uint32_t word, int32_t* x, int32_t* y)
{
    // Requests refused here or by the range test below are not counted as lookups, so lookups
    // stays the sum of hits and the two kinds of miss.
    if (s_speculative_depth != 0 || s_geom_enabled == 0 || s_geom_cache == nullptr) {
        return 0;
    }
    const int32_t sx = static_cast<int16_t>(word), sy = static_cast<int16_t>(word >> 16);
    // The edges -1024 and 1023 are accepted although they are never recorded; they count as
    // unrecorded misses.
    if (sx < -1024 || sx > 1023 || sy < -1024 || sy > 1023) {
        return 0;
    }
    ++s_geom_lookups;
    const GeomCacheEntry& e = entry_at(sx, sy);
    if (e.generation != s_geom_generation) {
        ++s_geom_miss_unrec;
        return 0;
    }
    if (e.ambiguous != 0) {
        ++s_geom_miss_ambig;
        return 0;
    }
    if (x != nullptr) {
        *x = e.x;
    }
    if (y != nullptr) {
        *y = e.y;
    }
    ++s_geom_hits;
    return 1;
}

// ---- precise back-face test ----

void gte_nclip_precise_stats(uint64_t* hits, uint64_t* fallbacks, uint64_t* disagreements)
{
    if (hits != nullptr) {
        *hits = s_nclip_precise_hits;
    }
    if (fallbacks != nullptr) {
        *fallbacks = s_nclip_fallbacks;
    }
    if (disagreements != nullptr) {
        *disagreements = s_nclip_disagreements;
    }
}

uint32_t gte_nclip_precise_bltz(uint32_t v)
{
    // Only the value of v links a branch to the last NCLIP. If that gave 5 but its precise sign
    // was -1, the result for v = 5 is 1, where the plain sign bit would give 0.
    if (s_nclip_last_precise_valid != 0 && static_cast<int32_t>(v) == s_nclip_last_native) {
        return s_nclip_last_precise_sign < 0 ? 1u : 0u;
    }
    return v >> 31;
}

// ---- sections ----

int gte_replay_side_effects_begin()
{
    if (s_gte_replay_sandbox != 0) {
        // A caller that gets 0 does not own the section and must not call the end function, which
        // would close the one already open.
        return 0;
    }
    s_gte_replay_sandbox = 1;
    // Restored at the end, so whatever the replay sets as caller does not outlast it.
    s_gte_replay_saved_caller_ra = gte_ws_caller_ra();
    pgxp_suppress_begin();
    gte_precision_refresh_feeds();
    return 1;
}

void gte_replay_side_effects_end()
{
    if (s_gte_replay_sandbox == 0) {
        return;
    }
    pgxp_suppress_end();
    s_gte_replay_sandbox = 0;
    gte_ws_set_caller_ra(s_gte_replay_saved_caller_ra);
    gte_precision_refresh_feeds();
}

int gte_precision_speculative_begin()
{
    // Only the outermost section starts afresh; a nested one must keep an invalidation already
    // pending.
    if (s_speculative_depth == 0) {
        s_speculative_timeline_invalidated = false;
    }
    ++s_speculative_depth;
    gte_precision_refresh_feeds();
    return pgxp_suppress_begin();
}

void gte_precision_speculative_end()
{
    if (s_speculative_depth == 0) {
        return;
    }
    pgxp_suppress_end();
    // The depth drops first, so only the close that brings it to 0 applies a pending invalidation,
    // and it does so once.
    if (--s_speculative_depth == 0 && s_speculative_timeline_invalidated) {
        new_cache_generation();
        s_speculative_timeline_invalidated = false;
    }
    gte_precision_refresh_feeds();
}

// The shadow is invalidated at once, but the cache waits while a section is open. The delay cannot
// be observed, since lookups and recording are both off until the section closes.
void gte_precision_timeline_invalidate()
{
    pgxp_invalidate_all();
    if (s_speculative_depth != 0) {
        s_speculative_timeline_invalidated = true;
    } else {
        new_cache_generation();
    }
}

// ---- glue ----

void gte_precision_store_word(uint32_t addr, uint32_t reg)
{
    // Only the screen registers, data registers 12 to 15, carry a position worth following into
    // memory.
    if (s_gte_replay_sandbox == 0 && reg >= 12 && reg <= 15) {
        pgxp_store_gte_reg(addr, reg);
    }
}

int gte_precision_load_word(uint32_t addr, uint32_t word, int32_t* x, int32_t* y, uint16_t* depth)
{
    // Inside a speculative section the outputs are left unwritten, so the caller must test the
    // result before using them.
    return s_speculative_depth != 0 ? 0 : pgxp_load_precise_word(addr, word, x, y, depth);
}

void gte_precision_tracking_set(int on) { pgxp_set_enabled(on); }

void gte_precision_invalidate_word() {}

// ---- tests ----

int gte_geometry_test_cache_allocated() { return s_geom_cache != nullptr ? 1 : 0; }

// Clears the section state directly instead of closing the sections, so it issues no matching
// pgxp_suppress_end calls.
void gte_precision_reset_for_tests()
{
    std::free(s_geom_cache);
    s_geom_cache = nullptr;
    s_geom_enabled = 0;
    s_geom_generation = 1;
    reset_counters();
    s_nclip_precise_hits = s_nclip_fallbacks = s_nclip_disagreements = 0;
    s_nclip_last_native = 0;
    s_nclip_last_precise_valid = 0;
    s_nclip_last_precise_sign = 0;
    s_gte_replay_sandbox = 0;
    s_gte_replay_saved_caller_ra = 0;
    s_speculative_depth = 0;
    s_speculative_timeline_invalidated = false;
    g_gte_precision_feeds = 0;
}
