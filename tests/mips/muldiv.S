# MULT, MULTU, DIV and DIVU on edge values, with HI and LO moved out after each; MTHI and MTLO.
# Each case stores LO then HI into results (BSS), in the order of the operand table.
    .set noreorder
    .set noat
    .data
    .align 2
operands:
    .word 7, 3
    .word 0xFFFFFFF9, 3           # -7, 3
    .word 0x80000000, 0xFFFFFFFF  # INT_MIN, -1
    .word 5, 0
    .word 0xFFFFFFFB, 0           # -5, 0
    .word 0, 0
    .word 0xFFFFFFFF, 0xFFFFFFFF
    .word 0x12345678, 0x9ABCDEF0
operands_end:
    .bss
    .align 2
    .globl results
results:
    .space 8 * 8 * 4 * 2

    .text
    .globl _start
_start:
    la    $8, operands
    la    $9, operands_end
    la    $10, results
1:  lw    $11, 0($8)
    lw    $12, 4($8)
    nop
    mult  $11, $12
    mflo  $13
    mfhi  $14
    sw    $13, 0($10)
    sw    $14, 4($10)
    multu $11, $12
    mflo  $13
    mfhi  $14
    sw    $13, 8($10)
    sw    $14, 12($10)
    div   $0, $11, $12
    mflo  $13
    mfhi  $14
    sw    $13, 16($10)
    sw    $14, 20($10)
    divu  $0, $11, $12
    mflo  $13
    mfhi  $14
    sw    $13, 24($10)
    sw    $14, 28($10)
    addiu $8, $8, 8
    bne   $8, $9, 1b
    addiu $10, $10, 32
    li    $15, 0xCAFEF00D
    mthi  $15
    mtlo  $0
    mfhi  $2
    mflo  $3
    jr    $31
    nop
