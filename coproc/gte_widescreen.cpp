// Horizontal squash and dome expansion of projected vertices, with the depth statistics and the
// caller probe that the debug server reads.
#include "coproc/gte_widescreen.h"

#include <cstring>
#include <numeric>

namespace {

// Scales projected X coordinates for wide displays: a squash of 4*den / (3*num) fits the wider
// view, and an optional dome expansion widens far vertices again. The setters store both factors
// as fractions and recompute g_gte_ws_engaged, which tells whether there is any scaling or probing
// to do. gte_ws_scale_projection then picks the factor for each vertex from its depth, the
// suppress mode, the gates and the caller. Along the way it gathers depth statistics and probe
// slots, which the getters hand out; a sandboxed projection is scaled the same but leaves no trace
// in them.
constexpr int kDomeSites = 32;
constexpr int kProbeSlots = 48;

struct ProbeSlot {
    uint32_t caller;
    uint32_t count;  // 0: free
    int32_t max_sz;
};

// Factors are kept in 64 bits: a reduced 4*den : 3*num can leave the 32-bit range.
int64_t s_ws_xnum = 1;
// Equal numerator and denominator mean no squash; the engaged test and the projection compare the
// two instead of keeping a separate switch.
int64_t s_ws_xden = 1;
// Non-zero exempts vertices at or beyond the far threshold from the squash; nearer ones are still
// squashed.
int32_t s_ws_suppress = 0;
int32_t s_ws_far_threshold = 900;
int32_t s_ws_dome_on = 0;
int64_t s_ws_dome_num = 1;
int64_t s_ws_dome_den = 1;
// Held without segment bits, in the form caller_exempt compares.
uint32_t s_ws_dome_call_sites[kDomeSites];
int32_t s_ws_dome_call_sites_n = 0;
// The guest return address of the code that started the projection. Nothing records it yet, so
// the call-site exemption never matches and the probe keys every hit to caller 0.
uint32_t s_gte_caller_ra = 0;
// Starts at the largest value so that the first depth recorded always replaces it.
int32_t s_ws_sz_min = 0x7FFFFFFF;
int32_t s_ws_sz_max = 0;
uint32_t s_ws_sz_n = 0;
uint32_t s_ws_sz_far = 0;
int32_t s_dome_probe_on = 0;
int32_t s_dome_probe_thr = 4000;
ProbeSlot s_dome_probe[kProbeSlots];

// Must run after every change to the factors, the dome switch or the probe switch. The suppress
// mode is left out because it only alters how an active squash is applied.
void update_engaged()
{
    g_gte_ws_engaged = s_ws_xnum != s_ws_xden || (s_ws_dome_on != 0 && s_ws_dome_num != s_ws_dome_den) ||
                       s_dome_probe_on != 0;
}

// Without a registered gate the picture counts as not native 4:3, so scaling applies.
bool presented_native_43() { return g_gte_ws_gates.present_native_43 && g_gte_ws_gates.present_native_43() != 0; }

bool caller_exempt()
{
    // A MIPS call returns past its delay slot, so the call itself sits 8 bytes before the return
    // address. The mask drops the segment bits: 0x80012348 becomes 0x00012340.
    const uint32_t site = (s_gte_caller_ra - 8) & 0x1FFFFFFFu;
    for (int32_t i = 0; i < s_ws_dome_call_sites_n; ++i) {
        if (s_ws_dome_call_sites[i] == site) {
            return true;
        }
    }
    return false;
}

// p * a / b truncated toward zero; b > 0. Real aspect factors are small enough for 64 bits
// (|p| < 2^33); larger ones are worked in 128 bits and clamped far beyond any screen coordinate.
int64_t scale(int64_t p, int64_t a, int64_t b)
{
    constexpr int64_t kFast = int64_t{1} << 29;
    // With these bounds the product stays below 2^62 in magnitude, so the 64-bit multiplication
    // cannot overflow.
    if (a < kFast && a > -kFast && p < (int64_t{1} << 33) && p > -(int64_t{1} << 33)) {
        return p * a / b;
    }
    constexpr __int128 kLimit = __int128{1} << 62;
    __int128 q = static_cast<__int128>(p) * a / b;
    // Clamping before the narrowing cast keeps the sign of a huge quotient, which would otherwise
    // be cut to its low 64 bits.
    q = q > kLimit ? kLimit : (q < -kLimit ? -kLimit : q);
    return static_cast<int64_t>(q);
}

void record_sz(int32_t sz)
{
    s_ws_sz_min = sz < s_ws_sz_min ? sz : s_ws_sz_min;
    s_ws_sz_max = sz > s_ws_sz_max ? sz : s_ws_sz_max;
    ++s_ws_sz_n;
}

void probe(int32_t sz)
{
    if (s_dome_probe_on == 0 || sz < s_dome_probe_thr) {
        return;
    }
    ProbeSlot* chosen = nullptr;
    // The whole table is searched for the caller before a free slot is taken, so a caller never
    // occupies two slots.
    for (ProbeSlot& slot : s_dome_probe) {
        if (slot.count != 0 && slot.caller == s_gte_caller_ra) {
            chosen = &slot;
            break;
        }
    }
    for (int i = 0; chosen == nullptr && i < kProbeSlots; ++i) {
        if (s_dome_probe[i].count == 0) {
            chosen = &s_dome_probe[i];
        }
    }
    // All 48 slots belong to other callers: a new caller is dropped and the existing records stay.
    if (chosen == nullptr) {
        return;
    }
    // A count above zero is also what marks the slot as taken.
    ++chosen->count;
    chosen->caller = s_gte_caller_ra;
    chosen->max_sz = sz > chosen->max_sz ? sz : chosen->max_sz;
}

void write_empty(char* buf, int32_t size)
{
    if (buf != nullptr && size != 0) {
        buf[0] = '\0';
    }
}

}  // namespace

GteWidescreenGates g_gte_ws_gates{};
int32_t g_gte_ws_engaged = 0;

void gte_register_widescreen_gates(const GteWidescreenGates* gates)
{
    // The gates are copied, so the caller's structure need not outlive the call. Null clears every
    // gate.
    g_gte_ws_gates = gates != nullptr ? *gates : GteWidescreenGates{};
}

uint32_t gte_ws_caller_ra() { return s_gte_caller_ra; }

void gte_ws_set_caller_ra(uint32_t ra) { s_gte_caller_ra = ra; }

void gte_ws_reset_for_tests()
{
    g_gte_ws_gates = GteWidescreenGates{};
    s_ws_xnum = s_ws_xden = 1;
    s_ws_suppress = 0;
    s_ws_far_threshold = 900;
    s_ws_dome_on = 0;
    s_ws_dome_num = s_ws_dome_den = 1;
    std::memset(s_ws_dome_call_sites, 0, sizeof(s_ws_dome_call_sites));
    s_ws_dome_call_sites_n = 0;
    s_gte_caller_ra = 0;
    s_ws_sz_min = 0x7FFFFFFF;
    s_ws_sz_max = 0;
    s_ws_sz_n = 0;
    s_ws_sz_far = 0;
    s_dome_probe_on = 0;
    s_dome_probe_thr = 4000;
    std::memset(s_dome_probe, 0, sizeof(s_dome_probe));
    update_engaged();
}

// Sets the squash that fits a num:den display. For 16:9, a = 36 and b = 48 reduce to 3/4, so an X
// of 100 becomes 75; 4:3 gives 1/1, which is no squash.
void gte_set_display_aspect(int32_t num, int32_t den)
{
    if (num <= 0 || den <= 0) {
        s_ws_xnum = s_ws_xden = 1;
    } else {
        const int64_t a = int64_t{4} * den;
        const int64_t b = int64_t{3} * num;
        // Reducing makes equal ratios compare equal as 1/1 and keeps the factors small enough for
        // the fast path of scale.
        const int64_t g = std::gcd(a, b);
        s_ws_xnum = a / g;
        s_ws_xden = b / g;
    }
    update_engaged();
}

// Sets the widening of far vertices, the inverse of the squash. For 16:9 it is 48/36, which turns
// an X of 75 back into 100.
void gte_ws_set_dome_expand(int32_t on, int32_t num, int32_t den)
{
    s_ws_dome_on = on != 0;
    // 4*den wraps like the 32-bit product it is; a wrapped (negative) width counts as none.
    int32_t d = static_cast<int32_t>(static_cast<uint32_t>(den) * 4u);
    d = d < 0 ? 0 : d;
    const int64_t n3 = int64_t{3} * num;
    // Only a display wider than 4:3 expands. The test also rejects zero and negative values, so
    // the divisor handed to scale stays positive.
    if (d > 0 && d < n3) {
        s_ws_dome_num = n3;
        s_ws_dome_den = d;
    } else {
        s_ws_dome_num = s_ws_dome_den = 1;
    }
    update_engaged();
}

int32_t gte_ws_set_suppress(int32_t on)
{
    s_ws_suppress = on != 0;
    return s_ws_suppress;
}

void gte_ws_set_far_threshold(int32_t threshold) { s_ws_far_threshold = threshold; }

int32_t gte_ws_get_far_threshold() { return s_ws_far_threshold; }

// Reading also restarts the statistics, so each call covers the vertices since the previous one.
// Null pointers are skipped, but their values are reset too.
void gte_ws_get_sz_stats(int32_t* min, int32_t* max, uint32_t* n, uint32_t* far)
{
    if (min != nullptr) {
        *min = s_ws_sz_n == 0 ? 0 : s_ws_sz_min;
    }
    if (max != nullptr) {
        *max = s_ws_sz_max;
    }
    if (n != nullptr) {
        *n = s_ws_sz_n;
    }
    if (far != nullptr) {
        *far = s_ws_sz_far;
    }
    s_ws_sz_min = 0x7FFFFFFF;
    s_ws_sz_max = 0;
    s_ws_sz_n = 0;
    s_ws_sz_far = 0;
}

void gte_ws_configure_dome_sites(const uint32_t* sites, int32_t count)
{
    // Extra sites beyond the 32 that fit are ignored; a negative count or a null list empties the
    // list.
    count = count < 0 ? 0 : (count > kDomeSites ? kDomeSites : count);
    if (sites == nullptr) {
        count = 0;
    }
    for (int32_t i = 0; i < count; ++i) {
        s_ws_dome_call_sites[i] = sites[i] & 0x1FFFFFFFu;
    }
    s_ws_dome_call_sites_n = count;
}

// Switching on clears the slots, while switching off keeps them so the results can still be
// dumped. A threshold of 0 or less leaves the previous one in force.
void gte_dome_probe(int32_t on, int32_t threshold)
{
    s_dome_probe_on = on != 0;
    if (on != 0) {
        std::memset(s_dome_probe, 0, sizeof(s_dome_probe));
    }
    if (threshold > 0) {
        s_dome_probe_thr = threshold;
    }
    update_engaged();
}

int32_t gte_dome_probe_dump(uint32_t* callers, uint32_t* counts, int32_t* max_sz, int32_t capacity)
{
    int32_t n = 0;
    // Taken slots are packed to the front of the output arrays, stopping at capacity. Any array
    // may be null, and the returned count is the same either way.
    for (int i = 0; i < kProbeSlots && n < capacity; ++i) {
        const ProbeSlot& slot = s_dome_probe[i];
        if (slot.count == 0) {
            continue;
        }
        if (callers != nullptr) {
            callers[n] = slot.caller;
        }
        if (counts != nullptr) {
            counts[n] = slot.count;
        }
        if (max_sz != nullptr) {
            max_sz[n] = slot.max_sz;
        }
        ++n;
    }
    return n;
}

uint64_t gte_rtp_ring_total() { return 0; }
uint64_t gte_latch_total() { return 0; }
uint64_t gte_intpl_ring_total() { return 0; }
uint64_t gte_get_exec_count() { return 0; }

int32_t gte_rtp_ring_dump_json(char* buf, int32_t size, int32_t, int32_t)
{
    write_empty(buf, size);
    return 0;
}

int32_t gte_intpl_ring_dump_json(char* buf, int32_t size, int32_t, int32_t)
{
    write_empty(buf, size);
    return 0;
}

int32_t gte_latch_dump_json(char* buf, int32_t size, int32_t)
{
    write_empty(buf, size);
    return 0;
}

int32_t gte_fstat_dump_json(char* buf, int32_t size, int32_t)
{
    write_empty(buf, size);
    return 0;
}

// Returns p scaled for the display. With a 3/4 squash, suppression on and a threshold of 900, p =
// 400 gives 300 at depth 500. At depth 1200 it stays 400, or becomes 533 with a 48/36 dome.
int64_t gte_ws_scale_projection(int64_t p, uint32_t sz3, bool sandbox)
{
    const int32_t sz = static_cast<int32_t>(sz3);
    // The dome branch: far vertices are widened; `counted` says whether this vertex is already in
    // the statistics (a far vertex exempt from the squash joins the branch counted).
    const auto dome = [&](bool counted) {
        if (!sandbox && !counted) {
            record_sz(sz);
        }
        if (sz >= s_ws_far_threshold) {
            if (!sandbox && !counted) {
                ++s_ws_sz_far;
            }
            p = scale(p, s_ws_dome_num, s_ws_dome_den);
        }
    };

    // The squash takes priority: the dome-only branch below is reached only when there is no
    // squash factor or this vertex is exempt from it.
    const bool squash = s_ws_xnum != s_ws_xden && !presented_native_43() && !caller_exempt();
    if (squash) {
        // Without suppression every vertex is squashed whatever its depth, the dome does not
        // apply, and no depth statistics are gathered.
        if (s_ws_suppress == 0) {
            p = scale(p, s_ws_xnum, s_ws_xden);
        } else {
            if (!sandbox) {
                record_sz(sz);
            }
            // The threshold itself counts as far, both here and in the dome branch.
            if (sz < s_ws_far_threshold) {
                p = scale(p, s_ws_xnum, s_ws_xden);
            } else {
                if (!sandbox) {
                    ++s_ws_sz_far;
                }
                if (s_ws_dome_on != 0) {
                    // The depth was recorded above, so passing true keeps this vertex from being
                    // counted twice.
                    dome(true);
                }
            }
        }
    } else if (s_ws_dome_on != 0 && s_ws_dome_num != s_ws_dome_den && !presented_native_43()) {
        dome(false);
    }
    if (!sandbox) {
        // Independent of the branch taken above, so the probe also sees vertices that were not
        // scaled.
        probe(sz);
    }
    return p;
}
