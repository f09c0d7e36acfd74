// The exit origin and the fatal reason; the rings the crash report quotes grow here.
#include "debug/crash_trace.h"

namespace {
const char* s_exit_origin = "unknown";
}  // namespace

void psx_crash_trace_set_exit_origin(const char* origin)
{
    if (origin != nullptr) {
        s_exit_origin = origin;
    }
}

const char* psx_crash_trace_exit_origin() { return s_exit_origin; }

const char* g_psx_fatal_reason = nullptr;

bool psx_fatal_reason_set_first(const char* reason)
{
    const char* none = nullptr;
    return __atomic_compare_exchange_n(&g_psx_fatal_reason, &none, reason, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

uint64_t s_unknown_seq = 0;
int s_unknown_unique_count = 0;

void psx_unknown_dispatch_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

uint64_t crash_trace_dispatch_seq_get() { return 0; }

uint32_t crash_trace_dispatch_ring_get(uint64_t) { return 0; }
