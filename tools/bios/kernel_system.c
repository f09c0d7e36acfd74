/* The kernel's own services: system errors and the slots a console kernel leaves without a
   function, the call tables and vectors, the interrupt set-up of the C0 table (automatic
   acknowledges, queueing the default handlers), free blocks, memory size, system information. */
#include "tools/bios/bios.h"

#pragma GCC optimize("Os")  /* the kernel must fit below the shell */

#define IRQ_LINES 11
#define KVAR_RAM_MB 0x80000060     /* RAM size in megabytes, as the console keeps it */
#define KERNEL_DATE 0x20240601     /* GetSystemInfo(0): this kernel's date, BCD yyyymmdd */

typedef void (*Fn)(void);
extern Fn k_a0_table[], k_b0_table[], k_c0_table[];
void k_a0_dispatch(void);
void k_b0_dispatch(void);
void k_c0_dispatch(void);
void k_exception_entry(void);
u32 k_init_def_int(u32 prio);

static const char s_version[] = "Kestravin BIOS";

/* Per interrupt line: the kernel acknowledges it once the handlers have run. */
static u8 s_irq_auto_ack[IRQ_LINES];

/* A0:A1 SystemError(type, code), also what the console's SystemError slots do: the console shows
   the error and stops; the kernel says it on the debug port and ends the program. */
void k_system_error(u32 type, u32 code) {
    k_printf("kernel: SystemError %c %08x\n", (int)(type & 0xFF), code);
    k_guest_exit();
}

/* A0:40 SystemErrorUnresolvedException. */
void k_unresolved_exception(void) {
    k_printf("kernel: unresolved exception\n");
    k_guest_exit();
}

/* A slot whose console function is SystemError (`stop`) or a jump to address 0. */
void k_bad_slot(u32 vector, u32 fn, u32 stop) {
    if (stop) k_printf("kernel: SystemError: call %X:%02X\n", vector, fn);
    else k_printf("kernel: call %X:%02X has no function\n", vector, fn);
    k_guest_exit();
}

/* Entry stubs for the slots above: the dispatchers leave the function number in t1. */
#define BAD_SLOT(name, vector, stop)        \
    __asm__("    .text\n"                    \
            "    .globl " #name "\n"         \
            "    .type " #name ", @function\n" \
            #name ":\n"                      \
            "    .set push\n"                \
            "    .set noreorder\n"           \
            "    li    $4, " #vector "\n"    \
            "    move  $5, $9\n"             \
            "    j     k_bad_slot\n"         \
            "    li    $6, " #stop "\n"      \
            "    .set pop\n"                 \
            "    .size " #name ", . - " #name "\n");
BAD_SLOT(k_a0_system_error, 0xA0, 1)
BAD_SLOT(k_b0_system_error, 0xB0, 1)
BAD_SLOT(k_c0_system_error, 0xC0, 1)
BAD_SLOT(k_a0_no_function, 0xA0, 0)
BAD_SLOT(k_b0_no_function, 0xB0, 0)

/* The four words `lui r / addiu r, r / jr r / nop` that jump to `target` through register r. */
static void write_jump(u32 at, u32 target, u32 r) {
    volatile u32* w = (volatile u32*)at;
    w[0] = 0x3C000000 | r << 16 | ((target + 0x8000) >> 16);
    w[1] = 0x24000000 | r << 21 | r << 16 | (target & 0xFFFF);
    w[2] = 0x00000008 | r << 21;
    w[3] = 0;
}

/* A0:45 init_a0_b0_c0_vectors: the call stubs at 0xA0, 0xB0 and 0xC0 again. */
void k_init_call_vectors(void) {
    write_jump(0x800000A0, (u32)k_a0_dispatch, 8);
    write_jump(0x800000B0, (u32)k_b0_dispatch, 8);
    write_jump(0x800000C0, (u32)k_c0_dispatch, 8);
    rom_flush_icache();
}

/* C0:07 InstallExceptionHandlers: the exception vector at 0x80 again. */
void k_install_exception_handlers(void) {
    write_jump(0x80000080, (u32)k_exception_entry, 26);
    rom_flush_icache();
}

/* B0:56 GetC0Table, B0:57 GetB0Table: the tables in RAM, which a program may patch. */
Fn* k_get_c0_table(void) { return k_c0_table; }
Fn* k_get_b0_table(void) { return k_b0_table; }

/* C0:00 EnqueueTimerAndVblankIrqs(priority): one handler serves the root counters and the vblank,
   the one InitDefInt queues. */
u32 k_enqueue_timer_irqs(u32 prio) { return k_init_def_int(prio); }

/* C0:01 EnqueueSyscallHandler(priority): system calls are served by the exception handler itself
   before any chain runs, so there is nothing to queue. */
u32 k_enqueue_syscall_handler(u32 prio) {
    (void)prio;
    return 0;
}

/* C0:0D SetIrqAutoAck(line, flag): the previous flag. */
u32 k_set_irq_auto_ack(u32 line, u32 flag) {
    if (line >= IRQ_LINES) return 0;
    const u32 old = s_irq_auto_ack[line];
    s_irq_auto_ack[line] = flag != 0;
    return old;
}

/* After the handlers of an interrupt ran: acknowledges the pending lines that are to be. */
void k_irq_auto_ack(void) {
    u32 bits = 0;
    for (u32 n = 0; n < IRQ_LINES; ++n) {
        if (s_irq_auto_ack[n]) bits |= 1u << n;
    }
    bits &= HW32(I_STAT);
    if (bits) HW32(I_STAT) = ~bits;
}

/* C0:04 get_free_EvCB_slot: the index of a free event block, or -1. */
s32 k_free_event_slot(void) {
    const u32 count = KVAR(KVAR_EVCB_SIZE) / sizeof(Evcb);
    const Evcb* t = (const Evcb*)KVAR(KVAR_EVCB_TABLE);
    for (u32 i = 0; i < count; ++i) {
        if (t[i].status == EV_FREE) return (s32)i;
    }
    return -1;
}

/* C0:05 get_free_TCB_slot: the index of a free thread block, or -1. */
s32 k_free_thread_slot(void) {
    const u32 count = KVAR(KVAR_TCB_SIZE) / sizeof(Tcb);
    const Tcb* t = (const Tcb*)KVAR(KVAR_TCB_TABLE);
    for (u32 i = 0; i < count; ++i) {
        if (t[i].status != TCB_IN_USE) return (s32)i;
    }
    return -1;
}

/* A0:9D GetConf(events, threads, stacktop): the kernel's table sizes and a program's default
   stack. */
void k_get_conf(u32* events, u32* threads, u32* stacktop) {
    if (events) *events = KVAR(KVAR_EVCB_SIZE) / sizeof(Evcb);
    if (threads) *threads = KVAR(KVAR_TCB_SIZE) / sizeof(Tcb);
    if (stacktop) *stacktop = BIOS_DEFAULT_STACK;
}

/* A0:9F SetMem(megabytes): 2 or 8, kept where the console keeps it. The memory-control
   register keeps the window the boot gave it. */
void k_set_mem(u32 mb) {
    if (mb != 2 && mb != 8) {
        k_printf("Effective memory must be 2/8 MBytes\n");
        return;
    }
    *(volatile u32*)KVAR_RAM_MB = mb;
}

/* A0:B4 GetSystemInfo(index): 0 the kernel's date (BCD), 2 its name, 5 the RAM size in KB. */
u32 k_get_system_info(u32 index) {
    switch (index) {
    case 0: return KERNEL_DATE;
    case 2: return (u32)s_version;
    case 5: return *(volatile u32*)KVAR_RAM_MB * 1024;
    default: return 0;
    }
}

/* B0:51 Krom2RawAdd(code), B0:53 Krom2Offset(code): this ROM holds no Kanji font, so every
   character code is outside it. */
s32 k_krom2_raw_add(u32 code) {
    (void)code;
    return -1;
}

/* A0:A0 WarmBoot: the boot again, from the reset vector, with interrupts off. */
__asm__("    .text\n"
        "    .globl k_warm_boot\n"
        "    .type k_warm_boot, @function\n"
        "k_warm_boot:\n"
        "    .set push\n"
        "    .set noreorder\n"
        "    mtc0  $0, $12\n"
        "    lui   $8, 0xBFC0\n"
        "    jr    $8\n"
        "    nop\n"
        "    .set pop\n"
        "    .size k_warm_boot, . - k_warm_boot\n");
