// Hand-laid CHD files for the tests: version 5 with chosen metadata, hunk size and map form, so
// layouts and damage that chdman never writes can be tried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace chd_test {

enum class MapForm {
    Uncompressed,   // 32-bit hunk indices; no codec
    Stored,         // compressed map (cdzs declared), every hunk stored as it is (repeats as self references)
    Zstd,           // compressed map, hunks compressed with cdzs (repeats as self references)
};

struct ChdSpec {
    uint32_t hunk_bytes = 8 * 2448;
    uint32_t unit_bytes = 2448;
    std::vector<uint8_t> data;       // the logical bytes; the last hunk is padded with zeros
    std::vector<std::pair<uint32_t, std::string>> metadata;   // tag and text (stored with a NUL)
    MapForm map = MapForm::Uncompressed;
    bool needs_parent = false;
    // Compressed maps only: hunks written as a reference to another hunk whatever they hold, and
    // hunks written as a bare type code (parent and unknown types), with the map's CRC to match.
    std::map<uint32_t, uint64_t> self_references;
    std::map<uint32_t, uint8_t> bare_types;
};

// Where the parts of a built file lie, for tests that damage one of them.
struct ChdLayout {
    uint64_t metadata_offset = 0;
    uint64_t data_offset = 0;    // first hunk
    uint64_t map_offset = 0;
    uint32_t hunks = 0;
};

std::vector<uint8_t> build_chd(const ChdSpec& spec, ChdLayout* layout = nullptr);

// One CD frame (2448 bytes) of `lba`: a Mode 2 Form 1 sector with valid parity whose user data
// names the frame, and 96 bytes of subcode that do too.
std::vector<uint8_t> data_frame(uint32_t lba, uint32_t frame);

// `count` such frames, frame i made for LBA i.
std::vector<uint8_t> data_frames(uint32_t count);

// Writes the low `bytes` bytes of `v` big-endian at `at`.
void put_be(std::vector<uint8_t>& out, size_t at, uint64_t v, int bytes);

// "TRACK:n TYPE:t SUBTYPE:NONE FRAMES:f PREGAP:p PGTYPE:g PGSUB:NONE POSTGAP:0"
std::string cht2(int track, const std::string& type, int frames, int pregap = 0, const std::string& pgtype = "MODE1");

constexpr uint32_t kCHT2 = 0x43485432;
constexpr uint32_t kCHTR = 0x43485452;

} // namespace chd_test
