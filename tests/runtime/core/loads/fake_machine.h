// A machine for the timed loads and the access forms: the real clock and devices, with a recording
// bus over RAM and scratchpad, a GTE whose registers are plain words, and the address-error report.
// Every bus access, GTE call and report lands in one log, so tests see order and arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/cpu_state.h"

// The debug server's RAM read watch (its module declares it once it grows).
extern int32_t g_ram_read_watch_active;

extern uint8_t g_fake_ram[0x200000];
extern uint8_t g_fake_scratchpad[0x400];
// What the bus answers outside RAM and scratchpad.
inline constexpr uint32_t kFakeDeviceWord = 0xD0D1D2D3u;

// A clean clock, an empty log, zeroed memory, no watcher of memory active, the load-timing and
// instruction-cache switches unread.
void fake_machine_reset();
// A context in its power-on state, hooks on the fake bus.
CPUState fake_context();
// Takes the log.
std::vector<std::string> fake_calls();

// Little-endian words in the fake's RAM or scratchpad.
void fake_poke_word(uint32_t addr, uint32_t value);
uint32_t fake_peek_word(uint32_t addr);

// Cycles charged since the last call (the clock with its open batch).
uint64_t charged();
