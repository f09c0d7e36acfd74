/*
 * Backs generated code with a flat 2 MB array and the counters of g_stub. Generated functions
 * reach memory through the load routines or through the hooks that stub_init_context puts in the
 * context, and both routes end in ram_read and ram_write. A test calls stub_reset, then
 * stub_init_context, then stub_run, which finds the row for ctx->pc, calls its function and
 * repeats with the pc left behind. Traps are recorded and return normally, so the loop looks for
 * them before each hand-over.
 */
#include "tests/tools/recompiler/harness.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "runtime/recompiled/psx_cps.h"

int32_t g_psx_cyc_bb_defer = 0;
int32_t g_psx_precise_slice = 0;
uint32_t g_debug_last_store_pc = 0;
StubRecord g_stub;

namespace {

constexpr uint32_t kRamMask = 0x1FFFFF;
// Tests bits 23 to 28 only, so the segment does not matter and the low 8 MB of each segment count
// as RAM: 0x801FFFF0 passes, 0x1F801070 does not.
bool is_ram(uint32_t addr) { return (addr & 0x1F800000u) == 0; }

uint32_t ram_read(uint32_t addr, int width) {
    if (!is_ram(addr)) return 0;
    uint32_t v = 0;
    // The address is wrapped to 2 MB and aligned down to the width: a word read at 0x80010006 uses
    // offset 0x10004. Narrow reads fill the low bytes of a zeroed word, which zero-extends them on
    // a little-endian host.
    std::memcpy(&v, g_stub.ram.data() + (addr & kRamMask & ~static_cast<uint32_t>(width - 1)), width);
    return v;
}
void ram_write(uint32_t addr, uint32_t v, int width) {
    // Writes outside RAM are dropped, as reads there give 0.
    if (!is_ram(addr)) return;
    std::memcpy(g_stub.ram.data() + (addr & kRamMask & ~static_cast<uint32_t>(width - 1)), &v, width);
}

uint32_t hook_read_word(uint32_t a) { return ram_read(a, 4); }
void hook_write_word(uint32_t a, uint32_t v) { ram_write(a, v, 4); }
uint16_t hook_read_half(uint32_t a) { return static_cast<uint16_t>(ram_read(a, 2)); }
void hook_write_half(uint32_t a, uint16_t v) { ram_write(a, v, 2); }
uint8_t hook_read_byte(uint32_t a) { return static_cast<uint8_t>(ram_read(a, 1)); }
void hook_write_byte(uint32_t a, uint8_t v) { ram_write(a, v, 1); }

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    // The top byte is widened to unsigned first; shifted as an int, a value of 0x80 or more would
    // reach the sign bit.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

}  // namespace

// ---- the routines generated code calls ----

void psx_cyc_step(CPUState*, uint32_t) { ++g_stub.steps; }
uint32_t psx_cyc_load_word(CPUState*, uint32_t addr, uint32_t, uint32_t) { ++g_stub.loads; return ram_read(addr, 4); }
uint16_t psx_cyc_load_half(CPUState*, uint32_t addr, uint32_t, uint32_t) {
    ++g_stub.loads;
    return static_cast<uint16_t>(ram_read(addr, 2));
}
uint32_t psx_cyc_load_byte(CPUState*, uint32_t addr, uint32_t, uint32_t) { ++g_stub.loads; return ram_read(addr, 1); }
uint32_t psx_cyc_lwc2_read(CPUState*, uint32_t addr) { return ram_read(addr, 4); }
void psx_cyc_batch_flush() { ++g_stub.flushes; }
void psx_cyc_bb_defer_end() {
    // Stops at zero, so an end without a matching start still flushes; with nested defers only the
    // outermost end does.
    if (g_psx_cyc_bb_defer > 0) --g_psx_cyc_bb_defer;
    if (g_psx_cyc_bb_defer == 0) psx_cyc_batch_flush();
}

// Fills the register from the top with the bytes from the start of the aligned word up to addr and
// keeps the rest of old. With memory word 0x44332211, old 0xAABBCCDD and addr & 3 equal to 1, the
// result is 0x2211CCDD.
uint32_t psx_lwl(CPUState*, uint32_t addr, uint32_t old, uint32_t, uint32_t) {
    ++g_stub.loads;
    const uint32_t w = ram_read(addr, 4);
    switch (addr & 3) {
    case 0: return (old & 0x00FFFFFFu) | (w << 24);
    case 1: return (old & 0x0000FFFFu) | (w << 16);
    case 2: return (old & 0x000000FFu) | (w << 8);
    default: return w;
    }
}
// The counterpart fills from the bottom with the bytes from addr to the end of the word: the same
// values at offset 1 give 0xAA443322.
uint32_t psx_lwr(CPUState*, uint32_t addr, uint32_t old, uint32_t, uint32_t) {
    ++g_stub.loads;
    const uint32_t w = ram_read(addr, 4);
    switch (addr & 3) {
    case 0: return w;
    case 1: return (old & 0xFF000000u) | (w >> 8);
    case 2: return (old & 0xFFFF0000u) | (w >> 16);
    default: return (old & 0xFFFFFF00u) | (w >> 24);
    }
}
// Read-modify-write of the aligned word through the context's hooks. Storing 0xAABBCCDD over
// 0x44332211 at offset 1 puts the upper half of v in the lower half of memory: 0x4433AABB.
void psx_swl(CPUState* ctx, uint32_t addr, uint32_t v) {
    const uint32_t m = ctx->read_word(addr & ~3u);
    uint32_t r = v;
    switch (addr & 3) {
    case 0: r = (m & 0xFFFFFF00u) | (v >> 24); break;
    case 1: r = (m & 0xFFFF0000u) | (v >> 16); break;
    case 2: r = (m & 0xFF000000u) | (v >> 8); break;
    default: break;
    }
    ctx->write_word(addr & ~3u, r);
}
// Stores the low bytes of v from addr to the end of the word: the same values at offset 1 leave
// 0xBBCCDD11. Offset 0 replaces the whole word.
void psx_swr(CPUState* ctx, uint32_t addr, uint32_t v) {
    const uint32_t m = ctx->read_word(addr & ~3u);
    uint32_t r = v;
    switch (addr & 3) {
    case 0: break;
    case 1: r = (m & 0x000000FFu) | (v << 8); break;
    case 2: r = (m & 0x0000FFFFu) | (v << 16); break;
    default: r = (m & 0x00FFFFFFu) | (v << 24); break;
    }
    ctx->write_word(addr & ~3u, r);
}

void psx_muldiv_set(CPUState*, uint32_t) {}
void psx_muldiv_stall(CPUState*) {}
uint32_t psx_mult_latency_s(uint32_t) { return 0; }
uint32_t psx_mult_latency_u(uint32_t) { return 0; }
void psx_gte_stall(CPUState*) {}
void psx_gte_read(CPUState*, uint32_t) {}
void gte_execute(CPUState*, uint32_t) {}
// Coprocessor registers are plain storage here: gte_execute changes nothing, so a read returns
// what was last written or preset.
uint32_t gte_read_data(CPUState* ctx, uint32_t r) { return ctx->gte_data[r & 31]; }
void gte_write_data(CPUState* ctx, uint32_t r, uint32_t v) { ctx->gte_data[r & 31] = v; }
uint32_t gte_read_ctrl(CPUState* ctx, uint32_t r) { return ctx->gte_ctrl[r & 31]; }
void gte_write_ctrl(CPUState* ctx, uint32_t r, uint32_t v) { ctx->gte_ctrl[r & 31] = v; }
void gte_precision_store_word(uint32_t, uint32_t) {}

void psx_icache_fetch(CPUState*, uint32_t) { ++g_stub.fetches; }
void psx_check_interrupts_at(CPUState*, uint32_t resume_pc) {
    volatile char here = 0;
    // The address of a local stands for the native stack depth; the spread between the two marks
    // shows how much it varied between checks.
    const uintptr_t sp = reinterpret_cast<uintptr_t>(&here);
    g_stub.stack_low = std::min(g_stub.stack_low, sp);
    g_stub.stack_high = std::max(g_stub.stack_high, sp);
    g_stub.checks.push_back(resume_pc);
}
int psx_slice_block_impl(CPUState* ctx, uint32_t pc, uint32_t, int) {
    g_stub.slice_pcs.push_back(pc);
    if (g_stub.slice_answer) ctx->pc = g_stub.slice_next_pc;
    return g_stub.slice_answer;
}
// Answers 1 while RAM still equals the translated image over the row's first range, so code the
// guest has overwritten is refused. A pc without a row, or a row without ranges, gives 0.
int psx_game_text_native_ok(uint32_t pc) {
    ++g_stub.native_ok_calls;
    const GameDispatchEntry* row = stub_lookup(pc);
    if (!row || row->range_count == 0) return 0;
    const TranslatedProgram& p = *g_stub.program;
    const GameCodeRange& r = p.ranges[row->first_range];
    // Unmasked subtraction, so the range start and the image base must be in the same segment
    // form.
    const uint8_t* compiled = p.image + (r.start - *p.image_base);
    return std::memcmp(g_stub.ram.data() + (r.start & kRamMask), compiled, r.length) == 0;
}

int psx_syscall(CPUState* ctx, uint32_t) {
    g_stub.syscall_a0.push_back(ctx->gpr[4]);
    return g_stub.syscall_answer;
}
void psx_break(CPUState*, uint32_t code, uint32_t pc) { g_stub.breaks.push_back({code, pc}); }
void psx_arith_overflow(CPUState* ctx) { g_stub.overflows.push_back(ctx->pc); }
void psx_unaligned_access(CPUState*, uint32_t, uint32_t) {}
void psx_unknown_dispatch(CPUState*, uint32_t addr, uint32_t phys) { g_stub.unknown.push_back({addr, phys}); }
int psx_rfe_mark_escape() { return 0; }
int psx_restore_state_escape() { return 0; }

// ---- harness ----

void stub_reset(const TranslatedProgram* program) {
    // Replaces the whole record, so RAM and the program pointer have to be set after it.
    g_stub = StubRecord{};
    g_stub.ram.assign(2 * 1024 * 1024, 0);
    g_stub.program = program;
    g_psx_cyc_bb_defer = 0;
    g_psx_precise_slice = 0;
    g_debug_last_store_pc = 0;
    // A null program leaves RAM all zero; stub_lookup and stub_run need a real one, since they
    // read its rows.
    if (program) {
        std::memcpy(g_stub.ram.data() + (*program->image_base & kRamMask), program->image, *program->image_size);
    }
}

void stub_init_context(CPUState* ctx, uint32_t return_to) {
    // Must come first, as it would wipe the hooks and registers set below.
    std::memset(ctx, 0, sizeof *ctx);
    ctx->pending_load = PSX_NO_LOAD_REG;
    ctx->cop0[PSX_COP0_SR] = PSX_SR_AT_RESET;
    ctx->read_word = hook_read_word;
    ctx->write_word = hook_write_word;
    ctx->read_half = hook_read_half;
    ctx->write_half = hook_write_half;
    ctx->read_byte = hook_read_byte;
    ctx->write_byte = hook_write_byte;
    ctx->gpr[29] = 0x801FFFF0u;
    ctx->gpr[31] = return_to;
}

const GameDispatchEntry* stub_lookup(uint32_t pc) {
    const TranslatedProgram& p = *g_stub.program;
    uint32_t lo = 0, hi = *p.row_count;
    // Segment bits are masked off on both sides; the halving is valid only while rows ascend by
    // physical address.
    const uint32_t key = pc & 0x1FFFFFFFu;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const uint32_t at = p.rows[mid].pc & 0x1FFFFFFFu;
        if (key < at) {
            hi = mid;
        } else if (key > at) {
            lo = mid + 1;
        } else {
            return &p.rows[mid];
        }
    }
    return nullptr;
}

uint32_t stub_ram_word(uint32_t addr) { return ram_read(addr, 4); }

RunEnd stub_run(CPUState* ctx, uint32_t start, uint32_t stop, std::vector<Dispatch>* log, uint64_t limit) {
    ctx->pc = start;
    for (uint64_t n = 0; n < limit; ++n) {
        // Tested before the stop address, so a trap in a hand-over that also reached stop is still
        // reported as Trap.
        if (!g_stub.breaks.empty() || !g_stub.overflows.empty()) return RunEnd::Trap;
        if (ctx->pc == stop) return RunEnd::Stopped;
        const uint32_t pc = ctx->pc;
        const GameDispatchEntry* row = stub_lookup(pc);
        if (!row) return RunEnd::NoRow;
        // Tells the function where to begin: 0 on an entry row means its top, another value the
        // block to resume at. The call then replaces it with the next guest address.
        ctx->pc = row->resume_pc;
        row->fn(ctx);
        if (log) log->push_back({pc, row, g_psx_last_fn_entry});
    }
    return RunEnd::Limit;
}

// Finds the symbol table by section type and compares names in its linked string table. A missing
// or too short file gives 0, just like an absent symbol.
uint32_t elf_symbol(const std::string& program, const std::string& symbol) {
    const std::vector<uint8_t> elf = read_bytes(std::string(KESTRAVIN_BINARY_DIR) + "/mips/" + program + ".elf");
    if (elf.size() < 52) return 0;
    const uint32_t shoff = le32(elf, 32), shnum = elf[48] | elf[49] << 8;
    for (uint32_t s = 0; s < shnum; ++s) {
        const size_t sh = shoff + s * 40;
        if (le32(elf, sh + 4) != 2) continue;  // SHT_SYMTAB
        // The word at 24 is the string table's section index: index 3 puts its header at shoff +
        // 120 and reads its file offset from shoff + 136.
        const uint32_t strtab = le32(elf, shoff + le32(elf, sh + 24) * 40 + 16);
        const uint32_t off = le32(elf, sh + 16), size = le32(elf, sh + 20);
        for (uint32_t k = 0; k < size / 16; ++k) {
            const size_t sym = off + k * 16;
            if (symbol == reinterpret_cast<const char*>(elf.data() + strtab + le32(elf, sym))) return le32(elf, sym + 4);
        }
    }
    return 0;
}

uint32_t exe_entry(const std::string& program) {
    const std::vector<uint8_t> exe = read_bytes(std::string(KESTRAVIN_BINARY_DIR) + "/mips/" + program + ".exe");
    // The entry address is the word at 0x10, so 0x14 bytes are the least that can hold it.
    return exe.size() >= 0x14 ? le32(exe, 0x10) : 0;
}
