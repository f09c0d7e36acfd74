// Debug commands over the host-frame histories: the per-frame history with its memory snapshots,
// the frame recorder's access records and the frame fingerprints.
#include <cstdio>

#include "debug/debug_handlers.h"
#include "debug/debug_listing.h"
#include "debug/debug_reply_text.h"
#include "debug/debug_server.h"
#include "debug/debug_trace_state.h"
#include "debug/frame_history.h"
#include "debug/ram_read_watch.h"

namespace {

// Inclusive frame count allowed per listing request; it also sizes the listing buffer in
// frame_listing. The error text there spells out 200, so the two change together.
constexpr int32_t kFrameRangeMax = 200;
// Upper bound for a single snapshot read, used for the length clamp, the region check and the hex
// buffer. It must not exceed the bytes held per slot in a history record.
constexpr uint32_t kSnapshotBytes = 128;

// Frame f is in the history when count - size <= f < count (the low end 0 while count < size).
bool frame_in_history(uint64_t frame)
{
    // With a history size of 100, for example, and count 250, oldest is 150 and frames 150 to 249
    // pass. With count 0 nothing passes, since frame < 0 cannot hold for an unsigned value.
    const uint64_t count = frame_history_count();
    const uint64_t oldest = count > kFrameHistorySize ? count - kFrameHistorySize : 0;
    return frame >= oldest && frame < count;
}

// A record of the history that holds frame f, or null.
const FrameHistoryRecord* history_record(uint64_t frame)
{
    // Null has two causes: the frame lies outside the window, or the lookup itself returned null.
    // Callers that must tell them apart, such as handle_get_frame, make the two checks themselves.
    return frame_in_history(frame) ? frame_history_get(frame) : nullptr;
}

// A required frame number (>= 0); false when absent or negative.
bool frame_arg(const char* line, const char* key, int32_t* out)
{
    *out = json_get_int(line, key, -1);
    // The default of -1 makes an absent key look like a negative number. *out is overwritten even
    // on failure, so callers must not use it then.
    return *out >= 0;
}

// Maps the numeric record kind to the short name sent in replies. The "kind" filter of
// handle_record_frame_dump takes the number, not this name.
const char* record_kind_name(uint8_t kind)
{
    switch (kind) {
    case 0: return "ramw";
    case 1: return "spw";
    case 2: return "mmiow";
    case 3: return "mmior";
    case 4: return "ramr";
    default: return "?";
    }
}

// Must stay equal to the "mmior" case in record_kind_name; handle_record_reads_dump selects its
// records by it.
constexpr uint8_t kRecordMmioRead = 3;

// "offset" (negative read as 0) and "count" clamped to 1..4,000 (default 1,500).
void recorder_window(const char* line, int32_t* offset, int32_t* count)
{
    *offset = json_get_int(line, "offset", 0);
    *offset = *offset < 0 ? 0 : *offset;
    *count = json_get_int(line, "count", 1500);
    *count = *count < 1 ? 1 : (*count > 4000 ? 4000 : *count);
}

}  // namespace

void handle_frame(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu}", id, (unsigned long long)s_frame_count);
}

void handle_history(int32_t id, const char*)
{
    // Reports the same window that frame_in_history accepts. An empty history gives oldest 0 and
    // newest 0, just like a history holding only frame 0, so a client has to look at count to tell
    // them apart. The test for 0 also keeps count - 1 from wrapping.
    const uint64_t count = frame_history_count();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%llu,\"oldest\":%llu,\"newest\":%llu}", id,
                          (unsigned long long)count,
                          (unsigned long long)(count < kFrameHistorySize ? 0 : count - kFrameHistorySize),
                          (unsigned long long)(count == 0 ? 0 : count - 1));
}

void handle_get_frame(int32_t id, const char* line)
{
    int32_t frame = 0;
    if (!frame_arg(line, "frame", &frame)) {
        debug_reply_error(id, "missing frame");
        return;
    }
    // The window is tested here instead of through history_record so that an out-of-range frame
    // and a failed lookup inside the window give different errors.
    if (!frame_in_history(uint64_t(frame))) {
        debug_reply_error(id, "frame not in buffer");
        return;
    }
    const FrameHistoryRecord* r = frame_history_get(uint64_t(frame));
    if (r == nullptr) {
        debug_reply_error(id, "frame record mismatch");
        return;
    }
    DebugReplyText text;
    if (!text.open(8192)) {
        debug_reply_error(id, "alloc failed");
        return;
    }
    // The arguments are matched to the format by position only, so a new field must be added at
    // the same place in both. The 64-bit value is cast because %llu requires unsigned long long.
    // The gpr array is left open for the loop below.
    text.add("{\"id\":%d,\"ok\":true,\"frame\":%u,\"verify_pass\":%d,\"diff_count\":%d,\"cop0_sr\":\"0x%08X\","
             "\"cop0_cause\":\"0x%08X\",\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\","
             "\"display\":{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"disabled\":%d},\"pad_buttons\":\"0x%04X\","
             "\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,"
             "\"last_func\":\"%s\",\"gpr\":[",
             id, r->frame, r->verify, int(r->zero), r->sr, r->cause, r->epc, r->i_stat, r->i_mask, int(r->disp_x),
             int(r->disp_y), int(r->disp_w), int(r->disp_h), int(r->disp_off), unsigned(r->pad_buttons),
             unsigned(r->sio_stat), unsigned(r->sio_ctrl), r->dispatch_count, (unsigned long long)r->total_dispatches,
             r->last_func);
    for (int i = 0; i < 32; ++i) {
        text.add("%s\"0x%08X\"", i == 0 ? "" : ",", r->gpr[i]);
    }
    text.add("]}");
    text.send();
}

namespace {

// frame_range and frame_timeseries: one element per frame from start to end.
template <typename Element>
void frame_listing(int32_t id, const char* line, const char* head, Element element)
{
    // Shared body for both range commands. The caller supplies the opening text, which must take
    // exactly one %d for the id, and a callable that writes one element per frame.
    int32_t start = 0;
    int32_t end = 0;
    if (!frame_arg(line, "start", &start) || !frame_arg(line, "end", &end)) {
        debug_reply_error(id, "missing start/end");
        return;
    }
    // The range is inclusive, so a difference of 199 is already 200 frames: 100 to 299 is accepted
    // and 100 to 300 refused. An end below start passes this test, skips the loop and yields an
    // empty array.
    if (int64_t(end) - int64_t(start) >= kFrameRangeMax) {
        debug_reply_error(id, "max 200 frames per request");
        return;
    }
    DebugListing list;
    // Budget of 160 bytes per element plus 128 for head and tail, 32,128 bytes in all. Longer
    // element formats need a larger budget.
    if (!list.open(size_t(kFrameRangeMax) * 160 + 128)) {
        debug_reply_error(id, "oom");
        return;
    }
    list.head(head, id);
    for (int32_t f = start; f <= end; ++f) {
        // Frames without a record are passed on as null rather than skipped, so the array keeps
        // one place for each requested frame.
        element(list, f, history_record(uint64_t(f)));
    }
    list.tail("]}");
    list.send();
}

}  // namespace

void handle_frame_range(int32_t id, const char* line)
{
    frame_listing(id, line, "{\"id\":%d,\"ok\":true,\"frames\":[",
                  [](DebugListing& list, int32_t f, const FrameHistoryRecord* r) {
                      if (r != nullptr) {
                          list.item("%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"i_stat\":\"0x%08X\","
                                    "\"pad\":\"0x%04X\"}",
                                    list.sep(), r->frame, r->verify, r->sr, r->i_stat, unsigned(r->pad_buttons));
                      } else {
                          // There is no record to read the number from, so the requested frame
                          // number is reported instead.
                          list.item("%s{\"frame\":%d,\"available\":false}", list.sep(), f);
                      }
                  });
}

void handle_frame_timeseries(int32_t id, const char* line)
{
    frame_listing(id, line, "{\"id\":%d,\"ok\":true,\"ts\":[",
                  [](DebugListing& list, int32_t, const FrameHistoryRecord* r) {
                      if (r != nullptr) {
                          list.item("%s{\"f\":%u,\"v\":%d,\"sr\":\"0x%08X\",\"ist\":\"0x%08X\",\"imk\":\"0x%08X\","
                                    "\"pad\":\"0x%04X\",\"dc\":%u}",
                                    list.sep(), r->frame, r->verify, r->sr, r->i_stat, r->i_mask,
                                    unsigned(r->pad_buttons), r->dispatch_count);
                      } else {
                          // A bare null carries no frame number; the client recovers it from the
                          // position, element k being frame start + k.
                          list.item("%snull", list.sep());
                      }
                  });
}

void handle_first_failure(int32_t id, const char*)
{
    const uint64_t count = frame_history_count();
    // Scans from oldest to newest, so the first hit is the earliest failure still held. Failures
    // that have already left the history are not found.
    for (uint64_t f = count > kFrameHistorySize ? count - kFrameHistorySize : 0; f < count; ++f) {
        const FrameHistoryRecord* r = frame_history_get(f);
        // Only a verify value of exactly 0 counts as a failure, and frames whose lookup gives null
        // are passed over.
        if (r != nullptr && r->verify == 0) {
            debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%u,\"diff_count\":%d}", id, r->frame,
                                  int(r->zero));
            return;
        }
    }
    // Finding nothing is still a successful reply, marked by frame -1. An empty history ends here
    // too.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":-1,\"message\":\"no failures found\"}", id);
}

void handle_set_snapshot(int32_t id, const char* line)
{
    const int32_t slot = json_get_int(line, "slot", -1);
    // A missing slot reads as -1 and so gets the same error as one out of range.
    if (slot < 0 || slot >= kFrameSnapshotSlots) {
        debug_reply_error(id, "invalid slot (0-3)");
        return;
    }
    uint32_t addr = 0;
    if (!trace_arg_addr(line, "addr", &addr)) {
        debug_reply_error(id, "missing addr");
        return;
    }
    // Address 0 switches the slot off, but the key must still be given: leaving addr out is an
    // error, not a way to clear.
    frame_history_set_snapshot(slot, addr != 0, addr);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, slot, addr);
}

void handle_get_snapshots(int32_t id, const char*)
{
    bool active[kFrameSnapshotSlots] = {};
    uint32_t addr[kFrameSnapshotSlots] = {};
    for (int s = 0; s < kFrameSnapshotSlots; ++s) {
        frame_history_get_snapshot(s, &active[s], &addr[s]);
    }
    // The reply is written out for four slots, so a change to kFrameSnapshotSlots needs this
    // format and its arguments changed as well.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"snapshots\":[{\"slot\":0,\"addr\":\"0x%08X\",\"active\":%d},"
                          "{\"slot\":1,\"addr\":\"0x%08X\",\"active\":%d},{\"slot\":2,\"addr\":\"0x%08X\","
                          "\"active\":%d},{\"slot\":3,\"addr\":\"0x%08X\",\"active\":%d}]}",
                          id, addr[0], int(active[0]), addr[1], int(active[1]), addr[2], int(active[2]), addr[3],
                          int(active[3]));
}

void handle_read_frame_ram(int32_t id, const char* line)
{
    char probe[32];
    // Presence is tested separately from the value, so a negative frame that was given is answered
    // with "frame not in buffer" instead of "missing frame".
    if (json_get_str(line, "frame", probe) == nullptr) {
        debug_reply_error(id, "missing frame");
        return;
    }
    const int32_t frame = json_get_int(line, "frame", -1);
    if (!frame_history_allocated()) {
        debug_reply_error(id, "ring buffer not allocated");
        return;
    }
    uint32_t addr = 0;
    if (!trace_arg_addr(line, "addr", &addr)) {
        debug_reply_error(id, "missing addr");
        return;
    }
    int32_t len = json_get_int(line, "len", 1);
    // An out-of-range length is clamped to 1..128 without an error; the reply's len shows what was
    // really read.
    len = len < 1 ? 1 : (len > int32_t(kSnapshotBytes) ? int32_t(kSnapshotBytes) : len);
    // The sign is checked before the cast, because a negative frame would turn into a huge
    // unsigned number.
    const FrameHistoryRecord* r = frame >= 0 ? history_record(uint64_t(frame)) : nullptr;
    if (r == nullptr) {
        debug_reply_error(id, "frame not in buffer");
        return;
    }
    for (int s = 0; s < kFrameSnapshotSlots; ++s) {
        // The base comes from the record, so the lookup uses the addresses stored with that frame,
        // not the current slot settings. It is widened to 64 bits so that base + 128 cannot wrap
        // at the top of the address space.
        const uint64_t base = r->snapshot_addrs[s];
        // The whole range must lie in one slot; neighbouring slots are not joined. With base
        // 0x80010000 and addr 0x80010070, len 16 ends exactly at base + 0x80 and passes, while len
        // 17 fails.
        if (base == 0 || addr < base || uint64_t(addr) + uint64_t(len) > base + kSnapshotBytes) {
            continue;
        }
        char hex[2 * kSnapshotBytes + 1];
        for (int32_t i = 0; i < len; ++i) {
            // Each call writes two digits and a terminator, and the next byte's digits overwrite
            // that terminator. At 128 bytes the last one lands at index 256, the final element of
            // hex.
            std::snprintf(hex + 2 * i, 3, "%02x", unsigned(r->snapshot[s][addr - base + uint32_t(i)]));
        }
        hex[2 * len] = '\0';
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"%s\"}", id,
                              frame, addr, len, hex);
        return;
    }
    debug_reply_error(id, "address not in any snapshot region for this frame");
}

// --- Frame recorder and fingerprints. ---

void handle_record_frame(int32_t id, const char* line)
{
    const int32_t frame = json_get_int(line, "frame", -1);
    // An absent or negative frame is passed as -1. The reply reads the armed frame back from the
    // watch instead of echoing the request.
    ram_read_watch_arm_frame(frame < 0 ? -1 : frame);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed_frame\":%lld,\"cur_frame\":%llu}", id,
                          (long long)ram_read_watch_frame(), (unsigned long long)s_frame_count);
}

void handle_record_frame_dump(int32_t id, const char* line)
{
    int32_t offset = 0;
    int32_t count = 0;
    recorder_window(line, &offset, &count);
    // A negative or absent kind means no filter.
    const int32_t kind = json_get_int(line, "kind", -1);
    const uint32_t total = ram_read_watch_count();
    DebugListing list;
    if (!list.open(size_t(count) * 160 + 512)) {
        debug_reply_error(id, "oom");
        return;
    }
    list.head("{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"overflow\":%u,\"offset\":%d,\"entries\":[", id,
              (long long)ram_read_watch_frame(), total, ram_read_watch_overflow(), offset);
    // Here offset is an index into all records, before the kind filter, while count limits the
    // entries written. To page through filtered results, continue from the last returned "i" plus
    // 1. An offset at or past total gives an empty array.
    for (uint32_t i = uint32_t(offset); i < total && list.items() < count; ++i) {
        const RamAccessRecord r = ram_read_watch_get(i);
        if (kind >= 0 && r.kind != uint32_t(kind)) {
            continue;
        }
        // When item reports failure the loop stops, and the tail below still closes the array.
        if (!list.item("%s{\"i\":%d,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\","
                       "\"ra\":\"0x%08X\",\"cyc\":%llu}",
                       list.sep(), int(i), record_kind_name(r.kind), r.addr, r.value, r.pc, r.ra,
                       (unsigned long long)r.cycle)) {
            break;
        }
    }
    list.tail("]}\n");
    list.send();
}

void handle_record_reads_dump(int32_t id, const char* line)
{
    int32_t offset = 0;
    int32_t count = 0;
    recorder_window(line, &offset, &count);
    const uint32_t total = ram_read_watch_count();
    DebugListing list;
    if (!list.open(size_t(count) * 160 + 512)) {
        debug_reply_error(id, "oom");
        return;
    }
    list.head("{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"offset\":%d,\"entries\":[", id,
              (long long)ram_read_watch_frame(), total, offset);
    int32_t skipped = 0;
    // Starts at 0 because offset counts matching reads here, not records as in
    // handle_record_frame_dump. The "i" in each entry is still the index among all records.
    for (uint32_t i = 0; i < total && list.items() < count; ++i) {
        const RamAccessRecord r = ram_read_watch_get(i);
        // The order of the two tests matters: skipped only advances for MMIO reads. With offset 2,
        // the first two matches see 0 and 1 and are dropped, and the third sees 2 and is written.
        if (r.kind != kRecordMmioRead || skipped++ < offset) {
            continue;
        }
        if (!list.item("%s{\"i\":%d,\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\"}", list.sep(), int(i),
                       r.addr, r.value, r.pc)) {
            break;
        }
    }
    list.tail("]}\n");
    list.send();
}

void handle_frame_fingerprint(int32_t id, const char* line)
{
    int32_t limit = json_get_int(line, "count", 1024);
    limit = limit < 1 ? 1 : (limit > int32_t(kFingerprintRingSize) ? int32_t(kFingerprintRingSize) : limit);
    const int32_t frame_lo = json_get_int(line, "frame_lo", -1);
    const int32_t frame_hi = json_get_int(line, "frame_hi", -1);
    const uint64_t total = fingerprint_total();
    // The narrowing cast loses nothing, since the value is capped at the ring size.
    const uint32_t available = uint32_t(total < kFingerprintRingSize ? total : kFingerprintRingSize);
    DebugListing list;
    if (!list.open(size_t(limit) * 280 + 256)) {
        debug_reply_error(id, "oom");
        return;
    }
    list.head("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[", id, (unsigned long long)total,
              available);
    // Walks backwards distances from available - 1 down to 0, so with 3 available it asks for 2,
    // 1, 0. Counting back from one above the index lets the unsigned loop end without wrapping.
    // When limit cuts the list short, the entries with the smallest distances are left out;
    // raising frame_lo reaches them.
    for (uint32_t back = available; back > 0 && list.items() < limit; --back) {
        const FrameFingerprint fp = fingerprint_get_back(back - 1);
        // Both bounds are inclusive and independent, and a negative or absent one leaves that side
        // open. The sign test comes before each cast, so -1 is never compared as a large unsigned
        // frame.
        if ((frame_lo >= 0 && fp.frame < uint32_t(frame_lo)) || (frame_hi >= 0 && fp.frame > uint32_t(frame_hi))) {
            continue;
        }
        if (!list.item("%s{\"frame\":%u,\"wr\":\"0x%016llx\",\"pc\":\"0x%016llx\",\"wc\":%llu,\"mmio\":\"0x%016llx\","
                       "\"mc\":%llu,\"sp\":\"0x%016llx\",\"sc\":%llu,\"cyc\":%llu}",
                       list.sep(), fp.frame, (unsigned long long)fp.write_hash, (unsigned long long)fp.pc_hash,
                       (unsigned long long)fp.write_count, (unsigned long long)fp.mmio_hash,
                       (unsigned long long)fp.mmio_count, (unsigned long long)fp.stack_hash,
                       (unsigned long long)fp.stack_count, (unsigned long long)fp.cycle)) {
            break;
        }
    }
    list.tail("]}\n");
    list.send();
}
