// The BIOS dispatcher: takes a guest PC, finds the native code that may run for it and runs it,
// over and over, until the dispatched code leaves no next PC or a call reaches its return address.
//
// The loop is written once, here; what differs between compiled BIOS images (the dispatch table,
// the continuation thunks it points to, the address windows of the code the BIOS copies to RAM) is
// data that the generator emits into the image's dispatch unit. For an image with symbol prefix P
// the dispatch unit holds:
//
//   static const BiosDispatchEntry P_dispatch_table[N + 1] = { {pc, fn}, ..., {0, nullptr} };
//   const PsxBiosDispatchData P_psx_bios_dispatch_data = {
//       P_dispatch_table, N,
//       shell_lo, shell_size, shell_rom,       // e.g. 0x30000, 0x13D44, 0x1FC0A500
//       kernel_lo, kernel_size, kernel_rom };  // e.g. 0x500, 0x46A0, 0x1FC1E4D4
//   void P_psx_dispatch(CPUState* ctx, uint32_t pc)
//   { psx_dispatch_impl(&P_psx_bios_dispatch_data, ctx, pc, 0); }
//   void P_psx_dispatch_call(CPUState* ctx, uint32_t pc, uint32_t return_pc)
//   { psx_dispatch_impl(&P_psx_bios_dispatch_data, ctx, pc, return_pc); }
//
// and the two entry points become the `dispatch` and `dispatch_call` members of the image's
// backend record (runtime/recompiled/psx_bios_registry.h).
#pragma once

#include <cstdint>

struct CPUState;

// One row of a BIOS dispatch table: a function entry, or a resume point whose function is the
// continuation thunk that stores the point's resume key and runs the parent.
struct BiosDispatchEntry {
    uint32_t pc;  // physical address (PC & 0x1FFFFFFF)
    void (*fn)(CPUState* ctx);
};

struct PsxBiosDispatchData {
    const BiosDispatchEntry* rows;  // strictly ascending by pc, then one all-zero row
    uint32_t row_count;             // rows searched, the all-zero row not counted
    // RAM copy of the BIOS shell, physical [shell_lo, shell_lo + shell_size), compiled from the ROM
    // at physical shell_rom: a RAM address of it is looked up at its ROM row. Size 0 = none.
    uint32_t shell_lo;
    uint32_t shell_size;
    uint32_t shell_rom;
    // RAM kernel, physical [kernel_lo, kernel_lo + kernel_size), compiled from the ROM copy at
    // physical kernel_rom: its rows are keyed by RAM address and gated by the kernel bless, and a
    // ROM address of the copy is looked up at its RAM row. Size 0 = none.
    uint32_t kernel_lo;
    uint32_t kernel_size;
    uint32_t kernel_rom;
};

// Runs guest code from pc until no next PC remains (return_pc 0), or a guest call from pc until
// control comes back to return_pc. On return from the call form the context's pc is 0 when the
// call came back; otherwise it holds where the caller must let execution continue (an interrupt
// check redirected it, or a bail is in progress with g_psx_call_bail set).
void psx_dispatch_impl(const PsxBiosDispatchData* image, CPUState* ctx, uint32_t pc, uint32_t return_pc);

extern uint32_t g_psx_dispatch_depth;  // dispatcher invocations now active
// BIOS high-level emulation: offered every PC first; non-zero = the call is done, continue at ra.
extern int (*g_psx_bios_hle_hook)(CPUState* ctx, uint32_t phys_pc);
extern uint32_t g_psx_call_bail;  // unwinding nested dispatchers to the one the bail belongs to
extern uint64_t g_psx_bail_first;      // bails raised by a call that returned elsewhere
extern uint64_t g_psx_bail_resolved;   // bails settled by the call they belonged to
extern uint64_t g_psx_bail_flattened;  // bails absorbed by the outermost dispatcher
extern uint32_t g_debug_current_func_addr;  // table key of the last BIOS row called
extern uint64_t g_dispatch_static_hits;     // BIOS rows called
