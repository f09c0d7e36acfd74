# ROM entry points: the reset vector at 0xBFC00000, the exception vector used while SR.BEV is
# set (0xBFC00180), and the few ROM routines that need exact instructions.
#include "tools/bios/bios.h"
#include "tools/bios/boot_failure.h"

/* Cache control during a flush: tag-test mode with the instruction cache on. */
#define CACHE_CTRL_TAG_TEST 0x00000804

    .set noreorder
    .set noat

    .section .text.reset, "ax"
    .globl rom_reset
    .type rom_reset, @function
rom_reset:
    lui   $8, 0x0040                    # BEV set, interrupts off, cache not isolated
    mtc0  $8, $12
    nop
    mtc0  $0, $13
    lui   $29, %hi(BIOS_BOOT_STACK_TOP)
    addiu $29, $29, %lo(BIOS_BOOT_STACK_TOP)
    move  $30, $29
    jal   rom_boot
    move  $28, $0
1:  b     1b
    nop
    .size rom_reset, . - rom_reset

    .org 0x180
# Exceptions while BEV is set go to the kernel handler, as after boot. Before the kernel copy
# nothing can raise one: interrupts are off and the boot code makes no system call.
    .globl rom_bev_exception
    .type rom_bev_exception, @function
rom_bev_exception:
    lui   $26, %hi(k_exception_entry)
    addiu $26, $26, %lo(k_exception_entry)
    jr    $26
    nop
    .size rom_bev_exception, . - rom_bev_exception

    .text

# Invalidates the instruction cache the documented way: with the cache-control register in
# tag-test mode and the cache isolated, a word store of zero to each of the 256 16-byte lines
# clears the line's valid bits and reaches no memory. Interrupts stay off throughout; SR and the
# cache-control register get their values back. Runs from ROM, so uncached.
    .globl rom_flush_icache
    .type rom_flush_icache, @function
rom_flush_icache:
    mfc0  $12, $12                      # SR to restore
    lui   $13, 0xFFFE                   # cache-control register at 0xFFFE0130
    mtc0  $0, $12                       # interrupts off
    lw    $14, 0x0130($13)              # its value to restore
    li    $8, CACHE_CTRL_TAG_TEST
    sw    $8, 0x0130($13)
    lui   $8, 0x0001                    # IsC: stores go to the cache only
    mtc0  $8, $12
    nop
    nop
    move  $9, $0
    li    $10, 0x1000                   # the whole 4 KB
1:  sw    $0, 0($9)
    addiu $9, $9, 16
    bne   $9, $10, 1b
    nop
    mtc0  $0, $12                       # the cache back in its place
    nop
    nop
    sw    $14, 0x0130($13)
    mtc0  $12, $12
    nop
    jr    $31
    nop
    .size rom_flush_icache, . - rom_flush_icache

# Enters a loaded program: a0 = entry, a1 = stack, a2 = gp. fp = sp, ra = the end of the guest,
# every other register 0.
    .globl rom_enter_program
    .type rom_enter_program, @function
rom_enter_program:
    move  $26, $4
    move  $29, $5
    move  $30, $5
    move  $28, $6
    lui   $31, %hi(k_guest_exit)
    addiu $31, $31, %lo(k_guest_exit)
    .irp n, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,27
    move  $\n, $0
    .endr
    jr    $26
    nop
    .size rom_enter_program, . - rom_enter_program

# The boot cannot start the disc's program: a0 = the address of the text that says why. The BREAK
# carries the code the runtime's launch recognises as a failed boot (boot_failure.h), written as a
# word so that the whole 20-bit code field is exactly that code. Nothing comes back from it.
    .globl rom_boot_failed
    .type rom_boot_failed, @function
rom_boot_failed:
    .word (BIOS_BREAK_BOOT_FAILED << 6) | 0x0D
1:  b     1b
    nop
    .size rom_boot_failed, . - rom_boot_failed

# printf through the A0 call vector, the way programs call the kernel.
    .globl rom_printf
    .type rom_printf, @function
rom_printf:
    li    $10, 0xA0
    jr    $10
    li    $9, 0x3F
    .size rom_printf, . - rom_printf

# Writes the status register.
    .globl rom_set_sr
    .type rom_set_sr, @function
rom_set_sr:
    mtc0  $4, $12
    nop
    jr    $31
    nop
    .size rom_set_sr, . - rom_set_sr
