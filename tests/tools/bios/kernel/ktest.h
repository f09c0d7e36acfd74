/* The kernel-services test program: one source file per group of kernel calls, each filling a
   group record that the host reads from RAM, and saying how it went on the debug port through the
   kernel's printf. Freestanding MIPS C, built with the cross compiler like the demo. */
#ifndef KTEST_H
#define KTEST_H

/* The records below lie in guest RAM and are read back by layout, so the widths must be exact: int
   is 32 bits and short 16 on this MIPS target. Freestanding code defines them itself. */
typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef unsigned char u8;

/* Stored little-endian, the bytes in RAM are 4B 54 53 54, which reads as the text in order. */
#define KTEST_MAGIC 0x5453544B  /* "KTST": the group got to its end */
/* Makes a KtestGroup 4 * 4 + 48 * 4 = 208 bytes. The host's view of the record has to change
   together with this number. */
#define KTEST_VALUES 48

/* Where the child program (child.c) records its runs; no program's image or stack reaches it. */
#define KTEST_CHILD_RECORD 0x801C0000
/* The child writes this before its other fields, so unlike KTEST_MAGIC it shows that the child was
   entered, not that it finished; the run count, written last, shows that. */
#define KTEST_CHILD_MAGIC 0x444C4843  /* "CHLD" */
/* The stack grows down from here towards the record, which takes 48 bytes at its address, so
   0x1FFD0 bytes lie between the two. */
#define KTEST_CHILD_STACK 0x801E0000  /* the child's header names it (s_addr) */

/* Made of 32-bit words alone, so there is no padding: the four counters take bytes 0 to 15 and
   v[n] is at 16 + 4 * n, for example v[8] at 48. */
typedef struct KtestGroup {
    /* Has to be looked at before the counts: a group that hung halfway can also show no failures. */
    u32 magic;
    u32 checks;
    u32 failed;
    /* A line of the group's own source file, because CHECK expands there. Later failures may just
       follow from this one. */
    u32 first_failed_line;
    /* Each index means what the group's own source file gives it. The record must be zero on
       entry: the cdrom group counts up v[2] and ORs letters into v[5]. Nothing checks the index,
       so 48 or more would write past the record. */
    u32 v[KTEST_VALUES];  /* values the host checks itself */
} KtestGroup;

/* Returns nothing and so gives the caller no way to stop on a failure: the group runs on, and its
   later steps must cope with what a failed call left, such as a descriptor of -1. */
void ktest_check(KtestGroup* g, int ok, int line);
/* Marks the group done and prints "ktest <name>: <checks> checks, <failed> failed". */
void ktest_end(KtestGroup* g, const char* name);
/* Evaluates the condition once, so kernel calls with side effects can stand in it. Comparing with
   0 turns a pointer or a masked bit into 0 or 1 before it is passed as an int. In a condition
   joined with &&, the calls after the first false part are not made. */
#define CHECK(g, cond) ktest_check((g), (cond) != 0, __LINE__)

void ktest_memory(KtestGroup* g);
void ktest_strings(KtestGroup* g);
void ktest_rcnt(KtestGroup* g);
void ktest_events(KtestGroup* g);
void ktest_pads(KtestGroup* g);
void ktest_gpu(KtestGroup* g);
/* Calls InstallDevices near its end and expects a device added before that to be gone, so a group
   that relies on a device of its own must add it again afterwards. */
void ktest_cdrom(KtestGroup* g);
void ktest_cards(KtestGroup* g);
/* Has to be the last group: once LoadExec succeeds, control does not come back here, so its record
   must be complete before that call. */
void ktest_load(KtestGroup* g);  /* ends the program through LoadExec */

/* Negative, zero or positive, as for the C library's qsort. It gets pointers to the elements, not
   the elements. Returning a plain difference would overflow for values such as 0x7FFFFFFF and -1. */
typedef s32 (*KtestCompare)(const void* a, const void* b);

/* The libraries' struct EXEC: the header's fields, then what Exec keeps while the program runs. */
typedef struct KtestExec {
    /* Ten words in the order of the executable's header, so they can't be rearranged. Load and
       LoadTest fill them in; Exec starts the program from them. */
    u32 pc0, gp0, t_addr, t_size, d_addr, d_size, b_addr, b_size, s_addr, s_size;
    /* Exec needs these again when the program returns, so the struct must stay in place until
       then, outside the memory that the started program loads into, clears or uses as stack. */
    u32 sp, fp, gp, ret, base;
} KtestExec;

/* What the child program records of its runs (child.c). */
typedef struct KtestChildRecord {
    u32 magic;
    /* The child uses this as its index and then stores index + 1: the first run fills slot 0 and
       leaves 1, the second fills slot 1 and leaves 2, and further runs overwrite slot 1. It must
       be zeroed before the first run, as a leftover 7 would send that run to slot 1. */
    u32 runs;
    /* The entry stub copies the stack pointer into the third argument in the jump's delay slot, so
       sp is the value at entry, before child_main makes its own frame. */
    u32 a0[2], a1[2], sp[2];
    /* The child spoils both variables after testing them, so a 1 in slot 1, here and in bss_zero,
       means the data was loaded and the BSS cleared again for the second run. */
    u32 data_ok[2];
    u32 bss_zero[2];
} KtestChildRecord;

/* What firstfile and nextfile fill in. */
typedef struct KtestDirEntry {
    /* Ends with a zero and leaves out the disc's version suffix: for KTEST.DAT;1, name[5] is the
       dot and name[9] the zero. */
    char name[20];
    /* The size is in bytes, but a card file counts whole 8192-byte blocks: KTEST1 gives 8192
       though just 256 bytes were written, and the two-block KTEST-BIG gives 16384. */
    u32 attr, size;
    struct KtestDirEntry* next;
    /* Where the file starts: a sector number on the disc, a block number on a memory card. */
    u32 head;
    char system[4];
} KtestDirEntry;

/* A file control block and a device control block, as AddDevice and a device's functions see them. */
typedef struct KtestFcb {
    /* The unit comes from the digits before the colon, so "kt07:X" opens unit 7. For a transfer,
       addr is the caller's buffer as a plain number, which the device casts to a pointer, and
       length is how much to move. */
    u32 mode, unit, addr, length, pos, flags, error;
    /* Uses the struct tag because the two blocks refer to each other and the typedef comes further
       down. */
    const struct KtestDcb* dcb;
    u32 size, lba, number;
} KtestFcb;

/* Twenty words, 80 bytes, that the kernel reads by position; a field added or moved would make it
   call the wrong function. */
typedef struct KtestDcb {
    /* Without unit digits or colon: "kt" serves "kt07:X". Names are unique, so adding a second
       "kt" is expected to return 0, and RemoveDevice finds the device by this name. */
    const char* name;
    u32 flags, block_size;
    const char* description;
    /* The cdrom group's device leaves this null, and AddDevice is still expected to return 1. */
    s32 (*init)(void);
    /* Returns 0 for success or an error number: when kt_open gives ENOENT, the program sees -1
       from open and ENOENT from sys_get_errno. The path is what follows the colon. */
    s32 (*open)(KtestFcb* f, const char* path, u32 mode);
    /* Command 1 is a read. The result is the amount moved and becomes the result of the program's
       read, 6 for a 6-byte read of "kt07:X". */
    s32 (*inout)(KtestFcb* f, u32 cmd);
    s32 (*close)(KtestFcb* f);
    /* Further device functions. A device that leaves them null, as "kt" does, must be used just
       for open, read and close. */
    void* rest[12];
} KtestDcb;

#define FREAD 0x0001
#define FWRITE 0x0002
/* On a memory card the upper half of the mode gives the file's size in blocks: FCREAT | FWRITE |
   (2u << 16) is 0x00020202, two blocks. A name that exists fails with EEXIST and is not emptied. */
#define FCREAT 0x0200
/* Calls that fail return -1 and leave the reason to be fetched: sys_get_errno for the last error,
   which open needs as it has no descriptor to ask about, or sys_get_error for one descriptor. */
#define ENOENT 2
#define EIO 5
/* Covers a descriptor that is closed as well as one not opened for that direction, such as a write
   after FREAD. */
#define EBADF 9
#define EEXIST 17
#define ENODEV 19
/* A card write that is not whole 128-byte sectors gives this: 100 bytes fail, 256 are two sectors. */
#define EINVAL 22

/* An element of an interrupt chain: `handle` runs with what `verify` returned when that is not 0. */
typedef struct KtestIntRP {
    /* The kernel links the element itself into its chain, so it must stay in memory until
       SysDeqIntRP has taken it out. */
    struct KtestIntRP* next;
    u32 (*handle)(u32 pending);
    /* Runs before `handle` although it comes after it in memory; swapping the two fields would
       break the chain. */
    u32 (*verify)(void);
    u32 unused;
} KtestIntRP;

#define EV_MODE_CALL 0x1000
/* Opened with a null handler: the occurrence is kept until sys_TestEvent reports it, and that test
   also clears it. Old occurrences must therefore be drained before a check that expects a new one. */
#define EV_MODE_MARK 0x2000
#define EV_SPEC_INTERRUPT 0x0002
/* The counter's number goes in the low bits, so counter 2 is 0xF2000002. */
#define RCNT_CLASS(n) (0xF2000000u + (n))
/* Writing 0 to a bit acknowledges that interrupt and writing 1 leaves it alone. To acknowledge bit
   4, write ~0x10; a read, mask and write back could lose a line raised in between. */
#define I_STAT (*(volatile u32*)0x1F801070)
/* A 1 bit lets that line through. Interrupt code may change it too, so a read and write back
   belongs in a critical section. */
#define I_MASK (*(volatile u32*)0x1F801074)

/* System calls 1 and 2, as the libraries make them. */
u32 EnterCriticalSection(void);
/* Enables interrupts whatever their state was before, so pairs do not nest: an inner exit also
   ends the outer section. */
void ExitCriticalSection(void);
u32 ktest_sr(void);
/* Whether `event` occurs within `polls` tests. */
int ktest_event_within(u32 event, u32 polls);

/* Kernel calls as the console's libraries make them: the vector, the function number in t1, the
   arguments where the C calling convention puts them (the fifth on the stack). ktest_calls.c
   defines the stubs. */
#define KTEST_CALLS(X)                                                                      \
    X(0xA0, 0x00, s32, sys_open, (const char* name, u32 mode))                              \
    X(0xA0, 0x01, s32, sys_lseek, (s32 fd, s32 offset, u32 how))                            \
    X(0xA0, 0x02, s32, sys_read, (s32 fd, void* dst, s32 length))                           \
    X(0xA0, 0x03, s32, sys_write, (s32 fd, const void* src, s32 length))                    \
    X(0xA0, 0x04, s32, sys_close, (s32 fd))                                                 \
    X(0xA0, 0x07, s32, sys_isatty, (s32 fd))                                                \
    X(0xA0, 0x0A, s32, sys_todigit, (s32 c))                                                \
    X(0xA0, 0x0C, u32, sys_strtoul, (const char* s, char** end, s32 base))                  \
    X(0xA0, 0x0D, s32, sys_strtol, (const char* s, char** end, s32 base))                   \
    X(0xA0, 0x12, char*, sys_atob, (const char* s, s32* out))                               \
    X(0xA0, 0x13, s32, sys_setjmp, (u32* buf))                                              \
    X(0xA0, 0x2F, s32, sys_rand, (void))                                                    \
    X(0xA0, 0x30, void, sys_srand, (u32 seed))                                              \
    X(0xA0, 0x31, void, sys_qsort, (void* base, u32 count, u32 width, KtestCompare cmp))    \
    X(0xA0, 0x33, void*, sys_malloc, (u32 size))                                            \
    X(0xA0, 0x34, void, sys_free, (void* p))                                                \
    X(0xA0, 0x35, void*, sys_lsearch, (const void* key, void* base, u32 count, u32 width,   \
                                       KtestCompare cmp))                                   \
    X(0xA0, 0x36, void*, sys_bsearch, (const void* key, void* base, u32 count, u32 width,   \
                                       KtestCompare cmp))                                   \
    X(0xA0, 0x37, void*, sys_calloc, (u32 count, u32 size))                                 \
    X(0xA0, 0x38, void*, sys_realloc, (void* p, u32 size))                                  \
    X(0xA0, 0x39, void, sys_InitHeap, (void* addr, u32 size))                               \
    X(0xA0, 0x3F, int, sys_printf, (const char* fmt, ...))                                  \
    X(0xA0, 0x41, u32, sys_LoadTest, (const char* name, KtestExec* h))                      \
    X(0xA0, 0x42, u32, sys_Load, (const char* name, KtestExec* h))                          \
    X(0xA0, 0x43, u32, sys_Exec, (KtestExec* h, u32 param1, u32 param2))                    \
    X(0xA0, 0x45, void, sys_init_a0_b0_c0_vectors, (void))                                  \
    X(0xA0, 0x46, s32, sys_GPU_dw, (u32 x, u32 y, u32 w, u32 h, const void* src))           \
    X(0xA0, 0x47, s32, sys_gpu_send_dma, (u32 x, u32 y, u32 w, u32 h, const void* src))     \
    X(0xA0, 0x48, void, sys_SendGP1Command, (u32 command))                                  \
    X(0xA0, 0x49, s32, sys_GPU_cw, (u32 command))                                           \
    X(0xA0, 0x4A, s32, sys_GPU_cwp, (const u32* src, u32 count))                            \
    X(0xA0, 0x4B, s32, sys_send_gpu_linked_list, (const u32* list))                         \
    X(0xA0, 0x4C, void, sys_gpu_abort_dma, (void))                                          \
    X(0xA0, 0x4D, u32, sys_GetGPUStatus, (void))                                            \
    X(0xA0, 0x4E, s32, sys_gpu_sync, (void))                                                \
    X(0xA0, 0x51, u32, sys_LoadExec, (const char* name, u32 stackbase, u32 stackoffset))    \
    X(0xA0, 0x54, u32, sys_CdInit, (void))                                                  \
    X(0xA0, 0x55, void, sys_bu_init, (void))                                                \
    X(0xA0, 0x56, u32, sys_CdRemove, (void))                                                \
    X(0xA0, 0x71, u32, sys_96_init, (void))                                                 \
    X(0xA0, 0x72, u32, sys_96_remove, (void))                                               \
    X(0xA0, 0x78, u32, sys_CdAsyncSeekL, (const u8* position))                              \
    X(0xA0, 0x7C, u32, sys_CdAsyncGetStatus, (u8* status))                                  \
    X(0xA0, 0x7E, u32, sys_CdAsyncReadSector, (u32 count, void* dst, u32 mode))             \
    X(0xA0, 0x81, u32, sys_CdAsyncSetMode, (u32 mode))                                      \
    X(0xA0, 0x9D, void, sys_GetConf, (u32* events, u32* threads, u32* stacktop))            \
    X(0xA0, 0x9F, void, sys_SetMem, (u32 megabytes))                                        \
    X(0xA0, 0xA4, s32, sys_CdGetLbn, (const char* name))                                    \
    X(0xA0, 0xA5, s32, sys_CdReadSector, (u32 count, u32 sector, void* buffer))             \
    X(0xA0, 0xA6, s32, sys_CdGetStatus, (void))                                             \
    X(0xA0, 0xAB, u32, sys_card_info, (u32 chan))                                           \
    X(0xA0, 0xAC, u32, sys_card_load, (u32 chan))                                           \
    X(0xA0, 0xAD, void, sys_card_auto, (u32 flag))                                          \
    X(0xA0, 0xAF, u32, sys_card_clear, (u32 chan))                                          \
    X(0xA0, 0xB4, u32, sys_GetSystemInfo, (u32 index))                                      \
    X(0xB0, 0x00, void*, sys_alloc_kernel_memory, (u32 size))                               \
    X(0xB0, 0x01, void, sys_free_kernel_memory, (void* p))                                  \
    X(0xB0, 0x02, u32, sys_SetRCnt, (u32 spec, u32 target, u32 mode))                       \
    X(0xB0, 0x03, u32, sys_GetRCnt, (u32 spec))                                             \
    X(0xB0, 0x04, u32, sys_StartRCnt, (u32 spec))                                           \
    X(0xB0, 0x05, u32, sys_StopRCnt, (u32 spec))                                            \
    X(0xB0, 0x06, u32, sys_ResetRCnt, (u32 spec))                                           \
    X(0xB0, 0x07, u32, sys_DeliverEvent, (u32 cls, u32 spec))                               \
    X(0xB0, 0x08, u32, sys_OpenEvent, (u32 cls, u32 spec, u32 mode, void (*handler)(void))) \
    X(0xB0, 0x09, u32, sys_CloseEvent, (u32 event))                                         \
    X(0xB0, 0x0A, u32, sys_WaitEvent, (u32 event))                                          \
    X(0xB0, 0x0B, u32, sys_TestEvent, (u32 event))                                          \
    X(0xB0, 0x0C, u32, sys_EnableEvent, (u32 event))                                        \
    X(0xB0, 0x0D, u32, sys_DisableEvent, (u32 event))                                       \
    X(0xB0, 0x12, u32, sys_InitPad, (u8* buf1, u32 size1, u8* buf2, u32 size2))             \
    X(0xB0, 0x13, u32, sys_StartPad, (void))                                                \
    X(0xB0, 0x14, u32, sys_StopPad, (void))                                                 \
    X(0xB0, 0x15, u32, sys_OutdatedPadInitAndStart, (u32 type, volatile u32* dest, u32 a,   \
                                                     u32 b))                                \
    X(0xB0, 0x16, u32, sys_OutdatedPadGetButtons, (void))                                   \
    X(0xB0, 0x17, void, sys_ReturnFromException, (void))                                    \
    X(0xB0, 0x18, void, sys_ResetEntryInt, (void))                                          \
    X(0xB0, 0x19, void, sys_HookEntryInt, (u32* buf))                                       \
    X(0xB0, 0x20, u32, sys_UnDeliverEvent, (u32 cls, u32 spec))                             \
    X(0xB0, 0x40, u32, sys_cd, (const char* name))                                          \
    X(0xB0, 0x41, u32, sys_format, (const char* name))                                      \
    X(0xB0, 0x42, KtestDirEntry*, sys_firstfile, (const char* name, KtestDirEntry* d))      \
    X(0xB0, 0x43, KtestDirEntry*, sys_nextfile, (KtestDirEntry* d))                         \
    X(0xB0, 0x44, u32, sys_rename, (const char* from, const char* to))                      \
    X(0xB0, 0x45, u32, sys_erase, (const char* name))                                       \
    X(0xB0, 0x46, u32, sys_undelete, (const char* name))                                    \
    X(0xB0, 0x47, u32, sys_AddDevice, (const KtestDcb* d))                                  \
    X(0xB0, 0x48, u32, sys_RemoveDevice, (const char* name))                                \
    X(0xB0, 0x4A, void, sys_InitCard, (u32 pad_enable))                                     \
    X(0xB0, 0x4B, u32, sys_StartCard, (void))                                               \
    X(0xB0, 0x4C, u32, sys_StopCard, (void))                                                \
    X(0xB0, 0x4E, u32, sys_card_write, (u32 chan, u32 sector, const void* src))             \
    X(0xB0, 0x4F, u32, sys_card_read, (u32 chan, u32 sector, void* dst))                    \
    X(0xB0, 0x50, void, sys_new_card, (void))                                               \
    X(0xB0, 0x51, s32, sys_Krom2RawAdd, (u32 code))                                         \
    X(0xB0, 0x54, u32, sys_get_errno, (void))                                               \
    X(0xB0, 0x55, u32, sys_get_error, (s32 fd))                                             \
    X(0xB0, 0x56, void**, sys_GetC0Table, (void))                                           \
    X(0xB0, 0x58, u32, sys_card_chan, (void))                                               \
    X(0xB0, 0x5B, void, sys_ChangeClearPad, (u32 flag))                                     \
    X(0xB0, 0x5C, u32, sys_card_status, (u32 slot))                                         \
    X(0xB0, 0x5D, u32, sys_card_wait, (u32 slot))                                           \
    X(0xB0, 0x57, void**, sys_GetB0Table, (void))                                           \
    X(0xC0, 0x00, u32, sys_EnqueueTimerAndVblankIrqs, (u32 prio))                           \
    X(0xC0, 0x01, u32, sys_EnqueueSyscallHandler, (u32 prio))                               \
    X(0xC0, 0x02, u32, sys_SysEnqIntRP, (u32 prio, KtestIntRP* e))                          \
    X(0xC0, 0x03, u32, sys_SysDeqIntRP, (u32 prio, KtestIntRP* e))                          \
    X(0xC0, 0x04, s32, sys_get_free_EvCB_slot, (void))                                      \
    X(0xC0, 0x05, s32, sys_get_free_TCB_slot, (void))                                       \
    X(0xC0, 0x07, void, sys_InstallExceptionHandlers, (void))                               \
    X(0xC0, 0x08, void, sys_SysInitMemory, (void* addr, u32 size))                          \
    X(0xC0, 0x0A, u32, sys_ChangeClearRCnt, (u32 counter, u32 flag))                        \
    X(0xC0, 0x0D, u32, sys_SetIrqAutoAck, (u32 line, u32 flag))                             \
    X(0xC0, 0x12, void, sys_InstallDevices, (u32 ttyflag))                                  \
    X(0xC0, 0x13, void, sys_FlushStdInOutPut, (void))                                       \
    X(0xC0, 0x1A, void, sys_set_card_find_mode, (u32 mode))

/* Leaves out the vector and number, which the stubs need. The argument list keeps its own
   parentheses, so its commas do not split it and it can follow the name directly. */
#define KTEST_DECLARE(vector, number, ret, name, args) ret name args;
/* A row added to the table gives both this prototype and the stub in ktest_calls.c, so the two
   can't disagree on the name. */
KTEST_CALLS(KTEST_DECLARE)
#undef KTEST_DECLARE

#endif
