// Compiled BIOS images: the descriptor of each image, its backend record, the registry of the
// images compiled into the program, and the active image that the memory bus, the kernel bless and
// BIOS high-level emulation read.
//
// Each image's dispatch unit (see runtime/recompiled/psx_dispatch.h) also defines, for prefix P:
//
//   const PsxBiosKernelBody P_psx_bios_kernel_bodies[K] = { {pc, start, end}, ... };
//   const PsxBiosImage P_psx_bios_image = { ... };
//   const PsxBiosBackend P_psx_bios_backend = { &P_psx_bios_image, P_psx_dispatch,
//                                               P_psx_dispatch_call, P_psx_bios_kernel_bodies, K };
//   static void psx_cps_mark_bios_ctor() __attribute__((constructor));
//   static void psx_cps_mark_bios_ctor()
//   { g_psx_cps_mode = 1; psx_bios_register(&P_psx_bios_backend); }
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
    uint32_t shell_ram_lo;       // physical RAM window the shell runs from during boot
    uint32_t shell_ram_hi;       // its end (exclusive); equal to shell_ram_lo = no shell
    // Stores of this image the bus treats specially once the game has started; 0 / none = no such store.
    uint32_t low_scratch_store_pc;   // its word stores to RAM 0..15 are dropped
    uint32_t card_evcb_store_pc;     // re-arms a memory-card event block (see the bus's protection)
    uint32_t gp0_from_a0_store_pc;   // a GP0 store whose a0 points one word past the RAM word sent
    const uint32_t* ram0_store_pcs;  // word stores to RAM 0 from these PCs are dropped
    uint32_t ram0_store_pc_count;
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

// The registry: backends of the compiled images, in registration order. Entries may be null; an
// entry without an image or an identifier is skipped by every lookup.
inline constexpr uint32_t PSX_BIOS_REGISTRY_MAX = 16;
extern const PsxBiosBackend* psx_bios_registry[PSX_BIOS_REGISTRY_MAX];
extern uint32_t psx_bios_registry_count;

// Adds a backend (from the image's static constructor); 0 when it is null or the registry is full.
int psx_bios_register(const PsxBiosBackend* backend);
// The first backend whose image identifier equals id; null for a null id or no match.
const PsxBiosBackend* psx_bios_find(const char* id);
// The first backend whose image is the one kept beside the executable.
const PsxBiosBackend* psx_bios_bundled();
// 1 when some image is not bundled, so a BIOS file chosen by the player can be accepted.
int psx_bios_has_selectable();
// Makes the backend active and resets BIOS high-level emulation; 0 (nothing changes) for a null
// backend or one without an image.
int psx_bios_activate(const PsxBiosBackend* backend);
