// CD-ROM read stream: sector pacing, fetching through the disc image reader, the eight-slot ring
// that the data port and DMA channel 3 read, and INT1 delivery with its deferral.
#include <algorithm>
#include <cstring>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_internal.h"
#include "cdrom/iso_reader_c.h"
#include "runtime/core/clock_devices.h"
#include "runtime/core/dma.h"
#include "runtime/core/event_ring.h"
#include "runtime/core/psx_log.h"

// The divisor in force. At 1 the consumer wait in read_stream_step is off.
int32_t g_disc_speed_divisor = 1;
// Only remembered here; cdrom_notify_game_started puts it in force.
int32_t g_game_divisor = 1;
int32_t g_instant_max_per_frame = 32;

using namespace cdrom_impl;

namespace {

CdromState& S = g_cdrom_state;
CdromCounters& C = g_cdrom_counters;
bool s_unreadable_reported = false;

// True while an XA stream is active or either XA mode bit is set, so the pace is already right for
// the first sector, before a stream has been recognised.
bool xa_paced() { return S.audio.xa_stream_active || (S.mode_reg & (MODE_XA_FILTER | MODE_XA_ADPCM)); }

// An active warm route paces data streams only; XA keeps the disc's own pace.
bool warm_paced() { return !xa_paced() && warm_route_active(); }

// The guest has not taken the last sector: its INT1 waits, or an interrupt is up and no DMA runs.
bool guest_has_not_taken() { return S.pending_dataready || (S.irq_flag != 0 && !dma_cdrom_transfer_active()); }

// Wants a whole word, not just one byte: with length 2048, position 2044 passes and 2045 does not.
bool dma_word_waiting(const RingSlot& s)
{
    return (S.request_reg & REQUEST_WANT_DATA) && s.length > 0 && s.read_pos + 3 < s.length;
}

// The position is kept in plain binary, not BCD, with 75 sectors to the second: 0:59:74 is
// followed by 1:00:00.
void advance_read_position()
{
    if (++S.read_sect >= 75) {
        S.read_sect = 0;
        if (++S.read_sec >= 60) {
            S.read_sec = 0;
            ++S.read_min;
        }
    }
}

// A truncated or damaged image would otherwise hand the guest zeros without a word.
void report_unreadable(int32_t lba)
{
    if (s_unreadable_reported) {
        return;
    }
    s_unreadable_reported = true;
    psx_log_line(stderr, "cdrom: ", "sector %d of the disc image could not be read; the guest gets zeros (reported once)",
                 lba);
}

// The caller picks the slot the guest reads next: the deferred path before the interrupt is
// armed, the immediate path after it, as the trace records of each have always shown.
void deliver_int1(uint8_t stat)
{
    // Clearing first leaves the status byte as the only response to this interrupt.
    response_clear();
    response_push(stat);
    arm_irq(1);
    fire_cdrom_irq();
    C.dataready_fires++;
}

// Delivers the INT1 held back while another interrupt was up. It sends the status saved when the
// sector arrived, not the present one, and selects that sector's slot first.
void arm_deferred_int1()
{
    // The mask wraps the index correctly only while RING_SLOTS is a power of two.
    S.s_ring_read = S.pending_dataready_slot & (RING_SLOTS - 1);
    deliver_int1(S.pending_dataready_stat);
    S.pending_dataready = 0;
    const int64_t seq = timing_pending_seq();
    // A negative number means no timing record is waiting for this INT1.
    if (seq >= 0) {
        timing_flag(static_cast<uint64_t>(seq), CDROM_TIMING_ARMED, now());
        timing_note_armed_int1(static_cast<uint64_t>(seq));
        timing_set_pending(-1);
    }
}

}  // namespace

namespace cdrom_impl {

// Tells whether a warm-paced read is being held for the guest; read_stream_step then freezes the
// countdown.
bool warm_route_stalling() { return S.reading && warm_paced() && guest_has_not_taken(); }

uint32_t sector_period() { return (S.mode_reg & MODE_DOUBLE_SPEED) ? SECTOR_CYCLES_DOUBLE : SECTOR_CYCLES_SINGLE; }

// Forgets the held-back INT1 together with its due time and timing record, so a later interrupt is
// not credited to a sector of the old stream.
void drop_deferred_int1()
{
    S.pending_dataready = 0;
    S.pending_dataready_stat = 0;
    S.pending_dataready_slot = 0;
    S.pending_present_due = 0;
    timing_set_pending(-1);
}

// Ends the read but leaves the ring as it is, so a sector already queued can still be read.
void stop_data_read()
{
    S.reading = 0;
    S.read_cmd = 0;
    S.read_delay = 0;
    S.s_cd_timing_next_due = 0;
    drop_deferred_int1();
}

void stream_reset_for_init()
{
    stop_data_read();
    // Lets the next unreadable sector be reported again.
    s_unreadable_reported = false;
}

// Starts a read at the seek position. Everything belonging to the previous stream goes first: the
// data request, CD audio, queued sectors and a deferred INT1. Only then is the first deadline set
// and the drive marked as reading.
void start_read_stream(uint8_t cmd)
{
    // The data port and DMA deliver nothing until this request bit is set again.
    S.request_reg &= static_cast<uint8_t>(~REQUEST_WANT_DATA);
    cdda_stop();
    for (RingSlot& slot : S.s_sector_ring) {
        // A zero length is enough to make the slot empty; the old bytes stay in place.
        slot.length = 0;
        slot.read_pos = 0;
    }
    S.s_ring_read = S.s_ring_write = 0;
    drop_deferred_int1();
    S.stat_reg &= 0x7F;
    if (S.mode_reg & MODE_XA_ADPCM) {
        xa_stream_reset();
        spu_cd_ring_reset();
    }
    S.read_cmd = cmd;
    // The target is used up here, because the read position is taken from it just below.
    S.setloc_pending = 0;
    S.read_min = S.seek_min;
    S.read_sec = S.seek_sec;
    S.read_sect = S.seek_sect;
    // The first sector takes two sector periods, later ones a single period.
    const uint32_t first = 2 * sector_period();
    // XA comes first and keeps the disc's pace, then a warm route, and only then the speed
    // divisor.
    const uint32_t delay = xa_paced() ? first : warm_paced() ? warm_route_period() : period_from_speed(first);
    S.read_delay = static_cast<int32_t>(delay);
    S.s_cd_timing_next_due = now() + delay;
    timing_probe(PROBE_READ_START, delay);
    timing_stream_started();
    S.stat_reg |= STAT_READING;
    S.reading = 1;
    event_ring_record_aux(PSX_EV_ENQ, 18, delay);
    log_read_start(delay);
}

// Handles a read command that arrives during a read. If no new target is set, or the target is the
// very next sector to fetch, the stream runs on, the command is acknowledged with INT3 and 1 is
// returned. On 0 nothing has been changed or sent.
int read_continues_current_stream()
{
    if (!S.reading) {
        return 0;
    }
    if (S.setloc_pending && read_position_lba() != S.s_setloc_lba) {
        return 0;
    }
    S.setloc_pending = 0;
    response_push(S.stat_reg);
    arm_irq(3);
    return 1;
}

// Fetches one sector and returns 1 if it went into the ring, or 0 if XA took it or the filter kept
// it out. In both cases the last-sector fields and the history are updated.
int read_sector_at(int32_t minute, int32_t second, int32_t sector)
{
    const int32_t lba = msf_to_lba(minute, second, sector);
    uint8_t raw[RAW_SECTOR];
    uint8_t user[USER_SECTOR];
    const uint8_t* data = user;
    bool have_raw = false;
    CdromXaSubheader sub{};
    if (g_cdrom_iso != nullptr && iso_read_raw_sector(g_cdrom_iso, lba, raw, RAW_SECTOR)) {
        have_raw = true;
        // Skips 12 sync, 4 header and 8 subheader bytes to reach the user data.
        data = raw + 24;
        sub.mode = raw[15];
        // For other modes the subheader fields stay 0, so the XA filter test below cannot match.
        if (sub.mode == 2) {
            sub.file = raw[16];
            sub.channel = raw[17];
            sub.submode = raw[18];
            sub.coding = raw[19];
        }
    } else if (g_cdrom_iso == nullptr || !iso_read_sector(g_cdrom_iso, lba, user)) {
        std::memset(user, 0, sizeof(user));
        // Zeros without a disc are expected and stay silent; only a failed read of a present disc
        // is reported.
        if (g_cdrom_iso != nullptr) {
            report_unreadable(lba);
        }
    }

    const bool taken = have_raw && xa_offer(raw, lba, sub) != 0;
    // Both bits of 0x44 must be set: a submode of 0x64 matches, 0x04 alone does not.
    const bool filtered = (S.mode_reg & MODE_XA_FILTER) && sub.mode == 2 && (sub.submode & 0x44) == 0x44;
    int queued = 0;
    if (taken || filtered) {
        // The sector is kept for the debug views only. The ring and its write index do not move,
        // so the guest's unread data is untouched.
        std::memcpy(S.last_sector_buffer, data, USER_SECTOR);
        std::memset(S.last_sector_buffer + USER_SECTOR, 0, SLOT_BYTES - USER_SECTOR);
        S.last_sector_lba = lba;
        S.last_sector_size = USER_SECTOR;
        trace(CDROM_TRACE_NOT_QUEUED, 0,
              static_cast<uint32_t>(sub.file) << 24 | static_cast<uint32_t>(sub.channel) << 16 |
                  static_cast<uint32_t>(sub.submode) << 8 | sub.coding);
    } else {
        // Fills the slot after the last one written, wrapping from 7 to 0.
        const int k = (S.s_ring_write + 1) & (RING_SLOTS - 1);
        RingSlot& slot = S.s_sector_ring[k];
        // Counts the loss but does not prevent it: the new sector replaces the unread one.
        if (slot_unread(slot)) {
            C.ring_dropped++;
        }
        // Without this, a short sector would be followed by the tail of an older, longer one.
        std::memset(slot.data, 0, SLOT_BYTES);
        if (!(S.mode_reg & MODE_SIZE_2340)) {
            std::memcpy(slot.data, data, USER_SECTOR);
            slot.length = USER_SECTOR;
        } else if (have_raw) {
            // Starts right after the sync bytes, so the guest gets header and subheader as well.
            std::memcpy(slot.data, raw + 12, SLOT_BYTES);
            slot.length = SLOT_BYTES;
        } else {
            // No raw sector to take the header from: make one for the requested position.
            slot.data[0] = to_bcd(minute);
            slot.data[1] = to_bcd(second);
            slot.data[2] = to_bcd(sector);
            slot.data[3] = 0x02;
            std::memcpy(slot.data + 12, data, USER_SECTOR);
            // Bytes 4 to 11, where the subheader would be, stay zero from the clearing above.
            slot.length = 12 + USER_SECTOR;
        }
        slot.read_pos = 0;
        S.s_ring_write = k;
        std::memcpy(S.last_sector_buffer, slot.data, SLOT_BYTES);
        warm_route_note_sector();
        S.last_sector_lba = lba;
        S.last_sector_size = slot.length;
        queued = 1;
    }
    S.last_sector_have_raw = have_raw ? 1 : 0;
    S.last_sector_raw_mode = sub.mode;
    S.last_sector_xa_file = sub.file;
    S.last_sector_xa_channel = sub.channel;
    S.last_sector_xa_submode = sub.submode;
    S.last_sector_xa_coding = sub.coding;
    S.last_sector_frame = diag_frame();
    // This is the controller's mode register at the fetch; the sector's own mode is in
    // last_sector_raw_mode.
    S.last_sector_mode = S.mode_reg;

    CdromSectorRecord rec{};
    rec.lba = lba;
    rec.length = S.last_sector_size;
    rec.frame = S.last_sector_frame;
    rec.mode_reg = S.mode_reg;
    rec.have_raw = S.last_sector_have_raw;
    rec.raw_mode = sub.mode;
    rec.xa_file = sub.file;
    rec.xa_channel = sub.channel;
    rec.xa_submode = sub.submode;
    rec.xa_coding = sub.coding;
    rec.into_ring = static_cast<uint8_t>(queued);
    rec.taken_by_xa = taken ? 1 : 0;
    rec.not_queued = queued ? 0 : 1;
    rec.captured = CDROM_SECTOR_CAPTURE_BYTES;
    // Taken from the last-sector buffer, which is filled on both paths above, so sectors kept out
    // of the ring are captured too.
    std::memcpy(rec.data, S.last_sector_buffer, CDROM_SECTOR_CAPTURE_BYTES);
    sector_history_add(rec);
    trace(CDROM_TRACE_FETCHED, 0, static_cast<uint32_t>(lba));
    return queued;
}

// Advances the stream by the elapsed cycles. It first tries a deferred INT1, then returns early
// while the guest must be waited for, then counts down. At zero it fetches one sector, decides how
// the guest learns of it and sets the next deadline.
void read_stream_step(uint32_t elapsed)
{
    if (S.pending_present_due != 0 && now() >= S.pending_present_due) {
        S.pending_present_due = 0;
        // If an interrupt is up again by now, the sector stays deferred although its due time has
        // been cleared.
        if (S.pending_dataready && S.irq_flag == 0) {
            arm_deferred_int1();
        }
    }
    if (!S.reading) {
        return;
    }

    const uint32_t n = sector_period();
    const uint32_t e = std::min<uint32_t>(elapsed, MAX_WAIT);
    if (warm_route_stalling()) {
        // A warm route never runs ahead of its consumer: the countdown waits as long as the guest does.
        warm_route_note_wait(e);
        return;
    }
    // s_accel_block_accum adds up the waiting for this one sector. Once it reaches a natural
    // period the stream moves on even if the guest has not taken its data.
    if (!S.audio.xa_stream_active && (S.mode_reg & 0x68) == 0 && g_disc_speed_divisor != 1 && guest_has_not_taken() &&
        static_cast<uint32_t>(std::max(0, S.s_accel_block_accum)) < n) {
        // A sped-up stream waits for the guest to take its sector, at most one natural period.
        C.accel_consumer_waits++;
        C.accel_consumer_wait_cycles += e;
        S.s_accel_block_accum = static_cast<int32_t>(std::min<uint64_t>(
            static_cast<uint64_t>(std::max(0, S.s_accel_block_accum)) + e, MAX_WAIT));
        return;
    }

    const int64_t left = static_cast<int64_t>(S.read_delay) - e;
    // The delay may go below zero; that lateness is credited to the next period further down.
    S.read_delay = static_cast<int32_t>(std::max<int64_t>(left, -static_cast<int64_t>(MAX_WAIT)));
    if (S.read_delay > 0) {
        return;
    }

    const uint64_t t = now();
    // Opened before the position advances, so the record carries the address of the sector about
    // to be fetched.
    const uint64_t seq = timing_open(S.s_cd_timing_next_due ? S.s_cd_timing_next_due : t, t, read_position_lba());
    const RingSlot& before = current_slot();
    // Copied now because before is a reference into the ring, and the fetch may overwrite that
    // slot.
    const bool skipped = slot_unread(before);
    const int32_t skipped_at = before.read_pos;

    const int queued = read_sector_at(S.read_min, S.read_sec, S.read_sect);
    // Moves on even when the sector was not queued, so XA sectors do not hold up the stream.
    advance_read_position();

    if (S.irq_flag != 0 && dma_cdrom_transfer_active()) {
        // The transfer in progress carries on with the newer sector; no INT1.
        if (queued) {
            S.s_ring_read = S.s_ring_write;
            timing_flag(seq, CDROM_TIMING_DATA | CDROM_TIMING_DMA_REFILL, 0);
        }
    } else if (S.irq_flag != 0) {
        if (queued) {
            S.s_ring_read = S.s_ring_write;
            // Only one INT1 can be held back. A newer sector takes its place, and the older one is
            // counted as lost.
            if (S.pending_dataready) {
                C.int1_lost++;
                trace(CDROM_TRACE_INT1_LOST, 0, static_cast<uint32_t>(S.last_sector_lba));
                const int64_t lost = timing_pending_seq();
                if (lost >= 0) {
                    timing_flag(static_cast<uint64_t>(lost), CDROM_TIMING_LOST, 0);
                }
            }
            C.int1_pended++;
            S.pending_dataready = 1;
            // The status is saved with the sector, since it may have changed by the time the INT1
            // goes out.
            S.pending_dataready_stat = S.stat_reg;
            S.pending_dataready_slot = S.s_ring_write;
            timing_flag(seq, CDROM_TIMING_DATA | CDROM_TIMING_PENDED, 0);
            timing_set_pending(static_cast<int64_t>(seq));
        }
    } else {
        if (skipped) {
            trace(CDROM_TRACE_SKIPPED, 0, static_cast<uint32_t>(skipped_at));
        }
        if (queued) {
            deliver_int1(S.stat_reg);
            S.s_ring_read = S.s_ring_write;
            timing_flag(seq, CDROM_TIMING_DATA | CDROM_TIMING_ARMED, t);
            timing_note_armed_int1(seq);
        }
    }

    S.s_accel_block_accum = 0;
    const uint32_t period = xa_paced() ? n : warm_paced() ? warm_route_period() : period_from_speed(n);
    // Added to the remaining delay rather than assigned, so small lateness does not build up: with
    // a period of 1000 and a delay of -30, the next sector comes in 970 cycles. At -1200 the sum
    // is still negative and a full 1000 is used.
    S.read_delay += static_cast<int32_t>(period);
    if (S.read_delay <= 0) {
        S.read_delay = static_cast<int32_t>(period);  // lateness beyond one period is dropped
    }
    S.s_cd_timing_next_due = now() + static_cast<uint64_t>(S.read_delay);
}

// Returns the next byte of the current slot and moves on. Without a data request or unread bytes
// it returns 0 and leaves the position alone.
uint8_t data_port_read()
{
    RingSlot& slot = current_slot();
    if ((S.request_reg & REQUEST_WANT_DATA) && slot_unread(slot)) {
        return slot.data[slot.read_pos++];
    }
    note_starved_if_waiting();
    return 0;
}

void note_starved_if_waiting()
{
    // An empty slot counts as starving only if the ring holds a newer sector that has not been
    // selected yet.
    if ((S.request_reg & REQUEST_WANT_DATA) && !slot_unread(current_slot()) && S.s_ring_read != S.s_ring_write) {
        C.ring_starved++;
    }
}

}  // namespace cdrom_impl

// ---------------------------------------------------------------------------------------------
// DMA channel 3 and speed.

int cdrom_dma_ready()
{
    if (dma_word_waiting(current_slot())) {
        return 1;
    }
    if (S.s_ring_read != S.s_ring_write) {
        C.ring_starved++;
    }
    return 0;
}

uint32_t cdrom_dma_read()
{
    RingSlot& slot = current_slot();
    // Repeats the test of cdrom_dma_ready, so a read without a full word waiting returns 0 and
    // moves nothing.
    if (!dma_word_waiting(slot)) {
        return 0;
    }
    const uint8_t* p = slot.data + slot.read_pos;
    const uint32_t word = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    slot.read_pos += 4;
    if (dma_trace_enabled()) {
        trace(CDROM_TRACE_DMA_WORD, 0, word, 4);
    }
    return word;
}

int cdrom_dma_sector_word_count()
{
    const RingSlot& slot = current_slot();
    if (slot.length > 0) {
        // Rounds up to whole words: 2048 bytes give 512, 2060 give 515. It counts the whole
        // sector, not what is left to read.
        return (slot.length + 3) / 4;
    }
    // With an empty slot the answer comes from the sector size the mode register asks for.
    return (S.mode_reg & MODE_SIZE_2340) ? 585 : 512;
}

void cdrom_set_game_speed(int32_t divisor)
{
    psx_clock_device_sync(PSX_CLOCK_CDROM);
    psx_clock_device_changed(PSX_CLOCK_CDROM);
    g_game_divisor = divisor;
}

void cdrom_notify_game_started()
{
    psx_clock_device_sync(PSX_CLOCK_CDROM);
    psx_clock_device_changed(PSX_CLOCK_CDROM);
    g_disc_speed_divisor = g_game_divisor;
}

void cdrom_set_instant_rate(int32_t sectors_per_frame)
{
    psx_clock_device_sync(PSX_CLOCK_CDROM);
    psx_clock_device_changed(PSX_CLOCK_CDROM);
    g_instant_max_per_frame = std::clamp(sectors_per_frame, 1, 4096);
}

int32_t cdrom_get_instant_rate() { return g_instant_max_per_frame; }

// Leaves read_delay alone, so the sector being waited for keeps its deadline and the new divisor
// applies from the next period.
void cdrom_set_speed(int32_t divisor)
{
    psx_clock_device_sync(PSX_CLOCK_CDROM);
    psx_clock_device_changed(PSX_CLOCK_CDROM);
    g_disc_speed_divisor = divisor;
}

// Also moves for sectors that XA took or the filter kept out, not just for those queued for the
// guest.
int32_t cdrom_get_delivered_lba() { return S.last_sector_lba; }

// Counts INT1s sent at once and those sent after being deferred, since both go through
// deliver_int1.
uint64_t cdrom_get_dataready_fires() { return C.dataready_fires; }
