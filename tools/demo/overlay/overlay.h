/* Kestravin demo: its overlay, a second program of ours that the demo reads from the disc
   (DATA/OVERLAY.BIN) into RAM at OVERLAY_BASE and calls for each sprite's motion every frame. The
   header at the overlay's first byte is how the demo finds it; the motion code below is compiled
   into both programs, so the demo can check what the overlay computed. */
#ifndef KESTRAVIN_DEMO_OVERLAY_H
#define KESTRAVIN_DEMO_OVERLAY_H

#include "tools/demo/demo.h"

#define OVERLAY_BASE 0x80100000
#define OVERLAY_MAX_BYTES 0x4000
#define OVERLAY_MAGIC 0x4C564F4B /* "KOVL" */
#define MOTION_SPRITES 4
/* The sprites' swing, as the overlay's code holds it, and what the demo patches it to halfway
   through the scene. */
#define MOTION_SWING 6
#define MOTION_SWING_PATCHED 9

struct OverlayHeader {
    u32 magic;
    u32 bytes;                           /* the overlay's size */
    void (*motion)(u32 frame, u32 sprite, s16* xy);  /* a sprite's (x, y) in a frame */
    u32 swing_site;                      /* the halfword that holds the swing */
    /* 1 when screen columns left..right meet the 320 columns of the picture: the demo's cull of
       its lanterns, kept in the overlay, whose code the runtime interprets, so that a widescreen
       configuration can widen its two edge tests. */
    u32 (*on_screen)(s32 left, s32 right);
};

static const s16 s_motion_sine[65] = {
    0,    101,  201,  301,  401,  501,  601,  700,  799,  897,  995,  1092, 1189, 1285,
    1380, 1474, 1567, 1660, 1751, 1842, 1931, 2019, 2106, 2191, 2276, 2359, 2440, 2520,
    2598, 2675, 2751, 2824, 2896, 2967, 3035, 3102, 3166, 3229, 3290, 3349, 3406, 3461,
    3513, 3564, 3612, 3659, 3703, 3745, 3784, 3822, 3857, 3889, 3920, 3948, 3973, 3996,
    4017, 4036, 4052, 4065, 4076, 4085, 4091, 4095, 4096};

/* Sine of a in 256ths of a turn, 4096 = 1. Kept a call of its own. */
static __attribute__((noinline)) s32 motion_sine(u32 a) {
    a &= 255;
    if (a < 64) return s_motion_sine[a];
    if (a < 128) return s_motion_sine[128 - a];
    if (a < 192) return -s_motion_sine[a - 128];
    return -s_motion_sine[256 - a];
}

static void motion_compute(u32 frame, u32 sprite, s32 swing, s16* xy) {
    xy[0] = (s16)(8 + (s32)sprite * 76);
    xy[1] = (s16)(8 + (motion_sine(frame * 2 + sprite * 64) * swing >> 12));
}

#endif
