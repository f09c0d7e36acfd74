// Wall-clock timing shared by the benchmarks.
#pragma once

#include <chrono>

// Seconds that body() takes.
template <typename F>
double bench_seconds(F&& body)
{
    const auto t0 = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
