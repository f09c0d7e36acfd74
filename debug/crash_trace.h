// Crash report and the one stop for fatal guest conditions.
#pragma once

#include <cstdint>

#include "debug/exit_origin.h"
#include "debug/unknown_dispatch.h"

// Never returns: the process ends with exit code 1. The first call also writes the last-run report
// (psx_crash_trace_dump) and runs the installed freeze dump; a fatal condition raised while that
// happens ends the process at once.
[[noreturn]] void psx_fatal_halt(const char* reason);

// Where the diagnostics install their fatal freeze dump (null uninstalls); psx_fatal_halt runs it
// after the last-run report.
void psx_fatal_halt_set_freeze_dump(void (*dump)(const char* reason));

// Last-run report "psx_last_run_report.json" with the reason text; exception_info may be null.
void psx_crash_trace_dump(const char* reason, const void* exception_info);
