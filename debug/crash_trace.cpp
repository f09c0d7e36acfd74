// The crash report's rings and the last-run report grow here; the fatal stop itself is complete.
#include "debug/crash_trace.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/core/psx_log.h"

namespace {
bool s_halting = false;
void (*s_freeze_dump)(const char*) = nullptr;
}  // namespace

void psx_fatal_halt(const char* reason)
{
    if (s_halting) {
        // A second fatal condition while the first is being reported.
        std::_Exit(1);
    }
    s_halting = true;
    // The first fatal event's reason stays (a crash handler may have set it already).
    const char* text = reason ? reason : "(fatal)";
    psx_fatal_reason_note(text);
    const char* first = g_psx_fatal_reason;
    psx_log_err("%s", text);
    psx_crash_trace_dump(first, nullptr);
    if (s_freeze_dump) {
        s_freeze_dump(first);
    }
    std::fflush(nullptr);
    // exit, not _Exit: handlers registered at exit flush the user's buffered files.
    std::exit(1);
}

void psx_fatal_halt_set_freeze_dump(void (*dump)(const char*)) { s_freeze_dump = dump; }

void psx_crash_trace_dump(const char*, const void*) {}
