// The host side of crash handling: fatal signals delivered on an alternate stack, and the facts a
// crash report needs that cannot be asked for safely once a crash is under way (the main thread's
// stack bounds, where the program's own code lies), gathered at installation.
#pragma once

#include <signal.h>

#include <cstdint>

using CrashSignalHandler = void (*)(int sig, siginfo_t* info, void* ucontext);

// SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT go to `handler` on the calling thread's alternate
// stack (given one here). Records the calling thread as the main thread and its stack bounds, the
// program's load base and code range. Once per process; later calls only replace the handler.
void crash_signals_install(CrashSignalHandler handler);

// Gives the calling thread an alternate signal stack, so a stack overflow still reaches the
// handler. Threads that want it call this once; the main thread gets one at installation.
void crash_signals_prepare_thread();

// The default action for sig, unblocked, then the signal raised again: the process ends as the
// signal would have ended it. For a fault, the caller may instead return from the handler after
// restoring the default, so the faulting instruction runs again.
void crash_signals_restore_default(int sig);
[[noreturn]] void crash_signals_reraise(int sig);

struct CrashImage {
    uintptr_t base;      // load base of the program's own file
    uintptr_t text_lo;   // its executable segment, relative to base
    uintptr_t text_hi;
};
CrashImage crash_signals_image();

// Stack bounds of the main thread (lo = lowest address, hi = one past the highest); both 0 when
// unknown.
void crash_signals_main_stack(uintptr_t* lo, uintptr_t* hi);
// Non-zero on the thread that installed the handlers.
int crash_signals_on_main_thread();
// The kernel's id of the calling thread.
long crash_signals_thread_id();
