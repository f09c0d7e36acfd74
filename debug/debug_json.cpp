// Request argument readers and the JSON string escape of the debug server's replies.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_command.h"
#include "debug/debug_reply_text.h"

namespace {

// Room for a key of 125 characters, its two quotes and the terminator. A longer key would lose its
// closing quote and match any longer name with the same start.
constexpr size_t kKeyBytes = 128;
constexpr size_t kAddrBytes = 32;

// Carriage return and line feed are not blanks here, so neither ends a bare token.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the value of "key" starts (blanks and colons after the quoted key skipped), or null. The
// first occurrence anywhere counts, also one inside an earlier string value.
const char* value_of(const char* line, const char* key)
{
    if (line == nullptr || key == nullptr) {
        return nullptr;
    }
    char quoted[kKeyBytes];
    std::snprintf(quoted, sizeof quoted, "\"%s\"", key);
    // Searching with both quotes keeps a key such as "before" from matching inside a longer one.
    const char* at = std::strstr(line, quoted);
    if (at == nullptr) {
        return nullptr;
    }
    at += std::strlen(quoted);
    while (is_blank(*at) || *at == ':') {
        ++at;
    }
    return at;
}

}  // namespace

int32_t json_get_int(const char* line, const char* key, int32_t fallback)
{
    const char* at = value_of(line, key);
    if (at == nullptr) {
        return fallback;
    }
    if (*at == '"') {
        ++at;
    }
    // A leading '+' gives the fallback, while a lone '-' passes this test and reads as 0, since
    // strtoll finds no digits.
    if (!is_digit(*at) && *at != '-') {
        return fallback;
    }
    errno = 0;
    // Beyond 64 bits strtoll returns its own limit, which the two comparisons below bring down to
    // 32 bits, so errno need not be read. For example, 4294967295 becomes 2147483647.
    const long long v = std::strtoll(at, nullptr, 0);
    if (v > INT32_MAX) {
        return INT32_MAX;
    }
    if (v < INT32_MIN) {
        return INT32_MIN;
    }
    return int32_t(v);
}

const char* json_get_str_n(const char* line, const char* key, char* buf, size_t size)
{
    const char* at = value_of(line, key);
    // A zero size has no room even for the terminator, and size - 1 below would wrap to a huge
    // limit.
    if (at == nullptr || size == 0) {
        return nullptr;
    }
    size_t n = 0;
    if (*at == '"') {
        for (++at; at[n] != '\0' && at[n] != '"' && n < size - 1; ++n) {
            buf[n] = at[n];
        }
        buf[n] = '\0';
        return buf;
    }
    // A closing bracket does not end a bare token: [1,2] gives "[1".
    for (; at[n] != '\0' && at[n] != ',' && at[n] != '}' && !is_blank(at[n]) && n < size - 1; ++n) {
        buf[n] = at[n];
    }
    buf[n] = '\0';
    // An empty token must stay empty; converted, it would turn into "0x0" and look like a value
    // that was sent.
    bool digits = n > 0;
    for (size_t i = 0; i < n && digits; ++i) {
        digits = is_digit(buf[i]);
    }
    if (digits) {
        // strtoull has finished reading `buf` before snprintf overwrites it, so no copy is needed.
        // The longest result, 0x and 16 digits, takes 19 bytes with its terminator; a smaller
        // buffer can cut it.
        std::snprintf(buf, size, "0x%llX", std::strtoull(buf, nullptr, 10));
    }
    return buf;
}

uint32_t json_get_addr(const char* line, const char* key, uint32_t fallback)
{
    char text[kAddrBytes];
    // Only bare decimals were rewritten as hexadecimal. A quoted "2147549184" is read as
    // hexadecimal digits, exceeds 32 bits and saturates. A key with an empty value gives 0, not
    // the fallback.
    if (json_get_str(line, key, text) == nullptr) {
        return fallback;
    }
    const char* digits = text;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits += 2;
    }
    // The 32-bit strtoul rules: past 32 bits saturates, a minus sign negates.
    const char* first = digits;
    while (*first == ' ' || *first == '\t') {
        ++first;
    }
    const bool negative = *first == '-';
    errno = 0;
    const unsigned long long v = std::strtoull(digits, nullptr, 16);
    if (errno == ERANGE) {
        return UINT32_MAX;
    }
    // strtoull has already negated in 64 bits, so the magnitude is recovered before the range
    // test. "-10" arrives as 0xFFFFFFFFFFFFFFF0, has magnitude 0x10 and returns 0xFFFFFFF0; tested
    // directly, it would saturate.
    const unsigned long long magnitude = negative ? 0 - v : v;
    if (magnitude > UINT32_MAX) {
        return UINT32_MAX;
    }
    return negative ? uint32_t(0 - uint32_t(magnitude)) : uint32_t(magnitude);
}

void json_escape_string(char (&out)[kJsonEscapeBytes], const char* text)
{
    static const char kHex[] = "0123456789ABCDEF";
    size_t n = 0;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        // Where char is signed, bytes from 0x80 up would be negative and fall into the control
        // character branch; as unsigned they are copied unchanged, which keeps UTF-8 text whole.
        const unsigned char c = static_cast<unsigned char>(*p);
        char escaped[7];
        size_t len = 0;
        if (c < 0x20) {
            const char seq[7] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15], '\0'};
            std::memcpy(escaped, seq, sizeof seq);
            len = 6;
        } else if (c == '"' || c == '\\') {
            escaped[0] = '\\';
            escaped[1] = char(c);
            len = 2;
        } else {
            escaped[0] = char(c);
            len = 1;
        }
        // The last byte is kept for the terminator. At n = 1020 a six-character escape would reach
        // 1026, past 1023, so the text ends there; shorter characters after it are not tried,
        // which keeps the output a prefix of the input.
        if (n + len > kJsonEscapeBytes - 1) {
            break;  // never a cut escape
        }
        std::memcpy(out + n, escaped, len);
        n += len;
    }
    out[n] = '\0';
}

bool json_get_seq_window(int32_t id, const char* line, DebugSeqWindowArgs* out)
{
    char probe[32];
    // Only presence is tested, because json_get_int cannot tell an absent byte_seq from a 0 that
    // was sent. A value that is present but not a number passes and becomes 0 below.
    if (json_get_str(line, "byte_seq", probe) == nullptr) {
        debug_reply_error(id, "missing byte_seq");
        return false;
    }
    out->byte_seq = json_get_int(line, "byte_seq", 0);
    out->before = json_get_int(line, "before", 8);
    out->after = json_get_int(line, "after", 16);
    return true;
}
