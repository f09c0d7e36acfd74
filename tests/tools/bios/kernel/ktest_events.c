/* Events and exception hooks: DeliverEvent and UnDeliverEvent, events that call a handler,
   HookEntryInt and ResetEntryInt (the exit from an exception), interrupt chain elements
   (SysEnqIntRP, SysDeqIntRP), Enter/ExitCriticalSection by system call, and the calls that put the
   vectors and tables back or hand them out.
   v[0]: the first answer of EnterCriticalSection; v[1]: interrupts the hook took; v[2]: the chain
   element's calls while queued; v[3]: the address GetB0Table answered; v[4]: GetC0Table's. */
#include "ktest.h"

#define SOFT_CLASS 0x7ABC0001
#define SPEC_A 0x0004
#define SPEC_B 0x0008
#define RCNT_MODE(n) (*(volatile u32*)(0x1F801104 + 0x10 * (n)))
#define RCNT_TARGET(n) (*(volatile u32*)(0x1F801108 + 0x10 * (n)))
#define IRQ_RCNT2 0x40
#define SR_IEC 0x1

static volatile u32 s_handler_calls;
static volatile u32 s_hook_calls;
static volatile u32 s_chain_calls;
static u32 s_hook_buf[12];
static u32 s_hook_stack[256];

static void on_event(void) { ++s_handler_calls; }

/* Where the kernel leaves an interrupt while the hook is set: in the exception, on its own stack.
   Counter 2's interrupt is acknowledged here, then the interrupted code resumes. */
static void hook(void) {
    ++s_hook_calls;
    I_STAT = ~IRQ_RCNT2;
    sys_ReturnFromException();
}

static u32 chain_verify(void) { return I_STAT & I_MASK & IRQ_RCNT2; }
static u32 chain_handle(u32 pending) {
    if (pending == IRQ_RCNT2) ++s_chain_calls;
    return 0;
}
static KtestIntRP s_element = {0, chain_handle, chain_verify, 0};

static u32 b0_slot_stand_in(u32 a, u32 b) { return a * 1000 + b; }
typedef u32 (*SlotCall)(u32 a, u32 b);

/* B0:5A through its stub: the slot a program patched. */
__asm__("    .text\n"
        "    .globl call_b0_5a\n"
        "call_b0_5a:\n"
        "    .set push\n"
        "    .set noreorder\n"
        "    li    $10, 0xB0\n"
        "    jr    $10\n"
        "    li    $9, 0x5A\n"
        "    .set pop\n");
u32 call_b0_5a(u32 a, u32 b);

/* Counter 2 interrupting every 0x2000 cycles, or stopped. */
static void counter2(int on) {
    RCNT_MODE(2) = 0;
    if (!on) {
        I_MASK &= ~IRQ_RCNT2;
        I_STAT = ~IRQ_RCNT2;
        return;
    }
    RCNT_TARGET(2) = 0x2000;
    RCNT_MODE(2) = 0x58;  /* reset at target, repeated interrupt at target */
    I_MASK |= IRQ_RCNT2;
}

static void wait_until(volatile u32* counter, u32 value) {
    for (u32 i = 0; i < 2000000 && *counter < value; ++i) {
    }
}

void ktest_events(KtestGroup* g) {
    /* Marked on delivery, taken back by UnDeliverEvent; a different spec is not delivered. */
    const u32 ev = sys_OpenEvent(SOFT_CLASS, SPEC_A, EV_MODE_MARK, 0);
    sys_EnableEvent(ev);
    sys_DeliverEvent(SOFT_CLASS, SPEC_B);
    CHECK(g, sys_TestEvent(ev) == 0);
    sys_DeliverEvent(SOFT_CLASS, SPEC_A);
    sys_UnDeliverEvent(SOFT_CLASS, SPEC_A);
    CHECK(g, sys_TestEvent(ev) == 0);
    sys_DeliverEvent(SOFT_CLASS, SPEC_A);
    CHECK(g, sys_TestEvent(ev) == 1);
    CHECK(g, sys_TestEvent(ev) == 0);
    sys_DisableEvent(ev);
    sys_DeliverEvent(SOFT_CLASS, SPEC_A);
    CHECK(g, sys_TestEvent(ev) == 0);
    sys_CloseEvent(ev);

    /* Called on delivery. */
    const u32 call = sys_OpenEvent(SOFT_CLASS, SPEC_B, EV_MODE_CALL, on_event);
    sys_EnableEvent(call);
    sys_DeliverEvent(SOFT_CLASS, SPEC_B);
    sys_DeliverEvent(SOFT_CLASS, SPEC_B);
    CHECK(g, s_handler_calls == 2);
    sys_CloseEvent(call);

    /* Critical sections by system call: the first answers that interrupts were on. */
    g->v[0] = EnterCriticalSection();
    CHECK(g, (ktest_sr() & SR_IEC) == 0);
    CHECK(g, EnterCriticalSection() == 0);
    ExitCriticalSection();
    CHECK(g, (ktest_sr() & SR_IEC) != 0);

    /* The exception vector and the call stubs, overwritten and put back. */
    volatile u32* vector = (volatile u32*)0x80000080;
    volatile u32* b0_stub = (volatile u32*)0x800000B0;
    u32 saved[8];
    EnterCriticalSection();
    for (u32 i = 0; i < 4; ++i) {
        saved[i] = vector[i];
        saved[4 + i] = b0_stub[i];
        vector[i] = 0;
        b0_stub[i] = 0;
    }
    sys_InstallExceptionHandlers();
    sys_init_a0_b0_c0_vectors();
    int same = 1;
    for (u32 i = 0; i < 4; ++i) same &= vector[i] == saved[i] && b0_stub[i] == saved[4 + i];
    ExitCriticalSection();
    CHECK(g, same);

    /* An element of the chain at priority 0 sees counter 2's interrupts until it is dequeued. */
    CHECK(g, sys_SysEnqIntRP(0, &s_element) == 0);
    counter2(1);
    wait_until(&s_chain_calls, 3);
    counter2(0);
    g->v[2] = s_chain_calls;
    CHECK(g, s_chain_calls >= 3);
    CHECK(g, sys_SysDeqIntRP(0, &s_element) == 0);
    const u32 before = s_chain_calls;
    const u32 tick = sys_OpenEvent(RCNT_CLASS(2), EV_SPEC_INTERRUPT, EV_MODE_MARK, 0);
    sys_EnableEvent(tick);
    counter2(1);
    CHECK(g, ktest_event_within(tick, 200000) && ktest_event_within(tick, 200000));
    counter2(0);
    CHECK(g, s_chain_calls == before);

    /* HookEntryInt: once the handlers ran, the kernel leaves each interrupt through the hook,
       which returns from the exception itself. ResetEntryInt gives the default exit back. */
    s_hook_buf[0] = (u32)hook;
    s_hook_buf[1] = (u32)&s_hook_stack[252];
    s_hook_buf[2] = s_hook_buf[1];
    sys_TestEvent(tick);
    sys_HookEntryInt(s_hook_buf);
    counter2(1);
    wait_until(&s_hook_calls, 3);
    counter2(0);
    sys_ResetEntryInt();
    g->v[1] = s_hook_calls;
    CHECK(g, s_hook_calls >= 3);
    const u32 hooked = s_hook_calls;
    counter2(1);
    CHECK(g, ktest_event_within(tick, 200000));
    counter2(0);
    CHECK(g, s_hook_calls == hooked);
    sys_CloseEvent(tick);

    /* The tables: B0's patched slot runs the program's function through the vector. */
    void** b0 = sys_GetB0Table();
    void** c0 = sys_GetC0Table();
    g->v[3] = (u32)b0;
    g->v[4] = (u32)c0;
    void* slot = b0[0x5A];
    b0[0x5A] = (void*)b0_slot_stand_in;
    CHECK(g, call_b0_5a(12, 34) == 12034);
    b0[0x5A] = slot;
    CHECK(g, c0[0x02] != 0 && c0[0x03] != 0);

    /* Free blocks and the flags of SetIrqAutoAck. */
    const s32 free_event = sys_get_free_EvCB_slot();
    const s32 free_thread = sys_get_free_TCB_slot();
    CHECK(g, free_event >= 0 && free_thread >= 1);
    const u32 probe = sys_OpenEvent(SOFT_CLASS, SPEC_A, EV_MODE_MARK, 0);
    CHECK(g, (probe & 0xFFFF) == (u32)free_event);
    sys_CloseEvent(probe);
    CHECK(g, sys_SetIrqAutoAck(9, 1) == 0);
    CHECK(g, sys_SetIrqAutoAck(9, 0) == 1);

    /* Counter 2's interrupt left unacknowledged by the default handler: the kernel acknowledges
       it after the handlers when SetIrqAutoAck asks, so the program goes on and the events come. */
    CHECK(g, sys_SetIrqAutoAck(6, 1) == 0);
    CHECK(g, sys_ChangeClearRCnt(2, 0) == 1);
    const u32 acked = sys_OpenEvent(RCNT_CLASS(2), EV_SPEC_INTERRUPT, EV_MODE_MARK, 0);
    sys_EnableEvent(acked);
    counter2(1);
    CHECK(g, ktest_event_within(acked, 200000) && ktest_event_within(acked, 200000));
    counter2(0);
    sys_CloseEvent(acked);
    sys_ChangeClearRCnt(2, 1);
    CHECK(g, sys_SetIrqAutoAck(6, 0) == 1);
    CHECK(g, sys_EnqueueTimerAndVblankIrqs(3) == 0);
    CHECK(g, sys_EnqueueSyscallHandler(0) == 0);

    ktest_end(g, "events");
}
