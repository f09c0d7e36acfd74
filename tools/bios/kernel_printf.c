/* Console output: putchar, puts and printf write to the debug serial port in expansion region 2,
   as a console BIOS does; without a debug unit the bytes go nowhere. The port is never polled,
   since a console without one reads back nothing useful. */
#include <stdarg.h>

#include "tools/bios/bios.h"

void k_putchar(int c) {
    HW8(DEBUG_TX) = (u8)c;
}

/* A0:3E / B0:3F puts: the text as it stands, no newline added. */
u32 k_puts(const char* s) {
    if (!s) return 0;
    while (*s) k_putchar(*s++);
    return 0;
}

typedef struct {
    int count;
} Out;

static void emit(Out* o, int c) {
    k_putchar(c);
    ++o->count;
}

static void emit_padded(Out* o, const char* text, u32 len, u32 width, int left, char pad) {
    u32 fill = width > len ? width - len : 0;
    if (!left) {
        for (; fill; --fill) emit(o, pad);
    }
    for (u32 i = 0; i < len; ++i) emit(o, text[i]);
    for (; fill; --fill) emit(o, ' ');
}

/* Formats an unsigned value into the end of buf; returns the first digit. */
static char* format_unsigned(char* end, u32 v, u32 base, int upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* p = end;
    do {
        *--p = digits[v % base];
        v /= base;
    } while (v);
    return p;
}

/* Conversions: d i u x X o c s p %, with the flags '-' and '0', a width (or '*'), a precision
   for strings, and the length modifiers h and l (ignored: every integer is 32 bits). */
int k_printf(const char* fmt, ...) {
    Out o = {0};
    va_list ap;
    va_start(ap, fmt);
    if (!fmt) fmt = "(null)";
    while (*fmt) {
        const char c = *fmt++;
        if (c != '%') {
            emit(&o, c);
            continue;
        }
        int left = 0;
        char pad = ' ';
        for (;; ++fmt) {
            if (*fmt == '-') left = 1;
            else if (*fmt == '0') pad = '0';
            else break;
        }
        u32 width = 0;
        if (*fmt == '*') {
            const s32 w = va_arg(ap, s32);
            if (w < 0) left = 1;
            width = w < 0 ? 0u - (u32)w : (u32)w;
            ++fmt;
        } else {
            while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (u32)(*fmt++ - '0');
        }
        u32 precision = 0xFFFFFFFF;
        if (*fmt == '.') {
            ++fmt;
            precision = 0;
            while (*fmt >= '0' && *fmt <= '9') precision = precision * 10 + (u32)(*fmt++ - '0');
        }
        while (*fmt == 'h' || *fmt == 'l') ++fmt;
        if (left) pad = ' ';
        char buf[16];
        char* const end = buf + sizeof buf;
        const char conv = *fmt;
        if (conv) ++fmt;
        switch (conv) {
        case 'd':
        case 'i': {
            const s32 v = va_arg(ap, s32);
            char* p = format_unsigned(end, v < 0 ? 0u - (u32)v : (u32)v, 10, 0);
            if (v < 0) {
                if (pad == '0') {
                    emit(&o, '-');
                    if (width) --width;
                } else {
                    *--p = '-';
                }
            }
            emit_padded(&o, p, (u32)(end - p), width, left, pad);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            const u32 base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
            char* p = format_unsigned(end, va_arg(ap, u32), base, conv == 'X');
            emit_padded(&o, p, (u32)(end - p), width, left, pad);
            break;
        }
        case 'p': {
            char* p = format_unsigned(end, va_arg(ap, u32), 16, 0);
            while (end - p < 8) *--p = '0';
            emit_padded(&o, p, (u32)(end - p), width, left, ' ');
            break;
        }
        case 'c': {
            const char ch = (char)va_arg(ap, s32);
            emit_padded(&o, &ch, 1, width, left, ' ');
            break;
        }
        case 's': {
            const char* s = va_arg(ap, const char*);
            if (!s) s = "(null)";
            u32 len = 0;
            while (len < precision && s[len]) ++len;
            emit_padded(&o, s, len, width, left, ' ');
            break;
        }
        case '%':
            emit(&o, '%');
            break;
        default:  /* unknown conversion: shown as written */
            emit(&o, '%');
            if (conv) emit(&o, conv);
            break;
        }
    }
    va_end(ap);
    return o.count;
}
