/*
 * Drives psx_dispatch and psx_dispatch_call over a small hand-written BIOS and checks which
 * functions ran, which neighbours were asked and what state was left. Functions append to calls
 * through note, with 0 for an entry from the top or the key of the block they resume at. They
 * leave their next address in pc, or set pc to 0 to end, after which control follows RA. Most
 * tests loop over cases, and each case starts with install and then reset_fakes, so that no record
 * carries over.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/fntrace.h"
#include "runtime/recompiled/psx_game_dispatch.h"
#include "runtime/recompiled/recompiled_neighbours.h"
#include "tests/runtime/recompiled/dispatch/fake_neighbours.h"
#include "tests/runtime/recompiled/hand_bios.h"

using namespace hand_bios;
using Calls = std::vector<Call>;

namespace {

class BiosDispatcher : public FreshDispatch {};

void put_words(uint32_t addr, std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words) {
        psx_write_word(addr, w);
        addr += 4;
    }
}

// The four words are lui t0, addiu t0, jr t0 and a nop. In the last case lui gives 0xBFC10000 and
// addiu adds the sign-extended 0x8200, which is -0x7E00, so t0 becomes 0xBFC08200.
TEST_F(BiosDispatcher, StandardVectorStubJumpsThroughT0ForOneFetchAndFourSteps)
{
    const struct {
        uint32_t pc;
        uint32_t vector;
        uint32_t lui;
        uint32_t addiu;
        uint32_t target;
        const char* fn;
    } cases[] = {
        {0x000000B0, 0xB0, 0x3C08BFC0, 0x25080200, 0xBFC00200, "1FC00200"},
        {0x800000A0, 0xA0, 0x3C08BFC0, 0x25080200, 0xBFC00200, "1FC00200"},
        {0xA00000C0, 0xC0, 0x3C08BFC1, 0x25088200, 0xBFC08200, "1FC08200"},  // low half negative
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pc);
        install();
        reset_fakes();
        // The stub is stored at the bare vector address while the dispatch uses c.pc, so the
        // second and third cases also show that the segment bits are dropped to find it.
        put_words(c.vector, {c.lui, c.addiu, 0x01000008, 0});
        CPUState ctx = new_context();
        // With RA at 0 nothing follows once the target ends, which keeps calls down to one entry.
        ctx.gpr[RA] = 0;
        const uint64_t before = psx_get_cycle_count();

        psx_dispatch(&ctx, c.pc);

        EXPECT_EQ(ctx.gpr[T0], c.target);
        EXPECT_EQ(calls, (Calls{{c.fn, 0}}));
        // The fetch is reported once, with the segment bits of the address that was dispatched.
        EXPECT_EQ(g_fake_icache_fetches, std::vector<uint32_t>{c.pc});
        EXPECT_EQ(psx_get_cycle_count() - before, 4u);
        EXPECT_TRUE(g_fake_text_route.empty());
    }
}

// The last word is addiu v0, zero, 1 instead of a nop. Jumping straight to the target would lose
// that instruction, so the stub must not be taken as a standard one.
TEST_F(BiosDispatcher, PatchedVectorIsLookedUpAndHandedToTheGameTextRoute)
{
    install();
    reset_fakes();
    put_words(0xB0, {0x3C08BFC0, 0x25080200, 0x01000008, 0x24020001});  // something in the delay slot
    g_fake_text_route_result = 1;
    CPUState ctx = new_context();
    // A marker value: if the stub's lui and addiu had been applied before the refusal, t0 would no
    // longer be 0x77.
    ctx.gpr[T0] = 0x77;

    psx_dispatch(&ctx, 0xB0);

    EXPECT_EQ(g_fake_text_route, (std::vector<FakeCall>{{0xB0, 0}}));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(g_fake_icache_fetches.empty());
    EXPECT_EQ(ctx.gpr[T0], 0x77u);
}

// RAM is 2 MB and repeats, so 0x00230000 is the same place as 0x30000. The rows for 0x540 and
// 0x548 share one function and differ only in the resume key noted.
TEST_F(BiosDispatcher, EveryFormOfAnAddressFindsItsRow)
{
    const struct {
        uint32_t pc;
        uint32_t key;
        Call call;
    } cases[] = {
        {0x80030000, 0x1FC0A500, {"1FC0A500", 0}},                // the shell's RAM copy: its ROM row
        {0x00230000, 0x1FC0A500, {"1FC0A500", 0}},                // a RAM mirror
        {0xBFC0A500, 0x1FC0A500, {"1FC0A500", 0}},
        {0x80000540, 0x540, {"00000540", 0}},                     // RAM kernel entry
        {0x00000548, 0x548, {"00000540", 0xBFC1E51C}},            // resume point: its thunk stores the key
        {0xBFC1E51C, 0x548, {"00000540", 0xBFC1E51C}},            // ROM copy of the kernel: the RAM row
        {0x9FC08200, 0x1FC08200, {"1FC08200", 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pc);
        install();
        reset_fakes();
        CPUState ctx = new_context();
        ctx.gpr[RA] = 0;

        psx_dispatch(&ctx, c.pc);

        EXPECT_EQ(calls, Calls{c.call});
        // The row key tells apart 0x540 and 0x548, which the function name alone would not.
        EXPECT_EQ(g_debug_current_func_addr, c.key);
        EXPECT_TRUE(g_fake_unknown.empty());
    }
}

// 1FC00100 calls 1FC00200 and is entered again at 0xBFC00110 when the callee returns. That makes
// three table hits in one loop, but only a single interrupt check.
TEST_F(BiosDispatcher, CallReturnsThroughTheCallersResumeRowAndTheOutermostChecksInterruptsOnce)
{
    install();
    reset_fakes();
    CPUState ctx = new_context();

    psx_dispatch(&ctx, 0xBFC00100);

    EXPECT_EQ(calls, (Calls{{"1FC00100", 0}, {"1FC00200", 0}, {"1FC00100", 0xBFC00110}}));
    EXPECT_EQ(g_fake_interrupt_checks, 1u);
    EXPECT_TRUE(g_fake_checks_at.empty());
    EXPECT_EQ(g_psx_dispatch_depth, 0u);
    EXPECT_EQ(g_dispatch_static_hits, 3u);
}

TEST_F(BiosDispatcher, AddressesWithoutARunnableRowGoToTheGameTextRouteThenTheUnknownDispatch)
{
    const struct {
        uint32_t pc;
        bool overwrite_kernel;
        uint32_t key;
    } cases[] = {
        {0xBFC00104, false, 0x1FC00104},  // inside a function, not a block start
        {0xBFC1E51C, true, 0x548},        // the kernel's RAM no longer equals its ROM copy
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pc);
        install();
        reset_fakes();
        CPUState ctx = new_context();
        ctx.gpr[RA] = 0;
        if (c.overwrite_kernel) {
            // This run has to succeed first, so that the refusal below shows an earlier approval
            // does not outlast a store to the code. The fakes are not reset afterwards, so the
            // exact lists below also prove that this run asked neither route.
            psx_dispatch(&ctx, c.pc);  // blessed while RAM still matches
            ASSERT_EQ(calls.size(), 1u);
            calls.clear();
            psx_write_word(0x80000550, 0xDEADBEEF);
        }

        psx_dispatch(&ctx, c.pc);

        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(g_fake_text_route, (std::vector<FakeCall>{{c.pc, 0}}));
        EXPECT_EQ(g_fake_unknown, (std::vector<FakeCall>{{c.pc, c.key}}));
    }
}

TEST_F(BiosDispatcher, ShellWindowGoesToTheGameTextRouteOnceTheGameHasStarted)
{
    install();
    reset_fakes();
    // The game's text covers the shell's RAM copy, which still holds the shell during boot.
    static const PsxGameTables tables = {nullptr, 0, nullptr, 0, 0x10000, 0x51000};
    // The text window runs from 0x10000 up to 0x61000, so it includes 0x30000, where the shell's
    // copy sits.
    psx_game_tables_install(&tables);
    static std::vector<uint8_t> text(0x51000, 0xEE);
    dirty_ram_register_text_image(0x10000, text.data(), uint32_t(text.size()));
    // This word differs from the registered 0xEE bytes, so RAM here does not match the game's text
    // in any of the three dispatches.
    psx_write_word(0x80030000, 0x12345678);
    CPUState ctx = new_context();
    ctx.gpr[RA] = 0;

    psx_dispatch(&ctx, 0x80030000);
    EXPECT_EQ(calls, (Calls{{"1FC0A500", 0}}));
    EXPECT_TRUE(g_fake_text_route.empty());

    // Address and RAM stay the same from here on; only the started state changes which route is
    // asked first.
    fntrace_mark_game_started(&ctx);
    calls.clear();
    g_fake_text_route_result = 1;
    psx_dispatch(&ctx, 0x80030000);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(g_fake_text_route, (std::vector<FakeCall>{{0x80030000, 0}}));

    // A route that cannot run it falls back to the table.
    g_fake_text_route.clear();
    g_fake_text_route_result = 0;
    psx_dispatch(&ctx, 0x80030000);
    EXPECT_EQ(calls, (Calls{{"1FC0A500", 0}}));
    EXPECT_EQ(g_fake_text_route.size(), 1u);
}

// Native code that needs a guest call to finish: A calls B, B calls C, C raises a bail.
uint32_t s_c_next = 0;
// Chooses how C leaves: it sets the bail flag itself, or it returns to an address nobody waits for
// and the dispatcher raises the flag.
bool s_c_raises_bail = false;
// Copies taken straight after the nested calls, because the flag is back at 0 by the time the
// outermost dispatch returns.
uint32_t s_bail_seen_by_a = 0;
uint32_t s_pc_seen_by_a = 0;
uint32_t s_bail_seen_by_b = 0;

// After a nested call the flag has to be tested before anything else. If it is set, A returns with
// pc untouched, since pc says where the guest goes next; if it is clear, B has finished and A can
// end.
void Nest_A(CPUState* ctx)
{
    note("A", ctx);
    psx_dispatch_call(ctx, 0xBFC01100, 0xBFC01008);
    s_bail_seen_by_a = g_psx_call_bail;
    s_pc_seen_by_a = ctx->pc;
    if (g_psx_call_bail == 0) {
        ctx->pc = 0;
    }
}
// B leaves pc alone after its call, so the address C chose reaches A's dispatcher unchanged.
void Nest_B(CPUState* ctx)
{
    note("B", ctx);
    psx_dispatch_call(ctx, 0xBFC01200, 0xBFC01108);
    s_bail_seen_by_b = g_psx_call_bail;
}
void Nest_C(CPUState* ctx)
{
    note("C", ctx);
    if (s_c_raises_bail) {
        g_psx_call_bail = 1;  // as the interpreter does when the host stack grows too deep
        ctx->pc = s_c_next;
    } else {
        ctx->gpr[RA] = s_c_next;  // returns to an address that is not its caller's
        ctx->pc = 0;
    }
}
void Nest_D(CPUState* ctx)
{
    note("D", ctx);
    ctx->pc = 0;
}

// C's next address decides who settles the bail. 0xBFC01008 is not B's return address 0xBFC01108
// but it is A's, so A's call clears the flag and counts it as resolved. 0xBFC02000 belongs to
// neither, so A sees the flag too, and the outermost dispatcher clears it, counts it as flattened
// and runs D. The first counter rises only where the dispatcher raised the flag itself.
TEST_F(BiosDispatcher, BailsUnwindNestedDispatchersToTheCallTheyBelongTo)
{
    const struct {
        const char* name;
        bool raise;
        uint32_t next;
        Calls calls;
        uint64_t first, resolved, flattened;
        uint32_t seen_by_a;
        uint32_t pc_seen_by_a;
    } cases[] = {
        {"settled by A's call", true, 0xBFC01008, {{"A", 0}, {"B", 0}, {"C", 0}}, 0, 1, 0, 0, 0},
        {"absorbed by the outermost", true, 0xBFC02000, {{"A", 0}, {"B", 0}, {"C", 0}, {"D", 0}}, 0, 0, 1, 1,
         0xBFC02000},
        {"raised by a wild return", false, 0xBFC02000, {{"A", 0}, {"B", 0}, {"C", 0}, {"D", 0}}, 1, 0, 1, 1,
         0xBFC02000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install({{0x1FC01000, Nest_A}, {0x1FC01100, Nest_B}, {0x1FC01200, Nest_C}, {0x1FC02000, Nest_D}});
        reset_fakes();
        // SetUp and reset_fakes leave these counters alone, so each case has to zero them.
        g_psx_bail_first = g_psx_bail_resolved = g_psx_bail_flattened = 0;
        s_c_raises_bail = c.raise;
        s_c_next = c.next;
        CPUState ctx = new_context();

        psx_dispatch(&ctx, 0xBFC01000);

        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(s_bail_seen_by_b, 1u);  // the inner dispatcher returned at once with the flag set
        EXPECT_EQ(s_bail_seen_by_a, c.seen_by_a);
        EXPECT_EQ(s_pc_seen_by_a, c.pc_seen_by_a);
        EXPECT_EQ(g_psx_bail_first, c.first);
        EXPECT_EQ(g_psx_bail_resolved, c.resolved);
        EXPECT_EQ(g_psx_bail_flattened, c.flattened);
        EXPECT_EQ(g_psx_call_bail, 0u);
        EXPECT_EQ(g_psx_dispatch_depth, 0u);
        EXPECT_EQ(g_fake_interrupt_checks, 1u);
    }
}

// A callee for the call form, and the code at its return address.
enum class Callee { ReturnsToRa, ReturnsFromScratchpadStack, EndsWithRaSet, ReturnsWithMovedStack };
Callee s_callee;
constexpr uint32_t CALL_RET = 0x80010008;
constexpr uint32_t CALLER_SP = 0x801FFF00;

// Starts from a plain return, with pc and RA both at CALL_RET, and then changes at most one thing
// per variant.
void Call_E(CPUState* ctx)
{
    note("E", ctx);
    ctx->gpr[RA] = CALL_RET;
    ctx->pc = CALL_RET;
    switch (s_callee) {
    case Callee::ReturnsToRa:
        break;
    case Callee::ReturnsFromScratchpadStack:
        // An address in the scratchpad, not in main RAM. A stack there does not stop the arrival
        // at CALL_RET from counting as the return.
        ctx->gpr[SP] = 0x1F800200;
        break;
    case Callee::EndsWithRaSet:
        ctx->pc = 0;
        break;
    case Callee::ReturnsWithMovedStack:
        // This is 0xFF00 below CALLER_SP and still in main RAM, so reaching CALL_RET does not yet
        // count as the return and the code there runs.
        ctx->gpr[SP] = 0x801F0000;
        break;
    }
}
// Restores the stack and arrives at CALL_RET again; this second arrival ends the call.
void Call_landing(CPUState* ctx)
{
    note("landing", ctx);
    ctx->gpr[SP] = CALLER_SP;
    ctx->pc = CALL_RET;
}

// A finished call leaves pc at 0. If the interrupt check moves pc, that address is kept for the
// caller instead, without a bail.
TEST_F(BiosDispatcher, CallFormFinishesWhenControlComesBackToTheReturnAddress)
{
    const struct {
        Callee callee;
        uint32_t redirect;
        Calls calls;
        uint32_t pc_after;
    } cases[] = {
        {Callee::ReturnsToRa, 0, {{"E", 0}}, 0},
        {Callee::ReturnsFromScratchpadStack, 0, {{"E", 0}}, 0},
        {Callee::EndsWithRaSet, 0, {{"E", 0}}, 0},
        {Callee::ReturnsWithMovedStack, 0, {{"E", 0}, {"landing", 0}}, 0},  // not back yet: runs on
        {Callee::ReturnsToRa, 0x80005000, {{"E", 0}}, 0x80005000},       // an interrupt sent it elsewhere
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.callee));
        // 0x10008 is CALL_RET without its segment bits, the form in which rows are keyed.
        install({{0x1FC03000, Call_E}, {0x10008, Call_landing}});
        reset_fakes();
        s_callee = c.callee;
        g_fake_check_at_redirect = c.redirect;
        CPUState ctx = new_context();

        psx_dispatch_call(&ctx, 0xBFC03000, CALL_RET);

        EXPECT_EQ(calls, c.calls);
        // One check even when the landing code ran, so the first arrival with the moved stack made
        // none.
        EXPECT_EQ(g_fake_checks_at, std::vector<uint32_t>{CALL_RET});
        EXPECT_EQ(ctx.pc, c.pc_after);
        EXPECT_EQ(g_fake_interrupt_checks, 0u);
        EXPECT_EQ(g_psx_call_bail, 0u);
        EXPECT_EQ(g_psx_dispatch_depth, 0u);
    }
}

}  // namespace
