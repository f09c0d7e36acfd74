/* The demo's overlay: one flat image from OVERLAY_BASE (overlay.h), its header first. */
SECTIONS
{
  . = 0x80100000;
  .text : { KEEP(*(.text.header)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.* .sdata .sdata.*) }
  . = ALIGN(4);
  overlay_end = .;
  .bss (NOLOAD) : { *(.sbss .sbss.* .scommon .bss .bss.* COMMON) }
  /DISCARD/ : {
    *(.reginfo) *(.MIPS.abiflags) *(.MIPS.options) *(.pdr) *(.comment) *(.note .note.*)
    *(.gnu.attributes) *(.mdebug*) *(.eh_frame*)
  }
}
