/* Default layout of MIPS programs wrapped into PS-X EXEs: code, read-only data, data and small
   data from 0x80010000 (the usual load address, above the kernel's RAM), then BSS, which the
   loader zeroes. An entry routine placed in .text.start comes first. */
ENTRY(_start)

SECTIONS
{
  . = 0x80010000;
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
