# BREAK with code 0x1C00 (the word 0x0007000D); the program ends there.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    addiu $8, $0, 5
    break 7
    addiu $2, $0, -1
    jr    $31
    nop
