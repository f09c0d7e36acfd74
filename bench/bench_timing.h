// Timing shared by the benchmarks: the calling thread's processor time, so that a busy machine
// does not count against the code measured.
#pragma once

#include <time.h>

inline double bench_thread_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Processor seconds that body() takes.
template <typename F>
double bench_seconds(F&& body)
{
    const double t0 = bench_thread_seconds();
    body();
    return bench_thread_seconds() - t0;
}
