/* Root counters: SetRCnt, GetRCnt, StartRCnt, StopRCnt and ResetRCnt (B0:02-06). A counter is
   named the way the libraries name its event class, 0xF2000000 + n (n = 0-2 the counters, 3 the
   vblank), or by n alone. Their interrupts reach programs as events of that class through the
   default handler (kernel_exc.c). */
#include "tools/bios/bios.h"

#pragma GCC optimize("Os")  /* the kernel must fit below the shell */

#define RCNT_FLAG_SYSTEM_CLOCK 0x0001
#define RCNT_FLAG_GATE 0x0010
#define RCNT_FLAG_INTERRUPT 0x1000
#define RCNT_MODE_TARGET_REPEAT 0x0048  /* reset at the target, repeated interrupt (pulse) */
#define RCNT_MODE_SYNC 0x0001
#define RCNT_MODE_IRQ_AT_TARGET 0x0010
#define RCNT_MODE_OTHER_CLOCK 0x0100

static u32 counter_of(u32 spec) { return spec & 0xFFFF; }

/* B0:02 SetRCnt(counter, target, flags): the counter stopped, its target set, then its mode:
   reset at the target with a repeated interrupt; gated with flag 0x10; the counter's other clock
   source unless flag 0x01; the interrupt at the target with flag 0x1000. 1, or 0 for no counter. */
u32 k_set_rcnt(u32 spec, u32 target, u32 flags) {
    const u32 n = counter_of(spec);
    if (n > 2) return 0;
    HW32(RCNT_MODE(n)) = 0;
    HW32(RCNT_TARGET(n)) = target & 0xFFFF;
    u32 mode = RCNT_MODE_TARGET_REPEAT;
    if (flags & RCNT_FLAG_GATE) mode |= RCNT_MODE_SYNC;
    if (!(flags & RCNT_FLAG_SYSTEM_CLOCK)) mode |= RCNT_MODE_OTHER_CLOCK;
    if (flags & RCNT_FLAG_INTERRUPT) mode |= RCNT_MODE_IRQ_AT_TARGET;
    HW32(RCNT_MODE(n)) = mode;
    return 1;
}

/* B0:03 GetRCnt(counter): its current value; 0 for no counter. */
u32 k_get_rcnt(u32 spec) {
    const u32 n = counter_of(spec);
    return n > 2 ? 0 : HW32(RCNT_COUNT(n)) & 0xFFFF;
}

static u32 irq_bit(u32 n) { return n == 3 ? 0x01 : 0x10u << n; }

/* B0:04 StartRCnt(counter): unmasks its interrupt (the vblank's for 3). 1 for a counter, 0 for
   the vblank, as the console answers, and for no counter. */
u32 k_start_rcnt(u32 spec) {
    const u32 n = counter_of(spec);
    if (n > 3) return 0;
    HW32(I_MASK) = HW32(I_MASK) | irq_bit(n);
    return n < 3;
}

/* B0:05 StopRCnt(counter): masks its interrupt again. 1. */
u32 k_stop_rcnt(u32 spec) {
    const u32 n = counter_of(spec);
    if (n <= 3) HW32(I_MASK) = HW32(I_MASK) & ~irq_bit(n);
    return 1;
}

/* B0:06 ResetRCnt(counter): its value back to 0. 1, or 0 for no counter. */
u32 k_reset_rcnt(u32 spec) {
    const u32 n = counter_of(spec);
    if (n > 2) return 0;
    HW32(RCNT_COUNT(n)) = 0;
    return 1;
}
