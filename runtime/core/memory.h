// The guest memory map and bus: 2 MB RAM with mirrors, scratchpad, I/O ports, BIOS ROM,
// expansion windows and the mod memory pools. The bus is the one path by which guest stores reach
// RAM, so every watcher of RAM writes is told here, in a fixed order.
#pragma once

#include <cstdint>

#include "runtime/core/memory_hooks.h"

inline constexpr uint32_t PSX_RAM_BYTES = 0x200000;
// The segment bits dropped: KUSEG, KSEG0 and KSEG1 views of one location compare equal.
inline constexpr uint32_t PSX_PHYS_MASK = 0x1FFFFFFFu;
inline constexpr bool psx_same_phys(uint32_t a, uint32_t b) { return ((a ^ b) & PSX_PHYS_MASK) == 0; }
inline constexpr uint32_t PSX_SCRATCHPAD_BYTES = 0x400;
inline constexpr uint32_t PSX_BIOS_ROM_BYTES = 0x80000;
inline constexpr uint32_t PSX_MOD_POOL_BYTES = 0x100000;
inline constexpr uint32_t PSX_MOD_MEMORY_BASE = 0x9F000000;
inline constexpr uint32_t PSX_MOD_GPU_DMA_MEMORY_BASE = 0x80F00000;
inline constexpr uint32_t PSX_CACHE_CTRL_ADDR = 0xFFFE0130;
inline constexpr uint32_t PSX_SR_ISOLATE_CACHE = 1u << 16;
// Cache-control modes in which a store into the isolated cache acts on a line's tag and valid bits
// (invalidate mode, tag-test mode) instead of overwriting the cached word.
inline constexpr uint32_t PSX_CACHE_CTRL_INVALIDATE = 1u << 1;
inline constexpr uint32_t PSX_CACHE_CTRL_TAG_TEST = 1u << 2;
inline constexpr uint32_t PSX_IMASK_TRACE_RECORDS = 4096;
inline constexpr uint32_t PSX_D44_RING_RECORDS = 32;

// Counters; other threads read them with plain loads and accept stale values.
extern uint64_t g_guest_store_count;  // every store that reaches the bus, dropped ones too
extern uint64_t g_mmio_access_count;
extern uint64_t g_shadow_mmio_hits;
extern uint64_t g_io_openbus_reads;
extern uint64_t g_io_openbus_writes;
extern uint64_t g_kseg2_ignored_reads;
extern uint64_t g_kseg2_ignored_writes;
extern uint64_t g_vblank_ack_count;

// Guest PC of the store being performed; generated code sets it before every store.
extern uint32_t g_debug_last_store_pc;

// Store watchers that the bus calls for every RAM store while they are armed. Their owners keep
// the bits current when they arm or disarm; while none is set (and the load/store shadow, data
// shards, overlay cycle flush, cache isolation and the text guard leave the store alone, which
// their own flags say), a RAM store is a plain write that generated code makes inline.
inline constexpr uint32_t PSX_STORE_WATCH_SIO_CARD = 1u << 0;     // the serial port's card-data check
inline constexpr uint32_t PSX_STORE_WATCH_DEBUG_TRACE = 1u << 1;  // the debug server's write trace
inline constexpr uint32_t PSX_STORE_WATCH_PARITY = 1u << 2;       // the parity trace's writer notes
inline constexpr uint32_t PSX_STORE_WATCH_BUS_FAKE = 1u << 3;     // a test bus stands in for this one
extern uint32_t g_psx_store_watch;
void memory_store_watch_set(uint32_t bits, bool armed);
// The status register whose cache-isolation bit drops stores (null: none attached).
extern const uint32_t* g_memory_sr_ptr;

// Guest-rule check, for our own guest programs: what the model lets a program do that a console
// does not. A GTE instruction while SR.CU2 is clear (the console raises a coprocessor-unusable
// exception; the interpreter runs it) and a store into the isolated cache while the cache-control
// register selects neither invalidate nor tag-test mode (the console overwrites a cached word; the
// bus drops it). Off while null: the bus's isolated stores and the interpreter's GTE instructions
// pay one predictable branch. `detail`: the store's address, or the GTE instruction's PC.
enum class GuestRuleBreach : uint32_t { Cop2WithoutCu2 = 1, IsolatedStoreOutsideFlushMode = 2 };
using GuestRuleHook = void (*)(GuestRuleBreach breach, uint32_t detail);
extern GuestRuleHook g_guest_rule_hook;
// A RAM word with a watcher of its own (word stores only): the D44 ring. The BIOS store that
// re-arms a memory-card event block is known by its PC from the image's descriptor.
inline constexpr uint32_t PSX_D44_WATCH_ADDR = 0x079D44;

struct PsxImaskTraceRecord {
    uint32_t old_mask;
    uint32_t new_mask;
    uint32_t func;      // guest entry of the function running
    uint32_t store_pc;
    uint8_t width;      // 8, 16 or 32
    uint8_t bit7_set;
    uint8_t bit7_cleared;
    uint8_t in_exception;
};

// Stores to the watched RAM word 0x079D44.
struct PsxD44Record {
    uint64_t seq;
    uint32_t value;
    uint32_t old_value;
    uint32_t store_pc;
    int32_t dma_exec_depth;
    uint32_t dma_channel;
    uint32_t dma_madr;
    uint32_t dma_bcr;
    uint32_t frame;  // low half of the host frame counter
};
extern PsxD44Record g_d44_ring[PSX_D44_RING_RECORDS];
extern uint64_t g_d44_seq;

// Devices reach the bus through these registration points: each device installs its ports at
// init (the table is copied; null detaches it). A port that is not installed is open bus.
struct PsxSioPorts {
    uint32_t (*read)(uint32_t addr);
    void (*write)(uint32_t addr, uint32_t value);
    void (*tick)(uint32_t cycles);                  // tick(0) before every I_STAT read
    bool (*card_should_hold_imask_bit7)();          // asked when a write clears I_MASK bit 7
    void (*card_handoff_on_imask)(uint32_t old_mask, uint32_t new_mask);
    bool (*card_data_writes_check)(uint32_t addr, uint32_t value, uint32_t width);
};
struct PsxCdromPorts {
    uint32_t (*read)(uint32_t addr);
    void (*write)(uint32_t addr, uint32_t value);
};
struct PsxGpuPorts {
    uint32_t (*read_gpuread)();
    uint32_t (*read_gpustat)();
    void (*write_gp0)(uint32_t word);
    void (*write_gp1)(uint32_t word);
    void (*set_gp0_source)(uint32_t addr);
};
struct PsxMdecPorts {
    uint32_t (*read)(uint32_t addr);
    void (*write)(uint32_t addr, uint32_t value);
};
struct PsxSpuPorts {
    uint32_t (*read)(uint32_t addr);
    void (*write)(uint32_t addr, uint32_t value);
};
void memory_attach_sio(const PsxSioPorts* ports);
void memory_attach_cdrom(const PsxCdromPorts* ports);
void memory_attach_gpu(const PsxGpuPorts* ports);
void memory_attach_mdec(const PsxMdecPorts* ports);
void memory_attach_spu(const PsxSpuPorts* ports);

// Resets RAM, scratchpad and the registers, the text guard and the kernel bless, and loads the
// BIOS ROM. A missing, unreadable or short file ends the process with exit code 1.
void memory_init(const char* bios_path);

// The bus operations in their full-width form: a half or byte read gives the value
// zero-extended, except all ones in expansion region 1 past the mod pool.
uint32_t psx_guest_read_word(uint32_t addr);
uint32_t psx_guest_read_half(uint32_t addr);
uint32_t psx_guest_read_byte(uint32_t addr);

// Host pointers for bulk access that bypasses the bus and its watchers.
uint8_t* memory_get_ram_ptr();
uint8_t* memory_get_scratchpad_ptr();
const uint8_t* memory_get_bios_rom_ptr();

// RAM bytes 0..15 to zero; done when the game starts.
void memory_clear_low_boot_scratch();

void memory_set_sr_ptr(uint32_t* sr);
uint32_t memory_get_sr();  // 0 when no status register is registered
uint32_t memory_get_bios_checksum();

const PsxImaskTraceRecord* memory_get_imask_trace(int32_t* out_next_index, uint32_t* out_total);
uint32_t memory_get_imask_bit7_set_count();
uint32_t memory_get_imask_bit7_clear_count();

// A guest write to I_MASK: `value` and `mask` are already in the lane, `width` is 8, 16 or 32.
void interrupt_write_mask_masked(uint32_t value, uint32_t mask, uint32_t width);

// Mod pools: zeroed blocks of guest-visible memory; 0 when the request is refused. Nothing frees.
uint32_t psx_mod_memory_alloc(uint32_t len, uint32_t align);
uint32_t psx_mod_gpu_dma_memory_alloc(uint32_t len, uint32_t align);
// The address a DMA list pointer stands for: inside the GPU-DMA pool when it lies in the pool's
// used part, else a RAM offset.
uint32_t psx_mod_gpu_dma_resolve_address(uint32_t addr);
// What a boot keeps, as at process start: both pools freed and empty, the I_MASK trace, its counts
// and the watched word's ring cleared, cache control 0, no device attached (tests).
void memory_reset_for_test();
