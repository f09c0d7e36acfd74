// The BIOS-call recorder: a ring of calls into the BIOS tables and a table of the distinct
// (table, index) pairs, read by the debug commands. No subsystem calls the recorder in this
// program. Emulation thread.
#pragma once

#include <cstdint>

struct BiosCallRecord {
    uint64_t seq;
    uint32_t table, index, func, a0, a1, a2, a3, ra;
    uint32_t current_func;  // the BIOS row being run when the call was made
    uint32_t frame;         // host frame, low 32 bits
    uint8_t in_exception;
};

struct BiosCallTarget {
    uint32_t table;
    uint32_t index;
    uint64_t count;  // 0: empty
};

inline constexpr uint32_t kBiosCallRingSize = 65536;
inline constexpr uint32_t kBiosCallTargets = 2048;

void psx_bioscall_record(uint32_t table, uint32_t index, uint32_t func, uint32_t a0, uint32_t a1, uint32_t a2,
                         uint32_t a3, uint32_t ra);

uint64_t bioscall_trace_total();
uint32_t bioscall_trace_unique_count();
// The record in slot seq mod the ring's size (zeros before anything was recorded there).
BiosCallRecord bioscall_trace_get(uint64_t seq);
BiosCallTarget bioscall_trace_target_get(uint32_t slot);

// Forgets every record (tests); the ring keeps its storage.
void bioscall_trace_reset_for_test();
