#include "tests/interp/differential/program_run.h"

#include <gtest/gtest.h>

#include <cstring>

#include "interp/dirty_ram_interp.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/psx_runtime.h"
#include "tests/interp/differential/programs.h"
#include "tests/runtime/recompiled/hand_bios.h"
#include "tests/support/elf_symbols.h"

namespace {

constexpr uint32_t kStackTop = 0x801FFFF0u;
constexpr uint32_t kMaxDispatches = 1000000;

std::vector<uint8_t> s_image;

}  // namespace

Outcome run_program(const TranslatedProgram& p, bool compiled, RunOptions options)
{
    hand_bios::boot_bus();
    psx_game_tables_install(nullptr);
    dirty_ram_interp_reset_for_test();
    psx_icache_reset();
    if (!options.icache) {
        g_psx_icache_active = 0;  // as PSX_ICACHE=0 leaves it
    }
    g_syscall_a0.clear();
    g_syscall_vector = kRunSentinel;
    g_trap = TrapReport{};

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

    // Static: a trap lands here by a long jump, after the loop changed it.
    static Outcome out;
    out = Outcome{};
    psx_cpu_state_init(&out.ctx);
    out.ctx.pc = 0;
    out.ctx.gpr[29] = kStackTop;
    out.ctx.gpr[31] = kRunSentinel;
    const uint64_t start = psx_get_cycle_count();
    if (setjmp(g_trap_landing) == 0) {
        uint32_t pc = options.entry != 0 ? options.entry : exe_entry(p.name);
        for (uint32_t i = 0; i < kMaxDispatches && pc != 0; ++i) {
            out.ctx.pc = 0;
            if (dirty_ram_dispatch(&out.ctx, pc, 0) == 0) {
                break;
            }
            pc = out.ctx.pc;
            if (pc == kRunSentinel) {
                out.ending = RunEnding::Returned;
                break;
            }
        }
    } else {
        out.ending = RunEnding::Trapped;
        // The skipped frames would have closed their nesting and handed their cycles over.
        psx_cyc_batch_flush();
        g_psx_cyc_bb_defer = 0;
        interp_reset_transient_state(nullptr);
    }
    out.trap = g_trap;
    out.cycles = psx_get_cycle_count() - start;
    out.ram.assign(memory_get_ram_ptr(), memory_get_ram_ptr() + PSX_RAM_BYTES);
    out.syscalls = g_syscall_a0;
    out.interpreted = g_dirty_ram_insns_run;
    return out;
}

const TranslatedProgram& program_named(const std::string& name)
{
    for (const TranslatedProgram& p : kTranslatedPrograms) {
        if (name == p.name) {
            return p;
        }
    }
    ADD_FAILURE() << "no translated program " << name;
    return kTranslatedPrograms.front();
}

uint32_t program_symbol(const std::string& program, const std::string& symbol)
{
    const uint32_t value = elf_file_symbol(std::string(KESTRAVIN_BINARY_DIR) + "/mips/" + program + ".elf", symbol);
    EXPECT_NE(value, 0u) << program << ": no symbol " << symbol;
    return value;
}
