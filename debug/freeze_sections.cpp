/*
 * Turns the debug rings into JSON lists inside a freeze dump, writing piece by piece through the
 * sink. A section works out how many of the newest records fit both the ring and the caller's cap,
 * then walks them from oldest to newest and formats one object for each. Two templates do the
 * walking, one for rings with a write head and one for rings looked up by sequence number, with a
 * lambda supplying the fields. Frame history and function entries have loops of their own, because
 * a lookup there can come back empty and the record must be skipped.
 */
#include "debug/freeze_sections.h"

#include "debug/call_traces.h"
#include "debug/debug_trace_state.h"
#include "debug/dump_sink.h"
#include "debug/fn_trace.h"
#include "debug/frame_history.h"

namespace {

// The newest min(total, capacity, cap) records of a ring whose next record goes to slot head,
// oldest first.
template <typename Record, typename Entry>
void write_ring(DumpSink* f, const HeadRing<Record>& ring, uint32_t capacity, uint32_t cap, Entry entry)
{
    // The brackets are written outside the storage test, so a missing ring still gives a valid
    // empty list.
    dump_sink_text(f, "[");
    if (ring.data != nullptr) {
        uint64_t n = ring.total < capacity ? ring.total : capacity;
        // A cap of 0 leaves n at 0 and the list empty.
        n = n < cap ? n : cap;
        for (uint64_t i = 0; i < n; ++i) {
            // The oldest wanted record lies n slots behind the head. With capacity 8, head 3 and n
            // = 5 the start is 3 + 8 - 5 = 6, and the walk visits slots 6, 7, 0, 1, 2. Adding the
            // capacity before subtracting keeps the unsigned sum from going below zero.
            entry(i == 0 ? "" : ",", ring.data[(ring.head + capacity - n + i) % capacity]);
        }
    }
    dump_sink_text(f, "]");
}

}  // namespace

void debug_server_freeze_dump_wtrace_all_json(DumpSink* f, uint32_t cap)
{
    if (f == nullptr) {
        return;
    }
    const auto& ring = debug_trace_state().all;
    write_ring(f, ring, kWriteAllCapacity, cap, [f](const char* sep, const WriteAllRecord& r) {
        // Addresses and register values go out as quoted strings because JSON has no hexadecimal
        // numbers. The separator comes first, so no comma has to be taken back after the last
        // record.
        dump_sink_fmt(f,
                     "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"new\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\","
                     "\"frame\":%u,\"w\":%u}",
                     sep, (unsigned long long)r.seq, r.addr, r.new_value, r.pc, r.ra, r.frame, unsigned(r.w));
    });
}

void debug_server_freeze_dump_wtrace_json(DumpSink* f, uint32_t cap)
{
    if (f == nullptr) {
        return;
    }
    const auto& ring = debug_trace_state().wtrace;
    write_ring(f, ring, kWriteTraceCapacity, cap, [f](const char* sep, const WriteTraceRecord& r) {
        // Arguments match the conversions by position, and many neighbours have the same type, so
        // a swapped pair would go unnoticed; change the format and the list together.
        dump_sink_fmt(f,
                     "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"ra\":\"0x%08X\","
                     "\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"cpu_pc\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\","
                     "\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
                     "\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
                     sep, (unsigned long long)r.seq, r.addr, r.old_value, r.new_value, r.ra, r.func, r.pc, r.cpu_pc,
                     r.sp, r.v0, r.v1, r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.frame, unsigned(r.w));
    });
}

void debug_server_freeze_dump_frame_history_json(DumpSink* f, uint32_t cap)
{
    if (f == nullptr) {
        return;
    }
    dump_sink_text(f, "[");
    const uint64_t count = frame_history_count();
    // Comparing before subtracting avoids unsigned wrap-around: count 50 with cap 100 starts at
    // frame 0, not at a huge number.
    uint64_t first = count > cap ? count - cap : 0;
    // Frames older than the ring's size have been overwritten, so the start moves up when the cap
    // reaches further back. With count 40000 and cap 50000 the line above gives 0 and this one
    // gives 4000; with cap 100 the start stays at 39900.
    first = count > kFrameHistorySize && count - kFrameHistorySize > first ? count - kFrameHistorySize : first;
    bool any = false;
    for (uint64_t frame = first; frame < count; ++frame) {
        // Null marks a frame that was counted but not recorded, such as one passed during quiet
        // video playback. The list may therefore hold fewer than cap records.
        const FrameHistoryRecord* r = frame_history_get(frame);
        if (r == nullptr) {
            continue;
        }
        // last_func goes between the quotes without escaping, so text stored there must contain no
        // quote or backslash.
        dump_sink_fmt(f,
                     "%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"cause\":\"0x%08X\",\"epc\":\"0x%08X\","
                     "\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pad\":\"0x%04X\",\"sio_stat\":\"0x%04X\","
                     "\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,"
                     "\"disp\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"off\":%u},\"last_func\":\"%s\"}",
                     any ? "," : "", r->frame, r->verify, r->sr, r->cause, r->epc, r->i_stat, r->i_mask,
                     unsigned(r->pad_buttons), unsigned(r->sio_stat), unsigned(r->sio_ctrl), r->dispatch_count,
                     (unsigned long long)r->total_dispatches, unsigned(r->disp_x), unsigned(r->disp_y),
                     unsigned(r->disp_w), unsigned(r->disp_h), unsigned(r->disp_off), r->last_func);
        // Set only after a record is written; going by the frame index instead would put a comma
        // first whenever the oldest frame is skipped.
        any = true;
    }
    dump_sink_text(f, "]");
}

// The rings behind the next sections (serial-port PCs, the interpreter's block log) have no
// storage and no recorder in this program: each section is the empty list a reader of
// the dump expects.
void debug_server_freeze_dump_sio_pc_json(DumpSink* f, uint32_t)
{
    if (f != nullptr) {
        dump_sink_text(f, "[]");
    }
}

namespace {

// The newest min(total, size, cap) records of a ring whose record of sequence s sits in slot s mod
// size, oldest first.
template <typename Record, typename Entry>
void write_seq_ring(DumpSink* f, const Record* (*at)(uint64_t), uint64_t total, uint32_t size, uint32_t cap,
                    Entry entry)
{
    dump_sink_text(f, "[");
    // There is no storage pointer here, so a lookup of sequence 0 stands in for the storage test.
    // A function passed as at must return non-null for 0 whenever the ring has records, even after
    // record 0 itself was overwritten, and for each sequence read below, as the result is
    // dereferenced directly.
    if (at(0) != nullptr) {
        uint64_t n = total < size ? total : size;
        n = n < cap ? n : cap;
        for (uint64_t i = 0; i < n; ++i) {
            // With total 10, size 8 and cap 3, n is 3 and the sequences written are 7, 8 and 9.
            entry(i == 0 ? "" : ",", *at(total - n + i));
        }
    }
    dump_sink_text(f, "]");
}

}  // namespace

void debug_server_freeze_dump_thread_trace_json(DumpSink* f, uint32_t cap)
{
    if (f == nullptr) {
        return;
    }
    write_seq_ring(f, thread_trace_at, thread_trace_total(), kThreadTraceSize, cap,
                   [f](const char* sep, const ThreadTraceRecord& r) {
                       // The kind is written both as a number and as a name; the name is not
                       // escaped, so thread_kind_name must return plain text.
                       dump_sink_fmt(f,
                                     "%s{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"current_tcb\":\"0x%08X\","
                                     "\"target_tcb\":\"0x%08X\",\"current_state\":\"0x%08X\",\"target_state\":\"0x%08X\","
                                     "\"target_pc\":\"0x%08X\",\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"ra\":\"0x%08X\","
                                     "\"sp\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"sr\":\"0x%08X\","
                                     "\"epc\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"frame\":%u,"
                                     "\"in_exc\":%u}",
                                     sep, (unsigned long long)r.seq, r.kind, thread_kind_name(r.kind), r.current_tcb,
                                     r.target_tcb, r.current_state, r.target_state, r.target_pc, r.func, r.store_pc,
                                     r.ra, r.sp, r.a0, r.a1, r.sr, r.epc, r.istat, r.imask, r.frame,
                                     unsigned(r.in_exc));
                   });
}

void debug_server_freeze_dump_restore_trace_json(DumpSink* f, uint32_t cap)
{
    if (f == nullptr) {
        return;
    }
    write_seq_ring(f, restore_trace_at, restore_trace_total(), kRestoreTraceSize, cap,
                   [f](const char* sep, const RestoreTraceRecord& r) {
                       // restore_kind_name is bound by the same rule: its text lands between
                       // quotes unescaped.
                       dump_sink_fmt(f,
                                     "%s{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"jmp\":%u,\"target\":\"0x%08X\","
                                     "\"cpu_pc\":\"0x%08X\",\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"byte_seq\":%u,"
                                     "\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\","
                                     "\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"frame\":%u,\"in_exc\":%u}",
                                     sep, (unsigned long long)r.seq, r.kind, restore_kind_name(r.kind), r.jmp,
                                     r.target, r.cpu_pc, r.func, r.store_pc, r.byte_seq, r.ra, r.sp, r.sr, r.epc,
                                     r.istat, r.imask, r.frame, unsigned(r.in_exc));
                   });
}

void debug_server_freeze_dump_fn_entry_json(DumpSink* f, uint32_t cap)
{
    if (f == nullptr) {
        return;
    }
    const uint64_t total = fn_trace_entry_total();
    uint64_t first = total > cap ? total - cap : 0;
    // The larger of the two starts wins. With total 300000 and cap 1000 it is 299000; with a cap
    // of 300000 the ring's size decides, and the start is 300000 - 262144 = 37856.
    first = total > kFnTraceRingSize && total - kFnTraceRingSize > first ? total - kFnTraceRingSize : first;
    dump_sink_text(f, "[");
    const char* sep = "";
    for (uint64_t seq = first; seq < total; ++seq) {
        const FnEntryRecord* r = fn_trace_entry_at(seq);
        if (r == nullptr) {
            continue;  // the slot already holds a newer record
        }
        dump_sink_fmt(f,
                      "%s{\"seq\":%llu,\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                      "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t1\":\"0x%08X\",\"frame\":%u}",
                      sep, (unsigned long long)seq, r->func, r->ra, r->a0, r->a1, r->a2, r->a3, r->t1, r->frame);
        // Moves from empty to a comma after the first record written, so skipped sequences leave
        // no stray comma.
        sep = ",";
    }
    dump_sink_text(f, "]");
}

// Borrows the other empty section, including its null test; the cap has no effect in either.
void debug_server_freeze_dump_dirty_block_json(DumpSink* f, uint32_t) { debug_server_freeze_dump_sio_pc_json(f, 0); }
