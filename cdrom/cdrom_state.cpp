// CD-ROM state image and the debug state record.
//
// One field list, walked by the size probe, the writer and the reader alike, so the three can
// never disagree. Times are stored relative to the clock at saving and re-anchored at loading.
#include <algorithm>
#include <cstring>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_internal.h"
#include "runtime/core/clock_devices.h"
#include "runtime/core/interrupts.h"

using namespace cdrom_impl;

namespace {

CdromState& S = g_cdrom_state;

// Image fields that are not plain state: derived when writing, interpreted after reading.
struct ImageExtras {
    // Cycles left at saving until the interrupt is presented, with 0 for none scheduled. Loading
    // adds it to the new clock.
    uint32_t irq_present_in;
    uint32_t pending_due_in;
    RingSlot current;
    // Stored but not used on loading: the restored slot takes only the data, length and read
    // position.
    uint32_t current_unread;
    // Zero in images written here and ignored on loading, yet it has to stay because it keeps the
    // later fields at their offsets.
    uint8_t reserved[12];
    uint32_t reserved_word;
    // The writer leaves this at 0; loading puts it into last_sector_frame.
    uint32_t frame;
    int32_t disc_speed_divisor;
    int32_t game_divisor;
    int32_t instant_max_per_frame;
};

// The order and width of these calls are the image format. The size probe and the writer pass
// const state and a SnapshotCursor, the loader passes mutable state and a SnapshotReader. Adding,
// removing or resizing a field changes the base size, which is how cdrom_snapshot_read recognises
// an image, so older images would then be refused.
template <class St, class Ex, class V>
void cdrom_walk_fields(St& s, Ex& x, V& v)
{
    v.u8(s.index_reg);
    v.u8(s.stat_reg);
    v.u8(s.request_reg);
    v.u8(s.irq_enable);
    v.u8(s.irq_flag);
    v.u32(s.cdrom_intc_request_latched);
    v.u32(s.cdrom_irq_generation);
    v.u32(s.cdrom_intc_latched_generation);
    // Stands in for the absolute cdrom_irq_present_due, which would mean nothing under another
    // clock.
    v.u32(x.irq_present_in);
    v.bytes(s.param_fifo, FIFO_BYTES);
    v.i32(s.param_count);
    v.bytes(s.response_fifo, FIFO_BYTES);
    v.i32(s.response_read);
    v.i32(s.response_count);
    // Only the slot the guest is reading is carried, not the whole ring.
    v.bytes(x.current.data, SLOT_BYTES);
    v.i32(x.current.read_pos);
    v.u32(x.current_unread);
    v.i32(x.current.length);
    v.bytes(s.last_sector_buffer, SLOT_BYTES);
    v.i32(s.last_sector_lba);
    v.i32(s.last_sector_size);
    v.bytes(x.reserved, sizeof(x.reserved));
    v.u32(x.reserved_word);
    v.u32(x.frame);
    v.u8(s.last_sector_mode);
    v.u8(s.last_sector_have_raw);
    v.u8(s.last_sector_raw_mode);
    v.u8(s.last_sector_xa_file);
    v.u8(s.last_sector_xa_channel);
    v.u8(s.last_sector_xa_submode);
    v.u8(s.last_sector_xa_coding);
    v.u8(s.seek_min);
    v.u8(s.seek_sec);
    v.u8(s.seek_sect);
    v.i32(s.s_setloc_lba);
    v.u32(s.setloc_seek_far);
    v.u32(s.reading);
    v.i32(s.read_min);
    v.i32(s.read_sec);
    v.i32(s.read_sect);
    v.u8(s.mode_reg);
    v.u8(s.read_cmd);
    // The time to the next sector is stored only as this countdown; s_cd_timing_next_due is worked
    // out from it after loading.
    v.i32(s.read_delay);
    v.u8(s.filter_file);
    v.u8(s.filter_channel);
    v.u8(s.cd_muted);
    auto& a = s.audio;
    v.u32(a.cdda_playing);
    v.i32(a.cdda_track);
    v.i32(a.cdda_lba);
    v.i32(a.cdda_delay);
    v.u32(a.cdda_data_end_pending);
    v.u64(a.cdda_sectors_played);
    v.i32(a.xa_hist_l[0]);
    v.i32(a.xa_hist_l[1]);
    v.i32(a.xa_hist_r[0]);
    v.i32(a.xa_hist_r[1]);
    v.u8(a.xa_stream_file);
    v.u8(a.xa_stream_channel);
    v.u8(a.xa_stream_coding);
    v.u32(a.xa_stream_active);
    v.i32(x.disc_speed_divisor);
    v.i32(x.game_divisor);
    v.i32(x.instant_max_per_frame);
    v.u8(s.pending.cmd);
    v.u32(s.pending.active);
    v.u32(x.pending_due_in);
    v.u32(s.pending.stage);
    v.u8(s.queued_cmd.cmd);
    v.bytes(s.queued_cmd.params, FIFO_BYTES);
    v.u32(s.queued_cmd.count);
    v.u32(s.queued_cmd.queued);
    // The slot index of the deferred INT1 is not stored, since a loaded ring has only slot 0 to
    // point at.
    v.u8(s.pending_dataready);
    v.u8(s.pending_dataready_stat);
}

// Appends little-endian fields; without a buffer it only counts.
struct SnapshotCursor {
    // Null in the counting pass; room() then refuses each write and only total moves.
    uint8_t* pos;
    uint8_t* end;
    // Counts fields that did not fit as well, so it gives the full image size whatever the buffer.
    uint32_t total;

    bool room(uint32_t n) const { return pos != nullptr && static_cast<uint32_t>(end - pos) >= n; }
    // Writes the low n bytes of v, lowest first: 0x12345678 with n = 4 becomes 78 56 34 12.
    void put(uint64_t v, uint32_t n)
    {
        if (room(n)) {
            for (uint32_t i = 0; i < n; ++i) {
                *pos++ = static_cast<uint8_t>(v >> (8 * i));
            }
        } else {
            pos = end;  // the emitter stops at the first field that does not fit
        }
        total += n;
    }
    void u8(const uint8_t& v) { put(v, 1); }
    void u32(const uint32_t& v) { put(v, 4); }
    // Negative values keep their bit pattern: -1 is stored as FF FF FF FF and the reader casts it
    // back.
    void i32(const int32_t& v) { put(static_cast<uint32_t>(v), 4); }
    void u64(const uint64_t& v) { put(v, 8); }
    void bytes(const uint8_t* p, uint32_t n)
    {
        if (room(n)) {
            std::memcpy(pos, p, n);
            pos += n;
        } else {
            pos = end;
        }
        total += n;
    }
};

// Has the same member names as SnapshotCursor, so the one field list drives both. It holds no end
// pointer: the caller must have checked the image size before the walk starts.
struct SnapshotReader {
    const uint8_t* pos;

    uint64_t take(uint32_t n)
    {
        uint64_t v = 0;
        for (uint32_t i = 0; i < n; ++i) {
            // The byte is widened before the shift, because shifting a plain int by 32 or more is
            // undefined.
            v |= static_cast<uint64_t>(*pos++) << (8 * i);
        }
        return v;
    }
    void u8(uint8_t& v) { v = static_cast<uint8_t>(take(1)); }
    void u32(uint32_t& v) { v = static_cast<uint32_t>(take(4)); }
    void i32(int32_t& v) { v = static_cast<int32_t>(static_cast<uint32_t>(take(4))); }
    void u64(uint64_t& v) { v = take(8); }
    void bytes(uint8_t* p, uint32_t n)
    {
        std::memcpy(p, pos, n);
        pos += n;
    }
};

// Turns a due time into the cycles still to wait. A due time of 0 means nothing is scheduled, so
// it stays 0 and is not taken for a moment at the start of the clock.
uint32_t relative(uint64_t due) { return due == 0 ? 0 : wait_until(due); }

// The restored copy is built here, not on the stack: it is large.
CdromState s_restored;
// The CD audio of an image, on its way in or out.
StereoFrame s_ring_frames[CDROM_SNAPSHOT_CD_AUDIO_FRAMES];

// The CD volume matrix, in force and being written, follows the fields above. Images written
// before it was carried end without it; they load with the default matrix.
constexpr uint8_t kDefaultVolume[4] = {0x80, 0x00, 0x00, 0x80};

// Runs the field list with a cursor that has no buffer and returns the count. Each field has a
// fixed width, so the result does not depend on the state at the time.
uint32_t base_image_bytes()
{
    ImageExtras x{};
    SnapshotCursor c{nullptr, nullptr, 0};
    // The const casts select the same template instance as the writer and keep the probe from
    // changing live state.
    cdrom_walk_fields(static_cast<const CdromState&>(S), static_cast<const ImageExtras&>(x), c);
    return c.total;
}

}  // namespace

uint32_t cdrom_snapshot_bytes()
{
    return base_image_bytes() + CDROM_SNAPSHOT_VOLUME_BYTES + CDROM_SNAPSHOT_CD_AUDIO_BYTES;
}

// Fills buf, which must hold cdrom_snapshot_bytes() bytes, and returns the number written. A null
// buf gives 0. The order is the field list, the two volume matrices, then the CD audio block.
uint32_t cdrom_snapshot_write(uint8_t* buf)
{
    // Comes before the first read of S, so that the fields and the remaining times below describe
    // the same moment.
    psx_clock_device_sync(PSX_CLOCK_CDROM);
    ImageExtras x{};
    x.irq_present_in = relative(S.cdrom_irq_present_due);
    // The due time of an inactive command is left over from earlier use, so 0 is stored in its
    // place.
    x.pending_due_in = S.pending.active ? relative(S.pending.due) : 0;
    // This is a copy, so clearing its data below leaves the live slot alone.
    x.current = current_slot();
    x.current_unread = slot_unread(x.current) ? 1 : 0;
    // An emptied slot keeps the bytes of an earlier sector, which nothing can read any more:
    // the image holds zeros instead, so machines that only differ there give the same image.
    if (x.current.length <= 0) {
        std::memset(x.current.data, 0, SLOT_BYTES);
    }
    x.disc_speed_divisor = g_disc_speed_divisor;
    x.game_divisor = g_game_divisor;
    x.instant_max_per_frame = g_instant_max_per_frame;
    SnapshotCursor c{buf, buf ? buf + cdrom_snapshot_bytes() : nullptr, 0};
    cdrom_walk_fields(static_cast<const CdromState&>(S), static_cast<const ImageExtras&>(x), c);
    c.bytes(g_cd_decode_vol, 4);
    c.bytes(g_cd_pending_vol, 4);
    // A pass without a buffer does not touch the audio ring.
    const uint32_t frames = buf ? cd_audio_ring_unread(s_ring_frames, CDROM_SNAPSHOT_CD_AUDIO_FRAMES) : 0;
    c.put(frames, 4);
    // The block has a fixed size: a frame count, then room for the maximum number of frames,
    // padded with silence. With 10 frames buffered, entries 10 and up are written as zeros.
    for (uint32_t k = 0; k < CDROM_SNAPSHOT_CD_AUDIO_FRAMES; ++k) {
        const StereoFrame f = k < frames ? s_ring_frames[k] : StereoFrame{0, 0};
        c.put(static_cast<uint16_t>(f.left), 2);
        c.put(static_cast<uint16_t>(f.right), 2);
    }
    return buf ? c.total : 0;
}

// Accepts three sizes: the fields alone, with the volume matrices, or with matrices and CD audio.
// Any other size, or a null pointer, returns 0 before anything is changed. Otherwise the state is
// built and checked in s_restored, copied over the live state in one go, and 1 is returned.
int cdrom_snapshot_read(const uint8_t* bytes, uint32_t size)
{
    const uint32_t base = base_image_bytes();
    const uint32_t with_audio_size = base + CDROM_SNAPSHOT_VOLUME_BYTES + CDROM_SNAPSHOT_CD_AUDIO_BYTES;
    if (bytes == nullptr ||
        (size != base && size != base + CDROM_SNAPSHOT_VOLUME_BYTES && size != with_audio_size)) {
        return 0;
    }
    psx_clock_device_sync(PSX_CLOCK_CDROM);
    psx_clock_device_changed(PSX_CLOCK_CDROM);
    CdromState& r = s_restored;
    // Starting from the live state gives members outside the image a defined value; those that
    // must not survive a load are reset below.
    r = S;
    ImageExtras x{};
    SnapshotReader in{bytes};
    cdrom_walk_fields(r, x, in);

    // The saved current slot becomes slot 0, the only one left.
    for (RingSlot& slot : r.s_sector_ring) {
        std::memset(&slot, 0, sizeof(slot));
    }
    RingSlot& slot0 = r.s_sector_ring[0];
    std::memcpy(slot0.data, x.current.data, SLOT_BYTES);
    // A length out of range makes the slot empty. The read position is then checked against the
    // corrected length, so this order matters: with length 2048 a position of 2048 is kept as
    // fully read, while 2049 becomes 0.
    slot0.length = x.current.length > 0 && x.current.length <= SLOT_BYTES ? x.current.length : 0;
    slot0.read_pos = x.current.read_pos >= 0 && x.current.read_pos <= slot0.length ? x.current.read_pos : 0;
    // Equal indices say that no newer sector waits behind the current one.
    r.s_ring_read = r.s_ring_write = 0;
    // A deferred INT1 carried by the image has to refer to the one slot that was restored.
    r.pending_dataready_slot = 0;
    r.pending_present_due = 0;
    r.setloc_pending = 0;

    // Counts index fixed arrays: a damaged image must not reach past them.
    r.param_count = std::clamp(r.param_count, 0, FIFO_BYTES);
    r.response_count = std::clamp(r.response_count, 0, FIFO_BYTES);
    // Uses the count already clamped above: with a count of 3, a read index of 7 becomes 3.
    r.response_read = std::clamp(r.response_read, 0, r.response_count);
    r.queued_cmd.count = std::min<uint32_t>(r.queued_cmd.count, FIFO_BYTES);
    r.last_sector_size = std::clamp(r.last_sector_size, 0, SLOT_BYTES);
    r.index_reg &= 3;
    r.irq_enable &= 0x1F;
    r.last_sector_frame = x.frame;

    const uint64_t t = now();
    // MAX_WAIT caps the countdown, so a damaged image cannot put the interrupt far into the
    // future. Here 0 means none is scheduled.
    r.cdrom_irq_present_due = x.irq_present_in > 0 ? t + std::min(x.irq_present_in, MAX_WAIT) : 0;
    // The active flag decides here, not the countdown: an active command with 0 cycles left is due
    // right now.
    r.pending.due = r.pending.active ? t + std::min(x.pending_due_in, MAX_WAIT) : 0;
    if (!r.reading) {
        r.s_cd_timing_next_due = 0;
    } else if (r.read_delay > 0) {
        // read_delay and this absolute time describe the same deadline and have to agree.
        r.s_cd_timing_next_due = t + static_cast<uint64_t>(r.read_delay);
    }

    // The lid sequence has no fields in the image; what is needed of it is inferred from the
    // status bits below.
    r.s_lid = {};
    r.s_lid_irq_pending = 0;
    if (g_cdrom_iso != nullptr) {
        if ((r.stat_reg & (STAT_ERROR | STAT_SHELL_OPEN)) == (STAT_ERROR | STAT_SHELL_OPEN)) {
            // Saved while the lid-open sequence ran: it runs again for its two seconds.
            r.s_lid.open = 1;
            r.s_lid.close_due = t + LID_REOPEN_CYCLES;
            r.s_lid.shell_latch = 1;
        } else if (r.stat_reg & STAT_SHELL_OPEN) {
            // Shell-open without the error bit: only the latch is restored, and no lid sequence is
            // started.
            r.s_lid.shell_latch = 1;
        }
    }

    // No check after this point can reject the image, so the live state is replaced as a whole or
    // not at all.
    S = r;
    const bool with_volume = size >= base + CDROM_SNAPSHOT_VOLUME_BYTES;
    // The matrix in force lies at base and the one being written 4 bytes later. Base-only images
    // give both the default.
    std::memcpy(g_cd_decode_vol, with_volume ? bytes + base : kDefaultVolume, 4);
    std::memcpy(g_cd_pending_vol, with_volume ? bytes + base + 4 : kDefaultVolume, 4);
    // The open timing record belongs to the run that was just replaced; -1 means there is none.
    timing_set_pending(-1);
    g_disc_speed_divisor = x.disc_speed_divisor;
    g_game_divisor = x.game_divisor;
    g_instant_max_per_frame = std::clamp(x.instant_max_per_frame, 1, 4096);
    // The CD audio buffered at saving replaces what the ring holds now; an image without it
    // leaves the ring empty rather than playing on with another moment's sound.
    uint32_t frames = 0;
    if (size == with_audio_size) {
        const uint8_t* p = bytes + base + CDROM_SNAPSHOT_VOLUME_BYTES;
        // The count is limited to the size of s_ring_frames. The top byte is made unsigned before
        // the shift, so a value of 0x80 or more does not land in the sign bit of an int.
        frames = std::min<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24,
                                    CDROM_SNAPSHOT_CD_AUDIO_FRAMES);
        for (uint32_t k = 0; k < frames; ++k) {
            // Skips the 4-byte count, then 4 bytes per frame: frame 2 starts at byte 12 of the
            // block.
            const uint8_t* f = p + 4 + 4 * k;
            s_ring_frames[k] = StereoFrame{static_cast<int16_t>(f[0] | f[1] << 8), static_cast<int16_t>(f[2] | f[3] << 8)};
        }
    }
    cd_audio_ring_restore(s_ring_frames, frames);
    return 1;
}

// Rebuilds the next sector time from read_delay against the current clock and clears the lid
// sequence. Unlike cdrom_snapshot_read, it does not infer a lid sequence from the status register.
void cdrom_resync_deadlines_after_restore()
{
    psx_clock_device_sync(PSX_CLOCK_CDROM);
    psx_clock_device_changed(PSX_CLOCK_CDROM);
    if (!S.reading) {
        S.s_cd_timing_next_due = 0;
    } else if (S.read_delay > 0) {
        S.s_cd_timing_next_due = now() + static_cast<uint64_t>(S.read_delay);
    }
    S.s_lid = {};
    S.s_lid_irq_pending = 0;
}

// Fills the caller's record and returns the same pointer, or null if given null. Times are
// reported as cycles remaining, not as clock values.
CdromDebugSnapshot* cdrom_debug_snapshot(CdromDebugSnapshot* out)
{
    if (out == nullptr) {
        return nullptr;
    }
    psx_clock_device_sync(PSX_CLOCK_CDROM);
    // Clears padding and any member not set below, so no old bytes of the caller's memory show up
    // in the record.
    std::memset(out, 0, sizeof(*out));
    const RingSlot& slot = current_slot();
    const CdromCounters& c = g_cdrom_counters;
    out->trace_seq = cdrom_debug_get_trace(nullptr);
    out->index_reg = S.index_reg;
    out->stat_reg = S.stat_reg;
    out->request_reg = S.request_reg;
    out->irq_enable = S.irq_enable;
    out->irq_flag = S.irq_flag;
    out->mode_reg = S.mode_reg;
    out->seek_min = S.seek_min;
    out->seek_sec = S.seek_sec;
    out->seek_sect = S.seek_sect;
    out->pending_cmd = S.pending.cmd;
    out->queued_cmd = S.queued_cmd.cmd;
    out->queued_flag = static_cast<uint8_t>(S.queued_cmd.queued);
    out->queued_param_count = static_cast<int32_t>(S.queued_cmd.count);
    out->disc_present = cdrom_has_disc();
    out->param_count = S.param_count;
    out->response_read = S.response_read;
    out->response_count = S.response_count;
    out->slot_read_pos = slot.read_pos;
    out->slot_unread = slot_unread(slot) ? 1 : 0;
    out->slot_length = slot.length;
    out->reading = static_cast<int32_t>(S.reading);
    out->read_min = S.read_min;
    out->read_sec = S.read_sec;
    out->read_sect = S.read_sect;
    out->read_cmd = S.read_cmd;
    out->filter_file = S.filter_file;
    out->filter_channel = S.filter_channel;
    out->cd_muted = S.cd_muted;
    out->read_delay = S.read_delay;
    out->irq_present_in = static_cast<int32_t>(relative(S.cdrom_irq_present_due));
    out->pending_active = static_cast<int32_t>(S.pending.active);
    // Reads 0 when no command is active, so it has to be read together with pending_active.
    out->pending_due_in = S.pending.active ? static_cast<int32_t>(relative(S.pending.due)) : 0;
    out->pending_stage = static_cast<int32_t>(S.pending.stage);
    out->speed_divisor = g_disc_speed_divisor;
    out->i_stat = i_stat;
    out->last_sector_lba = S.last_sector_lba;
    out->last_sector_size = S.last_sector_size;
    out->last_sector_frame = S.last_sector_frame;
    out->last_sector_mode = S.last_sector_mode;
    out->last_sector_have_raw = S.last_sector_have_raw;
    out->int1_pended = c.int1_pended;
    out->int1_lost = c.int1_lost;
    out->ring_starved = c.ring_starved;
    out->ring_dropped = c.ring_dropped;
    out->accel_consumer_waits = c.accel_consumer_waits;
    out->accel_consumer_wait_cycles = c.accel_consumer_wait_cycles;
    out->int1_deferred = S.pending_dataready;
    return out;
}

// Copies part of the last fetched sector and returns the byte count. The info record is filled
// first, so it is valid even when dst is null or the offset lies past the end and 0 is returned.
uint32_t cdrom_debug_copy_last_sector(uint32_t offset, uint32_t length, uint8_t* dst, CdromLastSectorInfo* info)
{
    if (info != nullptr) {
        const RingSlot& slot = current_slot();
        info->slot_unread = slot_unread(slot) ? 1 : 0;
        info->slot_read_pos = slot.read_pos;
        info->slot_length = slot.length;
        info->last_sector_lba = S.last_sector_lba;
        info->last_sector_size = S.last_sector_size;
        info->last_sector_frame = S.last_sector_frame;
        info->last_sector_mode = S.last_sector_mode;
        info->last_sector_have_raw = S.last_sector_have_raw;
    }
    const uint32_t size = static_cast<uint32_t>(std::clamp(S.last_sector_size, 0, SLOT_BYTES));
    if (dst == nullptr || offset >= size) {
        return 0;
    }
    // The offset is known to be below size here, so the subtraction cannot wrap. With size 2048,
    // offset 2000 and length 100, 48 bytes are copied.
    const uint32_t n = std::min(length, size - offset);
    std::memcpy(dst, S.last_sector_buffer + offset, n);
    return n;
}
