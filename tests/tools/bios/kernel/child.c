/* The second program on the test disc, loaded and run by the first (Load and Exec, then
   LoadExec). Each run records, at a fixed address, what it was entered with and whether its data
   and BSS were loaded and zeroed, and returns 0xC0DE. */
#include "ktest.h"

static u32 s_data = 0x12345678;
static u32 s_bss;

u32 child_main(u32 a0, u32 a1, u32 sp) {
    volatile KtestChildRecord* r = (volatile KtestChildRecord*)KTEST_CHILD_RECORD;
    const u32 run = r->runs < 2 ? r->runs : 1;
    r->magic = KTEST_CHILD_MAGIC;
    r->a0[run] = a0;
    r->a1[run] = a1;
    r->sp[run] = sp;
    r->data_ok[run] = s_data == 0x12345678;
    r->bss_zero[run] = s_bss == 0;
    s_data = 0;  /* a run from a copy that was not loaded again would see these */
    s_bss = 1;
    r->runs = run + 1;
    return 0xC0DE;
}

/* Entered with the parameters in a0 and a1; passes its stack pointer as it found it. */
__asm__(
    "    .section .text.start, \"ax\"\n"
    "    .globl _start\n"
    "_start:\n"
    "    .set push\n"
    "    .set noreorder\n"
    "    j     child_main\n"
    "    move  $6, $29\n"
    "    .set pop\n");
