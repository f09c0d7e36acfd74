/* How our BIOS ends a boot that cannot start the disc's program, shared by the BIOS (C and
   assembly) and the runtime's launch code (C++): plain macros only.

   A disc is in the drive, but the BIOS finds no program it can start on it (no ISO 9660 volume,
   neither SYSTEM.CNF's boot file nor PSX.EXE, an unreadable or refused executable), or a staged
   executable is refused. The BIOS then executes BREAK with this code in the instruction's 20-bit
   code field, with a0 holding the address of a NUL-terminated ASCII text that says what was
   wrong (at most BIOS_BOOT_FAILURE_TEXT_MAX bytes before the NUL). The launch recognises the code
   and ends the run as a failed boot (exit status 1); any other BREAK stays the fatal trap it
   always is. No console BIOS uses this code. */
#ifndef KESTRAVIN_BIOS_BOOT_FAILURE_H
#define KESTRAVIN_BIOS_BOOT_FAILURE_H

#define BIOS_BREAK_BOOT_FAILED 0xB007F
#define BIOS_BOOT_FAILURE_TEXT_MAX 127

#endif
