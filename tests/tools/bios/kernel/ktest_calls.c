/* The kernel-call stubs of ktest.h: the number in t1 and a jump through the vector, the way the
   console's libraries call the kernel. */
#include "ktest.h"

/* The number is loaded in the jump's delay slot, so it is set before the kernel's first
   instruction; noreorder keeps it there. No frame is made and $31 is untouched, so stack arguments
   stay in place and the kernel returns straight to the C caller. */
#define KTEST_DEFINE(vector, number, ret, name, args)   \
    __asm__("    .text\n"                               \
            "    .globl " #name "\n"                    \
            "    .type " #name ", @function\n"          \
            #name ":\n"                                 \
            "    .set push\n"                           \
            "    .set noreorder\n"                      \
            "    li    $10, " #vector "\n"              \
            "    jr    $10\n"                           \
            "    li    $9, " #number "\n"               \
            "    .set pop\n"                            \
            "    .size " #name ", . - " #name "\n");
KTEST_CALLS(KTEST_DEFINE)

__asm__("    .text\n"
        "    .globl EnterCriticalSection\n"
        "EnterCriticalSection:\n"
        "    .set push\n"
        "    .set noreorder\n"
        "    li    $4, 1\n"
        "    syscall\n"
        "    jr    $31\n"
        "    nop\n"
        "    .globl ExitCriticalSection\n"
        "ExitCriticalSection:\n"
        "    li    $4, 2\n"
        "    syscall\n"
        "    jr    $31\n"
        "    nop\n"
        "    .globl ktest_sr\n"
        "ktest_sr:\n"
        "    mfc0  $2, $12\n"
        "    jr    $31\n"
        "    nop\n"
        "    .set pop\n");

/* The limit counts tests, not time, and with 0 polls the event is not looked at. It must already
   be enabled. */
int ktest_event_within(u32 event, u32 polls) {
    for (u32 i = 0; i < polls; ++i) {
        /* A successful test takes the event, so another wait needs a new occurrence. */
        if (sys_TestEvent(event)) return 1;
    }
    return 0;
}
