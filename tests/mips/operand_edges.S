# Every ALU, shift, set-on-less-than, multiply/divide and branch instruction with r0 in each
# operand position (source, both sources, destination), a register compared or combined with
# itself, zero and all-ones immediates and shift amounts 0, 1 and 31; a few loads and stores with
# r0 as base or data. Each result is stored in order into `results`, a branch's as 1 when taken
# and 3 when not.
#   a1 = -1, a2 = 0x80000000, a3 = 1, t0 = 0x7FFFFFFF, t1 = 31, t2 = 32, s4 = the next result
    .set noreorder
    .set noat

    .macro out r
    sw    \r, 0($20)
    addiu $20, $20, 4
    .endm

    # rd, rs, rt with r0 and the edge values in every position.
    .macro r3 op
    .irp pair, "$0, $0", "$0, $5", "$5, $0", "$0, $6", "$6, $0", "$5, $5", "$6, $6", "$5, $6", "$6, $5", "$7, $8"
    \op   $2, \pair
    out   $2
    .endr
    \op   $0, $5, $6
    out   $0
    .endm

    # The trapping forms, without the pairs that overflow.
    .macro r3_add op
    .irp pair, "$0, $0", "$0, $5", "$5, $0", "$0, $6", "$6, $0", "$5, $5", "$7, $7", "$5, $7", "$8, $5", "$6, $7"
    \op   $2, \pair
    out   $2
    .endr
    \op   $0, $5, $7
    out   $0
    .endm
    .macro r3_sub op
    .irp pair, "$0, $0", "$0, $5", "$5, $0", "$6, $0", "$0, $8", "$5, $5", "$6, $6", "$5, $6", "$6, $5", "$8, $7"
    \op   $2, \pair
    out   $2
    .endr
    \op   $0, $5, $7
    out   $0
    .endm

    .macro shift op
    .irp args, "$0, 0", "$0, 31", "$6, 0", "$6, 1", "$6, 31", "$5, 31", "$5, 0"
    \op   $2, \args
    out   $2
    .endr
    \op   $0, $6, 31
    out   $0
    .endm

    # rd, rt, rs: amounts 0 (r0), 31, 32 and -1 (both taken & 31), and rt shifted by itself.
    .macro shiftv op
    .irp args, "$0, $0", "$6, $0", "$0, $9", "$6, $9", "$6, $10", "$6, $5", "$6, $6", "$5, $9"
    \op   $2, \args
    out   $2
    .endr
    \op   $0, $6, $9
    out   $0
    .endm

    .macro imm op, regs, imms
    .irp r, \regs
    .irp i, \imms
    \op   $2, \r, \i
    out   $2
    .endr
    .endr
    \op   $0, $5, 1
    out   $0
    .endm

    # MULT/MULTU name their two sources; DIV/DIVU are given r0 as destination, the assembler's
    # form of the plain instruction (without it, it adds checks of its own).
    .macro muldiv op, divide=0
    .irp a, $0, $5, $6, $7
    .irp b, $0, $5, $6, $7
    .if \divide
    \op   $0, \a, \b
    .else
    \op   \a, \b
    .endif
    mflo  $2
    out   $2
    mfhi  $2
    out   $2
    .endr
    .endr
    .endm

    .macro br2 op, a, b
    addiu $2, $0, 0
    \op   \a, \b, 1f
    addiu $2, $2, 1
    addiu $2, $2, 2
1:  out   $2
    .endm

    .macro br1 op, a
    addiu $2, $0, 0
    \op   \a, 1f
    addiu $2, $2, 1
    addiu $2, $2, 2
1:  out   $2
    .endm

    .macro br1_link op, a
    addiu $31, $0, 0
    br1   \op, \a
    out   $31
    .endm

    .bss
    .align 2
    .globl results
results:
    .space 4 * 1024

    .text
    .globl _start
_start:
    addu  $16, $31, $0
    la    $20, results
    addiu $5, $0, -1
    lui   $6, 0x8000
    addiu $7, $0, 1
    lui   $8, 0x7FFF
    ori   $8, $8, 0xFFFF
    addiu $9, $0, 31
    addiu $10, $0, 32

    r3_add add
    r3     addu
    r3_sub sub
    r3     subu
    r3     and
    r3     or
    r3     xor
    r3     nor
    r3     slt
    r3     sltu

    shift  sll
    shift  srl
    shift  sra
    shiftv sllv
    shiftv srlv
    shiftv srav

    imm   addiu, "$0, $5, $6, $8", "0, 1, -1, 0x7FFF, -0x8000"
    imm   addi, "$0, $5, $7", "0, 1, -1, 0x7FFF, -0x8000"
    imm   addi, "$8", "0, -1, -0x8000"
    imm   addi, "$6", "0, 1, 0x7FFF"
    imm   slti, "$0, $5, $6, $8", "0, 1, -1, 0x7FFF, -0x8000"
    imm   sltiu, "$0, $5, $6, $8", "0, 1, -1, 0x7FFF, -0x8000"
    imm   andi, "$0, $5, $6", "0, 1, 0x8000, 0xFFFF"
    imm   ori, "$0, $5, $6", "0, 1, 0x8000, 0xFFFF"
    imm   xori, "$0, $5, $6", "0, 1, 0x8000, 0xFFFF"
    .irp i, 0, 1, 0x8000, 0xFFFF
    lui   $2, \i
    out   $2
    .endr
    lui   $0, 0xFFFF
    out   $0

    muldiv mult
    muldiv multu
    muldiv div, 1
    muldiv divu, 1
    mthi  $0
    mtlo  $5
    mfhi  $0
    mflo  $0
    mfhi  $2
    out   $2
    mflo  $2
    out   $2

    .irp op, beq, bne
    br2   \op, $0, $0
    br2   \op, $0, $5
    br2   \op, $5, $0
    br2   \op, $5, $5
    br2   \op, $5, $6
    br2   \op, $7, $7
    .endr
    .irp op, blez, bgtz, bltz, bgez
    br1   \op, $0
    br1   \op, $5
    br1   \op, $7
    br1   \op, $6
    .endr
    .irp op, bltzal, bgezal
    br1_link \op, $0
    br1_link \op, $5
    br1_link \op, $7
    .endr

    # Loads into r0, loads based on r0 (the kernel area's first words) and stores of r0.
    sw    $5, -4($29)
    lw    $0, -4($29)
    lb    $0, -4($29)
    lhu   $0, -4($29)
    lwl   $0, -1($29)
    lwr   $0, -4($29)
    lw    $2, 0x100($0)
    nop
    out   $2
    lbu   $2, 0x103($0)
    nop
    out   $2
    sw    $0, -8($29)
    sh    $0, -10($29)
    sb    $0, -11($29)
    swl   $0, -13($29)
    swr   $0, -16($29)
    lw    $2, -8($29)
    lw    $3, -12($29)
    lw    $4, -16($29)
    out   $2
    out   $3
    out   $4

    jr    $16
    nop
