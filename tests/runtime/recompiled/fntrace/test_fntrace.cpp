/*
 * Feeds chosen PCs and register values to fntrace_record and checks the game-start decision, the
 * order of the neighbour calls and the records left in the rings. FreshTrace resets the shared
 * globals, boot() then builds the bus and installs a game table with one row, and the tests
 * dispatch with contexts from new_context(). The trace state lives in globals, so steps within one
 * test build on each other.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debug/parity_trace.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/fntrace.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "runtime/recompiled/psx_game_dispatch.h"
#include "tests/runtime/recompiled/fntrace/fake_hooks.h"
#include "tests/runtime/recompiled/hand_bios.h"

using namespace hand_bios;
using Log = std::vector<std::string>;

namespace {

void func_8001166C(CPUState* ctx)
{
    ctx->pc = 0;
}
// The zero row ends the list and is not part of the count of 1 in kTables. The next instruction
// address, 0x80011670, has no row of its own, which the rule table below uses.
const GameDispatchEntry kRows[] = {{0x8001166C, 0, 0, 1, func_8001166C}, {0, 0, 0, 0, nullptr}};
const GameCodeRange kRanges[] = {{0x8001166C, 0x40}, {0, 0}};
const PsxGameTables kTables = {kRows, 1, kRanges, 1, 0x10000, 0x51000};
// The same bytes go into RAM at 0x10000 and into the registered image, so the two agree and the
// compiled code counts as intact.
std::vector<uint8_t> s_text(0x51000, 0x5A);

// Each test starts with the trace as at process start, no game text registered and the scripted
// neighbours quiet, whatever the test before it left.
class FreshTrace : public testing::Test {
protected:
    void SetUp() override
    {
        fntrace_reset_for_test();
        dirty_ram_text_guard_reset_for_test();
        // The jump into low memory tested below sets this flag, which would keep later tests from
        // recording.
        g_insn_log_frozen = 0;
        g_hook_log.clear();
        g_parity_trace_armed = false;
        std::memset(g_fake_bail_args, 0, sizeof g_fake_bail_args);
    }
};
class GameStart : public FreshTrace {};
class FunctionEntryTrace : public FreshTrace {};

// The bus has to exist before RAM can be filled. The log is cleared last, so that hook calls made
// during the setup do not count as part of a test.
void boot(bool register_image)
{
    boot_bus();
    std::memcpy(memory_get_ram_ptr() + 0x10000, s_text.data(), s_text.size());
    if (register_image) {
        dirty_ram_register_text_image(0x10000, s_text.data(), uint32_t(s_text.size()));
    }
    psx_game_tables_install(&kTables);
    g_hook_log.clear();
}

size_t count(const Log& log, const std::string& what)
{
    size_t n = 0;
    for (const auto& s : log) {
        // The comparison yields 0 or 1, so n grows by one per match.
        n += s == what;
    }
    return n;
}

// The entry address starts the game through either segment, since 0x80010000 and 0xA0010000 are
// both physical 0x10000. Another PC does so only with an entry set, the image registered and a
// compiled row at that PC.
TEST_F(GameStart, RuleTable)
{
    const struct {
        const char* name;
        uint32_t entry;
        bool image;
        uint32_t pc;
        uint32_t started;
    } cases[] = {
        // An image once registered stays registered: the cases without one come first.
        {"entry in KSEG0", 0x80010000, false, 0x80010000, 1},
        {"entry in KSEG1", 0x80010000, false, 0xA0010000, 1},
        {"intact compiled code, image not registered", 0x80010000, false, 0x8001166C, 0},
        {"no entry set", 0, true, 0x80010000, 0},
        {"intact compiled code", 0x80010000, true, 0x8001166C, 1},
        {"game text without a row", 0x80010000, true, 0x80011670, 0},
        {"BIOS code", 0x80010000, true, 0xBFC00000, 0},
    };
    // The fixture resets the trace once, not per row. The second row leaves the game started and
    // the third expects 0, so the setup calls in this loop must also clear the started flag.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boot(c.image);
        fntrace_set_game_range(c.entry);
        CPUState ctx = new_context();

        fntrace_record(&ctx, c.pc);

        EXPECT_EQ(fntrace_is_game_started(), c.started);
    }
}

TEST_F(GameStart, ActionsRunOnceInOrder)
{
    boot(true);
    fntrace_set_game_range(0x80010000);
    // Filled after boot() with a nonzero pattern, so the comparison with zeros below shows that
    // the game start cleared these 16 bytes.
    std::memset(memory_get_ram_ptr(), 0xAB, 16);  // the low boot scratch area
    CPUState ctx = new_context();

    // Four calls through three entry points could each start the game; only the first may run the
    // actions, hence the counts of 1.
    fntrace_record(&ctx, 0xA0010000);
    fntrace_maybe_mark_game_started(&ctx, 0x80010000);
    fntrace_record(&ctx, 0x80010000);
    fntrace_mark_game_started(&ctx);

    EXPECT_EQ(count(g_hook_log, "cdrom"), 1u);
    EXPECT_EQ(count(g_hook_log, "boot_state"), 1u);
    const uint8_t zeros[16] = {};
    EXPECT_EQ(std::memcmp(memory_get_ram_ptr(), zeros, 16), 0);
    EXPECT_EQ(fntrace_is_game_started(), 1u);
}

TEST_F(FunctionEntryTrace, HookChainRunsInItsFixedOrder)
{
    boot(false);
    fntrace_set_game_range(0x80010000);
    g_parity_trace_armed = true;
    g_debug_current_func_addr = 0x1FC00100;
    // A nonzero value makes the first dispatch note a bail. The test does not raise it again, so
    // the second dispatch must not note another.
    g_psx_bail_flattened = 1;
    CPUState ctx = new_context();
    ctx.gpr[RA] = 0x80012345;

    fntrace_record(&ctx, 0x80010000);
    EXPECT_EQ(g_hook_log, (Log{"mod", "xlate", "parity", "bail", "cdrom", "boot_state"}));
    // In order: the current function address set above, the stack pointer from new_context(), the
    // dispatched PC and the value of ra.
    const uint32_t bail[4] = {0x1FC00100, 0x801FFF00, 0x80010000, 0x80012345};
    EXPECT_EQ(std::memcmp(g_fake_bail_args, bail, sizeof(bail)), 0);

    // Nothing new to record in the bail ledger, and the game has started already.
    g_hook_log.clear();
    fntrace_record(&ctx, 0x80010000);
    EXPECT_EQ(g_hook_log, (Log{"mod", "xlate", "parity"}));
}

// Copies the armed targets in list order, so comparing the result checks their order as well as
// their values.
std::vector<uint32_t> armed()
{
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < fntrace_arm_count(); ++i) {
        v.push_back(fntrace_arm_get(i));
    }
    return v;
}

// Whether a dispatch of a PC that is not armed reaches the armed-target ring.
bool records_everything()
{
    CPUState ctx = new_context();
    // The sequence number shows whether a record was written without looking at ring slots. The
    // probe itself adds a record when everything is being recorded.
    const uint64_t before = g_fntrace_seq;
    fntrace_record(&ctx, 0x80099990);
    return g_fntrace_seq != before;
}

TEST_F(FunctionEntryTrace, ArmList)
{
    boot(false);
    // The list holds 32 targets. The 32nd is 0x80010000 + 4 * 32 = 0x80010080 at index 31; the
    // 33rd, 0x80010084, is dropped, and reading index 32 gives 0.
    for (uint32_t i = 1; i <= 33; ++i) {
        fntrace_arm(0x80010000 + 4 * i);
    }
    fntrace_arm(0x80010004);
    EXPECT_EQ(fntrace_arm_count(), 32u);
    EXPECT_EQ(fntrace_arm_get(31), 0x80010080u);
    EXPECT_EQ(fntrace_arm_get(32), 0u);
    EXPECT_FALSE(records_everything());

    // This value is a switch and not a target: the count stays 32, yet a PC outside the list is
    // now recorded.
    fntrace_arm(0xFFFFFFFF);
    EXPECT_EQ(fntrace_arm_count(), 32u);
    EXPECT_TRUE(records_everything());

    // Zero empties the list and also turns the record-everything switch off.
    fntrace_arm(0);
    EXPECT_EQ(fntrace_arm_count(), 0u);
    EXPECT_FALSE(records_everything());
}

TEST_F(FunctionEntryTrace, ArmFromEnvironment)
{
    // Commas, semicolons and white space separate the words. "ALL" sets the switch without taking
    // a place in the list, while "allx" is skipped. "-1" wraps to 0xFFFFFFFF and so acts like
    // "ALL".
    const struct {
        const char* value;
        std::vector<uint32_t> armed;
        bool all;
    } cases[] = {
        {"0x80010000, ALL ;123", {0x80010000, 123}, true},
        {"010\tjunk,0x20\r\n", {8, 0x20}, false},  // leading 0 is octal; a word that is no number is skipped
        {"allx 5", {5}, false},
        {"7 0 9", {9}, false},  // 0 clears what came before
        {"-1", {}, true},
        {"", {}, false},
    };
    boot(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Keeps targets and the record-everything switch of one row from reaching the next.
        fntrace_arm_clear();
        setenv("KV_TEST_FNTRACE_ARM", c.value, 1);

        fntrace_arm_from_env("KV_TEST_FNTRACE_ARM");

        EXPECT_EQ(armed(), c.armed);
        EXPECT_EQ(records_everything(), c.all);
    }
    fntrace_arm_clear();
    fntrace_arm_from_env("KV_TEST_FNTRACE_UNSET");
    EXPECT_EQ(fntrace_arm_count(), 0u);
}

TEST_F(FunctionEntryTrace, JumpIntoTheFirst64BytesFreezesTheLogAfterItsOwnRecord)
{
    boot(false);
    // Both PCs are armed, so a missing second record can only come from the freeze.
    fntrace_arm(0x00000010);
    fntrace_arm(0x80010000);
    CPUState ctx = new_context();
    for (uint32_t r = 0; r < 32; ++r) {
        // Each register holds 0x100 plus its number, so the expected record shows its sources:
        // 0x11F is ra (31), 0x104 to 0x107 are a0 to a3, 0x113 is register 19 and 0x11D is sp
        // (29).
        ctx.gpr[r] = 0x100 + r;
    }

    fntrace_record(&ctx, 0x00000010);
    ASSERT_EQ(g_fntrace_seq, 1u);
    EXPECT_EQ(g_insn_log_frozen, 1);
    const PsxFntraceRecord& r = g_fntrace_ring[0];
    const PsxFntraceRecord want = {0, 0x10, 0x11F, 0x104, 0x105, 0x106, 0x107, 0x113, 0x11D};
    EXPECT_EQ(std::memcmp(&r, &want, sizeof(want)), 0);

    fntrace_record(&ctx, 0x80010000);
    EXPECT_EQ(g_fntrace_seq, 1u);
}

TEST_F(FunctionEntryTrace, RecentDispatchAndStackDomainRings)
{
    boot(false);
    psx_write_word(0x80000108, 0x80001000);  // where the kernel keeps the current thread's TCB
    // The lookup takes two steps: the word at 0x80000108 gives 0x80001000, and the word there
    // gives 0x80002000, the tcb value expected below.
    psx_write_word(0x80001000, 0x80002000);
    CPUState ctx = new_context();
    ctx.gpr[RA] = 0x80012000;

    const struct {
        uint32_t pc;
        uint32_t sp;
        uint64_t spdom_seq;
    } steps[] = {
        {0x80010000, 0x801FFF00, 0},  // the first stack seen is no change
        {0x80010100, 0x801F0010, 0},  // same 64 KB region
        {0x80010200, 0x1F800300, 1},  // moved to the scratchpad
    };
    for (const auto& s : steps) {
        ctx.gpr[SP] = s.sp;
        fntrace_record(&ctx, s.pc);
        EXPECT_EQ(g_spdom_seq, s.spdom_seq);
    }
    const PsxSpdomRecord& d = g_spdom_ring[0];
    EXPECT_EQ(d.seq, 0u);
    // This is the stack pointer of the first step, not 0x801F0010 of the second: a move within the
    // same 64 KB region does not replace the remembered value.
    EXPECT_EQ(d.prev_sp, 0x801FFF00u);
    EXPECT_EQ(d.new_sp, 0x1F800300u);
    EXPECT_EQ(d.pc, 0x80010200u);
    EXPECT_EQ(d.ra, 0x80012000u);
    EXPECT_EQ(d.tcb, 0x80002000u);

    // All three dispatches are here although nothing was armed, so this ring does not depend on
    // the arm list.
    EXPECT_EQ(g_disp_tail_seq, 3u);
    EXPECT_EQ(g_disp_tail[1].pc, 0x80010100u);
    EXPECT_EQ(g_disp_tail[1].sp, 0x801F0010u);
    EXPECT_EQ(g_disp_tail[2].ra, 0x80012000u);
}

}  // namespace
