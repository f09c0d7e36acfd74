// Result latencies of the multiply/divide unit and of the GTE: an instruction that needs a result
// before it is ready waits, and the wait is charged to the guest clock. Ready times are kept in the
// context and compared with the time the guest has reached (psx_get_cycle_count: the clock plus
// the open batch), so a wait costs exactly what is left of the latency, however the charges before
// it were batched. Callers hand their counted cycles over first.
#pragma once

#include <cstdint>

struct CPUState;

// Multiply latency by the count of leading zeros of the operand with bit 10 forced on: an operand
// whose highest significant bit is 20 or above costs 14, bits 11..19 cost 10, bit 10 or below 7.
inline constexpr uint8_t PSX_MULT_TAB24[24] = {14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14,
                                               10, 10, 10, 10, 10, 10, 10, 10, 10, 7,  7,  7};

// Cycles until a GTE command's result is ready, by the command's function field.
inline constexpr uint8_t PSX_GTE_LAT_M1[64] = {
    14, 14, 0, 0,  0,  0, 7,  0, 0, 0, 0,  0,  5,  0, 0,  0,   // 0x00..0x0F
    7,  7,  7, 18, 12, 0, 43, 0, 0, 0, 7,  16, 10, 0, 13, 0,   // 0x10..0x1F
    29, 0,  0, 0,  0,  0, 0,  0, 4, 7, 16, 0,  0,  4, 4,  0,   // 0x20..0x2F
    22, 0,  0, 0,  0,  0, 0,  0, 0, 0, 0,  0,  0,  4, 4,  38,  // 0x30..0x3F
};

// Latency of a DIV or DIVU.
inline constexpr uint32_t PSX_DIV_LATENCY = 37;

uint32_t psx_mult_latency_s(uint32_t x);
uint32_t psx_mult_latency_u(uint32_t x);

// A MULT/MULTU/DIV/DIVU starts: its result is ready `latency` cycles from now.
void psx_muldiv_set(CPUState* ctx, uint32_t latency);
// An MFHI/MFLO needs the result; a one-cycle wait is free.
void psx_muldiv_stall(CPUState* ctx);

uint32_t psx_gte_cmd_latency(uint32_t cmd);
// The GTE ran a command: it first waits for the previous one, then is busy for `latency` cycles.
// Returns the cycle at which it becomes free.
uint64_t psx_gte_set(CPUState* ctx, uint32_t latency);
// Waits until the GTE is free.
void psx_gte_stall(CPUState* ctx);
// A move from a GTE register into general register reg: waits like psx_gte_stall, and reg becomes
// a pending load whose window is the wait.
void psx_gte_read(CPUState* ctx, uint32_t reg);
