/* Events and threads: the event control block table and the thread control blocks, found through
   the kernel variables at 0x120/0x124 and 0x110/0x114 like every other reader does. */
#include "tools/bios/bios.h"

Evcb k_evcbs[KERNEL_EVCB_COUNT];

/* Thread 0 is the boot thread and runs the program; the others are free. */
Tcb k_tcbs[KERNEL_TCB_COUNT] = {
    {.status = TCB_IN_USE}, {.status = TCB_FREE}, {.status = TCB_FREE}, {.status = TCB_FREE}};

u32 k_pcb[1] = {(u32)&k_tcbs[0]};

static Evcb* evcb_table(u32* count) {
    *count = KVAR(KVAR_EVCB_SIZE) / sizeof(Evcb);
    return (Evcb*)KVAR(KVAR_EVCB_TABLE);
}

/* The block of a handle, or 0 when the index lies outside the table. */
static volatile Evcb* evcb_of(u32 handle) {
    u32 count;
    Evcb* table = evcb_table(&count);
    const u32 index = handle & 0xFFFF;
    return index < count ? &table[index] : 0;
}

/* B0:07 DeliverEvent(class, spec). */
u32 k_deliver_event(u32 cls, u32 spec) {
    u32 count;
    volatile Evcb* table = evcb_table(&count);
    for (u32 i = 0; i < count; ++i) {
        volatile Evcb* e = &table[i];
        if (e->status != EV_ENABLED || e->cls != cls || e->spec != spec) continue;
        if (e->mode == EV_MODE_MARK) {
            e->status = EV_READY;
        } else if (e->mode == EV_MODE_CALL && e->handler) {
            k_call_handler(e->handler, 0);
        }
    }
    return 0;
}

/* B0:08 OpenEvent(class, spec, mode, handler): handle 0xF1000000 | index, or 0xFFFFFFFF when
   every block is taken. */
u32 k_open_event(u32 cls, u32 spec, u32 mode, u32 handler) {
    u32 count;
    volatile Evcb* table = evcb_table(&count);
    for (u32 i = 0; i < count; ++i) {
        volatile Evcb* e = &table[i];
        if (e->status != EV_FREE) continue;
        e->cls = cls;
        e->spec = spec;
        e->mode = mode;
        e->handler = handler;
        e->status = EV_DISABLED;
        return EV_HANDLE | i;
    }
    return 0xFFFFFFFF;
}

/* B0:09 CloseEvent(handle). */
u32 k_close_event(u32 handle) {
    volatile Evcb* e = evcb_of(handle);
    if (!e) return 0;
    e->status = EV_FREE;
    return 1;
}

/* B0:0A WaitEvent(handle): waits while the event is enabled but has not occurred; 1 once it
   has (and it is enabled again), 0 for a free or disabled event. */
u32 k_wait_event(u32 handle) {
    volatile Evcb* e = evcb_of(handle);
    if (!e) return 0;
    while (e->status == EV_ENABLED) {
    }
    if (e->status != EV_READY) return 0;
    e->status = EV_ENABLED;
    return 1;
}

/* B0:0B TestEvent(handle): 1 once when the event has occurred. */
u32 k_test_event(u32 handle) {
    volatile Evcb* e = evcb_of(handle);
    if (!e || e->status != EV_READY) return 0;
    e->status = EV_ENABLED;
    return 1;
}

/* B0:0C EnableEvent(handle). */
u32 k_enable_event(u32 handle) {
    volatile Evcb* e = evcb_of(handle);
    if (!e) return 0;
    if (e->status != EV_FREE) e->status = EV_ENABLED;
    return 1;
}

/* B0:0D DisableEvent(handle). */
u32 k_disable_event(u32 handle) {
    volatile Evcb* e = evcb_of(handle);
    if (!e) return 0;
    if (e->status != EV_FREE) e->status = EV_DISABLED;
    return 1;
}

static Tcb* tcb_table(u32* count) {
    *count = KVAR(KVAR_TCB_SIZE) / sizeof(Tcb);
    return (Tcb*)KVAR(KVAR_TCB_TABLE);
}

/* B0:0E OpenThread(pc, sp, gp): handle 0xFF000000 | index, or 0xFFFFFFFF when none is free.
   The thread starts at pc with interrupts enabled once it is switched to. */
u32 k_open_thread(u32 pc, u32 sp, u32 gp) {
    u32 count;
    Tcb* table = tcb_table(&count);
    for (u32 i = 0; i < count; ++i) {
        volatile Tcb* t = &table[i];
        if (t->status == TCB_IN_USE) continue;
        for (u32 r = 0; r < 32; ++r) t->reg[r] = 0;
        t->reg[28] = gp;
        t->reg[29] = sp;
        t->reg[30] = sp;
        t->epc = pc;
        t->hi = 0;
        t->lo = 0;
        t->sr = 0x404;  /* pushed form of IEc | IM2 */
        t->cause = 0;
        t->mode = 0x1000;
        t->status = TCB_IN_USE;
        return TCB_HANDLE | i;
    }
    return 0xFFFFFFFF;
}

/* B0:0F CloseThread(handle). */
u32 k_close_thread(u32 handle) {
    u32 count;
    Tcb* table = tcb_table(&count);
    const u32 index = handle & 0xFFFF;
    if (index >= count) return 0;
    table[index].status = TCB_FREE;
    return 1;
}

/* B0:20 UnDeliverEvent(class, spec): events of that class and spec that occurred (and are marked
   on delivery) are back to waiting. */
u32 k_undeliver_event(u32 cls, u32 spec) {
    u32 count;
    volatile Evcb* table = evcb_table(&count);
    for (u32 i = 0; i < count; ++i) {
        volatile Evcb* e = &table[i];
        if (e->status == EV_READY && e->mode == EV_MODE_MARK && e->cls == cls && e->spec == spec)
            e->status = EV_ENABLED;
    }
    return 0;
}
