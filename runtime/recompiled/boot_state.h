// Boot-state image: the one format in which the whole emulated machine is written and read back
// (save-state slots, the determinism self-check, a one-shot capture at game start).
//
// Layout, all little-endian: a 36-byte header (magic "BXSP", version, BIOS word sum, game entry PC,
// codegen hash, ABI tag, codegen version, section count, reserved), then sections of a 16-byte
// header (id, encoding 0 stored / 1 zlib, u64 payload length) and their payload. A zlib payload is
// the data's u32 length followed by the stream. From version 6 on an 8-byte trailer ends the
// image: "BXSE" and the CRC-32 of every byte before the trailer, so that a damaged or cut file is
// refused before any of it is used; version 5 images, which have no trailer, still load. An image
// loads only into the machine it was written for: same BIOS, same game entry, same generated code.
//
// A load checks and decompresses every section before it applies any, and puts back what it has
// applied when a device refuses its block: a load that fails leaves the machine as it was. A file
// save replaces the target in one step: a failed save leaves the previous file as it was.
#pragma once

#include <cstdint>

struct CPUState;

inline constexpr uint32_t BOOT_STATE_MAGIC = 0x50535842u;  // "BXSP"
inline constexpr uint32_t BOOT_STATE_VERSION = 6;
inline constexpr uint32_t BOOT_STATE_VERSION_OLDEST = 5;  // the oldest version a load takes
inline constexpr uint32_t BOOT_STATE_FIRST_SEALED_VERSION = 6;  // first with the trailer
inline constexpr uint32_t BOOT_STATE_END_MAGIC = 0x45535842u;  // "BXSE"
inline constexpr uint32_t BOOT_STATE_TRAILER_BYTES = 8;  // end magic, CRC-32 (zlib's) of all before
inline constexpr uint32_t BOOT_STATE_HEADER_BYTES = 36;
inline constexpr uint32_t BOOT_STATE_SECTION_HEADER_BYTES = 16;
// Bound of a whole image, of one section's payload and of one section's inflated data.
inline constexpr uint64_t BOOT_STATE_MAX_BYTES = 0x4000000;

// Identity of the generated-code contract that an image was written under.
inline constexpr uint32_t PSX_CODEGEN_VERSION = 10;
inline constexpr uint32_t PSX_CODEGEN_HASH = 0xA4319B6Fu;
inline constexpr int32_t PSX_ABI_TAG = 21;

enum BootStateSectionId : uint32_t {
    BOOT_STATE_CPU = 1,          // the context's first 524 bytes
    BOOT_STATE_RAM = 2,
    BOOT_STATE_SCRATCHPAD = 3,
    BOOT_STATE_INTERRUPTS = 4,   // I_STAT, I_MASK, cycles since the last vblank
    BOOT_STATE_TIMERS = 5,
    BOOT_STATE_CLOCK = 6,
    BOOT_STATE_GPU = 7,
    BOOT_STATE_VRAM = 8,
    BOOT_STATE_SPU = 9,
    BOOT_STATE_SPU_RAM = 10,
    BOOT_STATE_CDROM = 11,
    BOOT_STATE_DMA = 12,
    BOOT_STATE_SIO = 13,
    BOOT_STATE_DIRTY_PAGES = 14,
    BOOT_STATE_MDEC = 15,
    BOOT_STATE_ICACHE = 16,      // optional on load
};

inline constexpr uint32_t BOOT_STATE_VRAM_WIDTH = 1024;
inline constexpr uint32_t BOOT_STATE_VRAM_HEIGHT = 512;
inline constexpr uint32_t BOOT_STATE_VRAM_BYTES = BOOT_STATE_VRAM_WIDTH * BOOT_STATE_VRAM_HEIGHT * 2;

// ---------------------------------------------------------------------------------------------
// Devices outside the core join the image here, at their init. The image holds a section for
// every device that is registered when it is written, and requires one for every device that is
// registered when it is read; the order of the sections is fixed whatever the order of joining.

// A device's snapshot trio: the size of its state block, the writer that fills exactly that many
// bytes, and the reader (1 accepted; 0 refused, with nothing changed).
struct BootStateDevice {
    uint64_t (*bytes)();
    void (*write)(uint8_t* buf);
    int (*read)(const uint8_t* buf, uint64_t len);
};

// For BOOT_STATE_GPU, _SPU, _SPU_RAM, _CDROM, _SIO and _MDEC (the DMA controller is built in);
// the record is copied, none removes the device. Other ids are not devices and are ignored.
void boot_state_register_device(uint32_t section_id, const BootStateDevice* device);

// VRAM (1024 x 512 16-bit pixels) through the renderer, and the GPU's record of rows written since
// it was last cleared, which lets raw saves copy only the rows that changed. The transfers are
// required; the rest may be none (no array, no row tracking, no verification).
struct BootStateVram {
    void (*transfer_out)(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint16_t* dst);
    void (*transfer_in)(uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint16_t* src);
    const uint16_t* (*get_vram)();        // the GPU's own array, none when it keeps none
    int (*dirty_tracking)();
    uint32_t (*dirty_row_count)();        // 512 when every row counts as dirty
    const uint64_t* (*dirty_mask)();      // 512 bits: row k is bit k % 64 of word k / 64
    void (*dirty_clear)();
    int (*dirty_verify_enabled)();
};
void boot_state_register_vram(const BootStateVram* vram);

// Brings the GTE registers of a freshly loaded context into the GTE's canonical form.
void boot_state_register_gte(void (*canonicalize)(CPUState* ctx));

// What has joined, for readers of the same state blocks (the per-device digests): the device of a
// section (the built-in DMA controller for BOOT_STATE_DMA) and the VRAM; none when absent.
const BootStateDevice* boot_state_device(uint32_t section_id);
const BootStateVram* boot_state_vram();

// ---------------------------------------------------------------------------------------------
// Images. All results are 1 for success and 0 for failure.

// Writes a compressed image to path (its folder must exist).
int boot_state_save(CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, const char* path);
// Write an image into a new buffer that the caller releases with free(): compressed, or raw
// (every section stored, VRAM from the mirror that raw saves keep up to date row by row).
int boot_state_save_buffer(CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, void** out_data,
                           uint64_t* out_size);
int boot_state_save_buffer_raw(CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, void** out_data,
                               uint64_t* out_size);

// 1 when the header is whole and matches and, for an image with a trailer, the checksum holds;
// otherwise the mismatches, comma-separated, in reasons (only the damage when the checksum fails,
// since no field of a damaged image can be trusted).
int boot_state_check_buffer(const void* data, uint64_t size, uint32_t want_bios, uint32_t want_entry,
                            char* reasons, uint64_t reasons_size);
// Checks an image and puts it into the machine and the context. Afterwards the caller resyncs the
// clock and the interrupt controller and resumes the guest at the context's PC. A refused image
// is reported on stderr with its reason ("boot_state: reject — ..."), naming the section at fault;
// so is a failed save, with the system's reason when a file could not be written.
int boot_state_load_buffer(const void* data, uint64_t size, uint32_t want_bios, uint32_t want_entry,
                           CPUState* ctx);
int boot_state_load(const char* path, uint32_t want_bios, uint32_t want_entry, CPUState* ctx);
// The same, with the image's CPU context shown to `accept` once everything is checked and before
// anything is applied; a 0 from it fails the load with nothing changed. `accept` may be none.
using BootStateAccept = int (*)(const CPUState* restored);
int boot_state_load_buffer_checked(const void* data, uint64_t size, uint32_t want_bios, uint32_t want_entry,
                                   CPUState* ctx, BootStateAccept accept);
int boot_state_load_checked(const char* path, uint32_t want_bios, uint32_t want_entry, CPUState* ctx,
                            BootStateAccept accept);

// One-shot capture at game start: armed with a path of at most 511 characters (none or empty
// disarms), written once by the trigger.
void boot_state_set_capture(const char* path, uint32_t bios_checksum, uint32_t entry_pc);
void boot_state_trigger_capture(CPUState* ctx);

// VRAM rows the last raw save refreshed (512 = all) and whether it refreshed only dirty rows.
uint32_t boot_state_last_vram_dirty_rows();
int boot_state_last_vram_incremental();
void boot_state_vram_mirror_reset();

// Tests: disarms the capture, invalidates the mirror and forgets the switches read so far.
void boot_state_reset_for_test();
