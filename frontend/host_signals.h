// SIGINT and SIGTERM end the run cleanly: a thread waits for them with sigwait and records a stop
// request, which the guest's host side polls on the main thread (no work in a signal handler).
// A second signal while the first is still unanswered ends the process at once.
#pragma once

// Blocks SIGINT and SIGTERM in the calling thread and starts the waiting thread. Call it before
// any other thread exists, so that every later thread inherits the blocked set. Once per process.
// Child processes inherit the blocked set as well: start them with an emptied signal mask
// (POSIX_SPAWN_SETSIGMASK), or they cannot be stopped with SIGTERM.
void host_signals_start();

// Non-zero once SIGINT or SIGTERM has arrived. Any thread may ask.
int host_stop_requested();
// No stop requested, as before any signal (tests).
void host_signals_reset_for_test();
