// Timed guest loads that the inline RAM path of psx_runtime.h does not serve: every other region,
// every byte, coprocessor-2 words, and any load made while a recorder watches memory.
//
// A load charges its own instruction cycle (or runs free inside an open window), retires the load
// before it, then charges the region's cost straight to the clock, so that an I/O read sees devices
// that are up to date. The cost is also the window the load opens for the instructions after it.
#pragma once

#include <cstdint>

struct CPUState;

// Load-delay model: -1 unread, 0 off, 1 on (PSX_LOAD_DELAY, on unless it starts with "0").
extern int32_t g_psx_load_delay;

// Extra cycles of every RAM load timed out of line (PSX_POLL_PROOF): -1 unread, else 0 or more.
extern int32_t g_psx_poll_proof;

// Resolves and caches PSX_LOAD_DELAY; returns 0 or 1.
int psx_load_delay_enabled();

// rt = the register that receives the value, mask = the instruction's register mask. Each of
// these performs the load instruction's own cycle step; the caller stores the value.
uint32_t psx_cyc_load_word_slow(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
// Zero-extended; the caller sign-extends for LH and LB.
uint32_t psx_cyc_load_half_slow(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t psx_cyc_load_byte(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
// The timing of a word load without the access, for code that stands in for a guest load.
void psx_cyc_load_word_timing_only(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask);

// The timed read of LWC2. The caller has already made the instruction's step and waited for the
// GTE; no general register becomes pending.
uint32_t psx_cyc_lwc2_read(CPUState* ctx, uint32_t addr);
