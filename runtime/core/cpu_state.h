// The guest CPU context. Its layout is a binary interface: separately compiled overlay libraries
// see the same record, and save images hold its first 524 bytes verbatim.
#pragma once

#include <cstddef>
#include <cstdint>

using PsxReadWordFn = uint32_t (*)(uint32_t address);
using PsxWriteWordFn = void (*)(uint32_t address, uint32_t value);
using PsxReadHalfFn = uint16_t (*)(uint32_t address);
using PsxWriteHalfFn = void (*)(uint32_t address, uint16_t value);
using PsxReadByteFn = uint8_t (*)(uint32_t address);
using PsxWriteByteFn = void (*)(uint32_t address, uint8_t value);

enum : uint32_t {
    PSX_COP0_SR = 12,
    PSX_COP0_CAUSE = 13,
    PSX_COP0_EPC = 14,
    PSX_RESET_VECTOR = 0xBFC00000u,
    PSX_SR_AT_RESET = 0x00400000u,   // BEV set
    PSX_NO_LOAD_REG = 32,            // "no register" slot of the load-window bookkeeping
    PSX_CPU_MACHINE_STATE_BYTES = 524,
};

struct alignas(8) CPUState {
    uint32_t gpr[32];
    uint32_t pc;          // hand-over: next guest PC on leaving, resume key on entry; 0 = none
    uint32_t hi;
    uint32_t lo;
    uint32_t cop0[32];
    uint32_t gte_data[32];
    uint32_t gte_ctrl[32];
    uint32_t reserved_;   // keeps the hooks on an 8-byte boundary
    PsxReadWordFn read_word;
    PsxWriteWordFn write_word;
    PsxReadHalfFn read_half;
    PsxWriteHalfFn write_half;
    PsxReadByteFn read_byte;
    PsxWriteByteFn write_byte;
    uint64_t muldiv_ready;
    uint64_t gte_ready;
    uint8_t lat[33];
    uint8_t absorb_idx;
    uint8_t last_load;
    uint8_t pending_load;
    uint32_t pending_latency;
};

static_assert(offsetof(CPUState, gpr) == 0x000);
static_assert(offsetof(CPUState, pc) == 0x080);
static_assert(offsetof(CPUState, hi) == 0x084);
static_assert(offsetof(CPUState, lo) == 0x088);
static_assert(offsetof(CPUState, cop0) == 0x08C);
static_assert(offsetof(CPUState, cop0) + 4 * PSX_COP0_SR == 0x0BC);
static_assert(offsetof(CPUState, cop0) + 4 * PSX_COP0_CAUSE == 0x0C0);
static_assert(offsetof(CPUState, cop0) + 4 * PSX_COP0_EPC == 0x0C4);
static_assert(offsetof(CPUState, gte_data) == 0x10C);
static_assert(offsetof(CPUState, gte_ctrl) == 0x18C);
static_assert(offsetof(CPUState, reserved_) == 0x20C);
static_assert(offsetof(CPUState, read_word) == 0x210);
static_assert(offsetof(CPUState, write_word) == 0x218);
static_assert(offsetof(CPUState, read_half) == 0x220);
static_assert(offsetof(CPUState, write_half) == 0x228);
static_assert(offsetof(CPUState, read_byte) == 0x230);
static_assert(offsetof(CPUState, write_byte) == 0x238);
static_assert(offsetof(CPUState, muldiv_ready) == 0x240);
static_assert(offsetof(CPUState, gte_ready) == 0x248);
static_assert(offsetof(CPUState, lat) == 0x250);
static_assert(offsetof(CPUState, absorb_idx) == 0x271);
static_assert(offsetof(CPUState, last_load) == 0x272);
static_assert(offsetof(CPUState, pending_load) == 0x273);
static_assert(offsetof(CPUState, pending_latency) == 0x274);
static_assert(sizeof(CPUState) == 632);
static_assert(alignof(CPUState) == 8);
static_assert(offsetof(CPUState, gte_ctrl) + sizeof(uint32_t) * 32 == PSX_CPU_MACHINE_STATE_BYTES);

// Puts a context into its power-on state: everything zero, pc at the reset vector, SR with BEV,
// no pending load, and the memory hooks on the bus.
void psx_cpu_state_init(CPUState* ctx);
