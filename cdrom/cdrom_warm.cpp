// CD-ROM load acceleration that serves the runtime rather than the guest: warm routes that pace a
// known load at their own rate, the record of read bursts behind the load queries, and the boost
// that lets a load in progress at a save resume at once after the state is loaded.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_internal.h"
#include "platform/host_time.h"
#include "runtime/core/clock_devices.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"

using namespace cdrom_impl;

namespace {

// Setloc targets drive a small state machine: an arm address arms a route, the route's first entry
// activates it, and later entries advance it. While a route is active, warm_route_period answers
// with that route's own sector period. Sectors reported to warm_route_note_sector go into a ring
// of bursts, which cdrom_load_in_progress reads to bridge short pauses between reads. The
// post-load boost stands apart from both: it cuts long delays once when called and again on a
// fixed number of vblanks.
CdromState& S = g_cdrom_state;

constexpr uint32_t INVALID_ROUTE_PERIOD = 17640;  // the default budget's period, 32 sectors a frame

struct WarmRouteSlot {
    // Never negative when registered, so the casts between signed and unsigned keep its value.
    uint32_t arm_lba;
    // The Setloc targets expected after the arm address, in order. Slots from count on stay zero.
    uint32_t entries[CDROM_WARM_ROUTE_ENTRIES_MAX];
    uint32_t count;
    // Sectors a frame, held to 1..4096 at registration because warm_route_period divides by it.
    uint32_t rate;
};

WarmRouteSlot s_warm_routes[CDROM_WARM_ROUTES_MAX];
int32_t s_warm_routes_count = 0;
uint32_t s_warm_route_configured = 0;
uint32_t s_warm_route_enabled = 0;
// Armed and active exclude each other: activation disarms, and arming clears an active route
// first.
uint32_t s_warm_route_armed = 0;
int32_t s_warm_route_armed_lba = -1;
uint32_t s_warm_route_active = 0;
int32_t s_warm_route_active_index = -1;
// Index of the entry expected next. It equals the route's count once the last entry has matched.
int32_t s_warm_route_next = 0;
int32_t s_warm_route_last_lba = -1;
uint64_t s_warm_route_matches = 0;
uint64_t s_warm_route_mismatches = 0;
uint64_t s_warm_route_sectors = 0;
uint64_t s_warm_route_consumer_waits = 0;
uint64_t s_warm_route_consumer_wait_cycles = 0;

CdromBurst s_bursts[CDROM_BURSTS];
// Bursts since init, not bursts held, so it grows past the ring's size. The newest burst is at
// (count - 1) % CDROM_BURSTS.
uint32_t s_burst_count = 0;

int32_t s_savestate_cd_boost_vblanks = 0;

void clear_tracking()
{
    s_warm_route_armed = 0;
    s_warm_route_armed_lba = -1;
    s_warm_route_active = 0;
    s_warm_route_active_index = -1;
    s_warm_route_next = 0;
    s_warm_route_last_lba = -1;
}

// Leaves the active fields and the last address alone, unlike clear_tracking.
void disarm()
{
    s_warm_route_armed = 0;
    s_warm_route_armed_lba = -1;
}

const WarmRouteSlot* active_route()
{
    const int32_t i = s_warm_route_active_index;
    return s_warm_route_active && i >= 0 && i < s_warm_routes_count ? &s_warm_routes[i] : nullptr;
}

uint32_t host_frame() { return diag_frame(); }

// A negative clock value becomes 0, since the cast would turn it into a huge tick.
uint64_t host_tick_ms() { return static_cast<uint64_t>(std::max<int64_t>(0, psx_host_mono_ms())); }

// Unsigned, so that a frame counter that wraps still compares as the ring expects.
bool within_burst_gap(uint32_t last_frame, uint32_t frame) { return last_frame + CDROM_BURST_GAP_FRAMES >= frame; }

// XA streams are left out, so the boost does not shorten the read delay of one that is playing.
bool reading_data() { return S.reading && !S.audio.xa_stream_active; }

// Steps 2-4 of the boost: the second response, the read delay and the interrupt presentation are
// brought within the cap. `log`: the post-load probe's lines.
void clamp_delays(bool log)
{
    const uint64_t t = now();
    const uint64_t cap = t + CDROM_BOOST_DELAY_CAP;
    // Only a deadline beyond the cap moves, so repeating the clamp on later vblanks cannot
    // postpone a response that is already closer.
    if (S.pending.active && S.pending.due > cap) {
        if (log) {
            const uint64_t old = S.pending.due - t;
            psx_log_line(stderr, "cdrom: ", "savestate clamped pending cmd=0x%02X delay %d -> %d\n", S.pending.cmd,
                         static_cast<int>(std::min<uint64_t>(old, INT32_MAX)), static_cast<int>(CDROM_BOOST_DELAY_CAP));
        }
        S.pending.due = cap;
    }
    if (reading_data() && S.read_delay > static_cast<int32_t>(CDROM_BOOST_DELAY_CAP)) {
        if (log) {
            psx_log_line(stderr, "cdrom: ", "savestate clamped read_delay %d -> %d\n", S.read_delay,
                         static_cast<int>(CDROM_BOOST_DELAY_CAP));
        }
        S.read_delay = static_cast<int32_t>(CDROM_BOOST_DELAY_CAP);
        // The countdown and the absolute deadline describe the same event and have to move
        // together.
        S.s_cd_timing_next_due = cap;
    }
    // No active flag is needed here: a due time of zero is never above the cap and stays as it is.
    if (S.cdrom_irq_present_due > cap) {
        S.cdrom_irq_present_due = cap;
    }
}

}  // namespace

namespace cdrom_impl {

// Registered routes are dropped as well, so they have to be registered again after an init.
void warm_reset_for_init()
{
    std::memset(s_warm_routes, 0, sizeof(s_warm_routes));
    s_warm_routes_count = 0;
    s_warm_route_configured = 0;
    s_warm_route_enabled = 0;
    clear_tracking();
    s_warm_route_matches = s_warm_route_mismatches = s_warm_route_sectors = 0;
    s_warm_route_consumer_waits = s_warm_route_consumer_wait_cycles = 0;
    std::memset(s_bursts, 0, sizeof(s_bursts));
    s_burst_count = 0;
    s_savestate_cd_boost_vblanks = 0;
}

// Take a route armed by 100 with entries 200 and 300. Setloc 100 arms it, 200 activates it with
// next = 1, and 300 moves next to 2. A second 300 is ignored, while 400 counts a mismatch and
// clears the tracking.
void warm_route_on_setloc(int32_t lba)
{
    if (!s_warm_route_configured || !s_warm_route_enabled) {
        return;
    }
    const uint32_t t = static_cast<uint32_t>(lba);
    // Arm addresses are tested before anything else, so one restarts the tracking even in the
    // middle of an active route, without counting a mismatch.
    for (int32_t i = 0; i < s_warm_routes_count; ++i) {
        if (lba >= 0 && s_warm_routes[i].arm_lba == t) {
            clear_tracking();
            s_warm_route_armed = 1;
            s_warm_route_armed_lba = lba;
            s_warm_route_last_lba = lba;
            return;
        }
    }
    if (s_warm_route_active) {
        if (lba == s_warm_route_last_lba) {
            return;  // the guest repeats its Setloc
        }
        const WarmRouteSlot* r = active_route();
        // After the last entry there is nothing left to match, so the next different address ends
        // the route through the mismatch path below.
        if (r != nullptr && s_warm_route_next >= 0 && static_cast<uint32_t>(s_warm_route_next) < r->count &&
            r->entries[s_warm_route_next] == t) {
            s_warm_route_last_lba = lba;
            ++s_warm_route_next;
            return;
        }
        ++s_warm_route_mismatches;
        clear_tracking();
        return;
    }
    if (s_warm_route_armed) {
        // Several routes may share an arm address; the first entry then tells them apart, and the
        // earliest registered wins a tie.
        for (int32_t i = 0; i < s_warm_routes_count; ++i) {
            const WarmRouteSlot& r = s_warm_routes[i];
            if (static_cast<int32_t>(r.arm_lba) == s_warm_route_armed_lba && r.entries[0] == t) {
                s_warm_route_active_index = i;
                ++s_warm_route_matches;
                disarm();
                s_warm_route_active = 1;
                s_warm_route_next = 1;
                s_warm_route_last_lba = lba;
                return;
            }
        }
        ++s_warm_route_mismatches;
        disarm();
    }
}

bool warm_route_active() { return s_warm_route_active != 0; }

uint32_t warm_route_period()
{
    const WarmRouteSlot* r = active_route();
    // By the fallback's figures a frame is 17640 * 32 = 564480 cycles, so a rate of 64 gives 8820.
    // MIN_PERIOD is the floor for high rates.
    return r != nullptr ? std::max(MIN_PERIOD, NTSC_FRAME_CYCLES / r->rate) : INVALID_ROUTE_PERIOD;
}

void warm_route_note_wait(uint32_t elapsed)
{
    ++s_warm_route_consumer_waits;
    s_warm_route_consumer_wait_cycles += elapsed;
}

void warm_route_note_sector()
{
    const WarmRouteSlot* route = active_route();
    if (s_warm_route_active) {
        ++s_warm_route_sectors;
    }
    const uint32_t frame = host_frame();
    const uint64_t tick = host_tick_ms();
    CdromBurst* b = nullptr;
    if (s_burst_count > 0) {
        CdromBurst& newest = s_bursts[(s_burst_count - 1) % CDROM_BURSTS];
        // A sector soon enough after the newest burst's last one extends that burst; a longer
        // pause starts a new one.
        if (within_burst_gap(newest.last_frame, frame)) {
            b = &newest;
        }
    }
    if (b == nullptr) {
        // Once the ring is full this slot holds the oldest burst, which is overwritten.
        b = &s_bursts[s_burst_count % CDROM_BURSTS];
        ++s_burst_count;
        *b = CdromBurst{};
        b->first_frame = frame;
        b->first_tick = tick;
    }
    ++b->sectors;
    b->last_frame = frame;
    b->last_tick = tick;
    if (route != nullptr) {
        // Written again for each sector, so a burst that changes pace reports the pace of its last
        // sector.
        b->rate = route->rate;
        b->divisor = 0;
    } else {
        b->rate = static_cast<uint32_t>(g_instant_max_per_frame);
        b->divisor = static_cast<uint32_t>(g_disc_speed_divisor);
    }
}

}  // namespace cdrom_impl

// ---------------------------------------------------------------------------------------------
// Warm routes.

void cdrom_register_warm_route(int32_t arm_lba, const uint32_t* lbas, uint32_t count, int32_t rate)
{
    // A request that fails these checks is ignored without a report. The minimum of one entry
    // matters because arming compares entries[0] without looking at count.
    if (count < 1 || count > CDROM_WARM_ROUTE_ENTRIES_MAX || lbas == nullptr || arm_lba < 0 ||
        s_warm_routes_count >= CDROM_WARM_ROUTES_MAX) {
        return;
    }
    // The sync comes first, while the previous route state still holds; clear_tracking below ends
    // any route in progress.
    psx_clock_device_sync(PSX_CLOCK_CDROM);
    psx_clock_device_changed(PSX_CLOCK_CDROM);
    WarmRouteSlot& r = s_warm_routes[s_warm_routes_count++];
    r = WarmRouteSlot{};
    r.arm_lba = static_cast<uint32_t>(arm_lba);
    std::copy(lbas, lbas + count, r.entries);
    r.count = count;
    r.rate = static_cast<uint32_t>(std::clamp<int32_t>(rate, 1, 4096));
    s_warm_route_configured = 1;
    // Registering also switches routes back on after cdrom_warm_route_set_enabled(0).
    s_warm_route_enabled = 1;
    clear_tracking();
}

void cdrom_warm_route_set_enabled(int on)
{
    psx_clock_device_sync(PSX_CLOCK_CDROM);
    psx_clock_device_changed(PSX_CLOCK_CDROM);
    s_warm_route_enabled = on != 0 ? 1 : 0;
    // Switching off forgets the position but keeps the routes, so switching on again needs no
    // registration, only a new arm address.
    if (!s_warm_route_enabled) {
        clear_tracking();
    }
}

// Writes bare members without braces, for the caller to enclose. The result is snprintf's, so a
// value of size or more means the text was cut.
int cdrom_warm_route_stats_json(char* buf, int size)
{
    if (buf == nullptr || size <= 0) {
        return size;
    }
    const WarmRouteSlot* shown = active_route();
    // With no active route the first one is described, while active_route stays -1 to show the
    // difference.
    if (shown == nullptr && s_warm_routes_count > 0) {
        shown = &s_warm_routes[0];
    }
    const int arm_lba = shown ? static_cast<int>(shown->arm_lba) : -1;
    const int entries = shown ? static_cast<int>(shown->count) : 0;
    const int rate = shown ? static_cast<int>(shown->rate) : 0;
    return std::snprintf(
        buf, static_cast<size_t>(size),
        "\"configured\":%d,\"enabled\":%d,\"armed\":%d,\"active\":%d,\"routes\":%d,\"active_route\":%d,"
        "\"arm_lba\":%d,\"route_entries\":%d,\"next_entry\":%d,\"rate\":%d,\"matches\":%" PRIu64
        ",\"mismatches\":%" PRIu64 ",\"sectors\":%" PRIu64 ",\"consumer_waits\":%" PRIu64
        ",\"consumer_wait_cycles\":%" PRIu64,
        static_cast<int>(s_warm_route_configured), static_cast<int>(s_warm_route_enabled),
        static_cast<int>(s_warm_route_armed), static_cast<int>(s_warm_route_active), s_warm_routes_count,
        s_warm_route_active ? s_warm_route_active_index : -1, arm_lba, entries, s_warm_route_next, rate,
        s_warm_route_matches, s_warm_route_mismatches, s_warm_route_sectors, s_warm_route_consumer_waits,
        s_warm_route_consumer_wait_cycles);
}

// ---------------------------------------------------------------------------------------------
// Bursts and load queries.

int cdrom_get_bursts(CdromBurst* out, int max)
{
    if (out == nullptr || max <= 0) {
        return 0;
    }
    const uint32_t n = std::min({static_cast<uint32_t>(max), static_cast<uint32_t>(CDROM_BURSTS), s_burst_count});
    for (uint32_t k = 0; k < n; ++k) {
        // Newest first: with 3 bursts recorded and max 2, slots 2 and 1 are copied.
        out[k] = s_bursts[(s_burst_count - 1 - k) % CDROM_BURSTS];
    }
    return static_cast<int>(n);
}

uint32_t cdrom_get_burst_total() { return s_burst_count; }

int cdrom_load_in_progress()
{
    // Tested before the reading flag, because a playing XA stream is not a load even while sectors
    // are being read.
    if (S.audio.xa_stream_active) {
        return 0;
    }
    if (S.reading) {
        return 1;
    }
    if (s_burst_count == 0) {
        return 0;
    }
    const CdromBurst& newest = s_bursts[(s_burst_count - 1) % CDROM_BURSTS];
    // Keeps the answer at 1 through the short gaps between the reads of one load.
    return within_burst_gap(newest.last_frame, host_frame()) ? 1 : 0;
}

int cdrom_data_read_active() { return reading_data() ? 1 : 0; }

int cdrom_xa_stream_active() { return S.audio.xa_stream_active ? 1 : 0; }

int cdrom_fmv_stream_pending()
{
    // A read with any of these mode bits set counts even before the XA stream is active.
    return S.audio.xa_stream_active || (S.reading && (S.mode_reg & (MODE_XA_FILTER | MODE_SIZE_2340 | MODE_XA_ADPCM)))
               ? 1
               : 0;
}

// ---------------------------------------------------------------------------------------------
// Post-load boost.

void cdrom_accelerate_after_savestate()
{
    psx_clock_device_sync(PSX_CLOCK_CDROM);
    psx_clock_device_changed(PSX_CLOCK_CDROM);
    // Read at each call: the probe is switched on around a load being investigated.
    const bool log = psx_switch_decide(psx_env_get("PSX_POST_LOAD_PROBE"), PsxSwitchRule::OnlyWhenOne);
    // A further call during the boost starts the full count again.
    s_savestate_cd_boost_vblanks = CDROM_BOOST_VBLANKS;
    clamp_delays(log);
    if (log) {
        psx_log_line(stderr, "cdrom: ", "savestate boost armed for %d vblanks (delay cap %d)\n", CDROM_BOOST_VBLANKS,
                     static_cast<int>(CDROM_BOOST_DELAY_CAP));
    }
}

void cdrom_savestate_boost_vblank()
{
    if (s_savestate_cd_boost_vblanks <= 0) {
        return;
    }
    psx_clock_device_sync(PSX_CLOCK_CDROM);
    psx_clock_device_changed(PSX_CLOCK_CDROM);
    // Repeated because commands issued after the load can set new long delays.
    clamp_delays(false);
    --s_savestate_cd_boost_vblanks;
}

int cdrom_savestate_cd_wait_active()
{
    if (s_savestate_cd_boost_vblanks <= 0) {
        return 0;
    }
    // A response already due no longer counts as waiting, but a data read does for as long as it
    // runs within the boost.
    return (S.pending.active && S.pending.due > now()) || reading_data() ? 1 : 0;
}

int32_t cdrom_savestate_boost_vblanks_remaining() { return s_savestate_cd_boost_vblanks; }
