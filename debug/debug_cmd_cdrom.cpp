// Debug commands over the CD-ROM controller and load acceleration: the controller's state, its
// trace, command, sector and timing rings, read bursts, the CD DMA read log, and the switches of
// the load-acceleration features.
#include <cstring>
#include <cstdlib>

#include "cdrom/cdrom.h"
#include "cdrom/load_accel.h"
#include "debug/debug_device_reply.h"
#include "debug/debug_handlers.h"
#include "frontend/frame_pacing.h"
#include "frontend/psx_sdl_audio.h"
#include "overlay/data_shards.h"
#include "runtime/core/dma.h"
#include "runtime/recompiled/fntrace.h"

namespace {

// Kinds are single letters and case matters: 'S' is a sector and 's' a skipped one, 'F' a fired
// interrupt and 'f' a masked one. A kind added to the trace needs a case here, or it is printed as
// "unknown".
const char* cdrom_trace_kind_name(uint8_t kind)
{
    switch (kind) {
    case 'A': return "xa_audio";
    case 'C': return "cmd";
    case 'D': return "dma";
    case 'F': return "fire_irq";
    case 'I': return "set_irq";
    case 'N': return "init";
    case 'O': return "overwrite";
    case 'R': return "read";
    case 'S': return "sector";
    case 'W': return "write";
    case 'X': return "xa_unsupported";
    case 'a': return "xa_skip";
    case 'f': return "irq_masked";
    case 's': return "sector_skip";
    default: return "unknown";
    }
}

const char* command_kind_name(uint8_t kind) { return kind == 'C' ? "exec" : (kind == 'Q' ? "queued" : "unknown"); }

// A 0/1 switch: -1 (the default) and anything else leave the setting alone.
bool switch_arg(const char* line, const char* key, int* value)
{
    *value = json_get_int(line, key, -1);
    // The value is stored even when the result is false, so a caller may use it only after a true
    // result. That also lets one variable serve several switches in turn, as
    // handle_vsync_query_hle does.
    return *value == 0 || *value == 1;
}

// A device's member list (no braces, `n` its formatted length: nothing when it did not fit) after
// id and ok.
void send_members(int32_t id, const char* members, int n, size_t size, bool extra_line_feed)
{
    // A length equal to the buffer size already means a cut text, since the terminator needs a
    // byte. Half a member list would break the JSON, so it is left out whole, and the reply is
    // then just id and ok.
    const bool fits = n > 0 && size_t(n) < size;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true%s%s}%s", id, fits ? "," : "", fits ? members : "",
                          extra_line_feed ? "\n" : "");
}

}  // namespace

void handle_cdrom_state(int32_t id, const char*)
{
    CdromDebugSnapshot s;
    // All values come from this one snapshot, so the reply does not mix fields read at different
    // moments of the command.
    cdrom_debug_snapshot(&s);
    // Two of the members need care. read_hold_cycles is printed as unsigned, so a negative
    // irq_present_in is first turned into 0; -1 would otherwise appear as 18446744073709551615.
    // read_hold_events is a fixed 0, kept as a member of the reply.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"seq\":%llu,\"has_disc\":\"0x%02X\",\"index\":\"0x%02X\",\"stat\":\"0x%02X\","
        "\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\","
        "\"param_count\":%d,\"response_read\":%d,\"response_count\":%d,\"sector_available\":%d,"
        "\"sector_read_pos\":%d,\"sector_size\":%d,\"reading\":%d,\"read_msf\":[%d,%d,%d],\"read_cmd\":\"0x%02X\","
        "\"read_delay\":%d,\"read_hold_cycles\":%llu,\"read_hold_events\":%llu,\"int1_pended\":%llu,"
        "\"int1_lost\":%llu,\"int1_pending_now\":%u,\"accel_consumer_waits\":%llu,"
        "\"accel_consumer_wait_cycles\":%llu,\"ring_starved\":%llu,\"ring_dropped\":%llu,\"filter_file\":%u,"
        "\"filter_channel\":%u,\"muted\":%u,\"seek_msf\":[%u,%u,%u],\"pending\":{\"cmd\":\"0x%02X\",\"active\":%d,"
        "\"delay\":%d,\"phase\":%d},\"last_sector\":{\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\","
        "\"have_raw\":%u},\"i_stat\":\"0x%08X\"}",
        id, (unsigned long long)s.trace_seq, unsigned(s.disc_present & 0xFF), s.index_reg, s.stat_reg,
        s.request_reg, s.irq_enable, s.irq_flag, s.mode_reg, s.param_count, s.response_read, s.response_count,
        s.slot_unread, s.slot_read_pos, s.slot_length, s.reading, s.read_min, s.read_sec, s.read_sect, s.read_cmd,
        s.read_delay, (unsigned long long)(s.irq_present_in > 0 ? s.irq_present_in : 0), 0ull,
        (unsigned long long)s.int1_pended, (unsigned long long)s.int1_lost, unsigned(s.int1_deferred),
        (unsigned long long)s.accel_consumer_waits, (unsigned long long)s.accel_consumer_wait_cycles,
        (unsigned long long)s.ring_starved, (unsigned long long)s.ring_dropped, s.filter_file, s.filter_channel,
        s.cd_muted, s.seek_min, s.seek_sec, s.seek_sect, s.pending_cmd, s.pending_active, s.pending_due_in,
        s.pending_stage, s.last_sector_lba, s.last_sector_size, s.last_sector_frame, s.last_sector_mode,
        s.last_sector_have_raw, s.i_stat);
}

void handle_cdrom_timing(int32_t id, const char* line)
{
    // The reset comes before the statistics are read, so a request with reset = 1 gets the figures
    // after the reset. A client that wants the old ones must ask for them first, without reset.
    if (json_get_int(line, "reset", 0) == 1) {
        cdrom_timing_reset();
    }
    char members[2048];
    const int n = cdrom_timing_stats_json(members, int(sizeof members));
    send_members(id, members, n, sizeof members, true);
}

void handle_cdrom_timing_dump(int32_t id, const char* line)
{
    const int32_t tail = device_arg_clamped(line, "tail", 1024, 1, int32_t(CDROM_TIMING_CAPACITY));
    const DeviceBounds lba = device_bounds(line, "lba_lo", "lba_hi");
    const uint64_t total = cdrom_timing_total();
    DebugReplyText text;
    // The room grows with the tail asked for, 320 bytes for each record plus 256 for the head and
    // end. The default tail of 1024 takes 327936 bytes.
    if (!text.open(size_t(tail) * 320 + 256)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
    const char* sep = "";
    // The window is the newest tail records, and the lba bounds are applied within it. A sector
    // read longer ago than that is not found unless the tail is raised too.
    for (uint64_t seq = window_a_first(total, CDROM_TIMING_CAPACITY, uint64_t(tail)); seq < total; ++seq) {
        CdromTimingRecord r;
        // A sequence number for which no record is returned is skipped, and it must be tested
        // first, because the bounds check reads the record just filled in.
        if (cdrom_timing_record(seq, &r) == 0 || !lba.holds(r.lba)) {
            continue;
        }
        // Reduces a flag bit to 0 or 1. Printing the masked value instead would show the bit's own
        // weight, such as 4, where clients get a plain yes or no.
        const auto flag = [&](uint8_t bit) { return (r.flags & bit) != 0 ? 1 : 0; };
        text.add("%s{\"seq\":%llu,\"lba\":%d,\"frame\":%u,\"due\":%llu,\"buffer\":%llu,\"irq_arm\":%llu,\"intc\":%llu,"
                 "\"data\":%d,\"dma\":%d,\"pended\":%d,\"lost\":%d,\"irq_armed\":%d,\"intc_seen\":%d}",
                 sep, (unsigned long long)r.seq, r.lba, r.frame, (unsigned long long)r.due,
                 (unsigned long long)r.actual, (unsigned long long)r.armed, (unsigned long long)r.raised,
                 flag(CDROM_TIMING_DATA), flag(CDROM_TIMING_DMA_REFILL), flag(CDROM_TIMING_PENDED),
                 flag(CDROM_TIMING_LOST), flag(CDROM_TIMING_ARMED), flag(CDROM_TIMING_EXPOSED));
        // The comma is set only after a record has been written, so records skipped by the filter
        // leave no stray separator, even at the start of the list.
        sep = ",";
    }
    text.add("]}\n");
    text.send();
}

void handle_cdrom_bursts(int32_t id, const char* line)
{
    // The upper limit is the length of the array below, so the call can never be asked for more
    // bursts than the array has room for.
    const int32_t count = device_arg_clamped(line, "count", 32, 1, CDROM_BURSTS);
    CdromBurst bursts[CDROM_BURSTS];
    const int n = cdrom_get_bursts(bursts, count);
    DebugReplyText text;
    if (!text.open(size_t(count) * 200 + 256)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"total\":%u,\"instant_max_per_frame\":%d,\"bursts\":[", id,
             cdrom_get_burst_total(), cdrom_get_instant_rate());
    for (int i = 0; i < n; ++i) {
        const CdromBurst& b = bursts[i];
        // A burst includes both its first and last frame, hence the + 1: one from frame 100 to
        // frame 102 took 3 frames, and one inside a single frame took 1. "ms" is the plain
        // difference of its two ticks.
        text.add("%s{\"start_frame\":%u,\"end_frame\":%u,\"frames\":%u,\"ms\":%llu,\"sectors\":%u,\"rate\":%u,"
                 "\"divisor\":%u}",
                 i == 0 ? "" : ",", b.first_frame, b.last_frame, b.last_frame - b.first_frame + 1,
                 (unsigned long long)(b.last_tick - b.first_tick), b.sectors, b.rate, b.divisor);
    }
    text.add("]}\n");
    text.send();
}

void handle_cdrom_instant_rate(int32_t id, const char* line)
{
    const int32_t n = json_get_int(line, "n", 0);
    // Zero, a negative number or a missing argument only queries the rate. The reply reads the
    // value back rather than repeating n, so it shows the rate in force.
    if (n > 0) {
        cdrom_set_instant_rate(n);
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"instant_max_per_frame\":%d}\n", id, cdrom_get_instant_rate());
}

// Nothing in this program counts overwritten interrupts, so every value is 0.
void handle_cd_overwrite(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"overwrites\":0,\"first\":{\"prev_int\":0,\"new_int\":0,\"frame\":0},"
                          "\"last\":{\"prev_int\":0,\"new_int\":0,\"frame\":0}}\n",
                          id);
}

void handle_cd_read_log(int32_t id, const char* line)
{
    const int32_t tail = json_get_int(line, "tail", 256);
    const DeviceBounds lba = device_bounds(line, "lba_lo", "lba_hi");
    // This caps the entries written, on top of tail, which caps the entries examined. The "count"
    // in the head is the number examined, so it can be larger than the length of the array.
    const int32_t max_entries = json_get_int(line, "max_entries", 65536);
    const uint32_t total = cd_dma_log_get_total();
    const uint32_t retained = total < CD_DMA_LOG_CAPACITY ? total : CD_DMA_LOG_CAPACITY;
    // A negative tail, taken as unsigned, asks for everything retained.
    const uint32_t count = uint32_t(tail) < retained ? uint32_t(tail) : retained;
    DebugReplyText text;
    // An entry is at most 58 characters with its comma, so 64 bytes for each of the count entries
    // are enough, and the listing is not cut short for lack of room.
    if (!text.open(size_t(count) * 64 + 256)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%u,\"entries\":[", id, total, count);
    int32_t written = 0;
    for (uint32_t index = total - count; index < total && written < max_entries; ++index) {
        // -1 is set before the call and tested after it, so an index for which no entry was stored
        // is skipped, as is an entry whose own lba is -1.
        int32_t entry_lba = -1;
        uint32_t dest = 0;
        uint32_t size = 0;
        cd_dma_log_get_entry(index, &entry_lba, &dest, &size);
        if (entry_lba == -1 || !lba.holds(entry_lba)) {
            continue;
        }
        text.add("%s{\"lba\":%d,\"dest\":\"0x%08X\",\"size\":%u}", written == 0 ? "" : ",", entry_lba, dest, size);
        ++written;
    }
    text.add("]}\n");
    text.send();
}

void handle_cdrom_trace_dump(int32_t id, const char* line)
{
    const int32_t count = device_arg_clamped(line, "count", 256, 1, int32_t(CDROM_TRACE_CAPACITY));
    const DeviceBounds frames = device_bounds(line, "frame_lo", "frame_hi");
    const CdromTraceRecord* ring = nullptr;
    // The call yields two things that belong together: it points ring at the records and returns
    // the total that tells which of them are current. Both go to seq_ring_dump along with the
    // capacity.
    const uint64_t total = cdrom_debug_get_trace(&ring);
    // The trace passes a first sequence number worked out from the newest count records. The
    // command and sector histories below pass true and 0 in those places instead, so the calls are
    // not interchangeable.
    seq_ring_dump(
        id, ring, total, CDROM_TRACE_CAPACITY, count, false, window_a_first(total, CDROM_TRACE_CAPACITY, uint64_t(count)),
        360, 144, [&](const CdromTraceRecord& r) { return frames.holds(r.frame); },
        [](DebugReplyText& text, const char* sep, const CdromTraceRecord& r) {
            text.add("%s{\"seq\":%llu,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"w\":%u,\"func\":\"0x%08X\","
                     "\"pc\":\"0x%08X\",\"frame\":%u,\"i_stat\":\"0x%08X\",\"index\":\"0x%02X\",\"stat\":\"0x%02X\","
                     "\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\","
                     "\"param\":%u,\"resp_read\":%u,\"resp_count\":%u,\"sector_avail\":%u,\"sector_pos\":%d,"
                     "\"sector_size\":%d,\"pending_cmd\":\"0x%02X\",\"pending\":%u,\"pending_delay\":%d,\"reading\":%u,"
                     "\"read_cmd\":\"0x%02X\",\"read_delay\":%d}",
                     sep, (unsigned long long)r.seq, cdrom_trace_kind_name(r.kind), r.addr, r.value, r.extra, r.func,
                     r.store_pc, r.frame, r.i_stat, r.index_reg, r.stat_reg, r.request_reg, r.irq_enable, r.irq_flag,
                     r.mode_reg, r.param_count, r.response_read, r.response_count, r.slot_unread,
                     int32_t(r.slot_read_pos), int32_t(r.slot_length), r.pending_cmd, r.pending_active,
                     int32_t(r.pending_due_in), r.reading, r.read_cmd, r.read_delay);
        });
}

void handle_cdrom_command_history(int32_t id, const char* line)
{
    const int32_t count = device_arg_clamped(line, "count", 128, 1, int32_t(CDROM_COMMAND_HISTORY_CAPACITY));
    const DeviceBounds frames = device_bounds(line, "frame_lo", "frame_hi");
    const CdromCommandRecord* ring = nullptr;
    const uint64_t total = cdrom_debug_get_command_history(&ring);
    // The two lambdas split the work: the first decides whether a record is listed, and the second
    // writes one record with the separator it is handed. The second captures nothing, so all it
    // prints comes from the record.
    seq_ring_dump(
        id, ring, total, CDROM_COMMAND_HISTORY_CAPACITY, count, true, 0, 640, 384,
        [&](const CdromCommandRecord& r) { return frames.holds(r.frame); },
        [](DebugReplyText& text, const char* sep, const CdromCommandRecord& r) {
            text.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"kind\":\"%s\",\"cmd\":\"0x%02X\","
                     "\"param_count\":%u,\"params\":[",
                     sep, (unsigned long long)r.seq, (unsigned long long)r.cycle, r.frame, command_kind_name(r.kind),
                     r.cmd, r.param_count);
            // At most 16 parameters are printed, while param_count goes out as recorded. A record
            // with a count of 20 would show 20 and list 16, so a client should go by the length of
            // the array.
            const unsigned params = r.param_count < 16 ? r.param_count : 16;
            for (unsigned i = 0; i < params; ++i) {
                text.add("%s\"0x%02X\"", i == 0 ? "" : ",", r.params[i]);
            }
            text.add("],\"stat\":\"0x%02X\",\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\","
                     "\"mode\":\"0x%02X\",\"seek_msf\":[%u,%u,%u],\"read_msf\":[%u,%u,%u],\"read_cmd\":\"0x%02X\","
                     "\"reading\":%u,\"pending_cmd\":\"0x%02X\",\"pending\":%u,\"queued_cmd\":\"0x%02X\","
                     "\"queued\":%u,\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"i_stat\":\"0x%08X\"}",
                     r.stat_reg, r.request_reg, r.irq_enable, r.irq_flag, r.mode_reg, r.seek_min, r.seek_sec,
                     r.seek_sect, r.read_min, r.read_sec, r.read_sect, r.read_cmd, r.reading, r.pending_cmd,
                     r.pending_active, r.queued_cmd, r.queued_flag, r.func, r.store_pc, r.i_stat);
        });
}

void handle_cdrom_sector_history(int32_t id, const char* line)
{
    const int32_t count = device_arg_clamped(line, "count", 64, 1, int32_t(CDROM_SECTOR_HISTORY_CAPACITY));
    char lba_text[32];
    const bool by_lba = json_get_str(line, "lba", lba_text) != nullptr;
    const char* digits = lba_text;
    // The lba is read as hexadecimal with or without the prefix, so "0x1F4" and "1F4" both mean
    // 500, and "500" means 1280. by_lba is tested first because the text buffer is not initialised
    // when the argument is missing.
    if (by_lba && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits += 2;
    }
    // The value passes through int32_t so that it can match the signed lba of a record: FFFFFFFF
    // selects -1. Presence is kept in by_lba, so 0 can be searched for like any other sector.
    const int64_t want = by_lba ? int64_t(int32_t(std::strtoul(digits, nullptr, 16))) : 0;
    const CdromSectorRecord* ring = nullptr;
    const uint64_t total = cdrom_debug_get_sector_history(&ring);
    seq_ring_dump(
        id, ring, total, CDROM_SECTOR_HISTORY_CAPACITY, count, true, 0, 760, 504,
        [&](const CdromSectorRecord& r) { return !by_lba || r.lba == want; },
        [](DebugReplyText& text, const char* sep, const CdromSectorRecord& r) {
            // The number of bytes is held to the capture size, whatever the record says. The same
            // number is reported as bytes_len, so the hex text is twice that many digits long.
            const uint32_t bytes = r.captured < CDROM_SECTOR_CAPTURE_BYTES ? r.captured : CDROM_SECTOR_CAPTURE_BYTES;
            text.add("%s{\"seq\":%llu,\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u,"
                     "\"raw_mode\":\"0x%02X\",\"xa_file\":%u,\"xa_channel\":%u,\"xa_submode\":\"0x%02X\","
                     "\"xa_coding\":\"0x%02X\",\"data_delivered\":%u,\"xa_audio_delivered\":%u,\"skip_reason\":%u,"
                     "\"bytes_len\":%u,\"hex\":\"",
                     sep, (unsigned long long)r.seq, r.lba, r.length, r.frame, r.mode_reg, r.have_raw, r.raw_mode,
                     r.xa_file, r.xa_channel, r.xa_submode, r.xa_coding, r.into_ring, r.taken_by_xa, r.not_queued,
                     bytes);
            device_add_hex(text, r.data, bytes, false);
            text.add("\"}");
        });
}

void handle_cdrom_sector_dump(int32_t id, const char* line)
{
    int32_t offset = json_get_int(line, "offset", 0);
    // A negative offset becomes 0 before the cast to unsigned below, which would otherwise turn -1
    // into 4294967295.
    offset = offset < 0 ? 0 : offset;
    // The upper limit of 2340 is the size of the local buffer and also the figure the reply's room
    // is based on, so the three have to change together.
    const int32_t len = device_arg_clamped(line, "len", 128, 1, 2340);
    uint8_t bytes[2340];
    CdromLastSectorInfo info{};
    // The number of bytes copied decides both the reported len and the hex text, not the length
    // asked for. The buffer is not initialised, so printing len bytes after a shorter copy would
    // show whatever was on the stack.
    const uint32_t copied = cdrom_debug_copy_last_sector(uint32_t(offset), uint32_t(len), bytes, &info);
    DebugReplyText text;
    // Each byte becomes two hex digits, so a full sector needs 4680 characters, and the 512 on top
    // cover the members before them.
    if (!text.open(2 * 2340 + 512)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"current\":{\"available\":%d,\"read_pos\":%d,\"size\":%d},\"last\":{\"lba\":%d,"
             "\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u},\"offset\":%d,\"len\":%u,\"hex\":\"",
             id, info.slot_unread, info.slot_read_pos, info.slot_length, info.last_sector_lba, info.last_sector_size,
             info.last_sector_frame, info.last_sector_mode, info.last_sector_have_raw, offset, copied);
    device_add_hex(text, bytes, copied, false);
    text.add("\"}");
    text.send();
}

void handle_cdrom_trace_clear(int32_t id, const char*)
{
    cdrom_debug_clear_trace();
    debug_reply_ok(id);
}

void handle_cdrom_command_history_clear(int32_t id, const char*)
{
    cdrom_debug_clear_command_history();
    debug_reply_ok(id);
}

void handle_cdrom_sector_history_clear(int32_t id, const char*)
{
    cdrom_debug_clear_sector_history();
    debug_reply_ok(id);
}

void handle_turbo_loads(int32_t id, const char* line)
{
    int on = 0;
    // Only an explicit 0 or 1 changes the setting. Without "n" the command is a pure query, and
    // either way the reply shows the state after any change.
    if (switch_arg(line, "n", &on)) {
        g_turbo_loads_enabled = on;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"load_active\":%d,\"game_started\":%u,"
                          "\"turbo_frames\":%llu}\n",
                          id, g_turbo_loads_enabled, cdrom_load_in_progress(), fntrace_is_game_started(),
                          (unsigned long long)g_turbo_loads_frames);
}

void handle_turbo_audio_sink(int32_t id, const char* line)
{
    int on = 0;
    if (switch_arg(line, "n", &on)) {
        g_turbo_audio_sink_enabled = on;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"active\":%d,\"discarded_spu_frames\":%llu}\n", id,
                          g_turbo_audio_sink_enabled, g_turbo_audio_sink_active,
                          (unsigned long long)g_turbo_audio_sink_frames);
}

void handle_load_transitions(int32_t id, const char* line)
{
    // This is both the largest count and the capacity given to window_a_first. It has to agree
    // with the number of transitions actually kept, or the window would start too late or too
    // early.
    constexpr uint32_t kCapacity = 512;
    const int32_t count = device_arg_clamped(line, "count", 128, 1, int32_t(kCapacity));
    const uint64_t total = load_transition_total();
    DebugReplyText text;
    if (!text.open(size_t(count) * 128 + 256)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"edges\":[", id, (unsigned long long)total);
    const char* sep = "";
    for (uint64_t seq = window_a_first(total, kCapacity, uint64_t(count)); seq < total; ++seq) {
        LoadTransitionRecord r;
        // A transition that can no longer be supplied is passed over without a separator, so the
        // list may be shorter than count. Clients should go by the seq of each edge, not by its
        // place in the array.
        if (!load_transition_get(seq, &r)) {
            continue;
        }
        text.add("%s{\"seq\":%llu,\"frame\":%u,\"host_ms\":%u,\"read\":%u,\"load\":%u,\"turbo\":%u,\"load_run\":%u}",
                 sep, (unsigned long long)seq, r.frame, r.ticks_ms, r.read_active, r.load, r.accelerated,
                 r.load_frames);
        sep = ",";
    }
    text.add("]}\n");
    text.send();
}

void handle_warm_cd_route(int32_t id, const char* line)
{
    int on = 0;
    // The switch is applied before the statistics are gathered, so the reply already describes the
    // new setting.
    if (switch_arg(line, "enable", &on)) {
        cdrom_warm_route_set_enabled(on);
    }
    char members[512];
    const int n = cdrom_warm_route_stats_json(members, int(sizeof members));
    send_members(id, members, n, sizeof members, true);
}

void handle_vsync_query_hle(int32_t id, const char* line)
{
    int on = 0;
    // The three switches are independent and may come in one request. With enable = 1 and horizon
    // = 0, both are applied, in that order, and extra keeps its setting. The statistics are read
    // after the last of them.
    const bool enable = switch_arg(line, "enable", &on);
    if (enable) {
        psx_vsync_query_hle_set_enabled(on);
    }
    if (switch_arg(line, "horizon", &on)) {
        psx_vsync_query_hle_set_horizon_enabled(on);
    }
    if (switch_arg(line, "extra", &on)) {
        psx_vsync_query_hle_set_extra_horizon_enabled(on);
    }
    char members[512];
    const int n = psx_vsync_query_hle_stats_json(members, int(sizeof members));
    // This reply goes out without the extra line feed that the warm route's reply carries, as does
    // the one for data shards. Clients that split replies by line depend on such details.
    send_members(id, members, n, sizeof members, false);
}

void handle_data_shards(int32_t id, const char* line)
{
    int on = 0;
    if (switch_arg(line, "enable", &on)) {
        ds_set_enabled(on);
    }
    char members[1024];
    // The buffer is 1024 bytes, twice that of the two commands above. If the statistics outgrow
    // it, send_members drops them all and the client sees only id and ok.
    const int n = ds_stats_json(members, sizeof members);
    send_members(id, members, n, sizeof members, false);
}
