# Multiply and divide results read back after gaps of straight-line instructions shorter than the
# latency, just around it and well beyond it (past the interpreter's 64-cycle batch). Every case is
# a function of its own, so a test can time it alone; _start runs them all.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    addu  $16, $31, $0
    jal   div_gap10
    nop
    jal   div_gap34
    nop
    jal   div_gap35
    nop
    jal   div_gap40
    nop
    jal   div_gap70
    nop
    jal   divu_gap100
    nop
    jal   div_late
    nop
    jal   mult14_gap5
    nop
    jal   mult14_gap12
    nop
    jal   mult14_gap70
    nop
    jal   mult10_gap3
    nop
    jal   mult7_gap0
    nop
    jal   multu14_gap0
    nop
    jr    $16
    nop

# DIV/DIVU: 37 cycles, whatever the operands.
    .globl div_gap10
div_gap10:
    divu  $0, $8, $9
    .rept 10
    nop
    .endr
    mflo  $2
    jr    $31
    nop

    .globl div_gap34
div_gap34:
    div   $0, $8, $9
    .rept 34
    nop
    .endr
    mflo  $2
    jr    $31
    nop

    .globl div_gap35
div_gap35:
    div   $0, $8, $9
    .rept 35
    nop
    .endr
    mfhi  $3
    jr    $31
    nop

    .globl div_gap40
div_gap40:
    divu  $0, $8, $9
    .rept 40
    nop
    .endr
    mflo  $2
    jr    $31
    nop

    .globl div_gap70
div_gap70:
    div   $0, $8, $9
    .rept 70
    nop
    .endr
    mflo  $2
    jr    $31
    nop

    .globl divu_gap100
divu_gap100:
    divu  $0, $8, $9
    .rept 100
    nop
    .endr
    mflo  $2
    jr    $31
    nop

# The divide starts late in a run of straight-line code, so the interpreter's batch closes while
# the result is still being waited for.
    .globl div_late
div_late:
    .rept 60
    nop
    .endr
    divu  $0, $8, $9
    .rept 10
    nop
    .endr
    mflo  $2
    jr    $31
    nop

# MULT/MULTU: the latency follows the first operand (14, 10 or 7 cycles).
    .globl mult14_gap5
mult14_gap5:
    lui   $8, 0x0010
    mult  $8, $9
    .rept 5
    nop
    .endr
    mflo  $2
    jr    $31
    nop

    .globl mult14_gap12
mult14_gap12:
    lui   $8, 0x0010
    mult  $8, $9
    .rept 12
    nop
    .endr
    mfhi  $3
    jr    $31
    nop

    .globl mult14_gap70
mult14_gap70:
    lui   $8, 0x0010
    multu $8, $9
    .rept 70
    nop
    .endr
    mflo  $2
    jr    $31
    nop

    .globl mult10_gap3
mult10_gap3:
    ori   $8, $0, 0x0800
    mult  $8, $9
    .rept 3
    nop
    .endr
    mfhi  $3
    jr    $31
    nop

    .globl mult7_gap0
mult7_gap0:
    addiu $8, $0, -1
    mult  $8, $9
    mflo  $2
    jr    $31
    nop

    .globl multu14_gap0
multu14_gap0:
    addiu $8, $0, -1
    multu $8, $9
    mflo  $2
    jr    $31
    nop
