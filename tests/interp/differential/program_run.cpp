/*
 * Runs one translated program from a freshly reset machine and returns a snapshot of registers,
 * RAM, cycles and traps. The same image can be interpreted, run as compiled game code, or run as
 * native overlay functions; the set-up before the dispatch loop decides which. The loop follows
 * ctx.pc from one dispatch to the next until the sentinel, a refused dispatch or a long jump from
 * a trap ends it. Runtime state is global, so runs must follow one another and each resets what
 * the last one left.
 */
#include "tests/interp/differential/program_run.h"

#include <gtest/gtest.h>

#include <cstring>

#include "cdrom/crc32.h"

#include "interp/dirty_ram_interp.h"
#include "overlay/overlay_candidates.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/psx_runtime.h"
#include "tests/interp/differential/programs.h"
#include "tests/runtime/recompiled/hand_bios.h"
#include "tests/support/elf_symbols.h"
#include "tests/support/temp_files.h"

namespace {

constexpr uint32_t kStackTop = 0x801FFFF0u;
// Bounds a program that never reaches the sentinel; its outcome keeps the default ending, Stuck.
constexpr uint32_t kMaxDispatches = 1000000;

// Kept at file scope so that the pointer given to dirty_ram_register_text_image outlives the run,
// until the next compiled run refills the buffer.
std::vector<uint8_t> s_image;

// Every function entry of the program as a native overlay function, its code ranges as the
// manifest's; the checksums are what RAM holds now.
void register_overlay_functions(const PsxGameTables& t)
{
    for (uint32_t i = 0; i < t.dispatch_count; ++i) {
        const GameDispatchEntry& row = t.dispatch[i];
        // Rows with a resume address are not function entries.
        if (row.resume_pc != 0) {
            continue;
        }
        OverlayManifestEntry r{};
        r.entry = row.pc;
        r.has_function_line = 1;
        // One CRC runs on through all ranges in order and is inverted once at the end. It reads
        // RAM, so the image must have been copied there first.
        uint32_t crc = 0xFFFFFFFFu;
        for (uint32_t k = 0; k < row.range_count && k < OVERLAY_MANIFEST_MAX_RANGES; ++k) {
            const GameCodeRange& range = t.code_ranges[row.first_range + k];
            r.range_start[k] = range.start;
            r.range_length[k] = range.length;
            crc = crc32_update(crc, memory_get_ram_ptr() + (range.start & 0x1FFFFF), range.length);
            ++r.range_count;
        }
        r.checksum = ~crc;
        EXPECT_GE(overlay_candidate_register(-1, OVERLAY_TIER_GCC, r.entry, row.fn, &r), 0);
    }
}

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
    // A delivered system call continues at the sentinel, so it ends the run as Returned.
    g_syscall_vector = kRunSentinel;
    g_trap = TrapReport{};

    // Drops the segment bits: 0x80010000 becomes 0x00010000.
    const uint32_t base = *p.image_base & 0x1FFFFFFFu;
    const uint32_t size = *p.image_size;
    std::memcpy(memory_get_ram_ptr() + (base & 0x1FFFFF), p.image, size);
    overlay_loader_reset_for_test();
    if (compiled) {
        s_image.assign(p.image, p.image + size);
        dirty_ram_register_text_image(base, s_image.data(), size);
        psx_game_tables_install(p.tables);
    } else {
        dirty_ram_mark_executable_range(base & 0x1FFFFF, size);
        if (options.as_overlay) {
            static const test_support::TempDir s_cache;  // an empty cache: every function is registered here
            EXPECT_TRUE(overlay_loader_init(s_cache.path().c_str(), "DIFF", 0)) << overlay_loader_last_msg();
            register_overlay_functions(*p.tables);
        }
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
            // Cleared before each dispatch, so a dispatch that sets no next address ends the loop
            // instead of repeating an old one.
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
    // Read after the flush in the trap path, so batched cycles are counted there too.
    out.cycles = psx_get_cycle_count() - start;
    out.ram.assign(memory_get_ram_ptr(), memory_get_ram_ptr() + PSX_RAM_BYTES);
    out.syscalls = g_syscall_a0;
    out.interpreted = g_dirty_ram_insns_run;
    // Taken before the loader is reset below.
    out.overlay_native = overlay_dispatch_counters().native_calls_total;
    overlay_loader_reset_for_test();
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
    // A reference must be returned even after the failure, so the list must not be empty.
    return kTranslatedPrograms.front();
}

uint32_t program_symbol(const std::string& program, const std::string& symbol)
{
    const uint32_t value = elf_file_symbol(std::string(KESTRAVIN_BINARY_DIR) + "/mips/" + program + ".elf", symbol);
    EXPECT_NE(value, 0u) << program << ": no symbol " << symbol;
    return value;
}
