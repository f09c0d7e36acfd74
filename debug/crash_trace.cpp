// The crash report's rings and the last-run report grow here; the fatal stop itself is complete.
#include "debug/crash_trace.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/core/psx_log.h"

namespace {
const char* s_fatal_message = nullptr;
void (*s_freeze_dump)(const char*) = nullptr;
const char* s_exit_origin = "unknown";
}  // namespace

void psx_crash_trace_set_exit_origin(const char* origin)
{
    if (origin != nullptr) {
        s_exit_origin = origin;
    }
}

const char* psx_crash_trace_exit_origin() { return s_exit_origin; }

void psx_fatal_halt(const char* reason)
{
    if (s_fatal_message) {
        // A second fatal condition while the first is being reported.
        std::_Exit(1);
    }
    s_fatal_message = reason ? reason : "(fatal)";
    psx_log_err("%s", s_fatal_message);
    psx_crash_trace_dump(s_fatal_message, nullptr);
    if (s_freeze_dump) {
        s_freeze_dump(s_fatal_message);
    }
    std::fflush(nullptr);
    // exit, not _Exit: handlers registered at exit flush the user's buffered files.
    std::exit(1);
}

void psx_fatal_halt_set_freeze_dump(void (*dump)(const char*)) { s_freeze_dump = dump; }

void psx_crash_trace_dump(const char*, const void*) {}

uint64_t s_unknown_seq = 0;
int s_unknown_unique_count = 0;

void psx_unknown_dispatch_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

uint64_t crash_trace_dispatch_seq_get() { return 0; }

uint32_t crash_trace_dispatch_ring_get(uint64_t) { return 0; }
