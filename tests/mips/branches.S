# Every branch and jump kind, taken and not taken. s0 collects one bit per path that went the
# expected way, s1 counts delay slots that ran, s2 collects bits set by called routines and by the
# target of a JALR that links nowhere; v0 is 0x600D at the end, or -1 when a path went wrong.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    addiu $sp, $sp, -8
    sw    $31, 0($sp)
    addu  $16, $0, $0
    addu  $17, $0, $0
    addu  $18, $0, $0
    addiu $8, $0, -1
    addiu $9, $0, 1

    beq   $9, $9, 1f
    nop
    j     fail
    nop
1:  ori   $16, $16, 0x1
    beq   $8, $9, fail
    nop
    ori   $16, $16, 0x2
    bne   $8, $9, 2f
    nop
    j     fail
    nop
2:  ori   $16, $16, 0x4
    bne   $9, $9, fail
    nop
    ori   $16, $16, 0x8
    blez  $8, 3f
    nop
    j     fail
    nop
3:  ori   $16, $16, 0x10
    blez  $9, fail
    nop
    ori   $16, $16, 0x20
    blez  $0, 4f
    nop
    j     fail
    nop
4:  ori   $16, $16, 0x40
    bgtz  $9, 5f
    nop
    j     fail
    nop
5:  ori   $16, $16, 0x80
    bgtz  $0, fail
    nop
    ori   $16, $16, 0x100
    bltz  $8, 6f
    nop
    j     fail
    nop
6:  ori   $16, $16, 0x200
    bltz  $9, fail
    nop
    ori   $16, $16, 0x400
    bgez  $9, 7f
    nop
    j     fail
    nop
7:  ori   $16, $16, 0x800
    bgez  $8, fail
    nop
    ori   $16, $16, 0x1000

    # Delay slots run on both paths.
    beq   $0, $0, 8f
    addiu $17, $17, 1
8:  bne   $0, $0, fail
    addiu $17, $17, 1
    # The condition is read before the delay slot changes the register.
    addiu $10, $0, 1
    bne   $10, $0, 9f
    addu  $10, $0, $0
    j     fail
    nop
9:  ori   $16, $16, 0x2000

    # Branch-and-link: links on both paths.
    bltzal $8, set_bit0
    nop
    bltzal $9, fail
    nop
10: la    $11, 10b
    bne   $31, $11, fail
    nop
    bgezal $9, set_bit1
    nop
    bgezal $8, fail
    nop
11: la    $11, 11b
    bne   $31, $11, fail
    nop
    bgezal $0, set_bit2
    nop

    # Calls and jumps through registers.
    jal   set_bit3
    nop
    la    $12, set_bit4_via_t5
    jalr  $13, $12
    nop
    la    $12, 12f
    jr    $12
    nop
    j     fail
    nop
12: ori   $16, $16, 0x4000
    j     13f
    addiu $17, $17, 1
    j     fail
    nop
13: ori   $16, $16, 0x8000

    # JALR with rd 0 links to r0, that is nowhere: r31 keeps its value.
    li    $31, 0x5A5A
    la    $12, 14f
    jalr  $0, $12
    nop
    j     fail
    nop
14: li    $11, 0x5A5A
    bne   $31, $11, fail
    nop
    ori   $18, $18, 0x20

    lw    $31, 0($sp)
    addiu $2, $0, 0x600D
    jr    $31
    addiu $sp, $sp, 8

fail:
    lw    $31, 0($sp)
    addiu $sp, $sp, 8
    jr    $31
    addiu $2, $0, -1

set_bit0:
    jr    $31
    ori   $18, $18, 0x1
set_bit1:
    jr    $31
    ori   $18, $18, 0x2
set_bit2:
    jr    $31
    ori   $18, $18, 0x4
set_bit3:
    jr    $31
    ori   $18, $18, 0x8
set_bit4_via_t5:
    jr    $13
    ori   $18, $18, 0x10
