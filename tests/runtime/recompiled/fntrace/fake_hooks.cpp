// The hook chain's neighbours, noting every call in order.
#include "tests/runtime/recompiled/fntrace/fake_hooks.h"

#include "debug/parity_trace.h"
#include "runtime/recompiled/boot_state.h"
#include "runtime/recompiled/recompiled_neighbours.h"

// Appends one short tag per call to g_hook_log, so a test can compare the whole call order as a
// list of strings. The bail hook also keeps its four arguments, in parameter order, in
// g_fake_bail_args. Both globals hold their contents until a test clears them.
std::vector<std::string> g_hook_log;
uint32_t g_fake_bail_args[4];

void mod_runtime_on_dispatch(uint32_t) { g_hook_log.push_back("mod"); }
void text_xlate_on_dispatch(CPUState*, uint32_t) { g_hook_log.push_back("xlate"); }
void parity_trace_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, PsxParityReadFn, void*)
{
    g_hook_log.push_back("parity");
}
void psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp)
{
    g_hook_log.push_back("bail");
    g_fake_bail_args[0] = site_ra;
    g_fake_bail_args[1] = site_sp;
    g_fake_bail_args[2] = wild_pc;
    g_fake_bail_args[3] = guest_sp;
}
void cdrom_notify_game_started() { g_hook_log.push_back("cdrom"); }
void boot_state_trigger_capture(CPUState*) { g_hook_log.push_back("boot_state"); }
