/* Kestravin demo's overlay: linked to run at OVERLAY_BASE, written to the disc as a flat image
   that starts with its header. It has no data of its own that needs clearing. */
#include "tools/demo/overlay/overlay.h"

s32 overlay_swing(void);
u32 overlay_on_screen(s32 left, s32 right);
static void motion(u32 frame, u32 sprite, s16* xy);
extern const u8 overlay_end[];

__attribute__((section(".text.header"), used)) const struct OverlayHeader overlay_header = {
    OVERLAY_MAGIC, (u32)overlay_end - OVERLAY_BASE, motion, (u32)overlay_swing + 4, overlay_on_screen};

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

/* The cull: off the left edge when right < 0, on screen when left < 320, each one SLTI whose
   address the demo's game.toml names (overlay_cull_left_site, overlay_cull_right_site), so that a
   picture widened beyond 4:3 moves both edges out by its margin. */
__asm__(
    "    .text\n"
    "    .globl overlay_on_screen\n"
    "    .globl overlay_cull_left_site\n"
    "    .globl overlay_cull_right_site\n"
    "    .set noreorder\n"
    "overlay_on_screen:\n"
    "overlay_cull_left_site:\n"
    "    slti  $v0, $a1, 0\n"
    "    bnez  $v0, 1f\n"
    "    nop\n"
    "overlay_cull_right_site:\n"
    "    slti  $v0, $a0, 320\n"
    "    jr    $ra\n"
    "    nop\n"
    "1:  jr    $ra\n"
    "    move  $v0, $zero\n"
    "    .set reorder\n");
