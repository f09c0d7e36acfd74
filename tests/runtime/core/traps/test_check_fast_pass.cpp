// Generated code makes the common passes of the block-exit check inline. Those passes must leave
// exactly what the runtime's own check leaves: its path counters, the periodic polls, the recording
// suppression, and every delivery.
#include <gtest/gtest.h>

#include <string>

#include "runtime/core/clock_neighbours.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/recompiled/psx_runtime.h"
#include "runtime/recompiled/psx_trap_forms.h"
#include "tests/runtime/core/traps/guest_machine.h"

namespace {

constexpr uint32_t kResume = 0x80010020;
constexpr uint32_t kHandler = 0x80001234;
constexpr uint32_t kCdromBit = 1u << PSX_IRQ_CDROM;

void handler(CPUState* c)
{
    guest_note("H");
    i_stat = 0;
    c->gpr[kRegK0] = c->cop0[PSX_COP0_EPC];
    psx_rfe(c);
    psx_cyc_batch_flush();
    psx_check_interrupts_at(c, c->gpr[kRegK0]);
    c->pc = c->gpr[kRegK0];
}

struct Observed {
    uint64_t entry = 0, fast_sr = 0, fast_none = 0, checks = 0, eval = 0, delivered = 0;
    uint32_t maintenance = 0;
    int polls = 0;
    int32_t suppression = 0;
    std::string trace;
    bool operator==(const Observed&) const = default;
};

struct Machine {
    const char* name;
    uint32_t sr;
    uint32_t cause;
    uint32_t istat;
    uint32_t imask;
};

// How the exits are made: the runtime's check, or generated code's form with a plain `fast` or
// with the one generated code keeps (which remembers its last inline pass).
enum class Form { Runtime, Generated, GeneratedQuiet };

// `exits` block exits at kResume, made in the given form.
Observed run_exits(const Machine& m, Form form, int exits)
{
    CPUState* ctx = guest_reset(0, m.sr);
    guest_poke(PSX_EXC_VECTOR_RAM, 0x3C1A8000);      // lui k0, 0x8000
    guest_poke(PSX_EXC_VECTOR_RAM + 4, 0x275A1234);  // addiu k0, k0, 0x1234
    guest_entry(kHandler, handler);
    ctx->cop0[PSX_COP0_CAUSE] = m.cause;
    i_mask = m.imask;
    i_stat = m.istat;
    g_ls_suppress_record = 5;
    bool fast = psx_cyc_fast();
    PsxGenFast gen_fast = psx_cyc_fast();
    for (int i = 0; i < exits; ++i) {
        if (form == Form::Generated) {
            psx_gen_check(ctx, fast, kResume);
        } else if (form == Form::GeneratedQuiet) {
            psx_gen_check(ctx, gen_fast, kResume);
        } else {
            psx_check_interrupts_at(ctx, kResume);
        }
    }
    Observed o;
    psx_interrupt_check_path_diag(&o.entry, &o.fast_sr, &o.fast_none, &o.checks, &o.eval, &o.delivered);
    o.maintenance = psx_interrupt_fast_maintenance();
    o.polls = guest_savestate_polls();
    o.suppression = g_ls_suppress_record;
    o.trace = guest_trace();
    return o;
}

TEST(CheckFastPass, InlinePassesLeaveWhatTheRuntimesCheckLeaves)
{
    const Machine machines[] = {
        {"nothing pending", 0x401, 0, 0, kCdromBit},
        {"line pending, IEc clear", 0x400, 0, kCdromBit, kCdromBit},
        {"line pending, IM2 clear", 0x001, 0, kCdromBit, kCdromBit},
        {"line pending and deliverable", 0x401, 0, kCdromBit, kCdromBit},
        {"software interrupt pending", 0x101, 0x100, 0, 0},
        {"line raised but masked", 0x401, 0, kCdromBit, 0},
    };
    // Past two rounds of the periodic polls.
    const int exits = 2 * 16384 + 100;
    for (const Machine& m : machines) {
        const Observed runtime = run_exits(m, Form::Runtime, exits);
        const Observed generated = run_exits(m, Form::Generated, exits);
        EXPECT_EQ(runtime, generated) << m.name;
        EXPECT_EQ(runtime, run_exits(m, Form::GeneratedQuiet, exits)) << m.name << ", remembering the last pass";
        EXPECT_GE(generated.entry, static_cast<uint64_t>(exits)) << m.name;
    }
    EXPECT_EQ(run_exits(machines[0], Form::Generated, exits).polls, 2) << "the polls keep their pace";
    EXPECT_EQ(run_exits(machines[0], Form::GeneratedQuiet, exits).polls, 2) << "the polls keep their pace";
}

// Generated code asks `fast` again after everything that can change what the check reads; the
// ask forgets the remembered pass, so a line raised meanwhile is delivered at the next exit.
TEST(CheckFastPass, AskingAgainForgetsTheRememberedPass)
{
    CPUState* ctx = guest_reset(0, 0x401);
    guest_poke(PSX_EXC_VECTOR_RAM, 0x3C1A8000);      // lui k0, 0x8000
    guest_poke(PSX_EXC_VECTOR_RAM + 4, 0x275A1234);  // addiu k0, k0, 0x1234
    guest_entry(kHandler, handler);
    i_mask = kCdromBit;
    psx_check_interrupts_at(ctx, kResume);
    PsxGenFast fast = psx_cyc_fast();
    ASSERT_TRUE(psx_gen_fast_pass(ctx, fast));
    ASSERT_NE(fast & PSX_GEN_QUIET_NONE, 0) << "the pass is remembered";
    i_stat = kCdromBit;  // runtime code raises the line
    fast = psx_cyc_fast();
    EXPECT_FALSE(psx_gen_fast_pass(ctx, fast)) << "the line is seen";
    psx_gen_check(ctx, fast, kResume);
    EXPECT_EQ(guest_trace(), "80001234 H ") << "the handler ran";
}

TEST(CheckFastPass, RuntimesCheckMakesThePassesItMustMakeItself)
{
    CPUState* ctx = guest_reset(0, 0x401);
    EXPECT_FALSE(psx_check_interrupts_fast_pass(ctx)) << "until the runtime's check has run once";
    psx_check_interrupts_at(ctx, kResume);
    EXPECT_TRUE(psx_check_interrupts_fast_pass(ctx));

    const struct {
        const char* name;
        void (*set)();
        void (*undo)();
    } declines[] = {
        {"cycles batched", [] { g_psx_cyc_batch = 3; }, [] { g_psx_cyc_batch = 0; }},
        {"handler running", [] { in_exception = 1; }, [] { in_exception = 0; }},
        {"deferred thread switch", [] { g_psx_irq_fast_path.defer_switch_pending = 1; },
         [] { g_psx_irq_fast_path.defer_switch_pending = 0; }},
        {"idle skip on", [] { g_idle_skip_enabled = 1; }, [] { g_idle_skip_enabled = 0; }},
        {"idle skip not yet read", [] { g_idle_skip_enabled = -1; }, [] { g_idle_skip_enabled = 0; }},
        {"the pass that polls", [] { g_psx_irq_fast_path.maintenance = PSX_IRQ_MAINTENANCE_MASK; },
         [] { g_psx_irq_fast_path.maintenance = 0; }},
    };
    for (const auto& d : declines) {
        const uint64_t entries = g_psx_irq_fast_path.entry;
        d.set();
        EXPECT_FALSE(psx_check_interrupts_fast_pass(ctx)) << d.name;
        EXPECT_EQ(g_psx_irq_fast_path.entry, entries) << d.name << ": nothing counted";
        d.undo();
        EXPECT_TRUE(psx_check_interrupts_fast_pass(ctx)) << d.name;
    }

    // A reset starts over with the runtime's check.
    psx_exceptions_reset_for_test();
    EXPECT_FALSE(psx_check_interrupts_fast_pass(ctx));
}

}  // namespace
