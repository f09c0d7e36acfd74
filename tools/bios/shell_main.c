/* The shell: copied from ROM to RAM and called once during boot, before the program is loaded.
   Ours only announces itself on the debug port; it returns 0 like a shell that chose to boot. */
#include "tools/bios/bios.h"

int shell_printf(const char* fmt, ...);

__attribute__((section(".text.shell_entry"))) int shell_main(void) {
    shell_printf("Kestravin BIOS\n");
    return 0;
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
