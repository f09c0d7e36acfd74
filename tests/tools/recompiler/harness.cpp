/*
 * Loads a translated program into guest RAM and drives it one hand-over at a time. load_program
 * comes first, since it clears g_fake and installs the tables that lookup and run depend on;
 * init_context and run follow. Each dispatch leaves the next address in ctx->pc for the loop in
 * run, while breaks and chosen interrupt checks come back to run by long jump.
 */
#include "tests/tools/recompiler/harness.h"

#include <csetjmp>
#include <cstring>
#include <filesystem>

#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/psx_cps.h"
#include "tests/support/elf_symbols.h"

namespace {

// The guard borrows the image for the whole run and may write into it.
std::vector<uint8_t> s_guard_image;

}  // namespace

void load_program(const TranslatedProgram* program)
{
    fake_reset();
    memory_init(KESTRAVIN_BIOS_IMAGE);
    // Drops the segment bits: an image based at 0x80010000 is copied to RAM offset 0x10000.
    const uint32_t phys = *program->image_base & 0x1FFFFFFFu;
    std::memcpy(memory_get_ram_ptr() + phys, program->image, *program->image_size);
    s_guard_image.assign(program->image, program->image + *program->image_size);
    g_text_image_lo = phys;
    dirty_ram_register_text_image(phys, s_guard_image.data(), *program->image_size);
    psx_game_tables_install(program->tables);
}

void init_context(CPUState* ctx, uint32_t return_to)
{
    psx_cpu_state_init(ctx);
    ctx->pc = 0;
    ctx->gpr[29] = 0x801FFFF0u;
    ctx->gpr[31] = return_to;
    memory_set_sr_ptr(&ctx->cop0[PSX_COP0_SR]);
}

const GameDispatchEntry* lookup(uint32_t pc)
{
    const PsxGameTables* t = psx_game_tables();
    uint32_t lo = 0, hi = t->dispatch_count;
    // Both sides are compared as physical addresses, so 0x80010000 and 0x00010000 find the same
    // row; the search needs rows ascending in that form.
    const uint32_t key = pc & 0x1FFFFFFFu;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const uint32_t at = t->dispatch[mid].pc & 0x1FFFFFFFu;
        if (key < at) {
            hi = mid;
        } else if (key > at) {
            lo = mid + 1;
        } else {
            return &t->dispatch[mid];
        }
    }
    return nullptr;
}

uint32_t ram_word(uint32_t addr) { return psx_read_word(addr); }
uint8_t* ram() { return memory_get_ram_ptr(); }

RunEnd run(CPUState* ctx, uint32_t start, uint32_t stop, std::vector<Dispatch>* log, uint64_t limit)
{
    std::jmp_buf escape;
    // The buffer lives in this frame, so the other exits clear g_fake.escape before returning; on
    // this path escape() has already done so.
    if (setjmp(escape) != 0) {
        fake_land();
        return RunEnd::Trap;
    }
    g_fake.escape = &escape;
    ctx->pc = start;
    for (uint64_t n = 0; n < limit; ++n) {
        // An overflow is only recorded, without a jump, so it has to be looked for before the next
        // hand-over.
        if (!g_fake.overflows.empty()) break;
        if (ctx->pc == stop) {
            g_fake.escape = nullptr;
            return RunEnd::Stopped;
        }
        // Saved because the dispatch changes ctx->pc and the log needs the address handed over.
        const uint32_t pc = ctx->pc;
        if (psx_dispatch_game_compiled(ctx, pc) == 0) {
            g_fake.escape = nullptr;
            return RunEnd::NoRow;
        }
        if (log) log->push_back({pc, lookup(pc), g_psx_last_fn_entry});
    }
    g_fake.escape = nullptr;
    return g_fake.overflows.empty() ? RunEnd::Limit : RunEnd::Trap;
}

uint32_t elf_symbol(const std::string& program, const std::string& symbol)
{
    return elf_file_symbol((std::filesystem::path(KESTRAVIN_BINARY_DIR) / "mips" / (program + ".elf")).string(), symbol);
}
