/* Kestravin demo: the scene. Driven by the vblank event: each frame it builds an ordering table
   of GPU packets (a clear, a rotating lit and textured cube transformed by the GTE, a shaded
   pyramid, semi-transparent sprites, lines, a VRAM copy and a text panel with the demo's check
   results), sends it to the GPU by DMA channel 2 as a linked list, waits for the vblank and shows
   the buffer it drew. A few frames show a 24-bit picture instead. The pad in port 1 moves the cube
   (and the pyramid that circles it), Cross plays the effect and Start ends the scene; the music
   plays throughout (demo_sound.c). Everything is integer arithmetic and follows the frame count,
   so the pictures and the sound are the same however fast the machine runs. */
#include "tools/demo/demo.h"
#include "tools/demo/demo_font.h"

#define GP0 HW32(0x1F801810)
#define GP1 HW32(0x1F801814)
#define GPUREAD HW32(0x1F801810)
#define GPUSTAT HW32(0x1F801814)
#define D2_MADR HW32(0x1F8010A0)
#define D2_BCR HW32(0x1F8010A4)
#define D2_CHCR HW32(0x1F8010A8)
#define DPCR HW32(0x1F8010F0)

#define DMA_BUSY 0x01000000
#define DMA2_BLOCK_TO_GPU 0x01000201
#define DMA2_LIST_TO_GPU 0x01000401
#define DPCR_GPU_ENABLE 0x800
#define DPCR_MDEC_ENABLE 0x88

#define MDEC0 HW32(0x1F801820)  /* command and parameters */
#define MDEC1 HW32(0x1F801824)  /* control */
#define D0_MADR HW32(0x1F801080)
#define D0_BCR HW32(0x1F801084)
#define D0_CHCR HW32(0x1F801088)
#define D1_MADR HW32(0x1F801090)
#define D1_BCR HW32(0x1F801094)
#define D1_CHCR HW32(0x1F801098)
#define DMA_BLOCK_TO_DEVICE 0x01000201
#define DMA_BLOCK_FROM_DEVICE 0x01000200

#define IRQ_VBLANK 0x01
#define VBLANK_EVENT_CLASS 0xF2000003
#define EVENT_SPEC_INTERRUPT 2
#define EVENT_MODE_MARK 0x2000

#define SCREEN_W 320
#define SCREEN_H 240
/* The 24-bit picture's frames, counted from the first frame. */
#define DEPTH24_FIRST 40
#define DEPTH24_FRAMES 4

/* VRAM layout: two 320 x 240 draw buffers at (0, 0) and (0, 240), textures from x 640. */
#define FONT_X 640   /* 4-bit font, 16 glyphs a row, 128 x 56 texels (the kana after ASCII) */
#define TEX4_X 704   /* 4-bit pattern, 64 x 64 */
#define TEX8_X 768   /* 8-bit pattern, 64 x 64 */
#define BADGE_X 896  /* 15-bit picture, 32 x 32, copied to the screen each frame */
#define PIC_X 896    /* the MDEC picture, 15-bit, below the badge */
#define PIC_Y 64
#define CLUT_Y 480   /* font CLUT (0, 480), pattern CLUT (16, 480), 8-bit CLUT (0, 481) */

#define TPAGE(x, depth, semi) (((x) >> 6) | ((semi) << 5) | ((depth) << 7))
#define CLUT(x, y) (((y) << 6) | ((x) >> 4))
#define RGB15(r, g, b) ((u16)((r) | (g) << 5 | (b) << 10))
/* Texels with this bit blend when their primitive is semi-transparent. */
#define STP 0x8000
#define XY(x, y) (((u32)(y) << 16) | ((u32)(x) & 0xFFFF))

/* ---- GPU and DMA ---- */

static void dma2_wait(void) {
    for (u32 n = 0; (D2_CHCR & DMA_BUSY) && n < 0x1000000; ++n) {
    }
}

/* A0h: a CPU-to-VRAM copy of w x h halfwords (w * h even), its pixels sent by DMA in block mode. */
static void vram_upload(const void* pixels, u32 x, u32 y, u32 w, u32 h) {
    dma2_wait();
    GP0 = 0x01000000;  /* clear the texture cache */
    GP0 = 0xA0000000;
    GP0 = XY(x, y);
    GP0 = XY(w, h);
    D2_MADR = (u32)pixels;
    D2_BCR = (1u << 16) | (w * h / 2);
    D2_CHCR = DMA2_BLOCK_TO_GPU;
    dma2_wait();
}

/* C0h: reads back w x h halfwords (w * h even) through GPUREAD. */
static void vram_download(u32* words, u32 x, u32 y, u32 w, u32 h) {
    dma2_wait();
    GP0 = 0xC0000000;
    GP0 = XY(x, y);
    GP0 = XY(w, h);
    for (u32 n = 0; !(GPUSTAT & (1u << 27)) && n < 0x10000; ++n) {
    }
    for (u32 i = 0; i < w * h / 2; ++i) words[i] = GPUREAD;
}

static void display_mode(int depth24) {
    GP1 = 0x08000001 | (depth24 ? 0x10 : 0);  /* 320 wide, 240 lines, NTSC */
}

static void display_start(u32 x, u32 y) { GP1 = 0x05000000 | x | (y << 10); }

static void gpu_setup(void) {
    GP1 = 0x00000000;  /* reset: display off */
    GP1 = 0x06000000 | 0x260 | ((0x260 + SCREEN_W * 8) << 12);
    GP1 = 0x07000000 | 16 | ((16 + SCREEN_H) << 10);
    display_mode(0);
    display_start(0, 0);
    GP1 = 0x04000002;  /* DMA: CPU to GP0 */
    DPCR |= DPCR_GPU_ENABLE;
}

/* ---- Textures ---- */

static u16 s_upload[64 * 64];  /* staging for the largest texture, in halfwords */

static u32 upload_font(void) {
    u16* t = s_upload;  /* 32 halfwords x 56 rows */
    for (u32 i = 0; i < 32 * 56; ++i) t[i] = 0;
    for (u32 g = 0; g < DEMO_FONT_GLYPHS + DEMO_KANA_GLYPHS; ++g) {
        const u32 gx = (g % 16) * 8, gy = (g / 16) * 8;
        for (u32 row = 0; row < 8; ++row) {
            const u32 bits = g < DEMO_FONT_GLYPHS ? demo_font[g][row] : demo_kana[g - DEMO_FONT_GLYPHS][row];
            for (u32 px = 0; px < 8; ++px) {
                if (!(bits >> px & 1)) continue;
                const u32 tx = gx + px;
                t[(gy + row) * 32 + tx / 4] |= (u16)(1u << (4 * (tx % 4)));
            }
        }
    }
    vram_upload(t, FONT_X, 0, 32, 56);
    static u16 clut[16];
    clut[0] = 0;                               /* transparent */
    clut[1] = RGB15(31, 31, 31);
    vram_upload(clut, 0, CLUT_Y, 16, 1);
    return t[0] ^ t[33 * 8 + 1];  /* a digest of two words for the read-back check */
}

/* A 4-bit pattern: rings of 16 colours, a checker laid over them. */
static void upload_tex4(void) {
    u16* t = s_upload;  /* 16 halfwords x 64 rows */
    for (u32 y = 0; y < 64; ++y) {
        for (u32 hw = 0; hw < 16; ++hw) {
            u32 v = 0;
            for (u32 k = 0; k < 4; ++k) {
                const u32 x = hw * 4 + k;
                const s32 dx = (s32)x - 32, dy = (s32)y - 32;
                u32 index = (u32)((dx * dx + dy * dy) >> 5) & 7;
                if (((x >> 4) ^ (y >> 4)) & 1) index += 8;
                v |= index << (4 * k);
            }
            t[y * 16 + hw] = (u16)v;
        }
    }
    vram_upload(t, TEX4_X, 0, 16, 64);
    static u16 clut[16];
    for (u32 i = 0; i < 8; ++i) {
        clut[i] = STP | RGB15(31 - i * 3, 8 + i * 3, 4);
        clut[i + 8] = STP | RGB15(4, 10 + i * 2, 31 - i * 2);
    }
    vram_upload(clut, 16, CLUT_Y, 16, 1);
}

/* An 8-bit pattern: diagonal bands of 256 colours. */
static void upload_tex8(void) {
    u16* t = s_upload;  /* 32 halfwords x 64 rows */
    for (u32 y = 0; y < 64; ++y) {
        for (u32 hw = 0; hw < 32; ++hw) {
            const u32 x0 = hw * 2, x1 = x0 + 1;
            const u32 i0 = ((x0 * 4) ^ (y * 4)) & 0xFF, i1 = ((x1 * 4) ^ (y * 4)) & 0xFF;
            t[y * 32 + hw] = (u16)(i0 | i1 << 8);
        }
    }
    vram_upload(t, TEX8_X, 0, 32, 64);
    static u16 clut[256];
    for (u32 i = 0; i < 256; ++i) clut[i] = STP | RGB15(i >> 3, (i * 3 >> 3) & 31, 31 - (i >> 3));
    vram_upload(clut, 0, CLUT_Y + 1, 256, 1);
}

/* A 15-bit badge: a disc with a ring, on a dark square. */
static void upload_badge(void) {
    u16* t = s_upload;
    for (u32 y = 0; y < 32; ++y) {
        for (u32 x = 0; x < 32; ++x) {
            const s32 dx = (s32)x - 16, dy = (s32)y - 16;
            const s32 d = dx * dx + dy * dy;
            u16 c = RGB15(2, 2, 6);
            if (d < 64) c = RGB15(31, 24, 4);
            else if (d < 144) c = RGB15(4 + x / 2, 12, 24);
            else if (d < 225) c = RGB15(31, 31, 31);
            t[y * 32 + x] = c;
        }
    }
    vram_upload(t, BADGE_X, 0, 32, 32);
}

/* ---- GTE ---- */

#define GTE_RTPS 0x0180001
#define GTE_RTPT 0x0280030
#define GTE_NCLIP 0x1400006
#define GTE_AVSZ3 0x158002D
#define GTE_AVSZ4 0x168002E
#define GTE_NCCS 0x108041B
#define GTE_NCDS 0x0E80413
#define GTE_MVMVA_RT_V0_TR 0x0480012

#define CTC2(value, reg) __asm__ volatile("ctc2 %0, $" #reg "\n\tnop" ::"r"(value))
#define MTC2(value, reg) __asm__ volatile("mtc2 %0, $" #reg "\n\tnop" ::"r"(value))
#define MFC2(reg) ({ u32 v_; __asm__ volatile("mfc2 %0, $" #reg "\n\tnop" : "=r"(v_)); v_; })
#define COP2(cmd) __asm__ volatile("nop\n\tc2 %0\n\tnop\n\tnop" ::"i"(cmd))
/* A screen word straight from the GTE into a packet, as a geometry library stores it. */
#define SWC2(reg, addr) __asm__ volatile("swc2 $" #reg ", 0(%0)" ::"r"(addr) : "memory")

typedef struct { s16 x, y, z, pad; } Vec;

static const s16 s_sin_quarter[65] = {
    0,    101,  201,  301,  401,  501,  601,  700,  799,  897,  995,  1092, 1189, 1285, 1380, 1474, 1567,
    1660, 1751, 1842, 1931, 2019, 2106, 2191, 2276, 2359, 2440, 2520, 2598, 2675, 2751, 2824, 2896, 2967,
    3035, 3102, 3166, 3229, 3290, 3349, 3406, 3461, 3513, 3564, 3612, 3659, 3703, 3745, 3784, 3822, 3857,
    3889, 3920, 3948, 3973, 3996, 4017, 4036, 4052, 4065, 4076, 4085, 4091, 4095, 4096};

/* sin of a / 256 turns, in 4.12 fixed point. */
static s32 isin(u32 a) {
    a &= 255;
    const u32 q = a >> 6, i = a & 63;
    switch (q) {
    case 0: return s_sin_quarter[i];
    case 1: return s_sin_quarter[64 - i];
    case 2: return -s_sin_quarter[i];
    default: return -s_sin_quarter[64 - i];
    }
}
static s32 icos(u32 a) { return isin(a + 64); }

/* 4.12 matrices, rows first. */
typedef struct { s32 m[3][3]; } Mat;

static Mat mat_mul(const Mat* a, const Mat* b) {
    Mat r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r.m[i][j] = (a->m[i][0] * b->m[0][j] + a->m[i][1] * b->m[1][j] + a->m[i][2] * b->m[2][j]) >> 12;
    return r;
}

static Mat rotation(u32 ax, u32 ay) {
    const s32 cx = icos(ax), sx = isin(ax), cy = icos(ay), sy = isin(ay);
    const Mat rx = {{{4096, 0, 0}, {0, cx, -sx}, {0, sx, cx}}};
    const Mat ry = {{{cy, 0, sy}, {0, 4096, 0}, {-sy, 0, cy}}};
    return mat_mul(&ry, &rx);
}

static u32 pack16(s32 lo, s32 hi) { return ((u32)lo & 0xFFFF) | ((u32)hi << 16); }

static void gte_set_rotation(const Mat* r) {
    CTC2(pack16(r->m[0][0], r->m[0][1]), 0);
    CTC2(pack16(r->m[0][2], r->m[1][0]), 1);
    CTC2(pack16(r->m[1][1], r->m[1][2]), 2);
    CTC2(pack16(r->m[2][0], r->m[2][1]), 3);
    CTC2((u32)r->m[2][2], 4);
}

static void gte_set_translation(s32 x, s32 y, s32 z) {
    CTC2((u32)x, 5);
    CTC2((u32)y, 6);
    CTC2((u32)z, 7);
}

/* The light matrix: three world light directions seen from the object, so the lighting stays with
   the world while the object turns (L * R). */
static void gte_set_lights(const Mat* r) {
    static const Mat lights = {{{-2365, -2365, -2365}, {3000, -1000, 2000}, {0, 3500, -1500}}};
    const Mat l = mat_mul(&lights, r);
    CTC2(pack16(l.m[0][0], l.m[0][1]), 8);
    CTC2(pack16(l.m[0][2], l.m[1][0]), 9);
    CTC2(pack16(l.m[1][1], l.m[1][2]), 10);
    CTC2(pack16(l.m[2][0], l.m[2][1]), 11);
    CTC2((u32)l.m[2][2], 12);
}

/* The console refuses GTE instructions (a coprocessor-unusable exception) while SR.CU2 is clear:
   it is set before the first one, as a game's geometry library does. */
#define SR_CU2 0x40000000

static void gte_enable(void) {
    u32 sr;
    __asm__ volatile("mfc0 %0, $12\n\tnop" : "=r"(sr));
    __asm__ volatile("mtc0 %0, $12\n\tnop\n\tnop" ::"r"(sr | SR_CU2));
}

static void gte_setup(void) {
    gte_enable();
    /* Colours of the three lights (columns), the ambient light, the far colour for depth cueing. */
    CTC2(pack16(3400, 600), 16);   /* LR1 LR2 */
    CTC2(pack16(600, 3000), 17);   /* LR3 LG1 */
    CTC2(pack16(2400, 900), 18);   /* LG2 LG3 */
    CTC2(pack16(1200, 900), 19);   /* LB1 LB2 */
    CTC2(3600, 20);                /* LB3 */
    CTC2(600, 13);                 /* RBK, GBK, BBK */
    CTC2(600, 14);
    CTC2(900, 15);
    CTC2(0x600, 21);               /* far colour */
    CTC2(0x300, 22);
    CTC2(0x900, 23);
    CTC2((SCREEN_W / 2) << 16, 24);  /* OFX, OFY */
    CTC2((SCREEN_H / 2) << 16, 25);
    CTC2(240, 26);                 /* H */
    CTC2((u32)-200, 27);           /* DQA, DQB: depth cueing grows with distance */
    CTC2(0x00D00000, 28);
    CTC2(0x155, 29);               /* ZSF3, ZSF4: average depths */
    CTC2(0x100, 30);
}

/* RTPS of a vertex at the origin with identity rotation and translation (0, 0, 480): the centre
   of the screen, at depth 480. */
static u32 gte_check(void) {
    const Mat identity = {{{4096, 0, 0}, {0, 4096, 0}, {0, 0, 4096}}};
    gte_set_rotation(&identity);
    gte_set_translation(32, -16, 480);
    MTC2(0, 0);
    MTC2(0, 1);
    COP2(GTE_RTPS);
    const u32 sxy = MFC2(14), sz = MFC2(19);
    /* x = 160 + 32 * 240 / 480, y = 120 - 16 * 240 / 480 */
    return sxy == XY(176, 112) && sz == 480;
}

/* ---- MDEC ---- */

#define PICTURE_FILE "cdrom:\\DATA\\PICTURE.MDC;1"
#define PICTURE_MAGIC 0x43444D4B  /* "KMDC" */
#define PICTURE_MAX_BYTES 32768
#define MDEC_BLOCK_WORDS 32

/* The picture file as data/picture.mdc lays it out (see tools/demo/demo_picture.cpp). */
typedef struct {
    u32 magic;
    u16 width, height;
    u32 words;
    u32 quant[32];  /* luma then chroma, as the MDEC takes them */
    u32 scale[32];
    u32 stream[1];
} PictureFile;

static u32 s_picture[PICTURE_MAX_BYTES / 4];
static u32 s_decoded[24 * 192];  /* 24 macroblocks of 24-bit pixels, the larger output */
static u32 s_picture_ok;

static void dma_wait(volatile u32* chcr) {
    for (u32 n = 0; (*chcr & DMA_BUSY) && n < 0x1000000; ++n) {
    }
}

static u32 picture_macroblocks(const PictureFile* p) { return (u32)(p->width / 16) * (p->height / 16); }

/* Reads the picture file once; 1 when it is whole. */
static u32 load_picture(void) {
    const u32 fd = b0_call(0x32, (u32)PICTURE_FILE, 1);
    if (fd == 0xFFFFFFFF) return 0;
    const u32 n = b0_call(0x34, fd, (u32)s_picture, sizeof s_picture);
    b0_call(0x36, fd);
    const PictureFile* p = (const PictureFile*)s_picture;
    return n >= sizeof(PictureFile) && n <= sizeof s_picture && p->magic == PICTURE_MAGIC && p->width % 16 == 0 &&
           p->height % 16 == 0 && picture_macroblocks(p) <= 24 && p->words % MDEC_BLOCK_WORDS == 0 &&
           p->words <= PICTURE_MAX_BYTES / 4 && sizeof(PictureFile) - 4 + p->words * 4 <= n;
}

/* Tables by the command port, the stream in by DMA channel 0, the pixels out by channel 1. The
   decoder stops taking input while its small output FIFO is not read, so channel 1 runs first. */
static void mdec_decode(int depth24) {
    const PictureFile* p = (const PictureFile*)s_picture;
    const u32 out_words = picture_macroblocks(p) * (depth24 ? 192 : 128);
    DPCR |= DPCR_MDEC_ENABLE;
    MDEC1 = 0x80000000;  /* reset */
    MDEC1 = 0x60000000;  /* DMA in and out */
    MDEC0 = 0x40000001;  /* quantisation: luma and chroma */
    for (u32 i = 0; i < 32; ++i) MDEC0 = p->quant[i];
    MDEC0 = 0x60000000;  /* inverse transform table */
    for (u32 i = 0; i < 32; ++i) MDEC0 = p->scale[i];
    MDEC0 = (depth24 ? 0x30000000 : 0x38000000) | p->words;
    D1_MADR = (u32)s_decoded;
    D1_BCR = (out_words / MDEC_BLOCK_WORDS) << 16 | MDEC_BLOCK_WORDS;
    D1_CHCR = DMA_BLOCK_FROM_DEVICE;
    D0_MADR = (u32)p->stream;
    D0_BCR = (p->words / MDEC_BLOCK_WORDS) << 16 | MDEC_BLOCK_WORDS;
    D0_CHCR = DMA_BLOCK_TO_DEVICE;
    dma_wait(&D0_CHCR);
    dma_wait(&D1_CHCR);
}

/* Macroblocks come column by column; each goes to its place at (x, y) (in halfwords). */
static void upload_macroblocks(u32 x, u32 y, int depth24) {
    const PictureFile* p = (const PictureFile*)s_picture;
    const u32 rows = p->height / 16, count = picture_macroblocks(p);
    const u32 words = depth24 ? 192 : 128, w = depth24 ? 24 : 16;
    for (u32 k = 0; k < count; ++k) vram_upload(&s_decoded[k * words], x + (k / rows) * w, y + (k % rows) * 16, w, 16);
}

static int near(u32 a, u32 b) { return a + 2 >= b && b + 2 >= a; }

/* The 15-bit picture beside the textures; 1 when its flat corner came back in its colour. */
static u32 decode_picture(void) {
    s_picture_ok = load_picture();
    if (!s_picture_ok) return 0;
    mdec_decode(0);
    const u32 corner = s_decoded[(8 * 16 + 8) / 2] & 0xFFFF;  /* pixel (8, 8) of the first macroblock */
    upload_macroblocks(PIC_X, PIC_Y, 0);
    return near(corner & 31, 200 / 8) && near(corner >> 5 & 31, 64 / 8) && near(corner >> 10 & 31, 40 / 8);
}

/* ---- Ordering table and packets ---- */

#define OT_LEN 64
#define PRIM_WORDS 6144
typedef struct {
    u32 ot[OT_LEN];
    u32 prims[PRIM_WORDS];
    u32 used;
} Frame;
static Frame s_frames[2];
static Frame* s_f;

static void ot_clear(Frame* f) {
    f->ot[0] = 0x00FFFFFF;
    for (u32 i = 1; i < OT_LEN; ++i) f->ot[i] = (u32)&f->ot[i - 1] & 0x00FFFFFF;
    f->used = 0;
}

/* Where packets go that no longer fit: written, never linked, so a full buffer drops them. */
static u32 s_dropped[16];

/* A packet of n (at most 15) command words linked at the head of ordering-table slot z (slot
   OT_LEN - 1 is drawn first, slot 0 last; in one slot the packet added last is drawn first). */
/* Room for a packet of n words after its tag word, joined to the ordering table by packet_link
   once its depth is known. */
static u32* packet_alloc(u32 n) {
    Frame* f = s_f;
    if (f->used + n + 1 > PRIM_WORDS) return s_dropped + 1;
    u32* p = &f->prims[f->used];
    f->used += n + 1;
    return p + 1;
}

static void packet_link(u32* p, u32 z, u32 n) {
    if (p == s_dropped + 1) return;
    Frame* f = s_f;
    p[-1] = (n << 24) | (f->ot[z] & 0x00FFFFFF);
    f->ot[z] = (u32)(p - 1) & 0x00FFFFFF;
}

static u32* packet(u32 z, u32 n) {
    u32* p = packet_alloc(n);
    packet_link(p, z, n);
    return p;
}

static void send_frame(Frame* f) {
    dma2_wait();
    D2_MADR = (u32)&f->ot[OT_LEN - 1];
    D2_BCR = 0;
    D2_CHCR = DMA2_LIST_TO_GPU;
    dma2_wait();
}

/* ---- The scene ---- */

#define Z_FAR (OT_LEN - 1)   /* drawing environment and clear */
#define Z_BACK (OT_LEN - 2)  /* background pieces */
#define Z_OVERLAY 0          /* sprites, text */

static const Vec s_cube[8] = {
    {-64, -64, -64, 0}, {64, -64, -64, 0}, {-64, 64, -64, 0}, {64, 64, -64, 0},
    {-64, -64, 64, 0},  {64, -64, 64, 0},  {-64, 64, 64, 0},  {64, 64, 64, 0},
};
/* Corner normals, so a face's corners are lit apart and the shading runs across it. */
static const Vec s_cube_normals[8] = {
    {-2365, -2365, -2365, 0}, {2365, -2365, -2365, 0}, {-2365, 2365, -2365, 0}, {2365, 2365, -2365, 0},
    {-2365, -2365, 2365, 0},  {2365, -2365, 2365, 0},  {-2365, 2365, 2365, 0},  {2365, 2365, 2365, 0},
};
/* Quads as top left, top right, bottom left, bottom right, seen from outside. */
static const u8 s_cube_faces[6][4] = {
    {0, 1, 2, 3}, {5, 4, 7, 6}, {4, 0, 6, 2}, {1, 5, 3, 7}, {4, 5, 0, 1}, {2, 3, 6, 7},
};

static void load_v0(const Vec* v) {
    MTC2(pack16(v->x, v->y), 0);
    MTC2((u32)v->z, 1);
}
static void load_v012(const Vec* a, const Vec* b, const Vec* c) {
    MTC2(pack16(a->x, a->y), 0);
    MTC2((u32)a->z, 1);
    MTC2(pack16(b->x, b->y), 2);
    MTC2((u32)b->z, 3);
    MTC2(pack16(c->x, c->y), 4);
    MTC2((u32)c->z, 5);
}

static u32 ot_slot(u32 otz) {
    u32 z = otz >> 3;
    if (z < 1) z = 1;
    if (z > Z_BACK - 1) z = Z_BACK - 1;
    return z;
}

/* NCCS of a normal: the lit colour of a vertex, with the GP0 code in its top byte. */
static u32 lit(const Vec* n, u32 code_rgb) {
    MTC2(code_rgb, 6);
    load_v0(n);
    COP2(GTE_NCCS);
    return MFC2(22);
}

/* Where the pad has moved the cube (and the pyramid's orbit), in world units. */
static s32 s_pad_x, s_pad_y;
#define PAD_STEP 4
#define PAD_REACH 120

static void draw_cube(u32 frame) {
    const Mat r = rotation(frame * 3 / 2, frame * 2);
    gte_set_rotation(&r);
    gte_set_lights(&r);
    gte_set_translation(-40 + s_pad_x, s_pad_y, 420);
    for (u32 f = 0; f < 6; ++f) {
        const u8* q = s_cube_faces[f];
        load_v012(&s_cube[q[0]], &s_cube[q[1]], &s_cube[q[2]]);
        COP2(GTE_RTPT);
        COP2(GTE_NCLIP);
        if ((s32)MFC2(24) <= 0) continue;  /* facing away */
        u32* p = packet_alloc(12);
        SWC2(12, &p[1]);
        SWC2(13, &p[4]);
        SWC2(14, &p[7]);
        load_v0(&s_cube[q[3]]);
        COP2(GTE_RTPS);
        SWC2(14, &p[10]);
        COP2(GTE_AVSZ4);
        const u32 z = ot_slot(MFC2(7));
        const int eight = f & 1;
        const u32 tpage = eight ? TPAGE(TEX8_X, 1, 0) : TPAGE(TEX4_X, 0, 0);
        const u32 clut = eight ? CLUT(0, CLUT_Y + 1) : CLUT(16, CLUT_Y);
        p[0] = lit(&s_cube_normals[q[0]], 0x3C808080);
        p[2] = clut << 16 | 0x0000;
        p[3] = lit(&s_cube_normals[q[1]], 0x00808080) & 0xFFFFFF;
        p[5] = tpage << 16 | 0x003F;
        p[6] = lit(&s_cube_normals[q[2]], 0x00808080) & 0xFFFFFF;
        p[8] = 0x3F00;
        p[9] = lit(&s_cube_normals[q[3]], 0x00808080) & 0xFFFFFF;
        p[11] = 0x3F3F;
        packet_link(p, z, 12);
    }
}

/* A pyramid of Gouraud-shaded triangles, lit with depth cueing (NCDS), orbiting the cube. */
static const Vec s_pyramid[4] = {{0, -40, 0, 0}, {-36, 24, -24, 0}, {36, 24, -24, 0}, {0, 24, 40, 0}};
static const u8 s_pyramid_faces[4][3] = {{0, 2, 1}, {0, 3, 2}, {0, 1, 3}, {1, 2, 3}};
static const Vec s_pyramid_normals[4] = {{0, -4096, 0, 0}, {-3000, 1500, -2000, 0}, {3000, 1500, -2000, 0},
                                         {0, 1500, 3800, 0}};

static u32 lit_cued(const Vec* n, u32 code_rgb) {
    MTC2(code_rgb, 6);
    load_v0(n);
    COP2(GTE_NCDS);
    return MFC2(22);
}

static void draw_pyramid(u32 frame) {
    const Mat r = rotation(frame * 5, frame * 3 + 40);
    gte_set_rotation(&r);
    gte_set_lights(&r);
    /* Its centre circles the cube: MVMVA turns an offset by a rotation about the vertical axis. */
    const Mat orbit = rotation(0, frame * 2);
    gte_set_rotation(&orbit);
    gte_set_translation(-40 + s_pad_x, s_pad_y, 420);
    const Vec offset = {150, -30, 0, 0};
    load_v0(&offset);
    COP2(GTE_MVMVA_RT_V0_TR);
    const s32 cx = (s32)MFC2(25), cy = (s32)MFC2(26), cz = (s32)MFC2(27);
    gte_set_rotation(&r);
    gte_set_translation(cx, cy, cz);
    for (u32 f = 0; f < 4; ++f) {
        const u8* t = s_pyramid_faces[f];
        load_v012(&s_pyramid[t[0]], &s_pyramid[t[1]], &s_pyramid[t[2]]);
        COP2(GTE_RTPT);
        COP2(GTE_NCLIP);
        if ((s32)MFC2(24) <= 0) continue;
        u32* p = packet_alloc(6);
        SWC2(12, &p[1]);
        SWC2(13, &p[3]);
        SWC2(14, &p[5]);
        COP2(GTE_AVSZ3);
        const u32 z = ot_slot(MFC2(7));
        p[0] = lit_cued(&s_pyramid_normals[t[0]], 0x30C0C0C0);
        p[2] = lit_cued(&s_pyramid_normals[t[1]], 0x00C0C0C0) & 0xFFFFFF;
        p[4] = lit_cued(&s_pyramid_normals[t[2]], 0x00C0C0C0) & 0xFFFFFF;
        packet_link(p, z, 6);
    }
}

/* The drawing environment of buffer `b` and its clear (a fill, which ignores the draw area). */
static void draw_environment(u32 b) {
    const u32 top = b * SCREEN_H;
    /* Added last to the far slot's head, so it comes first; here added first, so the clear sits
       behind it. */
    u32* clear = packet(Z_FAR, 3);
    clear[0] = 0x02301810;  /* dark blue */
    clear[1] = XY(0, top);
    clear[2] = XY(SCREEN_W, SCREEN_H);
    u32* env = packet(Z_FAR, 6);
    env[0] = 0xE1000000 | 0x200 | TPAGE(TEX4_X, 0, 0);  /* dither on */
    env[1] = 0xE2000000;
    env[2] = 0xE3000000 | (top << 10);
    env[3] = 0xE4000000 | ((top + SCREEN_H - 1) << 10) | (SCREEN_W - 1);
    env[4] = 0xE5000000 | (top << 11);
    env[5] = 0xE6000000;
}

/* Horizon lines: a Gouraud line and a flat polyline behind everything. */
static void draw_lines(u32 frame) {
    u32* grad = packet(Z_BACK, 4);
    grad[0] = 0x50FF4020;
    grad[1] = XY(0, 200);
    grad[2] = 0x002080FF;
    grad[3] = XY(SCREEN_W - 1, 200);
    u32* poly = packet(Z_BACK, 8);
    poly[0] = 0x4840C0A0;
    for (u32 i = 0; i < 6; ++i) {
        const s32 x = (s32)(i * 64);
        const s32 y = 214 + (isin(frame * 4 + i * 40) * 10 >> 12);
        poly[1 + i] = XY(x, y);
    }
    poly[7] = 0x55555555;
}

/* Semi-transparent sprites over the scene: each texture, one blend mode each. */
static void draw_sprites(u32 frame, const s16* xy) {
    static const u32 modes[4] = {0, 1, 2, 3};
    for (u32 i = 0; i < 4; ++i) {
        const s32 x = xy[2 * i], y = xy[2 * i + 1];
        const int eight = i & 1;
        u32* p = packet(Z_OVERLAY, 5);
        p[0] = 0xE1000000 | (eight ? TPAGE(TEX8_X, 1, modes[i]) : TPAGE(TEX4_X, 0, modes[i]));
        p[1] = 0x66808080;  /* textured rectangle, semi-transparent, colour as is */
        p[2] = XY(x, y);
        p[3] = (eight ? CLUT(0, CLUT_Y + 1) : CLUT(16, CLUT_Y)) << 16 | (frame & 15);
        p[4] = XY(48, 24);
    }
    /* A translucent white bar, additive. */
    u32* bar = packet(Z_OVERLAY, 4);
    bar[0] = 0xE1000000 | TPAGE(TEX4_X, 0, 1);
    bar[1] = 0x62202020;
    bar[2] = XY(0, 36);
    bar[3] = XY(SCREEN_W, 3);
}

/* The badge, copied from its place beside the textures into the drawn buffer (VRAM to VRAM). */
static void draw_badge(u32 b) {
    u32* p = packet(Z_OVERLAY, 4);
    p[0] = 0x80000000;
    p[1] = XY(BADGE_X, 0);
    p[2] = XY(SCREEN_W - 40, b * SCREEN_H + 196);
    p[3] = XY(32, 32);
}

/* The MDEC picture as a 15-bit textured rectangle. */
static void draw_picture(void) {
    if (!s_picture_ok) return;
    const PictureFile* pic = (const PictureFile*)s_picture;
    u32* p = packet(Z_OVERLAY, 5);
    p[0] = 0xE1000000 | TPAGE(PIC_X, 2, 0);
    p[1] = 0x64808080;
    p[2] = XY(220, 44);
    p[3] = (u32)(PIC_Y << 8);
    p[4] = XY(pic->width, pic->height);
}

/* ---- Text ---- */

static char* put_str(char* at, const char* s) {
    while (*s) *at++ = *s++;
    return at;
}
static char* put_dec(char* at, u32 v) {
    char digits[10];
    u32 n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) *at++ = digits[--n];
    return at;
}
static char* put_hex(char* at, u32 v) {
    for (int s = 28; s >= 0; s -= 4) *at++ = "0123456789ABCDEF"[v >> s & 15];
    return at;
}

/* One line of 8 x 8 glyphs (74h: textured, fixed size), in slot 0 after the panel's backdrop. */
static void draw_text(s32 x, s32 y, const char* s, u32 n, u32 rgb) {
    for (u32 i = 0; i < n; ++i, x += 8) {
        const u32 c = (u8)s[i];
        if (c <= DEMO_FONT_FIRST || c >= DEMO_FONT_FIRST + DEMO_FONT_GLYPHS) continue;
        const u32 g = c - DEMO_FONT_FIRST;
        u32* p = packet(Z_OVERLAY, 3);
        p[0] = 0x74000000 | rgb;
        p[1] = XY(x, y);
        p[2] = CLUT(0, CLUT_Y) << 16 | ((g / 16) * 8) << 8 | (g % 16) * 8;
    }
}

/* The glyph of a Shift-JIS code: full-width letters, digits and a little punctuation as their
   ASCII glyphs, the few kana the font has, '?' for the rest. */
static u32 sjis_glyph(u32 code) {
    if (code >= 0x8260 && code <= 0x8279) return 'A' + (code - 0x8260) - DEMO_FONT_FIRST;
    if (code >= 0x8281 && code <= 0x829A) return 'a' + (code - 0x8281) - DEMO_FONT_FIRST;
    if (code >= 0x824F && code <= 0x8258) return '0' + (code - 0x824F) - DEMO_FONT_FIRST;
    if (code == 0x8140) return 0;
    if (code == 0x8149) return '!' - DEMO_FONT_FIRST;
    if (code == 0x8144) return '.' - DEMO_FONT_FIRST;
    if (code == 0x8146) return ':' - DEMO_FONT_FIRST;
    for (u32 k = 0; k < DEMO_KANA_GLYPHS; ++k) {
        if (demo_kana_codes[k] == code) return DEMO_FONT_GLYPHS + k;
    }
    return '?' - DEMO_FONT_FIRST;
}

/* The panel's message: Shift-JIS handed to a routine of its own that draws it, as a Japanese game
   prints its texts. Kept out of line and its argument opaque, so the text's address really is
   passed in a0. */
static const u8 s_message[] = {0x83, 0x65, 0x83, 0x4C, 0x83, 0x58, 0x83, 0x67, 0x81, 0x40, 0x82, 0x6E, 0x82, 0x6A, 0x00};

__attribute__((noipa)) void print_sjis(const u8* s, s32 x, s32 y) {
    for (; *s != 0; x += 8) {
        u32 code = *s++;
        if (code >= 0x81 && *s != 0) code = code << 8 | *s++;
        const u32 g = code < 0x80 ? (code > DEMO_FONT_FIRST && code < DEMO_FONT_FIRST + DEMO_FONT_GLYPHS ? code - DEMO_FONT_FIRST : 0)
                                  : sjis_glyph(code);
        if (g == 0) continue;
        u32* p = packet(Z_OVERLAY, 3);
        p[0] = 0x74000000 | 0x80C0C0;
        p[1] = XY(x, y);
        p[2] = CLUT(0, CLUT_Y) << 16 | ((g / 16) * 8) << 8 | (g % 16) * 8;
    }
}

/* The panel's text colour, read from data rather than folded into the code, so that a mod's write
   into the executable can change it (the bundled mod package does). */
u32 demo_panel_text_rgb = 0x808080;

static void draw_panel(u32 frame, const struct DemoChecks* c, const struct SceneResults* r) {
    const u32 rgb = demo_panel_text_rgb;
    char line[40];
    char* e;
    static const char* const check[3] = {"--", "OK", "BAD"};
    s32 y = 141;
    /* Text is added before its backdrop and the page, so both come first in slot 0. */
    e = put_dec(put_str(line, "FRAME "), frame);
    draw_text(12, y, line, (u32)(e - line), rgb);
    e = put_str(put_str(line, "OVERLAY "), check[overlay_check() % 3]);
    draw_text(108, y, line, (u32)(e - line), rgb);
    y += 9;
    e = put_str(put_dec(put_str(line, "RECORDS "), c->records), c->records == DEMO_RECORDS ? " OK" : " BAD");
    draw_text(12, y, line, (u32)(e - line), rgb);
    y += 9;
    e = put_hex(put_str(line, "CRC-32 "), c->crc);
    draw_text(12, y, line, (u32)(e - line), rgb);
    y += 9;
    e = put_str(put_dec(put_str(line, "COUNTER EVENTS "), c->waits), c->handler ? " OK" : " BAD");
    draw_text(12, y, line, (u32)(e - line), rgb);
    y += 9;
    e = put_str(put_str(put_str(line, "VRAM "), r->vram_ok ? "OK" : "BAD"), r->gte_ok ? "  GTE OK" : "  GTE BAD");
    e = put_str(e, r->mdec_ok ? "  MDEC OK" : "  MDEC BAD");
    draw_text(12, y, line, (u32)(e - line), rgb);
    y += 9;
    e = put_str(line, r->sound_ok ? "SOUND OK  REVERB ON" : "SOUND BAD");
    draw_text(12, y, line, (u32)(e - line), rgb);
    y += 9;
    e = put_str(put_str(put_str(put_str(line, "CD AUDIO "), check[r->cd.cdda % 3]), "  XA "), check[r->cd.xa % 3]);
    draw_text(12, y, line, (u32)(e - line), rgb);
    y += 9;
    if (c->card.state == CARD_LOADED) {
        e = put_dec(put_str(put_dec(put_str(line, "HIGH SCORE "), c->card.high_score), "  RUNS "), c->card.runs);
    } else {
        e = put_str(line, c->card.state == CARD_BAD_SAVE ? "CARD: SAVE DAMAGED" : "CARD: NO SAVE YET");
    }
    draw_text(12, y, line, (u32)(e - line), rgb);
    y += 9;
    print_sjis(s_message, 12, y);
    y += 9;
    const int all = c->passed && r->vram_ok && r->gte_ok && r->mdec_ok && r->sound_ok && r->cd.cdda != CD_CHECK_BAD &&
                    r->cd.xa != CD_CHECK_BAD && overlay_check() != CD_CHECK_BAD;
    e = put_str(line, all ? "ALL CHECKS PASSED" : "CHECKS FAILED");
    draw_text(12, y, line, (u32)(e - line), all ? 0x40FF40 : 0x4040FF);

    u32* page = packet(Z_OVERLAY, 1);
    page[0] = 0xE1000000 | TPAGE(FONT_X, 0, 2);
    u32* backdrop = packet(Z_OVERLAY, 3);
    backdrop[0] = 0x62404040;  /* semi-transparent: subtract (mode 2 of the page below) */
    backdrop[1] = XY(6, 137);
    backdrop[2] = XY(208, 96);
    u32* mode = packet(Z_OVERLAY, 1);
    mode[0] = 0xE1000000 | TPAGE(FONT_X, 0, 2);
}

/* ---- 24-bit picture ---- */

static u16 s_row24[SCREEN_W * 3 / 2];

/* A smooth picture in 24-bit colour, row by row into the first buffer: gradients that 15 bits
   would band, and a disc. */
static void upload_picture24(void) {
    dma2_wait();
    GP0 = 0x02000000;  /* black */
    GP0 = XY(0, 0);
    GP0 = XY(SCREEN_W * 3 / 2, SCREEN_H);
    for (u32 y = 0; y < SCREEN_H; ++y) {
        u8* px = (u8*)s_row24;
        for (u32 x = 0; x < SCREEN_W; ++x) {
            const s32 dx = (s32)x - 160, dy = (s32)y - 120;
            const s32 d = dx * dx + dy * dy;
            u32 r = x * 255 / (SCREEN_W - 1), g = y * 255 / (SCREEN_H - 1), b = 255 - r / 2;
            if (d < 80 * 80) {
                r = 255 - (u32)d / 26;
                g = r * 3 / 4;
                b = 40;
            }
            px[x * 3] = (u8)r;
            px[x * 3 + 1] = (u8)g;
            px[x * 3 + 2] = (u8)b;
        }
        vram_upload(s_row24, 0, y, SCREEN_W * 3 / 2, 1);
    }
    /* The MDEC picture again, decoded to 24-bit pixels, in the middle. */
    if (s_picture_ok) {
        const PictureFile* p = (const PictureFile*)s_picture;
        mdec_decode(1);
        upload_macroblocks((SCREEN_W - p->width) / 2 * 3 / 2, (SCREEN_H - p->height) / 2, 1);
    }
}

/* ---- Frames ---- */

static u32 wait_vblank(u32 event) { return b0_call(0x0A, event); }  /* WaitEvent */

/* What the kernel last read from the pads at a vblank (InitPad's buffers). */
#define PAD_BUFFER 34
static u8 s_pads[2][PAD_BUFFER];

/* Port 1's buttons, pressed bits set; none when no pad answered. */
static u32 pad_buttons(void) {
    if (s_pads[0][0] != 0) return 0;
    return ~(s_pads[0][2] | (u32)s_pads[0][3] << 8) & 0xFFFF;
}

static s32 clamp_reach(s32 v) { return v < -PAD_REACH ? -PAD_REACH : v > PAD_REACH ? PAD_REACH : v; }

static void pad_move(u32 buttons) {
    if (buttons & PAD_LEFT) s_pad_x = clamp_reach(s_pad_x - PAD_STEP);
    if (buttons & PAD_RIGHT) s_pad_x = clamp_reach(s_pad_x + PAD_STEP);
    if (buttons & PAD_UP) s_pad_y = clamp_reach(s_pad_y - PAD_STEP);
    if (buttons & PAD_DOWN) s_pad_y = clamp_reach(s_pad_y + PAD_STEP);
}

void scene_run(u32 frames, const struct DemoChecks* checks, struct SceneResults* out) {
    const u32 vblank = b0_call(0x08, VBLANK_EVENT_CLASS, EVENT_SPEC_INTERRUPT, EVENT_MODE_MARK, 0);
    b0_call(0x0C, vblank);  /* EnableEvent */
    I_MASK |= IRQ_VBLANK;

    gpu_setup();
    upload_font();
    upload_tex4();
    upload_tex8();
    upload_badge();
    /* Read one row of the 4-bit pattern and a word of the badge back from VRAM. */
    u32 back[8];
    vram_download(back, TEX4_X, 5, 16, 1);
    u32 vram_ok = 1;
    upload_tex4();  /* the staging buffer holds the pattern again */
    for (u32 i = 0; i < 8; ++i) vram_ok &= back[i] == (s_upload[5 * 16 + 2 * i] | (u32)s_upload[5 * 16 + 2 * i + 1] << 16);
    out->vram_ok = vram_ok;
    gte_setup();
    out->gte_ok = gte_check();
    out->mdec_ok = decode_picture();
    out->sound_ok = sound_init();
    overlay_load();
    cd_audio_init();
    b0_call(0x12, (u32)s_pads[0], PAD_BUFFER, (u32)s_pads[1], PAD_BUFFER);  /* InitPad */
    b0_call(0x13);                                                          /* StartPad */
    GP1 = 0x03000000;  /* display on */

    u32 shown = 0;
    for (u32 frame = 0; frame < frames; ++frame) {
        const u32 buttons = pad_buttons();
        if (buttons & PAD_START) {
            out->ended_early = 1;
            break;
        }
        pad_move(buttons);
        sound_frame(frame, buttons, &out->sound);
        cd_audio_frame(frame, &out->cd);
        if (frame >= DEPTH24_FIRST && frame < DEPTH24_FIRST + DEPTH24_FRAMES) {
            if (frame == DEPTH24_FIRST) {
                upload_picture24();
                display_mode(1);
                display_start(0, 0);
            }
            shown += wait_vblank(vblank);
            if (frame + 1 == DEPTH24_FIRST + DEPTH24_FRAMES) display_mode(0);
            continue;
        }
        const s16* sprites = overlay_frame(frame, frames);
        const u32 b = frame & 1;
        s_f = &s_frames[b];
        ot_clear(s_f);
        draw_panel(frame, checks, out);
        draw_badge(b);
        draw_picture();
        draw_sprites(frame, sprites);
        draw_cube(frame);
        draw_pyramid(frame);
        draw_lines(frame);
        draw_environment(b);
        send_frame(s_f);
        shown += wait_vblank(vblank);
        display_start(0, b * SCREEN_H);
    }
    out->frames = shown;
    out->pad_x = s_pad_x;
    out->pad_y = s_pad_y;
    sound_stop();
    cd_audio_stop();

    b0_call(0x14);  /* StopPad */
    I_MASK &= ~IRQ_VBLANK;
    b0_call(0x0D, vblank);  /* DisableEvent */
    b0_call(0x09, vblank);  /* CloseEvent */
}
