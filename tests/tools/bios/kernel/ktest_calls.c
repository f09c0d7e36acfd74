/* The kernel-call stubs of ktest.h: the number in t1 and a jump through the vector, the way the
   console's libraries call the kernel. */
#include "ktest.h"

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
