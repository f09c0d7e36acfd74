/* The A0, B0 and C0 call tables, indexed by the function number in t1. Slots without a function
   of their own hold k_no_function. The tables live in RAM like the rest of the kernel, so a
   program may patch a slot. */
#include "tools/bios/bios.h"

/* Every slot defaults to k_no_function before the named ones override it. */
#pragma GCC diagnostic ignored "-Woverride-init"

typedef void (*Fn)(void);
#define F(name) ((Fn)(name))

void k_no_function(void);
void k_setjmp(void);
void k_change_thread(void);

char* k_strcat(); char* k_strncat(); s32 k_strcmp(); s32 k_strncmp(); char* k_strcpy();
char* k_strncpy(); u32 k_strlen(); char* k_strchr(); char* k_strrchr(); char* k_strpbrk();
u32 k_strspn(); u32 k_strcspn(); char* k_strtok(); char* k_strstr(); s32 k_toupper();
s32 k_tolower(); void k_bcopy(); void k_bzero(); s32 k_bcmp(); void* k_memcpy(); void* k_memset();
void* k_memmove(); s32 k_memcmp(); void* k_memchr(); s32 k_abs(); s32 k_atoi(); u32 k_puts();
void k_flush_cache(void);
u32 k_open_event(); u32 k_close_event(); u32 k_wait_event(); u32 k_test_event();
u32 k_enable_event(); u32 k_disable_event(); u32 k_open_thread(); u32 k_close_thread();
u32 k_set_default_exit(); u32 k_set_custom_exit();
u32 k_sys_enq_intrp(); u32 k_sys_deq_intrp(); u32 k_change_clear_rcnt(); u32 k_init_def_int();
s32 k_open(); s32 k_lseek(); s32 k_read(); s32 k_write(); s32 k_close(); u32 k_erase();
u32 k_init_pad(); u32 k_start_pad(); u32 k_stop_pad();

Fn k_a0_table[K_A0_COUNT] = {
    [0 ... K_A0_COUNT - 1] = k_no_function,
    [0x00] = F(k_open),
    [0x01] = F(k_lseek),
    [0x02] = F(k_read),
    [0x03] = F(k_write),
    [0x04] = F(k_close),
    [0x06] = F(k_guest_exit),       /* exit(code) */
    [0x0E] = F(k_abs),
    [0x0F] = F(k_abs),              /* labs */
    [0x10] = F(k_atoi),
    [0x11] = F(k_atoi),             /* atol */
    [0x13] = F(k_setjmp),
    [0x14] = F(k_longjmp),
    [0x15] = F(k_strcat),
    [0x16] = F(k_strncat),
    [0x17] = F(k_strcmp),
    [0x18] = F(k_strncmp),
    [0x19] = F(k_strcpy),
    [0x1A] = F(k_strncpy),
    [0x1B] = F(k_strlen),
    [0x1C] = F(k_strchr),           /* index */
    [0x1D] = F(k_strrchr),          /* rindex */
    [0x1E] = F(k_strchr),
    [0x1F] = F(k_strrchr),
    [0x20] = F(k_strpbrk),
    [0x21] = F(k_strspn),
    [0x22] = F(k_strcspn),
    [0x23] = F(k_strtok),
    [0x24] = F(k_strstr),
    [0x25] = F(k_toupper),
    [0x26] = F(k_tolower),
    [0x27] = F(k_bcopy),
    [0x28] = F(k_bzero),
    [0x29] = F(k_bcmp),
    [0x2A] = F(k_memcpy),
    [0x2B] = F(k_memset),
    [0x2C] = F(k_memmove),
    [0x2D] = F(k_memcmp),
    [0x2E] = F(k_memchr),
    [0x3A] = F(k_guest_exit),       /* _exit(code) */
    [0x3C] = F(k_putchar),
    [0x3E] = F(k_puts),
    [0x3F] = F(k_printf),
    [0x44] = F(k_flush_cache),
};

Fn k_b0_table[K_B0_COUNT] = {
    [0 ... K_B0_COUNT - 1] = k_no_function,
    [0x07] = F(k_deliver_event),
    [0x08] = F(k_open_event),
    [0x09] = F(k_close_event),
    [0x0A] = F(k_wait_event),
    [0x0B] = F(k_test_event),
    [0x0C] = F(k_enable_event),
    [0x0D] = F(k_disable_event),
    [0x0E] = F(k_open_thread),
    [0x0F] = F(k_close_thread),
    [0x10] = F(k_change_thread),
    [0x12] = F(k_init_pad),
    [0x13] = F(k_start_pad),
    [0x14] = F(k_stop_pad),
    [0x17] = F(k_return_from_exception),
    [0x18] = F(k_set_default_exit),
    [0x19] = F(k_set_custom_exit),
    [0x32] = F(k_open),
    [0x33] = F(k_lseek),
    [0x34] = F(k_read),
    [0x35] = F(k_write),
    [0x36] = F(k_close),
    [0x45] = F(k_erase),
    [0x3D] = F(k_putchar),
    [0x3F] = F(k_puts),
};

Fn k_c0_table[K_C0_COUNT] = {
    [0 ... K_C0_COUNT - 1] = k_no_function,
    [0x02] = F(k_sys_enq_intrp),
    [0x03] = F(k_sys_deq_intrp),
    [0x0A] = F(k_change_clear_rcnt),
    [0x0C] = F(k_init_def_int),
};

/* A0:44 FlushCache: the instruction cache is flushed by a ROM routine, which runs uncached. */
void k_flush_cache(void) {
    rom_flush_icache();
}
