/* The A0, B0 and C0 call tables, indexed by the function number in t1, as long as a console
   kernel's. Slots hold what the console's do: a function, "return 0" (k_no_function), SystemError
   (k_*_system_error) or a jump to address 0 (k_*_no_function, which ends the program with a
   message). The tables live in RAM like the rest of the kernel, so a program may patch a slot. */
#include "tools/bios/bios.h"

/* Every slot gets its default first; the named ones override it. */
#pragma GCC diagnostic ignored "-Woverride-init"

typedef void (*Fn)(void);
#define F(name) ((Fn)(name))

void k_no_function(void);
void k_a0_system_error(void);
void k_b0_system_error(void);
void k_c0_system_error(void);
void k_a0_no_function(void);
void k_b0_no_function(void);
void k_setjmp(void);
void k_change_thread(void);
void k_exception_entry(void);

char* k_strcat(); char* k_strncat(); s32 k_strcmp(); s32 k_strncmp(); char* k_strcpy();
char* k_strncpy(); u32 k_strlen(); char* k_strchr(); char* k_strrchr(); char* k_strpbrk();
u32 k_strspn(); u32 k_strcspn(); char* k_strtok(); char* k_strstr(); s32 k_toupper();
s32 k_tolower(); void k_bcopy(); void k_bzero(); s32 k_bcmp(); void* k_memcpy(); void* k_memset();
void* k_memmove(); s32 k_memcmp(); void* k_memchr(); s32 k_abs(); s32 k_atoi(); u32 k_puts();
s32 k_todigit(); u32 k_strtoul(); s32 k_strtol(); char* k_atob(); s32 k_rand(); void k_srand();
void k_qsort(); void* k_lsearch(); void* k_bsearch();
void k_init_heap(); void* k_malloc(); void k_free(); void* k_calloc(); void* k_realloc();
void k_sys_init_memory(); void* k_alloc_kernel_memory(); void k_free_kernel_memory();
void k_flush_cache(void);
void k_system_error(); void k_unresolved_exception(); void k_init_call_vectors();
void k_install_exception_handlers(); Fn* k_get_c0_table(); Fn* k_get_b0_table();
u32 k_enqueue_timer_irqs(); u32 k_enqueue_syscall_handler(); u32 k_set_irq_auto_ack();
s32 k_free_event_slot(); s32 k_free_thread_slot(); void k_get_conf(); void k_set_mem();
u32 k_get_system_info(); s32 k_krom2_raw_add(); void k_warm_boot();
s32 k_gpu_sync(); s32 k_gpu_cw(); s32 k_gpu_cwp(); void k_send_gp1(); u32 k_get_gpu_status();
s32 k_gpu_dw(); s32 k_gpu_send_dma(); s32 k_send_gpu_linked_list(); void k_gpu_abort_dma();
u32 k_load_test(); u32 k_load(); u32 k_exec(); u32 k_load_exec();
u32 k_set_rcnt(); u32 k_get_rcnt(); u32 k_start_rcnt(); u32 k_stop_rcnt(); u32 k_reset_rcnt();
u32 k_open_event(); u32 k_close_event(); u32 k_wait_event(); u32 k_test_event();
u32 k_enable_event(); u32 k_disable_event(); u32 k_undeliver_event(); u32 k_open_thread();
u32 k_close_thread(); u32 k_set_default_exit(); u32 k_set_custom_exit();
u32 k_sys_enq_intrp(); u32 k_sys_deq_intrp(); u32 k_change_clear_rcnt(); u32 k_init_def_int();
s32 k_open(); s32 k_lseek(); s32 k_read(); s32 k_write(); s32 k_close(); u32 k_erase();
u32 k_stop_pad(); u32 k_outdated_pad_init(); u32 k_outdated_pad_buttons(); void k_change_clear_pad();

Fn k_a0_table[K_A0_COUNT] = {
    [0 ... K_A0_COUNT - 1] = k_no_function,
    [0x00] = F(k_open),
    [0x01] = F(k_lseek),
    [0x02] = F(k_read),
    [0x03] = F(k_write),
    [0x04] = F(k_close),
    [0x06] = F(k_guest_exit),       /* exit(code) */
    [0x0A] = F(k_todigit),
    [0x0B] = F(k_unresolved_exception),  /* atof: the console's needs a coprocessor it lacks */
    [0x0C] = F(k_strtoul),
    [0x0D] = F(k_strtol),
    [0x0E] = F(k_abs),
    [0x0F] = F(k_abs),              /* labs */
    [0x10] = F(k_atoi),
    [0x11] = F(k_atoi),             /* atol */
    [0x12] = F(k_atob),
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
    [0x2F] = F(k_rand),
    [0x30] = F(k_srand),
    [0x31] = F(k_qsort),
    [0x32] = F(k_unresolved_exception),  /* strtod: as atof */
    [0x33] = F(k_malloc),
    [0x34] = F(k_free),
    [0x35] = F(k_lsearch),
    [0x36] = F(k_bsearch),
    [0x37] = F(k_calloc),
    [0x38] = F(k_realloc),
    [0x39] = F(k_init_heap),
    [0x3A] = F(k_guest_exit),       /* _exit(code) */
    [0x3C] = F(k_putchar),
    [0x3E] = F(k_puts),
    [0x3F] = F(k_printf),
    [0x40] = F(k_unresolved_exception),
    [0x41] = F(k_load_test),
    [0x42] = F(k_load),
    [0x43] = F(k_exec),
    [0x44] = F(k_flush_cache),
    [0x45] = F(k_init_call_vectors),
    [0x46] = F(k_gpu_dw),
    [0x47] = F(k_gpu_send_dma),
    [0x48] = F(k_send_gp1),
    [0x49] = F(k_gpu_cw),
    [0x4A] = F(k_gpu_cwp),
    [0x4B] = F(k_send_gpu_linked_list),
    [0x4C] = F(k_gpu_abort_dma),
    [0x4D] = F(k_get_gpu_status),
    [0x4E] = F(k_gpu_sync),
    [0x4F] = F(k_a0_system_error),
    [0x50] = F(k_a0_system_error),
    [0x51] = F(k_load_exec),
    [0x52] = F(k_a0_system_error),
    [0x53] = F(k_a0_system_error),
    [0x9A] = F(k_a0_system_error),
    [0x9B] = F(k_a0_system_error),
    [0x9D] = F(k_get_conf),
    [0x9F] = F(k_set_mem),
    [0xA0] = F(k_warm_boot),
    [0xA1] = F(k_system_error),
    [0xB4] = F(k_get_system_info),
    [0xB5 ... 0xBF] = F(k_a0_no_function),
};

Fn k_b0_table[K_B0_COUNT] = {
    [0 ... K_B0_COUNT - 1] = k_no_function,
    [0x00] = F(k_alloc_kernel_memory),
    [0x01] = F(k_free_kernel_memory),
    [0x02] = F(k_set_rcnt),
    [0x03] = F(k_get_rcnt),
    [0x04] = F(k_start_rcnt),
    [0x05] = F(k_stop_rcnt),
    [0x06] = F(k_reset_rcnt),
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
    [0x11] = F(k_b0_no_function),
    [0x12] = F(k_init_pad),
    [0x13] = F(k_start_pad),
    [0x14] = F(k_stop_pad),
    [0x15] = F(k_outdated_pad_init),
    [0x16] = F(k_outdated_pad_buttons),
    [0x17] = F(k_return_from_exception),
    [0x18] = F(k_set_default_exit),
    [0x19] = F(k_set_custom_exit),
    [0x1A ... 0x1F] = F(k_b0_system_error),
    [0x20] = F(k_undeliver_event),
    [0x21 ... 0x23] = F(k_b0_system_error),
    [0x24 ... 0x29] = F(k_b0_no_function),
    [0x2A ... 0x2B] = F(k_b0_system_error),
    [0x2C ... 0x31] = F(k_b0_no_function),
    [0x32] = F(k_open),
    [0x33] = F(k_lseek),
    [0x34] = F(k_read),
    [0x35] = F(k_write),
    [0x36] = F(k_close),
    [0x38] = F(k_guest_exit),       /* exit(code) */
    [0x3D] = F(k_putchar),
    [0x3F] = F(k_puts),
    [0x45] = F(k_erase),
    [0x51] = F(k_krom2_raw_add),
    [0x52] = F(k_b0_system_error),
    [0x53] = F(k_krom2_raw_add),    /* Krom2Offset */
    [0x56] = F(k_get_c0_table),
    [0x57] = F(k_get_b0_table),
    [0x5A] = F(k_b0_system_error),
    [0x5B] = F(k_change_clear_pad),
};

Fn k_c0_table[K_C0_COUNT] = {
    [0 ... K_C0_COUNT - 1] = k_no_function,
    [0x00] = F(k_enqueue_timer_irqs),
    [0x01] = F(k_enqueue_syscall_handler),
    [0x02] = F(k_sys_enq_intrp),
    [0x03] = F(k_sys_deq_intrp),
    [0x04] = F(k_free_event_slot),
    [0x05] = F(k_free_thread_slot),
    [0x06] = F(k_exception_entry),  /* where the handler is, for programs that look; not a call */
    [0x07] = F(k_install_exception_handlers),
    [0x08] = F(k_sys_init_memory),
    [0x0A] = F(k_change_clear_rcnt),
    [0x0B] = F(k_c0_system_error),
    [0x0C] = F(k_init_def_int),
    [0x0D] = F(k_set_irq_auto_ack),
};

/* A0:44 FlushCache: the instruction cache is flushed by a ROM routine, which runs uncached. */
void k_flush_cache(void) {
    rom_flush_icache();
}
