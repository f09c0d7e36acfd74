/*
 * Converts translated UTF-8 text into the game's character codes, and reads the game's own strings
 * out of guest RAM. For output, sj_transcode steps through the text with utf8_next, maps each code
 * point with sj_code and appends the bytes in the configured order. For input, sj_read_record
 * copies one bounded string and sj_capture_worthy judges raw bytes by their character mix; both
 * recognise a double-byte character by its lead and trail ranges.
 */
#include "xlate/sj_text.h"

#include "runtime/core/memory.h"
#include "xlate/xlate_state.h"

namespace xlate {

// Needs *pos below text.size(). Each path moves on by at least one byte, so a caller's loop ends.
uint32_t utf8_next(const std::string& text, size_t* pos)
{
    const size_t n = text.size();
    const size_t i = *pos;
    const uint8_t b = uint8_t(text[i]);
    if (b < 0x80) {
        *pos = i + 1;
        return b;
    }
    if ((b & 0xE0) == 0xC0 && i + 1 < n) {
        *pos = i + 2;
        return uint32_t(b & 0x1F) << 6 | (uint8_t(text[i + 1]) & 0x3F);
    }
    // E3 81 82 gives 0x3000 | 0x40 | 0x02 = 0x3042.
    if ((b & 0xF0) == 0xE0 && i + 2 < n) {
        *pos = i + 3;
        return uint32_t(b & 0x0F) << 12 | uint32_t(uint8_t(text[i + 1]) & 0x3F) << 6 | (uint8_t(text[i + 2]) & 0x3F);
    }
    *pos = i + 1;
    // A four-byte character therefore comes back as four invalid ones, which sj_code turns into
    // four spaces.
    return UTF8_INVALID;
}

namespace {

// Codes of the ASCII punctuation from '!' (0x21) to '/' (0x2F), ':' (0x3A) to '@' (0x40) and
// '[' (0x5B) to '_' (0x5F); the full-width space where the game's font has no counterpart.
constexpr uint16_t PUNCT_21[] = {0x8149, 0x8168, 0x8140, 0x8190, 0x8193, 0x8195, 0x8166, 0x8169,
                                 0x816A, 0x8196, 0x817B, 0x8143, 0x817C, 0x8144, 0x815E};
constexpr uint16_t PUNCT_3A[] = {0x8146, 0x8147, 0x8183, 0x8181, 0x8184, 0x8148, 0x8197};
constexpr uint16_t PUNCT_5B[] = {0x816D, 0x8140, 0x816E, 0x8140, 0x8151};

}  // namespace

uint16_t sj_code(uint32_t cp)
{
    if (cp == 0x0A || cp == 0x0C || cp == 0x0D) {
        return uint16_t(cp);
    }
    // Must come before the ASCII ranges: 0xFF21 becomes 0x41 and then 0x8260.
    if (cp >= 0xFF01 && cp <= 0xFF5E) {
        cp -= 0xFF01 - 0x21;  // full-width forms fold onto ASCII
    }
    if (cp >= 'A' && cp <= 'Z') {
        return uint16_t(0x8260 + (cp - 'A'));
    }
    if (cp >= 'a' && cp <= 'z') {
        return uint16_t(0x8281 + (cp - 'a'));
    }
    if (cp >= '0' && cp <= '9') {
        return uint16_t(0x824F + (cp - '0'));
    }
    if (cp >= 0x21 && cp <= 0x2F) {
        return PUNCT_21[cp - 0x21];
    }
    if (cp >= 0x3A && cp <= 0x40) {
        return PUNCT_3A[cp - 0x3A];
    }
    if (cp >= 0x5B && cp <= 0x5F) {
        return PUNCT_5B[cp - 0x5B];
    }
    return SJ_SPACE;
}

std::string sj_transcode(const std::string& text)
{
    const bool le = switch_little_endian();
    std::string out;
    // A one-byte character grows to two bytes at most, so twice the input is enough.
    out.reserve(text.size() * 2);
    for (size_t pos = 0; pos < text.size();) {
        const uint16_t code = sj_code(utf8_next(text, &pos));
        if (code < 0x100) {
            out.push_back(char(code));
            continue;
        }
        const char hi = char(code >> 8);
        const char lo = char(code & 0xFF);
        out.push_back(le ? lo : hi);
        out.push_back(le ? hi : lo);
    }
    return out;
}

namespace {

// Accepts the low 8 MB of each segment, so 0x80010000 passes and 0xBFC00000 does not. The 64-bit
// address keeps a read past 0xFFFFFFFF from wrapping to 0.
bool in_ram(uint64_t a)
{
    return a <= 0xFFFFFFFFull && (a & 0x1F800000) == 0;
}

}  // namespace

bool sj_read_record(const uint8_t* ram, uint32_t addr, uint8_t* out, size_t* out_len, int* term)
{
    auto byte_at = [ram](uint64_t a) { return ram[a & (PSX_RAM_BYTES - 1)]; };
    size_t i = 0;
    unsigned chars = 0;
    unsigned doubles = 0;
    int kind = TERM_NUL;
    for (;;) {
        const uint64_t a = uint64_t(addr) + i;
        // Running out of RAM ends the text as a zero byte would, with kind TERM_NUL.
        if (!in_ram(a)) {
            break;
        }
        const uint8_t b = byte_at(a);
        if (b == 0x00) {
            break;
        }
        const bool next_in_ram = in_ram(a + 1);
        const uint8_t next = next_in_ram ? byte_at(a + 1) : 0;
        if (b == 0xFF && next_in_ram && next == 0xFF) {
            kind = TERM_FFFF;
            break;
        }
        // A lead byte without a valid trail is copied as a single byte and not counted as a
        // character.
        const bool pair = sj_lead(b) && next_in_ram && sj_trail(next);
        // Tested before the copy, so a pair at the limit never writes past `out`.
        if (i + (pair ? 2 : 1) > SJ_RECORD_MAX - 1) {
            return false;
        }
        out[i++] = b;
        if (pair) {
            out[i++] = next;
            ++chars;
            ++doubles;
        } else if ((b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xDF)) {
            ++chars;
        }
    }
    // On false, `out` may already hold bytes, but the length and terminator are not set.
    if (doubles < 2 && chars < 3) {
        return false;
    }
    *out_len = i;
    *term = kind;
    return true;
}

bool sj_capture_worthy(const uint8_t* bytes, size_t len)
{
    if (len < 4) {
        return false;
    }
    size_t pairs = 0;
    size_t common = 0;
    size_t letters = 0;
    for (size_t i = 0; i + 1 < len;) {
        const uint8_t lead = bytes[i];
        const uint8_t trail = bytes[i + 1];
        if (!sj_lead(lead) || !sj_trail(trail)) {
            ++i;
            continue;
        }
        ++pairs;
        if ((lead >= 0x81 && lead <= 0x83) || (lead >= 0x88 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xEA)) {
            ++common;
        }
        if (lead == 0x83 || (lead == 0x82 && trail >= 0x4F)) {
            ++letters;
        }
        i += 2;
    }
    // At least four fifths of the pairs must be common, and common pairs must fill half the bytes:
    // with 10 bytes in 5 pairs, 4 common ones pass (20 >= 20, 16 >= 10).
    return letters >= 2 && pairs >= 1 && 5 * common >= 4 * pairs && 4 * common >= len;
}

}  // namespace xlate
