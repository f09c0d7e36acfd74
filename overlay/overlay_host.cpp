#include "overlay/overlay_host.h"

#include "runtime/recompiled/psx_runtime.h"

int32_t g_native_bad_entry = 0;

namespace {

uint64_t s_bad_entry_count = 0;
uint32_t s_bad_entry_owner = 0;
uint32_t s_bad_entry_pc = 0;

}  // namespace

void psx_native_bad_entry(CPUState*, uint32_t entry, uint32_t requested_pc)
{
    ++s_bad_entry_count;
    g_native_bad_entry = 1;
    s_bad_entry_owner = entry;
    s_bad_entry_pc = requested_pc;
}

void overlay_loader_bad_entry_stats(uint32_t* owner, uint32_t* pc, uint64_t* count)
{
    if (owner) *owner = s_bad_entry_owner;
    if (pc) *pc = s_bad_entry_pc;
    if (count) *count = s_bad_entry_count;
}

uint64_t psx_advance_cycles_host(uint32_t cycles)
{
    const uint64_t before = psx_cycle_count;
    psx_advance_cycles(cycles);
    return before;
}
