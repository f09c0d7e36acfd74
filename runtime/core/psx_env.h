// Environment switches and numbers, each read once into a cache that its caller owns.
//
// Caches start at -1 ("unread"); after the first read they hold 0 (off) or 1 (on). A caller keeps
// one static cache per variable, which makes a switch cost one compare after the first read.
#pragma once

#include <cstdint>

enum class PsxSwitchRule {
    // The general rule: unset, empty or a value starting with '0' is off; anything else is on.
    OnWhenSet,
    // On when unset or empty; off only when the value starts with '0'.
    OnUnlessZero,
    // On only when the value starts with '1'.
    OnlyWhenOne,
    // On unless the value is exactly "0".
    OnUnlessExactlyZero,
};

// Decides a raw value (nullptr = unset) under a rule, without caching.
bool psx_switch_decide(const char* value, PsxSwitchRule rule);

// Reads `name` once under `rule`; `*cache` must start at -1. Inline after the first read, since
// switches sit on hot paths (I/O costs, traces).
bool psx_env_switch_read(int* cache, const char* name, PsxSwitchRule rule);
inline bool psx_env_switch(int* cache, const char* name, PsxSwitchRule rule = PsxSwitchRule::OnWhenSet)
{
    const int v = *cache;
    return __builtin_expect(v >= 0, 1) ? v != 0 : psx_env_switch_read(cache, name, rule);
}

// Sends every cache read so far back to unread, so each switch and number reads the environment
// again at its next query (tests, which run many cases in one process; nothing else calls it).
void psx_env_forget_for_test();

// The raw value, or nullptr when unset.
const char* psx_env_get(const char* name);

struct PsxEnvNumber {
    int state = -1;     // -1 unread, 0 absent or unparsable, 1 present
    int64_t value = 0;
};

// Parses a number with C prefixes (decimal, 0x hex, leading-0 octal is read as decimal);
// surrounding blanks are allowed, trailing garbage is not. False on unset, empty or bad text.
bool psx_parse_number(const char* text, int64_t* out);

// Reads a value the way C's atoi does: leading blanks, an optional sign, then decimal digits; what
// follows them is ignored and text without digits reads as 0. Values beyond 64 bits saturate
// instead of being undefined. False, with *out untouched, on unset or empty text.
bool psx_parse_atoi(const char* text, int64_t* out);

// Reads `name` once as a number; gives `fallback` when the variable is unset or unparsable.
int64_t psx_env_number(PsxEnvNumber* cache, const char* name, int64_t fallback);
