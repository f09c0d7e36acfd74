/* Memory: the program's heap (InitHeap, malloc, free, calloc, realloc) and the kernel's
   (SysInitMemory, alloc_kernel_memory, free_kernel_memory); the memory size (SetMem) and what the
   kernel says of itself (GetConf, GetSystemInfo, Krom2RawAdd).
   v[0]: malloc before InitHeap; v[1..4]: offsets of the first three blocks and of the block that
   reuses the second, from the heap's start; v[5]: the kernel block's offset in its heap;
   v[6..8]: GetConf's events, threads and stack; v[9]: GetSystemInfo(0). */
#include "ktest.h"

#define HEAP_BYTES 8192

static u8 s_heap[HEAP_BYTES] __attribute__((aligned(8)));
static u8 s_kernel_heap[1024] __attribute__((aligned(8)));

static u32 offset(const void* p) { return (u32)p - (u32)s_heap; }

static int inside(const void* p, u32 size) {
    return (u32)p >= (u32)s_heap && (u32)p + size <= (u32)s_heap + HEAP_BYTES;
}

static void fill(u8* p, u32 n, u32 seed) {
    for (u32 i = 0; i < n; ++i) p[i] = (u8)(seed + i * 7);
}

static int holds(const u8* p, u32 n, u32 seed) {
    for (u32 i = 0; i < n; ++i) {
        if (p[i] != (u8)(seed + i * 7)) return 0;
    }
    return 1;
}

void ktest_memory(KtestGroup* g) {
    g->v[0] = (u32)sys_malloc(16);  /* no heap yet */
    CHECK(g, g->v[0] == 0);

    sys_InitHeap(s_heap, HEAP_BYTES);
    u8* a = sys_malloc(100);
    u8* b = sys_malloc(200);
    u8* c = sys_malloc(300);
    CHECK(g, a && b && c && inside(a, 100) && inside(b, 200) && inside(c, 300));
    CHECK(g, ((u32)a & 7) == 0 && ((u32)b & 7) == 0 && ((u32)c & 7) == 0);
    CHECK(g, a + 100 <= b && b + 200 <= c);
    g->v[1] = offset(a);
    g->v[2] = offset(b);
    g->v[3] = offset(c);
    fill(a, 100, 1);
    fill(c, 300, 3);

    sys_free(b);
    u8* d = sys_malloc(150);  /* the first block that fits: where b was */
    g->v[4] = offset(d);
    CHECK(g, d == b);
    CHECK(g, holds(a, 100, 1) && holds(c, 300, 3));

    /* Pointers that are no block are left alone; so is a second free of the same block. */
    sys_free((void*)0x12345678);
    sys_free(s_heap + 3);
    sys_free(a + 8);
    sys_free(d);
    sys_free(d);
    CHECK(g, holds(a, 100, 1) && holds(c, 300, 3));

    /* Freed neighbours join: the whole heap is one block again. */
    sys_free(a);
    sys_free(c);
    u8* big = sys_malloc(HEAP_BYTES - 64);
    CHECK(g, big != 0 && inside(big, HEAP_BYTES - 64));
    CHECK(g, sys_malloc(64) == 0);
    fill(big, HEAP_BYTES - 64, 0xAA);
    sys_free(big);
    CHECK(g, sys_malloc(HEAP_BYTES) == 0);

    u32* z = sys_calloc(10, 12);
    int zero = z != 0;
    for (u32 i = 0; zero && i < 30; ++i) zero = z[i] == 0;
    CHECK(g, zero);
    CHECK(g, sys_calloc(0x10000, 0x10001) == 0);  /* the product overflows */
    sys_free(z);

    u8* p = sys_malloc(40);
    fill(p, 40, 9);
    u8* blocker = sys_malloc(16);
    u8* q = sys_realloc(p, 1000);  /* cannot grow in place: moves with its bytes */
    CHECK(g, q && q != p && inside(q, 1000) && holds(q, 40, 9));
    u8* r = sys_realloc(q, 24);    /* shrinks where it is */
    CHECK(g, r == q && holds(r, 24, 9));
    CHECK(g, sys_realloc(r, HEAP_BYTES * 2) == 0 && holds(r, 24, 9));  /* too large: kept */
    u8* s = sys_realloc(0, 32);    /* a plain allocation */
    CHECK(g, s && inside(s, 32));
    CHECK(g, sys_realloc(s, 0) == 0);  /* a free */
    sys_free(r);
    sys_free(blocker);
    CHECK(g, sys_malloc(HEAP_BYTES - 64) != 0);

    sys_SysInitMemory(s_kernel_heap, sizeof s_kernel_heap);
    u8* k = sys_alloc_kernel_memory(100);
    CHECK(g, k >= s_kernel_heap && k + 100 <= s_kernel_heap + sizeof s_kernel_heap);
    g->v[5] = (u32)k - (u32)s_kernel_heap;
    CHECK(g, sys_alloc_kernel_memory(1024) == 0);
    sys_free_kernel_memory(k);
    CHECK(g, sys_alloc_kernel_memory(100) == k);

    /* What the kernel says of itself. */
    u32 events = 0, threads = 0, stacktop = 0;
    sys_GetConf(&events, &threads, &stacktop);
    g->v[6] = events;
    g->v[7] = threads;
    g->v[8] = stacktop;
    g->v[9] = sys_GetSystemInfo(0);
    const char* name = (const char*)sys_GetSystemInfo(2);
    CHECK(g, name && name[0] == 'K' && name[1] == 'e');
    CHECK(g, sys_GetSystemInfo(5) == 2048);
    sys_SetMem(8);
    CHECK(g, sys_GetSystemInfo(5) == 8192);
    sys_SetMem(3);  /* refused */
    CHECK(g, sys_GetSystemInfo(5) == 8192);
    sys_SetMem(2);
    CHECK(g, sys_GetSystemInfo(5) == 2048);
    CHECK(g, sys_Krom2RawAdd(0x8140) == -1);

    ktest_end(g, "memory");
}
