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

/* The save on the memory card, as read at the start or to be written at the end. */
enum { CARD_NONE = 0, CARD_NO_SAVE = 1, CARD_BAD_SAVE = 2, CARD_LOADED = 3 };
struct CardSave {
    u32 state;       /* CARD_*: what the start found */
    u32 high_score;
    u32 runs;        /* runs that got to their end */
};

/* demo_card.c: reads the save (state CARD_NO_SAVE when the card or the file is missing), writes
   it back (1 when the card took it). */
void card_load(struct CardSave* out);
u32 card_store(const struct CardSave* save);

/* What the checks before the scene found, for its text panel. */
struct DemoChecks {
    u32 records;   /* records that read back as written */
    u32 crc;       /* CRC-32 of the data file */
    u32 waits;     /* root-counter events waited for */
    u32 handler;   /* the handler event ran for each */
    u32 passed;    /* every check before the scene held */
    struct CardSave card;  /* the save as the start found it */
};

/* What the sound keyed on. */
struct SoundCounts {
    u32 notes;     /* notes of the tune */
    u32 effects;   /* effects, timed or asked for by the pad */
};

/* CD audio checks: not reached yet, held, failed. */
enum { CD_CHECK_NONE = 0, CD_CHECK_OK = 1, CD_CHECK_BAD = 2 };
struct CdAudioResults {
    u32 cdda;  /* the drive played the CD-DA track */
    u32 xa;    /* the drive streamed the XA file's audio sectors */
};

/* The part of the scene with CD audio, in frames: the CD-DA track, then the XA stream. Early in
   the scene, so the rest of its music is the SPU's alone. */
#define CD_PLAY_FRAME 1
#define CD_CHECK_FRAME 6
#define CD_STOP_FRAME 9
#define XA_START_FRAME 10
#define XA_CHECK_FRAME 16
#define XA_STOP_FRAME 21

/* What the scene found and did, for demo_results. */
struct SceneResults {
    u32 frames;    /* frames shown */
    u32 vram_ok;   /* the uploaded textures read back from VRAM as written */
    u32 gte_ok;    /* the GTE projected a known vertex where it belongs */
    u32 mdec_ok;   /* the MDEC decoded the picture to the expected colours */
    u32 sound_ok;  /* the sound bank reached sound RAM and the SPU plays with reverb */
    struct SoundCounts sound;
    s32 pad_x;     /* where the pad moved the cube, in world units */
    s32 pad_y;
    u32 ended_early;  /* Start ended the scene before its last frame */
    struct CdAudioResults cd;
};

/* Pad buttons, pressed bits set. */
#define PAD_START 0x0008
#define PAD_UP 0x0010
#define PAD_RIGHT 0x0020
#define PAD_DOWN 0x0040
#define PAD_LEFT 0x0080

/* demo_sound.c: loads the sound bank and sets up the SPU (1 when it plays), one frame of music
   and effects, and the end of the music. */
u32 sound_init(void);
void sound_frame(u32 frame, u32 buttons, struct SoundCounts* out);
void sound_stop(void);

/* demo_cd.c: finds the XA stream on the disc and sets the drive's volume, one frame of the CD
   audio part, and the drive back to data reads when the scene ends inside it. */
void cd_audio_init(void);
void cd_audio_frame(u32 frame, struct CdAudioResults* out);
void cd_audio_stop(void);

/* demo_overlay.c: reads the overlay into RAM; each frame, the sprites' motion (x, y pairs) from it,
   checked against the demo's own copy of its code (motion_reference), and the overlay patched
   halfway through `frames`; the check (CD_CHECK_*: not loaded, held, failed) and the overlay's
   calls so far. */
void overlay_load(void);
const s16* overlay_frame(u32 frame, u32 frames);
/* 1 when screen columns left..right meet the picture, by the overlay's cull (the same test of
   its own when the overlay did not load). */
u32 overlay_on_screen(s32 left, s32 right);
u32 overlay_check(void);
u32 overlay_calls(void);
void motion_reference(u32 frame, u32 sprite, s32 swing, s16* xy);

/* Runs `frames` frames of the scene, one per vblank, and fills `out`. */
void scene_run(u32 frames, const struct DemoChecks* checks, struct SceneResults* out);

#endif
