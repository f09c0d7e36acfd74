# Trapping arithmetic that does not overflow, then one ADD that does: the program ends there.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    li    $8, 0x7FFFFFF7
    addi  $9, $8, 8           # 0x7FFFFFFF
    li    $10, 0xFFFFFFFF
    addiu $11, $0, 1
    add   $12, $10, $11       # 0, no trap
    sub   $13, $11, $10       # 2
    li    $14, 0x80000000
    sub   $15, $14, $11       # overflows: the program ends here
    addiu $2, $0, -1
    jr    $31
    nop
