/* Program loading: LoadTest, Load and Exec of the child program on the disc, Exec of a header the
   program makes itself, and last LoadExec, which puts the child in the program's place: the
   child's return ends the guest.
   v[0]: LoadTest's answer; v[1]: Exec's answer; v[2]: the stack pointer Exec's own header gave;
   v[3]: what the hand-made entry saw in a0, v[4] in a1; v[5]: the caller's stack pointer. */
#include "ktest.h"

#define CHILD "cdrom:\\CHILD.EXE;1"

static KtestExec s_header;
static u32 s_entry_stack[64];
static u32 s_entry_bss[16];
static u32 s_seen[3];

/* An entry point for Exec inside this program: what it was entered with. */
static u32 entry(u32 a0, u32 a1) {
    u32 sp;
    __asm__ volatile("move %0, $29" : "=r"(sp));
    s_seen[0] = a0;
    s_seen[1] = a1;
    s_seen[2] = sp;
    return 77;
}

static u32 stack_pointer(void) {
    u32 sp;
    __asm__ volatile("move %0, $29" : "=r"(sp));
    return sp;
}

void ktest_load(KtestGroup* g) {
    volatile KtestChildRecord* child = (volatile KtestChildRecord*)KTEST_CHILD_RECORD;
    child->magic = 0;
    child->runs = 0;

    g->v[0] = sys_LoadTest(CHILD, &s_header);
    CHECK(g, g->v[0] == 0x80180000 && s_header.t_addr == 0x80180000 && s_header.t_size != 0);
    CHECK(g, sys_LoadTest("cdrom:\\NOPE.EXE;1", &s_header) == 0);
    CHECK(g, sys_Load("cdrom:\\DATA\\KTEST.DAT;1", &s_header) == 0);  /* no PS-X EXE */
    CHECK(g, child->magic == 0);  /* LoadTest loads nothing */

    CHECK(g, sys_Load(CHILD, &s_header) == 1);
    CHECK(g, *(volatile u32*)s_header.pc0 != 0);
    const u32 sp = stack_pointer();
    g->v[5] = sp;
    g->v[1] = sys_Exec(&s_header, 7, 9);
    CHECK(g, g->v[1] == 1);
    CHECK(g, stack_pointer() == sp);
    CHECK(g, child->magic == KTEST_CHILD_MAGIC && child->runs == 1);
    CHECK(g, child->a0[0] == 7 && child->a1[0] == 9);
    CHECK(g, child->sp[0] == KTEST_CHILD_STACK);  /* the stack its header names */
    CHECK(g, child->data_ok[0] && child->bss_zero[0]);

    /* A header of the program's own: its BSS zeroed, its stack at s_addr + s_size. */
    KtestExec own;
    for (u32 i = 0; i < sizeof own / 4; ++i) ((u32*)&own)[i] = 0;
    for (u32 i = 0; i < 16; ++i) s_entry_bss[i] = 0xFFFFFFFF;
    own.pc0 = (u32)entry;
    own.b_addr = (u32)s_entry_bss;
    own.b_size = sizeof s_entry_bss;
    own.s_addr = (u32)s_entry_stack;
    own.s_size = sizeof s_entry_stack;
    CHECK(g, sys_Exec(&own, 0xAAAA, 0xBBBB) == 1);
    g->v[2] = s_seen[2];
    g->v[3] = s_seen[0];
    g->v[4] = s_seen[1];
    CHECK(g, s_seen[2] == (u32)s_entry_stack + sizeof s_entry_stack);
    int zero = 1;
    for (u32 i = 0; i < 16; ++i) zero &= s_entry_bss[i] == 0;
    CHECK(g, zero);
    CHECK(g, own.sp == sp && own.ret != 0);  /* what Exec kept while the entry ran */

    CHECK(g, sys_LoadExec("cdrom:\\NOPE.EXE;1", 0x801FFF00, 0) == 0);
    ktest_end(g, "load");
    sys_LoadExec(CHILD, 0x801FFF00, 0);
    sys_printf("ktest load: LoadExec returned\n");
}
