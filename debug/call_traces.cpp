/*
 * Keeps two independent rings of trace records, each with its own storage and running count, and
 * names their record kinds. Both appenders go through one template that allocates on first use and
 * overwrites the oldest record once the ring is full. Readers get pointers into the live ring, not
 * copies.
 */
#include "debug/call_traces.h"

#include <cstdlib>
#include <cstring>

namespace {
// 11 MiB and 6.5 MiB, taken at the first record: no recorder runs in most builds.
ThreadTraceRecord* s_thread_trace = nullptr;
uint64_t s_thread_trace_seq = 0;
RestoreTraceRecord* s_restore_trace = nullptr;
uint64_t s_restore_trace_seq = 0;

template <typename Record>
void append(Record** ring, uint64_t* seq, uint32_t size, const Record& record)
{
    // A failed allocation leaves the count unchanged and is tried again at the next append, so the
    // total covers only records that were stored.
    if (*ring == nullptr) {
        *ring = static_cast<Record*>(std::calloc(size, sizeof(Record)));
        if (*ring == nullptr) {
            return;
        }
    }
    Record& slot = (*ring)[*seq % size];
    slot = record;
    // Replaces whatever seq the caller passed. Record 65536 lands in slot 0 over record 0, and
    // this field tells them apart.
    slot.seq = *seq;
    ++*seq;
}
}  // namespace

const char* thread_kind_name(uint32_t kind)
{
    // A zero-filled slot has kind 0, which falls to the default name.
    switch (kind) {
    case 1: return "save";
    case 2: return "restore";
    case 3: return "change_enter";
    case 4: return "invalid";
    case 5: return "same";
    case 6: return "inactive_current";
    case 7: return "target_missing";
    case 8: return "switch_to";
    case 9: return "switch_back";
    case 10: return "fiber_entry";
    case 11: return "fiber_done";
    case 12: return "fiber_return_restore";
    case 13: return "fiber_dispatch_exit";
    case 20: return "syscall3_enter";
    case 24: return "syscall3_enter_in_exc";
    case 26: return "fiber_dispatch_exit_in_exc";
    case 30: return "inexc_switch_escape";
    case 31: return "inexc_switch_defer";
    case 32: return "deferred_switch_escape";
    case 33: return "deferred_switch_stale";
    default: return "unknown";
    }
}

const char* restore_kind_name(uint32_t kind)
{
    switch (kind) {
    case 1: return "restore_escape";
    case 2: return "rfe_escape";
    case 3: return "restore_resume";
    case 4: return "rfe_resume";
    default: return "unknown";
    }
}

void thread_trace_append(const ThreadTraceRecord& record)
{
    append(&s_thread_trace, &s_thread_trace_seq, kThreadTraceSize, record);
}

void restore_trace_append(const RestoreTraceRecord& record)
{
    append(&s_restore_trace, &s_restore_trace_seq, kRestoreTraceSize, record);
}

uint64_t thread_trace_total() { return s_thread_trace_seq; }
uint64_t restore_trace_total() { return s_restore_trace_seq; }

const ThreadTraceRecord* thread_trace_at(uint64_t seq)
{
    // The pointer stays valid because the ring is never freed or moved, but its contents change
    // when the slot is reused or cleared. A slot not yet written reads as zeros.
    return s_thread_trace != nullptr ? &s_thread_trace[seq % kThreadTraceSize] : nullptr;
}

const RestoreTraceRecord* restore_trace_at(uint64_t seq)
{
    return s_restore_trace != nullptr ? &s_restore_trace[seq % kRestoreTraceSize] : nullptr;
}

void thread_trace_clear()
{
    // Without storage there is nothing to wipe, and clearing doesn't allocate it.
    if (s_thread_trace != nullptr) {
        std::memset(s_thread_trace, 0, size_t(kThreadTraceSize) * sizeof *s_thread_trace);
    }
    s_thread_trace_seq = 0;
}

void restore_trace_clear()
{
    if (s_restore_trace != nullptr) {
        std::memset(s_restore_trace, 0, size_t(kRestoreTraceSize) * sizeof *s_restore_trace);
    }
    s_restore_trace_seq = 0;
}
