// Our translated BIOS on the runtime: the bus booted with the image, the image's backend active,
// and the facts of its layout file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/cpu_state.h"

struct BiosLayoutFacts {
    uint32_t kernel_rom_offset, kernel_ram_lo, kernel_ram_hi;
    uint32_t shell_rom_offset, shell_size, shell_ram, shell_entry_phys;
    uint32_t deliver_event_ret;
    uint32_t staging, payload;
    std::string sha256, image_id;
    uint32_t function(const std::string& name) const;  // run-time address from the function list
    std::vector<std::pair<std::string, uint32_t>> functions;
};
const BiosLayoutFacts& bios_layout();

// memory_init with the image, the backend activated, the fakes cleared; with copy_code, the kernel
// and the shell copied to RAM as the boot code copies them.
void bios_machine_reset(bool copy_code);
// A context as the launch code makes it (pc at the reset vector, SR with BEV), with SR handed to
// the bus and sp and the argument registers pointing into RAM nothing else uses.
void bios_context(CPUState* ctx);
