// Crash report and the one stop for fatal guest conditions.
#pragma once

#include <cstdint>

#include "debug/exit_origin.h"
#include "debug/unknown_dispatch.h"

// Never returns: the process ends with exit code 1. The first call sets g_psx_fatal_reason (null
// becomes "(fatal)"), writes the last-run report and the fatal freeze dump; a later call writes
// nothing and ends the process at once.
[[noreturn]] void psx_fatal_halt(const char* reason);

// Crash and exit handlers, first thing at start-up: fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE)
// and SIGABRT write the report and the fatal freeze dump, then end the process as the signal
// would; the exit handler writes the report with the reason "atexit" unless a fatal reason is set.
// SIGINT, SIGTERM and SIGHUP are the host signal thread's (frontend/host_signals.h).
void psx_crash_trace_install_handlers();

// Last-run report "psx_last_run_report.json" in the working folder, with the reason text.
// exception_info is a CrashSignalContext (debug/crash_report.h) inside a fatal-signal handler, else
// null. Allocates nothing and formats without stdio, so a signal handler may call it; a report
// asked for while another thread writes one waits briefly, and one asked for from inside a report
// being written (a crash in the report itself) writes nothing.
void psx_crash_trace_dump(const char* reason, const void* exception_info);
