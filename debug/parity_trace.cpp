/*
 * Records guest dispatch and thread-switch events into a ring, each with the values of up to six
 * watched guest words and a stamp of who last wrote them. parity_trace_config sets the filter and
 * watch list, and parity_trace_arm takes the ring and switches recording on. Then
 * parity_trace_note_write updates the stamps, parity_trace_record copies them into each event it
 * keeps, and parity_trace_note_read logs reads of watched words in a second ring. An event whose
 * target is the trigger freezes all three until parity_trace_reset. A change to the armed flag,
 * frozen flag or watch list has to be followed by update_store_watch.
 */
#include "debug/parity_trace.h"

#include <cstdlib>
#include <cstring>

#include "debug/ring_copy.h"
#include "debug/trace_ranges.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"
#include "runtime/recompiled/fntrace.h"

// True only while s_ring exists: parity_trace_arm takes the ring first, and it is not given back.
bool g_parity_trace_armed = false;

namespace {

constexpr uint32_t kDefaultTcb = 0xA000E35Cu;
constexpr uint32_t kDefaultTrigger = 0x800CD3F8u;
constexpr uint32_t kDefaultWatch[kParityWatchSlots] = {0x801FEB78u, 0x8006D9ACu, 0x800CD3F8u,
                                                       0x800CD3FCu, 0x800CD404u, 0x800200F4u};
constexpr uint32_t kDefaultEpcOff = 136;
constexpr uint32_t kKernelPcbPointer = 0x108;  // first word of the process block: the current TCB
// Drops the segment bits, so mirrors of one address compare equal: 0x8006D9AC and 0xA006D9AC both
// become 0x0006D9AC.
constexpr uint32_t kPhysicalMask = 0x1FFFFFFFu;

bool s_frozen = false;
uint64_t s_seq = 0;
// 26 MiB each, taken when the trace is first armed (the read ring at its first record).
ParityTraceRecord* s_ring = nullptr;
ParityTraceRecord* s_rring = nullptr;
uint64_t s_rseq = 0;

uint32_t s_watched_tcb = 0;
uint32_t s_trigger = 0;
uint32_t s_epc_off = kDefaultEpcOff;
uint32_t s_state_off = 0;
uint32_t s_watch[kParityWatchSlots] = {};
int s_watch_count = 0;

uint32_t s_wpc[kParityWatchSlots] = {};
uint64_t s_wcycle[kParityWatchSlots] = {};
uint32_t s_wframe[kParityWatchSlots] = {};
uint32_t s_wtcb[kParityWatchSlots] = {};
// The current TCB at the latest parity_trace_record call, kept because parity_trace_note_write has
// no means of reading guest memory to find it.
uint32_t s_last_current_tcb = 0;

ParityTraceRecord* ring_alloc()
{
    return static_cast<ParityTraceRecord*>(std::calloc(kParityRingSize, sizeof(ParityTraceRecord)));
}

// The bus calls the write hook only while it can stamp something.
void update_store_watch()
{
    memory_store_watch_set(PSX_STORE_WATCH_PARITY, g_parity_trace_armed && !s_frozen && s_watch_count > 0);
}

void clear_stamps()
{
    std::memset(s_wpc, 0, sizeof s_wpc);
    std::memset(s_wcycle, 0, sizeof s_wcycle);
    std::memset(s_wframe, 0, sizeof s_wframe);
    std::memset(s_wtcb, 0, sizeof s_wtcb);
}

void copy_stamps(ParityTraceRecord& r, int i)
{
    r.wpc[i] = s_wpc[i];
    r.wcycle[i] = s_wcycle[i];
    r.wframe[i] = s_wframe[i];
    r.wtcb[i] = s_wtcb[i];
}

// The comma-separated watch list: empty tokens skipped, at most six kept.
int parse_watch_list(const char* text, uint32_t out[kParityWatchSlots])
{
    int count = 0;
    const char* p = text;
    while (*p != '\0' && count < kParityWatchSlots) {
        const char* comma = std::strchr(p, ',');
        // "0x10,,0x20" gives two entries. A token over 63 characters is cut to fit.
        const size_t len = comma != nullptr ? size_t(comma - p) : std::strlen(p);
        if (len > 0) {
            char token[64];
            const size_t n = len < sizeof token - 1 ? len : sizeof token - 1;
            std::memcpy(token, p, n);
            token[n] = '\0';
            out[count++] = trace_parse_u32_lenient(token);
        }
        if (comma == nullptr) {
            break;
        }
        p = comma + 1;
    }
    return count;
}

uint32_t env_u32(const char* name, uint32_t fallback)
{
    const char* v = psx_env_get(name);
    return v != nullptr && *v != '\0' ? trace_parse_u32_lenient(v) : fallback;
}

}  // namespace

// The table is indexed by kind, so its order has to follow the PARITY_ values.
const char* parity_kind_str(uint32_t kind)
{
    static const char* const names[] = {"dispatch", "changethread", "rfe", "yield", "save", "restore", "trigger"};
    return kind < sizeof names / sizeof names[0] ? names[kind] : "?";
}

void parity_trace_setup_from_env()
{
    if (!psx_switch_decide(psx_env_get("PSX_PARITY_TRACE"), PsxSwitchRule::OnWhenSet)) {
        return;
    }
    const uint32_t tcb = env_u32("PSX_PARITY_TCB", kDefaultTcb);
    const uint32_t trigger = env_u32("PSX_PARITY_TRIGGER", kDefaultTrigger);
    uint32_t watch[kParityWatchSlots];
    int count = kParityWatchSlots;
    const char* list = psx_env_get("PSX_PARITY_WATCH");
    if (list != nullptr && *list != '\0') {
        // A list of commas alone gives count 0: events are still recorded, without watched values.
        count = parse_watch_list(list, watch);
    } else {
        std::memcpy(watch, kDefaultWatch, sizeof watch);
    }
    parity_trace_config(tcb, trigger, kDefaultEpcOff, 0, watch, count);
    if (parity_trace_arm(1)) {
        psx_log("parity trace ARMED tcb=0x%08X trigger=0x%08X (%d watch)", tcb, trigger, count);
    } else {
        psx_log_err("parity trace could not be armed (no memory for its ring)");
    }
}

// Clears the stamps because each slot may now stand for another address. The event ring, the
// frozen flag and the armed flag stay as they are, so a frozen trace needs a reset as well.
void parity_trace_config(uint32_t watched_tcb, uint32_t trigger, uint32_t epc_off, uint32_t state_off,
                         const uint32_t* watch_list, int count)
{
    s_watched_tcb = watched_tcb;
    s_trigger = trigger;
    s_epc_off = epc_off;
    s_state_off = state_off;
    s_watch_count = count < 0 ? 0 : count > kParityWatchSlots ? kParityWatchSlots : count;
    for (int i = 0; i < kParityWatchSlots; ++i) {
        s_watch[i] = watch_list != nullptr && i < s_watch_count ? watch_list[i] : 0;
    }
    clear_stamps();
    s_rseq = 0;
    update_store_watch();
}

// Returns whether the state is the one asked for, so false means no memory for the ring. Disarming
// keeps the ring and its records for reading.
bool parity_trace_arm(int flag)
{
    if (flag != 0 && s_ring == nullptr) {
        s_ring = ring_alloc();
    }
    g_parity_trace_armed = flag != 0 && s_ring != nullptr;
    update_store_watch();
    return g_parity_trace_armed == (flag != 0);
}

ParityTraceConfig parity_trace_get_config()
{
    ParityTraceConfig c{s_watched_tcb, s_trigger, s_epc_off, s_state_off, {}, s_watch_count};
    std::memcpy(c.watch, s_watch, sizeof c.watch);
    return c;
}

bool parity_trace_is_frozen() { return s_frozen; }
uint64_t parity_trace_total() { return s_seq; }

// Configuration and arming survive, so recording goes on at once if it was armed.
void parity_trace_reset()
{
    s_seq = 0;
    s_frozen = false;
    if (s_ring != nullptr) {
        std::memset(s_ring, 0, size_t(kParityRingSize) * sizeof *s_ring);
    }
    if (s_rring != nullptr) {
        std::memset(s_rring, 0, size_t(kParityRingSize) * sizeof *s_rring);
    }
    s_rseq = 0;
    s_last_current_tcb = 0;
    clear_stamps();
    update_store_watch();
}

void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target, PsxParityReadFn read,
                         void* context)
{
    if (!g_parity_trace_armed || s_frozen || read == nullptr || s_ring == nullptr) {
        return;
    }
    uint32_t current = 0;
    // s_last_current_tcb is kept up to date even for events the filter turns away, so that writes
    // are stamped with the right TCB. Without a process block, only an unfiltered trace (watched
    // TCB 0) records, with current 0.
    const uint32_t pcb = read(context, kKernelPcbPointer);
    if (pcb == 0) {
        s_last_current_tcb = 0;
        if (s_watched_tcb != 0) {
            return;
        }
    } else {
        current = read(context, pcb);
        s_last_current_tcb = current;
        if (s_watched_tcb != 0 && current != s_watched_tcb) {
            return;
        }
    }
    ParityTraceRecord& r = s_ring[s_seq % kParityRingSize];
    r.seq = s_seq;
    r.frame = parity_host_frame();
    r.kind = kind;
    r.cycle = parity_host_cycle();
    r.current_tcb = current;
    r.pc = pc;
    r.ra = ra;
    r.sp = sp;
    r.target = target;
    r.tcb_epc = s_watched_tcb != 0 ? read(context, s_watched_tcb + s_epc_off) : 0;
    r.tcb_state = s_watched_tcb != 0 ? read(context, s_watched_tcb + s_state_off) : 0;
    for (int i = 0; i < kParityWatchSlots; ++i) {
        r.value[i] = i < s_watch_count && s_watch[i] != 0 ? read(context, s_watch[i]) : 0;
        copy_stamps(r, i);
    }
    ++s_seq;
    // The trigger event is itself the last record kept. Only events that passed the TCB filter get
    // here, and the target is compared with its segment bits.
    if (s_trigger != 0 && target == s_trigger) {
        // The ring keeps the history up to here until a reset.
        s_frozen = true;
        r.kind = PARITY_TRIGGER;
        update_store_watch();
    }
}

void parity_trace_note_write(uint32_t addr, uint32_t width, uint32_t pc)
{
    if (!g_parity_trace_armed || s_frozen || s_watch_count == 0) {
        return;
    }
    const uint32_t a = addr & kPhysicalMask;
    const uint32_t n = width == 0 ? 1 : width;
    for (int i = 0; i < s_watch_count; ++i) {
        const uint32_t w = s_watch[i] & kPhysicalMask;
        // Two ranges overlap when each starts before the other ends. For a watched word at 0x100,
        // two bytes at 0x102 hit, and two at 0xFE do not, as 0xFE + 2 is not above 0x100. There is
        // no break, since one write can touch several slots.
        if (w != 0 && a < w + 4 && w < a + n) {
            s_wpc[i] = pc;
            s_wcycle[i] = parity_host_cycle();
            s_wframe[i] = parity_host_frame();
            s_wtcb[i] = s_last_current_tcb;
        }
    }
}

int parity_trace_get(ParityTraceRecord* out, int max) { return ring_copy_newest(s_ring, s_seq, kParityRingSize, out, max); }

// The record borrows fields: tcb_epc holds the address read and target the value. Reads count as
// four bytes wide, and only the first matching slot is logged.
void parity_trace_note_read(uint32_t addr, uint32_t value, uint32_t pc)
{
    if (!g_parity_trace_armed || s_frozen || s_watch_count == 0) {
        return;
    }
    const uint32_t a = addr & kPhysicalMask;
    for (int i = 0; i < s_watch_count; ++i) {
        const uint32_t w = s_watch[i] & kPhysicalMask;
        if (w == 0 || !(a < w + 4 && w < a + 4)) {
            continue;
        }
        // Taken on the first hit; if that fails, the next hit tries again.
        if (s_rring == nullptr && (s_rring = ring_alloc()) == nullptr) {
            return;
        }
        ParityTraceRecord& r = s_rring[s_rseq % kParityRingSize];
        r = ParityTraceRecord{};
        r.seq = s_rseq;
        r.frame = parity_host_frame();
        r.cycle = parity_host_cycle();
        r.kind = PARITY_DISPATCH;
        r.pc = pc;
        r.tcb_epc = addr;
        r.target = value;
        r.value[i] = value;
        copy_stamps(r, i);
        ++s_rseq;
        return;
    }
}

uint64_t parity_trace_reads_total() { return s_rseq; }

int parity_trace_reads_get(ParityTraceRecord* out, int max) { return ring_copy_newest(s_rring, s_rseq, kParityRingSize, out, max); }

// Disarms first, so both calls below leave the store watch off. The rings stay allocated.
void parity_trace_reset_for_test()
{
    g_parity_trace_armed = false;
    parity_trace_config(0, 0, kDefaultEpcOff, 0, nullptr, 0);
    parity_trace_reset();
}
