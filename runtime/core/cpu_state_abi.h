/* The guest CPU context record, in C that both the runtime and separately compiled overlay
   libraries (gcc or tcc) read: one definition, copied verbatim into the overlay library header
   that the build writes, and checked below by every compiler that includes it, so a layout that
   a library sees differently fails that library's build instead of corrupting guest state. */
#ifndef KESTRAVIN_CPU_STATE_ABI_H
#define KESTRAVIN_CPU_STATE_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KESTRAVIN_ABI_ASSERT(e) static_assert(e, #e)
#define KESTRAVIN_ABI_ALIGNOF(t) alignof(t)
#else
#define KESTRAVIN_ABI_ASSERT(e) _Static_assert(e, #e)
#define KESTRAVIN_ABI_ALIGNOF(t) _Alignof(t)
#endif

typedef uint32_t (*PsxReadWordFn)(uint32_t address);
typedef void (*PsxWriteWordFn)(uint32_t address, uint32_t value);
typedef uint16_t (*PsxReadHalfFn)(uint32_t address);
typedef void (*PsxWriteHalfFn)(uint32_t address, uint16_t value);
typedef uint8_t (*PsxReadByteFn)(uint32_t address);
typedef void (*PsxWriteByteFn)(uint32_t address, uint8_t value);

typedef struct CPUState {
    uint32_t gpr[32];
    uint32_t pc;          /* hand-over: next guest PC on leaving, resume key on entry; 0 = none */
    uint32_t hi;
    uint32_t lo;
    uint32_t cop0[32];
    uint32_t gte_data[32];
    uint32_t gte_ctrl[32];
    uint32_t reserved_;   /* keeps the hooks on an 8-byte boundary */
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
} CPUState;

KESTRAVIN_ABI_ASSERT(offsetof(CPUState, gpr) == 0x000);
KESTRAVIN_ABI_ASSERT(offsetof(CPUState, pc) == 0x080);
KESTRAVIN_ABI_ASSERT(offsetof(CPUState, hi) == 0x084);
KESTRAVIN_ABI_ASSERT(offsetof(CPUState, lo) == 0x088);
KESTRAVIN_ABI_ASSERT(offsetof(CPUState, cop0) == 0x08C);
KESTRAVIN_ABI_ASSERT(offsetof(CPUState, gte_data) == 0x10C);
KESTRAVIN_ABI_ASSERT(offsetof(CPUState, gte_ctrl) == 0x18C);
KESTRAVIN_ABI_ASSERT(offsetof(CPUState, reserved_) == 0x20C);
KESTRAVIN_ABI_ASSERT(offsetof(CPUState, read_word) == 0x210);
KESTRAVIN_ABI_ASSERT(offsetof(CPUState, write_word) == 0x218);
KESTRAVIN_ABI_ASSERT(offsetof(CPUState, read_half) == 0x220);
KESTRAVIN_ABI_ASSERT(offsetof(CPUState, write_half) == 0x228);
KESTRAVIN_ABI_ASSERT(offsetof(CPUState, read_byte) == 0x230);
KESTRAVIN_ABI_ASSERT(offsetof(CPUState, write_byte) == 0x238);
KESTRAVIN_ABI_ASSERT(offsetof(CPUState, muldiv_ready) == 0x240);
KESTRAVIN_ABI_ASSERT(offsetof(CPUState, gte_ready) == 0x248);
KESTRAVIN_ABI_ASSERT(offsetof(CPUState, lat) == 0x250);
KESTRAVIN_ABI_ASSERT(offsetof(CPUState, absorb_idx) == 0x271);
KESTRAVIN_ABI_ASSERT(offsetof(CPUState, last_load) == 0x272);
KESTRAVIN_ABI_ASSERT(offsetof(CPUState, pending_load) == 0x273);
KESTRAVIN_ABI_ASSERT(offsetof(CPUState, pending_latency) == 0x274);
KESTRAVIN_ABI_ASSERT(sizeof(CPUState) == 632);
KESTRAVIN_ABI_ASSERT(KESTRAVIN_ABI_ALIGNOF(CPUState) == 8);

#endif
