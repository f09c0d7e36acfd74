// Timing of the R3000's 4 KB instruction cache: a fetch that misses costs a line fill. Only time is
// modelled; no instruction bytes are cached.
#pragma once

#include <cstdint>

struct CPUState;

inline constexpr uint32_t PSX_ICACHE_ENTRIES = 1024;
// An entry with this bit set is invalid: fetch addresses are word-aligned, so none matches it.
// A reset leaves every entry at this value.
inline constexpr uint32_t PSX_ICACHE_INVALID = 1;

// One entry per instruction word (256 lines of four words): the full guest address of the word
// it holds. Entry index = (address >> 2) & 0x3FF.
extern uint32_t g_psx_icache_tv[PSX_ICACHE_ENTRIES];
// PSX_ICACHE (on unless it starts with "0"): -1 unread, 0 off, 1 on.
extern int32_t g_psx_icache_active;

// Accounts for fetching the instruction at pc. The miss form is the same operation.
void psx_icache_fetch(CPUState* ctx, uint32_t pc);
void psx_icache_fetch_miss(CPUState* ctx, uint32_t pc);
// The overlay libraries' form (their host table's fetch slot): the same, except that a fetch that
// may fill first charges the cycles the running library holds (its pending flush), so a library
// need not charge them before every fetch.
void psx_icache_fetch_fn(CPUState* ctx, uint32_t pc);

// Resolves the switch and invalidates every entry.
void psx_icache_reset();
bool psx_icache_enabled();

// The overlay shadow check replays a function with the cache as it was when its native run began.
// record_begin (idle only) keeps the entry state; replay_begin (after a record) installs it and
// keeps the live cache aside; replay_end puts the live cache back; abort always ends the shadow.
int psx_icache_shadow_record_begin();
int psx_icache_shadow_replay_begin();
void psx_icache_shadow_replay_end();
void psx_icache_shadow_abort();
