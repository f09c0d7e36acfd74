/* Heaps: the program's (InitHeap, malloc, free, calloc, realloc) in memory the program hands over,
   and the kernel's own (SysInitMemory, alloc_kernel_memory, free_kernel_memory).

   A heap is a row of blocks from its first byte to its last, each an 8-byte header (payload size,
   state) and the payload, 8-byte aligned. Allocation takes the first free block that fits and
   splits off the rest; free marks the block free and joins it with free blocks after it, and a
   search joins free neighbours as it passes them. A header that does not make sense (a program
   wrote over it) ends the search with no block rather than a walk through foreign memory. */
#include "tools/bios/bios.h"

#pragma GCC optimize("Os")  /* the kernel must fit below the shell */

#define BLOCK_HEADER 8
#define BLOCK_FREE 0x46524545  /* "FREE" */
#define BLOCK_USED 0x55534544  /* "USED" */

/* The kernel's heap until SysInitMemory names another: the RAM below the program's area that the
   boot stack and the staging header used, free once a program runs. */
#define KERNEL_HEAP_DEFAULT 0x8000E000
#define KERNEL_HEAP_DEFAULT_SIZE 0x1800

typedef struct Block {
    u32 size;   /* payload bytes, a multiple of 8 */
    u32 state;  /* BLOCK_FREE or BLOCK_USED */
} Block;

typedef struct Heap {
    u32 lo, hi;  /* [lo, hi): the blocks; lo == hi when there is no heap */
} Heap;

static Heap s_user;
static Heap s_kernel;
static u32 s_kernel_ready;

static void heap_init(Heap* h, u32 addr, u32 size) {
    const u32 lo = (addr + 7) & ~7u;
    const u32 end = addr + size < addr ? 0xFFFFFFF8 : (addr + size) & ~7u;
    h->lo = h->hi = 0;
    if (end <= lo || end - lo < 2 * BLOCK_HEADER) return;
    Block* b = (Block*)lo;
    b->size = end - lo - BLOCK_HEADER;
    b->state = BLOCK_FREE;
    h->lo = lo;
    h->hi = end;
}

/* The block after `b`, or 0 past the end; `ok` is cleared when `b`'s header is damaged. */
static Block* block_next(const Heap* h, Block* b, int* ok) {
    const u32 at = (u32)b;
    if ((b->state != BLOCK_FREE && b->state != BLOCK_USED) || (b->size & 7) ||
        b->size > h->hi - at - BLOCK_HEADER) {
        *ok = 0;
        return 0;
    }
    const u32 next = at + BLOCK_HEADER + b->size;
    return next < h->hi ? (Block*)next : 0;
}

/* Joins the free blocks that follow a free block into it. */
static void join_free(const Heap* h, Block* b) {
    int ok = 1;
    for (Block* n = block_next(h, b, &ok); n && ok && n->state == BLOCK_FREE; n = block_next(h, b, &ok)) {
        int n_ok = 1;
        block_next(h, n, &n_ok);
        if (!n_ok) return;
        b->size += BLOCK_HEADER + n->size;
    }
}

/* Cuts `b` to `size` bytes when the rest can hold a block of its own. */
static void split(Block* b, u32 size) {
    if (b->size - size < 2 * BLOCK_HEADER) return;
    Block* rest = (Block*)((u32)b + BLOCK_HEADER + size);
    rest->size = b->size - size - BLOCK_HEADER;
    rest->state = BLOCK_FREE;
    b->size = size;
}

static void* heap_alloc(Heap* h, u32 size) {
    if (h->lo == h->hi || size > h->hi - h->lo) return 0;
    size = size ? (size + 7) & ~7u : 8;
    int ok = 1;
    for (Block* b = (Block*)h->lo; b && ok; b = block_next(h, b, &ok)) {
        if (b->state != BLOCK_FREE) continue;
        join_free(h, b);
        if (b->size < size) continue;
        split(b, size);
        b->state = BLOCK_USED;
        return (u8*)b + BLOCK_HEADER;
    }
    return 0;
}

/* The block of a pointer that heap_alloc returned and that is still allocated, else 0. */
static Block* block_of(const Heap* h, void* p) {
    const u32 at = (u32)p;
    if (h->lo == h->hi || (at & 7) || at < h->lo + BLOCK_HEADER || at >= h->hi) return 0;
    Block* b = (Block*)(at - BLOCK_HEADER);
    return b->state == BLOCK_USED ? b : 0;
}

static void heap_free(Heap* h, void* p) {
    Block* b = block_of(h, p);
    if (!b) return;
    b->state = BLOCK_FREE;
    join_free(h, b);
}

/* A0:39 InitHeap(addr, size). */
void k_init_heap(u32 addr, u32 size) { heap_init(&s_user, addr, size); }

/* A0:33 malloc(size): the block, or 0 when none is large enough (or before InitHeap). */
void* k_malloc(u32 size) { return heap_alloc(&s_user, size); }

/* A0:34 free(buf): pointers that are not an allocated block of the heap are ignored. */
void k_free(void* p) { heap_free(&s_user, p); }

/* A0:37 calloc(count, size): zeroed; 0 when the product overflows. */
void* k_calloc(u32 count, u32 size) {
    if (size && count > 0xFFFFFFFFu / size) return 0;
    const u32 bytes = count * size;
    u8* p = heap_alloc(&s_user, bytes);
    for (u32 i = 0; p && i < bytes; ++i) p[i] = 0;
    return p;
}

/* A0:38 realloc(buf, size): grows in place when the next block is free, otherwise moves; 0 (the
   old block kept) when no room is found. realloc(0, n) allocates, realloc(p, 0) frees. */
void* k_realloc(void* p, u32 size) {
    Heap* h = &s_user;
    if (!p) return heap_alloc(h, size);
    if (size == 0) {
        heap_free(h, p);
        return 0;
    }
    Block* b = block_of(h, p);
    if (!b || size > h->hi - h->lo) return 0;
    const u32 want = (size + 7) & ~7u;
    if (b->size < want) {
        b->state = BLOCK_FREE;  /* lets join_free take the free blocks behind it */
        join_free(h, b);
        b->state = BLOCK_USED;
    }
    if (b->size >= want) {
        split(b, want);
        return p;
    }
    u8* q = heap_alloc(h, size);
    if (!q) return 0;
    const u8* from = p;
    for (u32 i = 0; i < b->size; ++i) q[i] = from[i];
    heap_free(h, p);
    return q;
}

/* C0:08 SysInitMemory(addr, size): the kernel's heap. */
void k_sys_init_memory(u32 addr, u32 size) {
    heap_init(&s_kernel, addr, size);
    s_kernel_ready = 1;
}

/* B0:00 alloc_kernel_memory(size). */
void* k_alloc_kernel_memory(u32 size) {
    if (!s_kernel_ready) k_sys_init_memory(KERNEL_HEAP_DEFAULT, KERNEL_HEAP_DEFAULT_SIZE);
    return heap_alloc(&s_kernel, size);
}

/* B0:01 free_kernel_memory(buf). */
void k_free_kernel_memory(void* p) { heap_free(&s_kernel, p); }
