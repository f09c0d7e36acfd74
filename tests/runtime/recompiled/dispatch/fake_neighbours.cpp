/*
 * Records the calls that the dispatcher makes to its neighbours in globals that tests compare
 * afterwards. Two globals work the other way: a test sets them beforehand to choose where the
 * check at a resume PC sends control and what the text route answers. FreshDispatch::SetUp clears
 * all of this and the dispatcher's own state once per test, so a test that loops over cases has to
 * call reset_fakes for each one.
 */
#include "tests/runtime/recompiled/dispatch/fake_neighbours.h"

#include "interp/dirty_ram_interp.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/fntrace.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "runtime/recompiled/psx_game_dispatch.h"
#include "runtime/recompiled/recompiled_neighbours.h"

uint32_t g_fake_interrupt_checks = 0;
std::vector<uint32_t> g_fake_checks_at;
std::vector<uint32_t> g_fake_entry_checks;
uint32_t g_fake_check_at_redirect = 0;
std::vector<FakeCall> g_fake_unknown;
std::vector<FakeCall> g_fake_text_route;
int g_fake_text_route_result = 0;
std::vector<uint32_t> g_fake_icache_fetches;

void psx_check_interrupts(CPUState*) { ++g_fake_interrupt_checks; }

void psx_check_interrupts_at(CPUState* ctx, uint32_t resume_pc)
{
    g_fake_checks_at.push_back(resume_pc);
    if (g_fake_check_at_redirect != 0) {
        ctx->pc = g_fake_check_at_redirect;
    }
}

void psx_check_interrupts_dispatch_entry(CPUState*, uint32_t pc) { g_fake_entry_checks.push_back(pc); }

void psx_unknown_dispatch(CPUState* ctx, uint32_t addr, uint32_t phys)
{
    g_fake_unknown.push_back({addr, phys});
    ctx->pc = 0;
}

int dirty_ram_dispatch(CPUState* ctx, uint32_t pc, uint32_t return_pc)
{
    g_fake_text_route.push_back({pc, return_pc});
    // Only a scripted success clears pc. With result 0 the context goes back untouched, so the
    // dispatcher can still try another way to run the address.
    if (g_fake_text_route_result != 0) {
        ctx->pc = 0;
    }
    return g_fake_text_route_result;
}

void psx_icache_fetch(CPUState*, uint32_t pc) { g_fake_icache_fetches.push_back(pc); }

void reset_fakes()
{
    g_fake_interrupt_checks = 0;
    g_fake_checks_at.clear();
    g_fake_entry_checks.clear();
    g_fake_check_at_redirect = 0;
    g_fake_unknown.clear();
    g_fake_text_route.clear();
    g_fake_text_route_result = 0;
    g_fake_icache_fetches.clear();
}

void FreshDispatch::SetUp()
{
    reset_fakes();
    psx_game_tables_install(nullptr);
    fntrace_reset_for_test();
    dirty_ram_text_guard_reset_for_test();
    g_dispatch_static_hits = 0;
    g_psx_dispatch_depth = 0;
}
