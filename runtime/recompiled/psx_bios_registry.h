// Compiled BIOS images: the descriptor of each image, its backend record, and the active image
// that the memory bus, the kernel bless and BIOS high-level emulation read.
#pragma once

#include <cstdint>

struct CPUState;

struct PsxBiosImage {
    uint32_t kbless_ram_lo;      // first physical RAM address of the kernel the BIOS copies to RAM
    uint32_t kbless_ram_hi;      // end of that RAM kernel window (exclusive)
    uint32_t kbless_rom_off;     // offset of the kernel's copy inside the ROM image
    uint32_t shell_entry_phys;   // where the BIOS enters its shell; 0 = none
    uint32_t deliver_event_ret;  // return address of emulated event handlers; 0 = none
    uint32_t size;               // image file size in bytes
    uint32_t crc32;              // expected CRC-32 of the whole file
    uint32_t image_wordsum;      // expected sum of the image's little-endian 32-bit words
    const char* sha256;          // expected SHA-256, 64 lower-case hex digits
    const char* image_id;
    uint32_t bundled;            // 1 = the image kept beside the executable, used without asking
};

// One kernel function compiled from ROM: physical RAM addresses, end exclusive.
struct PsxBiosKernelBody {
    uint32_t pc;
    uint32_t start;
    uint32_t end;
};

struct PsxBiosBackend {
    const PsxBiosImage* image;
    void (*dispatch)(CPUState* ctx, uint32_t pc);
    void (*dispatch_call)(CPUState* ctx, uint32_t pc, uint32_t return_pc);
    const PsxBiosKernelBody* kernel_bodies;  // sorted by pc
    uint32_t kernel_body_count;
};

// The active backend; written only by activation. `psx_bios_image` is a copy of its descriptor,
// all zero while none is active (an empty kernel window).
extern const PsxBiosBackend* psx_bios_active;
extern PsxBiosImage psx_bios_image;
extern const PsxBiosKernelBody* psx_bios_kernel_bodies;
extern uint32_t psx_bios_kernel_body_count;
