/*
 * Turns 16-bit PCM into XA-ADPCM sound groups and wraps them as Form 2 audio sectors, either a
 * whole interleaved file or one raw sector. Encoding is a search: each 28-sample unit is tried
 * with every filter and range, and the attempt with the smallest squared error is packed into its
 * group. Prediction runs on decoded samples, and that history passes from unit to unit and sector
 * to sector, so the units of a channel must be encoded in playing order.
 */
#include "tools/mkdisc/xa_encoder.h"

#include <algorithm>
#include <cstring>

namespace mkdisc {

namespace {

constexpr int kUnitSamples = 28;
// Predictor weights in 64ths, indexed by filter: with filter 1, s1 = 64 predicts (3840 + 32) >> 6
// = 60.
constexpr int32_t kK0[4] = {0, 60, 115, 98};
constexpr int32_t kK1[4] = {0, 0, -52, -55};

int32_t clamp16(int32_t x) { return std::clamp(x, -32768, 32767); }

// One unit with a given filter and range, exactly as the console decodes it; the squared error.
int64_t try_unit(const int32_t* in, int filter, int range, XaChannelHistory h, uint8_t* nibbles,
                 XaChannelHistory* after)
{
    // A higher range means finer steps: range 8 gives a step of 16, and nibbles -8 to 7 then reach
    // from -128 to 112 around the prediction.
    const int shift = 12 - range;
    int64_t error = 0;
    for (int s = 0; s < kUnitSamples; ++s) {
        const int32_t predicted = (h.s1 * kK0[filter] + h.s2 * kK1[filter] + 32) >> 6;
        const int32_t residual = in[s] - predicted;
        const int32_t step = 1 << shift;
        int32_t n = (residual >= 0 ? residual + step / 2 : residual - step / 2 + 1) / step;
        n = std::clamp(n, -8, 7);
        const int32_t decoded = clamp16(n * step + predicted);
        const int64_t d = int64_t{decoded} - in[s];
        error += d * d;
        nibbles[s] = static_cast<uint8_t>(n & 0x0F);
        // The history takes the decoded value, quantising error included, because that is all a
        // decoder has to predict from; with the input here the two would drift apart.
        h.s2 = h.s1;
        h.s1 = decoded;
    }
    *after = h;
    return error;
}

// Encodes 28 samples as unit u of a group: its parameter byte and nibbles.
void encode_unit(const int32_t* in, int u, XaChannelHistory& h, uint8_t* group)
{
    // A squared error is never negative, so -1 marks that no trial has run yet. Ties keep the
    // earlier trial, so silence after a zero history gets parameter 0x00.
    int64_t best = -1;
    uint8_t best_param = 0;
    uint8_t best_nibbles[kUnitSamples] = {};
    XaChannelHistory best_after;
    for (int filter = 0; filter < 4; ++filter) {
        for (int range = 0; range <= 12; ++range) {
            uint8_t nibbles[kUnitSamples];
            XaChannelHistory after;
            const int64_t e = try_unit(in, filter, range, h, nibbles, &after);
            if (best < 0 || e < best) {
                best = e;
                best_param = static_cast<uint8_t>(filter << 4 | range);
                std::memcpy(best_nibbles, nibbles, sizeof nibbles);
                best_after = after;
            }
        }
    }
    // Only the winner's history is kept; the trials worked on copies of h.
    h = best_after;
    // Parameters of units 0-3 also sit in bytes 0-3, of units 4-7 also in bytes 12-15.
    group[4 + u] = best_param;
    group[u < 4 ? u : u + 8] = best_param;
    for (int s = 0; s < kUnitSamples; ++s) {
        // Each 4-byte row holds sample s of all eight units, two to a byte, odd units in the high
        // nibble. Unit 5, sample 3 goes to byte 16 + 2 + 12 = 30, high half.
        uint8_t& b = group[16 + u / 2 + 4 * s];
        b = static_cast<uint8_t>((u & 1) ? (b & 0x0F) | best_nibbles[s] << 4 : (b & 0xF0) | best_nibbles[s]);
    }
}

} // namespace

void xa_encode_groups(const int16_t* pcm, bool stereo, XaChannelHistory& left, XaChannelHistory& right,
                      uint8_t out[kXaSoundBytes])
{
    std::memset(out, 0, kXaSoundBytes);
    int32_t unit[kUnitSamples];
    for (size_t g = 0; g < kXaGroups; ++g) {
        uint8_t* group = out + g * kXaGroupBytes;
        for (int u = 0; u < 8; ++u) {
            if (stereo) {
                // An even unit and the odd one after it are left and right of the same 28 frames:
                // group 1, unit 3 starts at frame (4 + 1) * 28 = 140.
                const size_t frame = (g * 4 + static_cast<size_t>(u / 2)) * kUnitSamples;
                for (int s = 0; s < kUnitSamples; ++s) {
                    unit[s] = pcm[2 * (frame + static_cast<size_t>(s)) + static_cast<size_t>(u & 1)];
                }
                encode_unit(unit, u, (u & 1) ? right : left, group);
            } else {
                const size_t first = (g * 8 + static_cast<size_t>(u)) * kUnitSamples;
                for (int s = 0; s < kUnitSamples; ++s) {
                    unit[s] = pcm[first + static_cast<size_t>(s)];
                }
                encode_unit(unit, u, left, group);
            }
        }
    }
}

void xa_file_sector(uint8_t file, uint8_t channel, uint8_t coding, uint8_t submode,
                    const uint8_t groups[kXaSoundBytes], uint8_t out[kForm2FileSector])
{
    std::memset(out, 0, kForm2FileSector);
    const uint8_t subheader[4] = {file, channel, static_cast<uint8_t>(kSubmodeXaAudio | submode), coding};
    std::memcpy(out, subheader, 4);
    std::memcpy(out + 4, subheader, 4);
    std::memcpy(out + 8, groups, kXaSoundBytes);
}

void cd_encode_xa_audio(uint32_t lba, uint8_t file, uint8_t channel, uint8_t coding,
                        const uint8_t groups[kXaSoundBytes], uint8_t out[kRawSector])
{
    uint8_t sector[kForm2FileSector];
    xa_file_sector(file, channel, coding, 0, groups, sector);
    cd_encode_mode2_form2(lba, sector, out);
}

std::vector<uint8_t> xa_encode_file(const std::vector<int16_t>& pcm, const XaFileSpec& spec)
{
    const bool stereo = (spec.coding & kXaStereo) != 0;
    const size_t per_sector = xa_samples_per_sector(stereo) * (stereo ? 2 : 1);
    // Rounds up to whole sectors, at least one, so empty input still gives a silent sector; 5000
    // mono samples take 2.
    const size_t audio_sectors = std::max<size_t>(1, (pcm.size() + per_sector - 1) / per_sector);
    const uint32_t interleave = std::max<uint32_t>(1, spec.interleave);
    std::vector<int16_t> padded(pcm);
    padded.resize(audio_sectors * per_sector, 0);

    std::vector<uint8_t> out(audio_sectors * interleave * kForm2FileSector);
    XaChannelHistory left, right;
    uint8_t groups[kXaSoundBytes];
    uint8_t silence[kXaSoundBytes] = {};
    for (size_t a = 0; a < audio_sectors; ++a) {
        xa_encode_groups(padded.data() + a * per_sector, stereo, left, right, groups);
        for (uint32_t j = 0; j < interleave; ++j) {
            const size_t index = a * interleave + j;
            // The mark goes on the very last sector, which is a silent one when interleave is
            // above 1: 2 audio sectors at interleave 4 mark index 7.
            const uint8_t eof = index + 1 == audio_sectors * interleave ? kSubmodeEof : 0;
            const uint8_t channel = static_cast<uint8_t>((spec.channel + j) & 0x1F);
            xa_file_sector(spec.file, channel, spec.coding, eof, j == 0 ? groups : silence,
                           out.data() + index * kForm2FileSector);
        }
    }
    return out;
}

} // namespace mkdisc
