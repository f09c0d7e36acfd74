// The interpreter's diagnostics at the boundary between interpreted and compiled code: per-frame
// statistics of two hot guest functions, the boundary probe ("xprobe") over calls from overlay
// libraries back into the dispatcher with its fatal trip, and the instruction-log marker. Both
// JSON texts go into the crash report. The probe's rings are allocated on its first watched call;
// with nothing watched a call-out costs one compare. Main thread only.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/json_text.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_env.h"

// Counts calls per host frame and keeps the recent ones in rings that two JSON writers turn into
// text. A hot-site note adds to the running frame until the frame number changes, then files the
// finished frame in the site's history. A watched call goes through dirty_ram_xprobe_call_note,
// which updates the running frame's totals, files a detail record and compares against the
// thresholds last, so that the rings already hold the call that trips. Ring slots are running
// sequence numbers masked by the ring size, which must therefore be a power of two. Settings come
// from the environment or from explicit calls, and an explicit call wins.
uint32_t g_dirty_hot_site_phys[2] = {DIRTY_HOT_SITE_A & PSX_PHYS_MASK, DIRTY_HOT_SITE_B & PSX_PHYS_MASK};
// The 0xFFFFFFFF is the frame field's "nothing noted yet" mark, the same value as NO_FRAME below;
// the first note then files no history entry.
DirtyHotSite g_site_interp = {{}, 0, 0, 0xFFFFFFFFu, 0};
DirtyHotSite g_site_dd954 = {{}, 0, 0, 0xFFFFFFFFu, 0};
DirtyHotSite g_site_dd264 = {{}, 0, 0, 0xFFFFFFFFu, 0};

// A trip threshold of zero or less is switched off; the warmup is the first frame number at which
// a trip may happen.
int32_t g_xprobe_frame_trip = 0;
int32_t g_xprobe_stk_kb = 0;
int32_t g_xprobe_warmup = 0;
XprobeDetail* g_xdet = nullptr;
// Counts the records ever written, not a slot; it goes back to zero only when the ring is freed.
uint64_t g_xdet_seq = 0;
XprobeSummary* g_xsum = nullptr;
uint64_t g_xsum_seq = 0;

DirtyInsnLogRecord g_dirty_ram_insn_log = {};

namespace {

constexpr uint32_t NO_FRAME = 0xFFFFFFFFu;
constexpr uint32_t HOT_HISTORY = 32;
constexpr uint8_t OP_DISPATCH_CALL = 6;
constexpr uint8_t SITE_BEFORE = 20;
constexpr uint8_t SITE_AFTER = 21;
constexpr uint32_t DETAIL_CONTEXT = 24;  // records quoted before the current frame's first
// No JSON entry is begun with less room than this.
constexpr size_t HOT_ENTRY_ROOM = 96;
constexpr size_t DETAIL_ENTRY_ROOM = 240;
constexpr size_t SUMMARY_ENTRY_ROOM = 160;

constexpr const char* kWatchedOps[] = {"JAL", "JALR", "JR", "J", "DD", "BR", "RES"};
constexpr const char* kDetailOps[] = {"JAL", "JALR", "JR", "J", "DD", "BR"};

constexpr char kTripMessage[] =
    "xprobe: interp<->compiled boundary onset trip (per-frame crossings/host-stack over armed threshold "
    "\xE2\x80\x94 see xprobe rings)";

// The configured hot sites as given (their names in the JSON).
uint32_t s_hot_site_addr[2] = {DIRTY_HOT_SITE_A, DIRTY_HOT_SITE_B};

uint32_t s_xprobe_watch[XPROBE_WATCH_MAX] = {};
uint32_t s_xprobe_watch_n = 0;
// Set by the first environment read and also by an explicit watch list, so that the environment
// cannot replace that list later.
bool s_xprobe_watch_env_done = false;
bool s_xprobe_thresholds_done = false;
int32_t s_xprobe_tripped = 0;

// Running totals of the frame that had the latest watched call; they reach the summary ring
// through push_summary.
uint32_t s_xf_frame = NO_FRAME;
uint32_t s_xf_crossings = 0;
uint32_t s_xf_a954 = 0;
int32_t s_xf_depth_max = 0;
uint32_t s_xf_stk_max_kb = 0;
uint64_t s_xf_cyc_start = 0;
// Written once, at the first sighting, and kept across frames and re-arming.
uint32_t s_xf_first_depth_frame = NO_FRAME;
uint64_t s_xf_first_depth_cycle = 0;

uint32_t host_frame() { return static_cast<uint32_t>(s_frame_count); }

// An index past the table gives "?": 6 is "RES" among the seven watched names but lies outside the
// six detail names.
template <size_t N>
const char* op_name(const char* const (&names)[N], uint8_t op)
{
    return op < N ? names[op] : "?";
}

// Replaces the whole list; null leaves it empty. Base 0 accepts hex, octal and decimal, so "0x10,
// 20;010" yields 16, 20 and 8 before masking. Parsing ends at the first text that is no number,
// keeping what came before, and entries past XPROBE_WATCH_MAX are ignored.
void parse_watch(const char* text)
{
    s_xprobe_watch_n = 0;
    if (text == nullptr) {
        return;
    }
    const char* p = text;
    while (s_xprobe_watch_n < XPROBE_WATCH_MAX) {
        while (*p == ' ' || *p == '\t' || *p == ',' || *p == ';') {
            ++p;
        }
        if (*p == '\0') {
            return;
        }
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 0);
        // strtoul leaves end at p when it finds no digits; without this exit the loop would store
        // zeros from the same spot until the list was full.
        if (end == p) {
            return;
        }
        s_xprobe_watch[s_xprobe_watch_n++] = static_cast<uint32_t>(v) & PSX_PHYS_MASK;
        p = end;
    }
}

void watch_from_env_once()
{
    if (!s_xprobe_watch_env_done) {
        s_xprobe_watch_env_done = true;
        parse_watch(psx_env_get("PSX_XPROBE_WATCH"));
    }
}

// Expects an address already masked with PSX_PHYS_MASK, as the list entries are.
bool watched(uint32_t phys)
{
    for (uint32_t i = 0; i < s_xprobe_watch_n; ++i) {
        if (s_xprobe_watch[i] == phys) {
            return true;
        }
    }
    return false;
}

// A decimal threshold from the environment, when set and not empty.
void threshold_from_env(const char* name, int32_t* out)
{
    // Held at 64 bits so that a large value is clamped instead of wrapped: 3000000000 is stored as
    // 2147483647. When the parse reports no value, the threshold stays as it was.
    int64_t v = 0;
    if (psx_parse_atoi(psx_env_get(name), &v)) {
        *out = static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v));
    }
}

// Each ring is allocated separately, and one that failed is tried again at the next watched call.
// On false the caller skips the detail record, but counting and tripping go on.
bool rings_ready()
{
    if (g_xdet == nullptr) {
        g_xdet = static_cast<XprobeDetail*>(std::calloc(XPROBE_DETAIL_RECORDS, sizeof(XprobeDetail)));
    }
    if (g_xsum == nullptr) {
        g_xsum = static_cast<XprobeSummary*>(std::calloc(XPROBE_SUMMARY_RECORDS, sizeof(XprobeSummary)));
    }
    return g_xdet != nullptr && g_xsum != nullptr;
}

// Copies the running totals without closing the frame. The cycle span runs from the frame's first
// watched call to this moment, so on a frame change it reaches up to the first watched call of the
// later frame.
void push_summary()
{
    if (g_xsum == nullptr) {
        return;
    }
    g_xsum[g_xsum_seq & (XPROBE_SUMMARY_RECORDS - 1)] = {s_xf_frame,      s_xf_crossings,  s_xf_a954,
                                                        s_xf_depth_max, s_xf_stk_max_kb,
                                                        psx_cycle_count - s_xf_cyc_start};
    ++g_xsum_seq;
}

// Whole KiB, rounded down: 2047 bytes used give 1. When the usage cannot be told the result is 0,
// which no stack threshold can trip on.
uint32_t host_stack_kib()
{
    uintptr_t used = 0;
    uintptr_t size = 0;
    if (!dirty_ram_host_stack_usage(__builtin_frame_address(0), &used, &size)) {
        return 0;
    }
    return static_cast<uint32_t>(used / 1024);
}

// Clamps to the 16-bit field: -1 is recorded as 0 and 70000 as 65535.
uint16_t depth_now()
{
    return static_cast<uint16_t>(g_mixed_depth <= 0 ? 0 : (g_mixed_depth > 0xFFFF ? 0xFFFF : g_mixed_depth));
}

// with_irq selects the name table as well as the two interrupt fields, so the "watched" and
// "detail" lists differ in both.
void write_detail(JsonText& out, const XprobeDetail& r, bool first, bool with_irq)
{
    const char* sep = first ? "" : ",";
    const char* op = with_irq ? op_name(kDetailOps, r.op) : op_name(kWatchedOps, r.op);
    out.printf("%s{\"f\":%u,\"cyc\":%llu,\"op\":\"%s\",\"site\":%u,\"src\":\"0x%08X\",\"tgt\":\"0x%08X\","
               "\"ds\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"d\":%u,\"stk\":%u",
               sep, r.frame, static_cast<unsigned long long>(r.cycle), op, r.site, r.src, r.tgt, r.ds, r.sp, r.ra,
               r.depth, r.stk);
    if (with_irq) {
        out.printf(",\"ist\":\"0x%X\",\"imk\":\"0x%X\"", r.istat, r.imask);
    }
    out.append("}");
}

// Sequence number of the oldest record still in the ring: after 40 writes to a ring of 32 it is 8,
// and records 8 to 39 are live.
uint64_t oldest(uint64_t seq, uint32_t ring) { return seq > ring ? seq - ring : 0; }

}  // namespace

// ---- hot sites ----------------------------------------------------------------------------------

void dirty_ram_hot_sites_set(uint32_t site_a, uint32_t site_b)
{
    // The given addresses are kept for the JSON names, the masked ones for comparing. Counts
    // gathered so far are not cleared.
    s_hot_site_addr[0] = site_a;
    s_hot_site_addr[1] = site_b;
    g_dirty_hot_site_phys[0] = site_a & PSX_PHYS_MASK;
    g_dirty_hot_site_phys[1] = site_b & PSX_PHYS_MASK;
}

// A frame is closed by the first note of a later one, so its cycle stamp is taken then. Three
// notes in frame 10 and one in frame 12 leave a history entry of frame 10 with count 3, a maximum
// of at least 3, and frame 12 running at 1. The maximum covers closed frames only.
void dirty_ram_hot_site_note(DirtyHotSite* site)
{
    const uint32_t frame = host_frame();
    if (frame == site->frame) {
        ++site->count;
        return;
    }
    if (site->frame != NO_FRAME) {
        site->history[site->written & (HOT_HISTORY - 1)] = {site->frame, site->count, psx_cycle_count};
        ++site->written;
        if (site->count > site->max_count) {
            site->max_count = site->count;
        }
    }
    site->frame = frame;
    site->count = 1;
}

// Writes bare members, each ending in a comma, without enclosing braces: the caller supplies the
// object and a further member after these. The first two share an address and are told apart by
// their prefix.
int dirty_ram_re954_json(char* buf, int size)
{
    JsonText out(buf, size > 0 ? static_cast<size_t>(size) : 0);
    struct Member {
        const char* prefix;
        uint32_t addr;
        const DirtyHotSite* site;
    };
    const Member members[] = {{"reentry_interp_", s_hot_site_addr[0], &g_site_interp},
                              {"dispatch_", s_hot_site_addr[0], &g_site_dd954},
                              {"dispatch_", s_hot_site_addr[1], &g_site_dd264}};
    for (const Member& m : members) {
        const DirtyHotSite& s = *m.site;
        out.printf("  \"%s%08X\": {\"max_per_frame\":%u,\"cur_frame\":%u,\"cur_count\":%u,\"history\":[", m.prefix,
                   m.addr, s.max_count, s.frame, s.count);
        const uint64_t from = oldest(s.written, HOT_HISTORY);
        // Runs from oldest to newest, so when room runs short it is the newest entries that are
        // left out.
        for (uint64_t i = from; i < s.written && out.room() >= HOT_ENTRY_ROOM; ++i) {
            const DirtyHotSiteFrame& h = s.history[i & (HOT_HISTORY - 1)];
            out.printf("%s{\"f\":%u,\"n\":%u,\"cyc\":%llu}", i == from ? "" : ",", h.frame, h.count,
                       static_cast<unsigned long long>(h.cycle));
        }
        out.append("]},\n");
    }
    return out.length();
}

// ---- boundary probe -----------------------------------------------------------------------------

void dirty_ram_xprobe_call_note(CPUState* ctx, uint32_t target, uint32_t return_pc, uint8_t after)
{
    // Must come before the count is tested, since the list may still be waiting in the
    // environment.
    watch_from_env_once();
    if (__builtin_expect(s_xprobe_watch_n == 0, 1)) {
        return;
    }
    // Compared by physical address, so the same function matches through any address that masks to
    // it.
    const uint32_t phys = target & PSX_PHYS_MASK;
    if (!watched(phys)) {
        return;
    }
    if (!s_xprobe_thresholds_done) {
        s_xprobe_thresholds_done = true;
        threshold_from_env("PSX_XPROBE_FRAME_TRIP", &g_xprobe_frame_trip);
        threshold_from_env("PSX_XPROBE_STK_KB", &g_xprobe_stk_kb);
        threshold_from_env("PSX_XPROBE_WARMUP", &g_xprobe_warmup);
    }
    const bool rings = rings_ready();
    const uint32_t frame = host_frame();
    const bool hot_a = phys == g_dirty_hot_site_phys[0];
    if (frame == s_xf_frame) {
        ++s_xf_crossings;
        if (hot_a) {
            ++s_xf_a954;
        }
        if (g_mixed_depth > s_xf_depth_max) {
            s_xf_depth_max = g_mixed_depth;
        }
        if (g_mixed_depth > 0 && s_xf_first_depth_frame == NO_FRAME) {
            s_xf_first_depth_frame = frame;
            s_xf_first_depth_cycle = psx_cycle_count;
        }
    } else {
        // The old frame's totals have to be filed before the lines below overwrite them.
        if (s_xf_frame != NO_FRAME) {
            push_summary();
        }
        // g_mixed_depth is left alone: it counts compiled functions still on the host stack, and
        // zeroing it under them would make their returns drive it below zero.
        s_xf_frame = frame;
        s_xf_crossings = 1;
        s_xf_a954 = hot_a ? 1 : 0;
        s_xf_depth_max = 0;
        s_xf_stk_max_kb = 0;
        s_xf_cyc_start = psx_cycle_count;
    }

    const uint32_t stk = host_stack_kib();
    if (stk > s_xf_stk_max_kb) {
        s_xf_stk_max_kb = stk;
    }
    if (rings) {
        XprobeDetail& r = g_xdet[g_xdet_seq & (XPROBE_DETAIL_RECORDS - 1)];
        // Cleared first because the slot may hold an older record; without a CPU state the
        // register fields then read zero.
        r = {};
        r.frame = frame;
        r.cycle = psx_cycle_count;
        r.src = return_pc;
        r.tgt = target;
        if (ctx != nullptr) {
            // After the call this is register 2, where the MIPS convention returns a value; before
            // it, register 4, the first argument.
            r.ds = after != 0 ? ctx->gpr[2] : ctx->gpr[4];
            r.sp = ctx->gpr[29];
            r.ra = ctx->gpr[31];
        }
        r.stk = stk;
        r.istat = i_stat;
        r.imask = i_mask;
        r.depth = depth_now();
        r.op = OP_DISPATCH_CALL;
        r.site = after != 0 ? SITE_AFTER : SITE_BEFORE;
        ++g_xdet_seq;
    }

    // Both limits are exclusive: with a frame trip of 100, the 101st watched call of a frame
    // trips. The frame is widened to 64 bits so that a negative warmup compares as negative and is
    // already over at frame 0.
    if (s_xprobe_tripped == 0 && static_cast<int64_t>(frame) >= g_xprobe_warmup &&
        ((g_xprobe_frame_trip > 0 && s_xf_crossings > static_cast<uint32_t>(g_xprobe_frame_trip)) ||
         (g_xprobe_stk_kb > 0 && stk > static_cast<uint32_t>(g_xprobe_stk_kb)))) {
        // Latched before the halt, so that JSON written from then on reports the trip.
        s_xprobe_tripped = 1;
        psx_fatal_halt(kTripMessage);
    }
}

// Clears the latch, so a probe that has tripped can trip again. The running frame's count is kept,
// and a lower threshold may therefore trip at the very next watched call.
void dirty_ram_xprobe_arm(int32_t frame_trip, int32_t stk_kb, int32_t warmup)
{
    s_xprobe_tripped = 0;
    s_xprobe_thresholds_done = true;  // what the debug server armed outranks the environment
    g_xprobe_frame_trip = frame_trip;
    g_xprobe_stk_kb = stk_kb;
    g_xprobe_warmup = warmup;
}

void dirty_ram_xprobe_watch_set(const char* text)
{
    s_xprobe_watch_env_done = true;
    parse_watch(text);
}

// Returns 1 for a valid index and 0 otherwise. The address given out is the masked one, and addr
// may be null to test the index alone.
int dirty_ram_xprobe_watch_get(int index, uint32_t* addr)
{
    if (index < 0 || static_cast<uint32_t>(index) >= s_xprobe_watch_n) {
        return 0;
    }
    if (addr != nullptr) {
        *addr = s_xprobe_watch[index];
    }
    return 1;
}

int dirty_ram_xprobe_watch_count()
{
    return static_cast<int>(s_xprobe_watch_n);
}

// Files the running frame first so that the summary includes it. This writes to the ring: a second
// call within the same frame adds another entry for it.
int dirty_ram_xprobe_json(char* buf, int size)
{
    if (s_xf_frame != NO_FRAME) {
        push_summary();
    }
    JsonText out(buf, size > 0 ? static_cast<size_t>(size) : 0);
    out.printf("{\n    \"tripped\": %d, \"trip_frame\": %u, \"mixed_depth_now\": %d,\n    \"first_depth_frame\": %u, "
               "\"first_depth_cycle\": %llu,\n    \"frame_trip\": %d, \"stk_kb_trip\": %d, \"warmup\": %d,\n",
               s_xprobe_tripped, s_xf_frame, g_mixed_depth, s_xf_first_depth_frame,
               static_cast<unsigned long long>(s_xf_first_depth_cycle), g_xprobe_frame_trip, g_xprobe_stk_kb,
               g_xprobe_warmup);

    // Without a ring the start equals the end, so the loops below run zero times and never touch
    // the null pointer.
    const uint64_t det_from = g_xdet != nullptr ? oldest(g_xdet_seq, XPROBE_DETAIL_RECORDS) : g_xdet_seq;
    out.append("    \"watched\": [");
    // Records may be skipped, so the separator cannot be decided from the index as in the summary
    // loop.
    bool first = true;
    for (uint64_t i = det_from; i < g_xdet_seq && out.room() >= DETAIL_ENTRY_ROOM; ++i) {
        const XprobeDetail& r = g_xdet[i & (XPROBE_DETAIL_RECORDS - 1)];
        // Records with OP_DISPATCH_CALL were checked against the list when written and stay listed
        // even if it has changed since; others are checked against the list as it is now.
        if (r.op != OP_DISPATCH_CALL && !watched(r.tgt & PSX_PHYS_MASK)) {
            continue;
        }
        write_detail(out, r, first, false);
        first = false;
    }
    out.append("],\n");

    out.append("    \"summary\": [");
    const uint64_t sum_from = g_xsum != nullptr ? oldest(g_xsum_seq, XPROBE_SUMMARY_RECORDS) : g_xsum_seq;
    for (uint64_t i = sum_from; i < g_xsum_seq && out.room() >= SUMMARY_ENTRY_ROOM; ++i) {
        const XprobeSummary& s = g_xsum[i & (XPROBE_SUMMARY_RECORDS - 1)];
        out.printf("%s{\"f\":%u,\"cr\":%u,\"a954\":%u,\"dmax\":%d,\"stk\":%u,\"cyc\":%llu}", i == sum_from ? "" : ",",
                   s.frame, s.crossings, s.a954, s.depth_max, s.stk_max_kb,
                   static_cast<unsigned long long>(s.cycles));
    }
    out.append("],\n");

    // From a little before the current frame's first record, or the newest few.
    uint64_t from = g_xdet_seq;
    for (uint64_t i = det_from; i < g_xdet_seq; ++i) {
        if (g_xdet[i & (XPROBE_DETAIL_RECORDS - 1)].frame == s_xf_frame) {
            from = i;
            break;
        }
    }
    // With the oldest record at 0, a frame starting at record 60 is quoted from 36, and one
    // starting at 10 from 0. Adding on the right-hand side keeps the unsigned subtraction from
    // wrapping. If the frame has no record, from is still the end, which gives the newest 24.
    from = from >= det_from + DETAIL_CONTEXT ? from - DETAIL_CONTEXT : det_from;
    out.append("    \"detail\": [");
    for (uint64_t i = from; i < g_xdet_seq && out.room() >= DETAIL_ENTRY_ROOM; ++i) {
        write_detail(out, g_xdet[i & (XPROBE_DETAIL_RECORDS - 1)], i == from, true);
    }
    out.append("]\n  }");
    return out.length();
}

// ---- instruction-log marker -----------------------------------------------------------------------

uint32_t dirty_ram_log_marker(uint32_t pc, uint32_t value, int kind)
{
    // While the log is frozen the record and its sequence number stay untouched, and the caller
    // gets the frozen value instead of the frame.
    if (g_insn_log_frozen != 0) {
        return static_cast<uint32_t>(g_insn_log_frozen);
    }
    g_dirty_ram_insn_log = {};
    g_dirty_ram_insn_log.seq = g_dirty_ram_insn_log_seq++;
    g_dirty_ram_insn_log.pc = pc;
    g_dirty_ram_insn_log.insn = value;
    g_dirty_ram_insn_log.frame = host_frame();
    // Stored as an offset from 56 and cut to 8 bits: kind 58 becomes 2.
    g_dirty_ram_insn_log.transferred = static_cast<uint8_t>(kind - 56);
    return g_dirty_ram_insn_log.frame;
}

// ---- test support -------------------------------------------------------------------------------

void dirty_ram_diag_reset_for_test()
{
    dirty_ram_hot_sites_set(DIRTY_HOT_SITE_A, DIRTY_HOT_SITE_B);
    g_site_interp = g_site_dd954 = g_site_dd264 = DirtyHotSite{{}, 0, 0, NO_FRAME, 0};
    s_xprobe_watch_n = 0;
    // Clearing both flags makes the next calls read the environment again.
    s_xprobe_watch_env_done = false;
    s_xprobe_thresholds_done = false;
    s_xprobe_tripped = 0;
    g_xprobe_frame_trip = g_xprobe_stk_kb = g_xprobe_warmup = 0;
    std::free(g_xdet);  // a probe that watches nothing allocates no ring
    g_xdet = nullptr;
    // Has to go back to zero along with its ring: a leftover number would make the JSON list
    // zeroed slots of a new ring as records.
    g_xdet_seq = 0;
    std::free(g_xsum);
    g_xsum = nullptr;
    g_xsum_seq = 0;
    s_xf_frame = NO_FRAME;
    s_xf_crossings = s_xf_a954 = s_xf_stk_max_kb = 0;
    s_xf_depth_max = 0;
    s_xf_cyc_start = 0;
    s_xf_first_depth_frame = NO_FRAME;
    s_xf_first_depth_cycle = 0;
    g_dirty_ram_insn_log = {};
}
