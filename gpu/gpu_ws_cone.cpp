// Aspect-cone culling: games that reject objects by the angle to the camera's forward vector get
// that decision replaced at configured sites by a cone widened with the side margin, with a guard
// band, hysteresis for objects that were shown before, and protection of the game's render queues
// against objects kept only by the guard band or the hysteresis.
#include <cstring>

#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_cull.h"
#include "gpu/ws_aspect_cone_math.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/memory_hooks.h"

namespace gpu_impl {
namespace {

// Dropping the top three bits lets the segment forms compare equal: 0x80012340 and 0xA0012340 both
// become 0x00012340.
constexpr uint32_t ADDR_MASK = 0x1FFFFFFFu;
constexpr int MAX_SITES = 64;
constexpr int SLOTS = 512;
// Bounds the cost of a lookup: a decision lives within 8 consecutive slots of its hash, wrapping
// at the end of the table.
constexpr int PROBES = 8;
// A remembered decision unused this many frames may be replaced.
constexpr uint32_t STALE_FRAMES = 120;
constexpr int QUEUES = 3;

// The order is a data layout: the arrays are copied byte for byte into the 8-entry counter arrays
// of the debug records, so the eight values before COUNTERS must keep their number and their
// places.
enum Counter { CALLS, IDENTITY_43, VANILLA_KEEP, VISIBLE_KEEP, GUARD_KEEP, HYSTERESIS_KEEP, OUTSIDE_REJECT,
               QUEUE_REJECT, COUNTERS };

// The register fields are indexes into the CPU's general registers, and the counters are this
// site's share of the global ones.
struct WsAspectConeSite {
    uint32_t address, expected;
    int cosine_threshold;
    uint8_t object_reg, x_reg, z_reg, y_reg, queue_guard;
    uint64_t counters[COUNTERS];
};

// An object of 0 marks a free slot, which is why zeroing the table empties it and why a null
// object is not remembered between calls.
struct WsAspectConeSlot {
    uint32_t site, object, frame;
    uint8_t kept;
};

// One block serves all the sites; a queue with a zero count address or a zero capacity is treated
// as unlimited.
struct ConeBlock {
    uint32_t forward_addr;
    int object_type_offset, hysteresis_pixels, queue_reserve;
    uint32_t queue_count_addrs[QUEUES];
    int queue_capacities[QUEUES];
    uint32_t queue_type_masks[QUEUES];
};

WsAspectConeSite ws_aspect_cone_sites[MAX_SITES];
int ws_aspect_cone_site_n = 0;
ConeBlock s_cone;
WsAspectConeSlot ws_aspect_cone_state[SLOTS];
// Set once a call has seen a positive margin, so that the first call after the margin returns to 0
// clears the remembered decisions, and later ones need not.
int ws_aspect_cone_wide_latched = 0;
uint64_t ws_aspect_cone_counters[COUNTERS];
// The largest fill seen in each queue, sampled at the start of a widened decision.
uint32_t ws_aspect_cone_queue_highwater[QUEUES];

WsAspectConeSite* find_site(uint32_t pc)
{
    const uint32_t a = pc & ADDR_MASK;
    for (int i = 0; i < ws_aspect_cone_site_n; ++i) {
        if (ws_aspect_cone_sites[i].address == a) {
            return &ws_aspect_cone_sites[i];
        }
    }
    return nullptr;
}

// Raising both tallies together keeps the global counters equal to the sum of the site counters.
void count(WsAspectConeSite& site, Counter c)
{
    ++ws_aspect_cone_counters[c];
    ++site.counters[c];
}

void clear_slots()
{
    std::memset(ws_aspect_cone_state, 0, sizeof ws_aspect_cone_state);
}

// The slot remembering (site, object): a hit keeps its flag; otherwise a free, stale or else the
// oldest probed slot is taken afresh.
WsAspectConeSlot& find_slot(uint32_t site, uint32_t object, uint32_t now)
{
    // The hash ignores the low two address bits, but the probe compares the full site and object
    // values, so a collision costs a probe and not a wrong match.
    const uint32_t hash = ((object >> 2) * 0x9E3779B1u) ^ ((site >> 2) * 0x85EBCA77u);
    WsAspectConeSlot* oldest = nullptr;
    WsAspectConeSlot* taken = nullptr;
    for (uint32_t i = 0; i < PROBES && taken == nullptr; ++i) {
        WsAspectConeSlot& s = ws_aspect_cone_state[(hash + i) % SLOTS];
        if (s.object != 0 && s.site == site && s.object == object) {
            // A hit refreshes the stamp, so an object tested regularly does not grow stale. The
            // match comes before the age test, so even an old slot keeps its flag when found here.
            s.frame = now;
            return s;
        }
        // The unsigned difference stays right when the frame counter wraps. A slot stamped 100 is
        // still protected at frame 220 (age 120) and may be replaced at 221.
        if (s.object == 0 || now - s.frame > STALE_FRAMES) {
            taken = &s;
        } else if (oldest == nullptr || now - s.frame > now - oldest->frame) {
            oldest = &s;
        }
    }
    // Reaching this with nothing taken means that all probed slots were live, so the first of them
    // has already set oldest and it cannot be null.
    if (taken == nullptr) {
        taken = oldest;
    }
    *taken = {site, object, now, 0};
    // The new entry starts with kept at 0, so an object must be kept once before the hysteresis
    // can help it.
    return *taken;
}

// Returns 0, the comparison result that means "not culled", and sets the flag that a later call
// reads for its hysteresis.
int keep(WsAspectConeSite& site, WsAspectConeSlot& slot, Counter why)
{
    slot.kept = 1;
    count(site, why);
    return 0;
}

// Clearing the flag means the object has to come back inside the margin cone, without the
// hysteresis allowance, before it is kept again.
int reject(WsAspectConeSite& site, WsAspectConeSlot& slot, Counter why)
{
    slot.kept = 0;
    count(site, why);
    return 1;
}

// Objects kept only by the guard band or the hysteresis must not fill the game's render queue.
int protect_queue(WsAspectConeSite& site, WsAspectConeSlot& slot, uint32_t object, Counter why)
{
    // A null object has no type byte to read, so it is turned away before the memory access.
    if (object == 0) {
        return reject(site, slot, QUEUE_REJECT);
    }
    const uint32_t type = psx_read_byte(object + uint32_t(s_cone.object_type_offset));
    // The masks have 32 bits; a larger type belongs to no queue, and shifting by it would be
    // undefined.
    if (type > 31) {
        return keep(site, slot, why);
    }
    // The first queue whose mask holds the type decides; a type listed in two masks is not checked
    // against the second.
    for (int q = 0; q < QUEUES; ++q) {
        if ((s_cone.queue_type_masks[q] >> type & 1u) == 0) {
            continue;
        }
        const int capacity = s_cone.queue_capacities[q];
        if (capacity == 0 || s_cone.queue_count_addrs[q] == 0) {
            return keep(site, slot, why);
        }
        const int held = psx_read_half(s_cone.queue_count_addrs[q]);
        const int reserve = s_cone.queue_reserve;
        // With capacity 64 and reserve 8, an object is kept while 55 entries are held and rejected
        // from 56 on, leaving the last 8 places for objects that did not need the guard band. A
        // reserve as large as the queue rejects them all.
        if (reserve >= capacity || held >= capacity - reserve) {
            return reject(site, slot, QUEUE_REJECT);
        }
        return keep(site, slot, why);
    }
    return keep(site, slot, why);
}

}  // namespace

// The sizes copied are those of the tables here, so the caller must supply room for 8 counters and
// 3 peaks.
void ws_aspect_cone_global_debug(uint64_t counters[8], uint32_t peaks[3])
{
    std::memcpy(counters, ws_aspect_cone_counters, sizeof ws_aspect_cone_counters);
    std::memcpy(peaks, ws_aspect_cone_queue_highwater, sizeof ws_aspect_cone_queue_highwater);
}

}  // namespace gpu_impl

using namespace gpu_impl;

void gpu_ws_set_aspect_cone(const uint32_t* addresses, const uint32_t* expected, const int* cosine_thresholds,
                            const int* object_regs, const int* x_regs, const int* z_regs, const int* y_regs,
                            const int* queue_guards, int count, uint32_t forward_addr, int object_type_offset,
                            int hysteresis_pixels, int queue_reserve, const uint32_t* queue_count_addrs,
                            const int* queue_capacities, const uint32_t* queue_type_masks)
{
    // Clearing the whole table also zeroes the per-site counters, which live inside the entries.
    std::memset(ws_aspect_cone_sites, 0, sizeof ws_aspect_cone_sites);
    count = addresses == nullptr || expected == nullptr || count <= 0 ? 0 : (count > MAX_SITES ? MAX_SITES : count);
    // Masking with 31 keeps the number inside the 32 general registers; a missing array selects
    // register 0.
    auto reg = [](const int* regs, int i) { return uint8_t(regs != nullptr ? regs[i] & 31 : 0); };
    for (int i = 0; i < count; ++i) {
        WsAspectConeSite& s = ws_aspect_cone_sites[i];
        s.address = addresses[i] & ADDR_MASK;
        s.expected = expected[i];
        s.cosine_threshold = cosine_thresholds != nullptr ? cosine_thresholds[i] : 0;
        s.object_reg = reg(object_regs, i);
        s.x_reg = reg(x_regs, i);
        s.z_reg = reg(z_regs, i);
        s.y_reg = reg(y_regs, i);
        s.queue_guard = queue_guards == nullptr || queue_guards[i] != 0 ? 1 : 0;
    }
    ws_aspect_cone_site_n = count;
    s_cone = ConeBlock{};
    s_cone.forward_addr = forward_addr;
    s_cone.object_type_offset = object_type_offset;
    s_cone.hysteresis_pixels = hysteresis_pixels;
    s_cone.queue_reserve = queue_reserve;
    for (int q = 0; q < QUEUES; ++q) {
        s_cone.queue_count_addrs[q] = queue_count_addrs != nullptr ? queue_count_addrs[q] : 0;
        s_cone.queue_capacities[q] = queue_capacities != nullptr ? queue_capacities[q] : 0;
        s_cone.queue_type_masks[q] = queue_type_masks != nullptr ? queue_type_masks[q] : 0;
    }
    // Decisions are keyed by site address, so ones made under the previous settings could
    // otherwise steer the hysteresis of the new ones.
    clear_slots();
    ws_aspect_cone_wide_latched = 0;
    std::memset(ws_aspect_cone_counters, 0, sizeof ws_aspect_cone_counters);
    std::memset(ws_aspect_cone_queue_highwater, 0, sizeof ws_aspect_cone_queue_highwater);
}

int psx_ws_aspect_cone_site(CPUState* ctx, uint32_t pc, uint32_t instruction, int vanilla, int* out)
{
    const WsAspectConeSite* s = find_site(pc);
    // The word comparison keeps a site from acting when different code is loaded at the same
    // address. A word of 0 skips it, for callers that have none to offer.
    if (s == nullptr || (instruction != 0 && instruction != s->expected)) {
        return 0;
    }
    if (out != nullptr) {
        // The coordinates are the signed low halves of their registers, so 0xFFF0 is read as -16.
        // Without an out pointer no decision is made, counted or remembered.
        const uint32_t* r = ctx->gpr;
        *out = psx_ws_aspect_cone_result(pc, vanilla, r[s->object_reg], int16_t(r[s->x_reg] & 0xFFFF),
                                         int16_t(r[s->z_reg] & 0xFFFF), int16_t(r[s->y_reg] & 0xFFFF));
    }
    return 1;
}

// Tests run from cheap to doubtful: the game's own keep, the visible cone, the margin cone, then
// the hysteresis cone. The last two outcomes may still be overruled by the queue check.
int psx_ws_aspect_cone_result(uint32_t pc, int vanilla, uint32_t object, int x, int z, int y)
{
    WsAspectConeSite* site = find_site(pc);
    if (site == nullptr) {
        return vanilla;
    }
    count(*site, CALLS);
    const int m = psx_ws_x_margin();
    if (m <= 0) {
        count(*site, IDENTITY_43);
        // Clearing here prevents decisions from an earlier wide period from being used as
        // hysteresis when the picture widens again.
        if (ws_aspect_cone_wide_latched) {
            clear_slots();
            ws_aspect_cone_wide_latched = 0;
        }
        return vanilla;
    }
    ws_aspect_cone_wide_latched = 1;
    for (int q = 0; q < QUEUES; ++q) {
        if (s_cone.queue_count_addrs[q] != 0) {
            const uint32_t held = psx_read_half(s_cone.queue_count_addrs[q]);
            if (held > ws_aspect_cone_queue_highwater[q]) {
                ws_aspect_cone_queue_highwater[q] = held;
            }
        }
    }
    // Taken before the game's own answer is looked at, so that a vanilla keep is remembered too
    // and gives the object hysteresis once the game starts rejecting it.
    WsAspectConeSlot& slot = find_slot(site->address, object, ws_frame_stamp());
    // Widening may add objects but does not remove one the game would show.
    if (vanilla == 0) {
        return keep(*site, slot, VANILLA_KEEP);
    }
    // The forward vector is three consecutive signed halfwords, read afresh because the camera can
    // move between calls.
    const int f0 = int16_t(psx_read_half(s_cone.forward_addr));
    const int f1 = int16_t(psx_read_half(s_cone.forward_addr + 2));
    const int f2 = int16_t(psx_read_half(s_cone.forward_addr + 4));
    const int c = site->cosine_threshold;
    // The computed margin already includes the guard, so taking it off gives the visible part:
    // margin 61 with guard 8 leaves 53. An override can be smaller than the guard, hence the floor
    // of 0.
    const int guard = ws_cull_guard();
    const int inner = guard < m ? m - guard : 0;
    if (psx_ws_aspect_cone_contains(x, z, y, f0, f1, f2, c, inner)) {
        return keep(*site, slot, VISIBLE_KEEP);
    }
    Counter why = GUARD_KEEP;
    if (!psx_ws_aspect_cone_contains(x, z, y, f0, f1, f2, c, m)) {
        // With margin 61 and 16 hysteresis pixels, an object kept last time survives out to 77,
        // while a new one is rejected beyond 61. This stops flicker at the edge.
        if (slot.kept == 0 ||
            !psx_ws_aspect_cone_contains(x, z, y, f0, f1, f2, c, m + s_cone.hysteresis_pixels)) {
            return reject(*site, slot, OUTSIDE_REJECT);
        }
        why = HYSTERESIS_KEEP;
    }
    if (site->queue_guard == 0) {
        return keep(*site, slot, why);
    }
    return protect_queue(*site, slot, object, why);
}

int gpu_ws_get_aspect_cone_site_debug(uint32_t pc, WsAspectConeSiteDebug* out)
{
    const WsAspectConeSite* s = find_site(pc);
    if (s == nullptr || out == nullptr) {
        return 0;
    }
    // Puts back the cached-segment bit that the mask removed when the site was stored.
    out->address = s->address | 0x80000000u;
    std::memcpy(out->counters, s->counters, sizeof out->counters);
    return 1;
}
