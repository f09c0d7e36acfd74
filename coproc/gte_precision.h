// What sits between the GTE, the precise-vertex shadow (coproc/pgxp.h) and their callers: the
// geometry-correction cache (the precise position of the last vertex projected onto each integer
// screen position, for words whose path through memory the shadow did not follow), the precise
// back-face test, and the sections in which the GTE has no side effects (the overlay runtime's
// replay sandbox and nested speculative sections). Main thread only.
#pragma once

#include <cstdint>

// ---- geometry correction ----
// On: the 64 MiB cache is allocated on the first switch-on (if that fails, it stays off). Either
// way the counters restart, every entry becomes unrecorded, and the shadow is switched to match
// (gpu_pgxp_rederive_enable).
void gte_geometry_correction_set(int on);
int gte_geometry_correction_enabled();
uint32_t gte_geometry_correction_hits();
// lookups, hits, misses on unrecorded and on ambiguous positions since the last switch; any
// pointer may be null.
void gte_geometry_correction_stats(uint32_t* lookups, uint32_t* hits, uint32_t* miss_unrecorded,
                                   uint32_t* miss_ambiguous);
// The cache's precise position for a screen word. -> 1 with x and y (when not null) on a hit.
int gte_geometry_correction_lookup(uint32_t word, int32_t* x, int32_t* y);

// ---- precise back-face test ----
void gte_nclip_precise_stats(uint64_t* hits, uint64_t* fallbacks, uint64_t* disagreements);
// Whether v (an NCLIP result) is negative, by the precise sign when v is the last NCLIP's result
// and that had a precise one. For generated branches on NCLIP.
uint32_t gte_nclip_precise_bltz(uint32_t v);

// ---- sections ----
// The replay sandbox: -> 1 when opened, 0 when one is already open (nothing changes).
int gte_replay_side_effects_begin();
void gte_replay_side_effects_end();
// Speculative sections nest; -> the shadow's state after suppressing it.
int gte_precision_speculative_begin();
void gte_precision_speculative_end();
// A state load replaced the machine: every shadow record and cache entry becomes stale (the cache's
// part waits for the outermost speculative section to close).
void gte_precision_timeline_invalidate();

// ---- glue ----
// After an SWC2 of GTE data register reg to addr.
void gte_precision_store_word(uint32_t addr, uint32_t reg);
// The shadow's precise vertex and depth of the word at addr (0 inside a speculative section).
int gte_precision_load_word(uint32_t addr, uint32_t word, int32_t* x, int32_t* y, uint16_t* depth);
void gte_precision_tracking_set(int on);
void gte_precision_invalidate_word();

// The shadow was switched: the GTE's feeds follow (they run while the shadow or geometry
// correction is on, or a section is open).
void gte_precision_refresh_feeds();

// ---- tests ----
// Whether the geometry-correction cache was ever allocated.
int gte_geometry_test_cache_allocated();
// Switched off, no cache, generation 1, counters and sections cleared (the shadow has its own).
void gte_precision_reset_for_tests();
