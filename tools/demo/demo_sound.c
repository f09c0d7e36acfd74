/* Kestravin demo: the sound. The sound bank (DATA/SOUNDS.VB, made at build time by demo_sounds.cpp)
   goes to sound RAM by DMA channel 4; the SPU then plays a four-note tune on an instrument sample,
   voice by voice so each note rings out while the next starts, and an effect now and then and
   whenever Cross is pressed, all through the reverb. Notes follow the frame count, so what is
   heard does not depend on how fast the machine runs. */
#include "tools/demo/demo.h"

#define SPU_VOICE(v, reg) (*(volatile u16*)(0x1F801C00 + (v) * 16 + (reg)))
#define V_VOL_L 0x0
#define V_VOL_R 0x2
#define V_PITCH 0x4
#define V_START 0x6
#define V_ADSR_LO 0x8
#define V_ADSR_HI 0xA
#define SPU_REG(off) (*(volatile u16*)(0x1F801D80 + (off)))
#define MAIN_VOL_L SPU_REG(0x00)
#define MAIN_VOL_R SPU_REG(0x02)
#define REVERB_VOL_L SPU_REG(0x04)
#define REVERB_VOL_R SPU_REG(0x06)
#define KEY_ON_LO SPU_REG(0x08)
#define KEY_OFF_LO SPU_REG(0x0C)
#define REVERB_ON_LO SPU_REG(0x18)
#define REVERB_ON_HI SPU_REG(0x1A)
#define REVERB_BASE SPU_REG(0x22)
#define TRANSFER_ADDR SPU_REG(0x26)
#define SPUCNT SPU_REG(0x2A)
#define TRANSFER_CTRL SPU_REG(0x2C)
#define SPUSTAT SPU_REG(0x2E)
#define CD_VOL_L SPU_REG(0x30)
#define CD_VOL_R SPU_REG(0x32)
#define REVERB_CONFIG(i) SPU_REG(0x40 + 2 * (i))

#define SPUCNT_ENABLE 0x8000
#define SPUCNT_UNMUTE 0x4000
#define SPUCNT_REVERB 0x0080
#define SPUCNT_CD_AUDIO 0x0001
#define SPUCNT_DMA_WRITE 0x0020

#define D4_MADR HW32(0x1F8010C0)
#define D4_BCR HW32(0x1F8010C4)
#define D4_CHCR HW32(0x1F8010C8)
#define DPCR HW32(0x1F8010F0)
#define DPCR_SPU_ENABLE 0x00080000
#define DMA_BUSY 0x01000000
#define DMA_BLOCK_TO_DEVICE 0x01000201

#define SOUNDS_FILE "cdrom:\\DATA\\SOUNDS.VB;1"
#define SOUNDS_MAGIC 0x444E534B  /* "KSND" */
#define SOUNDS_MAX_BYTES 8192
#define SOUND_RAM_AT 0x1010      /* after the capture buffers and a spare block */
#define REVERB_AT 0x7C000        /* the reverb's work area, the last 16 KB of sound RAM */

#define VOICE_EFFECT 2
#define NOTE_FRAMES 12
#define EFFECT_EVERY 30
#define EFFECT_PHASE 6
#define PAD_CROSS 0x4000

/* Pitches of A4, C#5, E5 and A5 for the instrument, whose sample sounds at 787.5 Hz at 0x1000. */
static const u16 s_tune[4] = {2289, 2883, 3429, 4577};

/* The reverb: a small room, written for this demo. Buffer addresses and offsets in units of 8
   bytes inside the 16 KB work area; factors as signed 1.15. */
static const u16 s_reverb[32] = {
    0x0020, 0x0010,                          /* dAPF1, dAPF2 */
    0x6000,                                  /* vIIR */
    0x5000, 0xD000, 0x2800, 0xE000,          /* vCOMB1-4 */
    0x3000,                                  /* vWALL */
    0x5000, 0x4000,                          /* vAPF1, vAPF2 */
    0x07F0, 0x06F0, 0x0580, 0x0480, 0x0400, 0x0380,  /* mLSAME, mRSAME, mLCOMB1, mRCOMB1, mLCOMB2, mRCOMB2 */
    0x0600, 0x0500,                          /* dLSAME, dRSAME */
    0x07E0, 0x06E0, 0x0300, 0x0280, 0x0200, 0x0180,  /* mLDIFF, mRDIFF, mLCOMB3, mRCOMB3, mLCOMB4, mRCOMB4 */
    0x05F0, 0x04F0,                          /* dLDIFF, dRDIFF */
    0x0100, 0x00C0, 0x0080, 0x0040,          /* mLAPF1, mRAPF1, mLAPF2, mRAPF2 */
    0x6000, 0x6000,                          /* vLIN, vRIN */
};

static u32 s_bank[SOUNDS_MAX_BYTES / 4];
static u16 s_start[2];  /* sound RAM addresses of the two sounds, in units of 8 bytes */
static u32 s_ready;
static u32 s_prev_buttons;

static void spucnt_set(u16 value) {
    SPUCNT = value;
    for (u32 n = 0; (SPUSTAT & 0x3F) != (value & 0x3F) && n < 0x10000; ++n) {
    }
}

/* Reads the bank; 1 when it is whole. */
static u32 load_bank(u32* bytes) {
    const u32 fd = b0_call(0x32, (u32)SOUNDS_FILE, 1);
    if (fd == 0xFFFFFFFF) return 0;
    const u32 n = b0_call(0x34, fd, (u32)s_bank, sizeof s_bank);
    b0_call(0x36, fd);
    if (n > sizeof s_bank || n < 8 || s_bank[0] != SOUNDS_MAGIC || s_bank[1] != 2) return 0;
    const u32 head = 8 + 8 * s_bank[1];
    for (u32 i = 0; i < 2; ++i) {
        const u32 at = s_bank[2 + 2 * i], size = s_bank[3 + 2 * i];
        if (at % 16 || size % 16 || size == 0 || at > n || size > n - head - at) return 0;
        s_start[i] = (u16)((SOUND_RAM_AT + at) / 8);
    }
    *bytes = n - head;
    return 1;
}

static void upload(const u32* words, u32 bytes) {
    spucnt_set(SPUCNT_ENABLE);
    TRANSFER_CTRL = 0x0004;  /* plain 16-bit writes */
    TRANSFER_ADDR = SOUND_RAM_AT / 8;
    spucnt_set(SPUCNT_ENABLE | SPUCNT_DMA_WRITE);
    DPCR |= DPCR_SPU_ENABLE;
    D4_MADR = (u32)words;
    D4_BCR = ((bytes + 63) / 64) << 16 | 16;
    D4_CHCR = DMA_BLOCK_TO_DEVICE;
    for (u32 n = 0; (D4_CHCR & DMA_BUSY) && n < 0x1000000; ++n) {
    }
    spucnt_set(SPUCNT_ENABLE);
}

u32 sound_init(void) {
    u32 bytes = 0;
    spucnt_set(0);
    MAIN_VOL_L = 0;
    MAIN_VOL_R = 0;
    if (!load_bank(&bytes)) return 0;
    upload(s_bank + 2 + 2 * s_bank[1], bytes);

    REVERB_VOL_L = 0;
    REVERB_VOL_R = 0;
    REVERB_BASE = REVERB_AT / 8;
    for (u32 i = 0; i < 32; ++i) REVERB_CONFIG(i) = s_reverb[i];
    for (u32 v = 0; v < 3; ++v) {
        SPU_VOICE(v, V_VOL_L) = v == VOICE_EFFECT ? 0x1800 : 0x2800;
        SPU_VOICE(v, V_VOL_R) = v == VOICE_EFFECT ? 0x2800 : 0x1C00;
        SPU_VOICE(v, V_START) = s_start[v == VOICE_EFFECT];
        /* Quick linear attack, decay to about two thirds, then a slow fade; a short release. */
        SPU_VOICE(v, V_ADSR_LO) = (u16)(8 << 10 | 3 << 8 | 6 << 4 | 10);
        SPU_VOICE(v, V_ADSR_HI) = (u16)(1 << 15 | 1 << 14 | 0x18 << 8 | 1 << 5 | 0x0C);
        SPU_VOICE(v, V_PITCH) = 0x1000;
    }
    REVERB_ON_LO = 0x0007;
    REVERB_ON_HI = 0;
    CD_VOL_L = 0x6000;
    CD_VOL_R = 0x6000;
    MAIN_VOL_L = 0x3FFF;
    MAIN_VOL_R = 0x3FFF;
    REVERB_VOL_L = 0x2000;
    REVERB_VOL_R = 0x2000;
    /* CD audio (the drive's CD-DA and XA-ADPCM, demo_cd.c) mixed in at CD_VOL. */
    spucnt_set(SPUCNT_ENABLE | SPUCNT_UNMUTE | SPUCNT_REVERB | SPUCNT_CD_AUDIO);
    s_ready = 1;
    return 1;
}

/* One frame of the tune and the effect; `buttons` are the pad's, pressed bits set. What it keyed
   on is counted in `out`. */
void sound_frame(u32 frame, u32 buttons, struct SoundCounts* out) {
    if (!s_ready) return;
    u16 on = 0, off = 0;
    if (frame % NOTE_FRAMES == 0) {
        const u32 note = frame / NOTE_FRAMES, v = note & 1;
        SPU_VOICE(v, V_PITCH) = s_tune[note % 4];
        on |= (u16)(1u << v);
        off |= (u16)(1u << (v ^ 1));
        ++out->notes;
    }
    const u32 pressed = buttons & ~s_prev_buttons;
    s_prev_buttons = buttons;
    if (frame % EFFECT_EVERY == EFFECT_PHASE || (pressed & PAD_CROSS)) {
        on |= 1u << VOICE_EFFECT;
        ++out->effects;
    }
    if (off) KEY_OFF_LO = off;
    if (on) KEY_ON_LO = on;
}

/* Lets the last notes fade: everything keyed off. */
void sound_stop(void) {
    if (s_ready) KEY_OFF_LO = 0x0007;
}
