/* Kestravin demo: what its parts share. */
#ifndef KESTRAVIN_DEMO_H
#define KESTRAVIN_DEMO_H

typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;
typedef int s32;
typedef short s16;

unsigned int a0_call(unsigned int fn, ...);
unsigned int b0_call(unsigned int fn, ...);
unsigned int c0_call(unsigned int fn, ...);

#define HW32(a) (*(volatile u32*)(a))
#define I_STAT HW32(0x1F801070)
#define I_MASK HW32(0x1F801074)

/* What the checks before the scene found, for its text panel. */
struct DemoChecks {
    u32 records;   /* records that read back as written */
    u32 crc;       /* CRC-32 of the data file */
    u32 waits;     /* root-counter events waited for */
    u32 handler;   /* the handler event ran for each */
    u32 passed;    /* every check before the scene held */
};

/* What the scene found and did, for demo_results. */
struct SceneResults {
    u32 frames;    /* frames shown */
    u32 vram_ok;   /* the uploaded textures read back from VRAM as written */
    u32 gte_ok;    /* the GTE projected a known vertex where it belongs */
    u32 mdec_ok;   /* the MDEC decoded the picture to the expected colours */
};

/* Runs `frames` frames of the scene, one per vblank, and fills `out`. */
void scene_run(u32 frames, const struct DemoChecks* checks, struct SceneResults* out);

#endif
