// DMA controller: its register window as the memory bus reaches it, and the transfer bookkeeping
// it publishes for the bus and diagnostics.
#pragma once

#include <cstdint>

extern int32_t g_dma_exec_depth;     // > 0 while a transfer performs bus accesses
extern uint32_t g_dma_initiator_pc;  // store PC that started that transfer
extern int32_t g_dma_cur_ch;         // -1 when no transfer is moving data
extern uint32_t g_dma_cur_madr;
extern uint32_t g_dma_cur_bcr;

uint32_t dma_read(uint32_t addr);
void dma_write(uint32_t addr, uint32_t value);
void dma_write_masked(uint32_t addr, uint32_t value, uint32_t mask);
