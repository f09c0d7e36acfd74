// Resampling audio buffer throughput: the audio thread's pull (polyphase windowed sinc, 32 taps x
// 32 phases, stereo) with the main thread's pushes in between, at the start-up configuration. The
// device pulls 1,024 frames per callback; the aim is more than 100 times real time on one core.
// Times are the thread's processor time, so that a busy machine does not count against it.
// Usage: bench_audio_resampler [seconds of output per rate, default 120]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_timing.h"
#include "frontend/resampling_audio_buffer.h"

namespace {

constexpr int FRAMES_PER_CALLBACK = 1024;
constexpr double TARGET_FACTOR = 100.0;

struct Result {
    double out_frames_per_s;
    double realtime_factor;
    uint64_t underruns, overflows;
};

Result run(double out_rate, double seconds)
{
    RabConfig cfg{};
    rab_config_defaults(&cfg);
    cfg.in_rate = 44100.0;
    cfg.out_rate = out_rate;
    cfg.ki = 0.0;
    RabState s{};
    if (rab_init(&s, &cfg) != RAB_OK) {
        std::fprintf(stderr, "rab_init failed\n");
        std::exit(1);
    }
    // A second of a two-tone signal, pushed around the loop.
    std::vector<int16_t> source(44100 * 2);
    for (int i = 0; i < 44100; ++i) {
        const double t = i / 44100.0;
        source[2 * i] = int16_t(std::lrint(9000.0 * std::sin(2.0 * M_PI * 440.0 * t)));
        source[2 * i + 1] = int16_t(std::lrint(9000.0 * std::sin(2.0 * M_PI * 1250.0 * t)));
    }
    std::vector<int16_t> out(FRAMES_PER_CALLBACK * 2);
    const auto callbacks = uint64_t(seconds * out_rate / FRAMES_PER_CALLBACK);
    // Input due per callback, carried as a fraction so the producer matches the consumer.
    const double in_per_callback = FRAMES_PER_CALLBACK * 44100.0 / out_rate;
    double owed = 0.0;
    int src_pos = 0;
    int64_t sink = 0;
    const auto push = [&](int frames) {
        while (frames > 0) {
            const int n = std::min(frames, 44100 - src_pos);
            rab_push(&s, &source[size_t(src_pos) * 2], n);
            src_pos = (src_pos + n) % 44100;
            frames -= n;
        }
    };
    push(int(0.2 * 44100));  // primed past the start level
    const double secs = bench_seconds([&] {
        for (uint64_t c = 0; c < callbacks; ++c) {
            owed += in_per_callback;
            const int n = int(owed);
            owed -= n;
            push(n);
            rab_pull(&s, out.data(), FRAMES_PER_CALLBACK);
            sink += out[c % (FRAMES_PER_CALLBACK * 2)];
        }
    });
    RabStats st{};
    rab_get_stats(&s, &st);
    rab_free(&s);
    if (sink == 42) {
        std::printf(" ");  // keeps the output alive for the optimiser
    }
    const double frames = double(callbacks) * FRAMES_PER_CALLBACK;
    return {frames / secs, frames / secs / out_rate, st.underruns, st.overflows};
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 120.0;
    if (!(seconds > 0)) {
        std::fprintf(stderr, "usage: %s [seconds of output per rate]\n", argv[0]);
        return 2;
    }
    std::printf("resampling audio buffer, stereo, 32 taps x 32 phases, %d-frame pulls, %.0f s of output per rate\n",
                FRAMES_PER_CALLBACK, seconds);
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        const Result r = run(rate, seconds);
        std::printf("44100 -> %6.0f Hz: %12.0f output frames/s  %7.1fx real time (aim %.0fx)  underruns %llu overflows %llu\n",
                    rate, r.out_frames_per_s, r.realtime_factor, TARGET_FACTOR,
                    static_cast<unsigned long long>(r.underruns), static_cast<unsigned long long>(r.overflows));
    }
    return 0;
}
