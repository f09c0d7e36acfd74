/*
 * Assembles a version 5 CHD image in one growing byte vector, where offsets in the file are simply
 * the vector's size at the time. build_chd lays down a zeroed header, then the linked metadata,
 * and goes back with put_be to fill in header fields once the positions are known. An uncompressed
 * map comes before its hunks. A compressed map comes after them, because its entries need each
 * hunk's packed length and CRC. The frame helpers make the recognisable sectors that callers put
 * into the spec.
 */
#include "tests/cdrom/chd/chd_builder.h"

#include <zstd.h>

#include <cstring>
#include <stdexcept>

#include "cdrom/cd_ecc.h"
#include "cdrom/chd_file.h"
#include "cdrom/chd_internal.h"
#include "tools/mkdisc/cd_sector.h"

namespace chd_test {

// Overwrites bytes that must already exist, so callers resize the vector first. With v = 0x1234
// and bytes = 2, the shifts are 8 then 0, giving 12 34. Higher bytes of v are dropped.
void put_be(std::vector<uint8_t>& out, size_t at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
    }
}

namespace {

// Packs bits from the top of each byte down, with no alignment between values: put(4, 4) then
// put(5, 4) gives the single byte 0x45.
class BitWriter {
public:
    void put(uint64_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            // A zero byte is added only when the previous one is full, so unused low bits of the
            // last byte stay zero.
            if (used_ % 8 == 0) {
                bytes_.push_back(0);
            }
            if ((value >> i) & 1) {
                bytes_.back() |= static_cast<uint8_t>(0x80 >> (used_ % 8));
            }
            ++used_;
        }
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    size_t used_ = 0;
};

std::vector<uint8_t> zstd_pack(const uint8_t* data, size_t size)
{
    // ZSTD_compressBound gives the worst-case size, so even noise that grows under compression
    // fits; the vector is cut to the real length afterwards.
    std::vector<uint8_t> out(ZSTD_compressBound(size));
    const size_t n = ZSTD_compress(out.data(), out.size(), data, size, 3);
    if (ZSTD_isError(n)) {
        throw std::runtime_error("zstd");
    }
    out.resize(n);
    return out;
}

// cdzs: the ECC bitmap, the base length, the zstd sectors and the zstd subcode. Frames whose sync
// and parity can be rebuilt lose them, as a CHD compressor drops them.
std::vector<uint8_t> cdzs_hunk(const uint8_t* hunk, uint32_t hunk_bytes)
{
    // The hunk must be a whole number of frames; a remainder would be left out of the packed data.
    const uint32_t frames = hunk_bytes / CHD_CD_FRAME_BYTES;
    std::vector<uint8_t> base(size_t{frames} * CHD_CD_SECTOR_BYTES);
    std::vector<uint8_t> sub(size_t{frames} * 96);
    // One bit per frame, rounded up: 8 frames need 1 byte, 9 need 2.
    std::vector<uint8_t> bitmap((frames + 7) / 8);
    for (uint32_t f = 0; f < frames; ++f) {
        uint8_t* sector = base.data() + size_t{f} * CHD_CD_SECTOR_BYTES;
        std::memcpy(sector, hunk + size_t{f} * CHD_CD_FRAME_BYTES, CHD_CD_SECTOR_BYTES);
        std::memcpy(sub.data() + size_t{f} * 96, hunk + size_t{f} * CHD_CD_FRAME_BYTES + CHD_CD_SECTOR_BYTES, 96);
        static const uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
        // Parity is regenerated on a copy. Only if that changes nothing can a decoder get the same
        // bytes back, so audio or damaged sectors keep all their bytes.
        uint8_t check[CHD_CD_SECTOR_BYTES];
        std::memcpy(check, sector, sizeof(check));
        cd_ecc_generate(check);
        if (std::memcmp(sector, kSync, 12) == 0 && std::memcmp(check, sector, sizeof(check)) == 0) {
            // Bits count from the low end, unlike BitWriter: frame 10 is bit 2 of byte 1. The bit
            // and the zeroing below go together, since it tells the decoder to rebuild what was
            // cleared.
            bitmap[f / 8] |= static_cast<uint8_t>(1 << (f % 8));
            std::memset(sector, 0, 12);
            // The P and Q parity fills the last 276 bytes, 2076 to 2351.
            std::memset(sector + 2076, 0, CHD_CD_SECTOR_BYTES - 2076);
        }
    }
    const std::vector<uint8_t> packed_base = zstd_pack(base.data(), base.size());
    const std::vector<uint8_t> packed_sub = zstd_pack(sub.data(), sub.size());
    // The length field widens with the hunk size, not the packed size. The default hunk of 19584
    // bytes takes 2, so its base stream starts at 1 + 2 = 3.
    const int length_bytes = hunk_bytes < 65536 ? 2 : 3;
    std::vector<uint8_t> out(bitmap);
    out.resize(out.size() + static_cast<size_t>(length_bytes));
    put_be(out, bitmap.size(), packed_base.size(), length_bytes);
    out.insert(out.end(), packed_base.begin(), packed_base.end());
    // No length is stored for the subcode: it runs to the end of the hunk, whose size is in the
    // map.
    out.insert(out.end(), packed_sub.begin(), packed_sub.end());
    return out;
}

} // namespace

std::vector<uint8_t> data_frame(uint32_t lba, uint32_t frame)
{
    std::vector<uint8_t> user(mkdisc::kUserData);
    const std::string text = "FRAME " + std::to_string(frame) + " LBA " + std::to_string(lba) + " ";
    for (size_t i = 0; i < user.size(); ++i) {
        user[i] = static_cast<uint8_t>(text[i % text.size()]);
    }
    std::vector<uint8_t> out(CHD_CD_FRAME_BYTES);
    mkdisc::cd_encode_mode2_form1(lba, user.data(), mkdisc::kSubmodeData, out.data());
    // Subcode bytes shift by one from frame to frame: the first is 48 for frame 0 (2352 modulo
    // 256) and 49 for frame 1.
    for (size_t i = CHD_CD_SECTOR_BYTES; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(frame + i);
    }
    return out;
}

std::vector<uint8_t> data_frames(uint32_t count)
{
    std::vector<uint8_t> out;
    out.reserve(size_t{count} * CHD_CD_FRAME_BYTES);
    for (uint32_t i = 0; i < count; ++i) {
        // The number in the text makes every frame different, so hunks made of them don't turn
        // into self references.
        const std::vector<uint8_t> f = data_frame(i, i);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

std::string cht2(int track, const std::string& type, int frames, int pregap, const std::string& pgtype)
{
    return "TRACK:" + std::to_string(track) + " TYPE:" + type + " SUBTYPE:NONE FRAMES:" + std::to_string(frames) +
           " PREGAP:" + std::to_string(pregap) + " PGTYPE:" + pgtype + " PGSUB:NONE POSTGAP:0";
}

std::vector<uint8_t> build_chd(const ChdSpec& spec, ChdLayout* layout)
{
    const uint32_t hb = spec.hunk_bytes;
    // Rounds up: 20000 bytes in hunks of 19584 make 2. The header below still records the unpadded
    // 20000.
    const uint32_t hunks = static_cast<uint32_t>((spec.data.size() + hb - 1) / hb);
    std::vector<uint8_t> data(spec.data);
    data.resize(size_t{hunks} * hb, 0);

    std::vector<uint8_t> out(124, 0);
    std::memcpy(out.data(), "MComprHD", 8);
    put_be(out, 8, 124, 4);
    put_be(out, 12, 5, 4);
    // A compressed map goes with a codec in the first slot, even when no hunk uses it.
    if (spec.map != MapForm::Uncompressed) {
        put_be(out, 16, CHD_CODEC_CD_ZSTD, 4);
    }
    put_be(out, 32, spec.data.size(), 8);
    put_be(out, 56, hb, 4);
    put_be(out, 60, spec.unit_bytes, 4);
    if (spec.needs_parent) {
        // This byte lies in the parent SHA-1 field (104 to 123); a value other than all zeros
        // there marks a file that depends on a parent.
        out[110] = 0x5A;
    }

    // Metadata, in order, each linked to the next.
    const uint64_t meta_offset = spec.metadata.empty() ? 0 : out.size();
    put_be(out, 48, meta_offset, 8);
    for (size_t i = 0; i < spec.metadata.size(); ++i) {
        const std::string& text = spec.metadata[i].second;
        const size_t at = out.size();
        // Room for a 16-byte entry header, the text and its NUL, which the zero fill supplies.
        out.resize(at + 16 + text.size() + 1, 0);
        put_be(out, at, spec.metadata[i].first, 4);
        out[at + 4] = 0x01;
        put_be(out, at + 5, text.size() + 1, 3);
        // The vector has already grown past this entry, so its size is where the next one starts.
        // A 20-character text at 124 puts the next at 124 + 16 + 21 = 161. Zero ends the chain.
        const uint64_t next = i + 1 < spec.metadata.size() ? out.size() : 0;
        put_be(out, at + 8, next, 8);
        std::memcpy(out.data() + at + 16, text.data(), text.size());
    }

    ChdLayout where;
    where.metadata_offset = meta_offset;
    where.hunks = hunks;
    if (spec.map == MapForm::Uncompressed) {
        // Hunks lie at multiples of the hunk size; index 0 means a hunk of zeros.
        where.map_offset = out.size();
        out.resize(out.size() + size_t{hunks} * 4, 0);
        // Rounds up to the first hunk boundary after the map. It is at least 1, which leaves index
        // 0 free for zero hunks.
        const uint64_t first = (out.size() + hb - 1) / hb;
        where.data_offset = first * hb;
        put_be(out, 40, where.map_offset, 8);
        uint64_t next = first;
        for (uint32_t h = 0; h < hunks; ++h) {
            const uint8_t* hunk = data.data() + size_t{h} * hb;
            bool zero = true;
            for (uint32_t i = 0; i < hb && zero; ++i) {
                zero = hunk[i] == 0;
            }
            if (zero) {
                continue;
            }
            put_be(out, where.map_offset + size_t{h} * 4, next, 4);
            // Pads from the map to the boundary before the first stored hunk; after that the size
            // already matches, as hunks are packed without gaps.
            out.resize(next * hb, 0);
            out.insert(out.end(), hunk, hunk + hb);
            ++next;
        }
    } else {
        // A compressed map with a plain Huffman code: every type 4 bits long, so type t is code t.
        where.data_offset = out.size();
        BitWriter bits;
        for (int t = 0; t < 16; ++t) {
            bits.put(4, 4);
        }
        struct Entry {
            uint8_t type;
            uint32_t length;
            uint64_t offset;
            uint16_t crc;
        };
        std::vector<Entry> entries;
        for (uint32_t h = 0; h < hunks; ++h) {
            const uint8_t* hunk = data.data() + size_t{h} * hb;
            Entry e{};
            // Checked before the self references, so a hunk listed in both gets the bare type.
            // Neither kind stores data, and a bare entry keeps zero length, offset and CRC.
            if (const auto bare = spec.bare_types.find(h); bare != spec.bare_types.end()) {
                e.type = bare->second;
                entries.push_back(e);
                continue;
            }
            if (const auto ref = spec.self_references.find(h); ref != spec.self_references.end()) {
                e.type = 5;
                e.offset = ref->second;
                entries.push_back(e);
                continue;
            }
            // Searching from hunk 0 finds the earliest identical hunk.
            for (uint32_t earlier = 0; earlier < h; ++earlier) {
                if (std::memcmp(hunk, data.data() + size_t{earlier} * hb, hb) == 0) {
                    e.type = 5;
                    e.offset = earlier;
                    break;
                }
            }
            if (e.type != 5) {
                // Taken over the hunk before packing, so it checks the decoded bytes.
                e.crc = chd_impl::crc16(hunk, hb);
                e.offset = out.size();
                if (spec.map == MapForm::Zstd) {
                    const std::vector<uint8_t> packed = cdzs_hunk(hunk, hb);
                    e.type = 0;
                    e.length = static_cast<uint32_t>(packed.size());
                    out.insert(out.end(), packed.begin(), packed.end());
                } else {
                    e.type = 4;
                    e.length = hb;
                    out.insert(out.end(), hunk, hunk + hb);
                }
            }
            entries.push_back(e);
        }
        // The map's CRC runs over the expanded 12-byte entries (type 1, length 3, offset 6, CRC
        // 2), not over the bit stream, and is carried from entry to entry.
        uint16_t crc = 0xFFFF;
        for (const Entry& e : entries) {
            bits.put(e.type, 4);
            std::vector<uint8_t> x(12);
            x[0] = e.type;
            put_be(x, 1, e.length, 3);
            put_be(x, 4, e.offset, 6);
            put_be(x, 10, e.crc, 2);
            crc = chd_impl::crc16(x.data(), x.size(), crc);
        }
        // A second pass, because the types of all hunks come before any of their fields. Offsets
        // of stored data are left out: a reader adds up lengths from the first hunk's offset, so
        // hunks must lie back to back in order.
        for (const Entry& e : entries) {
            if (e.type == 0) {
                bits.put(e.length, 24);
                bits.put(e.crc, 16);
            } else if (e.type == 4) {
                bits.put(e.crc, 16);
            } else if (e.type == 5) {
                bits.put(e.offset, 24);
            }
        }
        where.map_offset = out.size();
        put_be(out, 40, where.map_offset, 8);
        std::vector<uint8_t> head(16, 0);
        put_be(head, 0, bits.bytes().size(), 4);
        put_be(head, 4, where.data_offset, 6);
        put_be(head, 10, crc, 2);
        // Bit widths of the length and self-reference fields; they must match the put calls above.
        // A reference must fit 24 bits, or the stream and the CRC disagree. The parent width stays
        // 0, so such entries add no bits.
        head[12] = 24;
        head[13] = 24;
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), bits.bytes().begin(), bits.bytes().end());
    }
    if (layout != nullptr) {
        *layout = where;
    }
    return out;
}

} // namespace chd_test
