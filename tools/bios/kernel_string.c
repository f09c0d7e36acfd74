/* The A0 string, memory and number functions. Null pointers are refused (0 or null result)
   instead of faulting. */
#include "tools/bios/bios.h"

/* Byte-at-a-time loops over caller memory, several built on one another. k_strtok skips delimiters
   with k_strspn and finds the token's end with k_strcspn; both ask k_strchr whether a character is
   in the set. k_strstr compares through k_strncmp, and the b-functions hand over to the mem ones.
   Only k_strtok keeps state between calls, one static pointer, so two strings cannot be split in
   turns. Destinations carry no size, so the caller must provide the room. */
static int is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char* k_strcat(char* dst, const char* src) {
    if (!dst || !src) return 0;
    char* d = dst;
    while (*d) ++d;
    while ((*d++ = *src++)) {
    }
    return dst;
}

char* k_strncat(char* dst, const char* src, u32 n) {
    if (!dst || !src) return 0;
    /* n does not count the terminator, so up to n + 1 bytes are written after the old text. */
    char* d = dst;
    while (*d) ++d;
    while (n-- && *src) *d++ = *src++;
    *d = 0;
    return dst;
}

s32 k_strcmp(const char* a, const char* b) {
    /* A null pointer sorts before any string, and two nulls are equal. */
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    while (*a && *a == *b) ++a, ++b;
    /* Compared as unsigned bytes, so 0x80 sorts after 'a' (128 - 97 = 31) even where char is
       signed. */
    return (s32)(u8)*a - (s32)(u8)*b;
}

s32 k_strncmp(const char* a, const char* b, u32 n) {
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    for (; n; --n, ++a, ++b) {
        if (*a != *b || !*a) return (s32)(u8)*a - (s32)(u8)*b;
    }
    return 0;
}

char* k_strcpy(char* dst, const char* src) {
    if (!dst || !src) return 0;
    char* d = dst;
    while ((*d++ = *src++)) {
    }
    return dst;
}

char* k_strncpy(char* dst, const char* src, u32 n) {
    if (!dst || !src) return 0;
    u32 i = 0;
    for (; i < n && src[i]; ++i) dst[i] = src[i];
    /* Pads with zeros up to n; a source of n or more characters leaves no terminator. */
    for (; i < n; ++i) dst[i] = 0;
    return dst;
}

u32 k_strlen(const char* s) {
    if (!s) return 0;
    const char* p = s;
    while (*p) ++p;
    return (u32)(p - s);
}

char* k_strchr(const char* s, s32 c) {
    if (!s) return 0;
    for (;; ++s) {
        /* Tested before the end of the string, so c = 0 finds the terminator. */
        if (*s == (char)c) return (char*)s;
        if (!*s) return 0;
    }
}

char* k_strrchr(const char* s, s32 c) {
    if (!s) return 0;
    const char* found = 0;
    for (;; ++s) {
        if (*s == (char)c) found = s;
        if (!*s) return (char*)found;
    }
}

u32 k_strspn(const char* s, const char* set) {
    if (!s || !set) return 0;
    /* s[n] must be tested first: k_strchr finds 0 in any set, and the scan would run past the end. */
    u32 n = 0;
    while (s[n] && k_strchr(set, s[n])) ++n;
    return n;
}

u32 k_strcspn(const char* s, const char* set) {
    if (!s || !set) return 0;
    u32 n = 0;
    while (s[n] && !k_strchr(set, s[n])) ++n;
    return n;
}

char* k_strpbrk(const char* s, const char* set) {
    if (!s || !set) return 0;
    s += k_strcspn(s, set);
    return *s ? (char*)s : 0;
}

static char* s_strtok_next;

char* k_strtok(char* s, const char* delim) {
    if (!delim) return 0;
    if (!s) s = s_strtok_next;
    if (!s) return 0;
    s += k_strspn(s, delim);
    if (!*s) {
        s_strtok_next = 0;
        return 0;
    }
    /* With "a,,b" and ",", the calls return "a", then "b", then 0; the saved pointer starts at the
       second comma, which k_strspn skips. */
    char* end = s + k_strcspn(s, delim);
    if (*end) {
        *end = 0;
        s_strtok_next = end + 1;
    } else {
        s_strtok_next = 0;
    }
    return s;
}

char* k_strstr(const char* s, const char* sub) {
    if (!s || !sub) return 0;
    const u32 n = k_strlen(sub);
    for (; *s; ++s) {
        if (k_strncmp(s, sub, n) == 0) return (char*)s;
    }
    return n == 0 ? (char*)s : 0;
}

s32 k_toupper(s32 c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
s32 k_tolower(s32 c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

void* k_memcpy(void* dst, const void* src, u32 n) {
    if (!dst || !src) return 0;
    u8* d = dst;
    const u8* s = src;
    while (n--) *d++ = *s++;
    return dst;
}

void* k_memset(void* dst, s32 c, u32 n) {
    if (!dst) return 0;
    u8* d = dst;
    while (n--) *d++ = (u8)c;
    return dst;
}

void* k_memmove(void* dst, const void* src, u32 n) {
    if (!dst || !src) return 0;
    u8* d = dst;
    const u8* s = src;
    /* Overlapping blocks need the right direction: with dst above src, a forward copy would
       overwrite source bytes not yet read. */
    if (d <= s) {
        while (n--) *d++ = *s++;
    } else {
        d += n;
        s += n;
        while (n--) *--d = *--s;
    }
    return dst;
}

s32 k_memcmp(const void* a, const void* b, u32 n) {
    if (!a || !b) return 0;
    const u8* p = a;
    const u8* q = b;
    for (; n; --n, ++p, ++q) {
        if (*p != *q) return (s32)*p - (s32)*q;
    }
    return 0;
}

void* k_memchr(const void* s, s32 c, u32 n) {
    if (!s) return 0;
    const u8* p = s;
    for (; n; --n, ++p) {
        if (*p == (u8)c) return (void*)p;
    }
    return 0;
}

/* bcopy(src, dst, n) and bzero(dst, n): the argument order of their old names. */
void k_bcopy(const void* src, void* dst, u32 n) { k_memmove(dst, src, n); }
void k_bzero(void* dst, u32 n) { k_memset(dst, 0, n); }
s32 k_bcmp(const void* a, const void* b, u32 n) { return k_memcmp(a, b, n); }

/* Negated as unsigned to avoid signed overflow; 0x80000000 comes back unchanged. */
s32 k_abs(s32 v) { return v < 0 ? (s32)(0u - (u32)v) : v; }

s32 k_atoi(const char* s) {
    if (!s) return 0;
    while (is_space(*s)) ++s;
    const int negative = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    /* Wraps past 32 bits where k_strtol clamps: "4294967297" gives 1. */
    u32 v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + (u32)(*s++ - '0');
    return (s32)(negative ? 0u - v : v);
}
