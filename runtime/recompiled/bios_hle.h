// BIOS high-level emulation: natively takes over the event functions of the kernel's B0 table
// (the event tier, for images that name where an event handler returns to) and can skip the BIOS
// shell that plays the boot intro (the boot skip, for images that name their shell entry). The
// dispatcher offers it every PC first; while installed it also logs every kernel vector call.
#pragma once

#include <cstdint>

struct CPUState;

inline constexpr uint32_t PSX_HLE_RING_RECORDS = 16384;

enum : uint8_t {
    PSX_HLE_PASSED = 0,        // left to the compiled BIOS
    PSX_HLE_EMULATED = 1,
    PSX_HLE_SHELL_SKIPPED = 2,
};

struct PsxHleRingRecord {
    uint64_t seq;
    uint64_t first_cycle;
    uint64_t last_cycle;
    uint32_t kind;  // vector address (0xA0, 0xB0, 0xC0) or the shell entry
    uint32_t fn;    // function number (t1), 0 for the shell
    uint32_t a0;
    uint32_t a1;
    uint32_t a2;
    uint32_t a3;
    uint32_t ra;
    uint32_t result;  // v0 set by the emulation, else 0
    uint32_t repeat;
    uint32_t tcb;  // current thread control block, 0 when none
    uint8_t outcome;
    uint8_t in_exception;
};

// Installs the tiers the active image supports; every call forgets an earlier shell skip.
void psx_bios_hle_configure(int event_tier, int boot_skip);
// The dispatcher's hook: non-zero = the call is done, continue at ra.
int bios_hle_dispatch(CPUState* ctx, uint32_t phys_pc);
int psx_bios_hle_enabled();
int psx_bios_hle_boot_skip_enabled();
// 1 while the boot skip is on and the game has not started.
int psx_bios_hle_boot_turbo_active();
const char* psx_bios_hle_backend_name();

uint64_t psx_hle_ring_seq();
// Copies the record with sequence seq; false when it was not written yet or was overwritten.
bool psx_hle_ring_entry(uint64_t seq, PsxHleRingRecord* out);
