// Crash report and the one stop for fatal guest conditions.
#pragma once

#include <cstdint>

// Never returns: the process ends with exit code 1. The first call sets g_psx_fatal_reason (null
// becomes "(fatal)"), writes the last-run report and the fatal freeze dump; a later call writes
// nothing and ends the process at once.
[[noreturn]] void psx_fatal_halt(const char* reason);

// The reason text of the first fatal event (fatal halt or crash), null while there is none. Set
// once; the text stays valid for the rest of the process. Other threads read it with an atomic
// load.
extern const char* g_psx_fatal_reason;
// Sets it when it is still null (any thread, signal handlers too); true when this call set it.
bool psx_fatal_reason_set_first(const char* reason);

// Crash and exit handlers, first thing at start-up: fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE)
// and SIGABRT write the report and the fatal freeze dump, then end the process as the signal
// would; the exit handler writes the report with the reason "atexit" unless a fatal reason is set.
// SIGINT, SIGTERM and SIGHUP are the host signal thread's (frontend/host_signals.h).
void psx_crash_trace_install_handlers();

// What started an orderly exit ("sdl_window_close", "tcp_quit", ...); "unknown" until set. A null
// text is ignored; the text must live as long as the process.
void psx_crash_trace_set_exit_origin(const char* origin);
const char* psx_crash_trace_exit_origin();

// Last-run report "psx_last_run_report.json" in the working folder, with the reason text.
// exception_info is a CrashSignalContext (debug/crash_report.h) inside a fatal-signal handler, else
// null. Allocates nothing and formats without stdio, so a signal handler may call it; a report
// asked for while another thread writes one waits briefly, and one asked for from inside a report
// being written (a crash in the report itself) writes nothing.
void psx_crash_trace_dump(const char* reason, const void* exception_info);

// Ring of dispatches to addresses without code, and the dispatch history the reports quote.
void psx_unknown_dispatch_record(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1);
// What the recorder has counted: every dispatch to an address without code, and the distinct ones.
extern uint64_t s_unknown_seq;
extern int s_unknown_unique_count;
uint64_t crash_trace_dispatch_seq_get();
uint32_t crash_trace_dispatch_ring_get(uint64_t index);
