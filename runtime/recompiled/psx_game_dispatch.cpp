#include "runtime/recompiled/psx_game_dispatch.h"

#include <cstring>

#include "runtime/core/cpu_state.h"
#include "runtime/core/text_guard.h"
#include "runtime/core/memory.h"
#include "runtime/recompiled/recompiled_neighbours.h"

namespace {

const PsxGameTables* s_tables = nullptr;

// Which words of the game text have a row, one bit each, and the rows before each 64-bit word of
// bits: a row is then found without a search (the interpreter asks for every instruction it runs).
// Used only while every row lies word-aligned in the text window; otherwise rows are searched.
// Plain arrays: the game unit installs its tables from a static constructor.
constexpr uint32_t ROW_BIT_WORDS = PSX_RAM_BYTES / 4 / 64;
uint64_t s_row_bits[ROW_BIT_WORDS];
uint32_t s_rows_before[ROW_BIT_WORDS];
bool s_row_index = false;

const GameDispatchEntry* search_row(const PsxGameTables* t, uint32_t key)
{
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

void build_row_index(const PsxGameTables* t)
{
    s_row_index = false;
    if (t == nullptr || t->text_size == 0 || t->text_size > PSX_RAM_BYTES) {
        return;
    }
    const uint32_t words = (t->text_size / 4 + 63) / 64;
    std::memset(s_row_bits, 0, words * sizeof(uint64_t));
    uint32_t prev = 0;
    for (uint32_t i = 0; i < t->dispatch_count; ++i) {
        const uint32_t off = (t->dispatch[i].pc & PSX_PHYS_MASK) - t->text_lo;
        if (off >= t->text_size || (off & 3) != 0 || (i > 0 && off <= prev)) {
            return;
        }
        prev = off;
        s_row_bits[off >> 8] |= uint64_t{1} << ((off >> 2) & 63);
    }
    uint32_t n = 0;
    for (uint32_t w = 0; w < words; ++w) {
        s_rows_before[w] = n;
        n += uint32_t(__builtin_popcountll(s_row_bits[w]));
    }
    s_row_index = true;
}

const GameDispatchEntry* find_row(uint32_t pc)
{
    const PsxGameTables* t = s_tables;
    if (t == nullptr) {
        return nullptr;
    }
    const uint32_t key = pc & PSX_PHYS_MASK;
    if (!s_row_index) {
        return search_row(t, key);
    }
    const uint32_t off = key - t->text_lo;
    if (off >= t->text_size || (off & 3) != 0) {
        return nullptr;
    }
    const uint64_t bits = s_row_bits[off >> 8];
    const uint64_t bit = uint64_t{1} << ((off >> 2) & 63);
    if ((bits & bit) == 0) {
        return nullptr;
    }
    return &t->dispatch[s_rows_before[off >> 8] + uint32_t(__builtin_popcountll(bits & (bit - 1)))];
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
    build_row_index(tables);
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
