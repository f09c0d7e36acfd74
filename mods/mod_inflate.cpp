#include <algorithm>
#include <cstring>

#include "mods/mod_files.h"

namespace KestravinV4 {

namespace {

constexpr uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t distance_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// `n` bits (up to 16), least significant first; bytes are fetched only as far as the read needs.
bool read_bits(DeflateBits& bits, int n, uint32_t& value)
{
    while (bits.bit_count < n) {
        if (bits.next == bits.end) {
            return false;
        }
        bits.bit_buffer |= uint64_t(*bits.next++) << bits.bit_count;
        bits.bit_count += 8;
    }
    value = uint32_t(bits.bit_buffer & ((uint64_t(1) << n) - 1));
    bits.bit_buffer >>= n;
    bits.bit_count -= n;
    return true;
}

// The output, written only below its fixed capacity.
struct Output {
    std::vector<uint8_t>& bytes;
    uint64_t limit;
};

bool stored_block(DeflateBits& bits, Output& out)
{
    bits.bit_buffer = 0;   // the rest of the current byte
    bits.bit_count = 0;
    uint32_t len = 0;
    uint32_t nlen = 0;
    if (!read_bits(bits, 16, len) || !read_bits(bits, 16, nlen) || (len ^ 0xFFFFu) != nlen) {
        return false;
    }
    if (out.bytes.size() + len > out.limit || uint64_t(bits.end - bits.next) < len) {
        return false;
    }
    out.bytes.insert(out.bytes.end(), bits.next, bits.next + len);
    bits.next += len;
    return true;
}

bool fixed_tables(DeflateHuffman& literals, DeflateHuffman& distances)
{
    std::vector<uint8_t> lengths(288, 8);
    std::fill(lengths.begin() + 144, lengths.begin() + 256, uint8_t(9));
    std::fill(lengths.begin() + 256, lengths.begin() + 280, uint8_t(7));
    return build_huffman(lengths, literals) && build_huffman(std::vector<uint8_t>(32, 5), distances);
}

bool dynamic_tables(DeflateBits& bits, DeflateHuffman& literals, DeflateHuffman& distances)
{
    uint32_t hlit = 0;
    uint32_t hdist = 0;
    uint32_t hclen = 0;
    if (!read_bits(bits, 5, hlit) || !read_bits(bits, 5, hdist) || !read_bits(bits, 4, hclen)) {
        return false;
    }
    std::vector<uint8_t> code_lengths(19, 0);
    for (uint32_t i = 0; i < hclen + 4; ++i) {
        uint32_t n = 0;
        if (!read_bits(bits, 3, n)) {
            return false;
        }
        code_lengths[order[i]] = uint8_t(n);
    }
    DeflateHuffman code_code;
    if (!build_huffman(code_lengths, code_code)) {
        return false;
    }
    const size_t literal_count = hlit + 257;
    const size_t total = literal_count + hdist + 1;
    std::vector<uint8_t> lengths;
    lengths.reserve(total);
    while (lengths.size() < total) {
        uint16_t symbol = 0;
        if (!decode_symbol(bits, code_code, symbol)) {
            return false;
        }
        if (symbol < 16) {
            lengths.push_back(uint8_t(symbol));
            continue;
        }
        uint8_t value = 0;
        uint32_t repeat = 0;
        if (symbol == 16) {
            if (lengths.empty() || !read_bits(bits, 2, repeat)) {
                return false;
            }
            value = lengths.back();
            repeat += 3;
        } else if (symbol == 17) {
            if (!read_bits(bits, 3, repeat)) {
                return false;
            }
            repeat += 3;
        } else {
            if (!read_bits(bits, 7, repeat)) {
                return false;
            }
            repeat += 11;
        }
        if (lengths.size() + repeat > total) {
            return false;
        }
        lengths.insert(lengths.end(), repeat, value);
    }
    if (!build_huffman(std::vector<uint8_t>(lengths.begin(), lengths.begin() + ptrdiff_t(literal_count)), literals)) {
        return false;
    }
    const std::vector<uint8_t> distance_lengths(lengths.begin() + ptrdiff_t(literal_count), lengths.end());
    // A block of literals only may send no distance code at all (RFC 1951 3.2.7); any match in it
    // is then refused, as it has no distance to decode.
    if (std::all_of(distance_lengths.begin(), distance_lengths.end(), [](uint8_t n) { return n == 0; })) {
        distances = DeflateHuffman{};
        return true;
    }
    return build_huffman(distance_lengths, distances);
}

bool huffman_block(DeflateBits& bits, const DeflateHuffman& literals, const DeflateHuffman& distances, Output& out)
{
    for (;;) {
        uint16_t symbol = 0;
        if (!decode_symbol(bits, literals, symbol)) {
            return false;
        }
        if (symbol < 256) {
            if (out.bytes.size() >= out.limit) {
                return false;
            }
            out.bytes.push_back(uint8_t(symbol));
            continue;
        }
        if (symbol == 256) {
            return true;
        }
        if (symbol > 285) {
            return false;
        }
        uint32_t extra = 0;
        if (!read_bits(bits, length_extra[symbol - 257], extra)) {
            return false;
        }
        const uint32_t length = length_base[symbol - 257] + extra;
        uint16_t d = 0;
        if (!decode_symbol(bits, distances, d) || d > 29 || !read_bits(bits, distance_extra[d], extra)) {
            return false;
        }
        const uint32_t distance = distance_base[d] + extra;
        const size_t size = out.bytes.size();
        if (distance > size || size + length > out.limit) {
            return false;
        }
        // Byte by byte, so that a distance shorter than the length repeats the pattern; the
        // capacity was reserved whole, so the source stays valid while the vector grows.
        for (uint32_t i = 0; i < length; ++i) {
            out.bytes.push_back(out.bytes[size - distance + i]);
        }
    }
}

}  // namespace

bool inflate_deflate(const uint8_t* data, uint64_t size, uint64_t expected_size, std::vector<uint8_t>& out)
{
    DeflateBits bits;
    bits.next = data;
    bits.end = data + size;
    out.clear();
    if (expected_size > kModFileMaxBytes) {
        return false;
    }
    if (expected_size != 0) {
        out.reserve(size_t(expected_size));
    }
    Output output{out, expected_size};
    DeflateHuffman literals;
    DeflateHuffman distances;
    for (;;) {
        uint32_t final_block = 0;
        uint32_t type = 0;
        if (!read_bits(bits, 1, final_block) || !read_bits(bits, 2, type)) {
            return false;
        }
        bool ok = false;
        if (type == 0) {
            ok = stored_block(bits, output);
        } else if (type == 1) {
            ok = fixed_tables(literals, distances) && huffman_block(bits, literals, distances, output);
        } else if (type == 2) {
            ok = dynamic_tables(bits, literals, distances) && huffman_block(bits, literals, distances, output);
        }
        if (!ok) {
            return false;
        }
        if (final_block) {
            return out.size() == expected_size;
        }
    }
}

}  // namespace KestravinV4
