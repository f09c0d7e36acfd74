# System calls in branch delay slots. The first is served on the spot and its branch goes on to
# its target; the second is delivered to the guest's handler, which is where execution continues:
# reported at its branch (slot_syscall_branch) with CAUSE.BD set, the branch target never runs.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    addiu $4, $0, 1
    beq   $0, $0, 1f          # taken
    syscall                   # enter critical section
    addiu $2, $0, -1          # skipped
1:  addiu $17, $0, 0x11
    addiu $4, $0, 0x10
    .globl slot_syscall_branch
slot_syscall_branch:
    bne   $4, $0, 2f
    syscall
    addiu $18, $0, 0x12       # never reached
2:  addiu $2, $0, 0xBAD       # nor is the branch target
    jr    $31
    nop
