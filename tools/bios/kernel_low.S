# Kernel code that C cannot express: the low page (exception vector, call vectors, kernel
# variables), exception entry and return, setjmp/longjmp, the call-table dispatchers, ChangeThread
# and the end of the guest. The kernel is linked and run at physical addresses from 0.
#include "tools/bios/bios.h"

    .set noreorder
    .set noat

#define TCB_REG(n) (0x08 + 4 * (n))
#define TCB_EPC   0x88
#define TCB_HI    0x8C
#define TCB_LO    0x90
#define TCB_SR    0x94
#define TCB_CAUSE 0x98

# ---------------------------------------------------------------------------------------------
# Low page: the boot code copies it with the rest of the kernel, so every vector and kernel
# variable is in place the moment the copy ends. 0x00-0x7F stay zero.
    .section .kernel.low, "ax"
    .globl k_low_page
k_low_page:
    .org 0x60
    .word 2                            # RAM size in megabytes (SetMem)
    .org 0x80
k_vector:                              # general exception vector (BEV clear)
    lui   $26, %hi(k_exception_entry)
    addiu $26, $26, %lo(k_exception_entry)
    jr    $26
    nop

    .org 0xA0
    lui   $8, %hi(k_a0_dispatch)
    addiu $8, $8, %lo(k_a0_dispatch)
    jr    $8
    nop

    .org 0xB0
    lui   $8, %hi(k_b0_dispatch)
    addiu $8, $8, %lo(k_b0_dispatch)
    jr    $8
    nop

    .org 0xC0
    lui   $8, %hi(k_c0_dispatch)
    addiu $8, $8, %lo(k_c0_dispatch)
    jr    $8
    nop

    .org KVAR_INTRP_TABLE
    .globl k_kernel_vars
k_kernel_vars:
    .word k_intrp_heads, 8 * INTRP_PRIORITIES
    .word k_pcb, 4
    .word k_tcbs, 192 * KERNEL_TCB_COUNT
    .word 0, 0
    .word k_evcbs, 28 * KERNEL_EVCB_COUNT
    .org 0x200

    .text

# ---------------------------------------------------------------------------------------------
# Exception entry, reached through the vector with k0 = this address. Saves the interrupted
# context into the TCB of the current thread and hands it to k_exception on the kernel stack.
    .globl k_exception_entry
    .type k_exception_entry, @function
k_exception_entry:
    lw    $26, KVAR_PCB($0)
    nop
    lw    $26, 0($26)
    nop
    .irp n, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,27,28,29,30,31
    sw    $\n, TCB_REG(\n)($26)
    .endr
    mfhi  $1
    sw    $1, TCB_HI($26)
    mflo  $1
    sw    $1, TCB_LO($26)
    mfc0  $1, $12
    nop
    sw    $1, TCB_SR($26)
    mfc0  $1, $13
    nop
    sw    $1, TCB_CAUSE($26)
    mfc0  $1, $14
    nop
    sw    $1, TCB_EPC($26)
    lui   $29, %hi(k_exception_stack + K_EXCEPTION_STACK_BYTES - 16)
    addiu $29, $29, %lo(k_exception_stack + K_EXCEPTION_STACK_BYTES - 16)
    jal   k_exception
    move  $4, $26
    b     k_return_from_exception       # k_exception does not come back; stay safe if it does
    nop
    .size k_exception_entry, . - k_exception_entry

# B0:17 ReturnFromException: reload the context of the current thread and resume it. The saved SR has
# the mode stack pushed; RFE in the delay slot pops it as the jump is taken.
    .globl k_return_from_exception
    .type k_return_from_exception, @function
k_return_from_exception:
    lw    $26, KVAR_PCB($0)
    nop
    lw    $26, 0($26)
    nop
    lw    $1, TCB_HI($26)
    nop
    mthi  $1
    lw    $1, TCB_LO($26)
    nop
    mtlo  $1
    lw    $1, TCB_SR($26)
    nop
    mtc0  $1, $12
    .irp n, 2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,27,28,29,30,31
    lw    $\n, TCB_REG(\n)($26)
    .endr
    lw    $1, TCB_REG(1)($26)
    lw    $26, TCB_EPC($26)
    nop
    jr    $26
    rfe
    .size k_return_from_exception, . - k_return_from_exception

# A0:13 setjmp(buf): ra, sp, fp, s0-s7, gp; returns 0.
    .globl k_setjmp
    .type k_setjmp, @function
k_setjmp:
    sw    $31, 0($4)
    sw    $29, 4($4)
    sw    $30, 8($4)
    sw    $16, 12($4)
    sw    $17, 16($4)
    sw    $18, 20($4)
    sw    $19, 24($4)
    sw    $20, 28($4)
    sw    $21, 32($4)
    sw    $22, 36($4)
    sw    $23, 40($4)
    sw    $28, 44($4)
    jr    $31
    move  $2, $0
    .size k_setjmp, . - k_setjmp

# A0:14 longjmp(buf, value): the context-restore routine. Reloads ra, sp, fp, s0-s7 and gp in
# this order and returns value from the matching setjmp. Also the exit path of a custom
# exit-from-exception hook, so it may run inside an exception handler.
    .globl k_longjmp
    .type k_longjmp, @function
k_longjmp:
    lw    $31, 0($4)
    lw    $29, 4($4)
    lw    $30, 8($4)
    lw    $16, 12($4)
    lw    $17, 16($4)
    lw    $18, 20($4)
    lw    $19, 24($4)
    lw    $20, 28($4)
    lw    $21, 32($4)
    lw    $22, 36($4)
    lw    $23, 40($4)
    lw    $28, 44($4)
    move  $2, $5
    jr    $31
    nop
    .size k_longjmp, . - k_longjmp

# Call-table dispatchers: t1 holds the function number; t0 and t2 are free to use, as the call
# stubs of programs clobber them anyway. Numbers past the end of a table return 0.
.macro CALL_TABLE name, table, count
    .globl \name
    .type \name, @function
\name:
    sltiu $10, $9, \count
    beq   $10, $0, k_no_function
    sll   $10, $9, 2
    lui   $8, %hi(\table)
    addu  $8, $8, $10
    lw    $8, %lo(\table)($8)
    nop
    jr    $8
    nop
    .size \name, . - \name
.endm

    CALL_TABLE k_a0_dispatch, k_a0_table, K_A0_COUNT
    CALL_TABLE k_b0_dispatch, k_b0_table, K_B0_COUNT
    CALL_TABLE k_c0_dispatch, k_c0_table, K_C0_COUNT

# Every table slot without a function of its own: does nothing and returns 0.
    .globl k_no_function
    .type k_no_function, @function
k_no_function:
    jr    $31
    move  $2, $0
    .size k_no_function, . - k_no_function

# B0:10 ChangeThread(handle): an invalid or unused target returns 0 without a switch; otherwise
# system call 3 switches with the target TCB in a1. v0 = 1 is set before the call, so the
# thread sees 1 when it is resumed at its return address.
    .globl k_change_thread
    .type k_change_thread, @function
k_change_thread:
    andi  $8, $4, 0xFFFF
    sltiu $9, $8, KERNEL_TCB_COUNT
    beq   $9, $0, 1f
    sll   $9, $8, 7
    sll   $8, $8, 6
    addu  $8, $8, $9                    # index * 192
    lw    $9, KVAR_TCB_TABLE($0)
    nop
    addu  $5, $9, $8
    lw    $8, 0($5)
    li    $9, TCB_IN_USE
    bne   $8, $9, 1f
    li    $2, 1
    li    $4, 3
    syscall
    jr    $31
    nop
1:  jr    $31
    move  $2, $0
    .size k_change_thread, . - k_change_thread

# Calls an event handler. k_event_return, where handlers return to, is also the return address
# the runtime gives the event handlers that it calls itself.
    .globl k_call_handler
    .type k_call_handler, @function
k_call_handler:
    addiu $29, $29, -8
    sw    $31, 4($29)
    move  $8, $4
    jalr  $8
    move  $4, $5
    .globl k_event_return
k_event_return:
    lw    $31, 4($29)
    addiu $29, $29, 8
    jr    $31
    nop
    .size k_call_handler, . - k_call_handler

# End of the guest: the return address a program is entered with, and exit()/_exit(). Interrupts
# go off so nothing runs after the program, then a jump to address 0 leaves no next PC, which
# ends the top-level dispatch of the runtime. Only k0 changes, so the registers of the program
# stay for inspection.
    .globl k_guest_exit
    .type k_guest_exit, @function
k_guest_exit:
    mfc0  $26, $12
    nop
    srl   $26, $26, 1
    sll   $26, $26, 1
    mtc0  $26, $12
    nop
    jr    $0
    nop
    .size k_guest_exit, . - k_guest_exit
