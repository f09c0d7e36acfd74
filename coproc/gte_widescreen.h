// The GTE's side of the widescreen projection: a horizontal squash of every projected vertex
// (the presenter stretches the picture back), an optional widening of far vertices, depth
// statistics and a probe for the debug server, and the GTE's empty answers to the debug server's
// ring queries.
#pragma once

#include <cstdint>

// The GPU's widescreen gates that the GTE consults. Either entry may be null (no widescreen
// module): projections are then not counted and the picture counts as wide.
struct GteWidescreenGates {
    // A projection of `count` vertices (1 for RTPS, 3 for RTPT): the 3D-activity gate.
    void (*note_project)(uint32_t count);
    // Non-zero while the picture is presented as plain 4:3.
    int (*present_native_43)();
};
// Null removes them.
void gte_register_widescreen_gates(const GteWidescreenGates* gates);
// Tests: every setting, statistic and probe slot back to its start value, and no gates.
void gte_ws_reset_for_tests();
extern GteWidescreenGates g_gte_ws_gates;

// Squash factor from the display aspect num:den: 4*den : 3*num reduced (16:9 gives 3:4); 1:1
// when either is 0 or negative.
void gte_set_display_aspect(int32_t num, int32_t den);
// Dome expansion of far vertices when no squash applies: 3*num : 4*den for a display wider than
// 4:3, else 1:1.
void gte_ws_set_dome_expand(int32_t on, int32_t num, int32_t den);
// Far-vertex exemption from the squash; returns the stored switch.
int32_t gte_ws_set_suppress(int32_t on);
void gte_ws_set_far_threshold(int32_t threshold);
int32_t gte_ws_get_far_threshold();
// Depth statistics since the last call (min reads 0 when nothing was counted); then resets them.
// Any pointer may be null.
void gte_ws_get_sz_stats(int32_t* min, int32_t* max, uint32_t* n, uint32_t* far);
// Guest call sites (up to 32, 29-bit physical) whose projections are not squashed.
void gte_ws_configure_dome_sites(const uint32_t* sites, int32_t count);
// Probe of far projections per caller: on clears the 48 slots; a threshold above 0 replaces the
// probe's depth threshold.
void gte_dome_probe(int32_t on, int32_t threshold);
// Copies the used probe slots in slot order; returns how many.
int32_t gte_dome_probe_dump(uint32_t* callers, uint32_t* counts, int32_t* max_sz, int32_t capacity);

// The GTE keeps no command rings: the debug server's queries report them empty.
uint64_t gte_rtp_ring_total();
uint64_t gte_latch_total();
uint64_t gte_intpl_ring_total();
uint64_t gte_get_exec_count();
int32_t gte_rtp_ring_dump_json(char* buf, int32_t size, int32_t count, int32_t newest_first);
int32_t gte_intpl_ring_dump_json(char* buf, int32_t size, int32_t count, int32_t newest_first);
int32_t gte_latch_dump_json(char* buf, int32_t size, int32_t count);
int32_t gte_fstat_dump_json(char* buf, int32_t size, int32_t count);

// The guest return address the call-site exemption and the probe key on; the replay sandbox keeps
// it across a replay.
uint32_t gte_ws_caller_ra();
void gte_ws_set_caller_ra(uint32_t ra);

// For the projection: non-zero when gte_ws_scale_projection can change anything (a squash, a
// dome factor or the probe), so the plain projection skips the call.
extern int32_t g_gte_ws_engaged;
// Scales the horizontal product p = IR1 * n of a vertex whose new depth is sz3; in the sandbox
// nothing is recorded.
int64_t gte_ws_scale_projection(int64_t p, uint32_t sz3, bool sandbox);
