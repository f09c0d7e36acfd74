/* Kestravin demo: its save on the memory card in port 1, through the BIOS's "bu00:" files. One
   sector: magic, the high score, how many runs finished, the settings the demo plays with, and a
   checksum; read at the start (its values go on screen) and written back at the end. */
#include "tools/demo/demo.h"

#define SAVE_NAME "bu00:BEKSTV-00001DEMO"
#define SAVE_MAGIC 0x5641534B  /* "KSAV" */
#define SECTOR 128
#define OPEN_READ 1
#define OPEN_WRITE 2
#define OPEN_CREATE 0x0200
#define ONE_BLOCK (1u << 16)

struct SaveSector {
    u32 magic;
    u32 high_score;
    u32 runs;
    u32 music_volume;  /* main volume the music plays at */
    u32 reverb;        /* 1: reverb on */
    u32 pad_step;      /* how far a frame of the pad moves the cube */
    u32 unused[25];
    u32 check;         /* sum of the words before it, plus the magic */
};

static struct SaveSector s_save;

static u32 checksum(const struct SaveSector* s) {
    const u32* w = (const u32*)s;
    u32 sum = SAVE_MAGIC;
    for (u32 i = 0; i < SECTOR / 4 - 1; ++i) sum += w[i];
    return sum;
}

void card_load(struct CardSave* out) {
    out->state = CARD_NONE;
    out->high_score = 0;
    out->runs = 0;
    const s32 fd = (s32)b0_call(0x32, (u32)SAVE_NAME, OPEN_READ);
    if (fd < 0) {
        out->state = CARD_NO_SAVE;
        return;
    }
    const s32 n = (s32)b0_call(0x34, (u32)fd, (u32)&s_save, SECTOR);
    b0_call(0x36, (u32)fd);
    if (n != SECTOR || s_save.magic != SAVE_MAGIC || s_save.check != checksum(&s_save)) {
        out->state = CARD_BAD_SAVE;
        return;
    }
    out->state = CARD_LOADED;
    out->high_score = s_save.high_score;
    out->runs = s_save.runs;
}

u32 card_store(const struct CardSave* save) {
    for (u32 i = 0; i < SECTOR / 4; ++i) ((u32*)&s_save)[i] = 0;
    s_save.magic = SAVE_MAGIC;
    s_save.high_score = save->high_score;
    s_save.runs = save->runs;
    s_save.music_volume = 0x3FFF;
    s_save.reverb = 1;
    s_save.pad_step = 4;
    s_save.check = checksum(&s_save);
    s32 fd = (s32)b0_call(0x32, (u32)SAVE_NAME, OPEN_WRITE);
    if (fd < 0) fd = (s32)b0_call(0x32, (u32)SAVE_NAME, OPEN_CREATE | ONE_BLOCK | OPEN_WRITE);
    if (fd < 0) return 0;
    const s32 n = (s32)b0_call(0x35, (u32)fd, (u32)&s_save, SECTOR);
    b0_call(0x36, (u32)fd);
    return n == SECTOR;
}
