// Voice rendering throughput: all 24 voices keyed on, each looping its own stretch of random
// ADPCM blocks (two partials and noise, encoded with the best filter and shift per block, and a
// loop point) at its own pitch from half to 1.5 times
// the output rate, with ADSR envelopes,
// a few volume sweeps and two noise voices; one voice part of a frame (sweeps, voice steps, mix)
// plus the noise step per 44.1 kHz output frame. The aim is more than 200 times real time.
// Times are the thread's processor time, so that a busy machine does not count against it.
// Usage: bench_spu_voices [seconds of audio, default 60]
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "spu/spu.h"
#include "spu/spu_internal.h"

namespace {

constexpr double SAMPLE_RATE = 44100.0;
constexpr double TARGET_FACTOR = 200.0;
constexpr uint32_t BLOCKS_PER_VOICE = 64;

struct Lcg {
    uint32_t x;
    uint32_t next() { return x = x * 1664525u + 1013904223u; }
};

double cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void reg(uint32_t index, uint16_t value) { spu_write(0x1F801C00 + 2 * index, value); }

// A block of 28 samples as the console's encoders make it: the filter and shift with the least
// error, the history carried on from the block before.
void encode_block(const int32_t* target, uint8_t* block, int32_t& h1, int32_t& h2)
{
    static constexpr int32_t kPos[5] = {0, 60, 115, 98, 122};
    static constexpr int32_t kNeg[5] = {0, 0, -52, -55, -60};
    int64_t best_err = INT64_MAX;
    for (int filter = 0; filter < 5; ++filter) {
        for (int shift = 0; shift <= 12; ++shift) {
            uint8_t candidate[16] = {static_cast<uint8_t>(filter << 4 | shift), 0};
            int32_t a = h1, b = h2;
            int64_t err = 0;
            for (int k = 0; k < 28; ++k) {
                const int32_t pred = (kPos[filter] * a + kNeg[filter] * b + 32) >> 6;
                int32_t nib = static_cast<int32_t>(std::lround(double(target[k] - pred) * (1 << shift) / 4096.0));
                nib = std::clamp(nib, -8, 7);
                const int32_t s = std::clamp(((nib * 4096) >> shift) + pred, -32768, 32767);
                err += int64_t(target[k] - s) * (target[k] - s);
                candidate[2 + k / 2] |= static_cast<uint8_t>((nib & 0xF) << (4 * (k & 1)));
                b = a;
                a = s;
            }
            if (err < best_err) {
                best_err = err;
                std::memcpy(block + 2, candidate + 2, 14);
                block[0] = candidate[0];
                h1 = a;
                h2 = b;
            }
        }
    }
}

void set_up()
{
    spu_init();
    Lcg lcg{12345};
    uint8_t* ram = spu_get_ram_ptr();
    for (uint32_t v = 0; v < SPU_VOICE_COUNT; ++v) {
        const uint32_t base = 0x1000 + v * BLOCKS_PER_VOICE * 16;
        // Two partials and a little noise, a different pair for each voice.
        const double f1 = 0.01 + 0.004 * v, f2 = 0.037 + 0.003 * v;
        int32_t h1 = 0, h2 = 0;
        for (uint32_t b = 0; b < BLOCKS_PER_VOICE; ++b) {
            int32_t target[28];
            for (int k = 0; k < 28; ++k) {
                const double t = double(b * 28 + k);
                const double noise = double(int32_t(lcg.next() >> 20) - 2048);
                target[k] = static_cast<int32_t>(11000 * std::sin(f1 * t) + 6000 * std::sin(f2 * t + v) + noise);
            }
            uint8_t* block = ram + base + b * 16;
            encode_block(target, block, h1, h2);
            block[1] = b == 4 ? 0x04 : b == BLOCKS_PER_VOICE - 1 ? 0x03 : 0x00;
        }
        const uint32_t r = v * 8;
        reg(r + spu_impl::V_VOL_L, v % 6 == 0 ? 0x8000 | 0x0040 : 0x3000);  // some linear sweeps
        reg(r + spu_impl::V_VOL_R, v % 6 == 3 ? 0xC000 | 0x0050 : 0x2800);
        reg(r + spu_impl::V_PITCH, static_cast<uint16_t>(0x0800 + v * 0x00AA));
        reg(r + spu_impl::V_START, static_cast<uint16_t>(base / 8));
        reg(r + spu_impl::V_ADSR_LO, 0x28F7);  // attack rate 0x28 linear, decay 15, sustain level 7
        reg(r + spu_impl::V_ADSR_HI, 0x5FC8);  // sustain decreasing linear, slow; release 8
    }
    reg(spu_impl::R_NON_LO, 0x0000);
    reg(spu_impl::R_NON_HI, 0x0003);  // voices 16 and 17 play noise
    reg(spu_impl::R_SPUCNT, 0xC000 | 0x0600);
    reg(spu_impl::R_KON_LO, 0xFFFF);
    reg(spu_impl::R_KON_HI, 0x00FF);
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const uint64_t frames = static_cast<uint64_t>(seconds * SAMPLE_RATE);
    set_up();
    const uint16_t spucnt = spu_ctrl_read();
    int64_t checksum = 0;
    const double t0 = cpu_seconds();
    static spu_impl::VoiceChunk chunk;
    for (uint64_t done = 0; done < frames;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(frames - done, spu_impl::CHUNK_FRAMES));
        spu_impl::voices_run(n, 0x00FF00u, &chunk);
        for (uint32_t f = 0; f < n; ++f) {
            spu_impl::voices_settle_frame(f, &chunk);
            spu_impl::noise_step(spucnt);
            checksum += chunk.dry_l[f] - chunk.dry_r[f] + chunk.rev_l[f];
        }
        done += n;
    }
    const double elapsed = cpu_seconds() - t0;
    uint32_t on = 0;
    for (uint32_t v = 0; v < SPU_VOICE_COUNT; ++v) {
        on += static_cast<uint32_t>(spu_impl::voices[v].on != 0);
    }
    const double fps = double(frames) / elapsed;
    std::printf("spu voices: %llu frames of 24 voices (%u still on) in %.3f s cpu: %.0f frames/s, %.0fx real time "
                "(aim %.0fx), %.1f ns per voice step; checksum %lld\n",
                static_cast<unsigned long long>(frames), on, elapsed, fps, fps / SAMPLE_RATE, TARGET_FACTOR,
                elapsed * 1e9 / (double(frames) * SPU_VOICE_COUNT), static_cast<long long>(checksum));
    return 0;
}
