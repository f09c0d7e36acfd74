#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <memory>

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
[[gnu::always_inline]] inline bool read_bits(DeflateBits& bits, int n, uint32_t& value)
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

// The output, allocated once at the expected size and written only below it.
struct Output {
    uint8_t* base;
    size_t size;
    size_t limit;
};

static_assert(std::endian::native == std::endian::little, "input words are loaded in stream order");

// Tops the bit buffer up with whole bytes, as far as the input goes. Bytes taken ahead of need are
// given back before a stored block, so the stream is read exactly as if fetched one by one.
[[gnu::always_inline]] inline void refill(DeflateBits& bits)
{
    if (bits.bit_count > 56) {
        return;
    }
    if (bits.end - bits.next >= 8) {
        uint64_t word = 0;
        std::memcpy(&word, bits.next, 8);   // the host is little-endian, as the stream's bit order
        const int take = (63 - bits.bit_count) / 8;
        bits.bit_buffer |= (word & (~uint64_t(0) >> (64 - 8 * take))) << bits.bit_count;
        bits.bit_count += 8 * take;
        bits.next += take;
        return;
    }
    while (bits.bit_count <= 56 && bits.next != bits.end) {
        bits.bit_buffer |= uint64_t(*bits.next++) << bits.bit_count;
        bits.bit_count += 8;
    }
}

// A first-level lookup over the next kFastBits input bits: the symbol and its code length, or
// length 0 where the code is longer (or is none), which the canonical decoder then settles.
constexpr int kFastBits = 10;

struct FastCode {
    uint16_t symbol = 0;
    uint8_t length = 0;
};

struct FastHuffman {
    DeflateHuffman canonical;
    FastCode fast[1u << kFastBits];
};

bool build_fast(const std::vector<uint8_t>& lengths, FastHuffman& table)
{
    std::fill(std::begin(table.fast), std::end(table.fast), FastCode{});
    if (!build_huffman(lengths, table.canonical)) {
        return false;
    }
    uint32_t next_code[16] = {};
    uint32_t code = 0;
    for (int n = 1; n < 16; ++n) {
        code = (code + (n > 1 ? table.canonical.count[n - 1] : 0)) << 1;
        next_code[n] = code;
    }
    for (size_t s = 0; s < lengths.size(); ++s) {
        const int n = lengths[s];
        if (n == 0) {
            continue;
        }
        const uint32_t c = next_code[n]++;
        if (n > kFastBits) {
            continue;
        }
        uint32_t reversed = 0;   // codes arrive most significant bit first
        for (int i = 0; i < n; ++i) {
            reversed |= ((c >> i) & 1) << (n - 1 - i);
        }
        for (uint32_t fill = reversed; fill < (1u << kFastBits); fill += 1u << n) {
            table.fast[fill] = FastCode{uint16_t(s), uint8_t(n)};
        }
    }
    return true;
}

[[gnu::always_inline]] inline bool decode_fast(DeflateBits& bits, const FastHuffman& table, uint16_t& symbol)
{
    if (bits.bit_count < 15) {
        refill(bits);
    }
    const FastCode f = table.fast[bits.bit_buffer & ((1u << kFastBits) - 1)];
    if (f.length != 0 && f.length <= bits.bit_count) {
        bits.bit_buffer >>= f.length;
        bits.bit_count -= f.length;
        symbol = f.symbol;
        return true;
    }
    return decode_symbol(bits, table.canonical, symbol);
}

bool stored_block(DeflateBits& bits, Output& out)
{
    // The rest of the current byte is dropped; whole bytes read ahead go back to the input.
    bits.next -= bits.bit_count / 8;
    bits.bit_buffer = 0;
    bits.bit_count = 0;
    uint32_t len = 0;
    uint32_t nlen = 0;
    if (!read_bits(bits, 16, len) || !read_bits(bits, 16, nlen) || (len ^ 0xFFFFu) != nlen) {
        return false;
    }
    if (out.size + len > out.limit || uint64_t(bits.end - bits.next) < len) {
        return false;
    }
    if (len != 0) {
        std::memcpy(out.base + out.size, bits.next, len);
    }
    out.size += len;
    bits.next += len;
    return true;
}

bool fixed_tables(FastHuffman& literals, FastHuffman& distances)
{
    std::vector<uint8_t> lengths(288, 8);
    std::fill(lengths.begin() + 144, lengths.begin() + 256, uint8_t(9));
    std::fill(lengths.begin() + 256, lengths.begin() + 280, uint8_t(7));
    return build_fast(lengths, literals) && build_fast(std::vector<uint8_t>(32, 5), distances);
}

bool dynamic_tables(DeflateBits& bits, FastHuffman& literals, FastHuffman& distances)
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
    if (!build_fast(std::vector<uint8_t>(lengths.begin(), lengths.begin() + ptrdiff_t(literal_count)), literals)) {
        return false;
    }
    const std::vector<uint8_t> distance_lengths(lengths.begin() + ptrdiff_t(literal_count), lengths.end());
    // A block of literals only may send no distance code at all (RFC 1951 3.2.7); any match in it
    // is then refused, as it has no distance to decode.
    if (std::all_of(distance_lengths.begin(), distance_lengths.end(), [](uint8_t n) { return n == 0; })) {
        distances.canonical = DeflateHuffman{};
        std::fill(std::begin(distances.fast), std::end(distances.fast), FastCode{});
        return true;
    }
    return build_fast(distance_lengths, distances);
}

bool huffman_block(DeflateBits& bits, const FastHuffman& literals, const FastHuffman& distances, Output& out)
{
    for (;;) {
        uint16_t symbol = 0;
        if (bits.bit_count < 48) {
            refill(bits);   // enough for a length, a distance and their extra bits
        }
        if (!decode_fast(bits, literals, symbol)) {
            return false;
        }
        if (symbol < 256) {
            if (out.size >= out.limit) {
                return false;
            }
            out.base[out.size++] = uint8_t(symbol);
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
        const size_t length = length_base[symbol - 257] + extra;
        uint16_t d = 0;
        if (!decode_fast(bits, distances, d) || d > 29 || !read_bits(bits, distance_extra[d], extra)) {
            return false;
        }
        const size_t distance = distance_base[d] + extra;
        if (distance > out.size || out.size + length > out.limit) {
            return false;
        }
        uint8_t* to = out.base + out.size;
        const uint8_t* from = to - distance;
        if (distance >= 8 && out.size + length + 8 <= out.limit) {
            // Whole words, the last one running up to 7 bytes past the match, inside the output,
            // where the next symbols overwrite them; a word never reads what it writes.
            for (size_t i = 0; i < length; i += 8) {
                uint64_t word;
                std::memcpy(&word, from + i, 8);
                std::memcpy(to + i, &word, 8);
            }
        } else {
            // Byte by byte, so that a distance shorter than the length repeats the pattern.
            for (size_t i = 0; i < length; ++i) {
                to[i] = from[i];
            }
        }
        out.size += length;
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
    // The one allocation; the vector is cut back to what was written on every way out.
    out.resize(size_t(expected_size));
    Output output{out.data(), 0, size_t(expected_size)};
    const auto finish = [&](bool ok) {
        out.resize(output.size);
        return ok;
    };
    // Both tables live on the heap: their lookups are too large for the stack of every caller.
    const std::unique_ptr<FastHuffman[]> tables(new FastHuffman[2]);
    FastHuffman& literals = tables[0];
    FastHuffman& distances = tables[1];
    for (;;) {
        uint32_t final_block = 0;
        uint32_t type = 0;
        if (!read_bits(bits, 1, final_block) || !read_bits(bits, 2, type)) {
            return finish(false);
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
            return finish(false);
        }
        if (final_block) {
            return finish(output.size == expected_size);
        }
    }
}

}  // namespace KestravinV4
