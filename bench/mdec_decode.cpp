// Motion decoder throughput: 320x240 frames (300 macroblocks) of video-like run-length data,
// decoded to 24-bit through the DMA block intake and read back word by word, as full-motion video
// does it. A console decodes about 9,000 macroblocks per second; the aim is 50 times that.
// Times are the thread's processor time, so that a busy machine does not count against it.
// Usage: bench_mdec_decode [frames, default 400]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_timing.h"
#include "coproc/mdec.h"
#include "coproc/mdec_internal.h"

namespace {

constexpr uint32_t MACROBLOCKS_PER_FRAME = 300;
constexpr double CONSOLE_MACROBLOCKS_PER_SECOND = 9000.0;
constexpr double TARGET_FACTOR = 50.0;

// The console's own IDCT matrix, as games send it.
constexpr uint16_t kScale[64] = {
    0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x7D8A, 0x6A6D, 0x471C, 0x18F8, 0xE707,
    0xB8E3, 0x9592, 0x8275, 0x7641, 0x30FB, 0xCF04, 0x89BE, 0x89BE, 0xCF04, 0x30FB, 0x7641, 0x6A6D, 0xE707,
    0x8275, 0xB8E3, 0x471C, 0x7D8A, 0x18F8, 0x9592, 0x5A82, 0xA57D, 0xA57D, 0x5A82, 0x5A82, 0xA57D, 0xA57D,
    0x5A82, 0x471C, 0x8275, 0x18F8, 0x6A6D, 0x9592, 0xE707, 0x7D8A, 0xB8E3, 0x30FB, 0x89BE, 0x7641, 0xCF04,
    0xCF04, 0x7641, 0x89BE, 0x30FB, 0x18F8, 0xB8E3, 0x6A6D, 0x8275, 0x7D8A, 0x9592, 0x471C, 0xE707,
};

struct Lcg {
    uint32_t x;
    uint32_t next() { return x = x * 1664525u + 1013904223u; }
};

// One frame's decode command and parameters: each block a DC and a handful of AC values with
// short runs, the density of typical video; about one block in eight carries only its DC.
std::vector<uint32_t> make_frame(Lcg& lcg)
{
    std::vector<uint16_t> h;
    for (uint32_t b = 0; b < MACROBLOCKS_PER_FRAME * 6; ++b) {
        const uint32_t q_scale = 2 + lcg.next() % 8;
        h.push_back(static_cast<uint16_t>(q_scale << 10 | ((lcg.next() >> 8) & 0x3FF)));
        const uint32_t ac = (lcg.next() >> 29) == 0 ? 0 : 3 + (lcg.next() >> 28);
        for (uint32_t k = 0; k < ac; ++k) {
            const uint32_t run = (lcg.next() >> 30);
            const uint32_t v = (lcg.next() >> 16) % 41;
            h.push_back(static_cast<uint16_t>(run << 10 | ((v - 20) & 0x3FF)));
        }
        h.push_back(0xFE00);
    }
    if (h.size() % 2) {
        h.push_back(0xFE00);
    }
    std::vector<uint32_t> words = {1u << 29 | 2u << 27 | static_cast<uint32_t>(h.size() / 2)};
    for (size_t i = 0; i < h.size(); i += 2) {
        words.push_back(h[i] | uint32_t{h[i + 1]} << 16);
    }
    return words;
}

void send(const std::vector<uint32_t>& words)
{
    const uint32_t taken = mdec_dma_write_words(words.data(), static_cast<uint32_t>(words.size()));
    if (taken != words.size()) {
        std::fprintf(stderr, "bench_mdec_decode: the decoder took %u of %zu words\n", taken, words.size());
        std::exit(1);
    }
}

double run(const std::vector<std::vector<uint32_t>>& frames, uint32_t rounds, bool read_back, uint64_t* checksum)
{
    std::vector<uint32_t> out(MACROBLOCKS_PER_FRAME * 768 / 4);
    const double t0 = bench_thread_seconds();
    for (uint32_t r = 0; r < rounds; ++r) {
        send(frames[r % frames.size()]);
        if (read_back) {
            // Word by word, as the DMA controller's channel 1 takes them.
            uint32_t n = 0;
            while (mdec_dma_read_ready() && n < out.size()) {
                out[n++] = mdec_dma_read_word();
            }
            *checksum += out[n / 2] + n;
        } else {
            *checksum += mdec_impl::g_mdec.output_size;
            mdec_write(0x1F801824, 0x80000000u);  // drop the output unread
        }
    }
    return bench_thread_seconds() - t0;
}

}  // namespace

int main(int argc, char** argv)
{
    const uint32_t frames_to_decode = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 400;
    mdec_init();
    std::vector<uint32_t> tables = {3u << 29};
    for (int i = 0; i < 64; i += 2) {
        tables.push_back(kScale[i] | uint32_t{kScale[i + 1]} << 16);
    }
    tables.push_back(2u << 29 | 1u);
    for (int i = 0; i < 32; ++i) {
        tables.push_back(0x10101010u + 0x01010101u * static_cast<uint32_t>(i / 4));
    }
    send(tables);

    Lcg lcg{12345};
    std::vector<std::vector<uint32_t>> frames;
    for (int i = 0; i < 8; ++i) {
        frames.push_back(make_frame(lcg));
    }
    uint64_t checksum = 0;
    (void)run(frames, 8, true, &checksum);  // warm the buffers

    const bool fast = mdec_impl::g_mdec_kernels == &mdec_impl::kMdecFast;
    std::printf("MDEC decode, %u frames of %u macroblocks to 24-bit (%s paths)\n", frames_to_decode,
                MACROBLOCKS_PER_FRAME, fast ? "SSE2" : "plain");
    const double target = CONSOLE_MACROBLOCKS_PER_SECOND * TARGET_FACTOR;
    for (bool read_back : {false, true}) {
        const double seconds = run(frames, frames_to_decode, read_back, &checksum);
        const double per_second = frames_to_decode * double(MACROBLOCKS_PER_FRAME) / seconds;
        std::printf("  %-28s %10.0f macroblocks/s  %6.1fx console  (target %.0fx: %s)\n",
                    read_back ? "decode + read out by DMA:" : "decode only:", per_second,
                    per_second / CONSOLE_MACROBLOCKS_PER_SECOND, TARGET_FACTOR, per_second >= target ? "met" : "missed");
    }

    // The plain formulas, for comparison.
    mdec_impl::g_mdec_kernels = &mdec_impl::kMdecPlain;
    const double seconds = run(frames, frames_to_decode / 4 + 1, true, &checksum);
    std::printf("  %-28s %10.0f macroblocks/s\n", "plain formulas, read out:",
                (frames_to_decode / 4 + 1) * double(MACROBLOCKS_PER_FRAME) / seconds);
    std::printf("  (checksum %llu)\n", static_cast<unsigned long long>(checksum));
    return 0;
}
