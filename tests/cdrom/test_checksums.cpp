/*
 * Checks the CRC-32 and SHA-256 code against known values, a bitwise CRC and the one-shot result
 * of the same data fed in pieces. Random data comes from fixed seeds, so a failure repeats
 * exactly. crc32_update() takes and returns the raw register, which the caller starts at all ones
 * and inverts at the end, while crc32_compute() does both itself. A SHA-256 context goes through
 * init, its updates and then final.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cdrom/crc32.h"
#include "cdrom/psx_sha256.h"

namespace {

std::string hex(const uint8_t* d, size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

std::string sha_hex(const std::string& msg)
{
    uint8_t out[32];
    psx_sha256_compute(msg.data(), msg.size(), out);
    return hex(out, 32);
}

// A bit-by-bit CRC-32, independent of the table code.
uint32_t reference_crc(const std::vector<uint8_t>& v)
{
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : v) {
        c ^= b;
        for (int k = 0; k < 8; ++k) {
            // 0 minus the low bit is all ones or all zeros, so the polynomial is mixed in only
            // when the bit shifted out is 1. 0xEDB88320 is the bit-reversed form that goes with
            // shifting right.
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        }
    }
    return ~c;
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        b = static_cast<uint8_t>(rng());
    }
    return v;
}

TEST(Crc32, StandardCheckValueAndEmpty)
{
    EXPECT_EQ(crc32_compute("123456789", 9), 0xCBF43926u);
    // With no bytes the register stays at 0xFFFFFFFF and the final inversion gives 0. A null
    // pointer is allowed with length 0.
    EXPECT_EQ(crc32_compute(nullptr, 0), 0u);
    // A length of 0 hands the register back as it was, without inverting it.
    EXPECT_EQ(crc32_update(0x12345678u, "abc", 0), 0x12345678u);
}

TEST(Crc32, MatchesBitwiseReferenceAtEveryLength)
{
    const auto data = random_bytes(300, 1);
    for (size_t n = 0; n <= data.size(); ++n) {
        std::vector<uint8_t> part(data.begin(), data.begin() + static_cast<long>(n));
        ASSERT_EQ(crc32_compute(part.data(), n), reference_crc(part)) << "length " << n;
    }
}

TEST(Crc32, ChainingAnySplitEqualsOneShot)
{
    const auto data = random_bytes(4099, 2);
    const uint32_t whole = crc32_compute(data.data(), data.size());
    std::mt19937 rng(3);
    for (int trial = 0; trial < 50; ++trial) {
        uint32_t c = 0xFFFFFFFFu;
        size_t off = 0;
        while (off < data.size()) {
            size_t piece = rng() % 20;  // includes 0 and pieces of 1..7 and non-multiples of 8
            piece = std::min(piece, data.size() - off);
            c = crc32_update(c, data.data() + off, piece);
            off += piece;
        }
        // The register stays uninverted between pieces, so the one inversion is done here, after
        // the last.
        ASSERT_EQ(~c, whole);
    }
}

TEST(Sha256, PublishedVectors)
{
    EXPECT_EQ(sha_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes are exactly 15625 blocks of 64, so the padding fills one more block of its
    // own.
    EXPECT_EQ(sha_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, PaddingBoundaries)
{
    // Digests of 'a' repeated n times, from an independent FIPS 180-4 implementation.
    const struct {
        // Padding needs one marker byte and an 8-byte length. 55 bytes still fit one 64-byte block
        // (55 + 1 + 8), 56 spill into a second, and 63 to 65 straddle the block size itself.
        size_t n;
        const char* digest;
    } cases[] = {
        {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha_hex(std::string(c.n, 'a')), c.digest) << "n=" << c.n;
    }
}

TEST(Sha256, StreamingInAnyPiecesEqualsOneShot)
{
    const auto data = random_bytes(1000, 4);
    uint8_t whole[32];
    psx_sha256_compute(data.data(), data.size(), whole);
    // Each row must add up to 1000, the size of the data; the check on off after the loop catches
    // one that does not.
    const std::vector<std::vector<size_t>> splits = {
        {0, 1, 0, 63, 64, 0, 872},   // empty pieces, a piece ending exactly on a block boundary
        {64, 64, 64, 808},
        {7, 13, 31, 55, 56, 838},
        {1000},
    };
    for (const auto& split : splits) {
        psx_sha256_ctx ctx;
        psx_sha256_init(&ctx);
        size_t off = 0;
        for (size_t piece : split) {
            psx_sha256_update(&ctx, data.data() + off, piece);
            off += piece;
        }
        ASSERT_EQ(off, data.size());
        uint8_t out[32];
        psx_sha256_final(&ctx, out);
        EXPECT_EQ(std::memcmp(out, whole, 32), 0);
    }
    std::mt19937 rng(5);
    for (int trial = 0; trial < 30; ++trial) {
        psx_sha256_ctx ctx;
        psx_sha256_init(&ctx);
        size_t off = 0;
        while (off < data.size()) {
            // Pieces run from 0 to 149 bytes, so one update may add nothing or span more than two
            // blocks.
            size_t piece = std::min<size_t>(rng() % 150, data.size() - off);
            psx_sha256_update(&ctx, data.data() + off, piece);
            off += piece;
        }
        uint8_t out[32];
        psx_sha256_final(&ctx, out);
        ASSERT_EQ(std::memcmp(out, whole, 32), 0);
    }
}

}  // namespace
