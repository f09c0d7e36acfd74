// Widescreen hook sites in interpreted code: which instructions consult which widescreen hook, the
// automatic recognition of cull and backdrop sites by scanning the code around the PC, and the
// caches (keyed by PC, code generation and instruction word) that make each scan run once until
// the code changes. The instruction step consults this only while g_ws_site_hooks_armed is set.
#pragma once

#include <cstdint>

struct CPUState;
struct MipsInsn;

inline constexpr int WS_SITE_CACHE_ENTRIES = 8192;
inline constexpr int WS_SCAN_WORDS = 258;
inline constexpr int WS_BACKDROP_SCAN_SITES = 32;

// 1 when a site hook replaces the register result of the ALU instruction d: *v the value, *dest
// the register it goes to (r0 discards it).
int dirty_ram_ws_result(CPUState* ctx, uint32_t pc, uint32_t word, const MipsInsn& d, uint32_t* v, uint32_t* dest);
// 1 when the BLTZ at pc is a recognised screen cull; *taken is its widened condition.
int dirty_ram_ws_bltz(uint32_t pc, uint32_t word, uint32_t rs, bool* taken);
// 1 when the LW at pc is a bound or normal load site; *value in and out.
int dirty_ram_ws_load_word(uint32_t pc, uint32_t* value);

// The backdrop pattern over words[0..count) that start at physical address base: -> the kind
// (0 none, 1 lower bound, 2 upper bound) of the instruction at pc_phys, and its magnitude.
int psx_ws_backdrop_kind_at(const uint32_t* words, int count, uint32_t base, uint32_t pc_phys, int* magnitude);

// The three caches back to empty (tests).
void dirty_ram_ws_reset_for_tests();
