// What the debug rings give the freeze dumps and the crash report: one JSON list per ring, written
// into a dump file, and the reader of the unknown-dispatch ring. Each section writer writes "[",
// the newest min(total, cap) records oldest first, "]" ("[]" for a ring that is not allocated or
// empty, as every ring is while the debug server is not started). They run inside crash handlers
// too: no allocation, no stdio.
#pragma once

#include <cstddef>
#include <cstdint>

struct DumpSink;

void debug_server_freeze_dump_wtrace_all_json(DumpSink* out, uint32_t cap);
void debug_server_freeze_dump_wtrace_json(DumpSink* out, uint32_t cap);
void debug_server_freeze_dump_frame_history_json(DumpSink* out, uint32_t cap);
void debug_server_freeze_dump_sio_pc_json(DumpSink* out, uint32_t cap);
void debug_server_freeze_dump_thread_trace_json(DumpSink* out, uint32_t cap);
void debug_server_freeze_dump_restore_trace_json(DumpSink* out, uint32_t cap);
void debug_server_freeze_dump_fn_entry_json(DumpSink* out, uint32_t cap);
void debug_server_freeze_dump_dirty_block_json(DumpSink* out, uint32_t cap);

struct UnknownDispatchRecord {
    uint64_t seq;
    uint32_t addr;
    uint32_t phys;
    uint32_t ra;
    uint32_t a0;
    uint32_t a1;
    uint32_t frame;
};
inline constexpr uint64_t UNKNOWN_DISPATCH_RING = 65536;
uint64_t crash_trace_unknown_seq_get();
// The record of slot seq mod the ring's size.
void crash_trace_unknown_get(UnknownDispatchRecord* out, uint64_t seq);

// The host-stack profile of the frame being run (no frames are profiled: a fixed text). Returns the
// length, or 0 when it does not fit.
int ce_profile_json(char* buf, size_t size);
