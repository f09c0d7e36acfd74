// The game's character codes: translations are written as UTF-8 and become the game's 2-byte
// Shift-JIS codes (full-width letters, digits and punctuation; everything else the full-width
// space).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xlate {

inline constexpr uint16_t SJ_SPACE = 0x8140;  // the full-width space
inline constexpr uint32_t UTF8_INVALID = 0x3000;  // what a byte that starts no character decodes to

// The code point at *pos, moving *pos past it. Continuation bytes are taken as they come; a lead
// byte without enough bytes after it, a stray continuation byte and any byte from 0xF0 up give
// UTF8_INVALID and move on by one byte.
uint32_t utf8_next(const std::string& text, size_t* pos);

// The 2-byte code of a code point, lead byte in the high half. Line feed, form feed and carriage
// return come back as 0x000A, 0x000C and 0x000D for the caller to map.
uint16_t sj_code(uint32_t cp);

// UTF-8 text to the game's codes, two bytes each (high byte first, low first when
// PSX_XLATE_LE begins with '1'); line feed, form feed and carriage return stay single bytes.
std::string sj_transcode(const std::string& text);

inline bool sj_lead(uint8_t b)
{
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}
inline bool sj_trail(uint8_t b)
{
    return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC);
}
// Bytes a text can start with.
inline bool sj_first_byte_textish(uint8_t b)
{
    return (b >= 0x20 && b <= 0x7E) || (b >= 0x81 && b <= 0x9F) || (b >= 0xA1 && b <= 0xFC);
}

inline constexpr size_t SJ_RECORD_MAX = 512;  // a record's bytes stay below this

// The text at guest address `addr` of the 2 MB `ram`, up to its terminator (not copied) into
// `out` (SJ_RECORD_MAX bytes). False unless it ends within 511 bytes and holds at least two
// double-byte characters or three characters.
bool sj_read_record(const uint8_t* ram, uint32_t addr, uint8_t* out, size_t* out_len, int* term);

// Whether a text looks Japanese: mostly common double-byte characters, two of them letters.
bool sj_capture_worthy(const uint8_t* bytes, size_t len);

}  // namespace xlate
