// DMA controller: seven channels between guest RAM and the devices (0 MDEC input, 1 MDEC output,
// 2 GPU, 3 CD-ROM, 4 SPU, 5 memory read/clear, 6 ordering-table clear), the control registers
// DPCR and DICR, and the completion interrupt (line 3).
//
// Immediate transfers move their words when the guest starts them and only their completion is
// delayed; MDEC, CD-ROM and GPU linked-list transfers run in the background, paced by device
// service and by the device's readiness.
#pragma once

#include <cstdint>

#include "runtime/core/dma_gpu_ll.h"

inline constexpr int DMA_CHANNELS = 7;
enum DmaChannelId : int {
    DMA_CH_MDEC_IN = 0,
    DMA_CH_MDEC_OUT = 1,
    DMA_CH_GPU = 2,
    DMA_CH_CDROM = 3,
    DMA_CH_SPU = 4,
    DMA_CH_PIO = 5,
    DMA_CH_OTC = 6,
};

inline constexpr uint32_t DMA_MADR_BASE = 0x1F801080u;  // channel n at + 16 n: MADR, BCR, CHCR
inline constexpr uint32_t DMA_DPCR_ADDR = 0x1F8010F0u;
inline constexpr uint32_t DMA_DICR_ADDR = 0x1F8010F4u;
inline constexpr uint32_t DMA_DPCR_RESET = 0x07654321u;

inline constexpr uint32_t DMA_CHCR_TO_DEVICE = 1u << 0;  // direction: RAM to device
inline constexpr uint32_t DMA_CHCR_STEP_BACK = 1u << 1;  // address step -4
inline constexpr uint32_t DMA_CHCR_SYNC_SHIFT = 9;       // 0 immediate, 1 block, 2 linked list
inline constexpr uint32_t DMA_CHCR_BUSY = 1u << 24;
inline constexpr uint32_t DMA_CHCR_TRIGGER = 1u << 28;

inline constexpr uint32_t DMA_DICR_FORCE = 1u << 15;
inline constexpr uint32_t DMA_DICR_ENABLE_SHIFT = 16;   // bits 16..22: channel interrupt enables
inline constexpr uint32_t DMA_DICR_MASTER = 1u << 23;
inline constexpr uint32_t DMA_DICR_FLAG_SHIFT = 24;     // bits 24..30: channel flags
inline constexpr uint32_t DMA_DICR_IRQ = 1u << 31;      // computed on read

inline constexpr uint32_t DMA_SNAPSHOT_BYTES = 249;

struct DmaChannel {
    uint32_t madr;
    uint32_t bcr;
    uint32_t chcr;
};

// A background transfer (MDEC input, MDEC output, CD-ROM).
struct DmaAsyncTransfer {
    uint8_t active;
    uint8_t started;
    uint32_t total;
    uint32_t remaining;
    uint32_t accumulated;  // cycles not yet spent on words
    uint32_t start_addr;
};

// A transfer whose words have moved and whose completion waits.
struct DmaDelayedComplete {
    uint8_t pending;
    uint32_t words;
    uint32_t cycles_left;
};

// ---------------------------------------------------------------------------------------------
// Devices at the other end of the channels. Each installs its port at its own init (dma_init
// keeps them); the port is copied. An absent port or entry acts as open bus: words sent vanish,
// words fetched are 0, and readiness is never given, so a background transfer simply waits.

struct DmaGpuPort {
    void (*write_gp0)(uint32_t word);
    void (*set_gp0_source)(uint32_t addr);      // where the next GP0 word came from
    uint32_t (*read_gpuread)();
    void (*list_begin)();                        // a linked list starts
    void (*list_end)();                          // it ended or was cancelled
    void (*list_node)(uint32_t node, uint32_t words);
    void (*list_restore_rank)(int32_t rank);     // after a snapshot restore
    void (*list_prepass)(uint32_t addr);         // read ahead of the walk (widescreen)
};

struct DmaMdecPort {
    bool (*write_ready)();                       // input is accepted
    bool (*read_ready)();                        // decoded output is waiting
    uint32_t (*write_words)(const uint32_t* src, uint32_t count);  // -> words taken
    uint32_t (*read_word)();
    void (*in_start)(uint32_t addr);
    void (*in_end)(uint32_t addr, uint32_t words);
    void (*out_start)(uint32_t addr);
    void (*out_end)(uint32_t addr, uint32_t words);
};

// CD-ROM controller values that a transfer record keeps.
struct DmaCdromDebugValues {
    int32_t lba;
    uint32_t sector_size;
    uint32_t sector_read_pos;
    uint32_t sector_available;
    uint32_t mode;
};

struct DmaCdromPort {
    bool (*ready)();                             // a whole word of sector data is waiting
    uint32_t (*read_word)();
    uint32_t (*sector_word_count)();             // words of the current sector buffer
    int32_t (*setloc_lba)();                     // LBA of the last Setloc
    void (*debug_values)(DmaCdromDebugValues* out);
};

struct DmaSpuPort {
    void (*write_word)(uint32_t word);
    uint32_t (*read_word)();
};

// Without a CD-ROM controller a transfer with BS = 0 moves one 2048-byte sector.
inline constexpr uint32_t DMA_CDROM_ABSENT_SECTOR_WORDS = 512;

void dma_register_gpu(const DmaGpuPort* port);      // none removes the device
void dma_register_mdec(const DmaMdecPort* port);
void dma_register_cdrom(const DmaCdromPort* port);
void dma_register_spu(const DmaSpuPort* port);

// ---------------------------------------------------------------------------------------------
// Bookkeeping read by the memory bus and diagnostics while a transfer moves data.

extern int32_t g_dma_cur_ch;          // -1 when no transfer is moving data
extern uint32_t g_dma_cur_madr;
extern uint32_t g_dma_cur_bcr;
extern uint32_t g_dma_initiator_pc;   // guest PC of the store that started the moving transfer
extern int32_t g_dma_exec_depth;      // > 0 while DMA performs bus accesses

// ---------------------------------------------------------------------------------------------
// Device entry points.

void dma_init();
uint32_t dma_read(uint32_t addr);
void dma_write(uint32_t addr, uint32_t value);
// Halfword and byte writes: only the bytes in mask change; CHCR starts or cancels only when the
// mask covers bit 24, and DICR acknowledges only flags inside the mask.
void dma_write_masked(uint32_t addr, uint32_t value, uint32_t mask);
void dma_advance(uint32_t cycles);
// Distances in cycles, 0xFFFFFFFF when nothing is due. The internal event paces background
// transfers (device service); the interrupt forms look only at completions and need mask bit 3;
// the deliverable form counts only channels whose completion would raise line 3.
uint32_t dma_cycles_to_internal_event();
// Cycles until stepping does more than count delayed completions down: 0 while a background
// transfer or linked list runs (see runtime/core/clock_devices.h).
uint32_t dma_cycles_to_step();
uint32_t dma_cycles_to_irq(uint32_t mask);
uint32_t dma_cycles_to_deliverable_irq(uint32_t mask);
bool dma_cdrom_transfer_active();
uint32_t dma_get_dicr();  // read form, bit 31 computed
uint32_t dma_get_dpcr();

// Snapshot: a fixed little-endian image of 249 bytes. write with none only measures.
uint32_t dma_snapshot_bytes();
uint32_t dma_snapshot_write(uint8_t* buf);
// False, with nothing changed, unless len is exactly the snapshot size and every field is one the
// controller could have been in (flags 0 or 1, walker phase, lengths and addresses in range).
bool dma_snapshot_read(const uint8_t* buf, uint32_t len);

// ---------------------------------------------------------------------------------------------
// Diagnostics.

enum DmaTraceKind : uint32_t {
    DMA_TRACE_START = 83,     // 'S'
    DMA_TRACE_COMPLETE = 67,  // 'C'
    DMA_TRACE_DICR = 87,      // 'W'
};

struct DmaTraceEntry {
    uint64_t seq;
    uint32_t frame;
    uint32_t kind;
    uint32_t ch;              // 0xFFFFFFFF for a register write
    uint32_t words;
    uint32_t reg_addr;
    uint32_t reg_value;
    uint32_t reg_mask;
    uint32_t madr;
    uint32_t bcr;
    uint32_t chcr;
    uint32_t dpcr;
    uint32_t dicr_before;
    uint32_t dicr_after;
    uint32_t i_stat_before;
    uint32_t i_stat_after;
    uint32_t func;
    uint32_t pc;
};
inline constexpr uint32_t DMA_TRACE_CAPACITY = 16384;

struct CdromDmaCapture {
    uint64_t seq;
    uint32_t frame_start;
    uint32_t frame_end;
    uint32_t start_addr;
    uint32_t final_addr;
    uint32_t requested_words;
    uint32_t bcr;
    uint32_t chcr;
    uint32_t dpcr;
    uint32_t dicr_start;
    uint32_t dicr_end;
    uint32_t i_stat_start;
    uint32_t i_stat_end;
    uint32_t pc;
    uint32_t func;
    int32_t cd_lba;
    uint32_t cd_sector_size;
    uint32_t cd_sector_read_pos_start;
    uint32_t cd_mode;
    uint32_t cd_sector_available_start;
    uint32_t cd_sector_read_pos_end;
    uint32_t cd_sector_available_end;
    uint8_t completed;
    uint32_t moved_words;
    uint32_t first_words[16];
    uint32_t last_words[16];  // oldest first; fewer than 16 when fewer moved
};
inline constexpr uint32_t CDROM_DMA_HISTORY_CAPACITY = 8192;

struct CdDmaLogEntry {
    int32_t lba;
    uint32_t dest;
    uint32_t size;
};
inline constexpr uint32_t CD_DMA_LOG_CAPACITY = 65536;

struct DmaDebugChannel {
    uint32_t madr;
    uint32_t bcr;
    uint32_t chcr;
    uint32_t active;           // a background walk, transfer or delayed completion is open
    uint32_t remaining_words;
    uint32_t cycles_accum;     // background: cycles not yet spent; delayed: cycles still to wait
};

struct DmaDebugState {
    uint32_t dpcr;
    uint32_t dicr;
    DmaDebugChannel channels[DMA_CHANNELS];
};

// Copy the ring (DMA_TRACE_CAPACITY entries, slot = seq & mask) when out_ring is given; return
// the count of entries ever recorded.
uint64_t dma_debug_get_trace(DmaTraceEntry* out_ring);
void dma_debug_clear_trace();
uint64_t dma_debug_get_cdrom_history(CdromDmaCapture* out_ring);
void dma_debug_clear_cdrom_history();
uint32_t cd_dma_log_get_total();
// index counts all entries ever written; out_lba = -1 when it is not among the newest 65,536.
void cd_dma_log_get_entry(uint32_t index, int32_t* out_lba, uint32_t* out_dest, uint32_t* out_size);
void dma_debug_get_state(DmaDebugState* out);
