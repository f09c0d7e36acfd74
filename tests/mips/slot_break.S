# BREAK in the delay slot of a branch that is not taken: reported at the branch (slot_break_branch)
# with CAUSE.BD set; the program ends there.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    addiu $8, $0, 5
    .globl slot_break_branch
slot_break_branch:
    bne   $0, $0, 1f
    break 9
1:  addiu $2, $0, -1
    jr    $31
    nop
