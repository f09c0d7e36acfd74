/*
 * Exercises the scheduler that runs guest threads, both where a switch abandons the native frames
 * and where threads keep their native stacks on fibers. Two guest threads hand control back and
 * forth through change_thread(), which issues the syscall, and the guest trace shows which frames
 * survived. Other tests save and load a TCB directly, pass unusable switch targets, or end a run
 * by a save-state load or a return to the lobby. The mode is settled once per scheduler reset, so
 * the environment has to be set before the first query.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "interp/dirty_ram_interp.h"
#include "platform/fiber.h"
#include "runtime/core/clock_neighbours.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_fiber.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/traps.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "tests/runtime/core/traps/guest_machine.h"

namespace {

constexpr uint32_t kThreadA = 0x80010000;
constexpr uint32_t kThreadAResume = 0x80010010;
constexpr uint32_t kThreadB = 0x80020000;
constexpr uint32_t kThreadBResume = 0x80020010;
constexpr uint32_t kChangeThread = 0xBFC01000;
constexpr uint32_t kChangeThreadSyscall = 0xBFC01008;

TEST(Scheduler, FirstPassDispatchesAtTheContextPcWithoutTouchingThreads)
{
    CPUState* ctx = guest_reset(kThreadA, 0x401);
    guest_entry(kThreadA, [](CPUState* c) {
        guest_note("ran");
        c->pc = 0;
    });
    EXPECT_EQ(psx_scheduler_run(ctx), 0);
    EXPECT_EQ(guest_trace(), "80010000 ran ");
    // No TCB may be written on the first pass: there is no earlier thread whose registers would
    // need saving, and the context itself already says where to start.
    EXPECT_EQ(guest_store_count(), 0);
    EXPECT_EQ(g_in_scheduler_run, 0);
}

// Saving pushes the mode stack, as taking an exception would: 0x403 is stored as 0x40C. Loading
// pops it to 0x403 again. k0 carries the resume PC after a load, so its old value is lost by
// design; that is why saving leaves its slot in the TCB alone.
TEST(Scheduler, TcbSaveAndRestoreMoveTheModeStackAndResumeThroughK0)
{
    CPUState* ctx = guest_reset(0, 0);
    const uint32_t resume[] = {kThreadA};
    guest_threads(1, resume);
    const uint32_t tcb = guest_tcb(0);
    guest_poke(tcb + PSX_TCB_GPR + 4 * kRegK0, 0xAAAAAAAA);
    for (uint32_t n = 1; n < 32; ++n) {
        ctx->gpr[n] = 0x100 + n;
    }
    ctx->hi = 0x4848;
    ctx->lo = 0x4C4C;
    ctx->cop0[PSX_COP0_SR] = 0x403;
    ctx->cop0[PSX_COP0_CAUSE] = 0x20;

    psx_save_context_to_tcb(ctx, tcb, 0x80010040);
    EXPECT_EQ(guest_peek(tcb + PSX_TCB_SR), 0x40Cu);
    EXPECT_EQ(guest_peek(tcb + PSX_TCB_PC), 0x80010040u);
    EXPECT_EQ(guest_peek(tcb + PSX_TCB_GPR + 4 * kRegA1), 0x105u);
    EXPECT_EQ(guest_peek(tcb + PSX_TCB_GPR + 4 * kRegK0), 0xAAAAAAAAu) << "k0 is never saved";
    EXPECT_EQ(guest_peek(tcb + PSX_TCB_HI), 0x4848u);
    EXPECT_EQ(guest_peek(tcb + PSX_TCB_CAUSE), 0x20u);
    EXPECT_EQ(g_thread_ctx_ring[0].kind, 0);
    EXPECT_EQ(g_thread_ctx_ring[0].resume_pc, 0x80010040u);

    // Wiped so that the values expected below can only have come out of the TCB.
    std::memset(ctx->gpr, 0, sizeof ctx->gpr);
    ctx->cop0[PSX_COP0_SR] = 0;
    EXPECT_EQ(psx_restore_context_from_tcb(ctx, tcb), 0x80010040u);
    EXPECT_EQ(ctx->cop0[PSX_COP0_SR], 0x403u);
    EXPECT_EQ(ctx->gpr[kRegK0], 0x80010040u);
    EXPECT_EQ(ctx->gpr[kRegA1], 0x105u);
    EXPECT_EQ(ctx->gpr[0], 0u);
    EXPECT_EQ(ctx->lo, 0x4C4Cu);
    EXPECT_EQ(g_thread_ctx_ring_seq, 2u);
    EXPECT_EQ(g_thread_ctx_ring[1].kind, 1);
}

// Switching to itself is a plain success and leaves the registers as they were. The refused
// targets give 1 and reload the running thread from its own TCB, and the PCB must keep naming that
// thread. With two TCBs, the valid offsets are 0 and PSX_TCB_BYTES; 0x60 points into the middle of
// the first.
TEST(Scheduler, RefusedChangeThreadKeepsTheRunningThread)
{
    struct Case {
        const char* name;
        uint32_t target;           // offset from the TCB array
        uint32_t target_status;
        int event;
        int result;
    } cases[] = {
        {"to itself", 0, PSX_TCB_STATUS_IN_USE, PSX_TEV_SAME, 0},
        {"not a TCB boundary", 0x60, PSX_TCB_STATUS_IN_USE, PSX_TEV_INVALID, 1},
        {"released target", PSX_TCB_BYTES, PSX_TCB_STATUS_RELEASED, PSX_TEV_TARGET_MISSING, 1},
        {"past the array", 2 * PSX_TCB_BYTES, PSX_TCB_STATUS_IN_USE, PSX_TEV_INVALID, 1},
    };
    for (const Case& c : cases) {
        CPUState* ctx = guest_reset(0, 0x401);
        const uint32_t resume[] = {kThreadAResume, kThreadB};
        guest_threads(2, resume);
        guest_poke(guest_tcb(0) + PSX_TCB_GPR + 4 * kRegV1, 0x3333);
        guest_poke(guest_tcb(1) + PSX_TCB_STATUS, c.target_status);
        for (uint32_t n = 1; n < 32; ++n) {
            ctx->gpr[n] = 0x900 + n;
        }
        // a0 = 3 selects ChangeThread and a1 is the TCB to switch to. These follow the fill loop,
        // which would otherwise overwrite them.
        ctx->gpr[kRegA0] = 3;
        ctx->gpr[kRegA1] = kTcbArray + c.target;
        ctx->pc = kChangeThreadSyscall;
        CPUState before = *ctx;

        EXPECT_EQ(psx_syscall(ctx, 0), c.result) << c.name;
        EXPECT_TRUE(guest_saw_thread_event(c.event)) << c.name << ": " << guest_thread_events();
        EXPECT_EQ(guest_peek(kPcb), guest_tcb(0)) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(std::memcmp(before.gpr, ctx->gpr, sizeof ctx->gpr), 0) << c.name;
        } else {
            // The running thread continues as its TCB says.
            EXPECT_EQ(ctx->pc, kThreadAResume) << c.name;
            // The register held 0x903 at the syscall, so 0x3333 proves a reload from the TCB. The
            // SR of 0x403 does too, since the machine started with 0x401.
            EXPECT_EQ(ctx->gpr[kRegV1], 0x3333u) << c.name;
            EXPECT_EQ(ctx->cop0[PSX_COP0_SR], 0x403u) << c.name;
        }
    }
}

// Two guest threads that take turns through the BIOS's ChangeThread: each runs three rounds.
int s_a_rounds = 0;
int s_b_rounds = 0;
const void* s_b_stack_probe = nullptr;

// The target TCB arrives in a0 and must move to a1 before a0 takes the syscall's selector. A
// nonzero result means the PC is already set for another thread, so the function just returns to
// the dispatcher. On zero, ra is read after the syscall, when the registers belong to the resumed
// thread again.
void change_thread(CPUState* c)
{
    c->gpr[kRegA1] = c->gpr[kRegA0];
    c->gpr[kRegA0] = 3;
    c->pc = kChangeThreadSyscall;
    if (psx_syscall(c, c->gpr[kRegV0]) != 0) {
        guest_note("left");
        return;
    }
    guest_note("cont");   // back in the same native frame: this thread kept its stack
    c->pc = c->gpr[kRegRa];
}

// Serves as the thread's first entry and as its resume point, so the round counter decides what to
// do. It leaves by jumping to ChangeThread with ra set, and the call thus "returns" to 0x80010010,
// not into this C++ function.
void thread_a(CPUState* c)
{
    guest_take_key(c);
    if (s_a_rounds == 3) {
        guest_note("A-end");
        c->pc = 0;
        return;
    }
    ++s_a_rounds;
    guest_note("A");
    c->gpr[kRegA0] = guest_tcb(1);
    c->gpr[kRegRa] = kThreadAResume;
    c->pc = kChangeThread;
}

void thread_b(CPUState* c)
{
    // A local whose address lies on the native stack that thread B runs on. Later it is compared
    // with the bounds of B's fiber; the variable itself is gone by then. volatile keeps it in
    // memory.
    volatile int probe = 0;
    s_b_stack_probe = const_cast<const int*>(&probe);
    guest_take_key(c);
    if (s_b_rounds == 3) {
        guest_note("B-end");
        c->pc = 0;
        return;
    }
    ++s_b_rounds;
    guest_note("B");
    c->gpr[kRegA0] = guest_tcb(0);
    c->gpr[kRegRa] = kThreadBResume;
    c->pc = kChangeThread;
}

CPUState* ping_pong_machine()
{
    CPUState* ctx = guest_reset(kThreadA, 0x401);
    const uint32_t resume[] = {kThreadA, kThreadB};
    guest_threads(2, resume);
    guest_entry(kThreadA, thread_a);
    guest_resume(kThreadAResume, thread_a);
    guest_entry(kThreadB, thread_b);
    guest_resume(kThreadBResume, thread_b);
    guest_entry(kChangeThread, change_thread);
    s_a_rounds = 0;
    s_b_rounds = 0;
    return ctx;
}

TEST(Scheduler, HleThreadsPingPongAndTheCallerResumesWhenTheTargetEnds)
{
    CPUState* ctx = ping_pong_machine();
    ASSERT_EQ(psx_hle_scheduler_enabled(), 1);
    EXPECT_EQ(psx_scheduler_run(ctx), 0);
    // Every switch abandons the native frames; each thread comes back at the return address of its
    // ChangeThread call. When A ends, the thread that last switched to it (B) continues.
    EXPECT_EQ(guest_trace(),
              "80010000 A BFC01000 80020000 B BFC01000 80010010 A BFC01000 80020010 B BFC01000 "
              "80010010 A BFC01000 80020010 B BFC01000 80010010 A-end 80020010 B-end ");
    EXPECT_EQ(guest_peek(guest_tcb(0) + PSX_TCB_PC), kThreadAResume);
    EXPECT_EQ(guest_peek(kPcb), guest_tcb(1));
}

// Thread A uses the emulation thread's own stack, so when A ends, the run ends with it. B stays
// suspended inside its last ChangeThread, which is why the trace has no "B-end", unlike the run
// without fibers.
TEST(Scheduler, FiberThreadsPingPongOnTheirOwnStacks)
{
    setenv("PSX_HLE_SCHEDULER", "0", 1);
    setenv("PSX_FIBER_STACK_KB", "2048", 1);
    CPUState* ctx = ping_pong_machine();
    ASSERT_EQ(psx_hle_scheduler_enabled(), 0);
    EXPECT_EQ(psx_scheduler_run(ctx), 0);
    // ChangeThread returns into the suspended frame of the thread switched back to ("cont").
    EXPECT_EQ(guest_trace(),
              "80010000 A BFC01000 80020000 B BFC01000 cont 80010010 A BFC01000 cont 80020010 B BFC01000 "
              "cont 80010010 A BFC01000 cont 80020010 B BFC01000 cont 80010010 A-end ");
    const HostThread* b = psx_host_thread_find(guest_tcb(1));
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->owns);
    EXPECT_EQ(fiber_stack_size(b->fiber), 2048u * 1024);
    EXPECT_TRUE(fiber_stack_contains(b->fiber, s_b_stack_probe));
    const HostThread* a = psx_host_thread_find(guest_tcb(0));
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->owns) << "the first thread runs on the emulation thread itself";
    EXPECT_EQ(g_pc0_reason, PSX_PC0_CHANGE_RETURNED);
}

// Unset and empty both fall back to the launch default. "0" and "00" turn the mode off, and other
// text turns it on: "x" gives 1, where a reading by atoi would give 0.
TEST(Scheduler, ModeComesFromTheEnvironmentOrTheLaunchDefault)
{
    const struct {
        const char* value;   // null = unset
        int launch_default;
        int hle;
    } cases[] = {
        {nullptr, 1, 1}, {nullptr, 0, 0}, {"", 0, 0}, {"", 1, 1}, {"0", 1, 0}, {"00", 1, 0}, {"1", 0, 1}, {"x", 0, 1},
    };
    for (const auto& c : cases) {
        psx_scheduler_reset();
        if (c.value) {
            setenv("PSX_HLE_SCHEDULER", c.value, 1);
        } else {
            unsetenv("PSX_HLE_SCHEDULER");
        }
        psx_hle_scheduler_set_default(c.launch_default);
        EXPECT_EQ(psx_hle_scheduler_enabled(), c.hle) << (c.value ? c.value : "(unset)") << " " << c.launch_default;
        // Would flip the rows that expect 1 if the variable were read again. The answer may change
        // only after the next reset.
        setenv("PSX_HLE_SCHEDULER", "0", 1);
        EXPECT_EQ(psx_hle_scheduler_enabled(), c.hle) << "decided once";
    }
}

// Unset or empty gives the default of 1024 KB; a given value is raised to at least 256. Text
// without a number counts as 0, so "abc" ends at the minimum and not at the default.
TEST(Scheduler, FiberStackSizeSetting)
{
    const struct {
        const char* value;
        uint32_t kb;
    } cases[] = {{nullptr, 1024}, {"", 1024}, {"64", 256}, {"256", 256}, {"2048", 2048}, {"-5", 256}, {"abc", 256}};
    for (const auto& c : cases) {
        EXPECT_EQ(psx_fiber_stack_kb_for(c.value), c.kb) << (c.value ? c.value : "(unset)");
    }
}

TEST(Scheduler, SaveStateLoadResumesAtTheRestoredPcFromTheTopLevel)
{
    // A software interrupt that the guest keeps masked sends every check down the full path, which
    // polls the save-state code.
    CPUState* ctx = guest_reset(kThreadA, 0x100);
    ctx->cop0[PSX_COP0_CAUSE] = 0x100;
    guest_entry(kThreadA, [](CPUState* c) {
        guest_note("run");
        // Arranges for the next poll to act as a finished load. The check at 0x80010008 makes that
        // poll and does not come back, so the globals set in between are what the abandoned frames
        // leave behind.
        guest_savestate_resume_at(0x80030000);
        g_psx_call_bail = 1;
        g_psx_cyc_bb_defer = 2;
        // An interpreter run and a precise slice under way, with a compiled callee nested.
        g_precise_mode = 1;
        g_dirty_interp_active = 1;
        g_exec_phase = static_cast<int32_t>(ExecPhase::Interpreter);
        g_cosim_dirty_pump_site = DIRTY_PUMP_SLICE;
        g_dirty_safe_resume_pc = 0x80010008;
        g_mixed_depth = 3;
        g_unsupported_seen = 1;
        psx_check_interrupts_at(c, 0x80010008);
        guest_note("not-abandoned");
        c->pc = 0;
    });
    // These start out as the opposite of what is expected (bail 1 against 0, for example), so a
    // restored entry that never runs cannot pass.
    static bool s_top_level = false;
    static uint32_t s_armed = 0;
    static uint32_t s_bail = 1;
    static int32_t s_defer = 1;
    static bool s_interp_idle = false;
    guest_entry(0x80030000, [](CPUState* c) {
        guest_note("restored");
        s_top_level = psx_scheduler_top_level_resume_active();
        s_armed = psx_compiled_irq_resume_pc();
        s_bail = g_psx_call_bail;
        s_defer = g_psx_cyc_bb_defer;
        s_interp_idle = g_precise_mode == 0 && g_dirty_interp_active == 0 && g_exec_phase == 0 &&
                        g_cosim_dirty_pump_site == 0 && g_dirty_safe_resume_pc == 0 && g_mixed_depth == 0 && g_unsupported_seen == 0;
        c->pc = 0;
    });
    EXPECT_EQ(psx_scheduler_run(ctx), 0);
    EXPECT_EQ(guest_trace(), "80010000 run 80030000 restored ");
    EXPECT_TRUE(s_top_level);
    EXPECT_EQ(s_armed, 0x80030000u);
    EXPECT_EQ(s_bail, 0u) << "the landing clears what the abandoned stack left";
    EXPECT_EQ(s_defer, 0);
    EXPECT_TRUE(s_interp_idle) << "nothing of the interpreter runs below the scheduler's landing";
}

// The guest entry never sets PC to 0, so it is the request that ends the run. The flag outlives
// the run and stays set until the caller clears it.
TEST(Scheduler, ReturnToLobbyEndsTheRunWithItsCode)
{
    CPUState* ctx = guest_reset(kThreadA, 0x401);
    guest_entry(kThreadA, [](CPUState*) { psx_request_return_to_lobby(); });
    EXPECT_EQ(psx_scheduler_run(ctx), PSX_SCHED_LOBBY);
    EXPECT_TRUE(psx_return_to_lobby_requested());
    psx_clear_return_to_lobby();
    EXPECT_FALSE(psx_return_to_lobby_requested());
}

}  // namespace
