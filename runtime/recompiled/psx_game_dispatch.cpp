#include "runtime/recompiled/psx_game_dispatch.h"

#include "runtime/core/cpu_state.h"
#include "runtime/core/text_guard.h"
#include "runtime/core/memory.h"
#include "runtime/recompiled/recompiled_neighbours.h"

namespace {


const PsxGameTables* s_tables = nullptr;

const GameDispatchEntry* find_row(uint32_t pc)
{
    const PsxGameTables* t = s_tables;
    if (t == nullptr) {
        return nullptr;
    }
    const uint32_t key = pc & PSX_PHYS_MASK;
    uint32_t lo = 0;
    uint32_t hi = t->dispatch_count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const uint32_t at = t->dispatch[mid].pc & PSX_PHYS_MASK;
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

// The row's code ranges as the text guard takes them; null when the row has none (or names ranges
// the table does not hold).
const uint32_t* row_ranges(const GameDispatchEntry* row)
{
    const PsxGameTables* t = s_tables;
    if (row == nullptr || row->range_count == 0 || row->first_range > t->code_range_count ||
        row->range_count > t->code_range_count - row->first_range) {
        return nullptr;
    }
    return &t->code_ranges[row->first_range].start;
}

}  // namespace

void psx_game_tables_install(const PsxGameTables* tables)
{
    s_tables = tables;
}

const PsxGameTables* psx_game_tables()
{
    return s_tables;
}

int psx_game_address_in_text(uint32_t pc)
{
    const PsxGameTables* t = s_tables;
    return t != nullptr && (pc & PSX_PHYS_MASK) - t->text_lo < t->text_size ? 1 : 0;
}

int psx_game_text_native_ok(uint32_t pc)
{
    const GameDispatchEntry* row = find_row(pc);
    const uint32_t* ranges = row_ranges(row);
    return ranges != nullptr && dirty_ram_text_native_ok_ranges_from(ranges, row->range_count, pc) ? 1 : 0;
}

int psx_game_text_native_ok_full(uint32_t pc)
{
    const GameDispatchEntry* row = find_row(pc);
    const uint32_t* ranges = row_ranges(row);
    return ranges != nullptr && dirty_ram_text_native_ok_ranges(ranges, row->range_count) ? 1 : 0;
}

int psx_game_is_function_entry(uint32_t pc)
{
    return find_row(pc) != nullptr ? 1 : 0;
}

int psx_dispatch_game_compiled(CPUState* ctx, uint32_t pc)
{
    const GameDispatchEntry* row = find_row(pc);
    const uint32_t* ranges = row_ranges(row);
    if (ranges == nullptr || !dirty_ram_text_native_ok_ranges_from(ranges, row->range_count, pc)) {
        return 0;
    }
    psx_check_interrupts_dispatch_entry(ctx, pc);
    // 0 enters the function at its entry; a resume PC makes its resume switch continue there.
    ctx->pc = row->resume_pc;
    if (psx_vsync_query_hle_try(ctx, pc) == 0) {
        row->fn(ctx);
    }
    return 1;
}
