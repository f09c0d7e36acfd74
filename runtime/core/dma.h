// DMA controller: the entry points that device service, the idle skip and the interrupt
// scheduler use.
#pragma once

#include <cstdint>

void dma_advance(uint32_t cycles);
uint32_t dma_cycles_to_internal_event();
uint32_t dma_cycles_to_irq(uint32_t line_mask);
uint32_t dma_cycles_to_deliverable_irq(uint32_t line_mask);
