#include "tools/adpcm/spu_adpcm.h"

#include <algorithm>
#include <cstring>

namespace adpcm {

namespace {

// The decoder's prediction filters, in 64ths.
constexpr int32_t kFilterPos[5] = {0, 60, 115, 98, 122};
constexpr int32_t kFilterNeg[5] = {0, 0, -52, -55, -60};
constexpr uint32_t kMaxShift = 12;

struct History {
    int32_t s1 = 0;
    int32_t s2 = 0;
};

int32_t clamp16(int32_t v) { return std::clamp(v, -32768, 32767); }

// Encodes one block with one filter and shift exactly as the decoder will read it back; the
// squared error, the nibbles and the history the decoder ends with.
uint64_t try_block(const int16_t* x, uint32_t filter, uint32_t shift, History& h, uint8_t nibbles[kBlockSamples])
{
    const int32_t f0 = kFilterPos[filter], f1 = kFilterNeg[filter];
    const int32_t step = 4096 >> shift;
    uint64_t error = 0;
    for (size_t k = 0; k < kBlockSamples; ++k) {
        const int32_t predicted = (f0 * h.s1 + f1 * h.s2 + 32) >> 6;
        const int32_t residual = x[k] - predicted;
        // Nearest nibble, rounding half away from zero.
        int32_t n = residual >= 0 ? (residual + step / 2) / step : -((-residual + step / 2) / step);
        n = std::clamp(n, -8, 7);
        const int32_t decoded = clamp16(((n * 4096) >> shift) + predicted);
        const int64_t d = int64_t(decoded) - x[k];
        error += uint64_t(d * d);
        nibbles[k] = uint8_t(n & 0xF);
        h.s2 = h.s1;
        h.s1 = decoded;
    }
    return error;
}

// The squared error of given nibbles decoded after history `h`, which it advances.
uint64_t replay_block(const int16_t* x, uint32_t filter, uint32_t shift, History& h, const uint8_t nibbles[kBlockSamples])
{
    const int32_t f0 = kFilterPos[filter], f1 = kFilterNeg[filter];
    uint64_t error = 0;
    for (size_t k = 0; k < kBlockSamples; ++k) {
        const int32_t predicted = (f0 * h.s1 + f1 * h.s2 + 32) >> 6;
        const int32_t n = int32_t(nibbles[k] ^ 8) - 8;
        const int32_t decoded = clamp16(((n * 4096) >> shift) + predicted);
        const int64_t d = int64_t(decoded) - x[k];
        error += uint64_t(d * d);
        h.s2 = h.s1;
        h.s1 = decoded;
    }
    return error;
}

// The block's best filter and shift after history `h`, which it advances. With `also`, the block
// is a loop's start, reached both from key-on (`h`) and from the loop's end (`also`): the choice
// that does best over both, and `h` follows the loop's start.
void encode_block(const int16_t* x, uint8_t flags, History& h, uint8_t out[kBlockBytes], const History* also = nullptr)
{
    uint64_t best = UINT64_MAX;
    uint8_t best_nibbles[kBlockSamples] = {};
    History best_h;
    uint8_t header = 0;
    for (uint32_t filter = 0; filter < 5; ++filter) {
        for (uint32_t shift = 0; shift <= kMaxShift; ++shift) {
            // Nibbles for the start played most (the loop's), judged after both starts.
            History trial = also != nullptr ? *also : h;
            uint8_t nibbles[kBlockSamples];
            uint64_t error = try_block(x, filter, shift, trial, nibbles);
            if (also != nullptr) {
                History first = h;
                error += replay_block(x, filter, shift, first, nibbles);
            }
            if (error < best) {
                best = error;
                std::memcpy(best_nibbles, nibbles, sizeof nibbles);
                best_h = trial;
                header = uint8_t(filter << 4 | shift);
            }
        }
    }
    h = best_h;
    out[0] = header;
    out[1] = flags;
    for (size_t k = 0; k < kBlockSamples; k += 2) {
        out[2 + k / 2] = uint8_t(best_nibbles[k] | best_nibbles[k + 1] << 4);
    }
}

// One pass over the sound; the history the decoder has at its end.
History encode_pass(const int16_t* pcm, size_t count, size_t blocks, bool looped, const History* loop_history,
                    uint8_t* out)
{
    History h;
    for (size_t b = 0; b < blocks; ++b) {
        int16_t x[kBlockSamples] = {};
        for (size_t k = 0; k < kBlockSamples && b * kBlockSamples + k < count; ++k) {
            x[k] = pcm[b * kBlockSamples + k];
        }
        uint8_t flags = 0;
        if (looped && b == 0) {
            flags |= kFlagLoopStart;
        }
        if (looped && b + 1 == blocks) {
            flags |= kFlagLoopEnd | kFlagRepeat;
        }
        encode_block(x, flags, h, &out[b * kBlockBytes], b == 0 ? loop_history : nullptr);
    }
    return h;
}

} // namespace

std::vector<uint8_t> encode(const int16_t* pcm, size_t count, bool looped)
{
    const size_t blocks = std::max<size_t>(1, (count + kBlockSamples - 1) / kBlockSamples);
    std::vector<uint8_t> out((blocks + (looped ? 0 : 1)) * kBlockBytes, 0);
    History end = encode_pass(pcm, count, blocks, looped, nullptr, out.data());
    // A loop's first block is reached from key-on (no history) and from the loop's end: encode
    // again with the history the end leaves, until it settles.
    for (int pass = 0; looped && pass < 3; ++pass) {
        const History again = encode_pass(pcm, count, blocks, looped, &end, out.data());
        if (again.s1 == end.s1 && again.s2 == end.s2) {
            break;
        }
        end = again;
    }
    if (!looped) {
        out[blocks * kBlockBytes + 1] = kFlagLoopEnd;  // silent, and the voice stops after it
    }
    return out;
}

} // namespace adpcm
