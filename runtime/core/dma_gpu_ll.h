// Background walker of the GPU's ordering-table linked lists (DMA channel 2, linked-list mode).
//
// A small state machine that knows nothing of the bus or the GPU: it follows a chain of
// nodes (header word: next-node address in bits 0..23, payload length in bits 24..31) through a
// table of operations, one node per step, with a fixed cost per header and per payload word.
#pragma once

#include <cstdint>

enum : uint8_t {
    DMA_GPU_LL_PHASE_HEADER = 1,   // read the next header
    DMA_GPU_LL_PHASE_PAYLOAD = 2,  // send the current node's payload
    DMA_GPU_LL_PHASE_FINISH = 3,   // the last payload is out; complete when its time is up
};

inline constexpr uint32_t DMA_GPU_LL_END = 0xFFFFFFu;          // next-node value ending a chain
inline constexpr uint32_t DMA_GPU_LL_HEADER_CYCLES = 8u;       // before each header
inline constexpr uint32_t DMA_GPU_LL_PAYLOAD_CYCLES = 5u;      // from a header to its payload

// Walker state. The field order is the order of the DMA controller's snapshot.
struct DmaGpuLinkedList {
    uint8_t active;
    uint8_t phase;
    uint8_t emit;      // the current node's payload goes to the GPU (the node hook accepted it)
    uint8_t aborted;   // stopped early: budget exhausted or an invalid phase
    uint32_t start;    // first node, after resolution
    uint32_t node;     // current node
    uint32_t next;     // current header's next-node field
    uint32_t words;    // current header's payload length
    uint32_t wait;     // cycles left before the next step
    uint32_t visited;  // headers read so far
    uint32_t budget;   // most headers that may be read
    uint32_t moved;    // words read so far, headers included
    int32_t rank;      // index of the last payload-free node, -1 before the first
};

// What the walker does to the world. Every entry takes the caller's opaque value first; any entry
// but read may be absent (resolve = identity, begin_node = accept, emit and complete = nothing).
// Without read the walker does nothing.
struct GpuLlOps {
    uint32_t (*resolve)(void* user, uint32_t addr);
    uint32_t (*read)(void* user, uint32_t addr);
    bool (*begin_node)(void* user, uint32_t node, uint32_t words);  // false: skip the payload
    void (*emit)(void* user, uint32_t addr, uint32_t word);
    void (*complete)(void* user, bool stopped_early);
};

void dma_gpu_ll_start(DmaGpuLinkedList* ll, uint32_t addr, uint32_t budget);
void dma_gpu_ll_cancel(DmaGpuLinkedList* ll);
// 0xFFFFFFFF when no walk is active; else the cycles to the next step (at least 1).
uint32_t dma_gpu_ll_cycles_to_event(const DmaGpuLinkedList* ll);
// At most one step per call: cycles beyond the step's wait are not carried over, so callers step
// by the distance that dma_gpu_ll_cycles_to_event reports.
void dma_gpu_ll_advance(DmaGpuLinkedList* ll, uint32_t cycles, const GpuLlOps* ops, void* user);
