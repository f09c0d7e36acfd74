/* The pad services older libraries use: OutdatedPadInitAndStart (B0:15) and OutdatedPadGetButtons
   (B0:16), on top of InitPad and StartPad; and ChangeClearPad (B0:5B), whether the pad reader
   acknowledges the vblank interrupt it ran on. */
#include "tools/bios/bios.h"

#pragma GCC optimize("Os")  /* the kernel must fit below the shell */

#define PAD_BUFFER 34
#define IRQ_VBLANK 0x0001

static u8 s_buf[2][PAD_BUFFER];
static u32* s_button_dest;
static u32 s_started;
static u32 s_clear_pad;

/* One pad's buttons, 1 = pressed: the first data byte in bits 8-15, the second in bits 0-7; 0 for a
   pad that did not answer. */
static u32 buttons(const u8* b) {
    if (b[0] != 0x00) return 0;
    return ~((u32)b[2] << 8 | b[3]) & 0xFFFF;
}

static u32 button_word(void) {
    return s_started ? buttons(s_buf[0]) | buttons(s_buf[1]) << 16 : 0;
}

/* B0:15 OutdatedPadInitAndStart(type, button_dest, unused, unused): both pads read into the
   kernel's own buffers at every vblank, and their buttons written to *button_dest as
   OutdatedPadGetButtons answers them. */
u32 k_outdated_pad_init(u32 type, u32* button_dest) {
    (void)type;
    s_button_dest = button_dest;
    s_started = 1;
    k_init_pad(s_buf[0], PAD_BUFFER, s_buf[1], PAD_BUFFER);
    k_start_pad();
    return 1;
}

/* B0:16 OutdatedPadGetButtons(): pad 1 in bits 0-15, pad 2 in bits 16-31, 1 = pressed. */
u32 k_outdated_pad_buttons(void) { return button_word(); }

/* B0:5B ChangeClearPad(flag): 1 makes the pad reader acknowledge the vblank interrupt, so handlers
   after it (the vblank's event) do not see it; 0, as at boot, leaves it to them. */
void k_change_clear_pad(u32 flag) { s_clear_pad = flag != 0; }

void k_pad_read_done(void) {
    if (s_button_dest) *s_button_dest = button_word();
    if (s_clear_pad) HW32(I_STAT) = ~IRQ_VBLANK;
}
