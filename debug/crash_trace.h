// Crash report and the one stop for fatal guest conditions.
#pragma once

#include <cstdint>

// Never returns: the process ends with exit code 1. The first call also writes the last-run report
// (psx_crash_trace_dump) and runs the installed freeze dump; a fatal condition raised while that
// happens ends the process at once.
[[noreturn]] void psx_fatal_halt(const char* reason);

// Where the diagnostics install their fatal freeze dump (null uninstalls); psx_fatal_halt runs it
// after the last-run report.
void psx_fatal_halt_set_freeze_dump(void (*dump)(const char* reason));

// What started an orderly exit ("sdl_window_close", "tcp_quit", ...); "unknown" until set. A null
// text is ignored; the text must live as long as the process.
void psx_crash_trace_set_exit_origin(const char* origin);
const char* psx_crash_trace_exit_origin();

// Last-run report "psx_last_run_report.json" with the reason text; exception_info may be null.
void psx_crash_trace_dump(const char* reason, const void* exception_info);

// Ring of dispatches to addresses without code, and the dispatch history the reports quote.
void psx_unknown_dispatch_record(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1);
// What the recorder has counted: every dispatch to an address without code, and the distinct ones.
extern uint64_t s_unknown_seq;
extern int s_unknown_unique_count;
uint64_t crash_trace_dispatch_seq_get();
uint32_t crash_trace_dispatch_ring_get(uint64_t index);
