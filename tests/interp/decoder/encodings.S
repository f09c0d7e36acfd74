# Real R3000A encodings for the decoder tests: one instruction per line, linked at 0x80010000.
# The test pairs the n-th instruction line here with the n-th word of the image, so every line
# must assemble to exactly one word (.set nomacro makes the assembler refuse anything else).
    .set noreorder
    .set noat
    .set nomacro
    .text
    .globl _start
_start:
    nop
    sll $8, $9, 4
    srl $8, $9, 31
    sra $8, $9, 1
    sllv $8, $9, $10
    srlv $8, $9, $10
    srav $8, $9, $10
    jr $31
    jalr $9
    jalr $4, $9
    jalr $0, $9
    syscall
    syscall 5
    break 7
    mfhi $8
    mthi $9
    mflo $10
    mtlo $11
    mult $4, $5
    multu $4, $5
    div $0, $4, $5
    divu $0, $4, $5
    add $2, $4, $5
    addu $2, $4, $5
    sub $2, $4, $5
    subu $2, $4, $5
    and $2, $4, $5
    or $2, $4, $5
    xor $2, $4, $5
    nor $2, $4, $5
    slt $2, $4, $5
    sltu $2, $4, $5
    bltz $4, .+8
    bgez $4, .-4
    bltzal $4, .+12
    bgezal $0, .+16
    j 0x80012340
    jal 0x8001fffc
    beq $4, $5, .+0x20
    beq $0, $0, .-0x20
    bne $4, $5, .+0x20000
    blez $4, .-0x1fffc
    bgtz $4, .+4
    addi $8, $9, -1
    addiu $29, $29, -24
    slti $8, $9, -32768
    sltiu $8, $9, 0x7fff
    andi $8, $9, 0xffff
    ori $8, $9, 0x8000
    xori $8, $9, 0x1234
    lui $8, 0x8001
    mfc0 $8, $12
    cfc0 $8, $12
    mtc0 $9, $13
    ctc0 $9, $12
    rfe
    mfc2 $8, $9
    cfc2 $8, $31
    mtc2 $9, $14
    ctc2 $9, $26
    c2 0x0180001
    lb $8, -4($29)
    lh $8, 2($4)
    lwl $8, 3($4)
    lw $8, 0x7ffc($4)
    lbu $8, -1($0)
    lhu $8, -2($4)
    lwr $8, 0($4)
    sb $9, 1($4)
    sh $9, 2($4)
    swl $9, 3($4)
    sw $9, -8($29)
    swr $9, 0($4)
    lwc2 $3, 8($4)
    swc2 $14, -8($29)
