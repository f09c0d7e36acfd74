// Register addresses and a stepping loop shared by the DMA tests.
#pragma once

#include <cstdint>

#include "fake_machine.h"
#include "runtime/core/dma.h"

inline constexpr uint32_t NO_EVENT = 0xFFFFFFFFu;
inline constexpr uint32_t DMA_IRQ_BIT = 1u << 3;

inline uint32_t madr_reg(int ch) { return DMA_MADR_BASE + 16u * ch; }
inline uint32_t bcr_reg(int ch) { return DMA_MADR_BASE + 16u * ch + 4; }
inline uint32_t chcr_reg(int ch) { return DMA_MADR_BASE + 16u * ch + 8; }

inline void enable_channel(int ch) { dma_write(DMA_DPCR_ADDR, dma_read(DMA_DPCR_ADDR) | 8u << (4 * ch)); }
inline void enable_irq(int ch) { dma_write(DMA_DICR_ADDR, DMA_DICR_MASTER | 1u << (DMA_DICR_ENABLE_SHIFT + ch)); }
inline bool channel_busy(int ch) { return dma_read(chcr_reg(ch)) & DMA_CHCR_BUSY; }

inline void start_channel(int ch, uint32_t madr, uint32_t bcr, uint32_t chcr)
{
    dma_write(madr_reg(ch), madr);
    dma_write(bcr_reg(ch), bcr);
    dma_write(chcr_reg(ch), chcr);
}

// Steps the controller as device service does, by the distance to its next event, until the
// channel is idle; g_fake.now is the time at the end of each step. Returns the cycles taken.
inline uint64_t run_until_idle(int ch, uint64_t limit = 1ull << 24)
{
    uint64_t t = 0;
    while (channel_busy(ch) && t < limit) {
        uint32_t d = dma_cycles_to_internal_event();
        if (d == NO_EVENT)
            break;
        if (d == 0)
            d = 1;
        t += d;
        g_fake.now = t;
        dma_advance(d);
    }
    return t;
}
