/* Kestravin BIOS: layout constants and the kernel's data structures, shared by the ROM boot code,
   the kernel and the shell. Everything here is freestanding MIPS C (no C library, no libgcc). */
#ifndef KESTRAVIN_BIOS_H
#define KESTRAVIN_BIOS_H

/* RAM map below the usual program load address. The kernel window starts at physical 0 and is
   linked and run at physical (segment-less) addresses; the shell runs in KSEG0. */
#define BIOS_SHELL_RAM        0x8000C000  /* the shell's RAM copy (fixed by the linker script) */
#define BIOS_BOOT_STACK_TOP   0x8000F7F0  /* stack of the boot code and the shell */
#define BIOS_EXE_STAGING      0x8000F800  /* PS-X EXE header, payload follows at +0x800 */
#define BIOS_EXE_HEADER_SIZE  0x800
#define BIOS_RAM_SIZE         0x200000
#define BIOS_DEFAULT_STACK    0x801FFFF0  /* a program's stack when its header names none */

/* Kernel variables at fixed low addresses, read by programs and by the runtime. */
#define KVAR_INTRP_TABLE   0x100  /* interrupt priority chains: 4 x {head, unused} */
#define KVAR_INTRP_SIZE    0x104
#define KVAR_PCB           0x108  /* process control block: first word = current TCB */
#define KVAR_PCB_SIZE      0x10C
#define KVAR_TCB_TABLE     0x110
#define KVAR_TCB_SIZE      0x114
#define KVAR_EVCB_TABLE    0x120
#define KVAR_EVCB_SIZE     0x124

#define KERNEL_TCB_COUNT   4
#define KERNEL_EVCB_COUNT  16
#define INTRP_PRIORITIES   4
#define K_EXCEPTION_STACK_BYTES 2048

/* Call tables: number of slots, as many as a console kernel fills (function numbers past these
   return 0). */
#define K_A0_COUNT 0xC0
#define K_B0_COUNT 0x5E
#define K_C0_COUNT 0x1E

#define TCB_FREE    0x1000
#define TCB_IN_USE  0x4000
#define TCB_HANDLE  0xFF000000
#define EV_FREE      0x0000
#define EV_DISABLED  0x1000
#define EV_ENABLED   0x2000
#define EV_READY     0x4000
#define EV_MODE_CALL 0x1000  /* call the handler on delivery */
#define EV_MODE_MARK 0x2000  /* mark the event ready on delivery */
#define EV_HANDLE    0xF1000000
#define EV_CLASS_RCNT 0xF2000000  /* + counter 0..2, + 3 for vblank */
#define EV_SPEC_INT  0x0002

/* Hardware registers. */
#define HW32(a) (*(volatile u32*)(a))
#define HW16(a) (*(volatile u16*)(a))
#define HW8(a)  (*(volatile u8*)(a))
#define I_STAT   0x1F801070
#define I_MASK   0x1F801074
#define DMA_DPCR 0x1F8010F0
#define DMA_DICR 0x1F8010F4
#define DMA_CHCR(n) (0x1F801088 + 0x10 * (n))
#define RCNT_COUNT(n)  (0x1F801100 + 0x10 * (n))
#define RCNT_MODE(n)   (0x1F801104 + 0x10 * (n))
#define RCNT_TARGET(n) (0x1F801108 + 0x10 * (n))
#define DEBUG_TX 0x1F802023  /* debug serial port (expansion region 2): transmit holding register */

/* PS-X EXE header fields (byte offsets). */
#define EXE_PC0    0x10
#define EXE_GP0    0x14
#define EXE_T_ADDR 0x18
#define EXE_T_SIZE 0x1C
#define EXE_B_ADDR 0x28
#define EXE_B_SIZE 0x2C
#define EXE_S_ADDR 0x30
#define EXE_S_SIZE 0x34

#ifndef __ASSEMBLER__
typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef unsigned char u8;

/* Thread control block: 192 bytes. The exception handler saves the interrupted context here and
   restores it on return; the runtime's thread switches use the same fields. */
typedef struct Tcb {
    u32 status;    /* 0x00: TCB_IN_USE or TCB_FREE */
    u32 mode;      /* 0x04 */
    u32 reg[32];   /* 0x08 + 4 * n: general register n (k0 is never saved) */
    u32 epc;       /* 0x88: resume PC */
    u32 hi;        /* 0x8C */
    u32 lo;        /* 0x90 */
    u32 sr;        /* 0x94: status register as an exception leaves it (mode stack pushed) */
    u32 cause;     /* 0x98 */
    u32 unused[9]; /* 0x9C..0xBF */
} Tcb;

/* Event control block: 28 bytes. */
typedef struct Evcb {
    u32 cls;      /* 0x00 */
    u32 status;   /* 0x04 */
    u32 spec;     /* 0x08 */
    u32 mode;     /* 0x0C */
    u32 handler;  /* 0x10: guest address of the handler */
    u32 unused[2];
} Evcb;

/* Element of an interrupt priority chain (SysEnqIntRP). The second function runs only when the
   first returns non-zero, and receives that value. */
typedef struct IntRP {
    struct IntRP* next;
    u32 (*handle)(u32 pending);
    u32 (*verify)(void);
    u32 unused;
} IntRP;

/* File control block: one per descriptor, the console's 44 bytes. */
struct Dcb;
typedef struct Fcb {
    u32 mode;         /* 0x00: the access mode it was opened with; 0 = free */
    u32 unit;         /* 0x04: the device's unit, from the digits of its name ("bu10": 0x10) */
    u32 addr;         /* 0x08: transfer address, for a device's inout */
    u32 length;       /* 0x0C: transfer length */
    u32 pos;          /* 0x10: file position */
    u32 flags;        /* 0x14: the device's flags */
    u32 error;        /* 0x18: the last error (errno) */
    struct Dcb* dcb;  /* 0x1C: the device */
    u32 size;         /* 0x20: file size */
    u32 lba;          /* 0x24: the file's first sector (disc) or block (card) */
    u32 number;       /* 0x28: its descriptor */
} Fcb;

/* What firstfile and nextfile fill in, 40 bytes. */
typedef struct DirEntry {
    char name[20];          /* 0x00 */
    u32 attr;               /* 0x14 */
    u32 size;               /* 0x18: bytes */
    struct DirEntry* next;  /* 0x1C */
    u32 head;               /* 0x20: first sector (disc) or block (card) */
    char system[4];         /* 0x24 */
} DirEntry;

/* Device control block, 80 bytes: what AddDevice takes. Opening answers 0 for success or an
   error number; read and write the bytes moved or -1; the others 1 for success, 0 for failure
   (firstfile and nextfile the entry or 0). A function a device lacks is 0. */
typedef struct Dcb {
    const char* name;  /* lower case, without unit digits or colon */
    u32 flags;
    u32 block_size;
    const char* description;
    s32 (*init)(void);
    s32 (*open)(Fcb* f, const char* path, u32 mode);
    s32 (*inout)(Fcb* f, u32 cmd);  /* 1 read, 2 write: of f->length bytes at f->addr */
    s32 (*close)(Fcb* f);
    s32 (*ioctl)(Fcb* f, u32 cmd, u32 arg);
    s32 (*read)(Fcb* f, void* dst, s32 length);
    s32 (*write)(Fcb* f, const void* src, s32 length);
    s32 (*erase)(Fcb* f, const char* path);
    s32 (*undelete)(Fcb* f, const char* path);
    DirEntry* (*firstfile)(Fcb* f, const char* pattern, DirEntry* d);
    DirEntry* (*nextfile)(Fcb* f, DirEntry* d);
    s32 (*format)(Fcb* f);
    s32 (*chdir)(Fcb* f, const char* path);
    s32 (*rename)(Fcb* f1, const char* path1, Fcb* f2, const char* path2);
    s32 (*remove)(void);
    s32 (*testdevice)(Fcb* f, const char* path);
} Dcb;

#define E_NOENT 2
#define E_IO 5
#define E_BADF 9
#define E_BUSY 16
#define E_EXIST 17
#define E_NODEV 19
#define E_INVAL 22
#define E_MFILE 24
#define E_NOSPC 28
#define FILE_READ 0x0001
#define FILE_WRITE 0x0002
#define FILE_CREATE 0x0200
#define DEVICE_CHAR 0x01
#define DEVICE_TTY 0x02
#define DEVICE_BLOCK 0x04
#define DEVICE_FILES 0x10

_Static_assert(sizeof(Fcb) == 44, "FCB layout");
_Static_assert(sizeof(DirEntry) == 40, "directory entry layout");
_Static_assert(sizeof(Dcb) == 80, "DCB layout");
_Static_assert(sizeof(Tcb) == 192, "TCB layout");
_Static_assert(sizeof(Evcb) == 28, "event block layout");
_Static_assert(sizeof(IntRP) == 16, "chain element layout");

/* Kernel (RAM) entry points used across files. */
void k_return_from_exception(void) __attribute__((noreturn));
void k_longjmp(u32* buf, u32 value) __attribute__((noreturn));
u32 k_call_handler(u32 fn, u32 arg);
/* Called from the ROM too, beyond the reach of a JAL. */
void k_guest_exit(void) __attribute__((noreturn, long_call));
/* The CD-ROM drive (kernel_cdrom.c), also used by the ROM's boot from disc. */
int k_cd_mount(void) __attribute__((long_call));
int k_cd_mount_at_boot(u32 spin_up_periods) __attribute__((long_call));
int k_cd_disc_present(void) __attribute__((long_call));
int k_cd_find(const char* path, u32* lba, u32* size) __attribute__((long_call));
int k_cd_read(u32 lba, u32 count, u32 dst) __attribute__((long_call));
char* k_strchr(const char* s, s32 c);
u32 k_deliver_event(u32 cls, u32 spec);
/* The serial port (kernel_pad.c), shared by the pad reader and the card driver: set up once
   before the first selection, then one byte at a time. */
void k_sio_setup(void);
int k_sio_exchange(u32 out, u32* in, int want_ack);
/* After every vblank's pad reading: the old button word and ChangeClearPad (kernel_pad_buttons.c). */
void k_pad_read_done(void);
u32 k_init_pad(u8* buf1, u32 size1, u8* buf2, u32 size2);
u32 k_start_pad(void);
/* The device table and the file calls (kernel_files.c); the CD-ROM's device functions are in
   kernel_cdrom.c, the memory cards' in kernel_card.c. */
u32 k_add_device(const Dcb* d);
u32 k_remove_device(const char* name);
int k_wildcard_match(const char* pattern, const char* name, u32 len, int any_case);
u32 k_sys_enq_intrp(u32 prio, IntRP* e);
u32 k_sys_deq_intrp(u32 prio, IntRP* e);
int k_printf(const char* fmt, ...);
void k_putchar(int c);
void k_exception(Tcb* t);

extern Tcb k_tcbs[KERNEL_TCB_COUNT];
extern Evcb k_evcbs[KERNEL_EVCB_COUNT];
extern u32 k_pcb[1];
extern IntRP* k_intrp_heads[2 * INTRP_PRIORITIES];
extern u32* k_exit_hook;

/* The kernel variables at 0x100, by word: KVAR(KVAR_TCB_TABLE) and so on. */
extern volatile u32 k_kernel_vars[10];
#define KVAR(addr) (k_kernel_vars[((addr) - KVAR_INTRP_TABLE) / 4])

/* ROM routine the kernel borrows (it must run uncached), beyond the reach of a JAL. */
void rom_flush_icache(void) __attribute__((long_call));
/* Ends the boot as failed with `why` (boot_failure.h): a disc is there, but no program starts. */
void rom_boot_failed(const char* why) __attribute__((noreturn));
#endif

#endif
