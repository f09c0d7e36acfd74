/*
 * Resets the shared machine, places word tables in RAM and steps the interpreter's dispatch entry
 * until a program ends. A test calls boot first, since it clears the state the rest builds on,
 * then installs game tables if it needs compiled code, loads its words, and passes a fresh context
 * to run. RAM, the clock and g_fakes are global, so a result must be read before the next boot.
 */
#include "tests/interp/interpreter/harness.h"

#include <cstring>

#include "interp/dirty_ram_interp.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/psx_load_timing.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "tests/runtime/recompiled/hand_bios.h"

namespace harness {

Fakes g_fakes;

namespace {
std::vector<uint8_t> s_image;
}

void boot()
{
    hand_bios::boot_bus();
    psx_game_tables_install(nullptr);
    dirty_ram_interp_reset_for_test();
    dirty_ram_diag_reset_for_test();
    g_psx_icache_active = 0;
    g_psx_call_bail = 0;
    g_psx_load_delay = -1;  // decided again from the switch
    g_psx_dispatch_depth = 0;
    i_stat = 0;
    i_mask = 0;
    // Assigning a new Fakes also drops the hooks, so a test sets its hooks after boot.
    g_fakes = Fakes{};
}

void load(uint32_t addr, const std::vector<uint32_t>& words)
{
    // The mask turns a guest address into an offset in 2 MiB of RAM: 0x80030000 becomes 0x30000.
    std::memcpy(memory_get_ram_ptr() + (addr & 0x1FFFFF), words.data(), words.size() * 4);
}

void load_code(uint32_t addr, const std::vector<uint32_t>& words)
{
    load(addr, words);
    dirty_ram_mark_executable_range(addr & 0x1FFFFF, static_cast<uint32_t>(words.size() * 4));
}

uint32_t ram_word(uint32_t addr)
{
    uint32_t w;
    std::memcpy(&w, memory_get_ram_ptr() + (addr & 0x1FFFFC), 4);
    return w;
}

void set_ram_word(uint32_t addr, uint32_t value)
{
    std::memcpy(memory_get_ram_ptr() + (addr & 0x1FFFFC), &value, 4);
}

void install_game(const PsxGameTables* tables)
{
    const uint8_t* ram = memory_get_ram_ptr();
    // The image is a copy of RAM as it stands now, so words loaded afterwards differ from it. It
    // is kept in a static because its pointer is handed to the text guard.
    s_image.assign(ram + tables->text_lo, ram + tables->text_lo + tables->text_size);
    dirty_ram_register_text_image(tables->text_lo, s_image.data(), tables->text_size);
    psx_game_tables_install(tables);
}

CPUState new_context()
{
    CPUState ctx;
    psx_cpu_state_init(&ctx);
    ctx.pc = 0;
    ctx.gpr[29] = kStackTop;
    ctx.gpr[31] = kSentinel;
    return ctx;
}

Ended run(CPUState* ctx, uint32_t entry, uint32_t max_dispatches)
{
    uint32_t pc = entry;
    for (uint32_t i = 0; i < max_dispatches; ++i) {
        // Cleared before each dispatch, so a nonzero PC afterwards is one that this dispatch left.
        ctx->pc = 0;
        if (dirty_ram_dispatch(ctx, pc, 0) == 0) {
            return Ended::NotHandled;
        }
        pc = ctx->pc;
        if (pc == kSentinel) {
            return Ended::Sentinel;
        }
        if (pc == 0) {
            return Ended::NoPc;
        }
    }
    return Ended::Limit;
}

uint64_t cycles()
{
    return psx_get_cycle_count();
}

}  // namespace harness
