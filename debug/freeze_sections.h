// The trace sections of a freeze dump: each writes one JSON list of the newest records of a
// diagnostic ring, at most cap of them, oldest first; "[]" when the ring has no storage or no
// records. Nothing is written when file is null. Called by the freeze dump, inside crash handlers
// too: they format through the sink, with no allocation and no stdio.
#pragma once

#include <cstdint>

struct DumpSink;

void debug_server_freeze_dump_wtrace_all_json(DumpSink* file, uint32_t cap);
void debug_server_freeze_dump_wtrace_json(DumpSink* file, uint32_t cap);
void debug_server_freeze_dump_frame_history_json(DumpSink* file, uint32_t cap);
void debug_server_freeze_dump_sio_pc_json(DumpSink* file, uint32_t cap);
void debug_server_freeze_dump_thread_trace_json(DumpSink* file, uint32_t cap);
void debug_server_freeze_dump_restore_trace_json(DumpSink* file, uint32_t cap);
void debug_server_freeze_dump_fn_entry_json(DumpSink* file, uint32_t cap);
void debug_server_freeze_dump_dirty_block_json(DumpSink* file, uint32_t cap);
