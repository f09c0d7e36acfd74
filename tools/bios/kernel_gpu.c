/* The GPU helpers of the A0 table: commands and parameters by GP0 (GPU_cw, GPU_cwp), GP1 commands
   (SendGP1Command), pictures into VRAM by the CPU (GPU_dw) and by DMA channel 2 (gpu_send_dma), a
   linked list of primitives by DMA (send_gpu_linked_list), stopping the GPU's DMA
   (gpu_abort_dma), the status (GetGPUStatus) and the wait for the GPU (gpu_sync). Every wait is
   bounded: a GPU that never gets ready makes the call answer -1 instead of hanging the kernel. */
#include "tools/bios/bios.h"

#pragma GCC optimize("Os")  /* the kernel must fit below the shell */

#define GP0 HW32(0x1F801810)
#define GP1 HW32(0x1F801814)
#define GPUSTAT HW32(0x1F801814)
#define DMA2_MADR HW32(0x1F8010A0)
#define DMA2_BCR HW32(0x1F8010A4)
#define DMA2_CHCR HW32(0x1F8010A8)

#define STAT_READY_FOR_COMMAND (1u << 26)
#define DMA_BUSY (1u << 24)
#define DMA2_ENABLE 0x0800            /* DPCR bit of channel 2 */
#define DMA_BLOCKS_FROM_RAM 0x01000201
#define DMA_LIST_FROM_RAM 0x01000401
#define DMA_STOPPED 0x00000401
#define GP1_DMA_OFF 0x04000000
#define GP1_DMA_TO_GPU 0x04000002
#define GP1_ACK_IRQ 0x02000000
#define GP1_RESET_BUFFER 0x01000000
#define GP0_COPY_TO_VRAM 0xA0000000
#define GPU_POLLS 0x00400000u
#define DMA_BLOCK_WORDS 16

static int dma_wait(void) {
    for (u32 n = 0; n < GPU_POLLS; ++n) {
        if (!(DMA2_CHCR & DMA_BUSY)) return 0;
    }
    return -1;
}

static int stat_wait(u32 bit) {
    for (u32 n = 0; n < GPU_POLLS; ++n) {
        if (GPUSTAT & bit) return 0;
    }
    return -1;
}

/* A0:4E gpu_sync(): waits for the GPU's DMA to end and for the GPU to take a command; 0, or -1
   when it does not come. */
s32 k_gpu_sync(void) {
    if (dma_wait() < 0) return -1;
    return stat_wait(STAT_READY_FOR_COMMAND);
}

/* A0:49 GPU_cw(command): one GP0 word once the GPU is ready; gpu_sync's answer. */
s32 k_gpu_cw(u32 command) {
    const s32 r = k_gpu_sync();
    GP0 = command;
    return r;
}

/* A0:4A GPU_cwp(src, count): a command and its parameters, `count` words. */
s32 k_gpu_cwp(const u32* src, u32 count) {
    const s32 r = k_gpu_sync();
    for (u32 i = 0; i < count; ++i) GP0 = src[i];
    return r;
}

/* A0:48 SendGP1Command(command). */
void k_send_gp1(u32 command) { GP1 = command; }

/* A0:4D GetGPUStatus(). */
u32 k_get_gpu_status(void) { return GPUSTAT; }

static u32 copy_header(u32 x, u32 y, u32 w, u32 h) {
    GP0 = GP0_COPY_TO_VRAM;
    GP0 = (y & 0xFFFF) << 16 | (x & 0xFFFF);
    GP0 = (h & 0xFFFF) << 16 | (w & 0xFFFF);
    return ((w & 0xFFFF) * (h & 0xFFFF) + 1) / 2;
}

/* A0:46 GPU_dw(x, y, width, height, src): a rectangle of 16-bit pixels into VRAM, word by word. */
s32 k_gpu_dw(u32 x, u32 y, u32 w, u32 h, const u32* src) {
    const s32 r = k_gpu_sync();
    const u32 words = copy_header(x, y, w, h);
    for (u32 i = 0; i < words; ++i) GP0 = src[i];
    return r;
}

/* A0:47 gpu_send_dma(x, y, width, height, src): the same by DMA channel 2 in blocks of 16 words
   (what the GPU's FIFO takes); words past the last whole block follow by the CPU. Returns once
   the whole rectangle went. */
s32 k_gpu_send_dma(u32 x, u32 y, u32 w, u32 h, const u32* src) {
    if (k_gpu_sync() < 0) return -1;
    const u32 words = copy_header(x, y, w, h);
    const u32 blocks = words / DMA_BLOCK_WORDS;
    s32 r = 0;
    if (blocks) {
        HW32(DMA_DPCR) = HW32(DMA_DPCR) | DMA2_ENABLE;
        GP1 = GP1_DMA_TO_GPU;
        DMA2_MADR = (u32)src & 0x1FFFFC;
        DMA2_BCR = blocks << 16 | DMA_BLOCK_WORDS;
        DMA2_CHCR = DMA_BLOCKS_FROM_RAM;
        r = dma_wait();
        GP1 = GP1_DMA_OFF;
    }
    for (u32 i = blocks * DMA_BLOCK_WORDS; i < words && r == 0; ++i) GP0 = src[i];
    return r;
}

/* A0:4B send_gpu_linked_list(src): a linked list of primitives (an ordering table) by DMA channel
   2; returns once the list went. */
s32 k_send_gpu_linked_list(const u32* src) {
    if (k_gpu_sync() < 0) return -1;
    HW32(DMA_DPCR) = HW32(DMA_DPCR) | DMA2_ENABLE;
    GP1 = GP1_DMA_TO_GPU;
    DMA2_MADR = (u32)src & 0x1FFFFC;
    DMA2_BCR = 0;
    DMA2_CHCR = DMA_LIST_FROM_RAM;
    const s32 r = dma_wait();
    GP1 = GP1_DMA_OFF;
    return r;
}

/* A0:4C gpu_abort_dma(): channel 2 stopped, the GPU's DMA off, its interrupt acknowledged and its
   command buffer emptied. */
void k_gpu_abort_dma(void) {
    DMA2_CHCR = DMA_STOPPED;
    GP1 = GP1_DMA_OFF;
    GP1 = GP1_ACK_IRQ;
    GP1 = GP1_RESET_BUFFER;
}
