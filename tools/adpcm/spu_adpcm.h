// SPU ADPCM encoding: 16-bit PCM into the sound processor's 16-byte blocks (a shift and filter
// byte, a flags byte, 28 four-bit samples), for the sounds our demo and tests make at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace adpcm {

inline constexpr size_t kBlockBytes = 16;
inline constexpr size_t kBlockSamples = 28;

// Block flag bits.
inline constexpr uint8_t kFlagLoopEnd = 0x01;    // after this block, go to the repeat address
inline constexpr uint8_t kFlagRepeat = 0x02;     // with loop end: keep playing (else the voice stops)
inline constexpr uint8_t kFlagLoopStart = 0x04;  // this block's address becomes the repeat address

// Encodes `count` samples (padded with silence to whole blocks). Looped: the first block marks
// the loop start and the last one loops back to it, so the sound plays until keyed off. One-shot:
// a silent block flagged loop end without repeat follows, so the voice ends there.
std::vector<uint8_t> encode(const int16_t* pcm, size_t count, bool looped);

} // namespace adpcm
