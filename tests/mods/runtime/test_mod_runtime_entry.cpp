/*
 * Checks when a plan's executable writes reach RAM and what happens to them after a savestate
 * restore. A test puts stock bytes in RAM, loads a plan, then calls mod_runtime_on_dispatch() or
 * mod_runtime_on_savestate_loaded() as the running program would. At the entry point the plan is
 * applied whole or rejected whole, and that decision holds for the run. A restore after applying
 * instead judges each write by itself. Results are read from RAM, the two log streams,
 * g_exec_marks and the entry decision.
 */
#include <gtest/gtest.h>

#include "tests/mods/runtime/mod_runtime_test_util.h"

using namespace mod_runtime_test;

namespace {

constexpr uint32_t kEntry = 0x80010000;

using Marks = std::vector<std::pair<uint32_t, uint32_t>>;
using Bytes = std::vector<uint8_t>;

ModResolution::Write exe(uint32_t address, Bytes expected, Bytes replace)
{
    return write(ModPatchTarget::main_exe, address, std::move(expected), std::move(replace));
}

// Three writes over stock bytes 10.., 20.., 30.. at 0x80010100, 0x80010200, 0x80010300.
class EntryPatches : public RuntimeTest {
protected:
    void SetUp() override
    {
        // RAM is addressed by offset here, so 0x10100 is what the plan calls 0x80010100. Tests
        // also call SetUp() directly to put the stock bytes back after reset().
        put_ram(0x10100, {0x10, 0x11, 0x12, 0x13});
        put_ram(0x10200, {0x20, 0x21});
        put_ram(0x10300, {0x30, 0x31, 0x32, 0x33});
    }

    static ModResolution three_writes()
    {
        return plan_of({exe(0x80010100, {0x10, 0x11, 0x12, 0x13}, {0xA0, 0xA1, 0xA2, 0xA3}),
                        exe(0x80010200, {0x20, 0x21}, {0xB0, 0xB1}),
                        exe(0x80010300, {0x30, 0x31, 0x32, 0x33}, {0xC0, 0xC1, 0xC2, 0xC3})});
    }

    static bool patched()
    {
        // Both this and stock() compare all three places, so a partly applied plan makes both of
        // them false.
        return ram_bytes(0x10100, 4) == Bytes{0xA0, 0xA1, 0xA2, 0xA3} && ram_bytes(0x10200, 2) == Bytes{0xB0, 0xB1} &&
               ram_bytes(0x10300, 4) == Bytes{0xC0, 0xC1, 0xC2, 0xC3};
    }
    static bool stock()
    {
        return ram_bytes(0x10100, 4) == Bytes{0x10, 0x11, 0x12, 0x13} && ram_bytes(0x10200, 2) == Bytes{0x20, 0x21} &&
               ram_bytes(0x10300, 4) == Bytes{0x30, 0x31, 0x32, 0x33};
    }
};

TEST_F(EntryPatches, AppliedOnceAtTheFirstDispatchOfAnyMirror)
{
    // The three addresses are the cached, uncached and low views of the same physical address,
    // 0x10000. A guest may enter through any of them.
    for (const uint32_t pc : {0x80010000u, 0xA0010000u, 0x00010000u}) {
        reset();
        SetUp();
        mod_runtime_use_plan_for_test(three_writes(), kEntry);
        // Only the exact entry address counts; four bytes further on is not enough.
        const auto before = captured([] { mod_runtime_on_dispatch(0x80010004); });
        EXPECT_TRUE(stock()) << "another function changes nothing";
        const auto first = captured([pc] { mod_runtime_on_dispatch(pc); });
        EXPECT_TRUE(patched()) << std::hex << pc;
        EXPECT_EQ(first.first, "kestravin: applied mod plan " + std::string(64, 'c') + "\n");
        // Each mark is the RAM offset and length of one write, here in plan order.
        EXPECT_EQ(g_exec_marks, (Marks{{0x10100, 4}, {0x10200, 2}, {0x10300, 4}}));

        // Bytes changed afterwards by the game stay as the game left them.
        ram(0x10100) = 0x77;
        // RAM now holds 0x77, which would fail the guard if it were checked again. Silence and an
        // unchanged byte show that the second dispatch does no work at all.
        const auto second = captured([pc] { mod_runtime_on_dispatch(pc); });
        EXPECT_EQ(ram(0x10100), 0x77);
        EXPECT_EQ(second.first + second.second + before.first + before.second, "");
        EXPECT_EQ(g_exec_marks.size(), 3u);
    }
}

TEST_F(EntryPatches, AFailingGuardByteWritesNothingAndNamesItsAddress)
{
    // The bad byte is in the last write. The first two pass their guards, so finding them
    // unwritten shows that every guard is checked before the first byte is stored.
    ram(0x10302) = 0x99;
    mod_runtime_use_plan_for_test(three_writes(), kEntry);
    const auto logs = captured([] { mod_runtime_on_dispatch(kEntry); });
    EXPECT_EQ(logs.second, "kestravin: mod plan " + std::string(64, 'c') +
                               " rejected at 0x80010302 (expected-byte guard failed; booting unmodified)\n");
    EXPECT_EQ(logs.first, "");
    EXPECT_EQ(ram_bytes(0x10100, 4), (Bytes{0x10, 0x11, 0x12, 0x13}));
    EXPECT_EQ(ram_bytes(0x10200, 2), (Bytes{0x20, 0x21}));
    EXPECT_TRUE(g_exec_marks.empty());
    EXPECT_EQ(mods().entry_decision, ModEntryDecision::rejected);

    // Rejected for the run: neither the entry nor a restore writes it later, even over stock bytes.
    ram(0x10302) = 0x32;
    const auto later = captured([] {
        mod_runtime_on_dispatch(kEntry);
        mod_runtime_on_savestate_loaded();
    });
    EXPECT_EQ(later.first + later.second, "");
    EXPECT_TRUE(stock());
}

TEST_F(EntryPatches, SparseAndUnguardedWrites)
{
    put_ram(0x10400, {1, 2, 3, 4, 5, 6});
    // A sparse write guards its whole range but changes only its fields, each given as an offset
    // and bytes. Offset 1 becomes 0x10401 and offset 4 covers 0x10404 and 0x10405; the bytes
    // between keep their values, and only the changed runs are marked.
    ModResolution::Write sparse = exe(0x80010400, {1, 2, 3, 4, 5, 6}, {});
    sparse.fields = {{1, {0xE1}}, {4, {0xE4, 0xE5}}};
    ram(0x10500) = 0x55;
    mod_runtime_use_plan_for_test(plan_of({sparse, exe(0x80010500, {}, {0xF0, 0xF1})}), kEntry);
    captured([] { mod_runtime_on_dispatch(kEntry); });
    EXPECT_EQ(ram_bytes(0x10400, 6), (Bytes{1, 0xE1, 3, 4, 0xE4, 0xE5}));
    EXPECT_EQ(ram_bytes(0x10500, 2), (Bytes{0xF0, 0xF1})) << "an empty guard checks nothing";
    EXPECT_EQ(g_exec_marks, (Marks{{0x10401, 1}, {0x10404, 2}, {0x10500, 2}}));
}

TEST_F(EntryPatches, APlanOfDiscWritesOnlyIsAnnouncedAndTouchesNoRam)
{
    // The disc offset and guard match the stock byte at RAM offset 0x10100. If a disc write were
    // mistaken for an executable one, its guard would pass and stock() would fail.
    mod_runtime_use_plan_for_test(plan_of({write(ModPatchTarget::disc_user, 0x10100, {0x10}, {0x99})}), kEntry);
    const auto entry = captured([] { mod_runtime_on_dispatch(kEntry); });
    EXPECT_EQ(entry.first, "kestravin: applied mod plan " + std::string(64, 'c') + "\n");
    EXPECT_TRUE(stock());
    const auto restored = captured([] { mod_runtime_on_savestate_loaded(); });
    EXPECT_EQ(restored.first + restored.second, "");
    EXPECT_TRUE(g_exec_marks.empty());
}

TEST_F(EntryPatches, RestoreWhilePending)
{
    const std::string reapplied = "kestravin: reapplied mod plan " + std::string(64, 'c') + " after savestate restore\n";

    // A state saved after the writes went in: the plan's own bytes pass the guard.
    mod_runtime_use_plan_for_test(three_writes(), kEntry);
    put_ram(0x10100, {0xA0, 0xA1, 0xA2, 0xA3});
    // One write already holds plan bytes and two hold stock bytes. Both are accepted, and the
    // restore itself moves the decision from pending to applied without a dispatch.
    auto logs = captured([] { mod_runtime_on_savestate_loaded(); });
    EXPECT_EQ(logs.first, reapplied);
    EXPECT_TRUE(patched());
    EXPECT_EQ(mods().entry_decision, ModEntryDecision::applied);

    // A state from the BIOS boot: no executable in RAM yet, so still pending, and RAM untouched.
    reset();
    mod_runtime_use_plan_for_test(three_writes(), kEntry);
    // A guard failure during a restore is logged but is not final, unlike one at the entry point,
    // which rejects the plan for the run.
    logs = captured([] { mod_runtime_on_savestate_loaded(); });
    EXPECT_EQ(logs.second, "kestravin: mod plan " + std::string(64, 'c') +
                               " rejected after savestate restore at 0x80010100 (expected-byte guard failed)\n");
    EXPECT_EQ(logs.first, "");
    EXPECT_EQ(mods().entry_decision, ModEntryDecision::pending);
    EXPECT_TRUE(g_exec_marks.empty());
    // The entry point still decides once the executable is loaded.
    SetUp();
    captured([] { mod_runtime_on_dispatch(kEntry); });
    EXPECT_TRUE(patched());
}

TEST_F(EntryPatches, RestoreAfterApplyingPutsBackOnlyOverStockOrPlanBytes)
{
    const std::string id(64, 'c');
    mod_runtime_use_plan_for_test(three_writes(), kEntry);
    captured([] { mod_runtime_on_dispatch(kEntry); });
    // Emptied so that the count below covers the restore alone.
    g_exec_marks.clear();

    // A state saved before the entry (stock bytes) or after it (plan bytes), mixed: all rewritten.
    put_ram(0x10100, {0x10, 0x11, 0x12, 0x13});
    // One plan byte and one stock byte within a single write: the comparison is made byte by byte,
    // so a mixture passes.
    put_ram(0x10200, {0xB0, 0x21});
    auto logs = captured([] { mod_runtime_on_savestate_loaded(); });
    EXPECT_EQ(logs.first, "kestravin: reapplied mod plan " + id + " after savestate restore\n");
    EXPECT_EQ(logs.second, "");
    EXPECT_TRUE(patched());
    // The third write is marked again too, although RAM already held its bytes.
    EXPECT_EQ(g_exec_marks.size(), 3u);

    // Other data where the second and third writes go (an overlay loaded by the game): those two
    // are skipped with one message; the first still goes back.
    put_ram(0x10100, {0x10, 0x11, 0x12, 0x13});
    put_ram(0x10200, {0x5A, 0x5B});
    // A single foreign byte, 0x6C, is enough to leave out the whole write.
    put_ram(0x10300, {0x30, 0x31, 0x6C, 0x33});
    g_exec_marks.clear();
    logs = captured([] { mod_runtime_on_savestate_loaded(); });
    EXPECT_EQ(logs.first, "kestravin: reapplied mod plan " + id + " after savestate restore\n");
    // The message counts both skipped writes but gives only the first one's address.
    EXPECT_EQ(logs.second, "kestravin: mod plan " + id +
                               ": 2 executable write(s) not reapplied after savestate restore (0x80010200 holds "
                               "neither the stock nor the mod's bytes)\n");
    EXPECT_EQ(ram_bytes(0x10100, 4), (Bytes{0xA0, 0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(ram_bytes(0x10200, 2), (Bytes{0x5A, 0x5B}));
    EXPECT_EQ(ram_bytes(0x10300, 4), (Bytes{0x30, 0x31, 0x6C, 0x33}));
    EXPECT_EQ(g_exec_marks, (Marks{{0x10100, 4}}));
    // Skipping writes does not undo the decision made at the entry point.
    EXPECT_EQ(mods().entry_decision, ModEntryDecision::applied);
}

TEST_F(EntryPatches, NothingHappensWithoutAnAvailableRuntimeOrAPlan)
{
    // No plan has been loaded yet, so neither call may decide anything.
    captured([] {
        mod_runtime_on_dispatch(kEntry);
        mod_runtime_on_savestate_loaded();
    });
    EXPECT_TRUE(stock());
    EXPECT_EQ(mods().entry_decision, ModEntryDecision::pending);

    // Available with an empty plan: the entry decides "applied" quietly.
    ModResolution empty;
    // An empty plan is decided without a log line, unlike a plan of disc writes only, which is
    // announced.
    mod_runtime_use_plan_for_test(empty, kEntry);
    const auto logs = captured([] {
        mod_runtime_on_savestate_loaded();
        mod_runtime_on_dispatch(kEntry);
    });
    EXPECT_EQ(logs.first + logs.second, "");
    EXPECT_EQ(mods().entry_decision, ModEntryDecision::applied);
}

}  // namespace
