/*
 * Parses address ranges written as "start,end;start,end" into physical addresses. The strict list
 * parser and the lenient single-number parser share trace_read_u32, which moves the caller's
 * cursor past the digits it accepts. The list parser returns the number of ranges, -1 for
 * malformed text or -2 when they exceed the capacity; after a failure, out may already hold the
 * earlier ranges.
 */
#include "debug/trace_ranges.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

const char* skip_blanks(const char* p)
{
    while (is_blank(*p)) {
        ++p;
    }
    return p;
}

int digit_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    // Larger than any base used, so one comparison ends a number at any other character, the
    // terminator included.
    return 99;
}

constexpr uint32_t kPhysicalMask = 0x1FFFFFFFu;

}  // namespace

bool trace_read_u32(const char** pp, uint32_t* out)
{
    const char* p = *pp;
    int base = 10;
    // A prefix counts only with a hexadecimal digit after it; otherwise "0x" reads as octal 0 and
    // stops at the x.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    uint64_t v = 0;
    const char* start = p;
    while (digit_value(*p) < base) {
        v = v * uint64_t(base) + uint64_t(digit_value(*p));
        // Checked after each digit, so v is at most 32 bits wide before the next multiplication
        // and cannot overflow 64.
        if (v > 0xFFFFFFFFull) {
            return false;
        }
        ++p;
    }
    if (p == start) {
        return false;
    }
    *out = uint32_t(v);
    *pp = p;
    return true;
}

uint32_t trace_parse_u32_lenient(const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    const char* p = skip_blanks(text);
    if (*p == '+') {
        ++p;
    }
    uint32_t v = 0;
    // Trailing text is ignored, so "12abc" gives 12, while "-5" or a number past 32 bits gives 0.
    return trace_read_u32(&p, &v) ? v : 0;
}

int psx_debug_parse_trace_ranges(const char* text, TraceRange* out, int capacity)
{
    if (text == nullptr || out == nullptr || capacity < 0) {
        return -1;
    }
    const char* p = skip_blanks(text);
    if (*p == '\0') {
        return 0;
    }
    int count = 0;
    for (;;) {
        uint32_t start = 0;
        uint32_t end = 0;
        p = skip_blanks(p);
        if (!trace_read_u32(&p, &start)) {
            return -1;
        }
        p = skip_blanks(p);
        if (*p != ',') {
            return -1;
        }
        p = skip_blanks(p + 1);
        if (!trace_read_u32(&p, &end)) {
            return -1;
        }
        start &= kPhysicalMask;
        end &= kPhysicalMask;
        // Compared after masking, so an end of 0xA0000000 becomes 0 and the range is refused.
        if (start >= end) {
            return -1;
        }
        if (count == capacity) {
            return -2;
        }
        out[count++] = TraceRange{start, end};
        p = skip_blanks(p);
        if (*p == '\0') {
            return count;
        }
        if (*p != ';') {
            return -1;
        }
        // Another range must follow, so a trailing ';' gives -1.
        ++p;
    }
}
