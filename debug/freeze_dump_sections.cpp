// The trace rings behind these sections are the debug server's and are not kept in this program
// (the server is never started, their recording hooks are empty): every section is an empty list
// and the unknown-dispatch ring holds nothing yet.
#include "debug/freeze_dump_sections.h"

#include <cstring>

#include "debug/crash_trace.h"
#include "debug/dump_sink.h"
#include "platform/signal_safe.h"

namespace {
void empty_section(DumpSink* out)
{
    if (out != nullptr) {
        dump_sink_text(out, "[]");
    }
}
}  // namespace

void debug_server_freeze_dump_wtrace_all_json(DumpSink* out, uint32_t) { empty_section(out); }
void debug_server_freeze_dump_wtrace_json(DumpSink* out, uint32_t) { empty_section(out); }
void debug_server_freeze_dump_frame_history_json(DumpSink* out, uint32_t) { empty_section(out); }
void debug_server_freeze_dump_sio_pc_json(DumpSink* out, uint32_t) { empty_section(out); }
void debug_server_freeze_dump_thread_trace_json(DumpSink* out, uint32_t) { empty_section(out); }
void debug_server_freeze_dump_restore_trace_json(DumpSink* out, uint32_t) { empty_section(out); }
void debug_server_freeze_dump_fn_entry_json(DumpSink* out, uint32_t) { empty_section(out); }
void debug_server_freeze_dump_dirty_block_json(DumpSink* out, uint32_t) { empty_section(out); }

uint64_t crash_trace_unknown_seq_get() { return s_unknown_seq; }

void crash_trace_unknown_get(UnknownDispatchRecord* out, uint64_t)
{
    std::memset(out, 0, sizeof *out);
}

int ce_profile_json(char* buf, size_t size)
{
    const int n = safe_snprintf(buf, size,
                                "{\"cur_frame\":%u,\"cur_entries\":%u,\"cur_max_kb\":%u,\"trip\":{\"frame\":%u,"
                                "\"kb\":%u,\"base\":\"0x%llX\",\"dealloc\":\"0x%llX\",\"sp\":\"0x%llX\"},\"frames\":[]}",
                                4294967295u, 0u, 0u, 4294967295u, 0u, 0ull, 0ull, 0ull);
    return n > 0 && size_t(n) < size ? n : 0;
}
