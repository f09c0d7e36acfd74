// MDEC motion decoder: run-length coded DCT blocks in (command port or DMA channel 0), 8x8
// greyscale blocks or 16x16 RGB macroblocks out (data port or DMA channel 1). A decode runs to the
// end at the moment its last parameter word arrives; its output is readable at once.
//
// Main thread only. mdec_init installs the ports on the memory bus, the two DMA channels and the
// boot-state section.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Device entry points.

// Power-on state, the start-up check of the fast paths against the plain formulas, and the
// registrations. Buffers of an earlier run are released.
void mdec_init();
// Address with its low three bits 0: the command/parameter port (writes) and the data port
// (reads); any other address: the control register (writes) and the status register (reads).
void mdec_write(uint32_t addr, uint32_t value);
uint32_t mdec_read(uint32_t addr);

// DMA channel 0: the same word intake as the command port. The block form stops while output is
// pending and returns the words it took.
void mdec_dma_write_word(uint32_t word);
uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t count);
bool mdec_dma_write_ready();
// DMA channel 1 and the data port: the next output word (0 when nothing is pending).
uint32_t mdec_dma_read_word();
// Up to count words; returns how many were copied.
uint32_t mdec_dma_read_words(uint32_t* out, uint32_t count);
bool mdec_dma_read_ready();

// ---------------------------------------------------------------------------------------------
// Activity: full-motion video detection by the host frame, the GPU and the debug server.

extern uint32_t g_mdec_decode_count;  // decode commands since start, wrapping
uint32_t mdec_get_decode_count();
// A colour decode happened within n * 10 ms + 5 ms of guest time.
bool mdec_recently_active(uint32_t n);
// Guest cycles since the last colour decode; -1 when there was none (or it lies ahead).
int64_t mdec_color_age_cycles();

// ---------------------------------------------------------------------------------------------
// State image: version 1, little-endian, 340 + 2n + s bytes (n parameter halfwords received, s
// output bytes produced).

inline constexpr uint32_t MDEC_SNAPSHOT_VERSION = 1;
inline constexpr uint32_t MDEC_SNAPSHOT_FIXED_BYTES = 340;

uint64_t mdec_snapshot_bytes();  // 0 when the image would not fit 32 bits
// Writes exactly mdec_snapshot_bytes() bytes; nothing for a null buffer.
void mdec_snapshot_write(uint8_t* buf);
// 1 when restored; 0, with nothing changed, when the image is refused.
int mdec_snapshot_read(const uint8_t* buf, uint32_t len);

// ---------------------------------------------------------------------------------------------
// Diagnostics.

struct MdecDebugState {
    uint32_t command;
    uint32_t expected_halfwords;
    uint32_t input_count;
    uint32_t output_size;
    uint32_t output_pos;
    uint32_t output_depth;
    uint32_t output_signed;
    uint32_t output_bit15;
    uint32_t busy;
    uint32_t input_full;
    uint32_t enable_dma_in;
    uint32_t enable_dma_out;
    uint32_t last_status;
    uint32_t decode_macroblocks;
    uint32_t decode_blocks;
    uint32_t decode_stop_reason;
    uint32_t decode_input_pos;
    uint32_t decode_input_end;
    uint32_t dma_in_words;
    uint32_t dma_out_words;
    uint32_t dma_read_underflows;
};
void mdec_debug_get_state(MdecDebugState* out);  // nothing for null

// How the last decode command ended.
enum MdecStopReason : uint32_t {
    MDEC_STOP_NONE = 0,
    MDEC_STOP_INPUT_END = 1,  // every unit complete
    // 2 + the blocks of the unfinished macroblock: 3 after Cr, 4 after Cb, ... 7 after Y3.
};

// The event ring's records and kinds. Nothing records into it yet: only the readers exist.
inline constexpr uint32_t MDEC_TRACE_CAPACITY = 4096;
enum MdecTraceKind : uint32_t {
    MDEC_TRACE_RESET = 1,
    MDEC_TRACE_CTRL_WRITE = 2,
    MDEC_TRACE_CMD_BEGIN = 3,
    MDEC_TRACE_CMD_DONE = 4,
    MDEC_TRACE_DECODE_DONE = 5,
    MDEC_TRACE_DMA_IN_START = 6,
    MDEC_TRACE_DMA_IN_END = 7,
    MDEC_TRACE_DMA_OUT_START = 8,
    MDEC_TRACE_DMA_OUT_END = 9,
    MDEC_TRACE_OUTPUT_DRAINED = 10,
    MDEC_TRACE_READ_UNDERFLOW = 11,
};
struct MdecTraceRecord {
    uint64_t seq;
    uint32_t frame;
    uint32_t kind;
    uint32_t value;
    uint32_t command;
    uint32_t input_count;
    uint32_t expected_halfwords;
    uint32_t output_size;
    uint32_t output_pos;
    uint32_t macroblocks;
    uint32_t blocks;
    uint32_t stop_reason;
    uint32_t underruns;
};
uint64_t mdec_debug_get_event_total();
// Records with sequence numbers in [from, to) still held, oldest first, at most max.
uint32_t mdec_debug_copy_events(uint64_t from, uint64_t to, MdecTraceRecord* out, uint32_t max);
void mdec_debug_clear();

// Brackets the DMA controller calls around each channel 0 and channel 1 transfer.
void mdec_debug_dma_in_start(uint32_t addr);
void mdec_debug_dma_in_end(uint32_t addr, uint32_t words);
void mdec_debug_dma_out_start(uint32_t addr);
void mdec_debug_dma_out_end(uint32_t addr, uint32_t words);
