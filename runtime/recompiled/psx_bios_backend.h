// The compiled BIOS image the runtime runs guest code through: its dispatcher's entry points.
// The registry of compiled images and activation complete this record.
#pragma once

#include <cstdint>

struct CPUState;

struct PsxBiosBackend {
    // Runs guest code from pc until no next PC remains.
    void (*dispatch)(CPUState* ctx, uint32_t pc);
    // Runs a guest call from pc until control comes back to return_pc.
    void (*dispatch_call)(CPUState* ctx, uint32_t pc, uint32_t return_pc);
};

// The active backend; null until the launch code activates one.
extern const PsxBiosBackend* psx_bios_active;
