/* GPU helpers: GPU_cw, GPU_cwp, SendGP1Command, GPU_dw, gpu_send_dma, send_gpu_linked_list,
   gpu_abort_dma, GetGPUStatus and gpu_sync. Everything is drawn into the rows from y = 480,
   below what the boot shows, and read back through GPUREAD.
   v[0..3]: the pixels GPU_dw wrote, read back (two a word); v[4..35]: gpu_send_dma's 64 pixels
   read back; v[36]: a pixel of the fill; v[37]: a pixel of the list's rectangle; v[38]: the status
   after the display-mode and texture-page commands. */
#include "ktest.h"

#define GPUSTAT (*(volatile u32*)0x1F801814)
#define GPUREAD (*(volatile u32*)0x1F801810)
#define DMA2_CHCR (*(volatile u32*)0x1F8010A8)
#define ROW 480
#define STAT_READY_TO_SEND_VRAM (1u << 27)

static const u32 s_dw_pixels[4] = {0x7C1F03E0, 0x00011234, 0x7FFF0000, 0x4210ABCD};
static u32 s_dma_pixels[32];
static u32 s_list[4];  /* one node: a 16x16 green rectangle, then the end of the list */

/* `count` words of VRAM from (x, y), `w` pixels a row, through GPUREAD. */
static int read_back(u32 x, u32 y, u32 w, u32 h, u32* out, u32 count) {
    const u32 copy[3] = {0xC0000000, y << 16 | x, h << 16 | w};
    sys_GPU_cwp(copy, 3);
    u32 n = 0;
    while (!(GPUSTAT & STAT_READY_TO_SEND_VRAM)) {
        if (++n == 100000) return 0;
    }
    for (u32 i = 0; i < count; ++i) out[i] = GPUREAD;
    return 1;
}

void ktest_gpu(KtestGroup* g) {
    CHECK(g, sys_gpu_sync() == 0);
    CHECK(g, sys_GetGPUStatus() == GPUSTAT);

    /* Drawing area over the whole of VRAM, no offset, no mask. */
    const u32 area[4] = {0xE3000000, 0xE4000000 | 511u << 10 | 1023u, 0xE5000000, 0xE6000000};
    CHECK(g, sys_GPU_cwp(area, 4) == 0);
    CHECK(g, sys_GPU_cw(0xE100020F) == 0);  /* texture page: x base 15, dithering */
    sys_SendGP1Command(0x08000001);          /* display mode: 320 wide */
    g->v[38] = sys_GetGPUStatus();
    CHECK(g, (g->v[38] & 0x7FF) == 0x20F);
    CHECK(g, ((g->v[38] >> 17) & 3) == 1);

    const u32 fill[3] = {0x020000FF, ROW << 16 | 0, 16u << 16 | 16};  /* red */
    CHECK(g, sys_GPU_cwp(fill, 3) == 0);
    u32 word = 0;
    CHECK(g, read_back(4, ROW + 4, 2, 1, &word, 1));
    g->v[36] = word;

    CHECK(g, sys_GPU_dw(64, ROW, 4, 2, s_dw_pixels) == 0);
    CHECK(g, read_back(64, ROW, 4, 2, &g->v[0], 4));
    int same = 1;
    for (u32 i = 0; i < 4; ++i) same &= g->v[i] == s_dw_pixels[i];
    CHECK(g, same);

    for (u32 i = 0; i < 32; ++i) s_dma_pixels[i] = (i * 0x0421u) << 16 | (0x7FFF - i * 3);
    CHECK(g, sys_gpu_send_dma(128, ROW, 32, 2, s_dma_pixels) == 0);
    CHECK(g, (DMA2_CHCR & 0x01000000) == 0);
    CHECK(g, read_back(128, ROW, 32, 2, &g->v[4], 32));
    same = 1;
    for (u32 i = 0; i < 32; ++i) same &= g->v[4 + i] == s_dma_pixels[i];
    CHECK(g, same);

    /* A rectangle at (200, ROW), 16 x 16, green; the node's header: 3 words, then the end. */
    s_list[0] = 3u << 24 | 0xFFFFFF;
    s_list[1] = 0x6000FF00;
    s_list[2] = ROW << 16 | 200;
    s_list[3] = 16u << 16 | 16;
    CHECK(g, sys_send_gpu_linked_list(s_list) == 0);
    CHECK(g, sys_gpu_sync() == 0);
    CHECK(g, read_back(204, ROW + 4, 2, 1, &word, 1));
    g->v[37] = word;

    sys_gpu_abort_dma();
    CHECK(g, (DMA2_CHCR & 0x01000000) == 0);
    CHECK(g, ((GPUSTAT >> 29) & 3) == 0);
    CHECK(g, sys_gpu_sync() == 0);
    ktest_end(g, "gpu");
}
