/* Memory cards: the libraries' card calls (InitCard, StartCard, StopCard, _bu_init, _card_info,
   _card_load, _card_auto, _card_clear, _card_read, _card_write, _new_card, _card_chan,
   _card_status, _card_wait) and their events, and the "bu" files: create, write, read, the
   errors, firstfile, nextfile, rename, erase, undelete, and format. The host puts an unformatted
   card in port 1 and none in port 2.
   v[0..7]: the events of the card calls in order (1 done, 2 no card, 3 error, 4 new card);
   v[8]: the file KTEST2's first block; v[9]: the raw sector's first word read back. */
#include "ktest.h"

#define SW_CARD 0xF4000001
#define HW_CARD 0xF0000011
#define RAW_SECTOR 960  /* block 15's first sector */
#define SAVE_BYTES 256

enum { NONE, DONE, NO_CARD, ERROR, NEW_CARD };
static const u32 s_specs[4] = {0x0004, 0x0100, 0x8000, 0x2000};
static u32 s_sw[4], s_hw[4];
static u8 s_data[SAVE_BYTES];
static u8 s_back[SAVE_BYTES];

static void open_events(u32* events, u32 cls) {
    for (u32 i = 0; i < 4; ++i) {
        events[i] = sys_OpenEvent(cls, s_specs[i], EV_MODE_MARK, 0);
        sys_EnableEvent(events[i]);
    }
}

/* Which event of the four came (the first), each one taken; NONE when none did. */
static u32 event_of(const u32* events) {
    u32 seen = NONE;
    for (u32 i = 0; i < 4; ++i) {
        if (sys_TestEvent(events[i]) && seen == NONE) seen = DONE + i;
    }
    return seen;
}

static void drain(void) {
    event_of(s_sw);
    event_of(s_hw);
}

static int same(const u8* a, const u8* b, u32 n) {
    for (u32 i = 0; i < n; ++i) {
        if (a[i] != b[i]) return 0;
    }
    return 1;
}

static int named(const KtestDirEntry* d, const char* name) {
    for (u32 i = 0; i < 20; ++i) {
        if (d->name[i] != name[i]) return 0;
        if (!name[i]) return 1;
    }
    return 0;
}

void ktest_cards(KtestGroup* g) {
    open_events(s_sw, SW_CARD);
    open_events(s_hw, HW_CARD);
    sys_InitCard(1);
    CHECK(g, sys_StartCard() == 1);
    sys_bu_init();
    drain();

    /* A card just put in says it is new until something is written to it. */
    CHECK(g, sys_card_info(0x00) == 1);
    g->v[0] = event_of(s_sw);
    CHECK(g, sys_card_info(0x10) == 1);
    g->v[1] = event_of(s_sw);
    CHECK(g, sys_card_status(1) == 0x11 && sys_card_wait(1) == 0x11);
    CHECK(g, sys_card_clear(0x00) == 1);
    g->v[2] = event_of(s_hw);
    CHECK(g, sys_card_info(0x00) == 1);
    g->v[3] = event_of(s_sw);
    CHECK(g, sys_card_status(0) == 0x01 && sys_card_wait(0) == 0x01);

    /* Not formatted: an error, unless _card_auto asks for it to be formatted. */
    CHECK(g, sys_card_load(0x00) == 1);
    g->v[4] = event_of(s_sw);
    sys_card_auto(1);
    CHECK(g, sys_card_load(0x00) == 1);
    g->v[5] = event_of(s_sw);
    sys_card_auto(0);

    /* Sectors as they are. */
    for (u32 i = 0; i < 128; ++i) s_data[i] = (u8)(i * 3 + 1);
    sys_new_card();
    CHECK(g, sys_card_write(0x00, RAW_SECTOR, s_data) == 1);
    g->v[6] = event_of(s_hw);
    CHECK(g, sys_card_read(0x00, RAW_SECTOR, s_back) == 1 && event_of(s_hw) == DONE);
    CHECK(g, same(s_data, s_back, 128));
    g->v[9] = s_back[0] | s_back[1] << 8 | s_back[2] << 16 | (u32)s_back[3] << 24;
    CHECK(g, sys_card_chan() == 0x00);
    CHECK(g, sys_card_read(0x10, 0, s_back) == 1);
    g->v[7] = event_of(s_hw);
    CHECK(g, sys_card_chan() == 0x10);
    CHECK(g, sys_card_read(0x00, 1024, s_back) == 0);  /* no such sector */
    CHECK(g, sys_card_read(0x20, 0, s_back) == 0);     /* no such port */

    /* Files. */
    for (u32 i = 0; i < SAVE_BYTES; ++i) s_data[i] = (u8)(i * 7 + 5);
    s32 fd = sys_open("bu00:KTEST1", FCREAT | FWRITE | (1u << 16));
    CHECK(g, fd >= 2);
    drain();
    CHECK(g, sys_write(fd, s_data, SAVE_BYTES) == SAVE_BYTES && event_of(s_sw) == DONE);
    CHECK(g, sys_write(fd, s_data, 100) == -1 && sys_get_error(fd) == EINVAL);  /* whole sectors only */
    CHECK(g, sys_close(fd) == fd);
    CHECK(g, sys_open("bu00:KTEST1", FCREAT | FWRITE | (1u << 16)) == -1 && sys_get_errno() == EEXIST);
    CHECK(g, sys_open("bu00:NOPE", FREAD) == -1 && sys_get_errno() == ENOENT);
    CHECK(g, sys_open("bu10:KTEST1", FREAD) == -1 && sys_get_errno() == EIO);  /* no card */
    fd = sys_open("bu00:KTEST-BIG", FCREAT | FWRITE | (2u << 16));
    CHECK(g, fd >= 2 && sys_lseek(fd, 8192 + 128, 0) == 8192 + 128);
    CHECK(g, sys_write(fd, s_data, 128) == 128);  /* into its second block */
    sys_close(fd);

    KtestDirEntry d;
    CHECK(g, sys_firstfile("bu00:KTEST*", &d) == &d && named(&d, "KTEST1") && d.size == 8192);
    g->v[8] = d.head;
    CHECK(g, sys_nextfile(&d) == &d && named(&d, "KTEST-BIG") && d.size == 16384);
    CHECK(g, sys_nextfile(&d) == 0);
    CHECK(g, sys_firstfile("bu00:*1", &d) == &d && named(&d, "KTEST1") && sys_nextfile(&d) == 0);
    CHECK(g, sys_firstfile("bu10:*", &d) == 0);

    CHECK(g, sys_rename("bu00:KTEST1", "bu00:KTEST2") == 1);
    CHECK(g, sys_rename("bu00:KTEST2", "bu00:KTEST-BIG") == 0);  /* the name is taken */
    CHECK(g, sys_open("bu00:KTEST1", FREAD) == -1);
    fd = sys_open("bu00:KTEST2", FREAD);
    CHECK(g, fd >= 2 && sys_read(fd, s_back, SAVE_BYTES) == SAVE_BYTES && same(s_data, s_back, SAVE_BYTES));
    sys_close(fd);
    fd = sys_open("bu00:KTEST-BIG", FREAD);
    CHECK(g, fd >= 2 && sys_lseek(fd, 8192 + 128, 0) >= 0 && sys_read(fd, s_back, 128) == 128 &&
                 same(s_data, s_back, 128));
    sys_close(fd);

    CHECK(g, sys_erase("bu00:KTEST-BIG") == 1);
    CHECK(g, sys_firstfile("bu00:KTEST-BIG", &d) == 0);
    CHECK(g, sys_erase("bu00:KTEST-BIG") == 0);
    sys_set_card_find_mode(1);  /* deleted files */
    CHECK(g, sys_firstfile("bu00:*", &d) == &d && named(&d, "KTEST-BIG") && sys_nextfile(&d) == 0);
    sys_set_card_find_mode(0);
    CHECK(g, sys_undelete("bu00:KTEST-BIG") == 1);
    fd = sys_open("bu00:KTEST-BIG", FREAD);
    CHECK(g, fd >= 2 && sys_lseek(fd, 8192 + 128, 0) >= 0 && sys_read(fd, s_back, 128) == 128 &&
                 same(s_data, s_back, 128));
    sys_close(fd);
    CHECK(g, sys_undelete("bu00:KTEST-BIG") == 0);  /* not deleted */

    /* Formatted again: no files; the blocks keep their bytes. */
    CHECK(g, sys_format("bu00:") == 1);
    CHECK(g, sys_firstfile("bu00:*", &d) == 0);
    CHECK(g, sys_format("bu10:") == 0);
    CHECK(g, sys_StopCard() == 1);
    for (u32 i = 0; i < 4; ++i) {
        sys_CloseEvent(s_sw[i]);
        sys_CloseEvent(s_hw[i]);
    }
    ktest_end(g, "cards");
}
