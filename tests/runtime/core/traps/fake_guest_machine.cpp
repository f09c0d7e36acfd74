/*
 * Implements the small guest machine behind the trap tests: RAM, one CPU context, a table of guest
 * functions and a dispatcher that runs them. All of it is static state, so a test begins with
 * guest_reset, then registers its functions and pokes its memory, and only then runs the guest.
 * While the guest runs, dispatched PCs, thread events, stores and save-state polls are recorded,
 * and the query functions report them afterwards. The bus and debug server symbols that the
 * runtime links against are defined here too.
 */
#include "tests/runtime/core/traps/guest_machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "runtime/core/clock_neighbours.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/trap_neighbours.h"
#include "runtime/core/traps.h"
#include "runtime/recompiled/psx_bios_backend.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "runtime/recompiled/psx_runtime.h"

namespace {

constexpr uint32_t kRamMask = 0x1FFFFF;
constexpr int kMaxRows = 64;

alignas(4) uint8_t s_ram[0x200000];
CPUState s_ctx;
int s_stores = 0;

// phys is the address without its segment bits. resume tells the dispatcher to hand the PC to fn
// in ctx->pc, so one function can serve several keys.
struct Row {
    uint32_t phys;
    GuestFn fn;
    bool resume;
};
Row s_rows[kMaxRows];
int s_row_count = 0;

std::string s_trace;
std::string s_thread_events;
int s_savestate_polls = 0;
uint32_t s_savestate_resume_pc = 0;

// Reads the aligned word that holds the address. Masking with kRamMask folds the segments and
// mirrors onto the same 2 MB, so 0x80001000 and 0x1000 are one place.
uint32_t ram_read(uint32_t a)
{
    uint32_t v;
    std::memcpy(&v, s_ram + (a & kRamMask & ~3u), 4);
    return v;
}

void ram_write(uint32_t a, uint32_t v)
{
    ++s_stores;
    std::memcpy(s_ram + (a & kRamMask & ~3u), &v, 4);
}

// Picks the half out of its little-endian word: an address ending in 2 shifts by 16 bits and takes
// the upper half.
uint16_t ram_read_half(uint32_t a) { return static_cast<uint16_t>(ram_read(a) >> (8 * (a & 2))); }
uint8_t ram_read_byte(uint32_t a) { return static_cast<uint8_t>(ram_read(a) >> (8 * (a & 3))); }
// Half and byte stores are counted but leave RAM unchanged.
void ram_write_half(uint32_t, uint16_t) { ++s_stores; }
void ram_write_byte(uint32_t, uint8_t) { ++s_stores; }

const Row* find_row(uint32_t phys)
{
    for (int i = 0; i < s_row_count; ++i) {
        if (s_rows[i].phys == phys) {
            return &s_rows[i];
        }
    }
    return nullptr;
}

// A later row for the same address replaces the earlier one.
void add_row(uint32_t pc, GuestFn fn, bool resume)
{
    // Dropping the top three bits lets 0x80001234 and 0x00001234 share a row.
    const Row row{pc & 0x1FFFFFFFu, fn, resume};
    for (int i = 0; i < s_row_count; ++i) {
        if (s_rows[i].phys == row.phys) {
            s_rows[i] = row;
            return;
        }
    }
    s_rows[s_row_count++] = row;
}

// The dispatcher loop of the generated-code contract, reduced to what these tests drive: rows,
// resume keys, the RFE escape after every call, the call form's return PC, and the interrupt check
// of the outermost level when the guest leaves no next PC.
void stand_in_dispatch(CPUState* ctx, uint32_t pc, uint32_t return_pc)
{
    const uint32_t depth0 = g_psx_dispatch_depth++;
    for (;;) {
        char line[16];
        std::snprintf(line, sizeof line, "%08X ", pc);
        s_trace += line;
        const Row* row = find_row(pc & 0x1FFFFFFFu);
        // An ordinary entry starts with a zero PC, so a function that sets no next PC counts as
        // having returned.
        ctx->pc = row && row->resume ? pc : 0;
        if (row) {
            row->fn(ctx);
        } else {
            psx_unknown_dispatch(ctx, pc, pc & 0x1FFFFFFFu);
        }
        psx_rfe_escape_check(ctx);
        const uint32_t next = ctx->pc;
        // The loop ends when the guest names no next PC or, in the call form, when it arrives at
        // the caller's return address. The PC is zeroed in both cases, so the caller does not take
        // it for a jump.
        if (next == 0 || (return_pc != 0 && next == return_pc)) {
            ctx->pc = 0;
            --g_psx_dispatch_depth;
            // Nested levels and the call form skip this check. The depth is restored before it
            // runs.
            if (depth0 == 0 && return_pc == 0) {
                psx_check_interrupts(ctx);
            }
            return;
        }
        pc = next;
    }
}

void stand_in_dispatch_plain(CPUState* ctx, uint32_t pc) { stand_in_dispatch(ctx, pc, 0); }

// The plain form passes a return PC of 0, which turns off the return-address test.
const PsxBiosBackend s_backend{nullptr, stand_in_dispatch_plain, stand_in_dispatch, nullptr, 0};

}  // namespace

// The bus's symbols that the clock and DMA modules reach, until the bus itself is linked here.
uint64_t g_guest_store_count = 0;
uint64_t g_mmio_access_count = 0;
uint64_t g_io_openbus_reads = 0;
uint64_t g_io_openbus_writes = 0;
uint8_t* g_psx_ram = s_ram;
uint8_t* memory_get_ram_ptr() { return s_ram; }
uint32_t psx_mod_gpu_dma_resolve_address(uint32_t address) { return address & 0x1FFFFC; }
void dirty_ram_mark_executable_range(uint32_t, uint32_t) {}
int32_t g_ds_recording = 0;
int32_t g_psx_load_delay = 0;
int psx_load_delay_enabled() { return 0; }
uint32_t psx_cyc_load_word_slow(CPUState*, uint32_t a, uint32_t, uint32_t) { return ram_read(a); }
uint32_t psx_cyc_load_half_slow(CPUState*, uint32_t a, uint32_t, uint32_t) { return ram_read_half(a); }
uint32_t psx_cyc_load_byte(CPUState*, uint32_t a, uint32_t, uint32_t) { return ram_read_byte(a); }

// Save-state poll: counted, and able to restore the guest at a PC as a state load does.
void savestate_poll(CPUState*, uint32_t)
{
    ++s_savestate_polls;
    if (const uint32_t pc = s_savestate_resume_pc) {
        // Disarmed before the resume, so the request works once even if control does not come back
        // here.
        s_savestate_resume_pc = 0;
        psx_scheduler_resume_at(pc);
    }
}

// The debug server's hooks: thread events are what the tests observe.
void debug_server_poll() {}
void debug_server_log_restore_event(int32_t, uint32_t, uint32_t) {}
void debug_server_log_thread_event(int32_t kind, CPUState*, uint32_t a, uint32_t b, uint32_t)
{
    char line[48];
    std::snprintf(line, sizeof line, "%d:%X:%X ", kind, a, b);
    s_thread_events += line;
}

CPUState* guest_reset(uint32_t start_pc, uint32_t sr)
{
    std::memset(s_ram, 0, sizeof s_ram);
    // The context is initialised before its PC, SR and memory hooks are set, so that initialising
    // cannot overwrite them.
    psx_cpu_state_init(&s_ctx);
    s_ctx.pc = start_pc;
    s_ctx.cop0[PSX_COP0_SR] = sr;
    s_ctx.read_word = ram_read;
    s_ctx.write_word = ram_write;
    s_ctx.read_half = ram_read_half;
    s_ctx.write_half = ram_write_half;
    s_ctx.read_byte = ram_read_byte;
    s_ctx.write_byte = ram_write_byte;
    s_stores = 0;
    s_row_count = 0;
    s_trace.clear();
    s_thread_events.clear();
    s_savestate_polls = 0;
    s_savestate_resume_pc = 0;
    psx_cycles_reset_for_boot();
    psx_exceptions_reset_for_test();
    psx_scheduler_reset();
    psx_traps_reset();
    interrupts_init();
    // Points the interrupt controller at this context's own CAUSE register.
    psx_irq_set_cause_ptr(&s_ctx.cop0[PSX_COP0_CAUSE]);
    g_psx_dispatch_depth = 0;
    g_psx_call_bail = 0;
    psx_bios_active = &s_backend;
    return &s_ctx;
}

CPUState* guest_ctx() { return &s_ctx; }

uint32_t guest_peek(uint32_t addr) { return ram_read(addr); }

// Writes RAM directly instead of through ram_write, so test setup does not add to the store count.
void guest_poke(uint32_t addr, uint32_t value) { std::memcpy(s_ram + (addr & kRamMask & ~3u), &value, 4); }

int guest_store_count() { return s_stores; }

void guest_entry(uint32_t pc, GuestFn fn) { add_row(pc, fn, false); }

void guest_resume(uint32_t key, GuestFn fn) { add_row(key, fn, true); }

uint32_t guest_take_key(CPUState* ctx)
{
    const uint32_t key = ctx->pc;
    // Clearing the key matters: left in place, the dispatcher would take it as the next PC and run
    // the function again.
    ctx->pc = 0;
    return key;
}

const std::string& guest_trace() { return s_trace; }

void guest_note(const char* what)
{
    s_trace += what;
    s_trace += ' ';
}

// With 192 bytes per block, index 2 gives 0x2000 + 0x180 = 0x2180.
uint32_t guest_tcb(int index) { return kTcbArray + PSX_TCB_BYTES * static_cast<uint32_t>(index); }

// resume_pcs must hold count entries. The array size is stored in bytes, so three threads give
// 576.
void guest_threads(int count, const uint32_t* resume_pcs)
{
    guest_poke(PSX_GUEST_PCB_PTR, kPcb);
    guest_poke(kPcb, guest_tcb(0));
    guest_poke(PSX_GUEST_TCB_ARRAY, kTcbArray);
    guest_poke(PSX_GUEST_TCB_ARRAY_BYTES, PSX_TCB_BYTES * static_cast<uint32_t>(count));
    for (int i = 0; i < count; ++i) {
        guest_poke(guest_tcb(i) + PSX_TCB_STATUS, PSX_TCB_STATUS_IN_USE);
        guest_poke(guest_tcb(i) + PSX_TCB_PC, resume_pcs[i]);
        guest_poke(guest_tcb(i) + PSX_TCB_SR, 0x40C);   // interrupts on once restored
    }
}

const std::string& guest_thread_events() { return s_thread_events; }

bool guest_saw_thread_event(int kind)
{
    char head[16];
    std::snprintf(head, sizeof head, "%d:", kind);
    const std::string needle = head;
    // The kind must open the text or follow a space; otherwise kind 1 would also match inside
    // "11:".
    return s_thread_events.rfind(needle, 0) == 0 || s_thread_events.find(" " + needle) != std::string::npos;
}

int guest_savestate_polls() { return s_savestate_polls; }

void guest_savestate_resume_at(uint32_t pc) { s_savestate_resume_pc = pc; }

std::string guest_read_file(const std::string& path)
{
    // A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
