/*
 * Checks how a hardware interrupt reaches a guest handler and how control gets back to the
 * interrupted code. A typical test builds a machine with pending_irq_machine(), calls
 * psx_check_interrupts_at() with a resume PC, then reads the guest trace, the s_seen_* values and
 * the interrupt context ring. delivery_handler() plays the guest's handler and takes its orders
 * from s_exit and s_ack. The machine setup overwrites both, so a test changes them after the setup
 * and before the check. Later tests install handlers of their own for escapes, nested deliveries
 * and thread switches.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "interp/dirty_ram_interp.h"
#include "runtime/core/clock_neighbours.h"
#include "runtime/core/event_ring.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "runtime/recompiled/psx_runtime.h"
#include "runtime/recompiled/psx_trap_forms.h"
#include "tests/runtime/core/traps/guest_machine.h"
#include "tests/support/temp_files.h"

namespace {

constexpr uint32_t kLuiK0_8000 = 0x3C1A8000;     // lui k0, 0x8000
constexpr uint32_t kAddiuK0_1234 = 0x275A1234;   // addiu k0, k0, 0x1234
// The address that the two instruction words above form: 0x8000 << 16 is 0x80000000, and adding
// 0x1234 gives 0x80001234.
constexpr uint32_t kDeliveryHandler = 0x80001234;
constexpr uint32_t kDeliveryResume = 0x80010020;
constexpr uint32_t kCdBit = 1u << PSX_IRQ_CDROM;
constexpr uint32_t kSioBit = 1u << PSX_IRQ_SIO;

// What the handler saw when it started, and what it does.
enum class HandlerExit { RfeToEpc, Return, RfeElsewhere };
// The handler is entered through the dispatcher with the CPU state as its one argument, so a test
// passes it orders and gets back what it saw through these globals.
HandlerExit s_exit = HandlerExit::RfeToEpc;
uint32_t s_ack = 0;             // I_STAT bits the handler acknowledges
uint32_t s_seen_k0 = 0;
uint32_t s_seen_zero = 0;
uint32_t s_seen_sr = 0;
uint32_t s_seen_epc = 0;

// Records the state it finds before changing anything, then overwrites at, v0 and k1 with 0xA1,
// 0xA2 and 0xA3, so that a test can tell interrupted registers that were put back from ones the
// handler left behind. The Return exit ends with PC 0 and without an RFE; the other two exits pop
// the mode stack and go on at the address in k0.
void delivery_handler(CPUState* c)
{
    guest_note("H");
    s_seen_k0 = c->gpr[kRegK0];
    s_seen_zero = c->gpr[0];
    s_seen_sr = c->cop0[PSX_COP0_SR];
    s_seen_epc = c->cop0[PSX_COP0_EPC];
    // This has to precede the exit sequence: the RFE brings IEc back, and a line still pending at
    // the check after it is refused at the nesting gate, which the gate event test relies on with
    // s_ack = 0.
    i_stat &= ~s_ack;
    c->gpr[kRegAt] = 0xA1;
    c->gpr[kRegV0] = 0xA2;
    c->gpr[kRegK1] = 0xA3;
    if (s_exit == HandlerExit::Return) {
        c->pc = 0;
        return;
    }
    // mfc0 k0, EPC; jr k0; rfe
    c->gpr[kRegK0] = s_exit == HandlerExit::RfeToEpc ? c->cop0[PSX_COP0_EPC] : 0x80010100;
    psx_rfe(c);
    // The batched cycles go to the clock first, so the check that follows runs at the handler's
    // real end time and no cycles are left in the batch if the exit is abandoned by a jump.
    psx_cyc_batch_flush();
    psx_check_interrupts_at(c, c->gpr[kRegK0]);
    c->pc = c->gpr[kRegK0];
}

// A machine with a CD-ROM interrupt pending and the RAM vector pointing at the handler.
CPUState* pending_irq_machine(uint32_t sr)
{
    CPUState* ctx = guest_reset(0, sr);
    guest_poke(PSX_EXC_VECTOR_RAM, kLuiK0_8000);
    guest_poke(PSX_EXC_VECTOR_RAM + 4, kAddiuK0_1234);
    guest_entry(kDeliveryHandler, delivery_handler);
    // The line is raised and unmasked, but setting it delivers nothing yet. Delivery takes an
    // explicit check, and there the SR given by the test decides.
    i_mask = kCdBit;
    i_stat = kCdBit;
    s_exit = HandlerExit::RfeToEpc;
    s_ack = kCdBit;
    return ctx;
}

// The sequence number counts entries begun, so the newest one sits at seq - 1, wrapped to the ring
// size. An entry is taken when its delivery starts: after a nested pair this returns the inner
// delivery, not the outer one that finished last. At least one delivery must have happened.
const IrqContextEntry& last_irqctx() { return g_irqctx_ring[(g_irqctx_seq - 1) % PSX_IRQCTX_RING_SIZE]; }

// 0x001 is IEc and 0x400 is IM2, the mask bit of the hardware interrupt line; one without the
// other refuses. 0x403 adds the user mode bit to show that the whole mode pair survives: it is
// pushed to 0x40C for the handler, and the RFE pops it back to 0x403.
TEST(ExceptionDelivery, DeliveredOnlyWhenBothIecAndIm2AreSet)
{
    const struct {
        uint32_t sr;
        bool delivered;
    } cases[] = {{0x401, true}, {0x001, false}, {0x400, false}, {0x000, false}, {0x403, true}};
    for (const auto& c : cases) {
        CPUState* ctx = pending_irq_machine(c.sr);
        psx_check_interrupts_at(ctx, kDeliveryResume);
        EXPECT_EQ(g_irq_deliver_count, c.delivered ? 1u : 0u) << std::hex << c.sr;
        EXPECT_EQ(guest_trace(), c.delivered ? "80001234 H " : "") << std::hex << c.sr;
        EXPECT_EQ(ctx->cop0[PSX_COP0_SR], c.sr) << "the mode stack is back after RFE";
        EXPECT_EQ(psx_get_in_exception(), 0);
    }
}

// The count of refused checks runs on across the three parts of this test: polls fall on check
// 16384, 32768 and 49152. Clearing I_STAT before the last part must not restart it.
TEST(ExceptionDelivery, RefusedChecksStillPollOncePer16384)
{
    CPUState* ctx = pending_irq_machine(0x001);   // IEc set, IM2 clear
    for (int i = 0; i < 16383; ++i) {
        psx_check_interrupts_at(ctx, kDeliveryResume);
    }
    EXPECT_EQ(guest_savestate_polls(), 0);
    psx_check_interrupts_at(ctx, kDeliveryResume);
    EXPECT_EQ(guest_savestate_polls(), 1);
    for (int i = 0; i < 16384; ++i) {
        psx_check_interrupts_at(ctx, kDeliveryResume);
    }
    EXPECT_EQ(guest_savestate_polls(), 2);
    EXPECT_EQ(g_irq_deliver_count, 0u);

    // Nothing pending at all takes the same pace.
    i_stat = 0;
    for (int i = 0; i < 16384; ++i) {
        psx_check_interrupts_at(ctx, kDeliveryResume);
    }
    EXPECT_EQ(guest_savestate_polls(), 3);
}

// The RAM vector is decoded, not executed: the handler address comes from the two immediates, with
// the second one sign-extended. For "negative addiu", 0x80010000 plus 0xFFF0 taken as -16 gives
// 0x8000FFF0. k0 receives the address if it is the addiu's destination; with $zero as destination
// it keeps 0x77 and register 0 must still read 0. With BEV set, the vector is the fixed ROM
// address and the RAM words play no part.
TEST(ExceptionDelivery, HandlerComesFromBevOrTheRamVector)
{
    const struct {
        const char* name;
        uint32_t sr;
        uint32_t lui;
        uint32_t addiu;
        uint32_t handler_pc;
        uint32_t k0;            // k0 when the handler starts (0x77 = untouched)
    } cases[] = {
        {"BEV", 0x00400401, kLuiK0_8000, kAddiuK0_1234, 0xBFC00180, 0x77},
        {"lui/addiu k0", 0x401, kLuiK0_8000, kAddiuK0_1234, 0x80001234, 0x80001234},
        {"negative addiu", 0x401, 0x3C1A8001, 0x275AFFF0, 0x8000FFF0, 0x8000FFF0},
        {"addiu into $zero", 0x401, kLuiK0_8000, 0x24001234, 0x80001234, 0x77},
    };
    for (const auto& c : cases) {
        CPUState* ctx = pending_irq_machine(c.sr);
        guest_poke(PSX_EXC_VECTOR_RAM, c.lui);
        guest_poke(PSX_EXC_VECTOR_RAM + 4, c.addiu);
        guest_entry(c.handler_pc, delivery_handler);
        // A marker that no handler address in the table equals, so an untouched k0 can be
        // recognised. It has to be written after the machine is set up.
        ctx->gpr[kRegK0] = 0x77;
        s_exit = HandlerExit::Return;
        psx_check_interrupts_at(ctx, kDeliveryResume);
        char want[32];
        std::snprintf(want, sizeof want, "%08X H ", c.handler_pc);
        EXPECT_EQ(guest_trace(), want) << c.name;
        EXPECT_EQ(s_seen_k0, c.k0) << c.name;
        EXPECT_EQ(s_seen_zero, 0u) << c.name;
        EXPECT_EQ(s_seen_sr, psx_sr_push_mode(c.sr)) << c.name;
    }
}

// A candidate is good as an EPC if it is word aligned and lies in the first 2 MB of RAM, in any of
// its views, or in the BIOS ROM. For others the delivery uses the sentinel address instead, while
// the ring still records the candidate as it was passed in take_pc.
TEST(ExceptionDelivery, EpcIsTheResumePcOrTheSentinel)
{
    const struct {
        uint32_t candidate;
        uint32_t epc;
    } cases[] = {
        {0x80010020, 0x80010020},
        {0xA0010020, 0xA0010020},   // uncached view of RAM
        {0xBFC00100, 0xBFC00100},   // BIOS ROM
        {0x00201000, PSX_EXCEPTION_SENTINEL},   // past the first 2 MB
        {0x80000002, PSX_EXCEPTION_SENTINEL},
        {0x1F800000, PSX_EXCEPTION_SENTINEL},   // scratchpad
        {0xBFC80000, PSX_EXCEPTION_SENTINEL},   // past the ROM window
    };
    for (const auto& c : cases) {
        CPUState* ctx = pending_irq_machine(0x401);
        // The delivery clears the word at the sentinel when it hands that address out as EPC. The
        // marker shows both directions: 0 after a sentinel delivery, 0xDEADBEEF still there after
        // one with a real EPC.
        guest_poke(PSX_EXCEPTION_SENTINEL, 0xDEADBEEF);
        s_exit = HandlerExit::Return;
        psx_check_interrupts_at(ctx, c.candidate);
        EXPECT_EQ(s_seen_epc, c.epc) << std::hex << c.candidate;
        EXPECT_EQ(last_irqctx().take_pc, c.candidate);
        EXPECT_EQ(last_irqctx().real_epc, c.epc);
        const bool sentinel = c.epc == PSX_EXCEPTION_SENTINEL;
        EXPECT_EQ(guest_peek(PSX_EXCEPTION_SENTINEL), sentinel ? 0u : 0xDEADBEEFu) << std::hex << c.candidate;
        EXPECT_EQ(last_irqctx().exit_reason, sentinel ? uint32_t{PSX_EXC_ESCAPE_NO_EPC} : 0u);
        // Without a valid resume PC the interrupted registers always come back.
        EXPECT_EQ(last_irqctx().restored, sentinel ? 1u : 0u) << std::hex << c.candidate;
    }
}

// Mode 1 restores if the handler came back by RFE to the EPC, mode 2 if the current thread stayed
// the same, and the mode 3 rows show that the thread rule is enough there even when the RFE goes
// elsewhere. Mode 0 restores nothing by rule. A missing EPC overrides the mode and restores in any
// case, but then same_thread stays 0, because no rule matched.
TEST(ExceptionDelivery, InterruptedRegistersFollowTheRestoreRule)
{
    const struct {
        const char* mode;             // PSX_SAME_THREAD_RESTORE
        HandlerExit exit;
        uint32_t resume;
        bool threads;                 // a current TCB that stays current
        bool restored;
        bool same_thread;
    } cases[] = {
        {nullptr, HandlerExit::RfeToEpc, kDeliveryResume, false, true, true},   // automatic: rule 1
        {"1", HandlerExit::RfeToEpc, kDeliveryResume, false, true, true},
        {"1", HandlerExit::Return, kDeliveryResume, false, false, false},
        {"1", HandlerExit::Return, 0x80000002, false, true, false},     // no valid EPC
        {"0", HandlerExit::RfeToEpc, kDeliveryResume, false, false, false},
        {"0", HandlerExit::Return, 0x80000002, false, true, false},
        {"2", HandlerExit::RfeToEpc, kDeliveryResume, false, false, false},
        {"2", HandlerExit::RfeToEpc, kDeliveryResume, true, true, true},
        {"3", HandlerExit::RfeElsewhere, kDeliveryResume, true, true, true},
        {"3", HandlerExit::RfeElsewhere, kDeliveryResume, false, false, false},
        {"9", HandlerExit::Return, kDeliveryResume, false, false, false},        // unknown value: automatic
        {"", HandlerExit::RfeToEpc, kDeliveryResume, false, true, true},         // empty: automatic
        // Read like atoi: junk after the digits is ignored, text without digits is 0.
        {" +2x", HandlerExit::RfeToEpc, kDeliveryResume, false, false, false},
        {"0junk", HandlerExit::RfeToEpc, kDeliveryResume, false, false, false},
        {"zero", HandlerExit::RfeToEpc, kDeliveryResume, false, false, false},
    };
    for (const auto& c : cases) {
        if (c.mode) {
            setenv("PSX_SAME_THREAD_RESTORE", c.mode, 1);
        } else {
            unsetenv("PSX_SAME_THREAD_RESTORE");
        }
        CPUState* ctx = pending_irq_machine(0x401);
        if (c.threads) {
            const uint32_t resume[] = {0x80010000};
            guest_threads(1, resume);
        }
        s_exit = c.exit;
        // Each value differs from the marker the handler writes to the same register, so v0 reads
        // 0x22 afterwards if it was restored and 0xA2 if the handler's value was kept. The ring
        // must log both values whichever way it went.
        ctx->gpr[kRegAt] = 0x11;
        ctx->gpr[kRegV0] = 0x22;
        ctx->gpr[kRegK0] = 0x44;
        ctx->gpr[kRegK1] = 0x33;
        psx_check_interrupts_at(ctx, c.resume);
        // Several rows share a mode, so the row index is added to the name. The pointer difference
        // works because c is a reference into the table; with a copy it would be meaningless.
        const std::string name = std::string(c.mode ? c.mode : "auto") + " case " + std::to_string(&c - cases);
        EXPECT_EQ(last_irqctx().restored, c.restored ? 1u : 0u) << name;
        EXPECT_EQ(last_irqctx().same_thread, c.same_thread ? 1u : 0u) << name;
        EXPECT_EQ(ctx->gpr[kRegV0], c.restored ? 0x22u : 0xA2u) << name;
        EXPECT_EQ(ctx->gpr[kRegAt], c.restored ? 0x11u : 0xA1u) << name;
        EXPECT_EQ(ctx->gpr[kRegK1], c.restored ? 0x33u : 0xA3u) << name;
        EXPECT_EQ(last_irqctx().v0_saved, 0x22u) << name;
        EXPECT_EQ(last_irqctx().v0_exit, 0xA2u) << name;
        EXPECT_EQ(ctx->cop0[PSX_COP0_SR], 0x401u) << name << ": popped by RFE or after the handler";
        EXPECT_EQ(psx_get_in_exception(), 0) << name;
    }
}

// The cooldown is long if the handler acknowledged nothing and short if it cleared at least one
// line, even with another still pending. The serial line lifts it altogether, whether it was
// acknowledged or is still waiting.
TEST(ExceptionDelivery, CooldownDependsOnWhatTheHandlerAcknowledged)
{
    const struct {
        const char* name;
        uint32_t pending;   // I_STAT = I_MASK at delivery
        uint32_t ack;
        uint64_t cooldown;
    } cases[] = {
        {"nothing acknowledged", kCdBit, 0, 8192},
        {"acknowledged", kCdBit, kCdBit, 128},
        {"other line left pending", kCdBit | (1u << PSX_IRQ_DMA), kCdBit, 128},
        {"serial line acknowledged", kSioBit, kSioBit, 0},
        {"serial line still pending", kCdBit | kSioBit, kCdBit, 0},
    };
    for (const auto& c : cases) {
        CPUState* ctx = pending_irq_machine(0x401);
        psx_cycle_count = 5000;
        i_stat = i_mask = c.pending;
        s_ack = c.ack;
        psx_check_interrupts_at(ctx, kDeliveryResume);
        ASSERT_EQ(g_irq_deliver_count, 1u) << c.name;
        // A value that no row expects, so the test fails if the diagnostic call does not write its
        // fourth output.
        uint64_t left = 99;
        psx_get_freeze_diag(nullptr, nullptr, nullptr, &left, nullptr, nullptr);
        EXPECT_EQ(left, c.cooldown) << c.name;
    }

    // The line the handler ignored is delivered again exactly when the cooldown ends.
    CPUState* ctx = pending_irq_machine(0x401);
    psx_cycle_count = 5000;
    s_ack = 0;
    psx_check_interrupts_at(ctx, kDeliveryResume);
    // The cooldown of 8192 cycles began at 5000. At 13191 one cycle is left and the check is
    // refused; at 13192 the line is taken again.
    psx_cycle_count = 5000 + 8191;
    psx_check_interrupts_at(ctx, kDeliveryResume);
    EXPECT_EQ(g_irq_deliver_count, 1u);
    psx_cycle_count = 5000 + 8192;
    psx_check_interrupts_at(ctx, kDeliveryResume);
    EXPECT_EQ(g_irq_deliver_count, 2u);
}

// Returns the gate numbers of the IRQ_GATE events still in the ring, in the order of the dump. It
// searches the text instead of parsing it, and so depends on "detail" following "kind" within an
// event.
std::vector<int> gate_details()
{
    static char json[1 << 20];
    event_ring_dump_json(json, sizeof json, 4096);
    std::vector<int> out;
    const std::string text = json;
    const std::string kind = "\"kind\":\"IRQ_GATE\"";
    for (size_t at = text.find(kind); at != std::string::npos; at = text.find(kind, at + 1)) {
        const size_t d = text.find("\"detail\":", at);
        // 9 is the length of "detail": with its quotes and colon, so the conversion starts at the
        // number itself and stops at the first character that is no digit.
        out.push_back(std::atoi(text.c_str() + d + 9));
    }
    return out;
}

TEST(ExceptionDelivery, GateEventsAreRecordedOncePerChangeOfReason)
{
    // A software interrupt while IEc is clear: refused on the full path (gate 3).
    CPUState* ctx = pending_irq_machine(0x100);
    // Drops whatever the setup recorded. The ring is not cleared again between the two parts,
    // which is why the last expectation still begins with the 3 of the first part.
    event_ring_clear();
    i_stat = 0;
    ctx->cop0[PSX_COP0_CAUSE] = 0x100;
    for (int i = 0; i < 3; ++i) {
        psx_check_interrupts_at(ctx, kDeliveryResume);
    }
    EXPECT_EQ(gate_details(), std::vector<int>({3}));

    // A handler that acknowledges nothing: its RFE re-enables interrupts and the check of its exit
    // sequence meets the nesting gate (1); afterwards the cooldown refuses the next checks (2).
    ctx->cop0[PSX_COP0_CAUSE] = 0;
    ctx->cop0[PSX_COP0_SR] = 0x401;
    i_stat = kCdBit;
    s_ack = 0;
    // The first check delivers, and the other three fall into its cooldown because the clock
    // stands still here. Those three refusals share one reason and leave a single event.
    for (int i = 0; i < 4; ++i) {
        psx_check_interrupts_at(ctx, kDeliveryResume);
    }
    EXPECT_EQ(g_irq_deliver_count, 1u);
    EXPECT_EQ(gate_details(), std::vector<int>({3, 1, 2}));
}

// The saved ra (0x80010040) is not the EPC (0x80010020), so this exit cannot pass for an ordinary
// return to the interrupted code. The escape drops the handler's native frames and dispatches ra
// while the delivery is still open: R sees in_exception at 1, and the delivery ends once R leaves
// PC 0.
TEST(ExceptionDelivery, RestoreEscapeInsideTheHandlerRedispatchesWithinTheDelivery)
{
    CPUState* ctx = pending_irq_machine(0x401);
    EXPECT_FALSE(psx_restore_state_escape()) << "outside a handler the call returns";
    guest_entry(kDeliveryHandler, [](CPUState* c) {
        guest_note("H");
        // The BIOS's context-restore routine: ra comes from the saved context, then the exit
        // sequence and the escape.
        c->gpr[kRegRa] = 0x80010040;
        psx_cyc_batch_flush();
        // No RFE has run in this handler, so IEc is still clear and the check cannot take the
        // CD-ROM line again, although it was never acknowledged.
        psx_check_interrupts_at(c, c->gpr[kRegRa]);
        c->pc = c->gpr[kRegRa];
        psx_restore_state_escape();
        guest_note("not-reached");
    });
    // The guest entries capture nothing and report through statics. -1 is neither of the two
    // states, so an entry that never ran is noticed.
    static int s_in_exc = -1;
    guest_entry(0x80010040, [](CPUState* c) {
        guest_note("R");
        s_in_exc = psx_get_in_exception();
        c->pc = 0;
    });
    psx_check_interrupts_at(ctx, kDeliveryResume);
    EXPECT_EQ(guest_trace(), "80001234 H 80010040 R ");
    EXPECT_EQ(s_in_exc, 1);
    EXPECT_EQ(last_irqctx().redirects, 1u);
    EXPECT_EQ(psx_get_in_exception(), 0);
    // The frames skipped by the jump never got to count their dispatches down, so the landing has
    // to bring the depth back itself.
    EXPECT_EQ(g_psx_dispatch_depth, 0u);
}

// The interpreter's per-run globals, in one comparable value.
std::vector<int64_t> interp_globals()
{
    // Widened to 64 bits so that flags, depths and a full 32-bit guest address fit in one list
    // without changing value. The order matters: handler_start in the landing test is written out
    // in the same order.
    return {g_precise_mode, g_dirty_interp_active, g_exec_phase, g_cosim_dirty_pump_site,
            g_dirty_safe_resume_pc, g_mixed_depth, g_unsupported_seen};
}

void dirty_interp_globals()
{
    // Plays an interpreter run inside the handler that is cut off before it can undo its settings.
    // A depth of 9, the guard pump site and this PC differ from what the interrupted run holds, so
    // a value that leaks past the landing shows.
    g_precise_mode = 1;
    g_dirty_interp_active = 1;
    g_exec_phase = static_cast<int32_t>(ExecPhase::Interpreter);
    g_cosim_dirty_pump_site = DIRTY_PUMP_GUARD;
    g_dirty_safe_resume_pc = 0x80077770;
    g_mixed_depth = 9;
    g_unsupported_seen = 1;
}

TEST(ExceptionDelivery, LandingPutsBackTheInterpretersGlobalsTheSkippedFramesHeld)
{
    // Both landings of a delivery: an RFE escape (1) and a restore escape that dispatches afresh (2).
    static std::vector<int64_t> s_after_redispatch;
    for (const bool restore : {false, true}) {
        CPUState* ctx = pending_irq_machine(0x401);
        // Emptied so that a redispatch which never happens fails the comparison instead of passing
        // with an earlier result.
        s_after_redispatch.clear();
        if (restore) {
            guest_entry(kDeliveryHandler, [](CPUState* c) {
                dirty_interp_globals();
                c->pc = 0x80010040;
                psx_restore_state_escape();
            });
            guest_entry(0x80010040, [](CPUState* c) {
                s_after_redispatch = interp_globals();
                c->pc = 0;
            });
        } else {
            guest_entry(kDeliveryHandler, [](CPUState* c) {
                dirty_interp_globals();
                delivery_handler(c);   // RFE to the EPC: the dispatcher's escape check jumps back
            });
        }
        // What an interpreter run had set when its pump took the interrupt.
        g_precise_mode = 0;
        g_dirty_interp_active = 1;
        g_exec_phase = static_cast<int32_t>(ExecPhase::Interpreter);
        g_cosim_dirty_pump_site = DIRTY_PUMP_TRANSFER;
        g_dirty_safe_resume_pc = kDeliveryResume;
        g_mixed_depth = 2;
        const std::vector<int64_t> before = interp_globals();
        psx_check_interrupts_at(ctx, kDeliveryResume);
        EXPECT_EQ(g_irq_deliver_count, 1u) << restore;
        EXPECT_EQ(interp_globals(), before) << restore;
        if (restore) {
            // The handler's own start: interpreter off, compiled phase, resume latch cleared.
            const std::vector<int64_t> handler_start = {0, 0, static_cast<int32_t>(ExecPhase::Compiled),
                                                        DIRTY_PUMP_TRANSFER, 0, 2, 0};
            // The pump site and the depth are not reset for a handler. The redispatched code
            // therefore sees the interrupted run's transfer site and depth 2, not the guard site
            // and 9 that the abandoned handler had set.
            EXPECT_EQ(s_after_redispatch, handler_start);
        }
        interp_reset_transient_state(nullptr);
    }
}

// The nesting level goes from 1 to 2 on entry of the handler's function. The normal return closes
// it with psx_cyc_bb_defer_end(), but the RFE escape jumps over that call, so the landing has to
// bring the level from 2 back to 1. If it stayed at 2, the interrupted function's own end would no
// longer reach level 0.
TEST(ExceptionDelivery, LandingClosesTheHandlersNestingAndKeepsItsCycles)
{
    // The same handler, once returning normally and once escaping by RFE; in both the handler's
    // generated function charges 10 cycles at its own nesting level.
    static bool s_escape = false;
    uint64_t spent[2] = {0, 0};
    for (const bool escape : {false, true}) {
        CPUState* ctx = pending_irq_machine(0x401);
        s_escape = escape;
        guest_entry(kDeliveryHandler, [](CPUState* c) {
            ++g_psx_cyc_bb_defer;   // entry of a generated function
            psx_cyc_charge(10);
            if (!s_escape) {
                psx_cyc_bb_defer_end();
                i_stat &= ~kCdBit;
                psx_rfe(c);
                c->pc = 0;
                return;
            }
            delivery_handler(c);             // RFE to the EPC: its exit is skipped
        });
        g_psx_cyc_bb_defer = 1;     // the interrupted generated function
        const uint64_t before = psx_get_cycle_count();
        psx_check_interrupts_at(ctx, kDeliveryResume);
        EXPECT_EQ(g_irq_deliver_count, 1u) << escape;
        EXPECT_EQ(g_psx_cyc_bb_defer, 1) << escape << ": the interrupted function's level again";
        EXPECT_EQ(g_psx_cyc_batch, 0u) << escape;
        // The bool serves as index: 0 is the normal return, 1 the escape. Differences are
        // compared, not clock values, so the starting time of each machine does not matter.
        spent[escape] = psx_get_cycle_count() - before;
        g_psx_cyc_bb_defer = 0;
    }
    EXPECT_GE(spent[0], 10u);
    EXPECT_EQ(spent[1], spent[0]) << "the escape neither loses nor repeats the handler's cycles";
}

// Other sentinel tests let the handler return with PC 0. Here it really jumps to the EPC it was
// given: 80000048 appears in the trace as a dispatch, which then closes the delivery without
// running any guest code there.
TEST(ExceptionDelivery, SentinelDispatchInsideTheHandlerEndsTheDelivery)
{
    CPUState* ctx = pending_irq_machine(0x401);
    guest_entry(kDeliveryHandler, [](CPUState* c) {
        guest_note("H");
        c->gpr[kRegK0] = c->cop0[PSX_COP0_EPC];   // the sentinel: no valid resume PC was known
        psx_rfe(c);
        c->pc = c->gpr[kRegK0];
    });
    ctx->gpr[kRegV0] = 0x22;
    psx_check_interrupts_at(ctx, 0x80000002);
    EXPECT_EQ(guest_trace(), "80001234 H 80000048 ");
    EXPECT_EQ(last_irqctx().exit_reason, uint32_t{PSX_EXC_ESCAPE_NO_EPC});
    EXPECT_EQ(last_irqctx().restored, 1u);
    EXPECT_EQ(psx_get_in_exception(), 0);
}

TEST(ExceptionDelivery, HandlerThatReenablesInterruptsTakesANestedDelivery)
{
    CPUState* ctx = pending_irq_machine(0x401);
    i_mask = kCdBit | (1u << PSX_IRQ_DMA);
    static int s_entries = 0;
    static int s_in_exc_after_inner = -1;
    static uint32_t s_outer_epc = 0;
    guest_entry(kDeliveryHandler, [](CPUState* c) {
        if (++s_entries == 1) {
            guest_note("H1");
            // The nested delivery overwrites EPC with 0x80001240, so the outer handler must keep
            // its own return address and put that one in k0 for its RFE.
            s_outer_epc = c->cop0[PSX_COP0_EPC];
            i_stat = (i_stat & ~kCdBit) | (1u << PSX_IRQ_DMA);
            c->cop0[PSX_COP0_SR] |= PSX_SR_IEC;
            // With the CD-ROM line cleared, the DMA line raised and IEc set by hand, this check
            // enters the same handler a second time. It returns here when the inner RFE lands, and
            // in_exception must still be 1, since the outer delivery is open.
            psx_check_interrupts_at(c, 0x80001240);
            guest_note("H1-back");
            s_in_exc_after_inner = psx_get_in_exception();
            c->gpr[kRegK0] = s_outer_epc;
        } else {
            guest_note("H2");
            i_stat &= ~(1u << PSX_IRQ_DMA);
            c->gpr[kRegK0] = c->cop0[PSX_COP0_EPC];
        }
        psx_rfe(c);
        psx_check_interrupts_at(c, c->gpr[kRegK0]);
        c->pc = c->gpr[kRegK0];
    });
    psx_check_interrupts_at(ctx, kDeliveryResume);
    // Each RFE lands in its own delivery: the inner one must not take the outer's resume point.
    EXPECT_EQ(guest_trace(), "80001234 H1 80001234 H2 H1-back ");
    EXPECT_EQ(g_irq_deliver_count, 2u);
    EXPECT_EQ(s_in_exc_after_inner, 1);
    EXPECT_EQ(psx_get_in_exception(), 0);
    EXPECT_EQ(ctx->cop0[PSX_COP0_SR], 0x401u);
    EXPECT_EQ(last_irqctx().real_epc, 0x80001240u);
    // The outer delivery started first and owns slot 0, although it ended after the inner one.
    EXPECT_EQ(g_irqctx_ring[0].real_epc, kDeliveryResume);
}

// A handler that makes thread B current while thread A was interrupted.
constexpr uint32_t kDeliveryThreadA = 0x80010000;
constexpr uint32_t kThreadAExit = 0x80010020;
constexpr uint32_t kThreadANext = 0x80010030;
constexpr uint32_t kDeliveryThreadB = 0x80020000;

// Thread A raises the interrupt itself and checks at its block exit. The handler then stores
// thread B's TCB in the PCB and returns to A's EPC by RFE, as if nothing had changed. The notes
// "A-exit" and "T-exit" stand after the checks and show which native frames survived them.
CPUState* thread_switching_handler_machine()
{
    CPUState* ctx = guest_reset(kDeliveryThreadA, 0x401);
    const uint32_t resume[] = {kDeliveryThreadA, kDeliveryThreadB};
    guest_threads(2, resume);
    guest_poke(PSX_EXC_VECTOR_RAM, kLuiK0_8000);
    guest_poke(PSX_EXC_VECTOR_RAM + 4, kAddiuK0_1234);
    i_mask = kCdBit;
    guest_entry(kDeliveryThreadA, [](CPUState* c) {
        guest_note("A");
        // Raised here and not in the setup, so that A is already running, with its own frames
        // below it, when the interrupt is taken.
        i_stat |= kCdBit;
        psx_cyc_batch_flush();
        psx_check_interrupts_at(c, kThreadAExit);
        guest_note("A-exit");
        c->pc = kThreadAExit;
    });
    guest_entry(kThreadAExit, [](CPUState* c) {
        guest_note("T");
        psx_cyc_batch_flush();
        psx_check_interrupts_at(c, kThreadANext);
        guest_note("T-exit");
        c->pc = 0;
    });
    guest_entry(kDeliveryHandler, [](CPUState* c) {
        guest_note("H");
        i_stat &= ~kCdBit;
        guest_poke(kPcb, guest_tcb(1));
        c->gpr[kRegK0] = c->cop0[PSX_COP0_EPC];
        psx_rfe(c);
        psx_check_interrupts_at(c, c->gpr[kRegK0]);
        c->pc = c->gpr[kRegK0];
    });
    guest_entry(kDeliveryThreadB, [](CPUState* c) {
        guest_note("B");
        c->pc = 0;
    });
    return ctx;
}

// With deferral the delivery returns into A, which finishes its block and enters the next one at
// 0x80010020. The check in there makes the switch: "T-exit" is never noted, and A's TCB gets
// 0x80010030, the PC passed to that check, so A repeats nothing when it resumes.
TEST(ExceptionDelivery, ThreadSwitchOfAHandlerWaitsForTheNextBlockExit)
{
    CPUState* ctx = thread_switching_handler_machine();
    EXPECT_EQ(psx_scheduler_run(ctx), 0);
    EXPECT_EQ(guest_trace(), "80010000 A 80001234 H A-exit 80010020 T 80020000 B ");
    EXPECT_EQ(guest_peek(guest_tcb(0) + PSX_TCB_PC), kThreadANext) << "A resumes where the check was made";
    EXPECT_EQ(guest_peek(kPcb), guest_tcb(1));
    EXPECT_TRUE(guest_saw_thread_event(PSX_TEV_INEXC_SWITCH_DEFER));
    EXPECT_TRUE(guest_saw_thread_event(PSX_TEV_DEFERRED_SWITCH_ESCAPE));
}

// With PSX_DEFER_SWITCH at 0 the switch is made straight from the handler's exit, so the trace has
// neither "A-exit" nor block 80010020.
TEST(ExceptionDelivery, ThreadSwitchOfAHandlerIsImmediateWithoutDeferral)
{
    setenv("PSX_DEFER_SWITCH", "0", 1);
    CPUState* ctx = thread_switching_handler_machine();
    EXPECT_EQ(psx_scheduler_run(ctx), 0);
    EXPECT_EQ(guest_trace(), "80010000 A 80001234 H 80020000 B ");
    EXPECT_TRUE(guest_saw_thread_event(PSX_TEV_INEXC_SWITCH_ESCAPE));
}

TEST(ExceptionDelivery, ThreadSwitchOfAHandlerOutsideTheSchedulerIsFatal)
{
    // Without the scheduler loop nothing can make the switch; running on in the old thread while
    // the guest names the new one as current would be wrong.
    const test_support::TempDir tmp;
    const std::string dir = tmp.path().string();
    const std::string crash = dir + "/psx_crash.txt";
    // The statement runs in a child process, so its changes of directory and environment do not
    // reach the other tests. Exit codes 3 (no directory) and 2 (the dispatch came back) keep those
    // outcomes apart from the expected 1.
    EXPECT_EXIT(
        {
            if (chdir(dir.c_str()) != 0) {
                std::_Exit(3);
            }
            setenv("PSX_DEFER_SWITCH", "0", 1);
            CPUState* ctx = thread_switching_handler_machine();
            psx_dispatch(ctx, kDeliveryThreadA);
            std::_Exit(2);
        },
        ::testing::ExitedWithCode(1), "");
    const std::string text = guest_read_file(crash);
    EXPECT_NE(text.find("switched threads"), std::string::npos) << text;
    EXPECT_NE(text.find("outside the scheduler"), std::string::npos) << text;
}

TEST(ExceptionDelivery, CheckAtTheSamePcAndCycleIsSkippedAtDispatchEntry)
{
    CPUState* ctx = pending_irq_machine(0x001);
    i_stat = 0;
    ctx->cop0[PSX_COP0_CAUSE] = 0x100;   // full path: the check latches PC and time
    ctx->cop0[PSX_COP0_SR] = 0x100;
    psx_check_interrupts_at(ctx, kDeliveryResume);
    // 0x80010020 with these bits set is 0xA0010020, the uncached view of the same RAM. The latch
    // has to match through either view.
    EXPECT_TRUE(psx_interrupts_checked_at_current_cycle(kDeliveryResume | 0xA0000000));
    uint64_t entries = 0;
    psx_interrupt_check_path_diag(&entries, nullptr, nullptr, nullptr, nullptr, nullptr);
    psx_check_interrupts_dispatch_entry(ctx, kDeliveryResume);
    uint64_t after = 0;
    psx_interrupt_check_path_diag(&after, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(after, entries);
    // The latch holds for one PC at one moment. A single cycle later the same PC has to be checked
    // again.
    psx_cycle_count += 1;
    psx_check_interrupts_dispatch_entry(ctx, kDeliveryResume);
    psx_interrupt_check_path_diag(&after, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(after, entries + 1);
}

}  // namespace
