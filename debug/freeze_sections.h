// The trace sections of a freeze dump: each writes one JSON list of the newest records of a
// diagnostic ring, at most cap of them, oldest first; "[]" when the ring has no storage or no
// records. Nothing is written when file is null. Called by the freeze dump.
#pragma once

#include <cstdint>
#include <cstdio>

void debug_server_freeze_dump_wtrace_all_json(FILE* file, uint32_t cap);
void debug_server_freeze_dump_wtrace_json(FILE* file, uint32_t cap);
void debug_server_freeze_dump_frame_history_json(FILE* file, uint32_t cap);
void debug_server_freeze_dump_sio_pc_json(FILE* file, uint32_t cap);
void debug_server_freeze_dump_thread_trace_json(FILE* file, uint32_t cap);
void debug_server_freeze_dump_restore_trace_json(FILE* file, uint32_t cap);
void debug_server_freeze_dump_fn_entry_json(FILE* file, uint32_t cap);
void debug_server_freeze_dump_dirty_block_json(FILE* file, uint32_t cap);
