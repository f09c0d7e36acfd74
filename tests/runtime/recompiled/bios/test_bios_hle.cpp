/*
 * Checks the emulation of BIOS event calls and the boot skip against a small hand-written BIOS
 * image. A test installs the image, configures the emulation and then calls bios_hle_dispatch or
 * psx_dispatch; a result of 0 from the former leaves the work to the compiled BIOS, 1 means the
 * call is done. Event state lives in guest memory as 28-byte blocks, so tests read it back from
 * there, along with v0, the cycle counter and the newest ring record. The image is edited before
 * install, and configure comes last because it depends on the image.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "interp/dirty_ram_interp.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/recompiled/bios_hle.h"
#include "runtime/recompiled/bios_hle_plan.h"
#include "runtime/recompiled/fntrace.h"
#include "runtime/recompiled/psx_runtime.h"
#include "runtime/recompiled/recompiled_neighbours.h"
#include "tests/runtime/recompiled/hand_bios.h"

using namespace hand_bios;
using Calls = std::vector<Call>;

namespace {

constexpr uint32_t ANCHOR = 0x80001F00;
constexpr uint32_t TABLE = 0x80008000;
constexpr uint32_t BLOCKS = 16;
// The same code as physical 0x1FC04000, the address under which event_machine installs the
// handler.
constexpr uint32_t HANDLER = 0xBFC04000;

uint32_t s_handler_ra = 0;
int32_t s_handler_phase = 0;

// An event handler: compiled BIOS code that returns to ra.
void Event_handler(CPUState* ctx)
{
    note("handler", ctx);
    // Recorded before returning, so the test can tell which return address and execution phase
    // were set up for the call.
    s_handler_ra = ctx->gpr[RA];
    s_handler_phase = g_exec_phase;
    ctx->gpr[A0] = 0xDEAD;  // handlers clobber the argument registers
    ctx->pc = ctx->gpr[RA];
}

// An image with an event anchor and an empty table of 16 event blocks.
CPUState event_machine()
{
    // The anchor has to be in place before configure, which leaves the event tier off for an image
    // without one.
    image.deliver_event_ret = ANCHOR;
    install({{0x1FC04000, Event_handler}});
    psx_bios_hle_configure(1, 0);
    // Low kernel memory, written here through its uncached mirror, holds the table's address and
    // then its size in bytes: 16 * 28 = 448.
    psx_write_word(0xA0000120, TABLE);
    psx_write_word(0xA0000124, BLOCKS * 28);
    return new_context();
}

// Makes a B0 call as a guest would, with the function number in t1 and the arguments in a0 to a3.
// v0 is preloaded with 0x12345678, so a call left to the compiled BIOS gives that value back,
// while an emulated one replaces it.
uint32_t b0(CPUState& ctx, uint32_t fn, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0,
            int* handled = nullptr)
{
    ctx.gpr[T1] = fn;
    ctx.gpr[A0] = a0;
    ctx.gpr[A1] = a1;
    ctx.gpr[A2] = a2;
    ctx.gpr[A3] = a3;
    ctx.gpr[V0] = 0x12345678;
    const int r = bios_hle_dispatch(&ctx, 0xB0);
    if (handled != nullptr) {
        *handled = r;
    }
    return ctx.gpr[V0];
}

// The state word is at offset 4 of a block. The tests see 0 for free, 0x1000 for open but
// disabled, 0x2000 for enabled and waiting, and 0x4000 for delivered.
uint32_t status(uint32_t index)
{
    return psx_read_word(TABLE + index * 28 + 4);
}

// The sequence number belongs to the next record, so the newest one is just below it.
PsxHleRingRecord last_record()
{
    PsxHleRingRecord r{};
    EXPECT_TRUE(psx_hle_ring_entry(psx_hle_ring_seq() - 1, &r));
    return r;
}

// Each test starts from the hand-written image as it is written and the game not started.
class BiosHle : public testing::Test {
protected:
    void SetUp() override
    {
        // Tests edit this shared image, so it is restored before the next one runs.
        image = IMAGE;
        fntrace_reset_for_test();
        s_handler_ra = 0;
        s_handler_phase = 0;
    }
};

TEST_F(BiosHle, Plan)
{
    // The event tier needs hle and an anchor. The skip needs hle or fast, no keep, a shell entry
    // and a game. A missing anchor is warned about under hle, a missing shell entry where a skip
    // was otherwise due: the fourth row has fast and a game but no shell, so it warns and skips
    // nothing.
    const struct {
        PsxBiosHlePlanInput in;
        PsxBiosHlePlan out;
    } cases[] = {
        // hle keep fast anchor shell game  ->  event skip warn_anchor warn_shell
        {{1, 0, 0, 0, 1, 1}, {0, 1, 1, 0}},
        {{0, 0, 1, 0, 1, 1}, {0, 1, 0, 0}},  // fast_boot alone
        {{1, 0, 0, 0, 1, 0}, {0, 0, 1, 0}},  // no game entry: no skip and no shell warning
        {{0, 0, 1, 0, 0, 1}, {0, 0, 0, 1}},
        {{1, 1, 0, 1, 1, 1}, {1, 0, 0, 0}},  // keep the intro
        {{1, 0, 0, 1, 0, 1}, {1, 0, 0, 1}},
        {{0, 0, 0, 1, 1, 1}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        PsxBiosHlePlan out;
        // Filled with ones so that a field the planner does not write cannot pass for 0.
        std::memset(&out, 0xFF, sizeof(out));
        psx_bios_hle_plan(&out, &c.in);
        EXPECT_EQ(out.event_tier, c.out.event_tier);
        EXPECT_EQ(out.boot_skip, c.out.boot_skip);
        EXPECT_EQ(out.warn_no_event_anchor, c.out.warn_no_event_anchor);
        EXPECT_EQ(out.warn_no_shell_entry, c.out.warn_no_shell_entry);
    }
}

TEST_F(BiosHle, BootSkipReturnsFromTheShellOnceThenTheShellRuns)
{
    install();  // shell entry 0x30000, no event anchor
    PsxBiosHlePlan plan;
    const PsxBiosHlePlanInput in = {1, 0, 0, psx_bios_image.deliver_event_ret != 0,
                                    psx_bios_image.shell_entry_phys != 0, 1};
    psx_bios_hle_plan(&plan, &in);
    EXPECT_EQ(plan.event_tier, 0u);
    EXPECT_EQ(plan.warn_no_event_anchor, 1u);
    EXPECT_EQ(plan.boot_skip, 1u);
    psx_bios_hle_configure(int(plan.event_tier), int(plan.boot_skip));
    EXPECT_EQ(psx_bios_hle_enabled(), 0);
    EXPECT_EQ(psx_bios_hle_boot_skip_enabled(), 1);
    EXPECT_EQ(psx_bios_hle_boot_turbo_active(), 1);
    EXPECT_STREQ(psx_bios_hle_backend_name(), "LLE (recompiled BIOS)");

    CPUState ctx = new_context();
    ctx.gpr[RA] = 0;
    ctx.gpr[V0] = 0x1234;
    // The first arrival at the shell entry is answered with v0 = 0 without running the image's
    // code, which is why calls stays empty. That uses up the skip, so the second dispatch reaches
    // the compiled shell.
    psx_dispatch(&ctx, 0x80030000);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(ctx.gpr[V0], 0u);
    const PsxHleRingRecord r = last_record();
    EXPECT_EQ(r.kind, 0x30000u);
    EXPECT_EQ(r.outcome, PSX_HLE_SHELL_SKIPPED);

    psx_dispatch(&ctx, 0x80030000);
    EXPECT_EQ(calls, (Calls{{"1FC0A500", 0}}));
    EXPECT_EQ(ctx.gpr[V0], SHELL_RESULT);
}

TEST_F(BiosHle, NoSkipOnceTheGameHasStarted)
{
    install();
    psx_bios_hle_configure(0, 1);
    CPUState ctx = new_context();
    // The skip belongs to booting: after this mark the shell address is left to the compiled code,
    // although the skip was configured and has not been used.
    fntrace_mark_game_started(&ctx);
    EXPECT_EQ(psx_bios_hle_boot_turbo_active(), 0);
    EXPECT_EQ(bios_hle_dispatch(&ctx, 0x30000), 0);
}

TEST_F(BiosHle, EventTierNeedsTheImagesAnchor)
{
    image.deliver_event_ret = 0;
    install();
    // Asking for the tier is not enough: without an anchor the hook stays null.
    psx_bios_hle_configure(1, 0);
    EXPECT_EQ(psx_bios_hle_enabled(), 0);
    EXPECT_EQ(g_psx_bios_hle_hook, nullptr);

    event_machine();
    EXPECT_EQ(psx_bios_hle_enabled(), 1);
    EXPECT_EQ(g_psx_bios_hle_hook, bios_hle_dispatch);
    EXPECT_STREQ(psx_bios_hle_backend_name(), "HLE (LLE fallback)");
}

TEST_F(BiosHle, OpenFillsTheTableThenFails)
{
    CPUState ctx = event_machine();
    // Runs once more than there are blocks. The search adds 6 cycles per occupied block passed:
    // opening block 3 costs 6 * 3 + 46 = 64, and failing on a full table 6 * 16 + 40 = 136.
    for (uint32_t i = 0; i <= BLOCKS; ++i) {
        SCOPED_TRACE(i);
        const uint64_t before = psx_get_cycle_count();
        const uint32_t handle = b0(ctx, 0x08, 0xF0000001, 0x20 + i, 0x2000, 0);
        const uint64_t cost = psx_get_cycle_count() - before;
        if (i < BLOCKS) {
            // The low part of a handle is the block's index, by which later calls find the block.
            EXPECT_EQ(handle, 0xF1000000 + i);
            EXPECT_EQ(cost, 6 * i + 46);
            EXPECT_EQ(status(i), 0x1000u);
            EXPECT_EQ(psx_read_word(TABLE + i * 28 + 8), 0x20 + i);
        } else {
            EXPECT_EQ(handle, 0xFFFFFFFFu);
            EXPECT_EQ(cost, 6 * BLOCKS + 40);
        }
    }
}

TEST_F(BiosHle, EventLifecycle)
{
    CPUState ctx = event_machine();
    const uint32_t h = b0(ctx, 0x08, 0xF0000003, 0x0004, 0x2000, 0);
    ASSERT_EQ(h, 0xF1000000u);
    // The rows build on one another, so their order matters. Delivery costs 12 * 16 + 36 = 228
    // cycles whether or not a block matches. Testing a ready event returns 1 and sets it back to
    // waiting, so the next test returns 0.
    const struct {
        uint32_t fn, a0, a1;
        uint32_t v0;
        uint32_t status;
        uint64_t cycles;
    } steps[] = {
        {0x0B, h, 0, 0, 0x1000, 40},                         // test: nothing happened yet
        {0x0C, h, 0, 1, 0x2000, 40},                         // enable
        {0x07, 0xF0000003, 0x0005, 0, 0x2000, 12 * 16 + 36},  // deliver another spec: no match
        {0x07, 0xF0000003, 0x0004, 0, 0x4000, 12 * 16 + 36},  // deliver: ready
        {0x0B, h, 0, 1, 0x2000, 40},                         // test consumes it
        {0x0B, h, 0, 0, 0x2000, 40},
        {0x0D, h, 0, 1, 0x1000, 40},                         // disable
        {0x09, h, 0, 1, 0x0000, 36},                         // close
        {0x0C, h, 0, 1, 0x0000, 40},                         // enable of a free block leaves it free
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.fn);
        const uint64_t before = psx_get_cycle_count();
        EXPECT_EQ(b0(ctx, s.fn, s.a0, s.a1), s.v0);
        EXPECT_EQ(psx_get_cycle_count() - before, s.cycles);
        EXPECT_EQ(status(0), s.status);
        EXPECT_EQ(last_record().outcome, PSX_HLE_EMULATED);
    }
}

TEST_F(BiosHle, DeliverCallsAHandlerAsAGuestCallReturningToTheAnchor)
{
    CPUState ctx = event_machine();
    g_exec_phase = 1;
    // Mode 0x1000 asks for a handler call, where 0x2000 in the lifecycle test has the event marked
    // ready. A newly opened block is disabled, so the enable call has to follow.
    b0(ctx, 0x08, 0xF0000009, 0x0020, 0x1000, HANDLER);
    b0(ctx, 0x0C, 0xF1000000);
    ctx.gpr[RA] = 0x80012340;

    EXPECT_EQ(b0(ctx, 0x07, 0xF0000009, 0x0020), 0u);

    EXPECT_EQ(calls, (Calls{{"handler", 0}}));
    // The handler returns to the anchor and not to the guest's caller, whose ra must be back in
    // place afterwards. The phase is likewise 3 during the handler and 1 again after it.
    EXPECT_EQ(s_handler_ra, ANCHOR);
    EXPECT_EQ(s_handler_phase, 3);
    EXPECT_EQ(g_exec_phase, 1);
    EXPECT_EQ(ctx.gpr[RA], 0x80012340u);
    EXPECT_EQ(status(0), 0x2000u);  // a called handler leaves the event waiting
    const PsxHleRingRecord r = last_record();
    EXPECT_EQ(r.a0, 0xF0000009u);  // the call as made, not as the handler left the registers
    EXPECT_EQ(r.ra, 0x80012340u);
}

TEST_F(BiosHle, HandlesOutsideTheTableAreRefused)
{
    CPUState ctx = event_machine();
    for (uint32_t i = 0; i < BLOCKS; ++i) {
        b0(ctx, 0x08, 1, 2, 0x2000, 0);
    }
    // The words of one block directly after the table act as a guard: index 16 would land on them,
    // and a write there would change the pattern.
    const uint32_t past = TABLE + BLOCKS * 28;
    for (uint32_t a = past; a < past + 28; a += 4) {
        psx_write_word(a, 0xCAFE0000 | 0x4000);
    }
    // Index 0x10 is the first past the last block, 15, and 0xFFFF is far beyond it. A refusal
    // still counts as handled, with v0 = 0, so the compiled BIOS does not get the bad handle.
    for (uint32_t fn : {0x09u, 0x0Bu, 0x0Cu, 0x0Du}) {
        for (uint32_t handle : {0xF1000010u, 0xF100FFFFu}) {
            SCOPED_TRACE(fn);
            int handled = 0;
            EXPECT_EQ(b0(ctx, fn, handle, 0, 0, 0, &handled), 0u);
            EXPECT_EQ(handled, 1);
        }
    }
    for (uint32_t a = past; a < past + 28; a += 4) {
        EXPECT_EQ(psx_read_word(a), 0xCAFE4000u);
    }
}

TEST_F(BiosHle, CallsItDoesNotEmulateRunInTheCompiledBios)
{
    CPUState ctx = event_machine();
    int handled = -1;
    b0(ctx, 0x0A, 0xF1000000, 0, 0, 0, &handled);  // wait event
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(last_record().fn, 0x0Au);
    EXPECT_EQ(last_record().outcome, PSX_HLE_PASSED);

    // With a table size of 0 even open, which is otherwise emulated, is passed on and v0 keeps its
    // preset.
    psx_write_word(0xA0000124, 0);  // no event blocks
    EXPECT_EQ(b0(ctx, 0x08, 1, 2, 0x2000, 0, &handled), 0x12345678u);
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(last_record().outcome, PSX_HLE_PASSED);

    ctx.gpr[T1] = 0x3F;
    EXPECT_EQ(bios_hle_dispatch(&ctx, 0xA0), 0);
    EXPECT_EQ(last_record().kind, 0xA0u);
}

TEST_F(BiosHle, RepeatedIdenticalCallsShareOneRingRecord)
{
    CPUState ctx = event_machine();
    // The word at 0x108 points to a second word, and that one holds the address expected in the
    // record's tcb.
    psx_write_word(0xA0000108, 0x80001000);
    psx_write_word(0x80001000, 0x80005000);
    const uint64_t start = psx_hle_ring_seq();
    ctx.gpr[T1] = 0x3F;
    ctx.gpr[A0] = 7;
    // The calls fall at 0, 100 and 200 cycles from the first. The last advance comes after the
    // third call, so the recorded span is 200 and not 300.
    for (int i = 0; i < 3; ++i) {
        bios_hle_dispatch(&ctx, 0xA0);
        psx_advance_cycles(100);
    }
    EXPECT_EQ(psx_hle_ring_seq(), start + 1);
    PsxHleRingRecord r = last_record();
    EXPECT_EQ(r.repeat, 3u);
    EXPECT_EQ(r.last_cycle - r.first_cycle, 200u);
    EXPECT_EQ(r.tcb, 0x80005000u);
    EXPECT_EQ(r.a0, 7u);

    // One changed argument is enough to start a new record.
    ctx.gpr[A0] = 8;
    bios_hle_dispatch(&ctx, 0xA0);
    EXPECT_EQ(psx_hle_ring_seq(), start + 2);
    EXPECT_FALSE(psx_hle_ring_entry(psx_hle_ring_seq(), &r));
}

}  // namespace
