/* Root counters: SetRCnt, GetRCnt, StartRCnt, StopRCnt, ResetRCnt, their events, and
   ChangeClearRCnt.
   v[0..2]: the mode registers SetRCnt wrote (counter 2 with the interrupt and the system clock,
   counter 1 gated on its other clock, counter 0 plain); v[3]: counter 2's target register;
   v[4]: StartRCnt(vblank)'s answer; v[5]: events of counter 2 seen while it ran. */
#include "ktest.h"

#define RCNT_COUNT(n) (*(volatile u32*)(0x1F801100 + 0x10 * (n)))
#define RCNT_MODE(n) (*(volatile u32*)(0x1F801104 + 0x10 * (n)))
#define RCNT_TARGET(n) (*(volatile u32*)(0x1F801108 + 0x10 * (n)))
#define MODE_SETTINGS 0x3FF  /* the mode register without its reached flags */

#define RCntMdINTR 0x1000
#define RCntMdSC 0x0001
#define RCntMdGATE 0x0010

static void spin(u32 n) {
    for (volatile u32 i = 0; i < n; ++i) {
    }
}

void ktest_rcnt(KtestGroup* g) {
    CHECK(g, sys_SetRCnt(RCNT_CLASS(2), 0x1000, RCntMdINTR | RCntMdSC) == 1);
    g->v[0] = RCNT_MODE(2) & MODE_SETTINGS;
    g->v[3] = RCNT_TARGET(2) & 0xFFFF;
    CHECK(g, sys_SetRCnt(1, 0x20, RCntMdGATE) == 1);  /* by number, as well as by class */
    g->v[1] = RCNT_MODE(1) & MODE_SETTINGS;
    CHECK(g, sys_SetRCnt(RCNT_CLASS(0), 0xFFFF, RCntMdSC) == 1);
    g->v[2] = RCNT_MODE(0) & MODE_SETTINGS;
    CHECK(g, sys_SetRCnt(RCNT_CLASS(3), 100, RCntMdINTR) == 0);  /* the vblank has no counter */
    CHECK(g, sys_SetRCnt(7, 100, RCntMdINTR) == 0);

    /* Counter 0 on the system clock counts up; ResetRCnt starts it again from 0. */
    const u32 first = sys_GetRCnt(RCNT_CLASS(0));
    spin(200);
    const u32 later = sys_GetRCnt(RCNT_CLASS(0));
    CHECK(g, later > first);
    CHECK(g, sys_ResetRCnt(RCNT_CLASS(0)) == 1);
    CHECK(g, sys_GetRCnt(RCNT_CLASS(0)) < later);
    CHECK(g, sys_ResetRCnt(RCNT_CLASS(3)) == 0);
    CHECK(g, sys_GetRCnt(9) == 0);

    /* Counter 2's interrupts arrive as events of its class while it is started. */
    const u32 ev = sys_OpenEvent(RCNT_CLASS(2), EV_SPEC_INTERRUPT, EV_MODE_MARK, 0);
    CHECK(g, sys_EnableEvent(ev) == 1);
    CHECK(g, (I_MASK & 0x40) == 0);
    CHECK(g, sys_StartRCnt(RCNT_CLASS(2)) == 1);
    CHECK(g, (I_MASK & 0x40) != 0);
    for (u32 i = 0; i < 3; ++i) g->v[5] += ktest_event_within(ev, 200000);
    CHECK(g, g->v[5] == 3);
    CHECK(g, sys_StopRCnt(RCNT_CLASS(2)) == 1);
    CHECK(g, (I_MASK & 0x40) == 0);
    spin(100);
    sys_TestEvent(ev);  /* one that was already on its way */
    CHECK(g, !ktest_event_within(ev, 20000));

    /* The vblank: StartRCnt unmasks it but answers 0, as the console does. */
    const u32 vblank_was = I_MASK & 1;
    g->v[4] = sys_StartRCnt(RCNT_CLASS(3));
    CHECK(g, (I_MASK & 1) != 0);
    if (!vblank_was) sys_StopRCnt(RCNT_CLASS(3));
    CHECK(g, sys_StartRCnt(RCNT_CLASS(5)) == 0);

    /* ChangeClearRCnt answers the previous flag. */
    CHECK(g, sys_ChangeClearRCnt(2, 0) == 1);
    CHECK(g, sys_ChangeClearRCnt(2, 1) == 0);

    sys_CloseEvent(ev);
    RCNT_MODE(0) = 0;
    RCNT_MODE(1) = 0;
    RCNT_MODE(2) = 0;
    ktest_end(g, "rcnt");
}
