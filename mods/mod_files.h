// File primitives of the mod package code: whole-file reads with a size limit, the safety rule
// for names inside a package or archive, and the package code's own DEFLATE decoder with its
// canonical Huffman part (the archive installer expands entries with it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace KestravinV4 {

// How the mod code's operations fail: the reason goes to `error` when it is not null, and the
// result is false.
bool mod_fail(std::string* error, std::string message);

// Whole files read by the mod code (archives, payloads) are at most this large.
inline constexpr uint64_t kModFileMaxBytes = 268435456;

// Reads a regular file whole. Errors: "cannot open <path>", "archive is too large" (over the
// limit, or no size), "cannot read <path>".
bool read_file(const std::filesystem::path& path, std::vector<uint8_t>& bytes, std::string* error = nullptr);

// read_file for a file a package names: refused as "cannot open <path>" unless the file actually
// opened lies inside `folder` once every link is resolved, so a package cannot point us at an
// arbitrary file.
bool read_file_within(const std::filesystem::path& folder, const std::filesystem::path& path,
                      std::vector<uint8_t>& bytes, std::string* error = nullptr);
// Whether `path` is a regular file inside `folder`, under the same rule.
bool regular_file_within(const std::filesystem::path& folder, const std::filesystem::path& path);

// Whether a relative name ('/' or '\' separated) can be joined below a folder without leaving it.
bool safe_archive_name(const std::string& name);

// A safe archive name of one component: it can stand as one folder below another. Ids and
// versions become folder names of the package store, and a version's pre-release may otherwise
// hold any bytes ("1.0.0-/../x").
bool safe_folder_name(const std::string& name);

// A canonical Huffman decoding table.
struct DeflateHuffman {
    uint16_t count[16] = {};        // count[n]: symbols with an n-bit code (count[0]: no code)
    std::vector<uint16_t> symbol;   // coded symbols by code length, then by value
};

// DEFLATE input bits, least significant bit of each byte first; bits above bit_count are zero.
struct DeflateBits {
    const uint8_t* next = nullptr;
    const uint8_t* end = nullptr;
    uint64_t bit_buffer = 0;
    int32_t bit_count = 0;
};

// Builds the table of the code lengths (one per symbol, up to 15). Refuses a table without codes
// and an over-subscribed code; an incomplete code is accepted.
bool build_huffman(const std::vector<uint8_t>& lengths, DeflateHuffman& table);
// Decodes one symbol, taking exactly its code's bits from `bits`.
bool decode_symbol(DeflateBits& bits, const DeflateHuffman& table, uint16_t& symbol);

// Expands raw DEFLATE data (no zlib or gzip wrapper) into `out`. True only when the stream ends
// cleanly at exactly `expected_size` bytes; no write ever goes past that size, and sizes above
// kModFileMaxBytes are refused. On failure `out` holds a partial result to be discarded.
bool inflate_deflate(const uint8_t* data, uint64_t size, uint64_t expected_size, std::vector<uint8_t>& out);

}  // namespace KestravinV4
