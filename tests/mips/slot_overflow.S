# An overflowing ADDI in the delay slot of a call: reported at the call (slot_overflow_branch) with
# CAUSE.BD set, the link written and the destination not; the program ends there.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    addu  $16, $31, $0
    li    $8, 0x7FFFFFFF
    .globl slot_overflow_branch
slot_overflow_branch:
    jal   callee
    addi  $9, $8, 1
    jr    $16
    nop

    .globl callee
callee:
    addiu $2, $0, -1
    jr    $31
    nop
