// The translated test programs, linked and run on the runtime: guest results, the hand-over
// between functions through the installed dispatch tables, the flat native stack, native
// fall-through and its guard, precise slicing, and the trap forms.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/recompiled/psx_cps.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/recompiled/recompiled_neighbours.h"
#include "tests/tools/recompiler/harness.h"

namespace {

constexpr uint32_t kReturnAddress = 0x80000F00u;  // no row: the run stops when the program returns

// What a run leaves behind. ctx and log belong to the run, but guest RAM, g_fake and the cycle
// counters are shared globals, so a test reads those before it starts the next program.
struct ProgramRun {
    CPUState ctx;
    RunEnd end;
    std::vector<Dispatch> log;
};

// Loads the program, then prepares the registers, then runs from the executable's entry.
// kReturnAddress is given both to init_context and to run as the stopping address, so the
// program's own final return is what ends the run.
ProgramRun run_program(const std::string& name) {
    const TranslatedProgram* p = find_translated(name);
    EXPECT_NE(p, nullptr) << name;
    load_program(p);
    ProgramRun r{};
    init_context(&r.ctx, kReturnAddress);
    r.end = run(&r.ctx, exe_entry(name), kReturnAddress, &r.log);
    return r;
}

// Searches 0x1000 bytes of guest RAM, that is 1024 words, so tests can find an instruction without
// fixed addresses. The program must already be loaded, and the first match wins, so the word must
// not occur earlier. A miss records a failure without ending the test and returns 0.
uint32_t first_word_address(const std::string& program, uint32_t from, uint32_t word) {
    for (uint32_t a = from; a < from + 0x1000; a += 4) {
        if (ram_word(a) == word) return a;
    }
    ADD_FAILURE() << "word " << std::hex << word << " not found in " << program;
    return 0;
}

// Computes on the host what the guest program should store in g_checksum: rotate left by 3, then
// add the byte times a weight that repeats every four characters. 'k' (107) gives 107; 'e' (101)
// then gives 107 * 8 + 101 * 3 = 1159. The closing zero is not summed, and the sum wraps at 32
// bits.
uint32_t reference_checksum() {
    static const char text[] = "kestravin test program";
    static const uint32_t weights[4] = {1, 3, 5, 7};
    uint32_t sum = 0;
    for (uint32_t i = 0; text[i] != 0; ++i) {
        sum = ((sum << 3) | (sum >> 29)) + static_cast<uint8_t>(text[i]) * weights[i & 3];
    }
    return sum;
}

}  // namespace

TEST(Generated, CpsModeIsSetAndTablesInstalledWhenLinked) {
    EXPECT_EQ(g_psx_cps_mode, 1);
    // The constructors installed one program's tables; they are strictly ascending and close
    // with an all-zero row.
    const PsxGameTables* t = psx_game_tables();
    ASSERT_NE(t, nullptr);
    for (const std::string& name : kTranslatedNames) {
        SCOPED_TRACE(name);
        const PsxGameTables& p = *find_translated(name)->tables;
        for (uint32_t k = 1; k < p.dispatch_count; ++k) {
            // The mask drops the segment bits, so 0x80010000 and 0xA0010000 count as the same
            // address, and a strict comparison rules out such duplicates as well as disorder.
            EXPECT_LT(p.dispatch[k - 1].pc & 0x1FFFFFFFu, p.dispatch[k].pc & 0x1FFFFFFFu);
        }
        // The index is the count itself: the closing row lies one past the counted ones, both here
        // and in code_ranges.
        EXPECT_EQ(p.dispatch[p.dispatch_count].fn, nullptr);
        EXPECT_EQ(p.code_ranges[p.code_range_count].length, 0u);
        EXPECT_EQ(p.text_lo, *find_translated(name)->image_base & 0x1FFFFFFFu);
        EXPECT_GE(p.text_size, *find_translated(name)->image_size);
    }
}

TEST(Generated, ProgramsReachTheirResults) {
    // regs maps a register number to its value at the end. An empty map, as for checksum, leaves
    // only the ending and the cycle counters to check here; that program's result is compared in
    // memory by another test.
    struct Row {
        const char* program;
        std::map<int, uint32_t> regs;
    };
    const Row rows[] = {
        {"alu", {{10, 0x12345675}, {11, 0xEDCBA985}, {12, 0x12345678}, {13, 0xFFFFFFFD}, {14, 0xEDCBA985},
                 {15, 0x2}, {16, 1}, {17, 0}, {18, 0x23456780}, {19, 0xF}, {20, 0xFFFFFFFE}, {22, 0x468ACF00},
                 {23, 0xFFFFFFFF}, {24, 0x1234A987}, {25, 0xF0}, {2, 1}, {3, 1}}},
        {"branches", {{2, 0x600D}, {16, 0xFFFF}, {17, 3}, {18, 0x3F}}},
        {"calls", {{16, 10000}, {17, 5}, {18, 7}, {19, 8}, {20, 2}, {21, 7}}},
        {"memory", {{16, 0xFFFFFFEF}, {17, 0xCD}, {18, 0xFFFFFF89}, {19, 0xFFFF89AB}, {20, 0xCDEF},
                    {21, 0x4567}, {22, 0xFEDCBA98}, {23, 0x6789ABCD}, {8, 0xEF111111}, {9, 0xABCDEF22},
                    {10, 0x33333389}, {11, 0x89ABCDEF}, {0, 0}, {2, 0}, {3, 0xA1B2C3D4}}},
        {"data_bss", {{2, 0x10E}}},
        {"checksum", {}},
        {"cop0", {{8, 0x00400000}, {11, 0x00400000}, {13, 0x1234}, {2, 0x1235}}},
        {"load_delay", {{8, 4}, {9, 1}, {10, 0x00400000}, {11, 11}, {12, 31}, {13, 1}, {14, 1}, {15, 5}}},
        {"muldiv", {{2, 0xCAFEF00D}, {3, 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.program);
        ProgramRun r = run_program(row.program);
        // Registers of a run that ended otherwise would mean nothing. The ASSERT leaves the whole
        // test, so later rows are not tried either.
        ASSERT_EQ(r.end, RunEnd::Stopped);
        EXPECT_EQ(g_psx_cyc_bb_defer, 0) << "every level opened is closed";
        EXPECT_EQ(g_psx_cyc_batch, 0u) << "the outermost return flushed";
        for (const auto& [reg, value] : row.regs) EXPECT_EQ(r.ctx.gpr[reg], value) << "r" << reg;
    }
}

TEST(Generated, MemoryResultsMatchTheConsole) {
    ProgramRun r = run_program("memory");
    ASSERT_EQ(r.end, RunEnd::Stopped);
    // Bytes in guest order, low byte first: the last four, D4 C3 B2 A1, are the word 0xA1B2C3D4
    // that the table above expects in r3.
    const uint8_t expected[32] = {0xD4, 0xD4, 0xD4, 0xD4, 0xD4, 0xC3, 0xD4, 0xC3, 0xD4, 0xC3, 0xB2,
                                  0xA1, 0xB2, 0xA1, 0x00, 0x00, 0x00, 0x00, 0xD4, 0xC3, 0xA1, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xD4, 0xD4, 0xC3, 0xB2, 0xA1};
    const uint32_t out = elf_symbol("memory", "out");
    ASSERT_NE(out, 0u);
    // The mask keeps the low 21 bits, the offset within 2 MB of RAM, whatever segment the symbol's
    // address uses.
    EXPECT_EQ(std::memcmp(ram() + (out & 0x1FFFFF), expected, sizeof expected), 0);

    ProgramRun c = run_program("checksum");
    ASSERT_EQ(c.end, RunEnd::Stopped);
    EXPECT_EQ(ram_word(elf_symbol("checksum", "g_checksum")), reference_checksum());

    ProgramRun d = run_program("data_bss");
    ASSERT_EQ(d.end, RunEnd::Stopped);
    EXPECT_STREQ(reinterpret_cast<const char*>(ram() + (elf_symbol("data_bss", "copy") & 0x1FFFFF)),
                 "kestravin");
}

TEST(Generated, MultiplyAndDivideEdgeValues) {
    ProgramRun r = run_program("muldiv");
    ASSERT_EQ(r.end, RunEnd::Stopped);
    const uint32_t ops[][2] = {{7, 3}, {0xFFFFFFF9, 3}, {0x80000000, 0xFFFFFFFF}, {5, 0}, {0xFFFFFFFB, 0},
                               {0, 0}, {0xFFFFFFFF, 0xFFFFFFFF}, {0x12345678, 0x9ABCDEF0}};
    // lo, hi of DIV and DIVU by the console's rules (a zero divisor and INT_MIN / -1 included).
    const uint32_t div[][4] = {{2, 1, 2, 1},
                               {0xFFFFFFFE, 0xFFFFFFFF, 0x55555553, 0},
                               {0x80000000, 0, 0, 0x80000000},
                               {0xFFFFFFFF, 5, 0xFFFFFFFF, 5},
                               {1, 0xFFFFFFFB, 0xFFFFFFFF, 0xFFFFFFFB},
                               {0xFFFFFFFF, 0, 0xFFFFFFFF, 0},
                               {1, 0, 1, 0},
                               {0, 0x12345678, 0, 0x12345678}};
    const uint32_t results = elf_symbol("muldiv", "results");
    for (size_t k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        // Each operand pair fills 32 bytes, eight words: lo and hi of the signed product, of the
        // unsigned product, of DIV and of DIVU.
        const uint32_t at = results + static_cast<uint32_t>(k) * 32;
        // Going through int32_t first makes the widening sign-extend. 0xFFFFFFF9 times 3 is then
        // -21, with a high word of 0xFFFFFFFF, where the unsigned product has 2.
        const int64_t sp = static_cast<int64_t>(static_cast<int32_t>(ops[k][0])) * static_cast<int32_t>(ops[k][1]);
        const uint64_t up = static_cast<uint64_t>(ops[k][0]) * ops[k][1];
        EXPECT_EQ(ram_word(at + 0), static_cast<uint32_t>(sp));
        EXPECT_EQ(ram_word(at + 4), static_cast<uint32_t>(static_cast<uint64_t>(sp) >> 32));
        EXPECT_EQ(ram_word(at + 8), static_cast<uint32_t>(up));
        EXPECT_EQ(ram_word(at + 12), static_cast<uint32_t>(up >> 32));
        EXPECT_EQ(ram_word(at + 16), div[k][0]);
        EXPECT_EQ(ram_word(at + 20), div[k][1]);
        EXPECT_EQ(ram_word(at + 24), div[k][2]);
        EXPECT_EQ(ram_word(at + 28), div[k][3]);
    }
}

TEST(Generated, DeepRecursionKeepsTheNativeStackFlat) {
    ProgramRun r = run_program("calls");
    ASSERT_EQ(r.end, RunEnd::Stopped);
    // Shows that the recursion really went that deep; without it a flat stack would prove nothing.
    ASSERT_EQ(r.ctx.gpr[16], 10000u);
    // 10,000 guest calls and returns, each a hand-over through the dispatcher: the native stack
    // at the interrupt checks never grows with the guest's depth.
    EXPECT_GT(r.log.size(), 20000u);
    // Over 10,000 levels, 4096 bytes is less than half a byte per level, so even the smallest
    // native frame kept for each guest call would exceed it.
    EXPECT_LT(g_fake.stack_high - g_fake.stack_low, 4096u);
}

TEST(Generated, ReturnReentersTheCallerAtItsResumeRow) {
    ProgramRun r = run_program("calls");
    ASSERT_EQ(r.end, RunEnd::Stopped);
    const uint32_t start = elf_symbol("calls", "_start"), countdown = elf_symbol("calls", "countdown");
    // Rebuilds the JAL word from its target: the opcode in the top six bits, the target's word
    // index below. A target of 0x80010040 would give 0x0C004010.
    const uint32_t jal = first_word_address("calls", start, 0x0C000000u | ((countdown >> 2) & 0x03FFFFFFu));
    // The return point skips the JAL and its delay slot, four bytes each.
    const uint32_t return_point = jal + 8;
    const GameDispatchEntry* entry_row = lookup(start);
    ASSERT_NE(entry_row, nullptr);
    size_t seen = 0;
    for (size_t k = 1; k < r.log.size(); ++k) {
        if (r.log[k].pc != return_point) continue;
        ++seen;
        EXPECT_EQ(r.log[k].row->resume_pc, return_point);
        // The return point has a row of its own but shares the native function of _start: the
        // caller is entered again partway through, at resume_pc.
        EXPECT_EQ(r.log[k].row->fn, entry_row->fn);
        // The callee set the mark at its entry; resuming the caller leaves it alone.
        EXPECT_EQ(r.log[k - 1].pc, countdown);
        EXPECT_EQ(r.log[k].last_fn_entry_after, countdown);
    }
    // Without this count the test would pass even if the return point never appeared in the log.
    EXPECT_EQ(seen, 1u);
}

TEST(Generated, FallThroughCallsTheNextFunctionWhileItsCodeIsIntact) {
    load_program(find_translated("calls"));
    const uint32_t first = elf_symbol("calls", "first_half"), second = elf_symbol("calls", "second_half");
    const GameDispatchEntry* row = lookup(first);
    ASSERT_NE(row, nullptr);
    CPUState ctx;
    init_context(&ctx, kReturnAddress);
    // The function is called directly, not through run, so no dispatcher can carry control onward:
    // if second_half runs, first_half called it.
    row->fn(&ctx);
    EXPECT_EQ(ctx.pc, kReturnAddress) << "second_half ran natively and returned";
    EXPECT_EQ(ctx.gpr[19], 8u);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);

    // One byte of second_half changed through the bus: no native call, no interrupt check, pc =
    // its address.
    psx_write_byte(second + 1, static_cast<uint8_t>(ram()[(second & 0x1FFFFF) + 1] ^ 0x40));
    init_context(&ctx, kReturnAddress);
    // second_half leaves 8 in r19, as checked above, so this marker survives only if it does not
    // run.
    ctx.gpr[19] = 0xDEAD;
    const size_t checks = g_fake.checks.size();
    row->fn(&ctx);
    EXPECT_EQ(ctx.pc, second);
    EXPECT_EQ(ctx.gpr[19], 0xDEADu);
    EXPECT_EQ(ctx.gpr[18], 7u) << "first_half itself ran";
    EXPECT_EQ(g_fake.checks.size(), checks);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
    EXPECT_EQ(psx_dispatch_game_compiled(&ctx, second), 0) << "nor may the dispatcher run it";
}

TEST(Generated, PreciseSliceThatInterpretedReturnsAtOnce) {
    load_program(find_translated("alu"));
    g_psx_precise_slice = 1;
    // The slice claims to have interpreted the block and names the next pc. The translated
    // function must then return without fetching or charging cycles, leaving that pc in ctx.
    g_fake.slice_answer = 1;
    g_fake.slice_next_pc = 0x80012345u;
    CPUState ctx;
    init_context(&ctx, kReturnAddress);
    const uint32_t entry = exe_entry("alu");
    const uint64_t before = psx_get_cycle_count();
    lookup(entry)->fn(&ctx);
    EXPECT_EQ(g_fake.slice_pcs, std::vector<uint32_t>{entry});
    EXPECT_TRUE(g_fake.fetches.empty());
    EXPECT_EQ(psx_get_cycle_count(), before) << "no step of its own";
    EXPECT_EQ(ctx.pc, 0x80012345u);
    // Had the translated code run on, r10 would hold 0x12345675, as in the results table.
    EXPECT_EQ(ctx.gpr[10], 0u);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);

    // Slicing on but the slice declines: every block asks, and the program runs natively.
    load_program(find_translated("data_bss"));
    g_psx_precise_slice = 1;
    init_context(&ctx, kReturnAddress);
    ASSERT_EQ(run(&ctx, exe_entry("data_bss"), kReturnAddress), RunEnd::Stopped);
    EXPECT_EQ(ctx.gpr[2], 0x10Eu);
    EXPECT_GT(g_fake.slice_pcs.size(), 10u);
}

TEST(Generated, TrapsHandTheirAddressToTheRuntime) {
    ProgramRun t = run_program("traps");
    ASSERT_EQ(t.end, RunEnd::Trap);
    const uint32_t sub = first_word_address("traps", exe_entry("traps"), 0x01CB7822u);  // sub t7, t6, t3
    EXPECT_EQ(g_fake.overflows, std::vector<uint32_t>{sub});
    // The pc stays on the trapping instruction itself, not the one after it.
    EXPECT_EQ(t.ctx.pc, sub);
    EXPECT_EQ(t.ctx.gpr[9], 0x7FFFFFFFu);
    EXPECT_EQ(t.ctx.gpr[12], 0u);
    EXPECT_EQ(t.ctx.gpr[13], 2u);
    EXPECT_EQ(t.ctx.gpr[15], 0u) << "the destination of a trapping add is not written";
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);

    ProgramRun b = run_program("break");
    ASSERT_EQ(b.end, RunEnd::Trap);
    const uint32_t at = first_word_address("break", exe_entry("break"), 0x0007000Du);
    ASSERT_EQ(g_fake.breaks.size(), 1u);
    // The code field is the word without its low six bits: 0x0007000D >> 6 = 0x1C00.
    EXPECT_EQ(g_fake.breaks[0].first, 0x1C00u);
    EXPECT_EQ(g_fake.breaks[0].second, at);
    EXPECT_EQ(b.ctx.gpr[2], 0u) << "nothing after BREAK ran";

    ProgramRun c = run_program("cop0");
    ASSERT_EQ(c.end, RunEnd::Stopped);
    // Both system calls arrive in order with their a0 values, and the run still ends as Stopped,
    // so unlike the traps above they let the program continue.
    EXPECT_EQ(g_fake.syscall_a0, (std::vector<uint32_t>{1, 2}));
}
