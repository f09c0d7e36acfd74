// SIGINT, SIGTERM and SIGHUP (the terminal closed) end the run cleanly: a thread waits for them
// with sigwait and records a stop request, which the guest's host side polls on the main thread
// (no work in a signal handler).
// A second signal that comes a second or more after the first, while that one is still being
// answered, ends the process at once; one within that second is the same request arriving twice.
#pragma once

#include <cstdint>

inline constexpr int64_t HOST_SIGNAL_REPEAT_WINDOW_NS = 1000000000;

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and starts the waiting thread. Call it
// before any other thread exists, so that every later thread inherits the blocked set. Once per
// process.
// Child processes inherit the blocked set as well: start them with an emptied signal mask
// (POSIX_SPAWN_SETSIGMASK), or they cannot be stopped with SIGTERM.
void host_signals_start();

// Non-zero once one of them has arrived. Any thread may ask.
int host_stop_requested();

// Tests: forget an answered stop request, so that the next launch in the same process runs.
void host_signals_reset_for_test();
