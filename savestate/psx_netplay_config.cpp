// The netplay configuration record, the pad sample's normalisation and the Start-button traces.
// The traces are live in every run: they follow Start through the offline pad path so that a
// stream from one machine can be compared with another's.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/host_time.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"
#include "savestate/psx_netplay.h"
#include "sio/sio.h"

namespace {

// A value that is set and not empty; null otherwise.
const char* env_value(const char* name)
{
    const char* v = psx_env_get(name);
    // An empty variable counts as unset, so "PSX_NET_SLOT=" leaves the field at the value it
    // already had.
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// Decimal the way atoi reads it, kept inside 32 bits rather than wrapping.
void env_int(const char* name, int32_t* field)
{
    // The parse goes through 64 bits so that a number outside int32_t can be clamped: 3000000000
    // becomes 2147483647, not a negative value. The field stays untouched when the variable is
    // missing or empty, or when the parse reports failure.
    int64_t n = 0;
    if (const char* v = env_value(name); v != nullptr && psx_parse_atoi(v, &n)) {
        *field = int32_t(n < INT32_MIN ? INT32_MIN : n > INT32_MAX ? INT32_MAX : n);
    }
}

// Taking the array by reference keeps its length in the type, so sizeof field is the full 64 bytes
// and not the size of a pointer. A longer address is cut to 63 characters and terminated, without
// any report to the caller.
void env_address(const char* name, char (&field)[NETPLAY_ADDRESS_MAX + 1])
{
    if (const char* v = env_value(name)) {
        std::snprintf(field, sizeof field, "%s", v);
    }
}

bool is(const char* value, const char* word) { return std::strcmp(value, word) == 0; }

// A diagnostic switch: read on first use, on only for exactly "1" (not "1 " or "10"), announced
// once when on.
struct DiagSwitch {
    const char* name;
    const char* announcement;  // null: none
    // -1 means not read yet, 0 off and 1 on. Once diag_on has replaced the -1, later changes to
    // the environment go unnoticed until the reset for tests puts it back.
    int cache;
};

bool diag_on(DiagSwitch& s)
{
    if (s.cache < 0) {
        const char* v = psx_env_get(s.name);
        s.cache = v != nullptr && std::strcmp(v, "1") == 0 ? 1 : 0;
        if (s.cache != 0 && s.announcement != nullptr) {
            psx_log_err("%s", s.announcement);
        }
    }
    return s.cache != 0;
}

DiagSwitch s_bisect{"PSX_START_BISECT",
                    "start-bisect ON (PSX_START_BISECT=1 — every SDL/cap/stage/sio Start sample; hold Start 1s "
                    "offline + online; compare streams)",
                    -1};
DiagSwitch s_consumer{"PSX_START_CONSUMER",
                      "start-consumer ON (PSX_START_CONSUMER=1 — per-sim Start bit at SIO apply; hold Start offline "
                      "+ online; compare game-visible timelines)",
                      -1};
DiagSwitch s_no_gc_update{"PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT",
                          "start-bisect NO GameControllerUpdate in admit spin", -1};
DiagSwitch s_no_tiphold{"PSX_START_BISECT_NO_TIPHOLD_CAPTURE", "start-bisect NO TipHold capture refresh", -1};
DiagSwitch s_no_catchup{"PSX_START_BISECT_NO_CATCHUP", "start-bisect NO catch-up budget", -1};
DiagSwitch s_no_replay{"PSX_START_BISECT_NO_REPLAY_PRODUCE", "start-bisect NO Replay tip produce", -1};
DiagSwitch s_spin{"PSX_START_BISECT_SPIN", nullptr, -1};

// Each line count is raised just before its line is printed, so the first line carries n=1.
uint32_t s_bisect_lines = 0;
uint32_t s_consumer_lines = 0;
uint32_t s_consumer_frame = 0;

// The last sample logged for one slot, against which the next is judged. While seen is false the
// other two fields hold no sample and are not compared.
struct SlotTrace {
    bool seen;
    bool start;
    uint32_t frame;
};
SlotTrace s_slot_trace[2] = {};

const char* sample_text(int v) { return v < 0 ? "na" : v != 0 ? "1" : "0"; }

// Keeps the low 32 bits of the millisecond clock, so the printed time wraps after about 49.7 days.
uint32_t wall_ms() { return uint32_t(uint64_t(psx_host_mono_ms())); }

}  // namespace

void psx_netplay_config_defaults(NetplayConfig* config)
{
    // Assigning a fresh record resets every field to its initialiser in the header, both addresses
    // included. It must therefore run before psx_netplay_apply_env, or the environment's values
    // are lost.
    if (config != nullptr) {
        *config = NetplayConfig{};
    }
}

void psx_netplay_apply_env(NetplayConfig* config)
{
    if (config == nullptr) {
        return;
    }
    // The variable can only turn this on: when the rule says no, enabled keeps what it held
    // before. PSX_NET_FORCE_TURN below works the same way.
    if (psx_switch_decide(psx_env_get("PSX_NETPLAY"), PsxSwitchRule::OnWhenSet)) {
        config->enabled = 1;
    }
    env_int("PSX_NET_SLOT", &config->local_slot);
    env_int("PSX_NET_SLOTS", &config->slots);
    env_int("PSX_NET_INPUT_PLAYER", &config->input_player);
    env_int("PSX_NET_DELAY", &config->input_delay);
    env_int("PSX_NET_PREDICTION", &config->prediction);
    if (const char* v = env_value("PSX_NET_SESSION_ID")) {
        // The base is fixed at 10 and reading stops at the first character that is not a digit, so
        // "12abc" gives 12.
        config->session_id = uint32_t(std::strtoul(v, nullptr, 10));
    }
    env_address("PSX_NET_BIND", config->bind);
    env_address("PSX_NET_PEER", config->peer);
    if (const char* v = env_value("PSX_NET_TRANSPORT")) {
        // The comparison is exact, so a mixed spelling such as "Ice" matches neither branch and
        // leaves the transport as it was.
        if (is(v, "ice") || is(v, "ICE")) {
            config->transport = NETPLAY_TRANSPORT_ICE;
        } else if (is(v, "lan") || is(v, "LAN")) {
            config->transport = NETPLAY_TRANSPORT_LAN;
        }
    }
    if (psx_switch_decide(psx_env_get("PSX_NET_FORCE_TURN"), PsxSwitchRule::OnWhenSet)) {
        config->force_turn = 1;
    }
    if (const char* v = env_value("PSX_NET_MODE")) {
        // Only these lower-case words count; "Rollback" would leave the mode unchanged.
        if (is(v, "rollback") || is(v, "rb")) {
            config->mode = NETPLAY_MODE_ROLLBACK;
        } else if (is(v, "delay") || is(v, "delay-sync")) {
            config->mode = NETPLAY_MODE_DELAY;
        }
    }
}

void psx_netplay_normalize_pad(PsxNetPad* pad)
{
    if (pad == nullptr) {
        return;
    }
    pad->valid = 1;
    for (uint8_t& s : pad->sticks) {
        // The zone reaches 23 steps to either side of the centre, 128: 105 and 151 snap to it,
        // while 104 and 152 pass through unchanged.
        if (s >= 105 && s <= 151) {
            s = NETPLAY_STICK_CENTRE;
        }
        if (pad->analog == 0) {
            s = NETPLAY_STICK_CENTRE;
        }
    }
}

int psx_netplay_release_pads()
{
    // The work is done by the SIO code; the 0 returned here is fixed and says nothing about its
    // outcome.
    sio_netplay_canonicalize_session_pads();
    return 0;
}

int psx_start_bisect_enabled() { return diag_on(s_bisect) ? 1 : 0; }

void psx_start_bisect_log(const char* path, uint32_t frame, int sdl, int cap, int deb, int sio, int latch,
                          int tip_hold, int resimulating)
{
    // Tested first, so that with the switch off no line is counted and the clock is not read.
    if (!diag_on(s_bisect)) {
        return;
    }
    ++s_bisect_lines;
    psx_log_err("start-bisect n=%u mode=%s path=%s wall_ms=%u sim=%u sdl=%s cap=%s deb=%s sio=%s latch=%d "
                "tip_hold=%d resim=%d",
                s_bisect_lines, "offline", path != nullptr ? path : "?", wall_ms(), frame, sample_text(sdl),
                sample_text(cap), sample_text(deb), sample_text(sio), latch != 0 ? 1 : 0, tip_hold != 0 ? 1 : 0,
                resimulating != 0 ? 1 : 0);
}

int psx_start_consumer_enabled() { return diag_on(s_consumer) ? 1 : 0; }

// The increment comes before the value is used, so frames start at 1 and 0 stays free to mean that
// the trace is off. Each call moves the count on, so a caller that needs one number for both slots
// must fetch it once and reuse it.
uint32_t psx_start_consumer_offline_frame() { return diag_on(s_consumer) ? ++s_consumer_frame : 0; }

void psx_start_consumer_note(int slot, uint32_t frame, uint16_t buttons)
{
    // The slot limits match the two entries of s_slot_trace, which slot indexes next.
    if (!diag_on(s_consumer) || slot < 0 || slot > 1) {
        return;
    }
    SlotTrace& t = s_slot_trace[slot];
    // Start is active low: 0xFFF7 has bit 0x0008 clear and counts as pressed, 0xFFFF as released.
    const bool start = (buttons & NETPLAY_PAD_START) == 0;
    const char* edge = start ? "↓" : "↑";
    // A slot's first sample has no earlier state, so it prints "-" like an unchanged one. For
    // example, Start up in frame 1 prints "-", up again in frame 1 prints nothing, down in frame 1
    // prints "↓", and still down in frame 2 prints "-".
    if (!t.seen || start == t.start) {
        // Within one frame only changes are worth a line; across frames every sample is one.
        if (t.seen && frame == t.frame) {
            return;
        }
        edge = "-";
    }
    ++s_consumer_lines;
    psx_log_err("start-consumer n=%u mode=%s sim=%u slot=%d start=%d edge=%s buttons=%04x wall_ms=%u resim=%d",
                s_consumer_lines, "offline", frame, slot, start ? 1 : 0, edge, unsigned(buttons), wall_ms(), 0);
    // Reached only after a line is printed. A sample skipped above had the same frame and Start
    // state as the stored one, so nothing is missed.
    t.seen = true;
    t.frame = frame;
    t.start = start;
}

// Like the queries below, the first call reads the environment and may log an announcement; later
// calls use the cached answer.
int psx_start_bisect_no_gc_update_in_admit() { return diag_on(s_no_gc_update) ? 1 : 0; }
int psx_start_bisect_no_tiphold_capture() { return diag_on(s_no_tiphold) ? 1 : 0; }
int psx_start_bisect_no_catchup() { return diag_on(s_no_catchup) ? 1 : 0; }
int psx_start_bisect_no_replay_produce() { return diag_on(s_no_replay) ? 1 : 0; }
int psx_start_bisect_spin_log() { return diag_on(s_spin) ? 1 : 0; }

void psx_start_diagnostics_reset_for_test()
{
    // Each DiagSwitch has to be in this list; one left out would keep its cached answer across a
    // reset.
    for (DiagSwitch* s : {&s_bisect, &s_consumer, &s_no_gc_update, &s_no_tiphold, &s_no_catchup, &s_no_replay,
                          &s_spin}) {
        s->cache = -1;
    }
    s_bisect_lines = 0;
    s_consumer_lines = 0;
    s_consumer_frame = 0;
    s_slot_trace[0] = s_slot_trace[1] = SlotTrace{};
}
