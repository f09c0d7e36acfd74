// Recording stand-ins for what generated code calls in subsystems that are not built yet
// (exception delivery, system calls and traps, precise slicing, the interpreter's route) and for
// the instruction cache, whose fetch calls the tests count. Everything else is the real runtime.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

struct CPUState;

struct FakeRuntime {
    std::vector<uint32_t> checks;   // PCs handed to psx_check_interrupts_at
    std::vector<uint32_t> fetches;  // PCs handed to psx_icache_fetch
    uintptr_t stack_low = UINTPTR_MAX, stack_high = 0;  // native stack seen at interrupt checks

    int slice_answer = 0;  // what psx_slice_block_impl reports
    uint32_t slice_next_pc = 0;
    std::vector<uint32_t> slice_pcs;

    int syscall_answer = 0;
    std::vector<uint32_t> syscall_a0;
    std::vector<std::pair<uint32_t, uint32_t>> breaks;      // code, pc
    std::vector<uint32_t> overflows;                        // pc at the trap
    std::vector<std::pair<uint32_t, uint32_t>> unaligned;  // address, pc
    std::vector<std::pair<uint32_t, uint32_t>> unknown;    // address, physical (pc is left 0)
    std::vector<uint32_t> text_route;                       // dirty_ram_dispatch (it declines)
    uint32_t rfe_marks = 0;
    // psx_restore_state_escape: the watched context's pc and the checks made before each call.
    const CPUState* watched = nullptr;
    std::vector<std::pair<uint32_t, std::size_t>> restore_escapes;

    // When set, BREAK and the interrupt check with index stop_at_check leave by a long jump here,
    // as the runtime's escapes do; the landing code calls fake_land.
    std::jmp_buf* escape = nullptr;
    std::size_t stop_at_check = SIZE_MAX;
};
extern FakeRuntime g_fake;

// Clears the record (and the escape).
void fake_reset();
// What the runtime's landing code resets after a long jump out of generated code.
void fake_land();
