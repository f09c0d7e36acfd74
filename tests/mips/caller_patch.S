# A callee that rewrites its caller: patch_caller replaces the instruction just after the caller's
# call ("addiu s0, zero, 1") by "addiu s0, zero, 2" and returns, and the caller runs what RAM then
# holds. That instruction starts a cache line first fetched after the write, so the console runs
# the new one too. s0 = 2 at the end.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    addiu $sp, $sp, -8
    sw    $31, 0($sp)
    jal   patch_caller
    nop
after:
    addiu $16, $0, 1
    lw    $31, 0($sp)
    nop
    jr    $31
    addiu $sp, $sp, 8

    .globl patch_caller
patch_caller:
    lui   $8, %hi(after)
    addiu $8, $8, %lo(after)
    lui   $9, 0x2410          # addiu s0, zero, 2
    ori   $9, $9, 2
    jr    $31
    sw    $9, 0($8)
