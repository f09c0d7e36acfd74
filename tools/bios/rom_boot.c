/* Boot: hardware init, the kernel and the shell copied from ROM to RAM, the shell, then the
   program: one staged in RAM, else the disc's; without either the console stays in its shell.
   A program that cannot be started ends the boot as failed (boot_failure.h).
   Runs from ROM on the boot stack; ROM code has no writable data. */
#include "tools/bios/bios.h"

extern u32 __kernel_rom_start[], __kernel_rom_end[], __kernel_ram_start[];
extern u32 __shell_rom_start[], __shell_rom_end[], __shell_ram_start[];
extern int shell_main(void) __attribute__((long_call));
extern void shell_idle(void) __attribute__((long_call, noreturn));
int rom_cd_boot_stage(void);

int rom_printf(const char* fmt, ...);
void rom_set_sr(u32 sr);
void rom_enter_program(u32 pc, u32 sp, u32 gp) __attribute__((noreturn));
void rom_boot(void) __attribute__((noreturn));

#define KSEG0(a) (0x80000000 | ((u32)(a) & 0x1FFFFFFF))
#define PHYS(a) ((u32)(a) & 0x1FFFFFFF)

#define SR_PROGRAM 0x401  /* IEc and IM2: interrupts on, lines still masked by I_MASK */

static void hardware_init(void) {
    /* Memory control: expansion and device windows with the console's usual timings. */
    HW32(0x1F801000) = 0x1F000000;
    HW32(0x1F801004) = 0x1F802000;
    HW32(0x1F801008) = 0x0013243F;
    HW32(0x1F80100C) = 0x00003022;
    HW32(0x1F801010) = 0x0013243F;
    HW32(0x1F801014) = 0x200931E1;
    HW32(0x1F801018) = 0x00020843;
    HW32(0x1F80101C) = 0x00070777;
    HW32(0x1F801020) = 0x00031125;
    HW32(0x1F801060) = 0x00000B88;  /* 2 MB of RAM */
    HW32(0xFFFE0130) = 0x0001E988;  /* cache control */

    HW32(I_MASK) = 0;
    HW32(I_STAT) = 0;
    for (u32 ch = 0; ch < 7; ++ch) HW32(DMA_CHCR(ch)) = 0;
    HW32(DMA_DICR) = 0;
    HW32(DMA_DPCR) = 0x07654321;
    for (u32 n = 0; n < 3; ++n) {
        HW32(RCNT_MODE(n)) = 0;
        HW32(RCNT_TARGET(n)) = 0;
        HW32(RCNT_COUNT(n)) = 0;
    }
}

static void copy_words(u32 dst, const u32* src, u32 bytes) {
    volatile u32* d = (volatile u32*)dst;
    for (u32 i = 0; i < bytes / 4; ++i) d[i] = src[i];
}

/* memmove for word-aligned ranges of RAM. */
static void move_words(u32 dst, u32 src, u32 bytes) {
    volatile u32* d = (volatile u32*)dst;
    volatile const u32* s = (volatile const u32*)src;
    const u32 n = bytes / 4;
    if (dst < src) {
        for (u32 i = 0; i < n; ++i) d[i] = s[i];
    } else if (dst > src) {
        for (u32 i = n; i; --i) d[i - 1] = s[i - 1];
    }
}

static void zero_bytes(u32 dst, u32 bytes) {
    volatile u8* d = (volatile u8*)dst;
    for (u32 i = 0; i < bytes; ++i) d[i] = 0;
}

/* A staged executable that cannot be run is a failed boot, not a program that ended. */
static void refuse_program(const char* why) __attribute__((noreturn));
static void refuse_program(const char* why) {
    rom_printf("BIOS: %s\n", why);
    rom_boot_failed(why);
}

/* A RAM address (KUSEG, KSEG0 or KSEG1 view) whose range lies above the boot area (kernel,
   shell, boot stack, staged header) and inside the 2 MB. */
static int program_range_ok(u32 addr, u32 size) {
    const u32 seg = addr & 0xE0000000;
    const u32 phys = PHYS(addr);
    if (seg != 0 && seg != 0x80000000 && seg != 0xA0000000) return 0;
    if (size == 0) return 1;
    return phys >= PHYS(BIOS_EXE_STAGING + BIOS_EXE_HEADER_SIZE) && phys < BIOS_RAM_SIZE &&
           size <= BIOS_RAM_SIZE - phys;
}

static int staged_program_present(void) {
    volatile u32* h = (volatile u32*)BIOS_EXE_STAGING;
    return h[0] == 0x582D5350 && h[1] == 0x45584520;
}

/* Loads the PS-X EXE staged at BIOS_EXE_STAGING (header, then the payload at +0x800) and enters
   it. The marker is cleared first, so a later reset does not run a stale image. */
static void run_staged_program(void) {
    volatile u32* h = (volatile u32*)BIOS_EXE_STAGING;
    if (h[0] != 0x582D5350 || h[1] != 0x45584520) refuse_program("no executable staged");
    const u32 pc = h[EXE_PC0 / 4], gp = h[EXE_GP0 / 4];
    const u32 t_addr = h[EXE_T_ADDR / 4], t_size = h[EXE_T_SIZE / 4];
    const u32 b_addr = h[EXE_B_ADDR / 4], b_size = h[EXE_B_SIZE / 4];
    const u32 s_addr = h[EXE_S_ADDR / 4], s_size = h[EXE_S_SIZE / 4];
    h[0] = 0;
    h[1] = 0;

    const u32 payload = BIOS_EXE_STAGING + BIOS_EXE_HEADER_SIZE;
    if ((t_addr & 3) || (t_size & 3) || !program_range_ok(t_addr, t_size) ||
        t_size > BIOS_RAM_SIZE - PHYS(payload))
        refuse_program("staged executable: text does not fit in RAM");
    if (!program_range_ok(b_addr, b_size)) refuse_program("staged executable: BSS does not fit in RAM");
    if (pc == 0 || (pc & 3) || !program_range_ok(pc, 4))
        refuse_program("staged executable: bad entry point");

    move_words(KSEG0(t_addr), payload, t_size);
    zero_bytes(KSEG0(b_addr), b_size);
    rom_flush_icache();

    const u32 sp = s_addr ? s_addr + s_size : BIOS_DEFAULT_STACK;
    rom_set_sr(SR_PROGRAM);
    rom_enter_program(pc, sp, gp);
}

void rom_boot(void) {
    hardware_init();

    /* The kernel: vectors, call stubs, kernel variables, code and data, all in one copy. */
    copy_words(KSEG0(__kernel_ram_start), __kernel_rom_start,
               (u32)__kernel_rom_end - (u32)__kernel_rom_start);
    rom_flush_icache();
    rom_set_sr(0);  /* BEV off: exceptions now go to the RAM vector */

    copy_words((u32)__shell_ram_start, __shell_rom_start,
               (u32)__shell_rom_end - (u32)__shell_rom_start);
    rom_flush_icache();
    shell_main();

    if (staged_program_present() || rom_cd_boot_stage()) run_staged_program();
    shell_idle();
}
