#include "xlate/sj_text.h"

namespace xlate {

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
    if ((b & 0xF0) == 0xE0 && i + 2 < n) {
        *pos = i + 3;
        return uint32_t(b & 0x0F) << 12 | uint32_t(uint8_t(text[i + 1]) & 0x3F) << 6 | (uint8_t(text[i + 2]) & 0x3F);
    }
    *pos = i + 1;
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

}  // namespace xlate
