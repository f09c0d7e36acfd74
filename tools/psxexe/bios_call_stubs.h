/* Calls into the BIOS the way programs make them, for MIPS programs of ours: the function number
   in t1 and a jump through the A0, B0 or C0 vector. `b0_call(0x08, a, b, c, d)` passes the number
   and up to four arguments. Include it in one source file of a program: it defines the stubs. */
#ifndef KESTRAVIN_BIOS_CALL_STUBS_H
#define KESTRAVIN_BIOS_CALL_STUBS_H

unsigned int a0_call(unsigned int fn, ...);
unsigned int b0_call(unsigned int fn, ...);
unsigned int c0_call(unsigned int fn, ...);

__asm__(
    "    .set push\n"
    "    .set noreorder\n"
    "    .text\n"
    /* The function number comes first, so shift the arguments down: t1 = a0, a0..a3 = a1..a3 and
       the first stack argument. */
    ".macro CALL_VIA name, vector\n"
    "    .globl \\name\n"
    "\\name:\n"
    "    move  $9, $4\n"
    "    move  $4, $5\n"
    "    move  $5, $6\n"
    "    move  $6, $7\n"
    "    lw    $7, 16($29)\n"
    "    li    $10, \\vector\n"
    "    jr    $10\n"
    "    nop\n"
    ".endm\n"
    "    CALL_VIA a0_call, 0xA0\n"
    "    CALL_VIA b0_call, 0xB0\n"
    "    CALL_VIA c0_call, 0xC0\n"
    "    .set pop\n");

#endif
