// Each test program runs as an overlay: the program in RAM, its generated functions registered as
// native overlay functions over that RAM (calls leave through the dispatcher and come back at the
// caller's resume points, which the loader enters at an interior PC). Registers, RAM and guest
// cycles must be what the interpreter makes of the same program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/interp/differential/program_run.h"
#include "tests/interp/differential/programs.h"

namespace {

class OverlayNative : public testing::TestWithParam<TranslatedProgram> {};

// The programs that return; those ending in a trap leave native frames by a long jump, which the
// harness cannot compare, and one that rewrites its own code is interpreted from there on.
std::vector<TranslatedProgram> returning_programs()
{
    const std::set<std::string> skip = {"break", "traps", "slot_break", "slot_overflow", "selfmod",
                                           "caller_patch"};
    std::vector<TranslatedProgram> out;
    for (const TranslatedProgram& p : kTranslatedPrograms) {
        if (skip.count(p.name) == 0) {
            out.push_back(p);
        }
    }
    return out;
}

}  // namespace

TEST_P(OverlayNative, NativeOverlayAndInterpreterAgree)
{
    const TranslatedProgram& p = GetParam();
    const Outcome interpreted = run_program(p, false);
    RunOptions as_overlay;
    as_overlay.as_overlay = true;
    const Outcome native = run_program(p, false, as_overlay);
    ASSERT_EQ(interpreted.ending, RunEnding::Returned);
    ASSERT_EQ(native.ending, RunEnding::Returned);
    for (uint32_t r = 0; r < 32; ++r) {
        EXPECT_EQ(interpreted.ctx.gpr[r], native.ctx.gpr[r]) << "r" << r;
    }
    EXPECT_EQ(interpreted.ctx.hi, native.ctx.hi);
    EXPECT_EQ(interpreted.ctx.lo, native.ctx.lo);
    EXPECT_EQ(std::memcmp(interpreted.ctx.cop0, native.ctx.cop0, sizeof(native.ctx.cop0)), 0);
    const auto diff = std::mismatch(interpreted.ram.begin(), interpreted.ram.end(), native.ram.begin());
    EXPECT_TRUE(diff.first == interpreted.ram.end())
        << "RAM differs first at 0x" << std::hex << (diff.first - interpreted.ram.begin());
    EXPECT_EQ(interpreted.syscalls, native.syscalls);
    EXPECT_EQ(interpreted.cycles, native.cycles);
    EXPECT_GT(native.overlay_native, 0u);
    EXPECT_EQ(native.interpreted, 0u) << "every instruction ran natively";
}

INSTANTIATE_TEST_SUITE_P(Programs, OverlayNative, testing::ValuesIn(returning_programs()),
                         [](const testing::TestParamInfo<TranslatedProgram>& info) { return std::string(info.param.name); });
