/* The shell: copied from ROM to RAM and called once during boot, before the program is loaded.
   Ours only announces itself on the debug port; it returns 0 like a shell that chose to boot.
   With nothing to boot, the console stays here, idle, until it is switched off. */
#include "tools/bios/bios.h"

int shell_printf(const char* fmt, ...);

__attribute__((section(".text.shell_entry"))) int shell_main(void) {
    shell_printf("Kestravin BIOS\n");
    return 0;
}

/* Interrupts on, so the vblank keeps being taken as on a console sitting in its shell. */
__attribute__((noreturn)) void shell_idle(void) {
    HW32(I_MASK) = 1;
    __asm__ volatile("mtc0 %0, $12" : : "r"(0x401));
    for (;;) {
    }
}

/* printf through the A0 call vector, the way programs call the kernel. */
__asm__(
    "    .text\n"
    "    .globl shell_printf\n"
    "    .type shell_printf, @function\n"
    "shell_printf:\n"
    "    .set push\n"
    "    .set noreorder\n"
    "    li    $10, 0xA0\n"
    "    jr    $10\n"
    "    li    $9, 0x3F\n"
    "    .set pop\n"
    "    .size shell_printf, . - shell_printf\n");
