/*
 * Holds two process-wide text pointers, accessed atomically: the fatal reason keeps its first
 * value, while the exit origin takes the latest.
 */
#include "debug/exit_origin.h"

const char* g_psx_fatal_reason = nullptr;

namespace {
// Written on the exiting thread, read by the heartbeat thread: a whole pointer either way.
const char* s_exit_origin = "unknown";
}  // namespace

bool psx_fatal_reason_note(const char* reason)
{
    if (reason == nullptr) {
        return false;
    }
    const char* expected = nullptr;
    // The swap succeeds only while the pointer is null, so of two racing callers exactly one gets
    // true.
    return __atomic_compare_exchange_n(&g_psx_fatal_reason, &expected, reason, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

void psx_crash_trace_set_exit_origin(const char* origin)
{
    if (origin != nullptr) {
        // Release pairs with the reader's acquire, so the text's characters are visible along with
        // the pointer.
        __atomic_store_n(&s_exit_origin, origin, __ATOMIC_RELEASE);
    }
}

const char* psx_crash_trace_exit_origin() { return __atomic_load_n(&s_exit_origin, __ATOMIC_ACQUIRE); }

void exit_origin_reset_for_test()
{
    __atomic_store_n(&g_psx_fatal_reason, static_cast<const char*>(nullptr), __ATOMIC_SEQ_CST);
    __atomic_store_n(&s_exit_origin, static_cast<const char*>("unknown"), __ATOMIC_SEQ_CST);
}
