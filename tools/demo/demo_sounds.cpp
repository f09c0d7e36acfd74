// Writes the demo's sounds, all from waveforms made here: its sound bank, encoded to SPU ADPCM by
// our encoder, in one file the demo uploads to sound RAM as it is; the PCM of its disc's CD-DA
// track; and its XA-ADPCM stream, encoded by the disc tool's XA encoder.
//
//   demo_sounds BANK.VB CDDA.PCM STREAM.XA
//
// The bank:
//   "KSND", sound count (u32), per sound its offset from the first sound and its size (u32 each),
//   then the sounds, each a whole number of 16-byte blocks. Little-endian.
//
// Sound 0, the instrument: eight periods of a sine, 56 samples each, looped, so at pitch 0x1000 it
// sounds at 44100 / 56 = 787.5 Hz and the demo plays its notes by pitch. Sound 1, the effect: a
// falling chirp with a decaying envelope, played once.
//
// The CD-DA track: one second of a 2205 Hz sine (20 samples a period at 44.1 kHz), 16-bit stereo.
// The XA stream: one second of a chord of 2520 Hz and 3150 Hz (15 and 12 samples a period at
// 37.8 kHz), stereo, 4-bit, on file 1 channel 0, one sector in eight: real time at double speed.
// Both lie above everything the SPU plays, so a spectrum tells them apart.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

#include "tools/adpcm/spu_adpcm.h"
#include "tools/mkdisc/xa_encoder.h"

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

std::vector<uint8_t> cdda_track()
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < 44100; ++i) {
        const auto v = uint16_t(int16_t(std::lround(8000.0 * std::sin(2.0 * kPi * double(i) / 20.0))));
        for (int channel = 0; channel < 2; ++channel) {
            out.push_back(uint8_t(v));
            out.push_back(uint8_t(v >> 8));
        }
    }
    return out;
}

std::vector<uint8_t> xa_stream()
{
    std::vector<int16_t> pcm;
    for (size_t i = 0; i < 37800; ++i) {
        const double t = 2.0 * kPi * double(i);
        const auto v = int16_t(std::lround(5000.0 * std::sin(t / 15.0) + 5000.0 * std::sin(t / 12.0)));
        pcm.push_back(v);
        pcm.push_back(v);
    }
    mkdisc::XaFileSpec spec;
    spec.file = 1;
    spec.channel = 0;
    spec.coding = mkdisc::kXaStereo;
    spec.interleave = 8;
    return mkdisc::xa_encode_file(pcm, spec);
}

bool write_file(const char* path, const std::vector<uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    file.close();
    if (!file) {
        std::fprintf(stderr, "demo_sounds: cannot write %s\n", path);
        return false;
    }
    return true;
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
    if (argc != 4) {
        std::fprintf(stderr, "usage: demo_sounds BANK.VB CDDA.PCM STREAM.XA\n");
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
    return write_file(argv[1], out) && write_file(argv[2], cdda_track()) && write_file(argv[3], xa_stream()) ? 0 : 1;
}
