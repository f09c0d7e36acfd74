#include "tools/mkdisc/xa_encoder.h"

#include <algorithm>
#include <cstring>

namespace mkdisc {

namespace {

constexpr int kUnitSamples = 28;
constexpr int32_t kK0[4] = {0, 60, 115, 98};
constexpr int32_t kK1[4] = {0, 0, -52, -55};

int32_t clamp16(int32_t x) { return std::clamp(x, -32768, 32767); }

// One unit with a given filter and range, exactly as the console decodes it; the squared error.
int64_t try_unit(const int32_t* in, int filter, int range, XaChannelHistory h, uint8_t* nibbles,
                 XaChannelHistory* after)
{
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
        h.s2 = h.s1;
        h.s1 = decoded;
    }
    *after = h;
    return error;
}

// Encodes 28 samples as unit u of a group: its parameter byte and nibbles.
void encode_unit(const int32_t* in, int u, XaChannelHistory& h, uint8_t* group)
{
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
    h = best_after;
    // Parameters of units 0-3 also sit in bytes 0-3, of units 4-7 also in bytes 12-15.
    group[4 + u] = best_param;
    group[u < 4 ? u : u + 8] = best_param;
    for (int s = 0; s < kUnitSamples; ++s) {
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

void cd_encode_xa_audio(uint32_t lba, uint8_t file, uint8_t channel, uint8_t coding,
                        const uint8_t groups[kXaSoundBytes], uint8_t out[kRawSector])
{
    std::memset(out, 0, kRawSector);
    std::memset(out + 1, 0xFF, 10);
    cd_lba_to_bcd_msf(lba, out + 12);
    out[15] = 2;
    const uint8_t subheader[4] = {file, channel, kSubmodeXaAudio, coding};
    std::memcpy(out + 16, subheader, 4);
    std::memcpy(out + 20, subheader, 4);
    std::memcpy(out + 24, groups, kXaSoundBytes);
    const uint32_t edc = cd_edc(out + 16, 8 + 2324);
    for (int i = 0; i < 4; ++i) {
        out[2348 + i] = static_cast<uint8_t>(edc >> (8 * i));
    }
}

} // namespace mkdisc
