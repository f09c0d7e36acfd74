// Calls made by interpreted code: compiled callees nested on the host stack with the calling
// convention checked, the call bail, dirty callees followed inline, dispatched calls, and the
// host-stack limit before entering compiled code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "interp/dirty_ram_interp.h"
#include "platform/fiber.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "tests/interp/interpreter/harness.h"
#include "tests/support/mips_words.h"

using namespace mw;
using harness::Ended;
using harness::g_fakes;

namespace {

constexpr uint32_t kCode = 0x80030000u;      // the interpreted caller (dirty)
constexpr uint32_t kCompiled = 0x80020000u;  // a compiled callee
constexpr uint32_t kElsewhere = 0x80031000u;
constexpr uint32_t kClean = 0x80050000u;  // clean RAM with no compiled code

// The ways the compiled callee can end. The first keeps the calling convention, the next four
// disturb the stack, ra, PC or bail flag, and the last two return properly after interpreting code
// of their own.
enum class Callee { Returns, MovesStack, ChangesRa, LeavesPc, BailForCaller, NestedRunStops, NestedSliceStops };
constexpr uint32_t kNested = 0x80060000u;  // dirty code that stops at an unsupported word
Callee s_callee = Callee::Returns;
uint32_t s_callee_calls = 0;

// Stands in for compiled code. It sets v0 to 42, which the caller copies to s0, so s0 shows
// whether the caller went on after the call. A PC of 0 is the ordinary return; the cases below
// change just what their name says.
void compiled_callee(CPUState* ctx)
{
    ++s_callee_calls;
    ctx->gpr[v0] = 42;
    ctx->pc = 0;
    switch (s_callee) {
    case Callee::Returns: break;
    case Callee::MovesStack: ctx->gpr[sp] -= 16; break;
    case Callee::ChangesRa: ctx->gpr[ra] = kElsewhere; break;
    case Callee::LeavesPc: ctx->pc = kElsewhere; break;
    case Callee::BailForCaller:
        // A deeper frame unwinds to the caller's return point with the caller's stack.
        g_psx_call_bail = 1;
        ctx->pc = ctx->gpr[ra];
        break;
    case Callee::NestedRunStops:
    case Callee::NestedSliceStops: {
        // The callee has code of its own interpreted, which stops at an unsupported word; the
        // callee then returns as it should.
        const CPUState saved = *ctx;
        // The whole context is put back afterwards, so the nested code's registers and PC do not
        // reach the caller. What can still leak into the caller's run is the interpreter's own
        // global state, which is what the nested cases test.
        if (s_callee == Callee::NestedRunStops) {
            dirty_ram_dispatch(ctx, kNested, 0);
        } else {
            psx_slice_block_impl(ctx, kNested, 2, 1);
        }
        *ctx = saved;
        break;
    }
    }
}

// One row and one range, each followed by a zero entry that the counts of 1 leave out. The text
// spans 0x20000 to 0x40000, so it covers kCode as well as kCompiled; kNested and kClean lie beyond
// it.
const GameDispatchEntry kRows[] = {{kCompiled, 0, 0, 1, compiled_callee}, {0, 0, 0, 0, nullptr}};
const GameCodeRange kRanges[] = {{kCompiled, 0x40}, {0, 0}};
const PsxGameTables kTables = {kRows, 1, kRanges, 1, 0x20000, 0x20000};

// The caller: saves ra in k1, calls through `call` (with t0 = target), copies v0 to s0, returns.
void boot_caller(uint32_t call, Callee callee)
{
    // The order matters: boot clears RAM, install_game takes the zeroed text as the compiled
    // image, and load_code then writes the caller over it. The callee's words still match the
    // image, while the caller's do not and are marked for interpretation.
    harness::boot();
    harness::install_game(&kTables);
    s_callee = callee;
    s_callee_calls = 0;
    harness::load_code(kCode, {addu(k1, ra, zero), call, nop, addu(s0, v0, zero), jr(k1), nop});
}
// The call is the second word and its delay slot the third, so the return point is kCode + 12, or
// 0x8003000C.
constexpr uint32_t kRet = kCode + 4 + 8;

// The target in t0 is read by the JALR forms; a JAL carries its target in the instruction word.
CPUState caller_context(uint32_t target)
{
    CPUState ctx = harness::new_context();
    ctx.gpr[t0] = target;
    return ctx;
}

// Looks for a plain check, not the latched form, at this PC and site. Its place among the other
// checks does not matter.
bool checked_at(uint32_t pc, int32_t site)
{
    for (const auto& c : g_fakes.checks) {
        if (!c.at && c.pc == pc && c.site == site) {
            return true;
        }
    }
    return false;
}

// Covers JAL, JALR through ra and JALR linking a0. A single dispatch has to reach the sentinel,
// which shows that the callee ran nested in the interpreter's run and was not left to the
// dispatcher.
TEST(Calls, CompiledCalleeThatKeepsTheConventionReturnsIntoTheRun)
{
    const uint32_t calls[] = {jal(kCompiled), jalr(ra, t0), jalr(a0, t0)};
    for (uint32_t call : calls) {
        SCOPED_TRACE(call);
        boot_caller(call, Callee::Returns);
        CPUState ctx = caller_context(kCompiled);
        EXPECT_EQ(dirty_ram_dispatch(&ctx, kCode, 0), 1);
        EXPECT_EQ(ctx.pc, harness::kSentinel) << "one run from the call to the return";
        EXPECT_EQ(s_callee_calls, 1u);
        EXPECT_EQ(ctx.gpr[s0], 42u);
        EXPECT_TRUE(checked_at(kRet, DIRTY_PUMP_CALL));
        EXPECT_EQ(g_psx_call_bail, 0u);
    }
}

TEST(Calls, ANestedRunsUnsupportedWordIsNotTheCallers)
{
    for (const Callee callee : {Callee::NestedRunStops, Callee::NestedSliceStops}) {
        SCOPED_TRACE(callee == Callee::NestedRunStops ? "run" : "slice");
        boot_caller(jal(kCompiled), callee);
        // The nested code does one harmless addition and then meets a word the interpreter does
        // not support, so it stops after making some progress.
        harness::load_code(kNested, {addiu(t3, t3, 1), 0x44000000});
        g_psx_precise_slice = 1;
        CPUState ctx = caller_context(kCompiled);
        EXPECT_EQ(dirty_ram_dispatch(&ctx, kCode, 0), 1);
        EXPECT_EQ(s_callee_calls, 1u);
        EXPECT_EQ(ctx.pc, harness::kSentinel) << "the caller's run went on after the call";
        EXPECT_EQ(ctx.gpr[s0], 42u);
        // The nested run counts its own unsupported word; the slice form leaves the counter at 0.
        // In both cases the caller must carry on to the sentinel.
        EXPECT_EQ(g_dirty_ram_unsupported_midblock, callee == Callee::NestedRunStops ? 1u : 0u);
    }
}

// A callee linked through ra must come back with the caller's ra and sp. The ledger entry pairs
// what the call site expected with what the callee left. When just the stack moves, ra is still
// kRet, so the wild PC equals the return address and the sp, 16 lower, is the only sign of the
// break.
TEST(Calls, CalleeThatBreaksTheConventionStartsABailAtItsReturnAddress)
{
    const struct {
        const char* name;
        Callee callee;
        uint32_t wild_pc;  // the callee's r31
        uint32_t guest_sp;
    } cases[] = {
        {"moved the stack", Callee::MovesStack, kRet, harness::kStackTop - 16},
        {"changed ra", Callee::ChangesRa, kElsewhere, harness::kStackTop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boot_caller(jal(kCompiled), c.callee);
        CPUState ctx = caller_context(kCompiled);
        // Read before the dispatch so that the check below is on the increase, whatever the
        // counter held already.
        const uint64_t first = g_psx_bail_first;
        EXPECT_EQ(dirty_ram_dispatch(&ctx, kCode, 0), 1);
        EXPECT_EQ(ctx.pc, c.wild_pc);
        EXPECT_EQ(g_psx_call_bail, 1u);
        EXPECT_EQ(g_psx_bail_first, first + 1);
        ASSERT_EQ(g_fakes.bails.size(), 1u);
        EXPECT_EQ(g_fakes.bails[0].site_ra, kRet);
        EXPECT_EQ(g_fakes.bails[0].site_sp, harness::kStackTop);
        EXPECT_EQ(g_fakes.bails[0].wild_pc, c.wild_pc);
        EXPECT_EQ(g_fakes.bails[0].guest_sp, c.guest_sp);
        // v0 already holds 42 here, so a zero s0 proves that the copy at kRet was not executed.
        EXPECT_EQ(ctx.gpr[s0], 0u) << "the caller stopped at the call";
        EXPECT_EQ(g_dirty_interp_chain_target, 0u) << "a bail leaves no chain target";
        g_psx_call_bail = 0;
    }
}

// The callee overwrites ra, but the link went to a0, so ra is not compared. The caller still gets
// home because it returns through k1, where it saved the sentinel first.
TEST(Calls, JalrLinkingAnotherRegisterIsNotHeldToTheConvention)
{
    boot_caller(jalr(a0, t0), Callee::ChangesRa);
    CPUState ctx = caller_context(kCompiled);
    EXPECT_EQ(dirty_ram_dispatch(&ctx, kCode, 0), 1);
    EXPECT_EQ(g_psx_call_bail, 0u);
    EXPECT_EQ(ctx.gpr[s0], 42u);
    EXPECT_EQ(ctx.pc, harness::kSentinel);
}

// The callee leaves kElsewhere, which was never loaded or marked as code. The run ends with that
// PC for the dispatcher, and no bail is raised because ra and sp are intact.
TEST(Calls, CalleeThatLeavesAPcHandsItToTheRun)
{
    boot_caller(jal(kCompiled), Callee::LeavesPc);
    CPUState ctx = caller_context(kCompiled);
    EXPECT_EQ(dirty_ram_dispatch(&ctx, kCode, 0), 1);
    EXPECT_EQ(ctx.pc, kElsewhere) << "a clean page: the dispatcher goes on there";
    EXPECT_EQ(g_psx_call_bail, 0u);
}

// The callee raises the bail flag with the PC and stack of this very call site. After a JALR the
// interpreter clears the flag, counts the bail as resolved and goes on to the sentinel in the same
// dispatch. After a JAL the flag stays up and the run stops with PC at kRet.
TEST(Calls, ABailForTheCallersFrameEndsAtAJalrButNotAtAJal)
{
    const struct {
        uint32_t call;
        uint32_t bail_after;
        uint32_t next_pc;
    } cases[] = {{jalr(ra, t0), 0, harness::kSentinel}, {jal(kCompiled), 1, kRet}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        boot_caller(c.call, Callee::BailForCaller);
        CPUState ctx = caller_context(kCompiled);
        const uint64_t resolved = g_psx_bail_resolved;
        EXPECT_EQ(dirty_ram_dispatch(&ctx, kCode, 0), 1);
        EXPECT_EQ(g_psx_call_bail, c.bail_after);
        EXPECT_EQ(g_psx_bail_resolved, resolved + (c.bail_after == 0 ? 1 : 0));
        EXPECT_EQ(ctx.pc, c.next_pc);
        g_psx_call_bail = 0;
    }
}

// The callee at kCode + 0x100 is dirty. With a plausible first word it is interpreted in the
// caller's run and returns 9. With 0xFFFFFFFF the call goes to the scripted dispatcher, which
// answers 5, so s0 tells which route was taken.
TEST(Calls, DirtyCalleesRunInlineWhenTheirFirstWordLooksLikeCode)
{
    const struct {
        uint32_t call;
        uint32_t callee_word;
        uint32_t s0;
        size_t dispatched;
    } cases[] = {
        {jal(kCode + 0x100), addiu(v0, zero, 9), 9, 0},
        {jalr(ra, t0), addiu(v0, zero, 9), 9, 0},
        {jal(kCode + 0x100), 0xFFFFFFFF, 5, 1},  // not code: through the dispatcher
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        boot_caller(c.call, Callee::Returns);
        harness::load_code(kCode + 0x100, {c.callee_word, jr(ra), nop});
        // Set after boot_caller, since the boot inside it replaces g_fakes along with its hooks.
        g_fakes.on_dispatch_call = [](CPUState* ctx, uint32_t, uint32_t) {
            ctx->gpr[v0] = 5;
            ctx->pc = 0;
        };
        CPUState ctx = caller_context(kCode + 0x100);
        EXPECT_EQ(harness::run(&ctx, kCode), Ended::Sentinel);
        EXPECT_EQ(ctx.gpr[s0], c.s0);
        EXPECT_EQ(g_fakes.dispatch_calls.size(), c.dispatched);
        EXPECT_EQ(g_dirty_ram_blocks_run, 1u) << "caller and callee in one run";
    }
}

// kClean is neither compiled nor marked dirty, so the call takes the dispatcher's call form. The
// three callees show how the result is read: PC 0 means returned and the caller goes on, a nonzero
// PC ends the run there, and a raised bail flag ends it as a bail. Each has its own exit code.
TEST(Calls, OtherCalleesGoThroughTheDispatcher)
{
    const struct {
        const char* name;
        std::function<void(CPUState*, uint32_t, uint32_t)> callee;
        int32_t exit_code;
        uint32_t next_pc;
        uint32_t bail;
    } cases[] = {
        {"returns", [](CPUState* c, uint32_t, uint32_t) { c->gpr[v0] = 5; }, 13, harness::kSentinel, 0},
        {"leaves a PC", [](CPUState* c, uint32_t, uint32_t) { c->pc = kElsewhere; }, 12, kElsewhere, 0},
        {"bails", [](CPUState* c, uint32_t, uint32_t) { c->pc = kElsewhere; g_psx_call_bail = 1; }, 11, kElsewhere, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boot_caller(jal(kClean), Callee::Returns);
        // Starts at -1 so that a hook that never ran cannot pass for the Compiled phase.
        int32_t phase_in_call = -1;
        // Captures by reference, which holds because the hook is used only by the dispatch in this
        // iteration.
        g_fakes.on_dispatch_call = [&](CPUState* ctx, uint32_t target, uint32_t ret) {
            phase_in_call = g_exec_phase;
            c.callee(ctx, target, ret);
        };
        CPUState ctx = caller_context(kClean);
        EXPECT_EQ(dirty_ram_dispatch(&ctx, kCode, 0), 1);
        ASSERT_EQ(g_fakes.dispatch_calls.size(), 1u);
        EXPECT_EQ(g_fakes.dispatch_calls[0].target, kClean);
        EXPECT_EQ(g_fakes.dispatch_calls[0].ret, kRet);
        EXPECT_EQ(phase_in_call, static_cast<int32_t>(ExecPhase::Compiled));
        EXPECT_EQ(g_nl_exit_code, c.exit_code);
        EXPECT_EQ(ctx.pc, c.next_pc);
        EXPECT_EQ(g_psx_call_bail, c.bail);
        g_psx_call_bail = 0;
    }
}

// With a replay active the JAL only moves the PC: the run ends at the callee's address and the
// compiled function is not entered.
TEST(Calls, CallsDuringAShadowReplayAreJumps)
{
    boot_caller(jal(kCompiled), Callee::Returns);
    g_ls_replay_active = 1;
    CPUState ctx = caller_context(kCompiled);
    EXPECT_EQ(dirty_ram_dispatch(&ctx, kCode, 0), 1);
    g_ls_replay_active = 0;
    EXPECT_EQ(ctx.pc, kCompiled);
    EXPECT_EQ(s_callee_calls, 0u);
}

TEST(Calls, CallReturnRingRecordsJalrsInItsWindow)
{
    boot_caller(jalr(ra, t0), Callee::Returns);
    // The window opens at the caller's first word and takes in the JALR at kCode + 4. The closing
    // JR is no call and adds no record, so the sequence stands at 1.
    g_callret_lo = kCode;
    g_callret_hi = kCode + 0x10;
    ASSERT_TRUE(callret_armed());
    CPUState ctx = caller_context(kCompiled);
    EXPECT_EQ(harness::run(&ctx, kCode), Ended::Sentinel);
    ASSERT_EQ(g_callret_seq, 1u);
    const CallRetRecord& r = g_callret_ring[0];
    EXPECT_EQ(r.site, kCode + 4);
    EXPECT_EQ(r.target, kCompiled);
    EXPECT_EQ(r.code, 5u) << "compiled callee returned";
    // The record holds v0 as the callee left it, so it is completed after the call and not when
    // the call is made.
    EXPECT_EQ(r.end_v0, 42u);
    EXPECT_EQ(r.sp, harness::kStackTop);
}

// ---- host stack ---------------------------------------------------------------------------------

// Recurses until `bytes` of the host stack below `base` are in use, then enters compiled code.
// Measured by frame address, so sanitizer-sized frames cannot overrun a small fiber stack.
__attribute__((noinline)) int enter_at_depth(CPUState* ctx, uint32_t pc, const char* base, size_t bytes)
{
    // The volatile read after the recursive call adds 1 - 1 = 0, which leaves the result alone but
    // keeps the call from becoming a tail call. Without it the frames could collapse into a loop
    // and use no more stack.
    volatile char pad[256];
    pad[0] = 1;
    // The host stack grows downwards, so base minus the present frame is the number of bytes in
    // use.
    const char* here = static_cast<const char*>(__builtin_frame_address(0));
    if (static_cast<size_t>(base - here) < bytes) {
        return enter_at_depth(ctx, pc, base, bytes) + pad[0] - 1;
    }
    return interp_enter_compiled(ctx, pc);
}

// Enters compiled code with about `kib` KiB more of the host stack in use.
__attribute__((noinline)) int enter_deeper(CPUState* ctx, uint32_t pc, int kib)
{
    // The base is this function's own frame, so the depth comes on top of what the test runner
    // already uses; 100 KiB means 102400 bytes below this frame.
    const char* base = static_cast<const char*>(__builtin_frame_address(0));
    return enter_at_depth(ctx, pc, base, static_cast<size_t>(kib) * 1024);
}

// Tries depths on both sides of the limit, which comes from PSX_MIXED_STACK_KB, with a floor of 64
// KiB and a default of 700. An owner of 0 turns the limit off, so 800 KiB passes there. Values too
// large for the byte arithmetic must act as a large limit: if 2^54 + 1 KiB wrapped to 1 KiB, the
// case at 100 KiB would bail.
TEST(Calls, DeepHostStackBailsInsteadOfEnteringCompiledCode)
{
    const struct {
        const char* owner;  // PSX_MIXED_OWNER, nullptr unset
        const char* kb;     // PSX_MIXED_STACK_KB, nullptr unset
        int depth_kib;
        bool bails;
    } cases[] = {
        {nullptr, "16", 16, false},   // 16 is raised to 64
        {nullptr, "16", 100, true},
        {nullptr, nullptr, 100, false},  // 700 by default
        {nullptr, nullptr, 800, true},
        {"0", nullptr, 800, false},
        {nullptr, "18014398509481985", 100, false},  // (2^54 + 1) KiB is bounded, not wrapped to 1 KiB
        {nullptr, "99999999999999999999", 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.kb ? c.kb : "-") << " at " << c.depth_kib << " KiB");
        harness::boot();
        harness::install_game(&kTables);
        s_callee = Callee::Returns;
        s_callee_calls = 0;
        // Both variables are set or unset for each case, so none inherits the settings of the one
        // before.
        c.owner ? setenv("PSX_MIXED_OWNER", c.owner, 1) : unsetenv("PSX_MIXED_OWNER");
        c.kb ? setenv("PSX_MIXED_STACK_KB", c.kb, 1) : unsetenv("PSX_MIXED_STACK_KB");
        CPUState ctx = harness::new_context();
        // The result is 1 whether the callee ran or was refused; the bail flag, the PC and the
        // call count tell the two apart.
        EXPECT_EQ(enter_deeper(&ctx, kCompiled, c.depth_kib), 1);
        EXPECT_EQ(g_psx_call_bail, c.bails ? 1u : 0u);
        EXPECT_EQ(s_callee_calls, c.bails ? 0u : 1u);
        if (c.bails) {
            EXPECT_EQ(ctx.pc, kCompiled) << "the dispatcher goes on at the callee";
        }
        g_psx_call_bail = 0;
    }
    unsetenv("PSX_MIXED_OWNER");
    unsetenv("PSX_MIXED_STACK_KB");
}

// ---- host stack of a guest thread's fiber ----

PlatformFiber* s_main_fiber = nullptr;
// The depth goes to the worker and the result comes back through these statics, as the fiber is
// created with a null argument.
int s_fiber_depth_kib = 0;
int s_fiber_result = -1;

// The loop lets one worker serve all the cases. A later switch to it resumes after fiber_switch,
// goes round, and reads the new depth with a fresh context.
void on_fiber(void*)
{
    for (;;) {
        CPUState ctx = harness::new_context();
        s_fiber_result = enter_deeper(&ctx, kCompiled, s_fiber_depth_kib);
        fiber_switch(s_main_fiber);
    }
}

// Repeats the depth test on a 512 KiB fiber, where the limit is the smaller of the configured one
// and three quarters of the fiber's stack, 384 KiB. By default 100 KiB therefore passes and 420
// bails, although 420 is under the 700 that applies on the main stack.
TEST(Calls, OnAFiberTheFibersOwnStackIsMeasured)
{
    // The test's thread has to become a fiber first, so that the worker has something to switch
    // back to.
    s_main_fiber = fiber_convert_thread();
    ASSERT_NE(s_main_fiber, nullptr);
    PlatformFiber* worker = fiber_create(512 * 1024, on_fiber, nullptr);
    ASSERT_NE(worker, nullptr);
    const struct {
        const char* kb;  // PSX_MIXED_STACK_KB, nullptr unset
        int depth_kib;
        bool bails;
    } cases[] = {
        {"64", 40, false},
        {"64", 100, true},        // measured on the fiber, not lost for being off the main stack
        {nullptr, 100, false},
        {nullptr, 420, true},     // past three quarters of the 512 KiB fiber, below the 700 default
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.kb ? c.kb : "-") << " at " << c.depth_kib << " KiB");
        harness::boot();
        harness::install_game(&kTables);
        s_callee = Callee::Returns;
        s_callee_calls = 0;
        c.kb ? setenv("PSX_MIXED_STACK_KB", c.kb, 1) : unsetenv("PSX_MIXED_STACK_KB");
        s_fiber_depth_kib = c.depth_kib;
        // Set to -1 so that a result of 1 can only come from the worker's run in this case.
        s_fiber_result = -1;
        // Control comes back when the worker switches to the main fiber, so its result and the
        // bail flag are final by the next line.
        fiber_switch(worker);
        EXPECT_EQ(s_fiber_result, 1);
        EXPECT_EQ(g_psx_call_bail, c.bails ? 1u : 0u);
        EXPECT_EQ(s_callee_calls, c.bails ? 0u : 1u);
        g_psx_call_bail = 0;
    }
    unsetenv("PSX_MIXED_STACK_KB");
    // The worker is suspended inside its loop at this point, and the main fiber is the one
    // running, so it can be destroyed from here.
    fiber_destroy(worker);
}

}  // namespace
