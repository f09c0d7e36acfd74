/* Kestravin BIOS image: 512 KB of ROM at 0xBFC00000 holding the boot code, then the kernel and
   the shell, each stored as one contiguous block that the boot code copies to RAM and each
   linked at its RAM address. Objects are assigned by their source names: rom_*, kernel_*,
   shell_*. Everything else is zero up to the end of the ROM. */
OUTPUT_ARCH(mips)
ENTRY(rom_reset)

SECTIONS
{
  .rom 0xBFC00000 : AT(0xBFC00000)
  {
    KEEP(*(.text.reset))
    *.objs/*_rom_*.o(.text .text.*)
    *.objs/*_rom_*.o(.rodata .rodata.* .rodata1)
    . = ALIGN(16);
  }

  /* The kernel runs at physical addresses from 0: vectors, call stubs and kernel variables in
     its first 0x200 bytes, then code, constants, data and zeroed data, all stored in the ROM
     so that one copy installs everything. */
  .kernel 0x00000000 : AT(LOADADDR(.rom) + SIZEOF(.rom))
  {
    __kernel_ram_start = .;
    KEEP(*(.kernel.low))
    *.objs/*_kernel_*.o(.text .text.*)
    *.objs/*_kernel_*.o(.rodata .rodata.* .rodata1)
    *.objs/*_kernel_*.o(.data .data.* .sdata .sdata.*)
    *.objs/*_kernel_*.o(.sbss .sbss.* .scommon .bss .bss.* COMMON)
    . = ALIGN(16);
    __kernel_ram_end = .;
  }
  __kernel_rom_start = LOADADDR(.kernel);
  __kernel_rom_end = LOADADDR(.kernel) + SIZEOF(.kernel);

  /* The shell runs in KSEG0 between the kernel and the boot stack. */
  .shell 0x8000C000 : AT(__kernel_rom_end)
  {
    __shell_ram_start = .;
    KEEP(*(.text.shell_entry))
    *.objs/*_shell_*.o(.text .text.*)
    *.objs/*_shell_*.o(.rodata .rodata.* .rodata1)
    *.objs/*_shell_*.o(.data .data.* .sdata .sdata.*)
    *.objs/*_shell_*.o(.sbss .sbss.* .scommon .bss .bss.* COMMON)
    . = ALIGN(16);
    __shell_ram_end = .;
  }
  __shell_rom_start = LOADADDR(.shell);
  __shell_rom_end = LOADADDR(.shell) + SIZEOF(.shell);

  /* Pads the image to the full 512 KB. */
  .rom_end 0xBFC7FFFC : AT(0xBFC7FFFC) { LONG(0) }

  /* Anything not placed above (ROM data, objects named otherwise) would be lost: refuse it. */
  .unplaced : { *(.text .text.* .rodata .rodata.* .data .data.* .sdata .sdata.* .sbss .sbss.* .scommon .bss .bss.* COMMON) }

  /DISCARD/ : {
    *(.reginfo) *(.MIPS.abiflags) *(.MIPS.options) *(.pdr) *(.comment) *(.note .note.*)
    *(.gnu.attributes) *(.mdebug*) *(.eh_frame*)
  }
}

ASSERT(SIZEOF(.unplaced) == 0, "BIOS: a section of an object was not placed (ROM code has no writable data)")
ASSERT(__kernel_ram_end <= 0xC000, "BIOS: the kernel runs into the shell")
ASSERT(__shell_ram_end <= 0x8000E000, "BIOS: the shell runs into the boot stack")
ASSERT(__shell_rom_end <= 0xBFC7FFFC, "BIOS: the image exceeds 512 KB")
