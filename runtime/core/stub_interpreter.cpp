/*
 * Stubs without state: steps, runs and lookups give 0, while adding a breakpoint gives 0xFFFFFFFF,
 * since 0 could pass for a slot.
 */
#include "runtime/core/stub_interpreter.h"

void interp_init() {}
void interp_break_clear_all() {}
void interp_trace_enable(int) {}
int interp_step(CPUState*) { return 0; }
int interp_run(CPUState*, uint32_t) { return 0; }
int interp_hit_breakpoint(uint32_t) { return 0; }
int interp_break_remove(uint32_t) { return 0; }
uint32_t interp_trace_count() { return 0; }
uint32_t interp_trace_get(uint32_t) { return 0; }
uint32_t interp_break_add(uint32_t) { return 0xFFFFFFFFu; }
