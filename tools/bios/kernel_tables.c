/* The A0, B0 and C0 call tables, indexed by the function number in t1, as long as a console
   kernel's. Slots hold what the console's do: a function, "return 0" (k_no_function), SystemError
   (k_*_system_error) or a jump to address 0 (k_*_no_function, which ends the program with a
   message). The tables live in RAM like the rest of the kernel, so a program may patch a slot. */
#include "tools/bios/bios.h"

/* Every slot gets its default first; the named ones override it. */
#pragma GCC diagnostic ignored "-Woverride-init"

typedef void (*Fn)(void);
/* Brings a function of any signature to the one slot type. The cast also silences the compiler: a
   function put in the wrong slot, or one whose arguments do not match the call's, builds without a
   warning, so each change has to be checked by hand against the function number. k_no_function
   already is a void (void) function and goes in without the cast. */
#define F(name) ((Fn)(name))

void k_no_function(void);
/* The SystemError and no-function entries are assembly stubs built by BAD_SLOT in kernel_system.c.
   Each loads the arguments of k_bad_slot over the caller's own: the vector in $4, the function
   number from t1 in $5 and the kind of slot in $6. They depend on t1 still holding the number, so
   they work as call targets of a dispatcher, not as ordinary C functions. */
void k_a0_system_error(void);
void k_b0_system_error(void);
void k_c0_system_error(void);
/* These pass 0 in $6 where the SystemError stubs pass 1, and only the message differs: B0:11
   prints "kernel: call B0:11 has no function", B0:1A prints "kernel: SystemError: call B0:1A".
   Both then go to k_guest_exit. */
void k_a0_no_function(void);
void k_b0_no_function(void);
void k_setjmp(void);
void k_change_thread(void);
void k_exception_entry(void);

/* Empty parentheses leave the arguments unstated, which C allows before C23, where they come to
   mean (void). That is enough here, since this file takes the addresses of these functions and
   calls none of them. Functions that stand in a table but not in this list, such as k_printf,
   k_longjmp and k_deliver_event, get their declarations from bios.h. */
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
/* The two table getters return the table itself, not a copy, so a program replaces a function by
   writing to the slot. Slots are 4 bytes: putchar, B0:3D, is at offset 0x3D * 4 = 0xF4. */
void k_install_exception_handlers(); Fn* k_get_c0_table(); Fn* k_get_b0_table();
u32 k_enqueue_timer_irqs(); u32 k_enqueue_syscall_handler(); u32 k_set_irq_auto_ack();
s32 k_free_event_slot(); s32 k_free_thread_slot(); void k_get_conf(); void k_set_mem();
/* k_warm_boot is assembly as well: it clears the coprocessor 0 status register and jumps to
   0xBFC00000, so A0:A0 does not return to its caller. */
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
s32 k_ioctl(); s32 k_device_flags(); s32 k_getc(); s32 k_putc(); s32 k_getchar(); char* k_gets();
u32 k_undelete(); u32 k_cd(); u32 k_test_device(); u32 k_format(); u32 k_rename();
void* k_firstfile(); void* k_nextfile(); u32 k_get_errno(); u32 k_get_error(); u32 k_add_device();
u32 k_remove_device(); void k_print_devices(); u32 k_add_cdrom_device(); u32 k_add_card_device();
u32 k_add_tty_device(); void k_install_devices(); void k_flush_std();
s32 k_dev_tty_init(); s32 k_dev_tty_open(); s32 k_dev_tty_inout(); s32 k_dev_tty_ioctl();
s32 k_dev_cd_open(); s32 k_dev_cd_read(); s32 k_dev_cd_close(); void* k_dev_cd_firstfile();
void* k_dev_cd_nextfile(); s32 k_dev_cd_chdir(); s32 k_dev_card_open(); s32 k_dev_card_read();
s32 k_dev_card_write(); s32 k_dev_card_close(); void* k_dev_card_firstfile();
void* k_dev_card_nextfile(); s32 k_dev_card_erase(); s32 k_dev_card_undelete();
s32 k_dev_card_format(); s32 k_dev_card_rename(); void k_card_clear_error();
void k_set_card_find_mode(); u32 k_get_card_find_mode();
void k_init_card(); u32 k_start_card(); u32 k_stop_card(); void k_bu_init(); u32 k_card_info();
u32 k_card_load(); void k_card_auto(); u32 k_card_clear(); u32 k_card_write(); u32 k_card_read();
void k_new_card(); u32 k_card_chan(); u32 k_card_status(); void k_bu_callback_okay();
void k_bu_callback_err_write(); void k_bu_callback_err_busy(); void k_bu_callback_err_eject();
void k_bu_callback_err_prev_write();
u32 k_cd_init(); u32 k_cd_init_drive(); u32 k_cd_remove(); s32 k_cd_get_lbn(); s32 k_cd_read_sector();
s32 k_cd_get_status(); u32 k_cd_async_seek(); u32 k_cd_async_set_mode(); u32 k_cd_async_get_status();
u32 k_cd_async_read_sector();
u32 k_stop_pad(); u32 k_outdated_pad_init(); u32 k_outdated_pad_buttons(); void k_change_clear_pad();

/* The default range has to stay first, because the last initializer for an index wins; placed
   lower, it would wipe out the slots above it. Numbers not named, such as 0x57 to 0x5A, keep
   k_no_function. K_A0_COUNT must be at least 0xC0, or the range ending at 0xBF does not compile.
   Slots 0x00 to 0x09 hold the same functions as B0:32 to B0:3B, and 0x3B to 0x3E the same as B0:3C
   to B0:3F, but each table has its own pointers: patching one leaves the other as it was. A0:45
   rewrites the call stubs only, so patched slots survive it. */
Fn k_a0_table[K_A0_COUNT] = {
    [0 ... K_A0_COUNT - 1] = k_no_function,
    [0x00] = F(k_open),
    [0x01] = F(k_lseek),
    [0x02] = F(k_read),
    [0x03] = F(k_write),
    [0x04] = F(k_close),
    [0x05] = F(k_ioctl),
    [0x06] = F(k_guest_exit),       /* exit(code) */
    [0x07] = F(k_device_flags),     /* isatty(fd) */
    [0x08] = F(k_getc),
    [0x09] = F(k_putc),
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
    [0x3B] = F(k_getchar),
    [0x3C] = F(k_putchar),
    [0x3D] = F(k_gets),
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
    [0x54] = F(k_cd_init),
    [0x55] = F(k_bu_init),
    [0x56] = F(k_cd_remove),
    [0x5B] = F(k_dev_tty_init),
    [0x5C] = F(k_dev_tty_open),
    [0x5D] = F(k_dev_tty_inout),
    [0x5E] = F(k_dev_tty_ioctl),
    [0x5F] = F(k_dev_cd_open),
    [0x60] = F(k_dev_cd_read),
    [0x61] = F(k_dev_cd_close),
    [0x62] = F(k_dev_cd_firstfile),
    [0x63] = F(k_dev_cd_nextfile),
    [0x64] = F(k_dev_cd_chdir),
    [0x65] = F(k_dev_card_open),
    [0x66] = F(k_dev_card_read),
    [0x67] = F(k_dev_card_write),
    [0x68] = F(k_dev_card_close),
    [0x69] = F(k_dev_card_firstfile),
    [0x6A] = F(k_dev_card_nextfile),
    [0x6B] = F(k_dev_card_erase),
    [0x6C] = F(k_dev_card_undelete),
    [0x6D] = F(k_dev_card_format),
    [0x6E] = F(k_dev_card_rename),
    [0x6F] = F(k_card_clear_error),
    [0x70] = F(k_bu_init),
    [0x71] = F(k_cd_init),
    [0x72] = F(k_cd_remove),
    [0x78] = F(k_cd_async_seek),
    [0x7C] = F(k_cd_async_get_status),
    [0x7E] = F(k_cd_async_read_sector),
    [0x81] = F(k_cd_async_set_mode),
    [0x95] = F(k_cd_init_drive),
    [0x96] = F(k_add_cdrom_device),
    [0x97] = F(k_add_card_device),
    [0x98] = F(k_add_tty_device),
    [0x99] = F(k_add_tty_device),
    [0x9A] = F(k_a0_system_error),
    [0x9B] = F(k_a0_system_error),
    [0x9D] = F(k_get_conf),
    [0x9F] = F(k_set_mem),
    [0xA0] = F(k_warm_boot),
    [0xA1] = F(k_system_error),
    [0xA4] = F(k_cd_get_lbn),
    [0xA5] = F(k_cd_read_sector),
    [0xA6] = F(k_cd_get_status),
    [0xA7] = F(k_bu_callback_okay),
    [0xA8] = F(k_bu_callback_err_write),
    [0xA9] = F(k_bu_callback_err_busy),
    [0xAA] = F(k_bu_callback_err_eject),
    [0xAB] = F(k_card_info),
    [0xAC] = F(k_card_load),
    [0xAD] = F(k_card_auto),
    [0xAE] = F(k_bu_callback_err_prev_write),
    [0xAF] = F(k_card_clear),
    [0xB4] = F(k_get_system_info),
    [0xB5 ... 0xBF] = F(k_a0_no_function),
};

/* Every number from 0x00 to 0x5D is named, so the default only shows in slots after those. The
   choice between the two stubs matters only for the message, but using k_no_function in their
   place would let the program run on after the call. 0x51 and 0x53 can share one function because
   it returns -1 whatever the code. 0x07 is the same k_deliver_event the kernel declares for its
   own use, but C code that calls it by name does not go through this slot, so a patch here changes
   only calls made through the table. */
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
    [0x37] = F(k_ioctl),
    [0x38] = F(k_guest_exit),       /* exit(code) */
    [0x39] = F(k_device_flags),     /* isatty(fd) */
    [0x3A] = F(k_getc),
    [0x3B] = F(k_putc),
    [0x3C] = F(k_getchar),
    [0x3D] = F(k_putchar),
    [0x3E] = F(k_gets),
    [0x3F] = F(k_puts),
    [0x40] = F(k_cd),
    [0x41] = F(k_format),
    [0x42] = F(k_firstfile),
    [0x43] = F(k_nextfile),
    [0x44] = F(k_rename),
    [0x45] = F(k_erase),
    [0x46] = F(k_undelete),
    [0x47] = F(k_add_device),
    [0x48] = F(k_remove_device),
    [0x49] = F(k_print_devices),
    [0x4A] = F(k_init_card),
    [0x4B] = F(k_start_card),
    [0x4C] = F(k_stop_card),
    [0x4D] = F(k_card_info),
    [0x4E] = F(k_card_write),
    [0x4F] = F(k_card_read),
    [0x50] = F(k_new_card),
    [0x51] = F(k_krom2_raw_add),
    [0x52] = F(k_b0_system_error),
    [0x53] = F(k_krom2_raw_add),    /* Krom2Offset */
    [0x54] = F(k_get_errno),
    [0x55] = F(k_get_error),
    [0x56] = F(k_get_c0_table),
    [0x57] = F(k_get_b0_table),
    [0x58] = F(k_card_chan),
    [0x59] = F(k_test_device),
    [0x5A] = F(k_b0_system_error),
    [0x5B] = F(k_change_clear_pad),
    [0x5C] = F(k_card_status),
    [0x5D] = F(k_card_status),      /* _card_wait: every card call is done when it returns */
};

/* 0x00 and 0x0C come to the same thing, as k_enqueue_timer_irqs just passes its priority to
   k_init_def_int. 0x01 queues nothing and returns 0. Writing to slot 0x06 does not move the
   exception handler: k_install_exception_handlers builds the jump at 0x80 from the symbol
   k_exception_entry and does not read the table. The unnamed slots in between, such as 0x09 and
   0x0E to 0x11, keep k_no_function. */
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
    [0x12] = F(k_install_devices),
    [0x13] = F(k_flush_std),
    [0x1A] = F(k_set_card_find_mode),
    [0x1D] = F(k_get_card_find_mode),
};

/* A0:44 FlushCache: the instruction cache is flushed by a ROM routine, which runs uncached. */
void k_flush_cache(void) {
    /* Stores do not update the instruction cache, so code just written or loaded must be followed
       by this call before it runs, or stale instructions may execute. Patching a table slot needs
       no flush, since the slot is an address read as data. k_init_call_vectors and
       k_install_exception_handlers call the ROM routine directly, so replacing A0:44 does not
       affect them. */
    rom_flush_icache();
}
