# System-control moves and system calls: SR round trip, EPC-style scratch register, critical
# section enter (a0 from a register) and leave (a0 set right before the SYSCALL).
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    mfc0  $8, $12
    nop
    li    $9, 0x00000401
    or    $10, $8, $0
    mtc0  $10, $12            # write SR back unchanged
    nop
    mfc0  $11, $12
    li    $12, 0x1234
    mtc0  $12, $3             # BPC, a register nothing reacts to
    nop
    mfc0  $13, $3
    nop
    addiu $14, $0, 1
    addu  $4, $14, $0
    syscall                   # enter critical section; a0 not provable: full form
    nop
    addiu $4, $0, 2
    syscall                   # leave critical section: short form
    addiu $2, $13, 1
    jr    $31
    nop
