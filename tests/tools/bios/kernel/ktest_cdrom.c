/* CD-ROM and devices: CdGetStatus, CdGetLbn, CdReadSector, the asynchronous calls and their events,
   CdRemove/_96_remove and CdInit/_96_init; the "cdrom" device's files: open, read, cd, firstfile,
   nextfile, the errors; the tty's descriptors; a device of the program's own (AddDevice,
   RemoveDevice).
   v[0]: CdGetStatus; v[1]: CdGetLbn of DATA\KTEST.DAT; v[2]: entries firstfile and nextfile found
   in the root; v[3]: firstfile's size of KTEST.DAT; v[4]: its first sector; v[5]: the names of the
   root's entries, their first letters, four a word. */
#include "ktest.h"

#define FILE "\\DATA\\KTEST.DAT;1"
#define LINE 32
#define LINES_PER_SECTOR 64
#define WHOLE_SECTOR 2340
#define WHOLE_SECTOR_DATA 12  /* Mode 2 Form 1 after its sync: header 4, subheader 8 */
#define EV_CLASS_CDROM 0xF0000003
#define EV_SPEC_COMPLETE 0x0020
#define EV_SPEC_ERROR 0x8000

static u8 s_buf[2 * 2048] __attribute__((aligned(4)));
static u8 s_whole[WHOLE_SECTOR + 4] __attribute__((aligned(4)));
static u32 s_device_reads;

/* Whether `p` holds the data file's `count` lines from `first`: "KERNEL TEST DATA, LINE nnnnnnnn". */
static int lines(const u8* p, u32 first, u32 count) {
    static const char head[] = "KERNEL TEST DATA, LINE ";
    for (u32 l = 0; l < count; ++l, p += LINE) {
        for (u32 i = 0; i < sizeof head - 1; ++i) {
            if (p[i] != (u8)head[i]) return 0;
        }
        u32 n = first + l;
        for (u32 i = 8; i-- > 0; n /= 10) {
            if (p[sizeof head - 1 + i] != '0' + n % 10) return 0;
        }
        if (p[LINE - 1] != '\n') return 0;
    }
    return 1;
}

static u8 bcd(u32 v) { return (u8)((v / 10) << 4 | v % 10); }

/* The program's device "kt": every read gives 'k', 't', then bytes counting up. */
static s32 kt_open(KtestFcb* f, const char* path, u32 mode) {
    (void)mode;
    return path[0] == 'X' && f->unit == 0x7 ? 0 : ENOENT;
}
static s32 kt_inout(KtestFcb* f, u32 cmd) {
    if (cmd != 1) return -1;
    u8* p = (u8*)f->addr;
    for (u32 i = 0; i < f->length; ++i) p[i] = i == 0 ? 'k' : i == 1 ? 't' : (u8)i;
    ++s_device_reads;
    return (s32)f->length;
}
static s32 kt_close(KtestFcb* f) {
    (void)f;
    return 1;
}
static const KtestDcb s_kt = {"kt", 0x14, 1, "KTEST", 0, kt_open, kt_inout, kt_close, {0}};

void ktest_cdrom(KtestGroup* g) {
    const s32 status = sys_CdGetStatus();
    g->v[0] = (u32)status;
    CHECK(g, status >= 0 && (status & 0x02));  /* the motor runs */

    const s32 lba = sys_CdGetLbn(FILE);
    g->v[1] = (u32)lba;
    CHECK(g, lba > 16);
    CHECK(g, sys_CdGetLbn("cdrom:" FILE) == lba);
    CHECK(g, sys_CdGetLbn("\\NOPE.DAT;1") == -1);
    CHECK(g, sys_CdReadSector(2, (u32)lba, s_buf) == 2);
    CHECK(g, lines(s_buf, 0, 2 * LINES_PER_SECTOR));

    /* The asynchronous calls: each done, and its event there, when it returns. */
    const u32 done = sys_OpenEvent(EV_CLASS_CDROM, EV_SPEC_COMPLETE, EV_MODE_MARK, 0);
    const u32 error = sys_OpenEvent(EV_CLASS_CDROM, EV_SPEC_ERROR, EV_MODE_MARK, 0);
    sys_EnableEvent(done);
    sys_EnableEvent(error);
    CHECK(g, sys_CdAsyncSetMode(0x80) == 1 && sys_TestEvent(done) && !sys_TestEvent(error));
    const u32 at = (u32)lba + 2 + 150;
    const u8 pos[3] = {bcd(at / 4500), bcd(at / 75 % 60), bcd(at % 75)};
    CHECK(g, sys_CdAsyncSeekL(pos) == 1 && sys_TestEvent(done));
    CHECK(g, sys_CdAsyncReadSector(1, s_buf, 0x80) == 1 && sys_TestEvent(done));
    CHECK(g, lines(s_buf, 2 * LINES_PER_SECTOR, LINES_PER_SECTOR));
    const u8 next[3] = {pos[0], pos[1], bcd(at % 75 + 1 < 75 ? at % 75 + 1 : 0)};
    if (at % 75 + 1 < 75) {  /* the whole 2340 bytes of the next sector */
        CHECK(g, sys_CdAsyncSeekL(next) == 1 && sys_TestEvent(done));
        CHECK(g, sys_CdAsyncReadSector(1, s_whole, 0xA0) == 1 && sys_TestEvent(done));
        CHECK(g, lines(s_whole + WHOLE_SECTOR_DATA, 3 * LINES_PER_SECTOR, LINES_PER_SECTOR));
    }
    u8 st = 0;
    CHECK(g, sys_CdAsyncGetStatus(&st) == 1 && sys_TestEvent(done) && (st & 0x02));
    CHECK(g, !sys_TestEvent(error));
    sys_CloseEvent(done);
    sys_CloseEvent(error);

    /* The file calls read 2048-byte sectors again, from any position. */
    s32 fd = sys_open("cdrom:" FILE, FREAD);
    CHECK(g, fd >= 2);
    CHECK(g, sys_lseek(fd, 3 * 2048 + 5 * LINE, 0) == 3 * 2048 + 5 * LINE);
    CHECK(g, sys_read(fd, s_buf, 2 * LINE) == 2 * LINE && lines(s_buf, 3 * LINES_PER_SECTOR + 5, 2));
    CHECK(g, sys_get_error(fd) == 0);
    CHECK(g, sys_write(fd, s_buf, 4) == -1 && sys_get_errno() == EBADF);  /* opened for reading */
    CHECK(g, sys_close(fd) == fd);
    CHECK(g, sys_read(fd, s_buf, 4) == -1 && sys_get_errno() == EBADF);
    CHECK(g, sys_open("cdrom:\\NOPE.DAT;1", FREAD) == -1 && sys_get_errno() == ENOENT);
    CHECK(g, sys_open("cdrom:" FILE, FREAD | FWRITE) == -1);  /* the disc is read-only */

    /* A current directory. */
    CHECK(g, sys_cd("cdrom:\\DATA") == 1);
    fd = sys_open("cdrom:KTEST.DAT;1", FREAD);
    CHECK(g, fd >= 0 && sys_read(fd, s_buf, LINE) == LINE && lines(s_buf, 0, 1));
    sys_close(fd);
    CHECK(g, sys_cd("cdrom:\\NOPE") == 0);
    CHECK(g, sys_cd("cdrom:\\") == 1);
    CHECK(g, sys_open("cdrom:KTEST.DAT;1", FREAD) == -1);

    /* The directories, by pattern. */
    KtestDirEntry d;
    KtestDirEntry* e = sys_firstfile("cdrom:\\DATA\\*", &d);
    CHECK(g, e == &d && d.name[0] == 'K' && d.name[5] == '.' && d.name[9] == 0);
    g->v[3] = d.size;
    g->v[4] = d.head;
    CHECK(g, sys_nextfile(&d) == 0);
    CHECK(g, sys_firstfile("cdrom:\\*.EXE", &d) == &d && d.name[0] == 'C' && sys_nextfile(&d) == 0);
    CHECK(g, sys_firstfile("cdrom:\\NO*", &d) == 0);
    for (e = sys_firstfile("cdrom:\\*", &d); e; e = sys_nextfile(&d)) {
        if (g->v[2] < 4) g->v[5] |= (u32)(u8)d.name[0] << (8 * g->v[2]);
        ++g->v[2];
    }

    /* Without the device, no file of it opens; CdInit and _96_init bring it back. */
    CHECK(g, sys_96_remove() == 1);
    CHECK(g, sys_open("cdrom:" FILE, FREAD) == -1 && sys_get_errno() == ENODEV);
    CHECK(g, sys_96_init() == 1);
    fd = sys_open("cdrom:" FILE, FREAD);
    CHECK(g, fd >= 0 && sys_close(fd) == fd);
    CHECK(g, sys_CdRemove() == 1);
    CHECK(g, sys_open("cdrom:" FILE, FREAD) == -1);
    CHECK(g, sys_CdInit() == 1);
    CHECK(g, sys_CdReadSector(1, (u32)lba, s_buf) == 1 && lines(s_buf, 0, LINES_PER_SECTOR));

    /* The console's output is descriptor 1, on the tty. */
    CHECK(g, (sys_isatty(1) & 2) != 0);
    CHECK(g, sys_write(1, "ktest cdrom: tty\n", 17) == 17);

    /* A device of the program's own. */
    CHECK(g, sys_AddDevice(&s_kt) == 1);
    CHECK(g, sys_AddDevice(&s_kt) == 0);  /* the name is taken */
    fd = sys_open("kt07:X", FREAD);
    CHECK(g, fd >= 0 && sys_read(fd, s_buf, 6) == 6 && s_buf[0] == 'k' && s_buf[1] == 't' && s_buf[5] == 5);
    CHECK(g, s_device_reads == 1);
    CHECK(g, sys_open("kt07:Y", FREAD) == -1 && sys_get_errno() == ENOENT);
    sys_close(fd);
    CHECK(g, sys_RemoveDevice("kt") == 1);
    CHECK(g, sys_RemoveDevice("kt") == 0);
    CHECK(g, sys_open("kt07:X", FREAD) == -1);

    /* InstallDevices: the kernel's own three again, and nothing else. */
    CHECK(g, sys_AddDevice(&s_kt) == 1 && sys_96_remove() == 1);
    sys_InstallDevices(0);
    CHECK(g, sys_open("kt07:X", FREAD) == -1);
    fd = sys_open("cdrom:" FILE, FREAD);
    CHECK(g, fd >= 2 && sys_close(fd) == fd);
    sys_FlushStdInOutPut();
    CHECK(g, sys_write(1, "ktest cdrom: output again\n", 26) == 26);

    ktest_end(g, "cdrom");
}
