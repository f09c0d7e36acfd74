/* Exception dispatch: interrupt priority chains, the default root-counter and vblank handler,
   system calls that reach the guest, and the exit-from-exception hook. */
#include "tools/bios/bios.h"

u32 k_exception_stack[K_EXCEPTION_STACK_BYTES / 4];

void k_irq_auto_ack(void);

static u32 defint_verify(void);
static u32 defint_handle(u32 pending);

/* The default handler sits at the lowest priority, so handlers that programs add run first. */
IntRP k_defint = {0, defint_handle, defint_verify, 0};

IntRP* k_intrp_heads[2 * INTRP_PRIORITIES] = {0, 0, 0, 0, 0, 0, &k_defint, 0};

/* setjmp buffer of SetCustomExitFromException; 0 = return from the exception. */
u32* k_exit_hook = 0;

/* Per counter (0..2, 3 = vblank): acknowledge the interrupt after delivering its event. */
static u32 s_rcnt_autoack[4] = {1, 1, 1, 1};

static const u8 s_rcnt_line[4] = {4, 5, 6, 0};

static u32 defint_verify(void) {
    return HW32(I_STAT) & HW32(I_MASK) & 0x71;
}

static u32 defint_handle(u32 pending) {
    for (u32 n = 0; n < 4; ++n) {
        const u32 bit = 1u << s_rcnt_line[n];
        if (!(pending & bit)) continue;
        k_deliver_event(EV_CLASS_RCNT + n, EV_SPEC_INT);
        if (s_rcnt_autoack[n]) HW32(I_STAT) = ~bit;
    }
    return 0;
}

static void run_chains(void) {
    for (u32 p = 0; p < INTRP_PRIORITIES; ++p) {
        IntRP* e = k_intrp_heads[2 * p];
        while (e) {
            IntRP* next = e->next;  /* a handler may dequeue itself */
            if (e->verify) {
                const u32 v = e->verify();
                if (v && e->handle) e->handle(v);
            }
            e = next;
        }
    }
}

static int tcb_valid(u32 t) {
    const u32 base = KVAR(KVAR_TCB_TABLE);
    const u32 size = KVAR(KVAR_TCB_SIZE);
    return t - base < size && (t - base) % sizeof(Tcb) == 0 && ((Tcb*)t)->status == TCB_IN_USE;
}

/* System calls that the runtime does not serve itself end up here; 1 to 3 are handled the way
   the runtime does, for completeness. The saved SR has the mode stack pushed, so the
   interrupted interrupt-enable bit is bit 2. */
static void syscall_exception(Tcb* t) {
    t->epc += 4;
    switch (t->reg[4]) {
    case 1:  /* EnterCriticalSection */
        t->reg[2] = (t->sr >> 2) & 1;
        t->sr &= ~4u;
        break;
    case 2:  /* ExitCriticalSection */
        t->sr |= 0x404;
        t->reg[2] = 0;
        break;
    case 3:  /* ChangeThread(a1 = TCB) */
        if (tcb_valid(t->reg[5])) {
            t->reg[2] = 1;
            *(volatile u32*)KVAR(KVAR_PCB) = t->reg[5];
        } else {
            t->reg[2] = 0;
        }
        break;
    default:
        break;
    }
}

void k_exception(Tcb* t) {
    const u32 code = (t->cause >> 2) & 0x1F;
    if (code == 0) {
        run_chains();
        k_irq_auto_ack();
        if (k_exit_hook) k_longjmp(k_exit_hook, 1);
        k_return_from_exception();
    }
    if (code == 8) {
        syscall_exception(t);
        k_return_from_exception();
    }
    k_printf("kernel: unexpected exception %u at %08x\n", code, t->epc);
    k_guest_exit();
}

/* C0:02 SysEnqIntRP(priority, element): the element runs before those already queued. */
u32 k_sys_enq_intrp(u32 prio, IntRP* e) {
    if (prio >= INTRP_PRIORITIES || !e) return 0;
    e->next = k_intrp_heads[2 * prio];
    k_intrp_heads[2 * prio] = e;
    return 0;
}

/* C0:03 SysDeqIntRP(priority, element). */
u32 k_sys_deq_intrp(u32 prio, IntRP* e) {
    if (prio >= INTRP_PRIORITIES || !e) return 0;
    for (IntRP** link = &k_intrp_heads[2 * prio]; *link; link = &(*link)->next) {
        if (*link == e) {
            *link = e->next;
            e->next = 0;
            break;
        }
    }
    return 0;
}

/* C0:0C InitDefInt(priority): (re)queues the default root-counter and vblank handler. */
u32 k_init_def_int(u32 prio) {
    if (prio >= INTRP_PRIORITIES) return 0;
    for (u32 p = 0; p < INTRP_PRIORITIES; ++p) k_sys_deq_intrp(p, &k_defint);
    k_defint.next = 0;
    return k_sys_enq_intrp(prio, &k_defint);
}

/* C0:0A ChangeClearRCnt(counter, flag): whether the default handler acknowledges that
   counter's interrupt; returns the previous flag. */
u32 k_change_clear_rcnt(u32 counter, u32 flag) {
    if (counter > 3) return 0;
    const u32 old = s_rcnt_autoack[counter];
    s_rcnt_autoack[counter] = flag;
    return old;
}

/* B0:18 SetDefaultExitFromException. */
u32 k_set_default_exit(void) {
    k_exit_hook = 0;
    return 0;
}

/* B0:19 SetCustomExitFromException(buffer). */
u32 k_set_custom_exit(u32* buffer) {
    k_exit_hook = buffer;
    return 0;
}
