/* Kestravin demo: its overlay (overlay/overlay.h). The demo reads DATA/OVERLAY.BIN through the
   BIOS's file calls into RAM at OVERLAY_BASE, as a game loads the code of its next part, and
   calls it for each sprite's motion every frame. The same motion code is compiled into the demo,
   so each frame's result is checked. Halfway through the scene the demo patches the swing held in
   the overlay's code, as games patch theirs, and the check follows the new value. */
#include "tools/demo/overlay/overlay.h"

#define OVERLAY_FILE "cdrom:\\DATA\\OVERLAY.BIN;1"
#define OPEN_READ 1

static u32 s_check = CD_CHECK_NONE;
static u32 s_calls;
static s32 s_swing = MOTION_SWING;
static s16 s_xy[2 * MOTION_SPRITES];

/* The overlay's motion as the demo's own code: what its result is checked against. */
__attribute__((noinline)) void motion_reference(u32 frame, u32 sprite, s32 swing, s16* xy) {
    motion_compute(frame, sprite, swing, xy);
}

static const struct OverlayHeader* header(void) { return (const struct OverlayHeader*)OVERLAY_BASE; }

/* Code written to RAM reaches the CPU only once its instruction cache forgets the old words. */
static void flush_cache(void) { a0_call(0x44); }

void overlay_load(void) {
    s_check = CD_CHECK_BAD;
    const u32 fd = b0_call(0x32, (u32)OVERLAY_FILE, OPEN_READ);
    if (fd == 0xFFFFFFFF) return;
    const u32 n = b0_call(0x34, fd, OVERLAY_BASE, OVERLAY_MAX_BYTES);
    b0_call(0x36, fd);
    const struct OverlayHeader* h = header();
    if (n > OVERLAY_MAX_BYTES || h->magic != OVERLAY_MAGIC || h->bytes > n) return;
    flush_cache();
    s_check = CD_CHECK_OK;
}

/* The patch: the low half of "addiu v0, zero, swing". */
static void patch_swing(void) {
    volatile u16* site = (volatile u16*)header()->swing_site;
    if (*site != MOTION_SWING) {
        s_check = CD_CHECK_BAD;
        return;
    }
    *site = MOTION_SWING_PATCHED;
    flush_cache();
    s_swing = MOTION_SWING_PATCHED;
}

const s16* overlay_frame(u32 frame, u32 frames) {
    if (s_check == CD_CHECK_OK && frame == frames / 2 && frame != 0) patch_swing();
    for (u32 i = 0; i < MOTION_SPRITES; ++i) {
        s16 expected[2];
        motion_reference(frame, i, s_swing, expected);
        if (s_check != CD_CHECK_OK) {
            s_xy[2 * i] = expected[0];
            s_xy[2 * i + 1] = expected[1];
            continue;
        }
        header()->motion(frame, i, &s_xy[2 * i]);
        ++s_calls;
        if (s_xy[2 * i] != expected[0] || s_xy[2 * i + 1] != expected[1]) s_check = CD_CHECK_BAD;
    }
    return s_xy;
}

u32 overlay_on_screen(s32 left, s32 right) {
    if (s_check != CD_CHECK_OK) return right >= 0 && left < 320;
    ++s_calls;
    return header()->on_screen(left, right);
}

u32 overlay_check(void) { return s_check; }
u32 overlay_calls(void) { return s_calls; }
