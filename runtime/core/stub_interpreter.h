// The single-step interpreter interface of the debugger, compiled as stubs: guest code that has no
// native body runs through the dirty-RAM interpreter instead. Nothing calls these.
#pragma once

#include <cstdint>

struct CPUState;

void interp_init();
void interp_break_clear_all();
void interp_trace_enable(int enable);
int interp_step(CPUState* ctx);
int interp_run(CPUState* ctx, uint32_t max_steps);
int interp_hit_breakpoint(uint32_t pc);
int interp_break_remove(uint32_t pc);
uint32_t interp_trace_count();
uint32_t interp_trace_get(uint32_t index);
// The breakpoint's slot, 0xFFFFFFFF when none was set.
uint32_t interp_break_add(uint32_t pc);
