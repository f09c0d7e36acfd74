// CD-ROM diagnostics: the trace ring, the command and sector histories, the read-timing records
// with their statistics, and the log lines switched on from the environment. The rings are large
// and most runs never read them, so each is allocated when first written or asked for. A ring that
// cannot be allocated is reported once and stays empty: diagnostics never stop the drive.
#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_internal.h"
#include "cdrom/cdrom_neighbours.h"
#include "debug/debug_server.h"
#include "runtime/core/clock_neighbours.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"
#include "runtime/recompiled/psx_dispatch.h"

using namespace cdrom_impl;

namespace {

// Recorders take their slot from a ring, whose running sequence number picks the index, so new
// records overwrite the oldest once it is full. Trace, command and sector records are filled in
// one go from the controller state, which is read through S and not assigned here. A timing record
// is instead opened by timing_open and completed later, through its sequence number, by
// timing_flag and timing_mark_raised; both go through timing_at, which refuses a number already
// overwritten. cdrom_timing_reset erases no record: it moves the baseline from which
// cdrom_timing_stats_json counts.
CdromState& S = g_cdrom_state;

template <class T, uint32_t Capacity>
struct Ring {
    // For a trivial type, new T[Capacity] writes nothing to the memory, and clear() may zero
    // records with memset.
    static_assert(std::is_trivial_v<T>, "a new ring is left as the system gives it");

    explicit Ring(const char* ring_name) : name(ring_name) {}

    const char* name;
    std::unique_ptr<T[]> records;
    // Records made since the last clear, not an index: it runs on past Capacity. With a capacity
    // of 4 and seq 6, slots 0 and 1 hold records 4 and 5, and slots 2 and 3 still hold 2 and 3.
    uint64_t seq = 0;
    bool unavailable = false;   // allocation failed once; not tried again, so sequences stay consistent

    // Null when the ring could not be allocated.
    T* get()
    {
        if (!records && !unavailable) {
            // Not cleared: a record is read only after next() has written it, so the pages are
            // touched only as records are written.
            records.reset(new (std::nothrow) T[Capacity]);
            // The nothrow form of new gives null on failure instead of throwing, so callers only
            // have to test the pointer.
            if (!records) {
                unavailable = true;
                psx_log_err("cdrom: no memory for the %s ring (%zu bytes); its records are not kept", name,
                            sizeof(T) * size_t{Capacity});
            }
        }
        return records.get();
    }
    // The next record, cleared and numbered; null (nothing recorded) without a ring.
    T* next()
    {
        T* ring = get();
        if (ring == nullptr) {
            return nullptr;
        }
        T& r = ring[seq % Capacity];
        // Fields a recorder leaves unset must read as zero, not as the overwritten record or
        // uninitialised memory. The timing flags rely on this, since they are only ever OR-ed in.
        r = T{};
        r.seq = seq++;
        return &r;
    }
    // The storage is kept, so a pointer handed out by a getter stays valid across a clear. A
    // failed allocation is not retried afterwards either.
    void clear()
    {
        // Only the first min(seq, Capacity) records have been written since the last clear.
        if (records) {
            std::memset(static_cast<void*>(records.get()), 0, sizeof(T) * std::min<uint64_t>(seq, Capacity));
        }
        seq = 0;
    }
};

Ring<CdromTraceRecord, CDROM_TRACE_CAPACITY> s_trace{"trace"};
Ring<CdromCommandRecord, CDROM_COMMAND_HISTORY_CAPACITY> s_commands{"command history"};
Ring<CdromSectorRecord, CDROM_SECTOR_HISTORY_CAPACITY> s_sectors{"sector history"};
Ring<CdromTimingRecord, CDROM_TIMING_CAPACITY> s_timing{"read timing"};

// Value of s_timing.seq at the last cdrom_timing_reset. It must not exceed s_timing.seq, or the
// unsigned subtraction in the statistics wraps.
uint64_t s_cd_timing_reset_seq = 0;
uint64_t s_cd_timing_reset_cycle = 0;
uint64_t s_cd_timing_stream_starts = 0;
// Record whose INT1 was armed last, the one timing_mark_raised completes; -1 for none, hence
// signed.
int64_t s_cd_timing_irq_seq = -1;
// Only kept here on behalf of the callers of timing_set_pending and timing_pending_seq; -1 after a
// test reset.
int64_t s_cd_timing_pending_seq = -1;
uint64_t s_probe_count[PROBE_KINDS] = {};
uint64_t s_probe_cycles[PROBE_KINDS] = {};

int s_bisect_switch = -1;
int s_dma_trace_switch = -1;

// Zero means either that nothing is pending or that the response is already due; pending_active in
// the trace record tells the two apart.
uint32_t pending_due_in() { return S.pending.active ? wait_until(S.pending.due) : 0; }

// The record of sequence seq while it is still among the kept ones.
CdromTimingRecord* timing_at(uint64_t seq)
{
    // Reads the pointer directly rather than through get(), so a lookup never allocates the ring.
    CdromTimingRecord* ring = s_timing.records.get();
    // The second test must precede the subtraction, which would wrap for a sequence not yet
    // recorded. With a capacity of 4 and six records made, 6 - 2 = 4 is still kept, while 6 - 1 =
    // 5 has been overwritten.
    if (ring == nullptr || seq >= s_timing.seq || s_timing.seq - seq > CDROM_TIMING_CAPACITY) {
        return nullptr;
    }
    CdromTimingRecord& r = ring[seq % CDROM_TIMING_CAPACITY];
    return r.seq == seq ? &r : nullptr;
}

// Up to 16 bytes as "aa,bb,cc", or "-" for none.
void hex_list(char* out, size_t size, const uint8_t* bytes, int count)
{
    if (count <= 0 || bytes == nullptr) {
        std::snprintf(out, size, "-");
        return;
    }
    size_t used = 0;
    out[0] = '\0';
    // snprintf returns the length it wanted to write, so used can pass size; the test ends the
    // loop before size - used wraps. Sixteen bytes need 2 + 15 * 3 = 47 characters and the
    // terminator, which fits the 64-byte buffers of log_command.
    for (int i = 0; i < count && i < FIFO_BYTES && used < size; ++i) {
        used += static_cast<size_t>(std::snprintf(out + used, size - used, i ? ",%02x" : "%02x", bytes[i]));
    }
}

}  // namespace

namespace cdrom_impl {

uint32_t diag_frame() { return static_cast<uint32_t>(s_frame_count); }

// Registers are captured as they stand at the call, so whether a caller traces before or after
// changing one decides which value is kept.
void trace(uint8_t kind, uint32_t addr, uint32_t value, uint8_t extra)
{
    CdromTraceRecord* const rec = s_trace.next();
    if (rec == nullptr) {
        return;
    }
    CdromTraceRecord& r = *rec;
    const RingSlot& slot = current_slot();
    r.addr = addr;
    r.value = value;
    r.func = g_debug_current_func_addr;
    r.store_pc = g_debug_last_store_pc;
    r.frame = diag_frame();
    r.i_stat = i_stat;
    r.kind = kind;
    r.extra = extra;
    r.index_reg = S.index_reg;
    r.stat_reg = S.stat_reg;
    r.irq_enable = S.irq_enable;
    r.irq_flag = S.irq_flag;
    r.param_count = static_cast<uint8_t>(S.param_count);
    r.response_read = static_cast<uint8_t>(S.response_read);
    r.response_count = static_cast<uint8_t>(S.response_count);
    // The slot fields describe the slot at the ring's read position, not the one being filled by
    // the read stream.
    r.slot_unread = slot_unread(slot) ? 1 : 0;
    r.request_reg = S.request_reg;
    r.mode_reg = S.mode_reg;
    r.pending_cmd = S.pending.cmd;
    r.pending_active = static_cast<uint8_t>(S.pending.active);
    r.reading = static_cast<uint8_t>(S.reading);
    r.read_cmd = S.read_cmd;
    r.slot_read_pos = static_cast<uint32_t>(slot.read_pos);
    r.slot_length = static_cast<uint32_t>(slot.length);
    r.pending_due_in = pending_due_in();
    r.read_delay = S.read_delay;
}

void command_history_add(uint8_t kind, uint8_t cmd, const uint8_t* params, int count)
{
    CdromCommandRecord* const rec = s_commands.next();
    if (rec == nullptr) {
        return;
    }
    CdromCommandRecord& r = *rec;
    r.cycle = now();
    r.frame = diag_frame();
    r.func = g_debug_current_func_addr;
    r.store_pc = g_debug_last_store_pc;
    r.i_stat = i_stat;
    r.kind = kind;
    r.cmd = cmd;
    // Bounds both the copy and the stored count to the record's parameter bytes: a count of 20 is
    // kept as 16, a negative one as 0.
    const int n = std::clamp(count, 0, FIFO_BYTES);
    r.param_count = static_cast<uint8_t>(n);
    // Without a parameter pointer the count is still recorded, and the bytes stay zero from
    // next().
    if (params != nullptr) {
        std::memcpy(r.params, params, static_cast<size_t>(n));
    }
    r.stat_reg = S.stat_reg;
    r.request_reg = S.request_reg;
    r.irq_enable = S.irq_enable;
    r.irq_flag = S.irq_flag;
    r.mode_reg = S.mode_reg;
    r.seek_min = S.seek_min;
    r.seek_sec = S.seek_sec;
    r.seek_sect = S.seek_sect;
    r.read_min = static_cast<uint8_t>(S.read_min);
    r.read_sec = static_cast<uint8_t>(S.read_sec);
    r.read_sect = static_cast<uint8_t>(S.read_sect);
    r.read_cmd = S.read_cmd;
    r.reading = S.reading ? 1 : 0;
    r.pending_cmd = S.pending.cmd;
    r.pending_active = S.pending.active ? 1 : 0;
    r.queued_cmd = S.queued_cmd.cmd;
    r.queued_flag = S.queued_cmd.queued ? 1 : 0;
}

void sector_history_add(const CdromSectorRecord& rec)
{
    CdromSectorRecord* const r = s_sectors.next();
    if (r == nullptr) {
        return;
    }
    // The whole-record copy below also overwrites the sequence number, so the ring's own is saved
    // and put back; whatever the caller left in rec.seq is ignored.
    const uint64_t seq = r->seq;
    *r = rec;
    r->seq = seq;
}

// The timing ring, its baseline and the probe totals survive a controller init; only
// diag_reset_for_test clears those.
void diag_reset_for_init()
{
    s_trace.clear();
    s_commands.clear();
    s_sectors.clear();
}

void diag_reset_for_test()
{
    diag_reset_for_init();
    s_timing.clear();
    // Clearing the ring restarts its numbering at 0, so the baseline has to follow, and the two
    // remembered sequences are dropped because they could otherwise match new, unrelated records.
    s_cd_timing_reset_seq = 0;
    s_cd_timing_reset_cycle = 0;
    s_cd_timing_stream_starts = 0;
    s_cd_timing_irq_seq = -1;
    s_cd_timing_pending_seq = -1;
    std::fill(std::begin(s_probe_count), std::end(s_probe_count), 0);
    std::fill(std::begin(s_probe_cycles), std::end(s_probe_cycles), 0);
}

uint64_t timing_open(uint64_t due, uint64_t actual, int32_t lba)
{
    CdromTimingRecord* const r = s_timing.next();
    if (r == nullptr) {
        return UINT64_MAX;   // names no record: flags given to it are dropped
    }
    // The flags and the armed and raised cycles stay zero until timing_flag or timing_mark_raised
    // supplies them.
    r->due = due;
    r->actual = actual;
    r->frame = diag_frame();
    r->lba = lba;
    return r->seq;
}

// Flags accumulate over several calls. armed_cycle is used only together with CDROM_TIMING_ARMED,
// and a repeated arming replaces the earlier cycle. A sequence that has left the ring is ignored.
void timing_flag(uint64_t seq, uint8_t flags, uint64_t armed_cycle)
{
    CdromTimingRecord* r = timing_at(seq);
    if (r == nullptr) {
        return;
    }
    r->flags |= flags;
    if (flags & CDROM_TIMING_ARMED) {
        r->armed = armed_cycle;
    }
}

void timing_mark_raised(uint64_t cycle)
{
    if (s_cd_timing_irq_seq < 0) {
        return;
    }
    CdromTimingRecord* r = timing_at(static_cast<uint64_t>(s_cd_timing_irq_seq));
    // Only the first raise counts: the flag blocks later calls for the same record, so the
    // exposure delay runs to the first cycle reported.
    if (r != nullptr && !(r->flags & CDROM_TIMING_EXPOSED)) {
        r->flags |= CDROM_TIMING_EXPOSED;
        r->raised = cycle;
    }
}

// The UINT64_MAX of a failed timing_open becomes -1 in this cast, which timing_mark_raised takes
// as no record.
void timing_note_armed_int1(uint64_t seq) { s_cd_timing_irq_seq = static_cast<int64_t>(seq); }

void timing_set_pending(int64_t seq) { s_cd_timing_pending_seq = seq; }

int64_t timing_pending_seq() { return s_cd_timing_pending_seq; }

// kind indexes both arrays unchecked, so it must be below PROBE_KINDS.
void timing_probe(ProbeKind kind, uint64_t cycles)
{
    s_probe_count[kind]++;
    s_probe_cycles[kind] += cycles;
}

void timing_stream_started() { s_cd_timing_stream_starts++; }

void log_read_start(uint32_t delay)
{
    if (!psx_env_switch(&s_bisect_switch, "PSX_RB_CD_BISECT")) {
        return;
    }
    // A due time of 0 stands for no presentation scheduled and is logged as 0, the same as one
    // already reached.
    const int32_t present = S.cdrom_irq_present_due ? static_cast<int32_t>(wait_until(S.cdrom_irq_present_due)) : 0;
    std::fprintf(stderr,
                 "kestravin: rb cd-bisect ReadN-arm cyc=%llu csv=%u rd0=%d mode=%02x div=%d cmd=%02x lba=%d "
                 "seek=%02d:%02d:%02d irq_f=%02x present_d=%d\n",
                 static_cast<unsigned long long>(now()), interrupts_get_cycles_since_vblank(),
                 static_cast<int>(delay), S.mode_reg, g_disc_speed_divisor, S.read_cmd,
                 read_position_lba(), S.read_min, S.read_sec, S.read_sect,
                 S.irq_flag, present);
    std::fflush(stderr);
}

bool dma_trace_enabled() { return psx_env_switch(&s_dma_trace_switch, "PSX_CD_DMA_TRACE"); }

int g_cdrom_access_trace = -1;

// access_trace_on calls this only while the switch is negative; the answer is kept in the
// variable, so later port accesses need only the inline test.
bool access_trace_read_switch() { return psx_env_switch(&g_cdrom_access_trace, "PSX_CD_ACCESS_TRACE"); }

void log_command(const char* word, uint8_t cmd, const uint8_t* params, int count, int tracks, int td_lba)
{
    if (!psx_netplay_cd_bisect_active()) {
        return;
    }
    char ptext[64];
    char rtext[64];
    hex_list(ptext, sizeof(ptext), params, count);
    // Lists the response from its first byte, including bytes the guest has already read;
    // response_read plays no part.
    hex_list(rtext, sizeof(rtext), S.response_fifo, std::clamp(S.response_count, 0, FIFO_BYTES));
    // lba here comes from the seek target, whereas log_read_start prints the read position. A
    // target of 00:02:16 gives 0 + 150 + 16 - 150 = 16. The n and rn values are the raw counts,
    // even where the byte lists stop at 16.
    std::fprintf(stderr,
                 "kestravin: rb cd-cmd %s sim=%u cyc=%llu csv=%u cmd=%02x n=%d params=%s stat=%02x rn=%d resp=%s "
                 "irq_f=%02x mode=%02x reading=%d pend=%d/%d pend_cmd=%02x seek=%02d:%02d:%02d lba=%d "
                 "rMSF=%02d:%02d:%02d tracks=%d td_lba=%d resim=%d\n",
                 word, psx_netplay_sim_tick(), static_cast<unsigned long long>(now()),
                 interrupts_get_cycles_since_vblank(), cmd, count, ptext, S.stat_reg, S.response_count, rtext,
                 S.irq_flag, S.mode_reg, static_cast<int>(S.reading), static_cast<int>(S.pending.active),
                 static_cast<int>(pending_due_in()), S.pending.active ? S.pending.cmd : 0, S.seek_min, S.seek_sec,
                 S.seek_sect, msf_to_lba(S.seek_min, S.seek_sec, S.seek_sect), S.read_min, S.read_sec,
                 S.read_sect, tracks, td_lba, psx_netplay_is_resimulating());
    std::fflush(stderr);
}

}  // namespace cdrom_impl

// ---------------------------------------------------------------------------------------------
// Getters.

uint64_t cdrom_debug_get_trace(const CdromTraceRecord** out)
{
    // Asking for the pointer allocates the ring if needed and may yield null; passing null fetches
    // the count alone. Only the first min(count, capacity) slots hold written records, and the
    // newest is at (count - 1) % capacity.
    if (out != nullptr) {
        *out = s_trace.get();
    }
    return s_trace.seq;
}

void cdrom_debug_clear_trace() { s_trace.clear(); }

// Setting this before the first port access also overrides the environment, which is consulted
// only while the switch is negative.
void cdrom_debug_set_access_trace(int on) { g_cdrom_access_trace = on ? 1 : 0; }

int cdrom_debug_access_trace() { return access_trace_on() ? 1 : 0; }

uint64_t cdrom_debug_get_command_history(const CdromCommandRecord** out)
{
    if (out != nullptr) {
        *out = s_commands.get();
    }
    return s_commands.seq;
}

void cdrom_debug_clear_command_history() { s_commands.clear(); }

uint64_t cdrom_debug_get_sector_history(const CdromSectorRecord** out)
{
    if (out != nullptr) {
        *out = s_sectors.get();
    }
    return s_sectors.seq;
}

void cdrom_debug_clear_sector_history() { s_sectors.clear(); }

// Starts a new statistics window. Older records remain readable through cdrom_timing_record and
// can still receive flags, but no longer count.
void cdrom_timing_reset()
{
    s_cd_timing_reset_seq = s_timing.seq;
    s_cd_timing_reset_cycle = now();
    s_cd_timing_stream_starts = 0;
    std::fill(std::begin(s_probe_count), std::end(s_probe_count), 0);
    std::fill(std::begin(s_probe_cycles), std::end(s_probe_cycles), 0);
}

// Counts from the last clearing of the ring, so cdrom_timing_reset does not bring it back to 0.
uint64_t cdrom_timing_total() { return s_timing.seq; }

int cdrom_timing_record(uint64_t seq, CdromTimingRecord* out)
{
    // The record is copied out, so the caller's version does not change with later flags. On
    // failure out is left untouched.
    const CdromTimingRecord* r = out != nullptr ? timing_at(seq) : nullptr;
    if (r == nullptr) {
        return 0;
    }
    *out = *r;
    return 1;
}

// Writes bare JSON members without the enclosing braces, which the caller has to add. The result
// is that of snprintf: the length the full text needs, so a value of size or more means it was cut
// short.
int cdrom_timing_stats_json(char* buf, int size)
{
    if (buf == nullptr || size <= 0) {
        return 0;
    }
    const uint64_t total = s_timing.seq;
    const uint64_t records = total - s_cd_timing_reset_seq;
    const uint64_t dropped = records > CDROM_TIMING_CAPACITY ? records - CDROM_TIMING_CAPACITY : 0;
    // Starts at the baseline or at the oldest kept record, whichever is later. With a capacity of
    // 1000, a baseline of 500 and a total of 1800, there are 1300 records, 300 dropped, and the
    // scan runs from 800 to 1799.
    const uint64_t first = std::max(s_cd_timing_reset_seq, total > CDROM_TIMING_CAPACITY ? total - CDROM_TIMING_CAPACITY : 0);

    uint64_t data = 0, exact = 0, early = 0, late = 0, late_sum = 0, late_max = 0;
    uint64_t bins[5] = {};
    uint64_t armed = 0, arm_sum = 0, arm_max = 0;
    uint64_t exposed = 0, exp_sum = 0, exp_max = 0, exp_over = 0;
    uint64_t pended = 0, lost = 0, refills = 0;
    uint64_t min_due = UINT64_MAX, max_actual = 0;
    for (uint64_t seq = first; seq < total; ++seq) {
        const CdromTimingRecord* r = timing_at(seq);
        if (r == nullptr || !(r->flags & CDROM_TIMING_DATA)) {
            continue;
        }
        ++data;
        min_due = std::min(min_due, r->due);
        max_actual = std::max(max_actual, r->actual);
        // Early sectors are only counted; subtracting their due time would wrap, and they take no
        // part in the lateness figures.
        if (r->actual < r->due) {
            ++early;
        } else {
            const uint64_t lateness = r->actual - r->due;
            late_sum += lateness;
            late_max = std::max(late_max, lateness);
            if (lateness == 0) {
                ++exact;
                ++bins[0];
            } else {
                ++late;
                // Bins hold 0, 1 to 64, 65 to 1024, 1025 to 5000, and above 5000 cycles; a
                // lateness of 1500 lands in bin 3.
                bins[lateness <= 64 ? 1 : lateness <= 1024 ? 2 : lateness <= 5000 ? 3 : 4]++;
            }
        }
        if (r->flags & CDROM_TIMING_ARMED) {
            // Delays are measured from the actual fetch, not the due time. An earlier arming cycle
            // counts as 0 instead of wrapping.
            const uint64_t d = r->armed >= r->actual ? r->armed - r->actual : 0;
            ++armed;
            arm_sum += d;
            arm_max = std::max(arm_max, d);
        }
        if (r->flags & CDROM_TIMING_EXPOSED) {
            const uint64_t d = r->raised >= r->actual ? r->raised - r->actual : 0;
            ++exposed;
            exp_sum += d;
            exp_max = std::max(exp_max, d);
            // Counts interrupts exposed more than one single-speed sector, 451584 cycles, after
            // the fetch.
            exp_over += d > SECTOR_CYCLES_SINGLE ? 1 : 0;
        }
        pended += (r->flags & CDROM_TIMING_PENDED) ? 1 : 0;
        lost += (r->flags & CDROM_TIMING_LOST) ? 1 : 0;
        refills += (r->flags & CDROM_TIMING_DMA_REFILL) ? 1 : 0;
    }
    // From the earliest due time to the latest fetch. The data test matters because min_due is
    // still UINT64_MAX when no data sector was found.
    const uint64_t span = data > 0 && max_actual > min_due ? max_actual - min_due : 0;
    uint64_t latency_upper = 0;
    for (uint64_t c : s_probe_cycles) {
        latency_upper += c;
    }
    // Truncating division, with 0 for an empty set. The lateness average divides by the late
    // sectors alone, so exact ones do not lower it: delays of 0, 10 and 20 average 15.
    auto avg = [](uint64_t sum, uint64_t n) -> unsigned long long { return n ? sum / n : 0; };
    using ull = unsigned long long;
    // Arguments must stay in the order of the format's members. The casts make each match %llu on
    // platforms where uint64_t is a different type.
    return std::snprintf(
        buf, static_cast<size_t>(size),
        "\"stream_starts\":%llu,\"records\":%llu,\"dropped\":%llu,\"data_sectors\":%llu,\"schedule_exact\":%llu,"
        "\"schedule_early\":%llu,\"schedule_late\":%llu,\"late_cycles_avg\":%llu,\"late_cycles_max\":%llu,"
        "\"late_bins\":[%llu,%llu,%llu,%llu,%llu],\"irq_armed\":%llu,\"arm_delay_avg\":%llu,\"arm_delay_max\":%llu,"
        "\"intc_exposed\":%llu,\"exposure_delay_avg\":%llu,\"exposure_delay_max\":%llu,"
        "\"exposure_over_1x_sector\":%llu,\"pended\":%llu,\"lost\":%llu,\"dma_refills\":%llu,"
        "\"data_span_cycles\":%llu,\"window_cycles\":%llu,\"read_start_count\":%llu,\"read_start_cycles\":%llu,"
        "\"pause_count\":%llu,\"pause_cycles\":%llu,\"seek_count\":%llu,\"seek_cycles\":%llu,\"motor_count\":%llu,"
        "\"motor_cycles\":%llu,\"stop_count\":%llu,\"stop_cycles\":%llu,\"latency_upper_cycles\":%llu",
        ull(s_cd_timing_stream_starts), ull(records), ull(dropped), ull(data), ull(exact), ull(early), ull(late),
        avg(late_sum, late), ull(late_max), ull(bins[0]), ull(bins[1]), ull(bins[2]), ull(bins[3]), ull(bins[4]),
        ull(armed), avg(arm_sum, armed), ull(arm_max), ull(exposed), avg(exp_sum, exposed), ull(exp_max),
        ull(exp_over), ull(pended), ull(lost), ull(refills), ull(span), ull(now() - s_cd_timing_reset_cycle),
        ull(s_probe_count[PROBE_READ_START]), ull(s_probe_cycles[PROBE_READ_START]), ull(s_probe_count[PROBE_PAUSE]),
        ull(s_probe_cycles[PROBE_PAUSE]), ull(s_probe_count[PROBE_SEEK]), ull(s_probe_cycles[PROBE_SEEK]),
        ull(s_probe_count[PROBE_MOTOR]), ull(s_probe_cycles[PROBE_MOTOR]), ull(s_probe_count[PROBE_STOP]),
        ull(s_probe_cycles[PROBE_STOP]), ull(latency_upper));
}
