// The last-run report's internals that the freeze dumps share, and the handlers' test seams.
#pragma once

#include <signal.h>

#include <atomic>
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

// The target of the J or JAL whose delay slot ends at ra - 4, when that word can be read.
bool crash_jal_target(uint32_t ra, uint32_t* target);

// A copy with a backslash before '"' and '\'; control characters dropped, or made blanks; the copy
// stops before a character that would not fit with the terminator.
void crash_escape_text(const char* src, char* dst, size_t cap, bool controls_to_blank);

// Takes an owner slot (a kernel thread id, 0 = free), waiting up to wait_ms for another thread to
// give it back; false at once when the caller already holds it (a crash inside the owner's work).
bool crash_take_owner(std::atomic<long>& owner, long wait_ms);
void crash_sleep_ms(long ms);

// The exit handler registered by psx_crash_trace_install_handlers.
void psx_atexit_handler();

// Tests: the next native stack walk faults on purpose (a crash inside the report).
void crash_report_fault_in_stack_walk_for_test(int on);
