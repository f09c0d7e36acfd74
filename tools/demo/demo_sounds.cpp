// Writes the demo's sound bank: waveforms made here, encoded to SPU ADPCM by our encoder, in one
// file the demo uploads to sound RAM as it is.
//
//   "KSND", sound count (u32), per sound its offset from the first sound and its size (u32 each),
//   then the sounds, each a whole number of 16-byte blocks. Little-endian.
//
// Sound 0, the instrument: eight periods of a sine, 56 samples each, looped, so at pitch 0x1000 it
// sounds at 44100 / 56 = 787.5 Hz and the demo plays its notes by pitch. Sound 1, the effect: a
// falling chirp with a decaying envelope, played once.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

#include "tools/adpcm/spu_adpcm.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 44100.0;

std::vector<int16_t> instrument()
{
    std::vector<int16_t> pcm(8 * 56);
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = int16_t(std::lround(12000.0 * std::sin(2.0 * kPi * double(i) / 56.0)));
    }
    return pcm;
}

std::vector<int16_t> effect()
{
    const size_t n = 28 * 190;  // about 0.12 s
    std::vector<int16_t> pcm(n);
    double phase = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / double(n);
        const double freq = 1600.0 * std::pow(0.25, t);
        phase += 2.0 * kPi * freq / kRate;
        pcm[i] = int16_t(std::lround(10000.0 * (1.0 - t) * std::sin(phase)));
    }
    return pcm;
}

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(uint8_t(v >> (8 * i)));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: demo_sounds OUTPUT\n");
        return 2;
    }
    const std::vector<int16_t> tone = instrument();
    const std::vector<int16_t> blip = effect();
    const std::vector<std::vector<uint8_t>> sounds = {adpcm::encode(tone.data(), tone.size(), true),
                                                      adpcm::encode(blip.data(), blip.size(), false)};
    std::vector<uint8_t> out = {'K', 'S', 'N', 'D'};
    put32(out, uint32_t(sounds.size()));
    uint32_t offset = 0;
    for (const auto& s : sounds) {
        put32(out, offset);
        put32(out, uint32_t(s.size()));
        offset += uint32_t(s.size());
    }
    for (const auto& s : sounds) {
        out.insert(out.end(), s.begin(), s.end());
    }
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    file.close();
    if (!file) {
        std::fprintf(stderr, "demo_sounds: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
