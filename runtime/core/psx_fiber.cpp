/*
 * Moves guest threads between native stacks when one gives way to another. psx_fiber_change_thread
 * files the running fiber under thread r, saves r's registers in its TCB, finds or creates a fiber
 * for t and switches to it. A new fiber starts in psx_thread_fiber_entry, which dispatches from
 * the TCB's pc and at its end goes back to the fiber that last resumed it. Both work on the
 * records in s_host_threads, whose slots stay taken until psx_fiber_reset.
 */
#include "runtime/core/psx_fiber.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "platform/fiber.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/trap_neighbours.h"
#include "runtime/core/traps.h"

namespace {

constexpr uint32_t kRegRa = 31;
constexpr uint32_t kDefaultStackKb = 1024;
constexpr uint32_t kMinStackKb = 256;

// Set at the first change between two different threads. A thread found running on this fiber gets
// owns = 0, which keeps the replacement step in ChangeThread from destroying it.
PlatformFiber* s_main_fiber = nullptr;
HostThread s_host_threads[PSX_HOST_THREADS];
int64_t s_stack_kb = -1;

[[noreturn]] void fatal_exit(const char* message)
{
    trap_crash(message);
}

uint32_t status_of(CPUState* ctx, uint32_t tcb) { return ctx->read_word(tcb + PSX_TCB_STATUS); }

HostThread* find_record(uint32_t tcb)
{
    for (HostThread& h : s_host_threads) {
        if (h.used && h.tcb == tcb) {
            return &h;
        }
    }
    return nullptr;
}

HostThread* take_free_record()
{
    for (HostThread& h : s_host_threads) {
        if (!h.used) {
            h = HostThread{};
            h.used = 1;
            return &h;
        }
    }
    fatal_exit("BIOS thread fiber table full");
}

void create_thread_fiber(HostThread* h, CPUState* ctx, uint32_t tcb)
{
    h->tcb = tcb;
    h->ctx = ctx;
    h->scheduler_fiber = nullptr;
    h->return_tcb = 0;
    h->owns = 1;
    h->done = 0;
    h->fiber = psx_fiber_create(psx_fiber_stack_bytes(), psx_thread_fiber_entry, h);
    if (!h->fiber) {
        fatal_exit("psx_fiber_create failed for BIOS thread");
    }
}

// An exception escape requested on another fiber is taken by the fiber that owns the exception.
void take_pending_exception_escape()
{
    // The jump is valid only on the stack that called setjmp, so on another fiber the request
    // stays pending.
    const int32_t status = g_pending_exception_longjmp;
    if (status == 0 || psx_fiber_current() != g_exception_owner_fiber) {
        return;
    }
    // Cleared first because longjmp does not come back here; a request left set would be taken
    // again at a later switch.
    g_pending_exception_longjmp = 0;
    overlay_loader_shadow_escape_fixup(g_exc_setjmp_epoch);
    longjmp(exception_jmpbuf, status);
}

}  // namespace

PlatformFiber* psx_fiber_convert_thread()
{
    PlatformFiber* f = fiber_convert_thread();
    return f ? f : fiber_current();
}

PlatformFiber* psx_fiber_current() { return fiber_current(); }

PlatformFiber* psx_fiber_create(size_t stack_bytes, void (*start)(void*), void* parameter)
{
    return fiber_create(stack_bytes, start, parameter);
}

void psx_fiber_switch(PlatformFiber* fiber) { fiber_switch(fiber); }

void psx_fiber_destroy(PlatformFiber* fiber) { fiber_destroy(fiber); }

uint32_t psx_fiber_stack_kb_for(const char* value)
{
    if (value == nullptr || value[0] == '\0') {
        return kDefaultStackKb;
    }
    const long kb = std::strtol(value, nullptr, 10);
    // Text without digits parses as 0 and so gets the minimum: "abc" and "100" both give 256. The
    // cap of 4194303 KB is 4294966272 bytes, which still fits in 32 bits.
    return kb < static_cast<long>(kMinStackKb) ? kMinStackKb : static_cast<uint32_t>(kb > 0x3FFFFF ? 0x3FFFFF : kb);
}

size_t psx_fiber_stack_bytes()
{
    if (s_stack_kb < 0) {
        s_stack_kb = psx_fiber_stack_kb_for(psx_env_get("PSX_FIBER_STACK_KB"));
    }
    return static_cast<size_t>(s_stack_kb) * 1024;
}

void psx_thread_fiber_entry(void* record)
{
    auto* h = static_cast<HostThread*>(record);
    CPUState* ctx = h->ctx;
    psx_sched_thread_event(PSX_TEV_FIBER_ENTRY, ctx, psx_sched_current_tcb(ctx), h->tcb, 0);
    psx_sched_set_current_tcb(ctx, h->tcb);
    if (ctx->read_word(h->tcb + PSX_TCB_PC) == PSX_EXCEPTION_SENTINEL) {
        psx_sched_sentinel_persisted(h->tcb, "thread_fiber_entry dispatch");
    }
    const uint32_t pc = psx_restore_context_from_tcb(ctx, h->tcb);
    g_pc0_reason = PSX_PC0_NONE;
    if (pc != 0) {
        psx_dispatch(ctx, pc);
    }
    psx_sched_thread_event(psx_get_in_exception() ? PSX_TEV_FIBER_DISPATCH_EXIT_IN_EXC : PSX_TEV_FIBER_DISPATCH_EXIT,
                           ctx, psx_sched_current_tcb(ctx), h->tcb, static_cast<uint32_t>(g_pc0_reason));
    psx_sched_thread_event(PSX_TEV_FIBER_DONE, ctx, 0, 0, pc);
    // Must be set before leaving: the next change to this TCB then builds a new fiber instead of
    // resuming one whose dispatch has ended.
    h->done = 1;
    if (h->scheduler_fiber) {
        if (psx_sched_tcb_valid(ctx, h->return_tcb)) {
            psx_sched_set_current_tcb(ctx, h->return_tcb);
            psx_restore_context_from_tcb(ctx, h->return_tcb);
        }
        psx_sched_thread_event(PSX_TEV_FIBER_RETURN_RESTORE, ctx, h->tcb, h->return_tcb, 0);
        psx_fiber_switch(h->scheduler_fiber);
    }
    fatal_exit("BIOS thread fiber returned with no scheduler target");
}

int psx_fiber_change_thread(CPUState* ctx, uint32_t r, uint32_t t)
{
    ds_note_thread_switch();
    psx_sched_thread_event(PSX_TEV_CHANGE_ENTER, ctx, r, t, ctx->pc);
    if (!psx_sched_tcb_valid(ctx, r) || !psx_sched_tcb_valid(ctx, t)) {
        psx_sched_thread_event(PSX_TEV_INVALID, ctx, r, t, ctx->pc);
        return psx_sched_current_thread_return(ctx);
    }
    if (t == r) {
        psx_sched_thread_event(PSX_TEV_SAME, ctx, t, t, ctx->gpr[kRegRa]);
        g_pc0_reason = PSX_PC0_CHANGE_TO_SELF;
        ctx->pc = 0;
        return 0;
    }
    // Comes before the records and TCBs are touched, so a bail leaves no half-made switch here.
    if (overlay_loader_shadow_native_thread_switch_bail()) {
        return 1;
    }
    if (!s_main_fiber) {
        s_main_fiber = psx_fiber_convert_thread();
        if (!s_main_fiber) {
            fatal_exit("psx_fiber_convert_thread failed");
        }
    }
    PlatformFiber* current = psx_fiber_current();
    HostThread* self = find_record(r);
    if (!self) {
        self = take_free_record();
    }
    // Rewritten at every change, since r may be running on another fiber than the one its record
    // last named.
    self->fiber = current;
    self->tcb = r;
    self->ctx = ctx;
    self->used = 1;
    self->owns = current != s_main_fiber ? 1 : 0;
    self->done = 0;

    bool saved = false;
    const uint32_t r_status = status_of(ctx, r);
    if (r_status == PSX_TCB_STATUS_IN_USE) {
        psx_save_context_to_tcb(ctx, r, ctx->gpr[kRegRa]);
        saved = true;
    } else if (r_status == PSX_TCB_STATUS_RELEASED) {
        // A released thread is not saved, and done makes a later change to this TCB start on a new
        // fiber.
        self->done = 1;
        psx_sched_thread_event(PSX_TEV_INACTIVE_CURRENT, ctx, r, t, ctx->pc);
    }

    HostThread* target = find_record(t);
    if (status_of(ctx, t) != PSX_TCB_STATUS_IN_USE) {
        psx_sched_thread_event(PSX_TEV_TARGET_MISSING, ctx, r, t, ctx->pc);
        return psx_sched_current_thread_return(ctx);
    }
    if (!target) {
        target = take_free_record();
        create_thread_fiber(target, ctx, t);
    } else if (!target->fiber || target->done) {
        // A fiber cannot be freed while it is running, hence the comparison with current.
        if (target->done && target->owns && target->fiber && target->fiber != current) {
            psx_fiber_destroy(target->fiber);
        }
        create_thread_fiber(target, ctx, t);
    }

    // Overwritten at each resume: if A starts B and C later resumes it, B's end returns to C.
    target->scheduler_fiber = current;
    target->return_tcb = r;
    psx_sched_set_current_tcb(ctx, t);
    // A fiber switch carries only native state, so the guest registers have to be loaded from the
    // TCB.
    psx_restore_context_from_tcb(ctx, t);
    psx_sched_thread_event(PSX_TEV_SWITCH_TO, ctx, r, t, ctx->pc);
    psx_fiber_switch(target->fiber);

    // Some fiber switched back: this thread runs again.
    if (saved && psx_sched_tcb_valid(ctx, r)) {
        // Whoever switched back may have left another thread's registers in ctx. When r was not
        // saved, its TCB holds no state from this call, so nothing is restored.
        psx_sched_set_current_tcb(ctx, r);
        psx_restore_context_from_tcb(ctx, r);
    }
    // May not return; the steps below are then skipped.
    take_pending_exception_escape();
    psx_sched_thread_event(PSX_TEV_SWITCH_BACK, ctx, t, r, 0);
    g_pc0_reason = PSX_PC0_CHANGE_RETURNED;
    ctx->pc = 0;
    return 0;
}

const HostThread* psx_host_thread_find(uint32_t tcb) { return find_record(tcb); }

// s_main_fiber is kept, because the host thread remains a fiber. The stack size is decided again
// at its next use.
void psx_fiber_reset()
{
    std::memset(s_host_threads, 0, sizeof s_host_threads);
    s_stack_kb = -1;
}
