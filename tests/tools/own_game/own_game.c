/* A second small program of ours, built in as a game of its own (the own-game build) and put on a
   disc of its own. It sorts a table it generates, takes the CRC-32 of the result, and walks a table
   of functions reached only through pointers. Its last stage lies 64 KB above the load address,
   beyond any code a build compiles for another program at the same address, so that a program
   built for something else has to interpret it. Results go to own_results; main returns the
   status, which ends the run. */
typedef unsigned int u32;
typedef unsigned char u8;

#define OWN_MAGIC 0x4E574F4Bu /* "KOWN" */
#define OWN_COUNT 64

struct {
    u32 magic;
    u32 crc;     /* CRC-32 of the sorted table's bytes */
    u32 sum;     /* what the functions of the pointer table made of the table */
    u32 ordered; /* 1 when the table came out sorted */
    u32 status;  /* 0x600D when every stage ran */
} own_results;

static u32 table[OWN_COUNT];

static u32 add(u32 acc, u32 v) { return acc + v; }
static u32 mix(u32 acc, u32 v) { return (acc << 5 | acc >> 27) ^ v; }
static u32 sub(u32 acc, u32 v) { return acc - (v >> 3); }
u32 (*const own_steps[3])(u32, u32) = {add, mix, sub};

static u32 crc32(const u8* p, u32 n) {
    u32 crc = 0xFFFFFFFFu;
    for (u32 i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & -(crc & 1));
    }
    return ~crc;
}

/* The last stage, a page-aligned 64 KB above the load address. */
__attribute__((noinline, aligned(0x10000))) u32 own_far_stage(void) {
    u32 acc = 0x12345678u;
    for (u32 i = 0; i < OWN_COUNT; ++i) acc = own_steps[i % 3](acc, table[i]);
    return acc;
}

int main(void) {
    u32 x = 2463534242u;
    for (u32 i = 0; i < OWN_COUNT; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        table[i] = x;
    }
    for (u32 i = 1; i < OWN_COUNT; ++i) { /* insertion sort */
        const u32 v = table[i];
        u32 j = i;
        for (; j > 0 && table[j - 1] > v; --j) table[j] = table[j - 1];
        table[j] = v;
    }
    own_results.ordered = 1;
    for (u32 i = 1; i < OWN_COUNT; ++i) {
        if (table[i - 1] > table[i]) own_results.ordered = 0;
    }
    own_results.crc = crc32((const u8*)table, sizeof table);
    own_results.sum = own_far_stage();
    own_results.status = own_results.ordered ? 0x600D : 0xBAD;
    own_results.magic = OWN_MAGIC;
    return (int)own_results.status;
}

__asm__(
    "    .section .text.start, \"ax\"\n"
    "    .globl _start\n"
    "_start:\n"
    "    j     main\n"
    "    nop\n");
