/* Kestravin demo's overlay: linked to run at OVERLAY_BASE, written to the disc as a flat image
   that starts with its header. It has no data of its own that needs clearing. */
#include "tools/demo/overlay/overlay.h"

s32 overlay_swing(void);
static void motion(u32 frame, u32 sprite, s16* xy);
extern const u8 overlay_end[];

__attribute__((section(".text.header"), used)) const struct OverlayHeader overlay_header = {
    OVERLAY_MAGIC, (u32)overlay_end - OVERLAY_BASE, motion, (u32)overlay_swing + 4};

static void motion(u32 frame, u32 sprite, s16* xy) { motion_compute(frame, sprite, overlay_swing(), xy); }

/* The swing as an immediate operand, so that patching it changes the overlay's code. */
#define TEXT(x) #x
#define NUMBER(x) TEXT(x)
__asm__(
    "    .text\n"
    "    .globl overlay_swing\n"
    "    .set noreorder\n"
    "overlay_swing:\n"
    "    jr    $ra\n"
    "    addiu $v0, $zero, " NUMBER(MOTION_SWING) "\n"
    "    .set reorder\n");
