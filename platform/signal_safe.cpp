/*
 * Formats text into caller-supplied buffers and writes buffers to descriptors, using only the
 * stack and direct system calls. Both printf-style entry points share one loop, which turns
 * numbers into digits on the stack and sends every character through a bounded sink. The date
 * formatter does its own calendar arithmetic and prints through the same path.
 */
#include "platform/signal_safe.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Bounded sink: len counts every character, stored or not, so the caller learns the full length.
// The test is len + 1 < size because size - 1 would wrap for an empty buffer.
struct Out {
    char* buf;
    size_t size;
    size_t len;
    void put(char c)
    {
        if (len + 1 < size) {
            buf[len] = c;
        }
        ++len;
    }
};

// The fill is computed before the sign is split off, so the sign counts towards the width: -5 with
// width 4 gives "-005" with zeros and "  -5" with blanks. Left alignment fills with blanks after
// the text.
void put_padded(Out& o, const char* digits, size_t n, int width, bool left, char pad)
{
    int fill = width > int(n) ? width - int(n) : 0;
    if (!left) {
        // Zero padding goes after a sign, blank padding before it.
        if (pad == '0' && n > 0 && digits[0] == '-') {
            o.put('-');
            ++digits;
            --n;
        }
        for (; fill > 0; --fill) {
            o.put(pad);
        }
    }
    for (size_t i = 0; i < n; ++i) {
        o.put(digits[i]);
    }
    for (; fill > 0; --fill) {
        o.put(' ');
    }
}

// Digits come out lowest first and are then reversed into out, which gets no terminator. The do
// loop makes 0 print as "0". A 64-bit value needs at most 20 decimal digits, so tmp holds them,
// and out needs one more place for the sign.
size_t to_digits(unsigned long long v, unsigned base, bool upper, bool negative, char* out)
{
    char tmp[24];
    size_t n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        tmp[n++] = set[v % base];
        v /= base;
    } while (v != 0);
    size_t k = 0;
    if (negative) {
        out[k++] = '-';
    }
    while (n > 0) {
        out[k++] = tmp[--n];
    }
    return k;
}

}  // namespace

int safe_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap)
{
    Out o{buf, size, 0};
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') {
            o.put(*p);
            continue;
        }
        // A '%' at the very end leaves p on the terminator, which lands in the default case before
        // the loop can step past it.
        ++p;
        bool left = false;
        char pad = ' ';
        for (;; ++p) {
            if (*p == '-') {
                left = true;
            } else if (*p == '0') {
                pad = '0';
            } else {
                break;
            }
        }
        int width = 0;
        while (*p >= '0' && *p <= '9') {
            width = width * 10 + (*p++ - '0');
        }
        int longs = 0;
        bool size_t_arg = false;
        while (*p == 'l') {
            ++longs;
            ++p;
        }
        if (*p == 'z') {
            size_t_arg = true;
            ++p;
        }
        // '-' wins over '0' in either order, since zeros after a number would change its value.
        if (left) {
            pad = ' ';
        }
        char digits[32];
        size_t n = 0;
        switch (*p) {
        case '%': o.put('%'); break;
        case 'c': {
            const char c = char(va_arg(ap, int));
            put_padded(o, &c, 1, width, left, ' ');
            break;
        }
        case 's': {
            const char* s = va_arg(ap, const char*);
            if (s == nullptr) {
                s = "(null)";
            }
            size_t len = 0;
            while (s[len]) {
                ++len;
            }
            put_padded(o, s, len, width, left, ' ');
            break;
        }
        case 'd':
        case 'i': {
            long long v = longs >= 2 ? va_arg(ap, long long) : longs == 1 ? va_arg(ap, long) : size_t_arg ? va_arg(ap, long) : va_arg(ap, int);
            const bool neg = v < 0;
            // Negating in unsigned arithmetic also works for the most negative value, whose
            // magnitude does not fit a long long.
            const unsigned long long mag = neg ? 0ull - (unsigned long long)v : (unsigned long long)v;
            n = to_digits(mag, 10, false, neg, digits);
            put_padded(o, digits, n, width, left, pad);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            unsigned long long v = longs >= 2      ? va_arg(ap, unsigned long long)
                                   : longs == 1 || size_t_arg ? va_arg(ap, unsigned long)
                                                              : va_arg(ap, unsigned int);
            n = to_digits(v, *p == 'u' ? 10 : 16, *p == 'X', false, digits);
            put_padded(o, digits, n, width, left, pad);
            break;
        }
        case 'p': {
            const uintptr_t v = uintptr_t(va_arg(ap, void*));
            digits[0] = '0';
            digits[1] = 'x';
            n = 2 + to_digits(v, 16, false, false, digits + 2);
            put_padded(o, digits, n, width, left, ' ');
            break;
        }
        // Giving up here is necessary: the type of the unknown argument is not known, so later
        // ones could not be fetched correctly.
        default:
            if (size > 0) {
                buf[0] = '\0';
            }
            return -1;
        }
    }
    if (size > 0) {
        // Text that did not fit is cut at size - 1: with size 4, "hello" leaves "hel" and returns
        // 5.
        buf[o.len < size ? o.len : size - 1] = '\0';
    }
    return int(o.len);
}

int safe_snprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = safe_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

bool safe_write_all(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A short write is no error; the next round continues after the bytes already accepted.
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool safe_write_file(const char* path, const void* data, size_t size)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool ok = safe_write_all(fd, data, size);
    // close() stands first so that the descriptor is released even when the write failed.
    return ::close(fd) == 0 && ok;
}

void safe_format_utc(int64_t seconds, char out[21])
{
    int64_t days = seconds / 86400;
    int64_t rem = seconds % 86400;
    // Division truncates towards zero, so times before 1970 are moved to the previous day: -1
    // becomes day -1 with 86399 seconds, 23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Civil date from a day count (proleptic Gregorian calendar, eras of 400 years).
    const int64_t z = days + 719468;
    // The offset makes the division round down for negative day counts, which keeps doe within 0
    // to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    safe_snprintf(out, 21, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", (long long)y, (long long)m, (long long)d,
                  (long long)(rem / 3600), (long long)(rem / 60 % 60), (long long)(rem % 60));
}
