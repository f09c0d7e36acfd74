// Runtime performance diagnostics and the stack profile's JSON form. Sources that this build does
// not have yet (the overlay loader's counters, the audio trace's SPU frame
// count, the OpenGL presenter's upload statistics) read as 0 until their owners land.
#include "frontend/runtime_perf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "frontend/host_frame.h"
#include "frontend/psx_sdl_audio.h"
#include "interp/dirty_ram_interp.h"
#include "overlay/overlay_autocapture.h"
#include "overlay/overlay_capture.h"
#include "platform/host_time.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"

// The zero state means the switches are unread. Once running, the tick totals in here only grow,
// and rates come from subtracting two snapshots of them.
RuntimePerf g_runtime_perf = {};

namespace {

constexpr uint32_t STACK_PROFILE_STRIDE = 128;
// Room kept free before a sample is added. The longest sample, with a leading comma and two
// ten-digit numbers, takes 33 bytes; the closing "]}" and the terminator add 3, so 36 of the 48
// are needed at worst.
constexpr size_t STACK_JSON_CLOSE_ROOM = 48;

// ---- sources not in this build ----

struct OverlaySources {
    uint32_t loads, invalidations, unregistered;
    uint64_t native, interp, stale;
    uint32_t revalidations;
    uint32_t hot_addr;
    uint64_t hot_count;
    uint64_t shadow_checks, shadow_divergences;
    uint32_t shadow_first;
    uint32_t capture_triggers;
    uint64_t capture_last_dispatch_delta;
    int capture_count;
};
OverlaySources overlay_sources()
{
    // Only the three capture fields are filled below. Zero initialisation makes the others read 0,
    // so their differences in both output lines come out as +0.
    OverlaySources o{};
    overlay_autocapture_get_status(nullptr, &o.capture_triggers, &o.capture_last_dispatch_delta);
    o.capture_count = int(overlay_capture_count());
    return o;
}

struct GlUploadStats {
    uint64_t calls, rects, pixels;
    uint64_t cpu_ticks, tex_ticks, draw_ticks;
};
GlUploadStats gl_upload_stats() { return GlUploadStats{}; }

struct OverlayLoadTiming {
    uint64_t total_us, max_us, last_us;
};
OverlayLoadTiming overlay_load_timing() { return OverlayLoadTiming{}; }

uint64_t spu_output_frames() { return 0; }

// ---- summary line state ----

struct AudioOut {
    double fill_ms, target_ms, correction;
    uint64_t underruns, overflows;
};

// Takes the audio figures in one call; the last two outputs are required by the call but dropped.
// Fill and correction are momentary values and get printed as they are, while underruns and
// overflows are running totals that the summary subtracts.
AudioOut audio_out()
{
    AudioOut a{};
    int legacy = 0, host_rate = 0;
    psx_audio_out_stats(&a.fill_ms, &a.target_ms, &a.underruns, &a.overflows, &a.correction, &legacy, &host_rate);
    return a;
}

struct SummaryBase {
    bool recorded;
    PerfSnapshot snap;
    uint64_t spu_frames;
    AudioOut audio;
    GlUploadStats gl;
    OverlayLoadTiming load;
};
// The start of the current summary period. It is replaced when a summary line goes out, and until
// `recorded` is set there is nothing to compare with.
SummaryBase s_base = {};

double ticks_ms(uint64_t ticks) { return double(ticks) * 1000.0 / double(g_runtime_perf.freq); }

// ---- switches ----

void read_switches()
{
    RuntimePerf& p = g_runtime_perf;
    // Set before the early return, so a run with the diagnostics off reads the environment once
    // and later frames skip this function.
    p.initialised = 1;
    p.interval_ms = RUNTIME_PERF_INTERVAL_DEFAULT_MS;
    const uint64_t f = host_clock_frequency();
    // freq is a divisor in the conversions, so a clock that reports 0 counts as 1.
    p.freq = f != 0 ? f : 1;
    int on = -1;
    if (!psx_env_switch(&on, "PSX_RUNTIME_PERF_DIAG")) {
        return;
    }
    const char* ms = psx_env_get("PSX_RUNTIME_PERF_DIAG_MS");
    // A rejected value leaves the default in place, because the parser stores nothing on failure.
    // An empty variable counts as unset and is not reported.
    if (ms && *ms && !runtime_perf_parse_interval(ms, &p.interval_ms)) {
        psx_log_err("ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='%s'", ms);
    }
    const char* window = psx_env_get("PSX_BENCH_WINDOW");
    if (window && *window) {
        if (runtime_perf_parse_bench_window(window, &p.bench_start, &p.bench_end)) {
            p.bench_set = 1;
        } else {
            psx_log_err("ignoring invalid PSX_BENCH_WINDOW='%s' (expected start:end, start >= 1, end > start)",
                        window);
        }
    }
    // Comes after the interval, the clock and the window are settled, because the frame, tick and
    // pacer hooks test this flag alone before using them.
    p.enabled = 1;
    if (p.bench_set) {
        psx_log("runtime perf diagnostics enabled: interval=%u ms, bench=%llu:%llu", p.interval_ms,
                static_cast<unsigned long long>(p.bench_start), static_cast<unsigned long long>(p.bench_end));
    } else {
        psx_log("runtime perf diagnostics enabled: interval=%u ms", p.interval_ms);
    }
}

// Unsigned decimal digits only, at least one, saturating; the end of the digits goes to *end.
bool parse_digits(const char* text, uint64_t* out, const char** end)
{
    if (*text < '0' || *text > '9') {
        return false;
    }
    uint64_t v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const uint64_t d = uint64_t(*text - '0');
        // The limit is tested before multiplying, so v * 10 + d cannot wrap. With v =
        // 1844674407370955161, d = 5 still gives exactly UINT64_MAX, while d = 6 lowers the limit
        // to 1844674407370955160 and saturates. A saturated v stays saturated through further
        // digits.
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    *out = v;
    *end = text;
    return true;
}

// Prints the window as b minus a. Unsigned subtraction keeps a count right even if a 32-bit
// counter wrapped once in between. The last dispatch delta is already a difference, so it is taken
// from b as it stands.
void bench_line(const PerfSnapshot& a, const PerfSnapshot& b)
{
    using ull = unsigned long long;
    std::printf("[BENCH] window=%llu:%llu frames=%llu wall_ms=%.3f guest_work_ms=%.3f pacer_ms=%.3f "
                "autocapture_main_ms=%.3f provider_poll_ms=%.3f dirty_insns=+%llu dirty_dispatches=+%llu "
                "overlay_native=+%llu overlay_interp=+%llu overlay_loads=+%u overlay_invalidations=+%u "
                "overlay_unregistered=+%u overlay_stale=+%llu overlay_revalidations=+%u capture_triggers=+%u "
                "capture_overlays=+%d capture_last_dispatch_delta=%llu\n",
                ull(a.frame), ull(b.frame), ull(b.frame - a.frame), ticks_ms(b.now - a.now),
                ticks_ms(b.guest_work - a.guest_work), ticks_ms(b.pacer - a.pacer),
                ticks_ms(b.autocapture - a.autocapture), ticks_ms(b.provider_poll - a.provider_poll),
                ull(b.dirty_insns - a.dirty_insns), ull(b.dirty_dispatches - a.dirty_dispatches),
                ull(b.overlay_native - a.overlay_native), ull(b.overlay_interp - a.overlay_interp),
                b.overlay_loads - a.overlay_loads, b.overlay_invalidations - a.overlay_invalidations,
                b.overlay_unregistered - a.overlay_unregistered, ull(b.overlay_stale - a.overlay_stale),
                b.overlay_revalidations - a.overlay_revalidations, b.capture_triggers - a.capture_triggers,
                b.capture_overlays - a.capture_overlays, ull(b.capture_last_dispatch_delta));
    // Redirected output is usually buffered in blocks; without the flush the line could be lost if
    // the process ended abruptly.
    std::fflush(stdout);
}

void bench_window(uint64_t now)
{
    // Moves through waiting, started and done, at most one step per call, so the opening snapshot
    // and the closing line come from different frames. With 100:400, the snapshot is taken at
    // frame 100 and the line at frame 400 reports frames=300.
    RuntimePerf& p = g_runtime_perf;
    if (!p.bench_set || p.bench_done) {
        return;
    }
    if (!p.bench_started) {
        // At or past the bound rather than equal to it, so a counter that skips the exact frame
        // still opens the window. The line prints the frames really seen, not the requested ones.
        if (s_frame_count >= p.bench_start) {
            p.bench_snapshot = runtime_perf_snapshot(now);
            p.bench_started = 1;
        }
        return;
    }
    if (s_frame_count >= p.bench_end) {
        bench_line(p.bench_snapshot, runtime_perf_snapshot(now));
        p.bench_done = 1;
    }
}

// r is the length of the period in seconds. Values with a unit per second are divided by it; those
// printed with "+" and an integer are plain differences over the period.
void summary_line(const SummaryBase& a, const SummaryBase& b, double r)
{
    using ull = unsigned long long;
    const PerfSnapshot &x = a.snap, &y = b.snap;
    const double f = double(g_runtime_perf.freq);
    // 1000 ms/s means the work filled the whole period. With f = 1,000,000 and r = 5, 2,000,000
    // ticks are 2,000 ms, or 400 ms/s: 40 percent of the time.
    const auto ms_per_s = [&](uint64_t ticks) { return double(ticks) * 1000.0 / f / r; };
    psx_log("runtime cadence: guest=%.2f Hz, spu=%.1f Hz, audio_fill=%.1f ms, underruns=+%llu, overflows=+%llu, "
            "corr=%+.5f; GL upload=%.1f calls/s %.1f rect/s %.2f Mpix/s, cpu=%.1f tex=%.1f draw=%.1f ms/s; "
            "work guest=%.1f pacer=%.1f autocapture=%.1f provider_poll=%.1f ms/s, dirty=%.0f insn/s "
            "%.0f dispatch/s; overlay native=+%llu interp=+%llu hot_native=0x%08X/+%llu shadow=+%llu div=+%llu "
            "first_div=0x%08X loads=+%u revalidations=+%u load_wall=%.1f ms max=%.1f last=%.1f ms; capture "
            "triggers=+%u overlays=+%d last_dispatch_delta=%llu",
            double(y.frame - x.frame) / r, double(b.spu_frames - a.spu_frames) / r, b.audio.fill_ms,
            ull(b.audio.underruns - a.audio.underruns), ull(b.audio.overflows - a.audio.overflows),
            b.audio.correction, double(b.gl.calls - a.gl.calls) / r, double(b.gl.rects - a.gl.rects) / r,
            double(b.gl.pixels - a.gl.pixels) / r / 1e6, ms_per_s(b.gl.cpu_ticks - a.gl.cpu_ticks),
            ms_per_s(b.gl.tex_ticks - a.gl.tex_ticks), ms_per_s(b.gl.draw_ticks - a.gl.draw_ticks),
            ms_per_s(y.guest_work - x.guest_work), ms_per_s(y.pacer - x.pacer),
            ms_per_s(y.autocapture - x.autocapture), ms_per_s(y.provider_poll - x.provider_poll),
            double(y.dirty_insns - x.dirty_insns) / r, double(y.dirty_dispatches - x.dirty_dispatches) / r,
            ull(y.overlay_native - x.overlay_native), ull(y.overlay_interp - x.overlay_interp), y.hot_native_addr,
            // The loader hands the hot count over and starts again: it is already this period's.
            ull(y.hot_native_count), ull(y.shadow_checks - x.shadow_checks),
            ull(y.shadow_divergences - x.shadow_divergences), y.shadow_first_divergence,
            y.overlay_loads - x.overlay_loads, y.overlay_revalidations - x.overlay_revalidations,
            double(b.load.total_us - a.load.total_us) / 1000.0, double(b.load.max_us) / 1000.0,
            double(b.load.last_us) / 1000.0, y.capture_triggers - x.capture_triggers,
            y.capture_overlays - x.capture_overlays, ull(y.capture_last_dispatch_delta));
}

SummaryBase summary_now(uint64_t now)
{
    // The caller's `now` goes into the snapshot, so the stamp that ends one period also starts the
    // next and no time falls between them.
    SummaryBase s{};
    s.recorded = true;
    s.snap = runtime_perf_snapshot(now);
    s.spu_frames = spu_output_frames();
    s.audio = audio_out();
    s.gl = gl_upload_stats();
    s.load = overlay_load_timing();
    return s;
}

// ---- stack profile JSON ----

struct JsonOut {
    // The caller's buffer. With size 0 add never touches it, so a call can be used just to measure
    // the text.
    char* buf;
    size_t size;
    size_t pos;     // written
    size_t needed;  // the whole text

    // Appends a piece when write is set and it fits with its terminator; counts it either way.
    // Returns whether it was written.
    bool add(bool write, const char* format, unsigned a = 0, unsigned b = 0)
    {
        // Must hold any filled-in piece whole: snprintf returns the untruncated length, and the
        // copy below relies on it. The longest piece now, the opening one with two ten-digit
        // numbers, takes 39 characters. Formats with fewer than two numbers are fine, as surplus
        // arguments are ignored.
        char piece[64];
        const int n = std::snprintf(piece, sizeof piece, format, a, b);
        const size_t len = n > 0 ? size_t(n) : 0;
        needed += len;
        // "At least size" keeps a byte for the terminator: with size 10 and pos 6, a piece of 3
        // goes in and one of 4 is refused.
        if (!write || pos + len >= size) {
            return false;
        }
        std::memcpy(buf + pos, piece, len);
        pos += len;
        return true;
    }
};

}  // namespace

bool runtime_perf_parse_interval(const char* text, uint32_t* ms)
{
    if (!text) {
        return false;
    }
    const char* p = text;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    uint64_t v = 0;
    const char* end = nullptr;
    if (!parse_digits(p, &v, &end)) {
        return false;
    }
    if (*end != '\0') {
        return false;
    }
    // A negative number counts as too small, not as malformed: "-8000" gives 250, whereas "5s" was
    // refused above. Digits too long for 64 bits arrive saturated and end at the maximum, and
    // clamping before the cast keeps it lossless.
    if (negative || v < RUNTIME_PERF_INTERVAL_MIN_MS) {
        *ms = RUNTIME_PERF_INTERVAL_MIN_MS;
    } else {
        *ms = v > RUNTIME_PERF_INTERVAL_MAX_MS ? RUNTIME_PERF_INTERVAL_MAX_MS : uint32_t(v);
    }
    return true;
}

bool runtime_perf_parse_bench_window(const char* text, uint64_t* start, uint64_t* end)
{
    if (!text) {
        return false;
    }
    uint64_t a = 0, b = 0;
    const char* p = nullptr;
    // The order of the tests matters: p is set only once the first number has parsed. For "60:360"
    // it then stands on the colon, and the second parse starts at p + 1 and must end at the
    // terminator. Signs and spaces are refused.
    if (!parse_digits(text, &a, &p) || *p != ':' || !parse_digits(p + 1, &b, &p) || *p != '\0') {
        return false;
    }
    // Both bounds stay in locals until this test has passed, so a refused window leaves the
    // caller's values untouched.
    if (a < 1 || b <= a) {
        return false;
    }
    *start = a;
    *end = b;
    return true;
}

PerfSnapshot runtime_perf_snapshot(uint64_t now)
{
    // Copies the running totals without clearing them, so the benchmark window and the summary
    // periods can overlap, each subtracting its own start.
    const RuntimePerf& p = g_runtime_perf;
    const OverlaySources o = overlay_sources();
    PerfSnapshot s{};
    s.now = now;
    s.frame = s_frame_count;
    s.guest_work = p.guest_work;
    s.pacer = p.pacer;
    s.autocapture = p.autocapture;
    s.provider_poll = p.provider_poll;
    s.dirty_insns = g_dirty_ram_insns_run;
    s.dirty_dispatches = g_dirty_window_dispatches;
    s.overlay_loads = o.loads;
    s.overlay_invalidations = o.invalidations;
    s.overlay_unregistered = o.unregistered;
    s.overlay_native = o.native;
    s.overlay_interp = o.interp;
    s.overlay_stale = o.stale;
    s.overlay_revalidations = o.revalidations;
    s.hot_native_addr = o.hot_addr;
    s.hot_native_count = o.hot_count;
    s.shadow_checks = o.shadow_checks;
    s.shadow_divergences = o.shadow_divergences;
    s.shadow_first_divergence = o.shadow_first;
    s.capture_triggers = o.capture_triggers;
    s.capture_last_dispatch_delta = o.capture_last_dispatch_delta;
    s.capture_overlays = o.capture_count;
    return s;
}

void runtime_perf_diag_frame_begin()
{
    RuntimePerf& p = g_runtime_perf;
    if (__builtin_expect(!p.initialised, 0)) {
        read_switches();
    }
    if (!p.enabled) {
        return;
    }
    const uint64_t now = host_clock_counter();
    // A stamp of 0 means no host frame has ended yet, so there is nothing to measure from. The
    // second test keeps the unsigned subtraction from wrapping to a huge value.
    if (p.frame_end_stamp != 0 && p.frame_end_stamp <= now) {
        p.guest_work += now - p.frame_end_stamp;
    }
    // Runs after the addition above, so the snapshot includes the stretch of guest work that just
    // finished.
    bench_window(now);
    runtime_perf_diag_tick();
}

void runtime_perf_add_pacer(uint64_t start)
{
    const uint64_t now = host_clock_counter();
    // A start that is not in the past adds nothing; the unsigned difference would otherwise wrap
    // and ruin the total.
    if (now > start) {
        g_runtime_perf.pacer += now - start;
    }
}

void runtime_perf_diag_frame_end()
{
    // Guest work is counted from this stamp to the next frame begin, so the time spent inside the
    // host frame itself stays out of it.
    if (g_runtime_perf.enabled) {
        g_runtime_perf.frame_end_stamp = host_clock_counter();
    }
}

void runtime_perf_diag_tick()
{
    const RuntimePerf& p = g_runtime_perf;
    if (!p.enabled) {
        return;
    }
    const uint64_t now = host_clock_counter();
    // The first tick only records a starting point; the first line follows at least one interval
    // later.
    if (!s_base.recorded) {
        s_base = summary_now(now);
        return;
    }
    // Multiplying first keeps the fraction: 5,000 ms at 10,000,000 ticks per second gives
    // 50,000,000 ticks.
    const uint64_t due = uint64_t(p.interval_ms) * p.freq / 1000;
    if (now - s_base.snap.now < due) {
        return;
    }
    const SummaryBase cur = summary_now(now);
    // The real elapsed time, not the configured interval, since ticks come at frame starts and
    // usually run a little late.
    const double r = double(now - s_base.snap.now) / double(p.freq);
    // r can be 0 when freq is 1: an interval of 250 ms then gives a due of 0 ticks, and the rates
    // would divide by zero.
    summary_line(s_base, cur, r > 0 ? r : 1.0);
    s_base = cur;
}

void runtime_perf_reset_for_test()
{
    g_runtime_perf = RuntimePerf{};
    s_base = SummaryBase{};
}

int stack_profile_json(char* buf, size_t size)
{
    JsonOut out{buf, size, 0, 0};
    // Read once, so the count and the slots computed below agree even if a new sample is taken
    // while another thread reads the profile.
    const uint32_t seq = g_stack_prof_seq;
    const uint32_t count = seq < STACK_PROFILE_RING ? seq : STACK_PROFILE_RING;
    bool ok = out.add(true, "{\"now\":{\"f\":%u,\"kb\":%u}", g_stack_frame_now, g_stack_used_now_kb);
    ok = ok && out.add(true, ",\"max_kb\":%u", g_stack_used_max_kb);
    ok = ok && out.add(true, ",\"stride\":%u", STACK_PROFILE_STRIDE);
    ok = ok && out.add(true, ",\"count\":%u,\"samples\":[", count);
    bool room = ok;
    for (uint32_t i = 0; i < count; ++i) {
        // Walks from the oldest sample to the newest. If the ring held 8 and seq were 10, i = 0..7
        // would read slots 2 to 7, then 0 and 1.
        const StackProfileSample& s = g_stack_prof[(seq - count + i) % STACK_PROFILE_RING];
        // Samples stop where the closing would no longer fit; the length still counts them.
        room = room && out.pos + STACK_JSON_CLOSE_ROOM < size;
        // add comes before "&& room", so it runs and counts the sample even when there is no room.
        // Once room is false it stays false, so no later, shorter sample can slip in after a gap.
        room = out.add(room, i == 0 ? "{\"f\":%u,\"kb\":%u}" : ",{\"f\":%u,\"kb\":%u}", s.frame, s.kb) && room;
    }
    out.add(ok, "]}");
    // With size 0 there is no byte for the terminator. Otherwise pos is below size, because add
    // refuses a piece that would reach the end.
    if (size != 0) {
        buf[out.pos] = '\0';
    }
    return int(out.needed);
}
