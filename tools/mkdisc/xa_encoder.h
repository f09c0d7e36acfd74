// XA-ADPCM encoding (4-bit samples, 37.8 or 18.9 kHz, mono or stereo) into CD-ROM XA real-time
// audio sectors (Mode 2 Form 2), for the discs and test fixtures the project makes itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/mkdisc/cd_sector.h"

namespace mkdisc {

constexpr size_t kXaGroups = 18;
constexpr size_t kXaGroupBytes = 128;
constexpr size_t kXaSoundBytes = kXaGroups * kXaGroupBytes;  // 2304 of the 2324 Form 2 bytes

// Coding byte bits.
constexpr uint8_t kXaStereo = 0x01;
constexpr uint8_t kXaHalfRate = 0x04;  // 18.9 kHz instead of 37.8 kHz

// Submode of a real-time audio sector: real time, Form 2, audio.
constexpr uint8_t kSubmodeXaAudio = kSubmodeRealTime | kSubmodeForm2 | kSubmodeAudio;

// The prediction history of one channel ([0] last decoded sample, [1] the one before), which
// runs on from sector to sector of one stream.
struct XaChannelHistory {
    int32_t s1 = 0;
    int32_t s2 = 0;
};

// Samples per channel that one sector holds: 2,016 stereo, 4,032 mono.
constexpr size_t xa_samples_per_sector(bool stereo) { return stereo ? 2016 : 4032; }

// Encodes one sector's worth of 16-bit samples (interleaved left, right when stereo) into its 18
// sound groups. Each unit of 28 samples takes the filter and range that decode closest to it.
void xa_encode_groups(const int16_t* pcm, bool stereo, XaChannelHistory& left, XaChannelHistory& right,
                      uint8_t out[kXaSoundBytes]);

// A complete real-time audio sector for `lba`: sync, header, subheader (file, channel, submode,
// coding, twice), the sound groups, zero padding and the Form 2 EDC.
void cd_encode_xa_audio(uint32_t lba, uint8_t file, uint8_t channel, uint8_t coding,
                        const uint8_t groups[kXaSoundBytes], uint8_t out[kRawSector]);

// One audio sector as a Form 2 file holds it (kForm2FileSector bytes): subheader twice, the sound
// groups, zeros; `submode` adds bits (kSubmodeEof) to kSubmodeXaAudio.
void xa_file_sector(uint8_t file, uint8_t channel, uint8_t coding, uint8_t submode,
                    const uint8_t groups[kXaSoundBytes], uint8_t out[kForm2FileSector]);

// An interleaved XA file: `pcm` (interleaved left, right when stereo) encoded on `channel`, one
// sector in every `interleave`, the others silent sectors of the next channels, so the stream
// plays in real time when the drive reads every sector (4 at single speed for 37.8 kHz stereo);
// the last sector is marked end of file. The samples are padded with silence to whole sectors.
struct XaFileSpec {
    uint8_t file = 1;
    uint8_t channel = 0;
    uint8_t coding = kXaStereo;
    uint32_t interleave = 1;
};
std::vector<uint8_t> xa_encode_file(const std::vector<int16_t>& pcm, const XaFileSpec& spec);

} // namespace mkdisc
