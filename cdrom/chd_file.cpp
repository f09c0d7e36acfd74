// CHD version 5 container: the 124-byte big-endian header, the metadata list and the hunk map.
//
// Header: "MComprHD", header length, version, four codec tags, logical bytes, map offset, metadata
// offset, hunk bytes, unit bytes, raw SHA-1, SHA-1, parent SHA-1 (all zero when there is no parent).
// Metadata: a linked list of entries: tag (4), flags (1), length (3), next offset (8), data.
// Map, uncompressed (first codec slot empty): one 32-bit hunk index per hunk (offset / hunk bytes),
// 0 for a hunk of zeros. Map, compressed: a 16-byte header (compressed length, first data offset
// (48 bits), CRC-16 of the expanded map, bit widths of lengths, self and parent references), then
// one bit stream: a Huffman code of the 16 hunk types, the hunk types with run-length codes, and per
// hunk its length, self reference and CRC-16 as the type needs. Hunks are stored in map order from
// the first data offset on.
#include "cdrom/chd_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "cdrom/chd_internal.h"

namespace {

constexpr uint32_t kHeaderBytes = 124;
constexpr uint32_t kMapHeaderBytes = 16;
constexpr uint32_t kMetadataHeaderBytes = 16;

// Hunk types of the compressed map's bit stream.
enum : uint8_t {
    kTypeCodec0 = 0,   // 0..3: compressed with the codec in that header slot
    kTypeNone = 4,     // stored as it is
    kTypeSelf = 5,     // a copy of an earlier hunk of this file
    kTypeParent = 6,   // a copy of a parent's hunk
    kTypeRleSmall = 7,
    kTypeRleLarge = 8,
    kTypeSelf0 = 9,    // self, same hunk as the last self reference
    kTypeSelf1 = 10,   // self, the hunk after the last self reference
    kTypeParentSelf = 11,
    kTypeParent0 = 12,
    kTypeParent1 = 13,
    kTypeCount = 16,
    // After the map is read, besides codec 0..3 and none:
    kTypeStoredNoCrc = 20,   // stored, from an uncompressed map (which has no CRCs)
    kTypeZero = 21,          // all zeros
};

struct MapEntry {
    uint64_t offset = 0;
    uint32_t length = 0;
    uint16_t crc = 0;
    uint8_t type = kTypeZero;
};

struct MetadataEntry {
    uint32_t tag = 0;
    uint8_t flags = 0;
    uint64_t data_offset = 0;
    uint32_t length = 0;
};

// Readers on other threads (identity, fingerprints) may count too.
std::atomic<uint64_t> s_read_count{0};

uint32_t be32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint64_t be_n(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        v = v << 8 | p[i];
    }
    return v;
}

bool all_zero(const uint8_t* p, size_t n)
{
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// MSB-first reader over the compressed map. Reads past the end give zero bits and mark the stream
// overrun, which fails the map.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), bits_(uint64_t{size} * 8) {}

    uint32_t peek(int count) const
    {
        uint32_t v = 0;
        for (int i = 0; i < count; ++i) {
            const uint64_t at = pos_ + static_cast<uint64_t>(i);
            const uint32_t bit = at < bits_ ? (data_[at >> 3] >> (7 - (at & 7))) & 1 : 0;
            v = v << 1 | bit;
        }
        return v;
    }
    void skip(int count) { pos_ += static_cast<uint64_t>(count); }
    uint32_t read(int count)
    {
        const uint32_t v = peek(count);
        skip(count);
        return v;
    }
    bool overrun() const { return pos_ > bits_; }

private:
    const uint8_t* data_;
    uint64_t bits_;
    uint64_t pos_ = 0;
};

// The map's Huffman code over the 16 hunk types, at most 8 bits a code. The code lengths come
// run-length coded; codes are assigned canonically from the longest length down.
class TypeDecoder {
public:
    bool import(BitReader& bits)
    {
        constexpr int kLengthBits = 4;
        uint8_t lengths[kTypeCount] = {};
        int node = 0;
        while (node < kTypeCount) {
            uint32_t n = bits.read(kLengthBits);
            if (n != 1) {
                lengths[node++] = static_cast<uint8_t>(n);
                continue;
            }
            n = bits.read(kLengthBits);
            if (n == 1) {
                lengths[node++] = 1;
                continue;
            }
            const uint32_t repeat = bits.read(kLengthBits) + 3;
            if (node + static_cast<int>(repeat) > kTypeCount) {
                return false;
            }
            for (uint32_t r = 0; r < repeat; ++r) {
                lengths[node++] = static_cast<uint8_t>(n);
            }
        }
        if (bits.overrun()) {
            return false;
        }

        uint32_t start[kMaxBits + 1] = {};
        for (uint8_t len : lengths) {
            if (len > kMaxBits) {
                return false;
            }
            ++start[len];
        }
        uint32_t next = 0;
        for (int len = kMaxBits; len > 0; --len) {
            const uint32_t here = next + start[len];
            if (len != 1 && (here & 1) != 0) {
                return false;   // not a prefix code
            }
            start[len] = next;
            next = here >> 1;
        }
        lookup_.fill(kInvalid);
        for (int sym = 0; sym < kTypeCount; ++sym) {
            const int len = lengths[sym];
            if (len == 0) {
                continue;
            }
            const uint32_t code = start[len]++;
            const uint32_t shift = static_cast<uint32_t>(kMaxBits - len);
            const uint32_t first = code << shift;
            const uint32_t last = ((code + 1) << shift) - 1;
            if (last >= lookup_.size()) {
                return false;   // more codes of this length than fit
            }
            for (uint32_t i = first; i <= last; ++i) {
                lookup_[i] = static_cast<uint16_t>(sym << 4 | len);
            }
        }
        return true;
    }

    // -1 for a bit pattern that is no code.
    int decode(BitReader& bits) const
    {
        const uint16_t entry = lookup_[bits.peek(kMaxBits)];
        if (entry == kInvalid) {
            return -1;
        }
        bits.skip(entry & 0xF);
        return entry >> 4;
    }

private:
    static constexpr int kMaxBits = 8;
    static constexpr uint16_t kInvalid = 0xFFFF;
    std::array<uint16_t, 1u << kMaxBits> lookup_{};
};

} // namespace

struct chd_file {
    int fd = -1;
    uint64_t file_size = 0;
    chd_header header;
    std::vector<MapEntry> map;
    std::vector<MetadataEntry> metadata;
    std::vector<uint8_t> compressed;   // one hunk's compressed bytes
    std::unique_ptr<chd_impl::CdCodecs> codecs;

    ~chd_file()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    bool read_at(uint64_t offset, void* out, size_t size) const
    {
        if (offset > file_size || size > file_size - offset) {
            return false;
        }
        auto* dst = static_cast<uint8_t*>(out);
        while (size > 0) {
            const ssize_t n = ::pread(fd, dst, size, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            dst += n;
            size -= static_cast<size_t>(n);
            offset += static_cast<uint64_t>(n);
        }
        return true;
    }

    bool fits(uint64_t offset, uint64_t size) const { return offset <= file_size && size <= file_size - offset; }
};

namespace {

chd_error parse_header(chd_file& f)
{
    uint8_t raw[kHeaderBytes];
    if (f.file_size < 16 || !f.read_at(0, raw, 16) || std::memcmp(raw, "MComprHD", 8) != 0) {
        return CHDERR_INVALID_FILE;
    }
    chd_header& h = f.header;
    h.length = be32(raw + 8);
    h.version = be32(raw + 12);
    if (h.version != 5) {
        return CHDERR_UNSUPPORTED_VERSION;
    }
    if (h.length != kHeaderBytes || !f.read_at(0, raw, kHeaderBytes)) {
        return CHDERR_INVALID_FILE;
    }
    for (int i = 0; i < 4; ++i) {
        h.compression[i] = be32(raw + 16 + 4 * i);
    }
    h.logicalbytes = be_n(raw + 32, 8);
    h.mapoffset = be_n(raw + 40, 8);
    h.metaoffset = be_n(raw + 48, 8);
    h.hunkbytes = be32(raw + 56);
    h.unitbytes = be32(raw + 60);
    std::memcpy(h.rawsha1, raw + 64, 20);
    std::memcpy(h.sha1, raw + 84, 20);
    std::memcpy(h.parentsha1, raw + 104, 20);

    if (!all_zero(h.parentsha1, sizeof(h.parentsha1))) {
        return CHDERR_REQUIRES_PARENT;
    }
    if (h.hunkbytes == 0 || h.hunkbytes > CHD_MAX_HUNK_BYTES || h.unitbytes == 0 || h.unitbytes > h.hunkbytes) {
        return CHDERR_INVALID_FILE;
    }
    const uint64_t hunks = h.logicalbytes / h.hunkbytes + (h.logicalbytes % h.hunkbytes != 0 ? 1 : 0);
    if (hunks > CHD_MAX_HUNKS) {
        return CHDERR_INVALID_FILE;
    }
    h.totalhunks = static_cast<uint32_t>(hunks);
    bool cd_codec = false;
    for (uint32_t tag : h.compression) {
        if (tag == CHD_CODEC_NONE) {
            continue;
        }
        if (!chd_impl::cd_codec_known(tag)) {
            return CHDERR_UNSUPPORTED_FORMAT;
        }
        cd_codec = true;
    }
    // The CD codecs split a hunk into whole frames.
    if (cd_codec && h.hunkbytes % CHD_CD_FRAME_BYTES != 0) {
        return CHDERR_INVALID_FILE;
    }
    return CHDERR_NONE;
}

chd_error read_metadata_list(chd_file& f)
{
    uint64_t offset = f.header.metaoffset;
    while (offset != 0) {
        if (f.metadata.size() >= CHD_MAX_METADATA_ENTRIES) {
            return CHDERR_INVALID_FILE;   // a loop, or far more than any disc carries
        }
        uint8_t raw[kMetadataHeaderBytes];
        if (!f.read_at(offset, raw, sizeof(raw))) {
            return CHDERR_INVALID_FILE;
        }
        MetadataEntry e;
        e.tag = be32(raw);
        e.flags = raw[4];
        e.length = static_cast<uint32_t>(be_n(raw + 5, 3));
        e.data_offset = offset + kMetadataHeaderBytes;
        if (!f.fits(e.data_offset, e.length)) {
            return CHDERR_INVALID_FILE;
        }
        f.metadata.push_back(e);
        offset = be_n(raw + 8, 8);
    }
    return CHDERR_NONE;
}

chd_error read_uncompressed_map(chd_file& f)
{
    const chd_header& h = f.header;
    const uint64_t bytes = uint64_t{h.totalhunks} * 4;
    if (!f.fits(h.mapoffset, bytes)) {
        return CHDERR_INVALID_FILE;
    }
    std::vector<uint8_t> raw(static_cast<size_t>(bytes));
    if (!f.read_at(h.mapoffset, raw.data(), raw.size())) {
        return CHDERR_READ_ERROR;
    }
    f.map.resize(h.totalhunks);
    for (uint32_t i = 0; i < h.totalhunks; ++i) {
        const uint32_t index = be32(raw.data() + size_t{i} * 4);
        MapEntry& e = f.map[i];
        if (index == 0) {
            e.type = kTypeZero;
            continue;
        }
        e.type = kTypeStoredNoCrc;
        e.offset = uint64_t{index} * h.hunkbytes;
        e.length = h.hunkbytes;
        if (!f.fits(e.offset, e.length)) {
            return CHDERR_INVALID_FILE;
        }
    }
    return CHDERR_NONE;
}

chd_error read_compressed_map(chd_file& f)
{
    const chd_header& h = f.header;
    uint8_t head[kMapHeaderBytes];
    if (!f.read_at(h.mapoffset, head, sizeof(head))) {
        return CHDERR_INVALID_FILE;
    }
    const uint32_t packed_bytes = be32(head);
    const uint64_t first_offset = be_n(head + 4, 6);
    const uint16_t map_crc = static_cast<uint16_t>(be_n(head + 10, 2));
    const int length_bits = head[12];
    const int self_bits = head[13];
    // A map never needs more than a few bytes a hunk; a larger count is damage.
    if (length_bits > 32 || self_bits > 32 || uint64_t{packed_bytes} > uint64_t{h.totalhunks} * 16 + 64 ||
        !f.fits(h.mapoffset + kMapHeaderBytes, packed_bytes)) {
        return CHDERR_INVALID_FILE;
    }
    std::vector<uint8_t> packed(packed_bytes);
    if (!f.read_at(h.mapoffset + kMapHeaderBytes, packed.data(), packed.size())) {
        return CHDERR_READ_ERROR;
    }
    f.map.resize(h.totalhunks);
    BitReader bits(packed.data(), packed.size());
    TypeDecoder decoder;
    if (!decoder.import(bits)) {
        return CHDERR_INVALID_FILE;
    }

    // The hunk types, with runs of the last type.
    uint32_t repeat = 0;
    uint8_t last = 0;
    for (uint32_t i = 0; i < h.totalhunks; ++i) {
        if (repeat > 0) {
            f.map[i].type = last;
            --repeat;
            continue;
        }
        const int t = decoder.decode(bits);
        if (t < 0) {
            return CHDERR_INVALID_FILE;
        }
        if (t == kTypeRleSmall || t == kTypeRleLarge) {
            const int a = decoder.decode(bits);
            if (a < 0) {
                return CHDERR_INVALID_FILE;
            }
            repeat = static_cast<uint32_t>(a) + 2;
            if (t == kTypeRleLarge) {
                const int b = decoder.decode(bits);
                if (b < 0) {
                    return CHDERR_INVALID_FILE;
                }
                repeat = 2 + 16 + (static_cast<uint32_t>(a) << 4) + static_cast<uint32_t>(b);
            }
            f.map[i].type = last;
        } else {
            f.map[i].type = last = static_cast<uint8_t>(t);
        }
    }

    // Offsets, lengths and checks. The header's CRC is that of the map expanded to 12 bytes a hunk.
    uint16_t crc = 0xFFFF;
    uint64_t cursor = first_offset;
    uint64_t last_self = 0;
    for (uint32_t i = 0; i < h.totalhunks; ++i) {
        MapEntry& e = f.map[i];
        switch (e.type) {
        case kTypeCodec0:
        case kTypeCodec0 + 1:
        case kTypeCodec0 + 2:
        case kTypeCodec0 + 3:
            if (h.compression[e.type] == CHD_CODEC_NONE) {
                return CHDERR_INVALID_FILE;
            }
            e.length = bits.read(length_bits);
            e.offset = cursor;
            cursor += e.length;
            e.crc = static_cast<uint16_t>(bits.read(16));
            // Compressed data larger than twice the hunk is no compression any codec makes.
            if (e.length > 2 * h.hunkbytes || !f.fits(e.offset, e.length)) {
                return CHDERR_INVALID_FILE;
            }
            break;
        case kTypeNone:
            e.length = h.hunkbytes;
            e.offset = cursor;
            cursor += e.length;
            e.crc = static_cast<uint16_t>(bits.read(16));
            if (!f.fits(e.offset, e.length)) {
                return CHDERR_INVALID_FILE;
            }
            break;
        case kTypeSelf:
            e.offset = last_self = bits.read(self_bits);
            break;
        case kTypeSelf1:
            ++last_self;
            [[fallthrough]];
        case kTypeSelf0:
            e.type = kTypeSelf;
            e.offset = last_self;
            break;
        case kTypeParent:
        case kTypeParentSelf:
        case kTypeParent0:
        case kTypeParent1:
            return CHDERR_REQUIRES_PARENT;
        default:
            return CHDERR_INVALID_FILE;
        }
        if (e.type == kTypeSelf && e.offset >= h.totalhunks) {
            return CHDERR_INVALID_FILE;
        }
        uint8_t x[12];
        x[0] = e.type;
        for (int k = 0; k < 3; ++k) {
            x[1 + k] = static_cast<uint8_t>(e.length >> (8 * (2 - k)));
        }
        for (int k = 0; k < 6; ++k) {
            x[4 + k] = static_cast<uint8_t>(e.offset >> (8 * (5 - k)));
        }
        x[10] = static_cast<uint8_t>(e.crc >> 8);
        x[11] = static_cast<uint8_t>(e.crc);
        crc = chd_impl::crc16(x, sizeof(x), crc);
    }
    if (bits.overrun() || crc != map_crc) {
        return CHDERR_INVALID_FILE;
    }

    // A self reference becomes the entry it copies. References point back to hunks already
    // resolved; one that points forward is followed a few steps, and a loop fails.
    for (uint32_t i = 0; i < h.totalhunks; ++i) {
        uint64_t target = i;
        int hops = 0;
        while (f.map[target].type == kTypeSelf) {
            target = f.map[target].offset;
            if (++hops > 64) {
                return CHDERR_INVALID_FILE;
            }
        }
        f.map[i] = f.map[target];
    }
    return CHDERR_NONE;
}

chd_error open_file(chd_file& f, const char* path)
{
    f.fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (f.fd < 0) {
        return errno == ENOENT ? CHDERR_FILE_NOT_FOUND : CHDERR_INVALID_FILE;
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        return CHDERR_INVALID_FILE;   // a FIFO or device under a CHD's name is no image
    }
    f.file_size = static_cast<uint64_t>(st.st_size);

    chd_error err = parse_header(f);
    if (err != CHDERR_NONE) {
        return err;
    }
    err = read_metadata_list(f);
    if (err != CHDERR_NONE) {
        return err;
    }
    err = f.header.compression[0] == CHD_CODEC_NONE ? read_uncompressed_map(f) : read_compressed_map(f);
    if (err != CHDERR_NONE) {
        return err;
    }
    uint32_t largest = 0;
    for (const MapEntry& e : f.map) {
        if (e.type < 4) {
            largest = std::max(largest, e.length);
        }
    }
    f.compressed.resize(largest);
    if (f.header.compression[0] != CHD_CODEC_NONE) {
        f.codecs = std::make_unique<chd_impl::CdCodecs>(f.header.hunkbytes);
    }
    return CHDERR_NONE;
}

} // namespace

chd_error chd_open(const char* path, int mode, chd_file* parent, chd_file** out)
{
    if (out != nullptr) {
        *out = nullptr;
    }
    if (path == nullptr || out == nullptr || mode != CHD_OPEN_READ) {
        return CHDERR_INVALID_PARAMETER;
    }
    if (parent != nullptr) {
        return CHDERR_UNSUPPORTED_FORMAT;   // parents are not read
    }
    try {
        auto f = std::make_unique<chd_file>();
        const chd_error err = open_file(*f, path);
        if (err != CHDERR_NONE) {
            return err;
        }
        *out = f.release();
        return CHDERR_NONE;
    } catch (const std::bad_alloc&) {
        return CHDERR_OUT_OF_MEMORY;
    } catch (...) {
        return CHDERR_INVALID_FILE;
    }
}

const chd_header* chd_get_header(const chd_file* chd)
{
    return chd != nullptr ? &chd->header : nullptr;
}

chd_error chd_get_metadata(chd_file* chd, uint32_t tag, uint32_t index, void* output, uint32_t outputlen,
                           uint32_t* resultlen, uint32_t* resulttag, uint8_t* resultflags)
{
    if (chd == nullptr) {
        return CHDERR_INVALID_PARAMETER;
    }
    for (const MetadataEntry& e : chd->metadata) {
        if (tag != CHD_METATAG_WILDCARD && e.tag != tag) {
            continue;
        }
        if (index-- != 0) {
            continue;
        }
        const uint32_t n = output != nullptr ? std::min(outputlen, e.length) : 0;
        if (n > 0 && !chd->read_at(e.data_offset, output, n)) {
            return CHDERR_READ_ERROR;
        }
        if (resultlen != nullptr) {
            *resultlen = e.length;
        }
        if (resulttag != nullptr) {
            *resulttag = e.tag;
        }
        if (resultflags != nullptr) {
            *resultflags = e.flags;
        }
        return CHDERR_NONE;
    }
    return CHDERR_METADATA_NOT_FOUND;
}

chd_error chd_read(chd_file* chd, uint32_t hunknum, void* buffer)
{
    s_read_count.fetch_add(1, std::memory_order_relaxed);
    if (chd == nullptr || buffer == nullptr) {
        return CHDERR_INVALID_PARAMETER;
    }
    if (hunknum >= chd->header.totalhunks) {
        return CHDERR_HUNK_OUT_OF_RANGE;
    }
    const MapEntry& e = chd->map[hunknum];
    auto* dest = static_cast<uint8_t*>(buffer);
    const uint32_t hunk_bytes = chd->header.hunkbytes;
    switch (e.type) {
    case kTypeZero:
        std::memset(dest, 0, hunk_bytes);
        return CHDERR_NONE;
    case kTypeStoredNoCrc:
        return chd->read_at(e.offset, dest, hunk_bytes) ? CHDERR_NONE : CHDERR_READ_ERROR;
    case kTypeNone:
        if (!chd->read_at(e.offset, dest, hunk_bytes)) {
            return CHDERR_READ_ERROR;
        }
        break;
    default:
        if (!chd->read_at(e.offset, chd->compressed.data(), e.length)) {
            return CHDERR_READ_ERROR;
        }
        if (!chd->codecs->decompress(chd->header.compression[e.type], chd->compressed.data(), e.length, dest)) {
            return CHDERR_DECOMPRESSION_ERROR;
        }
        break;
    }
    return chd_impl::crc16(dest, hunk_bytes) == e.crc ? CHDERR_NONE : CHDERR_DECOMPRESSION_ERROR;
}

void chd_close(chd_file* chd)
{
    delete chd;
}

uint64_t chd_read_count()
{
    return s_read_count.load(std::memory_order_relaxed);
}
