# Code overwritten at run time: patchable returns 1, then its first instruction is replaced by
# "addiu v0, zero, 2" and it is called again. s0 and s1 hold the two results.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    addiu $sp, $sp, -8
    sw    $31, 0($sp)
    jal   patchable
    nop
    addu  $16, $2, $0
    la    $8, patchable
    li    $9, 0x24020002      # addiu v0, zero, 2
    sw    $9, 0($8)
    jal   patchable
    nop
    lw    $31, 0($sp)
    addu  $17, $2, $0
    jr    $31
    addiu $sp, $sp, 8

    .globl patchable
patchable:
    addiu $2, $0, 1
    jr    $31
    nop
