// Why the process is ending: the reason of the first fatal event, and what started an orderly exit.
// Both are plain pointers to texts that live as long as the process; any thread may read them.
#pragma once

// The reason text of the first fatal event (a fatal guest condition, a native crash); null while
// there is none. Written only through psx_fatal_reason_note.
extern const char* g_psx_fatal_reason;

// Keeps reason as the fatal reason unless one is already held; true when this call set it. Safe
// in a signal handler and on any thread (one compare-and-swap). A null reason is ignored.
bool psx_fatal_reason_note(const char* reason);

// What started an orderly exit ("sdl_window_close", "tcp_quit", ...); "unknown" until set. A null
// text is ignored; the text must live as long as the process.
void psx_crash_trace_set_exit_origin(const char* origin);
const char* psx_crash_trace_exit_origin();

// Back to "unknown" and no fatal reason (tests).
void exit_origin_reset_for_test();
