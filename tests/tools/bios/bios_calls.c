/* A program that uses the kernel the way games do: A0 string and output calls, an interrupt
   handler queued with SysEnqIntRP for root counter 0, a vblank event through OpenEvent,
   EnableEvent and TestEvent, a second thread, setjmp/longjmp, a system call. Results go to `results`; the
   program returns 0x600D. */
typedef unsigned int u32;

#define I_STAT (*(volatile u32*)0x1F801070)
#define I_MASK (*(volatile u32*)0x1F801074)

#include "tools/psxexe/bios_call_stubs.h"

typedef struct IntRP {
    struct IntRP* next;
    u32 (*handle)(u32);
    u32 (*verify)(void);
    u32 unused;
} IntRP;

volatile u32 results[16];
volatile u32 rcnt_count;
static u32 thread_stack[256];
static u32 jump_buffer[12];

static u32 rcnt_verify(void) { return I_STAT & I_MASK & 0x10; }
static u32 rcnt_handle(u32 pending) {
    ++rcnt_count;
    I_STAT = ~pending;
    return 0;
}
static IntRP rcnt_element = {0, rcnt_handle, rcnt_verify, 0};

static void second_thread(void) {
    results[8] = 0x7777;
    b0_call(0x10, 0xFF000000);  /* ChangeThread back to the boot thread; never resumed */
    for (;;) {
    }
}

/* System call 0 goes to the kernel's handler, which resumes after it with every register kept. */
static u32 guest_syscall(void) {
    register u32 v0 __asm__("$2") = 0x1234;
    register u32 s0 __asm__("$16") = 0x5678;
    __asm__ volatile("move $4, $0\n\tsyscall" : "+r"(v0), "+r"(s0) : : "$4", "memory");
    return v0 + s0;
}

static void jump_back(void) { a0_call(0x14, (u32)jump_buffer, 0x55); }

int main(void) {
    results[0] = a0_call(0x1B, (u32)"kestravin");                     /* strlen */
    results[1] = a0_call(0x3F, (u32)"calls %d %s|%04x\n", 42, (u32)"ok", 0xBE);
    c0_call(0x02, 1, (u32)&rcnt_element);                              /* SysEnqIntRP */
    const u32 event = b0_call(0x08, 0xF2000003, 2, 0x2000, 0);          /* OpenEvent */
    results[2] = event;
    b0_call(0x0C, event);                                               /* EnableEvent */
    results[3] = b0_call(0x0B, event);                                  /* TestEvent before */
    I_MASK = 0x11;
    while (rcnt_count < 3) {
    }
    while (!b0_call(0x0B, event)) {
    }
    results[4] = rcnt_count >= 3;
    results[5] = b0_call(0x0B, event);                                  /* consumed: 0 */
    I_MASK = 0;

    const u32 thread = b0_call(0x0E, (u32)second_thread, (u32)&thread_stack[252], 0);
    results[6] = thread;
    results[7] = b0_call(0x10, thread);                                 /* ChangeThread */
    b0_call(0x0F, thread);                                              /* CloseThread */

    const u32 jumped = a0_call(0x13, (u32)jump_buffer);                /* setjmp */
    if (jumped == 0) jump_back();                                        /* longjmp(buffer, 0x55) */
    results[9] = jumped;
    results[10] = guest_syscall();
    return 0x600D;
}

__asm__(
    "    .section .text.start, \"ax\"\n"
    "    .globl _start\n"
    "_start:\n"
    "    j     main\n"
    "    nop\n");
