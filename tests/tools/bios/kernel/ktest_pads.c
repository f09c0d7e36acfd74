/* Pads: InitPad, StartPad and StopPad with the program's buffers, the old OutdatedPadInitAndStart
   and OutdatedPadGetButtons, and ChangeClearPad. The host holds buttons on pad 1 (digital) and
   pad 2 (analog).
   v[0], v[1]: the first four bytes of each buffer after two vblanks; v[2]: the word
   OutdatedPadInitAndStart keeps up to date; v[3]: OutdatedPadGetButtons' answer; v[4]: InitPad's
   status byte before the first vblank. */
#include "ktest.h"

#define VBLANK_CLASS RCNT_CLASS(3)
#define PAD_BUFFER 34
#define FRAME_POLLS 200000
#define MARKER 0xDEADBEEF

static u8 s_pad1[PAD_BUFFER];
static u8 s_pad2[PAD_BUFFER];
static volatile u32 s_word;

static u32 first_word(const u8* b) { return b[0] | b[1] << 8 | b[2] << 16 | (u32)b[3] << 24; }

/* The pad reader ran at a vblank: the word it keeps changed from the marker. */
static int reader_ran(void) {
    s_word = MARKER;
    for (u32 i = 0; i < 20 * FRAME_POLLS && s_word == MARKER; ++i) {
    }
    return s_word != MARKER;
}

void ktest_pads(KtestGroup* g) {
    const u32 vblank = sys_OpenEvent(VBLANK_CLASS, EV_SPEC_INTERRUPT, EV_MODE_MARK, 0);
    sys_EnableEvent(vblank);

    CHECK(g, sys_InitPad(s_pad1, PAD_BUFFER, s_pad2, PAD_BUFFER) == 1);
    g->v[4] = s_pad1[0];
    CHECK(g, sys_StartPad() == 1);
    CHECK(g, ktest_event_within(vblank, FRAME_POLLS) && ktest_event_within(vblank, FRAME_POLLS));
    g->v[0] = first_word(s_pad1);
    g->v[1] = first_word(s_pad2);
    CHECK(g, sys_StopPad() == 1);

    CHECK(g, sys_OutdatedPadGetButtons() == 0);  /* not started yet */
    s_word = MARKER;
    CHECK(g, sys_OutdatedPadInitAndStart(0x20000001, &s_word, 0, 0) == 1);
    CHECK(g, ktest_event_within(vblank, FRAME_POLLS) && ktest_event_within(vblank, FRAME_POLLS));
    g->v[2] = s_word;
    g->v[3] = sys_OutdatedPadGetButtons();
    CHECK(g, g->v[2] == g->v[3]);

    /* ChangeClearPad(1): the reader takes the vblank, whose event is not delivered any more. */
    sys_ChangeClearPad(1);
    CHECK(g, reader_ran());
    sys_TestEvent(vblank);
    CHECK(g, reader_ran() && reader_ran());
    CHECK(g, sys_TestEvent(vblank) == 0);
    sys_ChangeClearPad(0);
    CHECK(g, ktest_event_within(vblank, FRAME_POLLS));

    /* Stopped: vblanks go on, the word is left alone. */
    CHECK(g, sys_StopPad() == 1);
    s_word = MARKER;
    CHECK(g, ktest_event_within(vblank, FRAME_POLLS) && ktest_event_within(vblank, FRAME_POLLS));
    CHECK(g, s_word == MARKER);

    sys_CloseEvent(vblank);
    ktest_end(g, "pads");
}
