/*
 * Checks how compiled game functions are looked up by address and when the dispatcher agrees to
 * run them. load_game puts the same bytes in RAM and in the registered image and installs a table
 * of three rows over two code ranges. A row may run only while the RAM in its ranges still equals
 * that image, so tests store a byte or install another table and then compare the queries with
 * what psx_dispatch_game_compiled really ran.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/psx_game_dispatch.h"
#include "tests/runtime/recompiled/dispatch/fake_neighbours.h"
#include "tests/runtime/recompiled/hand_bios.h"

using namespace hand_bios;
using Calls = std::vector<Call>;

namespace {

class GameDispatch : public FreshDispatch {};

// Two compiled functions: one with a resume point, and one entered inside a shared body that
// starts before its entry.
void func_8001166C(CPUState* ctx)
{
    note("8001166C", ctx);
    ctx->pc = 0;
}
void func_80012764(CPUState* ctx)
{
    note("80012764", ctx);
    ctx->pc = 0;
}

// In each row the key comes first, then the resume key handed to the function (0 for an entry),
// the index of its first range, the number of ranges and the function.
const GameDispatchEntry kRows[] = {
    {0x8001166C, 0, 0, 1, func_8001166C},
    {0x800116A0, 0x800116A0, 0, 1, func_8001166C},
    {0x80012764, 0, 1, 1, func_80012764},
    {0, 0, 0, 0, nullptr},
};
// The second range starts 0x94 bytes before the entry 0x80012764 and ends at 0x80012B00, as 1072
// is 0x430.
const GameCodeRange kRanges[] = {{0x8001166C, 0x100}, {0x800126D0, 1072}, {0, 0}};
// The counts 3 and 2 leave out the all-zero rows that close both arrays.
const PsxGameTables kTables = {kRows, 3, kRanges, 2, 0x10000, 0x51000};

std::vector<uint8_t> s_text;

// The game's executable in RAM, as loaded, and registered as the compiled image.
void load_game()
{
    boot_bus();
    s_text.assign(0x51000, 0);
    for (size_t i = 0; i < s_text.size(); ++i) {
        s_text[i] = uint8_t(i * 13 + 1);
    }
    std::memcpy(memory_get_ram_ptr() + 0x10000, s_text.data(), s_text.size());
    dirty_ram_register_text_image(0x10000, s_text.data(), uint32_t(s_text.size()));
    psx_game_tables_install(&kTables);
    calls.clear();
    g_fake_entry_checks.clear();
}

// The end is exclusive: 0x10000 + 0x51000 = 0x61000 is outside. Segment bits are ignored, but the
// RAM mirror at 0x00210000 does not count as game text.
TEST_F(GameDispatch, GameTextWindowBounds)
{
    EXPECT_EQ(psx_game_address_in_text(0x80010000), 0);  // no game linked in: nothing is game text
    psx_game_tables_install(&kTables);
    const struct {
        uint32_t pc;
        int in_text;
    } cases[] = {
        {0x00010000, 1}, {0x00060FFF, 1}, {0x00061000, 0}, {0x0000FFFF, 0},
        {0x80060FFF, 1}, {0xA0010000, 1}, {0x80061000, 0}, {0x00210000, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(psx_game_address_in_text(c.pc), c.in_text) << std::hex << c.pc;
    }
}

TEST_F(GameDispatch, EntryRowsRunFromTheEntryAndResumeRowsFromTheirKeyInEverySegment)
{
    const struct {
        uint32_t pc;
        int found;
        Calls calls;
    } cases[] = {
        {0x8001166C, 1, {{"8001166C", 0}}},
        {0xA001166C, 1, {{"8001166C", 0}}},
        {0x0001166C, 1, {{"8001166C", 0}}},
        {0x800116A0, 1, {{"8001166C", 0x800116A0}}},
        {0x80011670, 0, {}},  // inside the function, not a block start
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pc);
        load_game();
        CPUState ctx = new_context();

        // Resume rows answer 1 here as well, not only function entries.
        EXPECT_EQ(psx_game_is_function_entry(c.pc), c.found);
        EXPECT_EQ(psx_dispatch_game_compiled(&ctx, c.pc), c.found);
        EXPECT_EQ(calls, c.calls);
        // The entry check gets the address as passed, and is made only when a row was found.
        EXPECT_EQ(g_fake_entry_checks, c.found ? std::vector<uint32_t>{c.pc} : std::vector<uint32_t>{});
    }
}

TEST_F(GameDispatch, ChangedCodeKeepsEveryRowOfItsFunctionFromRunning)
{
    const struct {
        uint32_t store;
        std::vector<uint32_t> refused;
        std::vector<uint32_t> allowed;
    } cases[] = {
        {0x80011700, {0x8001166C, 0x800116A0}, {0x80012764}},
        {0x800126D0, {0x80012764}, {0x8001166C, 0x800116A0}},  // shared body before the entry
        {0x80050000, {}, {0x8001166C, 0x800116A0, 0x80012764}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.store);
        load_game();
        // 0xFF differs from the loaded byte at each address used. For 0x80011700 the offset is
        // 0x1700, and 0x1700 * 13 + 1 cut to a byte is 1.
        psx_write_byte(c.store, 0xFF);
        CPUState ctx = new_context();
        for (uint32_t pc : c.refused) {
            EXPECT_EQ(psx_game_text_native_ok(pc), 0) << std::hex << pc;
            EXPECT_EQ(psx_game_text_native_ok_full(pc), 0) << std::hex << pc;
            EXPECT_EQ(psx_dispatch_game_compiled(&ctx, pc), 0) << std::hex << pc;
        }
        for (uint32_t pc : c.allowed) {
            EXPECT_EQ(psx_game_text_native_ok(pc), 1) << std::hex << pc;
            EXPECT_EQ(psx_game_text_native_ok_full(pc), 1) << std::hex << pc;
            EXPECT_EQ(psx_dispatch_game_compiled(&ctx, pc), 1) << std::hex << pc;
        }
        // Only the allowed rows left a note, so a refusal did not run the function first.
        EXPECT_EQ(calls.size(), c.allowed.size());
    }
}

// The row asks for two ranges from index 1, so it needs index 2, while the table declares only 0
// and 1. The lookup still finds the row, but it is refused although RAM is unchanged.
TEST_F(GameDispatch, RowsNamingRangesOutsideTheTableNeverRun)
{
    static const GameDispatchEntry rows[] = {{0x8001166C, 0, 1, 2, func_8001166C}, {0, 0, 0, 0, nullptr}};
    static const PsxGameTables tables = {rows, 1, kRanges, 2, 0x10000, 0x51000};
    load_game();
    // Has to follow load_game, which installs kTables itself.
    psx_game_tables_install(&tables);
    CPUState ctx = new_context();

    EXPECT_EQ(psx_game_is_function_entry(0x8001166C), 1);
    EXPECT_EQ(psx_game_text_native_ok(0x8001166C), 0);
    EXPECT_EQ(psx_dispatch_game_compiled(&ctx, 0x8001166C), 0);
    EXPECT_TRUE(calls.empty());
}

}  // namespace
