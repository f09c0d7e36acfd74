// The CD codecs of CHD files. Every CD codec keeps a hunk's sector bytes (frames x 2352) and its
// subcode bytes (frames x 96) apart and compresses each part on its own:
//   cdlz  ECC bitmap, base length, raw LZMA base, raw deflate subcode
//   cdzl  ECC bitmap, base length, raw deflate base, raw deflate subcode
//   cdzs  ECC bitmap, base length, zstd base, zstd subcode
//   cdfl  FLAC base (16-bit stereo samples, big-endian), then raw deflate subcode
// The ECC bitmap has one bit per frame whose sync pattern and P/Q parity the compressor dropped
// because they could be recomputed; the base length takes 2 bytes, or 3 for hunks of 64 KiB or
// more.
#include "cdrom/chd_internal.h"

#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "cdrom/cd_ecc.h"
#include "cdrom/chd_file.h"

namespace chd_impl {

namespace {

constexpr uint32_t kSectorBytes = CHD_CD_SECTOR_BYTES;
constexpr uint32_t kSubcodeBytes = CHD_CD_FRAME_BYTES - CHD_CD_SECTOR_BYTES;
constexpr uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Tables for eight bytes a step: kCrc16[k][v] is what byte v followed by k zero bytes adds.
constexpr std::array<std::array<uint16_t, 256>, 8> make_crc16_tables()
{
    std::array<std::array<uint16_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 8;
        for (int k = 0; k < 8; ++k) {
            c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
        }
        t[0][i] = static_cast<uint16_t>(c);
    }
    for (size_t k = 1; k < 8; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            const uint16_t prev = t[k - 1][i];
            t[k][i] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
        }
    }
    return t;
}

constexpr std::array<std::array<uint16_t, 256>, 8> kCrc16 = make_crc16_tables();

// FLAC wants a stream that starts with its signature and STREAMINFO; a CHD stores only the frames,
// so the decoder is first fed a header for 44.1 kHz 16-bit stereo with the codec's block size.
constexpr size_t kFlacHeaderBytes = 4 + 4 + 34;

struct FlacSource {
    uint8_t header[kFlacHeaderBytes] = {};
    const uint8_t* data = nullptr;
    size_t data_len = 0;
    size_t pos = 0;          // over header + data
    uint8_t* out = nullptr;
    size_t out_len = 0;
    size_t out_pos = 0;
    bool failed = false;

    size_t total() const { return kFlacHeaderBytes + data_len; }
};

FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* client)
{
    FlacSource& s = *static_cast<FlacSource*>(client);
    size_t n = 0;
    while (n < *bytes && s.pos < s.total()) {
        if (s.pos < kFlacHeaderBytes) {
            const size_t take = std::min(*bytes - n, kFlacHeaderBytes - s.pos);
            std::memcpy(buffer + n, s.header + s.pos, take);
            n += take;
            s.pos += take;
        } else {
            const size_t take = std::min(*bytes - n, s.total() - s.pos);
            std::memcpy(buffer + n, s.data + (s.pos - kFlacHeaderBytes), take);
            n += take;
            s.pos += take;
        }
    }
    *bytes = n;
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderTellStatus flac_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* client)
{
    *offset = static_cast<const FlacSource*>(client)->pos;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__bool flac_eof(const FLAC__StreamDecoder*, void* client)
{
    const FlacSource& s = *static_cast<const FlacSource*>(client);
    return s.pos >= s.total();
}

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const channels[], void* client)
{
    FlacSource& s = *static_cast<FlacSource*>(client);
    const uint32_t samples = frame->header.blocksize;
    if (frame->header.channels != 2 || frame->header.bits_per_sample != 16 ||
        size_t{samples} * 4 > s.out_len - s.out_pos) {
        s.failed = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    uint8_t* out = s.out + s.out_pos;
    for (uint32_t i = 0; i < samples; ++i) {
        for (int c = 0; c < 2; ++c) {
            const uint32_t v = static_cast<uint32_t>(channels[c][i]);
            *out++ = static_cast<uint8_t>(v >> 8);
            *out++ = static_cast<uint8_t>(v);
        }
    }
    s.out_pos += size_t{samples} * 4;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client)
{
    static_cast<FlacSource*>(client)->failed = true;
}

// The block size the CD FLAC codec encodes with: a quarter of the sector bytes (one stereo sample
// is 4 bytes), halved until a block is at most 2048 samples.
uint32_t flac_block_size(size_t sector_bytes)
{
    uint32_t block = static_cast<uint32_t>(sector_bytes / 4);
    while (block > 2048) {
        block /= 2;
    }
    return block;
}

void write_flac_header(uint8_t* h, uint32_t block_size)
{
    constexpr uint32_t kRate = 44100;
    constexpr uint32_t kChannels = 2;
    constexpr uint32_t kBits = 16;
    std::memset(h, 0, kFlacHeaderBytes);
    std::memcpy(h, "fLaC", 4);
    h[4] = 0x80;            // last metadata block, type 0 (STREAMINFO)
    h[7] = 34;              // its length
    uint8_t* info = h + 8;
    info[0] = static_cast<uint8_t>(block_size >> 8);      // minimum block size
    info[1] = static_cast<uint8_t>(block_size);
    info[2] = info[0];                                    // maximum block size
    info[3] = info[1];
    // Frame sizes (6 bytes) unknown: zero. Then 20 bits of rate, 3 of channels - 1, 5 of bits - 1,
    // 36 of total samples (0: unknown) and the MD5 signature (0: none).
    info[10] = static_cast<uint8_t>(kRate >> 12);
    info[11] = static_cast<uint8_t>(kRate >> 4);
    info[12] = static_cast<uint8_t>(((kRate & 0xF) << 4) | ((kChannels - 1) << 1) | ((kBits - 1) >> 4));
    info[13] = static_cast<uint8_t>(((kBits - 1) & 0xF) << 4);
}

} // namespace

uint16_t crc16(const uint8_t* data, size_t size, uint16_t crc)
{
    // Every hunk read is checked, so the check goes eight bytes a step.
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const uint8_t* p = data + i;
        crc = static_cast<uint16_t>(kCrc16[7][p[0] ^ (crc >> 8)] ^ kCrc16[6][p[1] ^ (crc & 0xFF)] ^
                                    kCrc16[5][p[2]] ^ kCrc16[4][p[3]] ^ kCrc16[3][p[4]] ^ kCrc16[2][p[5]] ^
                                    kCrc16[1][p[6]] ^ kCrc16[0][p[7]]);
    }
    for (; i < size; ++i) {
        crc = static_cast<uint16_t>((crc << 8) ^ kCrc16[0][(crc >> 8) ^ data[i]]);
    }
    return crc;
}

bool cd_codec_known(uint32_t tag)
{
    return tag == CHD_CODEC_CD_ZLIB || tag == CHD_CODEC_CD_LZMA || tag == CHD_CODEC_CD_FLAC ||
           tag == CHD_CODEC_CD_ZSTD;
}

struct CdCodecs::Libraries {
    z_stream zlib{};
    bool zlib_ready = false;
    lzma_stream lzma = LZMA_STREAM_INIT;
    bool lzma_used = false;
    ZSTD_DCtx* zstd = nullptr;
    FLAC__StreamDecoder* flac = nullptr;

    ~Libraries()
    {
        if (zlib_ready) {
            inflateEnd(&zlib);
        }
        if (lzma_used) {
            lzma_end(&lzma);
        }
        if (zstd != nullptr) {
            ZSTD_freeDCtx(zstd);
        }
        if (flac != nullptr) {
            FLAC__stream_decoder_delete(flac);
        }
    }
};

CdCodecs::CdCodecs(uint32_t hunk_bytes)
    : hunk_bytes_(hunk_bytes), frames_(hunk_bytes / CHD_CD_FRAME_BYTES),
      scratch_(size_t{frames_} * CHD_CD_FRAME_BYTES), libs_(std::make_unique<Libraries>())
{
}

CdCodecs::~CdCodecs() = default;

bool CdCodecs::inflate_raw(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len)
{
    Libraries& l = *libs_;
    if (!l.zlib_ready) {
        if (inflateInit2(&l.zlib, -15) != Z_OK) {
            return false;
        }
        l.zlib_ready = true;
    } else if (inflateReset(&l.zlib) != Z_OK) {
        return false;
    }
    l.zlib.next_in = const_cast<Bytef*>(src);
    l.zlib.avail_in = static_cast<uInt>(src_len);
    l.zlib.next_out = dest;
    l.zlib.avail_out = static_cast<uInt>(dest_len);
    const int rc = inflate(&l.zlib, Z_FINISH);
    return rc == Z_STREAM_END && l.zlib.avail_out == 0;
}

bool CdCodecs::lzma_raw(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len)
{
    Libraries& l = *libs_;
    // The stream has no end marker; the known size ends it. Any dictionary at least as large as
    // the output decodes it.
    lzma_options_lzma options{};
    options.dict_size = std::max<uint32_t>(LZMA_DICT_SIZE_MIN, hunk_bytes_);
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    options.ext_flags = 0;
    options.ext_size_low = static_cast<uint32_t>(dest_len);
    options.ext_size_high = 0;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    l.lzma_used = true;
    if (lzma_raw_decoder(&l.lzma, filters) != LZMA_OK) {
        return false;
    }
    l.lzma.next_in = src;
    l.lzma.avail_in = src_len;
    l.lzma.next_out = dest;
    l.lzma.avail_out = dest_len;
    const lzma_ret rc = lzma_code(&l.lzma, LZMA_FINISH);
    return rc == LZMA_STREAM_END && l.lzma.avail_out == 0;
}

bool CdCodecs::zstd(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len)
{
    Libraries& l = *libs_;
    if (l.zstd == nullptr) {
        l.zstd = ZSTD_createDCtx();
        if (l.zstd == nullptr) {
            return false;
        }
    }
    const size_t n = ZSTD_decompressDCtx(l.zstd, dest, dest_len, src, src_len);
    return !ZSTD_isError(n) && n == dest_len;
}

bool CdCodecs::flac(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len, size_t& consumed)
{
    Libraries& l = *libs_;
    if (l.flac == nullptr) {
        l.flac = FLAC__stream_decoder_new();
        if (l.flac == nullptr) {
            return false;
        }
    }
    FlacSource s;
    write_flac_header(s.header, flac_block_size(dest_len));
    s.data = src;
    s.data_len = src_len;
    s.out = dest;
    s.out_len = dest_len;
    if (FLAC__stream_decoder_init_stream(l.flac, flac_read, nullptr, flac_tell, nullptr, flac_eof, flac_write,
                                         nullptr, flac_error, &s) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        FLAC__stream_decoder_finish(l.flac);
        return false;
    }
    bool ok = FLAC__stream_decoder_process_until_end_of_metadata(l.flac);
    while (ok && !s.failed && s.out_pos < s.out_len) {
        ok = FLAC__stream_decoder_process_single(l.flac) &&
             FLAC__stream_decoder_get_state(l.flac) != FLAC__STREAM_DECODER_END_OF_STREAM;
    }
    FLAC__uint64 position = 0;
    ok = ok && !s.failed && s.out_pos == s.out_len && FLAC__stream_decoder_get_decode_position(l.flac, &position) &&
         position >= kFlacHeaderBytes && position - kFlacHeaderBytes <= src_len;
    FLAC__stream_decoder_finish(l.flac);
    if (ok) {
        consumed = static_cast<size_t>(position - kFlacHeaderBytes);
    }
    return ok;
}

bool CdCodecs::decompress(uint32_t tag, const uint8_t* src, size_t src_len, uint8_t* dest)
{
    const size_t base_len = size_t{frames_} * kSectorBytes;
    const size_t sub_len = size_t{frames_} * kSubcodeBytes;
    uint8_t* base = scratch_.data();
    uint8_t* sub = base + base_len;
    const uint8_t* ecc_bits = nullptr;

    if (tag == CHD_CODEC_CD_FLAC) {
        size_t used = 0;
        if (!flac(src, src_len, base, base_len, used) || !inflate_raw(src + used, src_len - used, sub, sub_len)) {
            return false;
        }
    } else {
        const size_t ecc_bytes = (frames_ + 7) / 8;
        const size_t length_bytes = hunk_bytes_ < 65536 ? 2 : 3;
        const size_t header = ecc_bytes + length_bytes;
        if (src_len < header) {
            return false;
        }
        size_t packed = 0;
        for (size_t i = 0; i < length_bytes; ++i) {
            packed = packed << 8 | src[ecc_bytes + i];
        }
        if (packed > src_len - header) {
            return false;
        }
        const uint8_t* base_src = src + header;
        const uint8_t* sub_src = base_src + packed;
        const size_t sub_src_len = src_len - header - packed;
        bool ok = false;
        if (tag == CHD_CODEC_CD_LZMA) {
            ok = lzma_raw(base_src, packed, base, base_len) && inflate_raw(sub_src, sub_src_len, sub, sub_len);
        } else if (tag == CHD_CODEC_CD_ZLIB) {
            ok = inflate_raw(base_src, packed, base, base_len) && inflate_raw(sub_src, sub_src_len, sub, sub_len);
        } else if (tag == CHD_CODEC_CD_ZSTD) {
            ok = zstd(base_src, packed, base, base_len) && zstd(sub_src, sub_src_len, sub, sub_len);
        }
        if (!ok) {
            return false;
        }
        ecc_bits = src;
    }

    for (uint32_t f = 0; f < frames_; ++f) {
        uint8_t* frame = dest + size_t{f} * CHD_CD_FRAME_BYTES;
        std::memcpy(frame, base + size_t{f} * kSectorBytes, kSectorBytes);
        std::memcpy(frame + kSectorBytes, sub + size_t{f} * kSubcodeBytes, kSubcodeBytes);
        if (ecc_bits != nullptr && (ecc_bits[f / 8] >> (f % 8)) & 1) {
            std::memcpy(frame, kSync, sizeof(kSync));
            cd_ecc_generate(frame);
        }
    }
    // Bytes past the last whole frame (a hunk size no CD codec writes) stay defined.
    std::memset(dest + size_t{frames_} * CHD_CD_FRAME_BYTES, 0, hunk_bytes_ - size_t{frames_} * CHD_CD_FRAME_BYTES);
    return true;
}

} // namespace chd_impl
