/* Strings and numbers: todigit, strtol, strtoul, atob, rand and srand, qsort, lsearch and bsearch
   with comparison functions of the program.
   v[0]: rand() from the seed the kernel starts with; v[1..3]: rand() after srand(1);
   v[4..13]: what qsort made of s_numbers; v[14]: calls of the comparison function. */
#include "ktest.h"

#define NUMBERS 10

typedef struct Record {  /* six bytes: an odd width for qsort to move */
    u8 key;
    u8 tag;
    u8 pad[4];
} Record;

static s32 s_numbers[NUMBERS] = {42, -7, 1000, 0, 42, 9, -300, 77, 5, 1};
static Record s_records[5] = {{9, 'a', {0}}, {3, 'b', {0}}, {7, 'c', {0}}, {1, 'd', {0}}, {5, 'e', {0}}};
static u32 s_compares;

static s32 compare_numbers(const void* a, const void* b) {
    ++s_compares;
    const s32 x = *(const s32*)a, y = *(const s32*)b;
    return x < y ? -1 : x > y;
}

static s32 compare_records(const void* a, const void* b) {
    return (s32)((const Record*)a)->key - (s32)((const Record*)b)->key;
}

typedef struct {
    const char* text;
    s32 base;
    u32 value;
    u32 consumed;  /* characters up to where the number ends */
    u32 is_signed;
} Conversion;

static const Conversion s_conversions[] = {
    {"  -1234xyz", 10, (u32)-1234, 7, 1},
    {"0x1F", 0, 31, 4, 1},
    {"0755", 0, 493, 4, 1},
    {"+12", 0, 12, 3, 1},
    {"zz", 36, 1295, 2, 1},
    {"0x", 16, 0, 1, 1},  /* the "0" only: no hexadecimal digit follows */
    {"abc", 10, 0, 0, 1},
    {"99999999999", 10, 0x7FFFFFFF, 11, 1},
    {"-99999999999", 10, 0x80000000, 12, 1},
    {"-2147483648", 10, 0x80000000, 11, 1},
    {"4294967295", 10, 0xFFFFFFFF, 10, 0},
    {"4294967296", 10, 0xFFFFFFFF, 10, 0},
    {"-1", 10, 0xFFFFFFFF, 2, 0},
    {"fFfF", 16, 0xFFFF, 4, 0},
    {"12", 1, 0, 0, 0},  /* no such base */
};

void ktest_strings(KtestGroup* g) {
    CHECK(g, sys_todigit('7') == 7);
    CHECK(g, sys_todigit('f') == 15);
    CHECK(g, sys_todigit('Z') == 35);
    CHECK(g, sys_todigit('#') == 9999999);

    for (u32 i = 0; i < sizeof s_conversions / sizeof s_conversions[0]; ++i) {
        const Conversion* c = &s_conversions[i];
        char* end = 0;
        const u32 v = c->is_signed ? (u32)sys_strtol(c->text, &end, c->base)
                                   : sys_strtoul(c->text, &end, c->base);
        CHECK(g, v == c->value);
        CHECK(g, end == c->text + c->consumed);
    }
    CHECK(g, sys_strtol("77", 0, 8) == 63);  /* no end pointer wanted */

    s32 n = 0;
    const char* text = "  42rest";
    CHECK(g, sys_atob(text, &n) == text + 4 && n == 42);

    g->v[0] = (u32)sys_rand();
    sys_srand(1);
    for (u32 i = 1; i <= 3; ++i) g->v[i] = (u32)sys_rand();
    sys_srand(1);
    CHECK(g, (u32)sys_rand() == g->v[1]);

    sys_qsort(s_numbers, NUMBERS, sizeof s_numbers[0], compare_numbers);
    int sorted = 1;
    for (u32 i = 0; i < NUMBERS; ++i) {
        g->v[4 + i] = (u32)s_numbers[i];
        if (i && s_numbers[i - 1] > s_numbers[i]) sorted = 0;
    }
    CHECK(g, sorted);
    g->v[14] = s_compares;
    CHECK(g, s_compares > 0);

    sys_qsort(s_records, 5, sizeof s_records[0], compare_records);
    CHECK(g, s_records[0].key == 1 && s_records[0].tag == 'd' && s_records[4].key == 9 && s_records[4].tag == 'a');
    CHECK(g, s_records[2].key == 5 && s_records[2].tag == 'e');

    const s32 want = 77, missing = 8;
    const s32* found = sys_bsearch(&want, s_numbers, NUMBERS, sizeof s_numbers[0], compare_numbers);
    CHECK(g, found && *found == 77);
    CHECK(g, sys_bsearch(&missing, s_numbers, NUMBERS, sizeof s_numbers[0], compare_numbers) == 0);
    found = sys_lsearch(&want, s_numbers, NUMBERS, sizeof s_numbers[0], compare_numbers);
    CHECK(g, found && *found == 77);
    CHECK(g, sys_lsearch(&missing, s_numbers, NUMBERS, sizeof s_numbers[0], compare_numbers) == 0);

    sys_printf("ktest strings: %d|%5d|%-4x|%08X|%s|%c\n", -12, 34, 0xab, 0xBEEF, "ok", 'K');
    ktest_end(g, "strings");
}
