/* The child program of the kernel-services test: the default layout (tools/psxexe/psxexe.ld), moved
   to 0x80180000, clear of the parent program that loads it. */
ENTRY(_start)

SECTIONS
{
  . = 0x80180000;
  .text : { KEEP(*(.text.start)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  . = ALIGN(16);
  _gp = . + 0x7FF0;
  .sdata : { *(.sdata .sdata.*) }
  . = ALIGN(4);
  __bss_start = .;
  .sbss (NOLOAD) : { *(.sbss .sbss.* .scommon) }
  .bss (NOLOAD) : { *(.bss .bss.* COMMON) }
  . = ALIGN(4);
  __bss_end = .;
  /DISCARD/ : {
    *(.reginfo) *(.MIPS.abiflags) *(.MIPS.options) *(.pdr) *(.comment) *(.note .note.*)
    *(.gnu.attributes) *(.mdebug*) *(.eh_frame*)
  }
}
