/* The A0 number, random, sorting and searching functions: todigit, strtol, strtoul, atob, rand,
   srand, qsort, lsearch and bsearch. Comparison callbacks are the program's functions. */
#include "tools/bios/bios.h"

#pragma GCC optimize("Os")  /* the kernel must fit below the shell */

#define NOT_A_DIGIT 9999999

typedef s32 (*Compare)(const void* a, const void* b);

/* The seed the console's kernel starts with. */
static u32 s_rand_seed = 0x24040001;

static int is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/* A0:0A todigit(c): 0-9 for '0'-'9', 10-35 for letters of either case, 9999999 otherwise. */
s32 k_todigit(s32 c) {
    c &= 0xFF;
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return NOT_A_DIGIT;
}

/* The digits of `s` in `base` (0: decimal, "0x" hexadecimal, "0" octal), as C's strtoul reads
   them: `*negative` tells a leading minus, `*overflow` a value past 32 bits, `*end` where the
   number ends (s itself when there is none). */
static u32 parse(const char* s, const char** end, s32 base, int* negative, int* overflow) {
    const char* p = s;
    *negative = 0;
    *overflow = 0;
    *end = s;
    if (!s || base < 0 || base == 1 || base > 36) return 0;
    while (is_space(*p)) ++p;
    if (*p == '-' || *p == '+') *negative = *p++ == '-';
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && k_todigit(p[2]) < 16) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = p[0] == '0' ? 8 : 10;
    }
    u32 v = 0;
    const char* first = p;
    for (;; ++p) {
        const s32 d = k_todigit(*p);
        if (d >= base) break;
        if (v > (0xFFFFFFFFu - (u32)d) / (u32)base) *overflow = 1;
        v = v * (u32)base + (u32)d;
    }
    if (p != first) *end = p;
    return p == first ? 0 : v;
}

/* A0:0C strtoul(src, src_end, base): 0xFFFFFFFF when the value does not fit; a minus sign negates. */
u32 k_strtoul(const char* s, char** end, s32 base) {
    const char* stop;
    int negative, overflow;
    const u32 v = parse(s, &stop, base, &negative, &overflow);
    if (end) *end = (char*)stop;
    if (overflow) return 0xFFFFFFFF;
    return negative ? 0u - v : v;
}

/* A0:0D strtol(src, src_end, base): clamped to 0x7FFFFFFF / 0x80000000 when out of range. */
s32 k_strtol(const char* s, char** end, s32 base) {
    const char* stop;
    int negative, overflow;
    const u32 v = parse(s, &stop, base, &negative, &overflow);
    if (end) *end = (char*)stop;
    if (negative) return overflow || v > 0x80000000u ? (s32)0x80000000 : (s32)(0u - v);
    return overflow || v > 0x7FFFFFFFu ? 0x7FFFFFFF : (s32)v;
}

/* A0:12 atob(src, num_dst): the decimal number of src into num_dst; where it ends. */
char* k_atob(const char* s, s32* out) {
    char* end;
    const s32 v = k_strtol(s, &end, 10);
    if (out) *out = v;
    return end;
}

/* A0:2F rand(): the console's generator, 0..0x7FFF. */
s32 k_rand(void) {
    s_rand_seed = s_rand_seed * 0x41C64E6D + 0x3039;
    return (s32)((s_rand_seed >> 16) & 0x7FFF);
}

/* A0:30 srand(seed). */
void k_srand(u32 seed) { s_rand_seed = seed; }

static void swap_bytes(u8* a, u8* b, u32 width) {
    for (u32 i = 0; i < width; ++i) {
        const u8 t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

/* Moves element `i` down the max-heap of `n` elements. */
static void sift(u8* base, u32 i, u32 n, u32 width, Compare cmp) {
    for (;;) {
        u32 big = i;
        const u32 l = 2 * i + 1, r = 2 * i + 2;
        if (l < n && cmp(base + l * width, base + big * width) > 0) big = l;
        if (r < n && cmp(base + r * width, base + big * width) > 0) big = r;
        if (big == i) return;
        swap_bytes(base + i * width, base + big * width, width);
        i = big;
    }
}

/* A0:31 qsort(base, count, width, compare): ascending, in place, with no memory of its own (the
   order of equal elements is not kept). */
void k_qsort(void* base, u32 count, u32 width, Compare cmp) {
    u8* b = base;
    if (!b || !cmp || width == 0 || count < 2) return;
    for (u32 i = count / 2; i-- > 0;) sift(b, i, count, width, cmp);
    for (u32 n = count - 1; n > 0; --n) {
        swap_bytes(b, b + n * width, width);
        sift(b, 0, n, width, cmp);
    }
}

/* A0:35 lsearch(key, base, count, width, compare): the first element the comparison calls equal
   (0), or 0. */
void* k_lsearch(const void* key, void* base, u32 count, u32 width, Compare cmp) {
    u8* b = base;
    if (!b || !cmp) return 0;
    for (u32 i = 0; i < count; ++i) {
        if (cmp(key, b + i * width) == 0) return b + i * width;
    }
    return 0;
}

/* A0:36 bsearch(key, base, count, width, compare) over ascending elements: a match, or 0. */
void* k_bsearch(const void* key, void* base, u32 count, u32 width, Compare cmp) {
    u8* b = base;
    if (!b || !cmp) return 0;
    u32 lo = 0, hi = count;
    while (lo < hi) {
        const u32 mid = lo + (hi - lo) / 2;
        const s32 c = cmp(key, b + mid * width);
        if (c == 0) return b + mid * width;
        if (c < 0) hi = mid;
        else lo = mid + 1;
    }
    return 0;
}
