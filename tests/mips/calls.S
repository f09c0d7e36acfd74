# Calls and returns: recursion 10,000 calls deep, a loop that branches back to its function's
# entry, a function that falls through into the next one, and a tail call.
#   s0 = recursion depth reached, s1 = loop iterations, s4 = second_half called directly,
#   s2/s3 = first_half falling through into second_half, s5 = tail call result.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    addiu $sp, $sp, -8
    sw    $31, 0($sp)
    li    $4, 10000
    jal   depth
    nop
    addu  $16, $2, $0
    li    $4, 5
    jal   countdown
    addu  $17, $0, $0
    addiu $18, $0, 1
    jal   second_half
    nop
    addu  $20, $19, $0
    jal   first_half
    nop
    jal   tail_caller
    nop
    lw    $31, 0($sp)
    nop
    jr    $31
    addiu $sp, $sp, 8

    .globl depth
depth:
    beq   $4, $0, 1f
    addiu $sp, $sp, -8
    sw    $31, 0($sp)
    jal   depth
    addiu $4, $4, -1
    lw    $31, 0($sp)
    addiu $2, $2, 1
    jr    $31
    addiu $sp, $sp, 8
1:  addu  $2, $0, $0
    jr    $31
    addiu $sp, $sp, 8

    .globl countdown
countdown:
    addiu $17, $17, 1
    addiu $4, $4, -1
    bgtz  $4, countdown
    nop
    jr    $31
    nop

    .globl first_half
first_half:
    addiu $18, $0, 7
    .globl second_half
second_half:
    addiu $19, $18, 1
    jr    $31
    nop

    .globl tail_caller
tail_caller:
    addiu $21, $0, 3
    j     tail_target
    nop

    .globl tail_target
tail_target:
    jr    $31
    addiu $21, $21, 4

    # Called once so that tail_target is a function of its own.
    jal   tail_target
    nop
