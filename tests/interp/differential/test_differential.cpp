// Each test program runs twice through the game-text route: once interpreted from RAM, once as
// the generated code translated from it. Registers, RAM, system calls and guest cycles must agree:
// the interpreter charges what generated code charges, instruction cache included.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "interp/dirty_ram_interp.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/psx_runtime.h"
#include "tests/interp/differential/programs.h"
#include "tests/runtime/recompiled/hand_bios.h"

extern std::vector<uint32_t> g_syscall_a0;
extern std::jmp_buf g_break_landing;
extern uint32_t g_break_code;
extern uint32_t g_break_pc;

namespace {

constexpr uint32_t kSentinel = 0x80000F00u;
constexpr uint32_t kStackTop = 0x801FFFF0u;
constexpr uint32_t kMaxDispatches = 1000000;

struct Outcome {
    bool returned = false;
    bool broke = false;  // ended at a BREAK
    uint32_t break_code = 0;
    uint32_t break_pc = 0;
    CPUState ctx{};
    std::vector<uint8_t> ram;
    uint64_t cycles = 0;
    std::vector<uint32_t> syscalls;
    uint64_t interpreted = 0;
};

std::vector<uint8_t> s_image;

Outcome run(const TranslatedProgram& p, bool compiled)
{
    hand_bios::boot_bus();
    psx_game_tables_install(nullptr);
    dirty_ram_interp_reset_for_test();
    psx_icache_reset();
    g_syscall_a0.clear();

    const uint32_t base = *p.image_base & 0x1FFFFFFFu;
    const uint32_t size = *p.image_size;
    std::memcpy(memory_get_ram_ptr() + (base & 0x1FFFFF), p.image, size);
    if (compiled) {
        s_image.assign(p.image, p.image + size);
        dirty_ram_register_text_image(base, s_image.data(), size);
        psx_game_tables_install(p.tables);
    } else {
        dirty_ram_mark_executable_range(base & 0x1FFFFF, size);
    }

    // Static: a BREAK lands here by a long jump, after the loop changed it.
    static Outcome out;
    out = Outcome{};
    psx_cpu_state_init(&out.ctx);
    out.ctx.pc = 0;
    out.ctx.gpr[29] = kStackTop;
    out.ctx.gpr[31] = kSentinel;
    const uint64_t start = psx_get_cycle_count();
    if (setjmp(g_break_landing) == 0) {
        uint32_t pc = exe_entry(p.name);
        for (uint32_t i = 0; i < kMaxDispatches && pc != 0; ++i) {
            out.ctx.pc = 0;
            if (dirty_ram_dispatch(&out.ctx, pc, 0) == 0) {
                break;
            }
            pc = out.ctx.pc;
            if (pc == kSentinel) {
                out.returned = true;
                break;
            }
        }
    } else {
        out.broke = true;
        out.break_code = g_break_code;
        out.break_pc = g_break_pc;
        // The skipped frames would have closed their nesting and handed their cycles over.
        psx_cyc_batch_flush();
        g_psx_cyc_bb_defer = 0;
        interp_reset_transient_state(nullptr);
    }
    out.cycles = psx_get_cycle_count() - start;
    out.ram.assign(memory_get_ram_ptr(), memory_get_ram_ptr() + PSX_RAM_BYTES);
    out.syscalls = g_syscall_a0;
    out.interpreted = g_dirty_ram_insns_run;
    return out;
}

class Differential : public testing::TestWithParam<TranslatedProgram> {};

TEST_P(Differential, InterpreterAndGeneratedCodeAgree)
{
    const TranslatedProgram& p = GetParam();
    const Outcome interpreted = run(p, false);
    const Outcome native = run(p, true);
    const bool breaks = std::string(p.name) == "break";
    // A self-checking program ends at BREAK n when its check n fails.
    ASSERT_TRUE(interpreted.returned != breaks && interpreted.broke == breaks)
        << "interpreted run ended at BREAK " << (interpreted.break_code >> 10);
    ASSERT_TRUE(native.returned != breaks && native.broke == breaks)
        << "generated run ended at BREAK " << (native.break_code >> 10);
    EXPECT_EQ(interpreted.break_code, native.break_code);
    EXPECT_EQ(interpreted.break_pc, native.break_pc);
    if (breaks) {
        EXPECT_EQ(native.break_code, 0x1C00u) << "BREAK 7 is the word 0x0007000D";
    }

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
    const bool rewrites_its_code = std::string(p.name) == "selfmod";
    EXPECT_EQ(native.interpreted > 0, rewrites_its_code);
}

INSTANTIATE_TEST_SUITE_P(Programs, Differential, testing::ValuesIn(kTranslatedPrograms),
                         [](const testing::TestParamInfo<TranslatedProgram>& info) { return std::string(info.param.name); });

}  // namespace
