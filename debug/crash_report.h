// The last-run report's internals that the freeze dumps share, and the handlers' test seams.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

inline constexpr const char* CRASH_REPORT_FILE = "psx_last_run_report.json";
inline constexpr size_t CRASH_REPORT_BUFFER_BYTES = 8388608;

// What a fatal-signal handler hands to psx_crash_trace_dump as its exception information.
struct CrashSignalContext {
    int sig;
    const siginfo_t* info;
    const void* ucontext;  // the handler's ucontext_t
};

// Guest memory for a peek: scratchpad (cut at its end), else main RAM (cut at 2 MiB); anything
// else, or memory not allocated yet, gives 0 bytes. Returns the count and points *out at them.
int crash_peek_guest(uint32_t addr, int len, const uint8_t** out);

// The exit handler registered by psx_crash_trace_install_handlers.
void psx_atexit_handler();

// Tests: the next native stack walk faults on purpose (a crash inside the report).
void crash_report_fault_in_stack_walk_for_test(int on);
