// Each test program runs twice through the game-text route: once interpreted from RAM, once as
// the generated code translated from it. Registers, RAM, system calls, traps and guest cycles must
// agree: the interpreter charges what generated code charges, instruction cache included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "runtime/core/exceptions.h"
#include "tests/interp/differential/program_run.h"
#include "tests/interp/differential/programs.h"

namespace {

// The programs that end at a BREAK or an overflow trap; every other one returns.
const std::set<std::string> kEndInATrap = {"break", "traps", "slot_break", "slot_overflow"};

class Differential : public testing::TestWithParam<TranslatedProgram> {};

TEST_P(Differential, InterpreterAndGeneratedCodeAgree)
{
    const TranslatedProgram& p = GetParam();
    const Outcome interpreted = run_program(p, false);
    const Outcome native = run_program(p, true);
    const RunEnding ending = kEndInATrap.count(p.name) ? RunEnding::Trapped : RunEnding::Returned;
    // A self-checking program ends at BREAK n when its check n fails.
    ASSERT_EQ(interpreted.ending, ending) << "interpreted run ended at BREAK " << (interpreted.trap.code >> 10);
    ASSERT_EQ(native.ending, ending) << "generated run ended at BREAK " << (native.trap.code >> 10);
    EXPECT_EQ(interpreted.trap.kind, native.trap.kind);
    EXPECT_EQ(interpreted.trap.pc, native.trap.pc);
    EXPECT_EQ(interpreted.trap.code, native.trap.code);
    EXPECT_EQ(interpreted.trap.bd, native.trap.bd);

    for (uint32_t r = 0; r < 32; ++r) {
        EXPECT_EQ(interpreted.ctx.gpr[r], native.ctx.gpr[r]) << "r" << r;
    }
    EXPECT_EQ(interpreted.ctx.hi, native.ctx.hi);
    EXPECT_EQ(interpreted.ctx.lo, native.ctx.lo);
    EXPECT_EQ(std::memcmp(interpreted.ctx.cop0, native.ctx.cop0, sizeof(native.ctx.cop0)), 0);
    for (uint32_t r = 0; r < 32; ++r) {
        EXPECT_EQ(interpreted.ctx.gte_data[r], native.ctx.gte_data[r]) << "GTE data " << r;
        EXPECT_EQ(interpreted.ctx.gte_ctrl[r], native.ctx.gte_ctrl[r]) << "GTE control " << r;
    }
    const auto diff = std::mismatch(interpreted.ram.begin(), interpreted.ram.end(), native.ram.begin());
    EXPECT_TRUE(diff.first == interpreted.ram.end())
        << "RAM differs first at 0x" << std::hex << (diff.first - interpreted.ram.begin());
    EXPECT_EQ(interpreted.syscalls, native.syscalls);
    EXPECT_EQ(interpreted.cycles, native.cycles);

    EXPECT_GT(interpreted.interpreted, 0u);
    // Generated code runs everything, except code the program rewrote while running.
    const bool rewrites_its_code = std::string(p.name) == "selfmod" || std::string(p.name) == "caller_patch";
    EXPECT_EQ(native.interpreted > 0, rewrites_its_code);
}

INSTANTIATE_TEST_SUITE_P(Programs, Differential, testing::ValuesIn(kTranslatedPrograms),
                         [](const testing::TestParamInfo<TranslatedProgram>& info) { return std::string(info.param.name); });

uint32_t first_word_at_or_after(const Outcome& o, uint32_t from, uint32_t word)
{
    for (uint32_t a = from & 0x1FFFFC; a < (from & 0x1FFFFC) + 0x1000; a += 4) {
        uint32_t w;
        std::memcpy(&w, o.ram.data() + a, 4);
        if (w == word) {
            return a | (from & 0xFFE00000u);
        }
    }
    ADD_FAILURE() << "word " << std::hex << word << " not found";
    return 0;
}

// A system call, BREAK or overflow reports the instruction that raised it, or, in a branch delay
// slot, the branch, with CAUSE.BD set; a delivered system call's vector wins over its branch's
// target.
TEST(Differential, TrapsReportTheirBranchFromADelaySlot)
{
    struct Case {
        const char* program;
        TrapKind kind;
        const char* branch;  // the branch symbol; null: not in a delay slot
        uint32_t word;       // without a branch: the trapping word, found from the entry
        uint32_t code;
    };
    const Case cases[] = {
        {"traps", TrapKind::Overflow, nullptr, 0x01CB7822u, 0},  // sub t7, t6, t3
        {"break", TrapKind::Break, nullptr, 0x0007000Du, 0x1C00},
        {"slot_overflow", TrapKind::Overflow, "slot_overflow_branch", 0, 0},
        {"slot_break", TrapKind::Break, "slot_break_branch", 0, 0x2400},  // break 9: 9 << 10
        {"slot_syscall", TrapKind::Syscall, "slot_syscall_branch", 0, 0},
    };
    for (const Case& c : cases) {
        for (const bool compiled : {false, true}) {
            SCOPED_TRACE(std::string(c.program) + (compiled ? " compiled" : " interpreted"));
            const Outcome o = run_program(program_named(c.program), compiled);
            const uint32_t at = c.branch != nullptr ? program_symbol(c.program, c.branch)
                                                    : first_word_at_or_after(o, exe_entry(c.program), c.word);
            EXPECT_EQ(o.trap.kind, c.kind);
            EXPECT_EQ(o.trap.pc, at);
            EXPECT_EQ(o.trap.bd, c.branch != nullptr);
            EXPECT_EQ(o.trap.code, c.code);
        }
    }

    // The delivered system call: EPC and CAUSE as delivered, and nothing of the branch target ran;
    // the first system call, served on the spot, let its branch go on.
    for (const bool compiled : {false, true}) {
        const Outcome o = run_program(program_named("slot_syscall"), compiled);
        ASSERT_EQ(o.ending, RunEnding::Returned) << "ended at the vector";
        EXPECT_EQ(o.syscalls, (std::vector<uint32_t>{1, 0x10}));
        EXPECT_EQ(o.ctx.cop0[PSX_COP0_EPC], program_symbol("slot_syscall", "slot_syscall_branch"));
        EXPECT_EQ(o.ctx.cop0[PSX_COP0_CAUSE], PSX_CAUSE_BD | 0x20u);
        EXPECT_EQ(o.ctx.gpr[17], 0x11u);
        EXPECT_EQ(o.ctx.gpr[18], 0u);
        EXPECT_EQ(o.ctx.gpr[2], 0u) << "the branch target did not run";
    }

    // The overflowing call in the delay slot: the link is written, the destination is not.
    const Outcome call = run_program(program_named("slot_overflow"), false);
    EXPECT_EQ(call.ctx.gpr[31], program_symbol("slot_overflow", "slot_overflow_branch") + 8);
    EXPECT_EQ(call.ctx.gpr[9], 0u);
}

}  // namespace
