# Integer ALU and shift sequence; the results stay in registers for the caller to compare.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    lui   $8, 0x1234
    ori   $8, $8, 0x5678          # t0 = 0x12345678
    addiu $9, $0, -3              # t1 = -3
    addu  $10, $8, $9
    subu  $11, $9, $8
    and   $12, $8, $9
    or    $13, $8, $9
    xor   $14, $8, $9
    nor   $15, $8, $9
    slt   $16, $9, $8             # signed: -3 < t0
    sltu  $17, $9, $8             # unsigned: 0xFFFFFFFD > t0
    sll   $18, $8, 4
    srl   $19, $9, 28
    sra   $20, $9, 1
    addiu $21, $0, 5
    sllv  $22, $8, $21
    srav  $23, $9, $21
    xori  $24, $8, 0xFFFF
    andi  $25, $9, 0x00F0
    sltiu $2, $8, -1              # immediate sign-extended, compared unsigned
    slti  $3, $9, -2
    jr    $31
    nop
