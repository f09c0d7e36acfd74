# Sums a word table from .data into a BSS word and copies a string byte by byte into a BSS
# buffer; v0 holds the sum on return.
    .set noreorder
    .set noat

    .data
    .align 2
table:
    .word 3, 5, 7, 0x100, 0xFFFFFFFF
table_end:
message:
    .asciz "kestravin"

    .bss
    .align 2
sum:
    .space 4
copy:
    .space 16

    .text
    .globl _start
_start:
    lui   $8, %hi(table)
    addiu $8, $8, %lo(table)
    lui   $9, %hi(table_end)
    addiu $9, $9, %lo(table_end)
    addu  $2, $0, $0
1:  lw    $10, 0($8)
    addiu $8, $8, 4
    bne   $8, $9, 1b
    addu  $2, $2, $10
    lui   $11, %hi(sum)
    sw    $2, %lo(sum)($11)
    lui   $8, %hi(message)
    addiu $8, $8, %lo(message)
    lui   $9, %hi(copy)
    addiu $9, $9, %lo(copy)
2:  lbu   $10, 0($8)
    addiu $8, $8, 1
    sb    $10, 0($9)
    bne   $10, $0, 2b
    addiu $9, $9, 1
    jr    $31
    nop
