// Runtime performance diagnostics: where the main thread's time goes (guest work, pacer waits,
// overlay capture, the code provider's poll) and the rates of the interpreter, overlays, audio
// output and OpenGL uploads. With PSX_RUNTIME_PERF_DIAG on, a summary line every interval
// (PSX_RUNTIME_PERF_DIAG_MS, 250..600,000 ms, default 5000) and, for the frame window
// PSX_BENCH_WINDOW ("start:end"), one [BENCH] line. Off, the host frame pays one branch.
//
// Also the JSON form of the main thread's stack profile that the host frame samples, which the
// crash report and the debug server read. Main thread, except the readers of the stack profile.
#pragma once

#include <cstddef>
#include <cstdint>

struct PerfSnapshot {
    uint64_t now;  // host clock
    uint64_t frame;
    uint64_t guest_work, pacer, autocapture, provider_poll;  // host clock ticks
    uint64_t dirty_insns, dirty_dispatches;
    uint32_t overlay_loads, overlay_invalidations, overlay_unregistered;
    uint64_t overlay_native, overlay_interp, overlay_stale;
    uint32_t overlay_revalidations;
    uint32_t hot_native_addr;
    uint64_t hot_native_count;
    uint64_t shadow_checks, shadow_divergences;
    uint32_t shadow_first_divergence;
    uint32_t capture_triggers;
    uint64_t capture_last_dispatch_delta;
    int capture_overlays;
};

struct RuntimePerf {
    uint8_t initialised;  // the switches have been read
    uint8_t enabled;
    uint32_t interval_ms;
    uint64_t freq;             // host clock ticks per second, at least 1
    uint64_t frame_end_stamp;  // host clock at the end of the last host frame
    uint64_t guest_work, pacer, autocapture, provider_poll;
    uint64_t bench_start, bench_end;
    uint8_t bench_set, bench_started, bench_done;
    PerfSnapshot bench_snapshot;
};
extern RuntimePerf g_runtime_perf;

inline constexpr uint32_t RUNTIME_PERF_INTERVAL_DEFAULT_MS = 5000;
inline constexpr uint32_t RUNTIME_PERF_INTERVAL_MIN_MS = 250;
inline constexpr uint32_t RUNTIME_PERF_INTERVAL_MAX_MS = 600000;

// Parsers of the two values: false for text that is not in the form (nothing is stored then).
// The interval is clamped into its range.
bool runtime_perf_parse_interval(const char* text, uint32_t* ms);
bool runtime_perf_parse_bench_window(const char* text, uint64_t* start, uint64_t* end);

PerfSnapshot runtime_perf_snapshot(uint64_t now);

// The host frame's calls: at its start (switches on the first frame, guest work since the last
// frame's end, the benchmark window, then the summary tick) and at its end.
void runtime_perf_diag_frame_begin();
void runtime_perf_diag_frame_end();
void runtime_perf_diag_tick();
// The switches unread and nothing measured, as before the first frame (tests).
void runtime_perf_reset_for_test();

// A pacer wait that began at host clock `start` has just ended.
void runtime_perf_add_pacer(uint64_t start);
inline void runtime_perf_note_pacer(uint64_t start)
{
    if (__builtin_expect(g_runtime_perf.enabled != 0, 0)) {
        runtime_perf_add_pacer(start);
    }
}

// The stack profile as one JSON object; returns the length the whole text needs (which may exceed
// size: samples that would not leave 48 bytes of room are left out, and the text stays closed).
int stack_profile_json(char* buf, size_t size);
