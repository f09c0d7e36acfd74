/*
 * Turns a PS-X EXE image, from a file or from memory, into a checked header and payload, and can
 * afterwards narrow the code to a text size supplied by the caller. Files are read into a buffer
 * and take the same path as memory: the header is copied out, its addresses promoted, its fields
 * and the total size checked, and only then is the payload copied and the pair checked together
 * with its BSS. Promotion must come before validation, because the range checks accept KSEG0
 * addresses alone. The return value is the only sign of success: an accepted image may leave a
 * warning in the message, or leave the message as the caller passed it.
 */
#include "config/ps1_exe_parser.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace Kestravin {

static_assert(std::endian::native == std::endian::little, "headers are copied as little-endian words");

namespace {

// Exclusive end of the 2 MiB of RAM seen through KSEG0: 0x80000000 + 0x200000.
constexpr uint32_t kRamEnd = 0x80200000u;

bool in_kseg0(uint32_t a) { return a >= 0x80000000u && a <= 0x9FFFFFFFu; }

// Physical RAM addresses written without a segment become their cached KSEG0 view.
uint32_t promote(uint32_t w) { return (w >= 1 && w <= 0x1FFFFFu) ? (w | 0x80000000u) : w; }

// Zero stays zero, so an unset field is not mistaken for an address: 0x00010000 becomes
// 0x80010000, while 0 is kept. The code and BSS sizes are left alone, since they are byte counts.
void promote_header(PS1ExeHeader& h)
{
    h.pc0 = promote(h.pc0);
    h.gp0 = promote(h.gp0);
    h.t_addr = promote(h.t_addr);
    h.b_addr = promote(h.b_addr);
    h.s_addr = promote(h.s_addr);
    h.s_size = promote(h.s_size);
    h.reserved[0] = promote(h.reserved[0]);
}

// Buffer steps shared by whole buffers and by oversized files, of which only the header is read.
std::optional<PS1ExeHeader> header_for_image(const uint8_t* first, size_t total_size, std::string& message)
{
    PS1ExeHeader h;
    std::memcpy(&h, first, sizeof h);
    promote_header(h);
    if (!PS1ExeParser::validate_header(h, message)) {
        return std::nullopt;
    }
    const uint64_t expected = uint64_t(PS1ExeParser::kHeaderSize) + h.t_size;
    // The match is exact, so trailing bytes are refused just as a truncated image is.
    if (total_size != expected) {
        message = fmt::format("File size mismatch: header specifies {} bytes total (2048 + {}), got {}",
                              expected, h.t_size, total_size);
        return std::nullopt;
    }
    return h;
}

}  // namespace

bool PS1ExeParser::validate_header(const PS1ExeHeader& h, std::string& message)
{
    if (std::memcmp(h.magic, "PS-X EXE", 8) != 0) {
        // The magic field has no terminator, so the length is bounded to its 8 bytes.
        message = fmt::format("Invalid magic identifier. Expected 'PS-X EXE', got '{}'",
                              std::string(h.magic, strnlen(h.magic, 8)));
        return false;
    }
    if (!in_kseg0(h.t_addr)) {
        message = fmt::format("Invalid load address 0x{:08X}. Must be in KSEG0 (0x80000000-0x9FFFFFFF)", h.t_addr);
        return false;
    }
    if (h.t_size == 0) {
        message = "Invalid file size: 0 bytes";
        return false;
    }
    if (h.t_size > kMaxCodeSize) {
        message = fmt::format("Suspicious file size: {} bytes (> 2MB). PS1 only has 2MB RAM", h.t_size);
        return false;
    }
    const uint64_t end = uint64_t(h.t_addr) + h.t_size;
    // An image may end exactly at the top of RAM: 0x801FF000 with 0x1000 bytes gives 0x80200000
    // and passes, one byte more is refused.
    if (end > kRamEnd) {
        message = fmt::format("Load region overflows RAM: 0x{:08X}-0x{:08X} (beyond 0x80200000)", h.t_addr, end);
        return false;
    }
    if (!in_kseg0(h.pc0)) {
        message = fmt::format("Invalid entry point 0x{:08X}. Must be in KSEG0", h.pc0);
        return false;
    }
    // `end` is exclusive: code at 0x80010000 of 0x800 bytes does not contain 0x80010800. Such an
    // entry point still passes here, with a warning only.
    if (h.pc0 < h.t_addr || h.pc0 >= end) {
        message = fmt::format("Warning: Entry point 0x{:08X} is outside loaded range [0x{:08X}, 0x{:08X}). "
                              "This may indicate overlay-based loading.",
                              h.pc0, h.t_addr, end);
    }
    return true;
}

// Expects addresses already promoted, since it repeats the header checks but changes nothing. The
// header's warning is held in `verdict` and handed over only once the other checks have passed.
bool PS1Executable::validate(std::string& message) const
{
    std::string verdict;
    if (!PS1ExeParser::validate_header(header, verdict)) {
        message = verdict;
        return false;
    }
    if (payload.size() != header.t_size) {
        message = fmt::format("Code data size mismatch: header specifies {} bytes, got {}", header.t_size,
                              payload.size());
        return false;
    }
    const uint64_t code_lo = header.t_addr;
    const uint64_t code_hi = code_lo + header.t_size;
    const uint64_t bss_lo = header.b_addr;
    const uint64_t bss_hi = bss_lo + header.b_size;
    // A BSS that starts at or after the end of the code needs no further check, nor does an empty
    // one, whatever its address.
    if (header.b_size != 0 && bss_lo < code_hi) {
        if (bss_lo < code_lo) {
            message = fmt::format("BSS section [0x{:08X}, 0x{:08X}) begins before code [0x{:08X}, 0x{:08X})",
                                  bss_lo, bss_hi, code_lo, code_hi);
            return false;
        }
        // The address difference is the payload index: BSS at 0x80010800 over code at 0x80010000
        // starts at index 0x800. The branch above has ruled out a negative difference.
        for (size_t i = size_t(bss_lo - code_lo); i < payload.size(); ++i) {
            if (payload[i] != 0) {
                message = fmt::format("BSS section [0x{:08X}, 0x{:08X}) overlaps non-zero code/data "
                                      "[0x{:08X}, 0x{:08X})",
                                      bss_lo, bss_hi, code_lo, code_hi);
                return false;
            }
        }
    }
    if (!verdict.empty()) {
        message = verdict;
    }
    return true;
}

std::optional<PS1Executable> PS1ExeParser::parse_buffer(const uint8_t* bytes, size_t size, std::string& message)
{
    // The minimum is the header plus one 4-byte word, so the header copy that follows cannot read
    // past the buffer.
    if (size < kMinimumSize) {
        message = fmt::format("Buffer too small: {} bytes (minimum 2052 bytes)", size);
        return std::nullopt;
    }
    std::string verdict;
    std::optional<PS1ExeHeader> h = header_for_image(bytes, size, verdict);
    if (!h) {
        message = verdict;
        return std::nullopt;
    }
    PS1Executable exe;
    exe.header = *h;
    // The size check has already tied `size` to the header, so this copies exactly t_size bytes.
    exe.payload.assign(bytes + kHeaderSize, bytes + size);
    if (!exe.validate(verdict)) {
        message = verdict;
        return std::nullopt;
    }
    if (!verdict.empty()) {
        message = verdict;
    }
    return exe;
}

std::optional<PS1Executable> PS1ExeParser::parse_buffer(const std::vector<uint8_t>& bytes, std::string& message)
{
    return parse_buffer(bytes.data(), bytes.size(), message);
}

std::optional<PS1Executable> PS1ExeParser::parse_file(const std::filesystem::path& path, std::string& message)
{
    // Only regular files: a FIFO or device named by a configuration would block or never end.
    std::error_code ec;
    const bool regular = std::filesystem::is_regular_file(path, ec);
    std::ifstream in;
    if (regular) {
        in.open(path, std::ios::binary);
    }
    if (!regular || !in) {
        // A mistyped path is the usual case: say so rather than leave it to be guessed.
        const bool missing = !regular && !std::filesystem::exists(std::filesystem::symlink_status(path, ec));
        // The link itself is examined, not its target, so a dangling symlink counts as existing
        // and is reported as a failure to open, as a directory is.
        message = (missing ? "File does not exist: " : "Failed to open file: ") + path.string();
        return std::nullopt;
    }
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        message = "Failed to read file";
        return std::nullopt;
    }
    if (size < kMinimumSize) {
        message = fmt::format("File too small: {} bytes (minimum 2052 bytes)", size);
        return std::nullopt;
    }
    // Larger than any loadable image: the header alone decides the verdict, so the rest is not read.
    const uintmax_t largest = kHeaderSize + uintmax_t(kMaxCodeSize);
    std::vector<uint8_t> bytes(size_t(size > largest ? kHeaderSize : size));
    // A read that comes up short, for instance because the file shrank after its size was taken,
    // sets the stream's fail state and is refused here.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()))) {
        message = "Failed to read file";
        return std::nullopt;
    }
    // Validation caps t_size at 2 MiB, so no valid header can account for a file this long. The
    // call serves to pick the message: a header fault if there is one, otherwise the size
    // mismatch.
    if (size > largest) {
        std::string verdict;
        if (!header_for_image(bytes.data(), size_t(size), verdict)) {
            message = verdict;
        }
        return std::nullopt;
    }
    return parse_buffer(bytes, message);
}

// Relies on a promoted header for its RAM check. Each refusal comes before the first change, so a
// failed call leaves the executable as it was.
bool apply_static_analysis_bound(PS1Executable& exe, uint32_t text_size, std::string& message)
{
    PS1ExeHeader& h = exe.header;
    if (text_size == 0) {
        message = "game.text_size must be nonzero";
        return false;
    }
    if (text_size % 4 != 0) {
        message = fmt::format("game.text_size 0x{:X} is not instruction-aligned", text_size);
        return false;
    }
    if (uint64_t(h.t_addr) + text_size > kRamEnd) {
        message = fmt::format("game.text_size 0x{:X} extends past PS1 RAM", text_size);
        return false;
    }
    // The smaller of the two sizes is used, so the entry point must lie in code that is really
    // present, not in padding past the payload. An entry outside the loaded range, only a warning
    // when parsing, is refused here.
    const uint64_t covered_end = uint64_t(h.t_addr) + std::min(text_size, h.t_size);
    if (h.pc0 < h.t_addr || h.pc0 >= covered_end) {
        message = fmt::format("game.text_size 0x{:X} excludes entry_pc 0x{:08X}", text_size, h.pc0);
        return false;
    }
    if (text_size > h.t_size) {
        // Rounds up to the next 4 KiB: a t_size of 0x1800 gives 0x27FF before masking and 0x2000
        // after, the only larger text size accepted.
        const uint64_t page_rounded = (uint64_t(h.t_size) + 0xFFF) & ~uint64_t(0xFFF);
        if (text_size != page_rounded) {
            message = fmt::format("game.text_size 0x{:X} exceeds PS-X EXE size 0x{:X} and is not its canonical "
                                  "page-rounded reservation",
                                  text_size, h.t_size);
            return false;
        }
        // Header and payload keep their real size; the reservation adds no bytes.
        return true;
    }
    // Tested before page alignment, so an image whose size is not a multiple of 4 KiB can still be
    // named in full.
    if (text_size == h.t_size) {
        return true;
    }
    if (text_size % 4096 != 0) {
        message = fmt::format("truncated game.text_size 0x{:X} must be 4 KiB page-aligned", text_size);
        return false;
    }
    // With the payload known to hold t_size bytes, the resize below can only cut, never pad with
    // zeros.
    if (exe.payload.size() != h.t_size) {
        message = fmt::format("cannot apply analysis bound: EXE payload is {} bytes, header is {}",
                              exe.payload.size(), h.t_size);
        return false;
    }
    // Both sizes change together, because validate() refuses an executable whose payload length
    // differs from t_size.
    h.t_size = text_size;
    exe.payload.resize(text_size);
    return true;
}

}  // namespace Kestravin
