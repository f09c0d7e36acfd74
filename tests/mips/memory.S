# Loads and stores of every width and alignment. Loads fill s0..s7, t0..t9 and v0/v1 from a
# constant table; stores build a 32-byte pattern in BSS (out).
    .set noreorder
    .set noat
    .data
    .align 2
table:
    .word 0x89ABCDEF, 0x01234567, 0xFEDCBA98
    .bss
    .align 2
    .globl out
out:
    .space 32

    .text
    .globl _start
_start:
    la    $4, table
    lb    $16, 0($4)          # 0xFFFFFFEF
    lbu   $17, 1($4)          # 0xCD
    lb    $18, 3($4)          # 0xFFFFFF89
    lh    $19, 2($4)          # 0xFFFF89AB
    lhu   $20, 0($4)          # 0xCDEF
    lh    $21, 4($4)          # 0x4567
    lw    $22, 8($4)          # 0xFEDCBA98
    addiu $23, $0, 0
    lwl   $23, 4($4)          # unaligned word at table+1
    lwr   $23, 1($4)          # 0x6789ABCD
    li    $8, 0x11111111
    lwl   $8, 0($4)           # k = 0
    li    $9, 0x22222222
    lwl   $9, 2($4)           # k = 2
    li    $10, 0x33333333
    lwr   $10, 3($4)          # k = 3
    li    $11, 0x44444444
    lwr   $11, 0($4)          # k = 0: whole word
    lw    $0, 0($4)           # a load into r0 leaves it 0
    addu  $2, $0, $0

    la    $5, out
    li    $12, 0xA1B2C3D4
    sb    $12, 0($5)
    sb    $12, 1($5)
    sb    $12, 2($5)
    sb    $12, 3($5)          # out[0..3] = D4 D4 D4 D4
    sh    $12, 4($5)
    sh    $12, 6($5)          # out[4..7] = D4 C3 D4 C3
    sw    $12, 8($5)          # out[8..11]
    sw    $0, 12($5)
    sw    $0, 16($5)
    swl   $12, 13($5)         # k = 1
    swr   $12, 18($5)         # k = 2
    addiu $13, $0, -1
    sw    $13, 20($5)
    swl   $12, 20($5)         # k = 0
    sw    $13, 24($5)
    swr   $12, 27($5)         # k = 3
    sw    $13, 28($5)
    swl   $12, 31($5)         # k = 3: whole word
    lw    $3, 8($5)
    jr    $31
    nop
