# Loads followed by independent and dependent instructions, back-to-back loads and coprocessor
# reads, for the load-delay timing; t0..t7 end with known values. The instruction after the
# last load reads the loaded register in the load-delay slot on purpose.
    .set noreorder
    .set noat
    .data
    .align 2
words:
    .word 1, 2, 3, 4
    .text
    .globl _start
_start:
    la    $4, words
    lw    $8, 0($4)
    nop
    addiu $9, $0, 10          # independent: runs inside the window
    addiu $10, $0, 20
    addu  $11, $8, $9         # reads the loaded register: ends the window
    addiu $12, $0, 30
    lw    $13, 4($4)
    lw    $14, 8($4)          # back-to-back load
    nop
    addu  $15, $13, $14
    lw    $8, 12($4)
    lwl   $9, 3($4)
    lwr   $9, 0($4)           # pair into one register
    mfc0  $10, $12
    addiu $12, $12, 1
    lw    $13, 0($4)
    addu  $14, $13, $0        # load-delay slot read
    jr    $31
    nop
