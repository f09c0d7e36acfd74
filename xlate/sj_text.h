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

}  // namespace xlate
