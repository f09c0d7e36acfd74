/*
 * Turns termination signals into a flag that the run can poll. host_signals_start blocks them and
 * starts one detached thread, which takes them one at a time and sets s_stop_requested; a signal
 * that finds the flag already set is judged by the time since the first.
 */
#include "frontend/host_signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace {

std::atomic<int> s_stop_requested{0};

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGHUP ? "SIGHUP" : "SIGTERM"; }

int64_t monotonic_ns()
{
    // Monotonic, so a change of the wall clock cannot stretch or shrink the repeat window.
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void wait_for_signals(sigset_t set)
{
    int64_t first_at = 0;
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) {
            continue;
        }
        // The exchange sets the flag and tells in one step whether this signal is the first.
        if (s_stop_requested.exchange(1) == 0) {
            first_at = monotonic_ns();
            std::fprintf(stderr, "kestravin: %s received; stopping.\n", signal_name(sig));
            std::fflush(stderr);
            continue;
        }
        // `timeout` and a terminal's Ctrl+C signal the process and then its group: one request
        // that arrives twice. Only a signal that comes later means "stop now".
        if (monotonic_ns() - first_at < HOST_SIGNAL_REPEAT_WINDOW_NS) {
            continue;
        }
        std::fprintf(stderr, "kestravin: %s received again; ending now.\n", signal_name(sig));
        std::fflush(stderr);
        // _exit skips the atexit handlers. The status follows the shell's convention: SIGINT,
        // number 2, gives 130.
        _exit(128 + sig);
    }
}

}  // namespace

void host_signals_start()
{
    static bool started = false;
    if (started) {
        return;
    }
    started = true;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);  // the terminal closed
    // Must precede the thread, which inherits this mask: sigwait needs its signals blocked.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(wait_for_signals, set).detach();
}

int host_stop_requested() { return s_stop_requested.load(std::memory_order_relaxed); }

void host_signals_reset_for_test() { s_stop_requested.store(0); }
