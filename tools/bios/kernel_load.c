/* Program loading: LoadTest (A0:41), Load (A0:42), Exec (A0:43) and LoadExec (A0:51). A program is
   a PS-X EXE file of a device ("cdrom:\DIR\NAME.EXE;1"): its header's fields from 0x10 go to the
   caller's buffer (the libraries' struct EXEC: pc0, gp0, t_addr, t_size, d_addr, d_size, b_addr,
   b_size, s_addr, s_size, then the sp, fp, gp, ra and s0 that Exec keeps while the program runs),
   its text to t_addr. */
#include "tools/bios/bios.h"

#pragma GCC optimize("Os")  /* the kernel must fit below the shell */

#define EXE_FIELDS 10  /* header words from 0x10 that the buffer holds */
#define EXE_READ 0x38  /* header bytes read: the marker to s_size */
#define O_RDONLY 1
#define SEEK_SET 0
#define RAM_PROGRAM_LO 0x10000  /* physical: below is the kernel's */

typedef struct Exec {
    u32 pc0, gp0, t_addr, t_size, d_addr, d_size, b_addr, b_size, s_addr, s_size;
    u32 sp, fp, gp, ret, base;
} Exec;

_Static_assert(sizeof(Exec) == 0x3C, "the libraries' struct EXEC");

s32 k_open(const char* name, u32 mode);
s32 k_lseek(s32 fd, s32 offset, u32 how);
s32 k_read(s32 fd, void* dst, s32 length);
s32 k_close(s32 fd);
u32 k_exec(Exec* h, u32 param1, u32 param2);

/* Whether [addr, addr + size) is RAM a program may use: above the kernel's area, inside 2 MB. */
static int program_range(u32 addr, u32 size) {
    const u32 seg = addr & 0xE0000000;
    const u32 phys = addr & 0x1FFFFFFF;
    if (seg != 0 && seg != 0x80000000 && seg != 0xA0000000) return 0;
    return size == 0 || (phys >= RAM_PROGRAM_LO && phys < BIOS_RAM_SIZE && size <= BIOS_RAM_SIZE - phys);
}

/* Opens `name` and reads its header into *h; the open descriptor, or -1 (nothing open) when it is
   no PS-X EXE whose text and BSS fit. */
static s32 open_program(const char* name, Exec* h) {
    u32 raw[EXE_READ / 4];
    const s32 fd = k_open(name, O_RDONLY);
    if (fd < 0) return -1;
    if (k_read(fd, raw, EXE_READ) != EXE_READ || raw[0] != 0x582D5350 || raw[1] != 0x45584520 ||
        raw[4] == 0 || (raw[4] & 3) || !program_range(raw[6], raw[7]) || !program_range(raw[10], raw[11])) {
        k_close(fd);
        return -1;
    }
    u32* out = (u32*)h;
    for (u32 i = 0; i < EXE_FIELDS; ++i) out[i] = raw[4 + i];
    return fd;
}

/* A0:41 LoadTest(name, headerbuf): the header only; the entry point, or 0. */
u32 k_load_test(const char* name, Exec* h) {
    const s32 fd = open_program(name, h);
    if (fd < 0) return 0;
    k_close(fd);
    return h->pc0;
}

/* A0:42 Load(name, headerbuf): the header, and the text to t_addr, the instruction cache flushed;
   1, or 0 when the file is no program that fits or could not be read. */
u32 k_load(const char* name, Exec* h) {
    const s32 fd = open_program(name, h);
    if (fd < 0) return 0;
    const s32 want = (s32)h->t_size;
    const int ok = k_lseek(fd, BIOS_EXE_HEADER_SIZE, SEEK_SET) == BIOS_EXE_HEADER_SIZE &&
                   k_read(fd, (void*)(0x80000000 | (h->t_addr & 0x1FFFFFFF)), want) == want;
    k_close(fd);
    rom_flush_icache();
    return ok;
}

/* Before Exec enters a program: its BSS zeroed. */
void k_exec_clear_bss(const Exec* h) {
    u8* p = (u8*)(0x80000000 | (h->b_addr & 0x1FFFFFFF));
    for (u32 i = 0; i < h->b_size; ++i) p[i] = 0;
}

/* A0:43 Exec(headerbuf, param1, param2): the BSS zeroed, then pc0 called with param1 and param2,
   gp = gp0 and, when s_addr is not 0, sp = fp = s_addr + s_size (else the caller's stack). Once
   the program returns, the caller's sp, fp, gp, ra and s0, kept in the buffer, are back, and Exec
   answers 1. */
__asm__("    .text\n"
        "    .globl k_exec\n"
        "    .type k_exec, @function\n"
        "k_exec:\n"
        "    .set push\n"
        "    .set noreorder\n"
        "    sw    $29, 0x28($4)\n"
        "    sw    $30, 0x2C($4)\n"
        "    sw    $28, 0x30($4)\n"
        "    sw    $31, 0x34($4)\n"
        "    sw    $16, 0x38($4)\n"
        "    move  $16, $4\n"
        "    addiu $29, $29, -24\n"
        "    sw    $5, 16($29)\n"
        "    jal   k_exec_clear_bss\n"
        "    sw    $6, 20($29)\n"
        "    lw    $4, 16($29)\n"
        "    lw    $5, 20($29)\n"
        "    addiu $29, $29, 24\n"
        "    lw    $8, 0x20($16)\n"
        "    lw    $9, 0x24($16)\n"
        "    beq   $8, $0, 1f\n"
        "    nop\n"
        "    addu  $29, $8, $9\n"
        "    move  $30, $29\n"
        "1:  lw    $28, 0x04($16)\n"
        "    lw    $8, 0x00($16)\n"
        "    jalr  $8\n"
        "    nop\n"
        "    lw    $29, 0x28($16)\n"
        "    lw    $30, 0x2C($16)\n"
        "    lw    $28, 0x30($16)\n"
        "    lw    $31, 0x34($16)\n"
        "    lw    $16, 0x38($16)\n"
        "    jr    $31\n"
        "    li    $2, 1\n"
        "    .set pop\n"
        "    .size k_exec, . - k_exec\n");

/* Enters the program of a loaded header in the caller's place: its BSS is zeroed already; the
   stack as Exec sets it, ra the end of the guest. */
__asm__("    .text\n"
        "    .globl k_exec_replace\n"
        "    .type k_exec_replace, @function\n"
        "k_exec_replace:\n"
        "    .set push\n"
        "    .set noreorder\n"
        "    lw    $8, 0x20($4)\n"
        "    lw    $9, 0x24($4)\n"
        "    beq   $8, $0, 1f\n"
        "    nop\n"
        "    addu  $29, $8, $9\n"
        "    move  $30, $29\n"
        "1:  lw    $28, 0x04($4)\n"
        "    lw    $8, 0x00($4)\n"
        "    lui   $31, %hi(k_guest_exit)\n"
        "    addiu $31, $31, %lo(k_guest_exit)\n"
        "    move  $4, $5\n"
        "    jr    $8\n"
        "    move  $5, $6\n"
        "    .set pop\n"
        "    .size k_exec_replace, . - k_exec_replace\n");
void k_exec_replace(const Exec* h, u32 param1, u32 param2) __attribute__((noreturn));

static Exec s_load_exec;

/* A0:51 LoadExec(name, stackbase, stackoffset): Load, then the program entered as Exec enters it,
   with param1 = 1, param2 = 0, the stack at stackbase + stackoffset (the caller's when stackbase
   is 0) and interrupts on, as the boot starts a program. It takes the caller's place: its return
   ends the guest, as the boot's program's does. 0 when the file cannot be loaded. */
u32 k_load_exec(const char* name, u32 stackbase, u32 stackoffset) {
    if (!k_load(name, &s_load_exec)) {
        k_printf("kernel: LoadExec: %s cannot be loaded\n", name ? name : "(null)");
        return 0;
    }
    s_load_exec.s_addr = stackbase;
    s_load_exec.s_size = stackbase ? stackoffset : 0;
    k_exec_clear_bss(&s_load_exec);
    __asm__ volatile("mtc0 %0, $12" : : "r"(0x401));
    k_exec_replace(&s_load_exec, 1, 0);
}
