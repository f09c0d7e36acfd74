// Inside the CHD reader: the CD codecs and the CRC-16 that the hunk map records. Included only by
// the reader's own sources (chd_file.cpp, chd_codec.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace chd_impl {

// CRC-16 of the CCITT polynomial 0x1021, preset 0xFFFF, MSB first: the map's and each hunk's check.
// `crc` carries the value of the bytes before, for a check computed piece by piece.
uint16_t crc16(const uint8_t* data, size_t size, uint16_t crc = 0xFFFF);

bool cd_codec_known(uint32_t tag);

// The decoder state of one open file: the codec libraries' contexts, made on first use and kept
// for the file's life, and the frame-separated scratch copy of a hunk.
class CdCodecs {
public:
    explicit CdCodecs(uint32_t hunk_bytes);
    ~CdCodecs();
    CdCodecs(const CdCodecs&) = delete;
    CdCodecs& operator=(const CdCodecs&) = delete;

    // Decodes one hunk (a whole number of CD frames, `hunk_bytes` long) that codec `tag`
    // compressed into `src`. False for any malformed input; `dest` may then hold anything.
    bool decompress(uint32_t tag, const uint8_t* src, size_t src_len, uint8_t* dest);

private:
    struct Libraries;

    bool inflate_raw(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len);
    bool lzma_raw(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len);
    bool zstd(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len);
    bool flac(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len, size_t& consumed);

    uint32_t hunk_bytes_;
    uint32_t frames_;
    std::vector<uint8_t> scratch_;   // frames x 2352 sector bytes, then frames x 96 subcode bytes
    std::unique_ptr<Libraries> libs_;
};

} // namespace chd_impl
