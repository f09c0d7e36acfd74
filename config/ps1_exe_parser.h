// PS-X EXE files: the 2048-byte header and the code image that follows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Kestravin {

// The header exactly as it lies in the file (little-endian words at their offsets).
struct PS1ExeHeader {
    char magic[8];           // "PS-X EXE"
    uint8_t zero_fill[8];
    uint32_t pc0;            // 0x010 initial PC
    uint32_t gp0;            // 0x014 initial GP
    uint32_t t_addr;         // 0x018 load address of the code
    uint32_t t_size;         // 0x01C bytes of code after the header
    uint32_t d_addr;         // 0x020
    uint32_t d_size;         // 0x024
    uint32_t b_addr;         // 0x028 BSS start
    uint32_t b_size;         // 0x02C BSS size, 0 for none
    uint32_t s_addr;         // 0x030 initial stack base
    uint32_t s_size;         // 0x034 offset added to the stack base
    uint32_t reserved[5];    // 0x038; the first word is the stack word that game.toml may use
    uint8_t rest[0x800 - 0x4C];
};
static_assert(sizeof(PS1ExeHeader) == 2048, "the header is 2048 bytes");
static_assert(offsetof(PS1ExeHeader, pc0) == 0x10 && offsetof(PS1ExeHeader, t_addr) == 0x18 &&
              offsetof(PS1ExeHeader, b_addr) == 0x28 && offsetof(PS1ExeHeader, reserved) == 0x38 &&
              offsetof(PS1ExeHeader, rest) == 0x4C,
              "header fields sit at their file offsets");

struct PS1Executable {
    PS1ExeHeader header;
    std::vector<uint8_t> payload;   // the t_size bytes after the header

    // Header and payload together; on refusal `message` holds why. A warning may be left in
    // `message` when the executable is accepted.
    bool validate(std::string& message) const;
};

class PS1ExeParser {
public:
    static constexpr size_t kHeaderSize = 2048;
    static constexpr size_t kMinimumSize = kHeaderSize + 4;
    static constexpr uint32_t kMaxCodeSize = 0x200000;

    static std::optional<PS1Executable> parse_file(const std::filesystem::path& path, std::string& message);
    static std::optional<PS1Executable> parse_buffer(const std::vector<uint8_t>& bytes, std::string& message);
    static std::optional<PS1Executable> parse_buffer(const uint8_t* bytes, size_t size, std::string& message);
    static bool validate_header(const PS1ExeHeader& header, std::string& message);
};

// Narrows the executable's code size to a text size found by static analysis.
bool apply_static_analysis_bound(PS1Executable& executable, uint32_t text_size, std::string& message);

}  // namespace Kestravin
