/* Files and devices: the device table (AddDevice, RemoveDevice, InstallDevices, the Add*Device
   calls), the file control blocks behind descriptors, and the file calls that go through a
   file's device: open, lseek, read, write, close, ioctl, getc, putc, the device flag; firstfile,
   nextfile, cd, rename, erase, undelete, format, testdevice; the last error (_get_errno,
   _get_error). A name is "device[unit]:path": "cdrom:\DIR\NAME.EXT;1", "bu10:NAME" (unit 0x10,
   the card in port 2), "tty00:". Descriptors 0 and 1 are the console's input and output, on the
   tty; the rest are handed out from 2. */
#include "tools/bios/bios.h"

#pragma GCC optimize("Os")  /* the kernel must fit below the shell */

#define DEVICES 10
#define FILES 16
#define FIRST_FREE_FD 2
#define DEVICE_NAME_MAX 8
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2

u32 k_strlen(const char* s);

s32 k_dev_tty_init(void);
s32 k_dev_tty_open(Fcb* f, const char* path, u32 mode);
s32 k_dev_tty_inout(Fcb* f, u32 cmd);
s32 k_dev_tty_ioctl(Fcb* f, u32 cmd, u32 arg);
s32 k_dev_cd_open(Fcb* f, const char* path, u32 mode);
s32 k_dev_cd_read(Fcb* f, void* dst, s32 length);
s32 k_dev_cd_close(Fcb* f);
DirEntry* k_dev_cd_firstfile(Fcb* f, const char* pattern, DirEntry* d);
DirEntry* k_dev_cd_nextfile(Fcb* f, DirEntry* d);
s32 k_dev_cd_chdir(Fcb* f, const char* path);
s32 k_dev_card_init(void);
s32 k_dev_card_open(Fcb* f, const char* path, u32 mode);
s32 k_dev_card_read(Fcb* f, void* dst, s32 length);
s32 k_dev_card_write(Fcb* f, const void* src, s32 length);
s32 k_dev_card_close(Fcb* f);
DirEntry* k_dev_card_firstfile(Fcb* f, const char* pattern, DirEntry* d);
DirEntry* k_dev_card_nextfile(Fcb* f, DirEntry* d);
s32 k_dev_card_erase(Fcb* f, const char* path);
s32 k_dev_card_undelete(Fcb* f, const char* path);
s32 k_dev_card_format(Fcb* f);
s32 k_dev_card_rename(Fcb* f1, const char* path1, Fcb* f2, const char* path2);

/* The devices the kernel brings: the console's tty (the debug port), the CD-ROM and the memory
   cards. */
#define TTY_DEVICE                                                                               \
    {.name = "tty", .flags = DEVICE_CHAR | DEVICE_TTY, .block_size = 1, .description = "CONSOLE", \
     .init = k_dev_tty_init, .open = k_dev_tty_open, .inout = k_dev_tty_inout,                   \
     .ioctl = k_dev_tty_ioctl}
#define CDROM_DEVICE                                                                             \
    {.name = "cdrom", .flags = DEVICE_BLOCK | DEVICE_FILES, .block_size = 2048,                   \
     .description = "CD-ROM", .open = k_dev_cd_open, .close = k_dev_cd_close,                    \
     .read = k_dev_cd_read, .firstfile = k_dev_cd_firstfile, .nextfile = k_dev_cd_nextfile,      \
     .chdir = k_dev_cd_chdir}
#define CARD_DEVICE                                                                              \
    {.name = "bu", .flags = DEVICE_BLOCK | DEVICE_FILES, .block_size = 128,                      \
     .description = "MEMORY CARD", .init = k_dev_card_init, .open = k_dev_card_open,             \
     .close = k_dev_card_close, .read = k_dev_card_read, .write = k_dev_card_write,              \
     .erase = k_dev_card_erase, .undelete = k_dev_card_undelete,                                 \
     .firstfile = k_dev_card_firstfile, .nextfile = k_dev_card_nextfile,                         \
     .format = k_dev_card_format, .rename = k_dev_card_rename}

static const Dcb s_tty_template = TTY_DEVICE;
static const Dcb s_cdrom_template = CDROM_DEVICE;
static const Dcb s_card_template = CARD_DEVICE;

static Dcb s_devices[DEVICES] = {TTY_DEVICE, CDROM_DEVICE, CARD_DEVICE};
static Fcb s_files[FILES] = {
    {.mode = FILE_READ, .flags = DEVICE_CHAR | DEVICE_TTY, .dcb = &s_devices[0], .number = 0},
    {.mode = FILE_WRITE, .flags = DEVICE_CHAR | DEVICE_TTY, .dcb = &s_devices[0], .number = 1},
};
static Fcb s_search;  /* the file of firstfile and nextfile */
static u32 s_errno;

static int lower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

static u32 set_error(Fcb* f, u32 e) {
    s_errno = e;
    if (f) f->error = e;
    return e;
}

/* '?' stands for any one character, '*' for any run of them; `len` bounds the name. */
int k_wildcard_match(const char* pattern, const char* name, u32 len, int any_case) {
    for (u32 i = 0;; ++pattern, ++i) {
        const int c = i < len ? name[i] : 0;
        if (*pattern == '*') {
            for (u32 j = i; j <= len; ++j) {
                if (k_wildcard_match(pattern + 1, name + j, j < len ? len - j : 0, any_case)) return 1;
                if (j < len && !name[j]) break;
            }
            return 0;
        }
        if (*pattern == 0) return c == 0;
        if (c == 0) return 0;
        if (*pattern != '?' && (any_case ? lower(*pattern) != lower(c) : *pattern != c)) return 0;
    }
}

static Dcb* device_named(const char* name, u32 len) {
    for (u32 i = 0; i < DEVICES; ++i) {
        const char* n = s_devices[i].name;
        if (!n) continue;
        u32 k = 0;
        while (k < len && n[k] && lower(name[k]) == lower(n[k])) ++k;
        if (k == len && !n[k]) return &s_devices[i];
    }
    return 0;
}

/* The device of "device[unit]:path", its unit and the path after the colon; 0 for a name with no
   device, or a device that is not installed. */
static Dcb* parse(const char* name, u32* unit, const char** path) {
    if (!name) return 0;
    u32 len = 0;
    while (name[len] && name[len] != ':') {
        if (++len > DEVICE_NAME_MAX + 4) return 0;
    }
    if (name[len] != ':') return 0;
    u32 letters = len;
    while (letters && name[letters - 1] >= '0' && name[letters - 1] <= '9') --letters;
    *unit = 0;
    for (u32 i = letters; i < len; ++i) *unit = *unit << 4 | (u32)(name[i] - '0');
    *path = name + len + 1;
    return device_named(name, letters);
}

static Fcb* file_of(s32 fd) {
    return fd >= 0 && fd < FILES && s_files[fd].mode ? &s_files[fd] : 0;
}

static void fcb_open(Fcb* f, Dcb* d, u32 unit, u32 mode) {
    u32* w = (u32*)f;
    for (u32 i = 0; i < sizeof *f / 4; ++i) w[i] = 0;
    f->mode = mode ? mode : FILE_READ;
    f->unit = unit;
    f->dcb = d;
    f->flags = d->flags;
    f->number = (u32)(f - s_files);
}

/* A0:00 / B0:32 open(name, mode): a descriptor, or -1. */
s32 k_open(const char* name, u32 mode) {
    u32 unit;
    const char* path;
    Dcb* d = parse(name, &unit, &path);
    if (!d || !d->open) {
        set_error(0, E_NODEV);
        return -1;
    }
    for (u32 fd = FIRST_FREE_FD; fd < FILES; ++fd) {
        Fcb* f = &s_files[fd];
        if (f->mode) continue;
        fcb_open(f, d, unit, mode);
        const s32 e = d->open(f, path, mode);
        if (e) {
            set_error(0, f->error ? f->error : (u32)e);
            f->mode = 0;
            return -1;
        }
        set_error(f, 0);
        return (s32)fd;
    }
    set_error(0, E_MFILE);
    return -1;
}

/* A0:01 / B0:33 lseek(fd, offset, how): from the start (0), the position (1) or the end (2); the
   new position, or -1. */
s32 k_lseek(s32 fd, s32 offset, u32 how) {
    Fcb* f = file_of(fd);
    if (!f) {
        set_error(0, E_BADF);
        return -1;
    }
    const s32 base = how == SEEK_SET ? 0 : how == SEEK_CUR ? (s32)f->pos : (s32)f->size;
    const s32 pos = base + offset;
    if (how > SEEK_END || pos < 0) {
        set_error(f, E_INVAL);
        return -1;
    }
    f->pos = (u32)pos;
    return pos;
}

static s32 transfer(s32 fd, void* buf, s32 length, u32 want, u32 cmd) {
    Fcb* f = file_of(fd);
    if (!f || !(f->mode & want)) {
        set_error(f, E_BADF);
        return -1;
    }
    Dcb* d = f->dcb;
    f->error = 0;
    s32 r;
    if (cmd == 1 && d->read) {
        r = d->read(f, buf, length);
    } else if (cmd == 2 && d->write) {
        r = d->write(f, buf, length);
    } else if (d->inout) {
        f->addr = (u32)buf;
        f->length = (u32)length;
        r = d->inout(f, cmd);
    } else {
        r = -1;
        f->error = E_INVAL;
    }
    s_errno = f->error;
    return r;
}

/* A0:02 / B0:34 read(fd, dst, length) and A0:03 / B0:35 write(fd, src, length): the bytes moved,
   or -1. */
s32 k_read(s32 fd, void* dst, s32 length) { return transfer(fd, dst, length, FILE_READ, 1); }
s32 k_write(s32 fd, const void* src, s32 length) { return transfer(fd, (void*)src, length, FILE_WRITE, 2); }

/* A0:04 / B0:36 close(fd): fd, or -1. The console's input and output stay open. */
s32 k_close(s32 fd) {
    Fcb* f = file_of(fd);
    if (!f) {
        set_error(0, E_BADF);
        return -1;
    }
    if (f->dcb->close) f->dcb->close(f);
    if (fd >= FIRST_FREE_FD) f->mode = 0;
    return fd;
}

/* A0:05 / B0:37 ioctl(fd, cmd, arg): the device's answer; 0 when it has no such function. */
s32 k_ioctl(s32 fd, u32 cmd, u32 arg) {
    Fcb* f = file_of(fd);
    if (!f) {
        set_error(0, E_BADF);
        return -1;
    }
    return f->dcb->ioctl ? f->dcb->ioctl(f, cmd, arg) : 0;
}

/* A0:07 / B0:39 the device flags of a descriptor's device (2: a tty); -1 for no file. */
s32 k_device_flags(s32 fd) {
    Fcb* f = file_of(fd);
    return f ? (s32)f->flags : -1;
}

/* A0:08 / B0:3A getc(fd): the next byte, or -1. */
s32 k_getc(s32 fd) {
    u8 c;
    return k_read(fd, &c, 1) == 1 ? c : -1;
}

/* A0:09 / B0:3B putc(c, fd): c, or -1. */
s32 k_putc(s32 c, s32 fd) {
    const u8 b = (u8)c;
    return k_write(fd, &b, 1) == 1 ? (s32)b : -1;
}

/* A0:3B / B0:3C getchar(): the console's input has nothing to give here: -1. */
s32 k_getchar(void) { return k_getc(0); }

/* A0:3D / B0:3E gets(dst): with no input, an empty line: dst, or 0 for no buffer. */
char* k_gets(char* dst) {
    if (!dst) return 0;
    u32 n = 0;
    for (s32 c; (c = k_getchar()) >= 0 && c != '\n' && c != '\r';) dst[n++] = (char)c;
    dst[n] = 0;
    return dst;
}

/* Runs a device call that takes a file and a path: 1 for success, 0 for failure. */
static u32 path_call(const char* name, u32 which) {
    u32 unit;
    const char* path;
    Dcb* d = parse(name, &unit, &path);
    s32 (*fn)(Fcb*, const char*) = !d ? 0 : which == 0 ? d->erase : which == 1 ? d->undelete
                                          : which == 2 ? d->chdir : d->testdevice;
    if (!fn) {
        set_error(0, E_NODEV);
        return 0;
    }
    Fcb f;
    fcb_open(&f, d, unit, FILE_READ);
    f.number = FILES;
    const u32 ok = fn(&f, path) != 0;
    set_error(0, ok ? 0 : f.error ? f.error : E_NOENT);
    return ok;
}

/* B0:45 erase(name), B0:46 undelete(name), B0:40 cd(name), B0:59 testdevice(name). */
u32 k_erase(const char* name) { return path_call(name, 0); }
u32 k_undelete(const char* name) { return path_call(name, 1); }
u32 k_cd(const char* name) { return path_call(name, 2); }
u32 k_test_device(const char* name) {
    u32 unit;
    const char* path;
    Dcb* d = parse(name, &unit, &path);
    return d && d->testdevice ? path_call(name, 3) : d != 0;
}

/* B0:41 format(name): "bu00:". */
u32 k_format(const char* name) {
    u32 unit;
    const char* path;
    Dcb* d = parse(name, &unit, &path);
    if (!d || !d->format) {
        set_error(0, E_NODEV);
        return 0;
    }
    Fcb f;
    fcb_open(&f, d, unit, FILE_WRITE);
    f.number = FILES;
    const u32 ok = d->format(&f) != 0;
    set_error(0, ok ? 0 : f.error ? f.error : E_IO);
    return ok;
}

/* B0:44 rename(old, new): both names on the same device and unit. */
u32 k_rename(const char* from, const char* to) {
    u32 unit1, unit2;
    const char *path1, *path2;
    Dcb* d = parse(from, &unit1, &path1);
    if (!d || d != parse(to, &unit2, &path2) || unit1 != unit2 || !d->rename) {
        set_error(0, E_NODEV);
        return 0;
    }
    Fcb f1, f2;
    fcb_open(&f1, d, unit1, FILE_WRITE);
    fcb_open(&f2, d, unit2, FILE_WRITE);
    f1.number = f2.number = FILES;
    const u32 ok = d->rename(&f1, path1, &f2, path2) != 0;
    set_error(0, ok ? 0 : f1.error ? f1.error : E_NOENT);
    return ok;
}

/* B0:42 firstfile(pattern, entry): the first file that matches ('?' any character, '*' any
   run), or 0. B0:43 nextfile(entry): the next match of the same search, or 0. */
DirEntry* k_firstfile(const char* name, DirEntry* d) {
    u32 unit;
    const char* path;
    Dcb* dev = parse(name, &unit, &path);
    if (!dev || !dev->firstfile || !d) {
        set_error(0, E_NODEV);
        s_search.dcb = 0;
        return 0;
    }
    fcb_open(&s_search, dev, unit, FILE_READ);
    s_search.number = FILES;
    DirEntry* r = dev->firstfile(&s_search, path, d);
    set_error(0, r ? 0 : E_NOENT);
    return r;
}

DirEntry* k_nextfile(DirEntry* d) {
    if (!s_search.dcb || !s_search.dcb->nextfile || !d) return 0;
    DirEntry* r = s_search.dcb->nextfile(&s_search, d);
    set_error(0, r ? 0 : E_NOENT);
    return r;
}

/* B0:54 _get_errno(): the last file call's error. B0:55 _get_error(fd): that file's. */
u32 k_get_errno(void) { return s_errno; }
u32 k_get_error(s32 fd) {
    Fcb* f = file_of(fd);
    return f ? f->error : E_BADF;
}

/* B0:47 AddDevice(dcb): copied into the table and initialised; 1, or 0 when its name is taken or
   the table is full. */
u32 k_add_device(const Dcb* d) {
    if (!d || !d->name || device_named(d->name, k_strlen(d->name))) return 0;
    for (u32 i = 0; i < DEVICES; ++i) {
        if (s_devices[i].name) continue;
        const u32* from = (const u32*)d;
        u32* to = (u32*)&s_devices[i];
        for (u32 k = 0; k < sizeof *d / 4; ++k) to[k] = from[k];
        if (s_devices[i].init) s_devices[i].init();
        return 1;
    }
    return 0;
}

/* B0:48 RemoveDevice(name): its remove function, then out of the table; 1, or 0 when there is no
   such device. Its open files stay open until they are closed. */
u32 k_remove_device(const char* name) {
    Dcb* d = name ? device_named(name, k_strlen(name)) : 0;
    if (!d) return 0;
    if (d->remove) d->remove();
    d->name = 0;
    return 1;
}

/* B0:49 PrintInstalledDevices(). */
void k_print_devices(void) {
    for (u32 i = 0; i < DEVICES; ++i) {
        if (s_devices[i].name) k_printf("\t%s:\t%s\n", s_devices[i].name, s_devices[i].description);
    }
}

/* A0:96 AddCDROMDevice, A0:97 AddMemCardDevice, A0:98 AddDuartTtyDevice, A0:99 AddDummyTtyDevice:
   the tty is the debug port either way. */
u32 k_add_cdrom_device(void) { return k_add_device(&s_cdrom_template); }
u32 k_add_card_device(void) { return k_add_device(&s_card_template); }
u32 k_add_tty_device(void) { return k_add_device(&s_tty_template); }

/* Descriptors 0 and 1 on the tty, wherever it is in the table. */
static void open_std(void) {
    Dcb* tty = device_named("tty", 3);
    for (u32 fd = 0; fd < FIRST_FREE_FD && tty; ++fd) {
        fcb_open(&s_files[fd], tty, 0, fd == 0 ? FILE_READ : FILE_WRITE);
    }
}

/* C0:12 InstallDevices(ttyflag): the table again with the tty, the CD-ROM and the memory cards;
   files open on devices that are gone are closed. */
void k_install_devices(u32 ttyflag) {
    (void)ttyflag;
    for (u32 i = 0; i < DEVICES; ++i) s_devices[i].name = 0;
    for (u32 fd = 0; fd < FILES; ++fd) s_files[fd].mode = 0;
    k_add_tty_device();
    k_add_cdrom_device();
    k_add_card_device();
    open_std();
}

/* C0:13 FlushStdInOutPut(): the console's input and output opened again; their bytes are never
   held back, so there is nothing else to flush. */
void k_flush_std(void) { open_std(); }

/* The tty: output to the debug port; no input. */
s32 k_dev_tty_init(void) { return 1; }
s32 k_dev_tty_open(Fcb* f, const char* path, u32 mode) {
    (void)f, (void)path, (void)mode;
    return 0;
}
s32 k_dev_tty_inout(Fcb* f, u32 cmd) {
    if (cmd != 2) return 0;
    const u8* p = (const u8*)f->addr;
    for (u32 i = 0; i < f->length; ++i) k_putchar(p[i]);
    return (s32)f->length;
}
s32 k_dev_tty_ioctl(Fcb* f, u32 cmd, u32 arg) {
    (void)f, (void)cmd, (void)arg;
    return 0;
}
