/*
 * Tests inflate_deflate on raw DEFLATE data in two ways. DeflateWriter builds small streams bit by
 * bit, valid and malformed, and HandBuiltStreams runs them as a table of cases. The second test
 * compresses generated data with zlib at levels 0 to 9 and requires the same bytes back. Both rely
 * on the caller stating the exact output size: a stream that yields more or less than that must be
 * refused. Random data comes from fixed seeds, so a reported seed and level point to the same
 * generated input.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "mods/mod_files.h"

using namespace KestravinV4;

namespace {

// Writes DEFLATE streams bit by bit: fields least significant bit first, Huffman codes most
// significant bit first.
struct DeflateWriter {
    std::vector<uint8_t> bytes;
    int used = 0;
    // Bits that pad the last byte stay zero, because a new byte starts at zero and set bits are
    // ORed in.
    void field(uint32_t value, int length)
    {
        for (int i = 0; i < length; ++i) {
            if (used % 8 == 0) {
                bytes.push_back(0);
            }
            bytes.back() |= uint8_t(((value >> i) & 1) << (used % 8));
            ++used;
        }
    }
    // Huffman codes go in the opposite order to fields, so the code is sent through field one bit
    // at a time from the top.
    void code(uint32_t code, int length)
    {
        for (int i = length - 1; i >= 0; --i) {
            field((code >> i) & 1, 1);
        }
    }
    // Rounds the position up to a byte boundary, 3 to 8 for instance, and leaves 8 as it is. No
    // byte is added here; the next field does that when it finds the position at a multiple of 8.
    void align() { used = (used + 7) & ~7; }
    void header(bool final_block, uint32_t type)
    {
        field(final_block ? 1 : 0, 1);
        field(type, 2);
    }
    // The default mask gives the complement the format asks for: size 2 is followed by 0xFFFD.
    // Passing 0xFFFE gives 0xFFFC instead, wrong in a single bit. The size must fit in 16 bits, as
    // field would drop the rest.
    void stored(bool final_block, const std::string& data, uint32_t nlen_xor = 0xFFFF)
    {
        header(final_block, 0);
        align();
        field(uint32_t(data.size()), 16);
        field(uint32_t(data.size()) ^ nlen_xor, 16);
        for (const char c : data) {
            field(uint8_t(c), 8);
        }
    }
    // Fixed-code symbols.
    void literal(uint32_t s)
    {
        if (s < 144) {
            code(0x30 + s, 8);
        } else if (s < 256) {
            code(0x190 + s - 144, 9);
        } else if (s < 280) {
            code(s - 256, 7);
        } else {
            code(0xC0 + s - 280, 8);
        }
    }
    void distance(uint32_t d) { code(d, 5); }
    // A dynamic header whose code-length code gives all 19 symbols 5 bits (code = symbol), followed
    // by `lengths` as plain length symbols.
    void dynamic(bool final_block, size_t literal_count, size_t distance_count, const std::vector<uint8_t>& lengths)
    {
        header(final_block, 2);
        field(uint32_t(literal_count - 257), 5);
        field(uint32_t(distance_count - 1), 5);
        // The field holds the number of code-length entries minus 4, so 15 announces all 19.
        field(15, 4);
        for (int i = 0; i < 19; ++i) {
            field(5, 3);
        }
        for (const uint8_t n : lengths) {
            code(n, 5);
        }
    }
};

// Canonical codes of a set of lengths, as RFC 1951 3.2.2 assigns them.
std::vector<uint32_t> canonical_codes(const std::vector<uint8_t>& lengths)
{
    uint32_t count[16] = {};
    for (const uint8_t n : lengths) {
        ++count[n];
    }
    // Symbols of length 0 own no code; counting them would shift the first code of each later
    // length. With three 2-bit lengths and nothing else, the codes are 0, 1 and 2 in symbol order.
    count[0] = 0;
    uint32_t next[16] = {};
    uint32_t code = 0;
    for (int n = 1; n < 16; ++n) {
        code = (code + count[n - 1]) << 1;
        next[n] = code;
    }
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); ++s) {
        if (lengths[s] != 0) {
            codes[s] = next[lengths[s]]++;
        }
    }
    return codes;
}

std::string inflated(const std::vector<uint8_t>& stream, uint64_t expected, bool* ok)
{
    // Starts with two stray bytes, so a successful inflate that appended to the vector would show
    // up in the comparison.
    std::vector<uint8_t> out = {9, 9};
    *ok = inflate_deflate(stream.data(), stream.size(), expected, out);
    return std::string(out.begin(), out.end());
}

TEST(ModInflate, HandBuiltStreams)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        uint64_t expected;
        bool ok;
        std::string out;
    };
    std::vector<Case> cases;
    // Copies the writer's bytes at the call, so one stream can be added with several expected
    // sizes and w can then be reset and reused.
    const auto add = [&](const char* name, const DeflateWriter& w, uint64_t expected, bool ok, std::string out = "") {
        cases.push_back({name, w.bytes, expected, ok, std::move(out)});
    };
    DeflateWriter w;
    w.stored(true, "");
    add("empty final stored block", w, 0, true);
    add("empty stream, one byte expected", w, 1, false);
    w = {};
    w.stored(true, "ab");
    add("stored block one byte over", w, 1, false);
    add("stored block one byte short", w, 3, false);
    add("stored block exact", w, 2, true, "ab");
    w = {};
    w.stored(true, "ab", 0xFFFE);
    add("NLEN not the complement", w, 2, false);
    w = {};
    w.header(true, 3);
    add("block type 3", w, 0, false);

    w = {};
    w.header(true, 1);
    w.literal('x');
    // The match overlaps its own output: at distance 1 each copied byte is the one just written,
    // so one x grows to 1 + 258 = 259. A block copy that assumes separate ranges would go wrong
    // here.
    w.literal(285);   // length 258, no extra bits
    w.distance(0);    // distance 1
    w.literal(256);
    add("literal then a 258-byte match at distance 1", w, 259, true, std::string(259, 'x'));
    add("the same, one byte expected less", w, 258, false);
    add("the same, one byte expected more", w, 260, false);
    w = {};
    w.header(true, 1);
    w.literal('x');
    w.literal('y');
    w.literal('z');
    w.literal(256);
    add("fixed literals", w, 3, true, "xyz");
    add("fixed literal past the expected size", w, 2, false);
    w = {};
    w.header(true, 1);
    w.literal(257);
    w.distance(0);
    w.literal(256);
    add("a match before any output", w, 3, false);
    // These two have 5-bit codes in the fixed table but stand for no distance. The expected size 4
    // is the literal plus a 3-byte match, so a size mismatch cannot be what the row relies on.
    for (const uint32_t d : {30u, 31u}) {
        w = {};
        w.header(true, 1);
        w.literal('a');
        w.literal(257);
        w.distance(d);
        w.literal(256);
        add(d == 30 ? "fixed distance symbol 30" : "fixed distance symbol 31", w, 4, false);
    }
    for (const uint32_t s : {286u, 287u}) {
        w = {};
        w.header(true, 1);
        w.literal(s);
        w.literal(256);
        add(s == 286 ? "literal/length symbol 286" : "literal/length symbol 287", w, 0, false);
    }
    w = {};
    w.header(true, 1);
    // Header and literal take 11 bits, which leaves 5 padding bits in the second byte, too few for
    // the 7-bit end code.
    w.literal('a');
    add("input ends inside the final block", w, 1, false);

    w = {};
    w.stored(false, "ab");
    w.header(true, 1);
    w.literal('c');
    w.literal(257);
    // The match reaches back over the block boundary into the stored bytes, so earlier output must
    // stay available to later blocks.
    w.distance(2);   // distance 3, 3 bytes
    w.literal(256);
    add("stored then fixed", w, 6, true, "abcabc");
    w = {};
    w.header(false, 1);
    w.literal('a');
    w.literal(256);
    // The fixed block ends at bit 18 and the next header at bit 21, so the stored length starts at
    // bit 24.
    w.stored(true, "bc");   // the fixed block left part of a byte: the stored one starts at the next
    w.bytes.push_back(0xEE);   // after the final block: ignored
    add("fixed then stored, bytes after the end", w, 3, true, "abc");
    w = {};
    w.stored(false, "ab");
    add("no final block", w, 2, false);

    // Dynamic blocks: 257 literal/length lengths in which only 'a' (2 bits), 256 (2) and 257 (2)
    // have codes, then the distance lengths.
    std::vector<uint8_t> lit(257, 0);
    lit['a'] = 2;
    lit[256] = 2;
    lit.push_back(2);   // 257
    const std::vector<uint32_t> lit_codes = canonical_codes(lit);
    std::vector<uint8_t> literal_only = lit;
    // A block may declare no distance code as long as it has no match; the stream after this one
    // adds a match and must fail.
    literal_only.push_back(0);   // one distance length, zero
    w = {};
    w.dynamic(true, lit.size(), 1, literal_only);
    w.code(lit_codes['a'], 2);
    w.code(lit_codes['a'], 2);
    w.code(lit_codes[256], 2);
    add("dynamic block of literals with no distance code", w, 2, true, "aa");
    w = {};
    w.dynamic(true, lit.size(), 1, literal_only);
    w.code(lit_codes['a'], 2);
    w.code(lit_codes[257], 2);
    add("a match in a block with no distance code", w, 4, false);
    std::vector<uint8_t> with_distance = lit;
    // A single one-bit distance code leaves half the code space unused, yet has to be accepted.
    with_distance.push_back(1);
    w = {};
    w.dynamic(true, lit.size(), 1, with_distance);
    w.code(lit_codes['a'], 2);
    w.code(lit_codes[257], 2);
    w.code(0, 1);   // distance symbol 0: distance 1
    w.code(lit_codes[256], 2);
    add("dynamic block with a match", w, 4, true, "aaaa");
    w = {};
    w.dynamic(true, 257, 1, {});
    w.code(16, 5);   // a repeat with nothing to repeat
    add("first code-length symbol 16", w, 0, false);
    w = {};
    // 257 of the 258 announced lengths are written, so a repeat of 11 would run to 268 and must
    // not write past the end.
    w.dynamic(true, 257, 1, std::vector<uint8_t>(257, 0));
    w.code(18, 5);
    w.field(0, 7);   // 11 more zero lengths: one past the 258 announced
    add("repeat past the announced lengths", w, 0, false);
    // Three 2-bit codes use 3/4 of the code space and two 1-bit codes add a whole one: 1.75 in
    // total, more than a prefix code can have.
    std::vector<uint8_t> over = lit;
    over['b'] = 1;
    over['c'] = 1;
    over.push_back(0);
    w = {};
    w.dynamic(true, lit.size(), 1, over);
    add("over-subscribed literal code", w, 0, false);

    for (const Case& c : cases) {
        bool ok = false;
        const std::string out = inflated(c.stream, c.expected, &ok);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.name;
        }
    }
}

std::vector<uint8_t> zlib_raw(const std::vector<uint8_t>& data, int level, int strategy)
{
    z_stream z{};
    // Negative window bits ask zlib for raw DEFLATE with a 32 KiB window and no zlib header or
    // checksum, the form inflate_deflate is given in this file.
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    // deflateBound leaves room for the whole result, so one deflate call with Z_FINISH must reach
    // the end of the stream.
    std::vector<uint8_t> out(deflateBound(&z, uLong(data.size())) + 16);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Data with runs and repeats of several distances, so every block type and match form appears.
std::vector<uint8_t> sample_data(std::mt19937& rng, size_t size)
{
    std::vector<uint8_t> data;
    data.reserve(size);
    const int alphabet = 2 + int(rng() % 255);
    while (data.size() < size) {
        const uint32_t kind = rng() % 4;
        if (kind == 0 && !data.empty()) {
            // Distances run up to 40000, past the 32768 that DEFLATE can express, and lengths up
            // to 302, past its 258-byte match limit, so some repeats must be split or coded
            // another way.
            const size_t distance = 1 + rng() % std::min<size_t>(data.size(), 40000);
            const size_t length = 3 + rng() % 300;
            // Copies byte by byte, so a length above the distance repeats bytes added in this same
            // loop.
            for (size_t i = 0; i < length && data.size() < size; ++i) {
                data.push_back(data[data.size() - distance]);
            }
        } else if (kind == 1) {
            // Skewed bytes: rare ones get codes longer than any first-level lookup.
            std::geometric_distribution<int> skew(0.45);
            for (int i = 0; i < 64 && data.size() < size; ++i) {
                data.push_back(uint8_t(std::min(skew(rng), 255)));
            }
        } else {
            const size_t length = 1 + rng() % 64;
            for (size_t i = 0; i < length && data.size() < size; ++i) {
                data.push_back(uint8_t(rng() % uint32_t(alphabet)));
            }
        }
    }
    return data;
}

TEST(ModInflate, MatchesZlibAtEveryLevel)
{
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        const size_t size = seed % 8 == 0 ? 0 : rng() % (seed % 3 == 0 ? 300000 : 5000);
        const std::vector<uint8_t> data = sample_data(rng, size);
        for (int level = 0; level <= 9; ++level) {
            // The test for 5 comes first, so seed 35 uses Z_FIXED although it is also a multiple
            // of 7.
            const int strategy = seed % 5 == 0 ? Z_FIXED : seed % 7 == 0 ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
            const std::vector<uint8_t> packed = zlib_raw(data, level, strategy);
            std::vector<uint8_t> out;
            ASSERT_TRUE(inflate_deflate(packed.data(), packed.size(), data.size(), out))
                << "seed " << seed << " level " << level;
            ASSERT_TRUE(out == data) << "seed " << seed << " level " << level;
            EXPECT_FALSE(inflate_deflate(packed.data(), packed.size(), data.size() + 1, out)) << "seed " << seed;
            // For empty data, size() - 1 would wrap round to a huge number, and no shorter output
            // exists to ask for.
            if (!data.empty()) {
                EXPECT_FALSE(inflate_deflate(packed.data(), packed.size(), data.size() - 1, out)) << "seed " << seed;
                EXPECT_FALSE(inflate_deflate(packed.data(), packed.size() / 2, data.size(), out)) << "seed " << seed;
            }
        }
    }
}

}  // namespace
