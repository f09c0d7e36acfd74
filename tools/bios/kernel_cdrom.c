/* The CD-ROM drive and the files of its ISO 9660 volume: the controller's command protocol
   (Init, GetID, Setmode, Setloc, ReadN, Pause; responses polled in the interrupt flag register,
   sector data by DMA channel 3), directory lookup, and the functions of the "cdrom" device
   (open, read, close, firstfile, nextfile, chdir) that the file calls of kernel_files.c use.
   The boot code loads the disc's program through the same calls.

   The drive is polled, so its interrupt enable stays 0: nothing of it reaches I_STAT, and a
   program that installs a handler of its own sets the enable itself. A response that does not
   come within CD_POLL_LIMIT polls counts as none, so a missing drive cannot hang the kernel.

   After power-on a console's drive answers GetID with an error until its disc has spun up, so the
   boot's mount asks again (Getstat, then GetID) every 10 ms of guest time, for as long as the boot
   allows, before it takes the drive for empty. */
#include "tools/bios/bios.h"

#define CD_STATUS HW8(0x1F801800)  /* read: index and FIFO bits; write: index */
#define CD_REG1   HW8(0x1F801801)
#define CD_REG2   HW8(0x1F801802)
#define CD_REG3   HW8(0x1F801803)
#define DMA3_MADR HW32(0x1F8010B0)
#define DMA3_BCR  HW32(0x1F8010B4)
#define DMA3_CHCR HW32(0x1F8010B8)
#define DMA3_ENABLE 0x8000         /* DPCR bit of channel 3 */
#define DMA_START_TO_RAM 0x11000000
#define DMA_BUSY 0x01000000

#define CD_SECTOR 2048
#define CD_POLL_LIMIT 0x01000000u
#define CD_DIR_SECTORS_MAX 32       /* directories larger than 64 KB are searched that far */
#define CD_MODE_DOUBLE_SPEED 0x80

/* The spin-up wait's clock: root counter 2 at the system clock / 8, back to 0 at its target. */
#define SPIN_UP_PERIOD_COUNTS 42336  /* 10 ms: 338,688 cycles at 33.8688 MHz */
#define RCNT_RESET_AT_TARGET 0x0008
#define RCNT_CLOCK_DIV8 0x0200
#define RCNT_REACHED_TARGET 0x0800  /* cleared when the mode is read */

enum {
    CMD_GETSTAT = 0x01,
    CMD_SETLOC = 0x02,
    CMD_READN = 0x06,
    CMD_PAUSE = 0x09,
    CMD_INIT = 0x0A,
    CMD_SETMODE = 0x0E,
    CMD_GETID = 0x1A,
};
enum { INT_DATA = 1, INT_COMPLETE = 2, INT_ACK = 3, INT_ERROR = 5 };
/* DRIVE_NO_VOLUME: a disc answers, but its first sectors hold no ISO 9660 volume to read. */
enum { DRIVE_UNKNOWN = 0, DRIVE_READY = 1, DRIVE_NONE = 2, DRIVE_NO_VOLUME = 3 };

static u32 s_drive;
static u32 s_root_lba, s_root_size;
static u32 s_sector[CD_SECTOR / 4];
static u32 s_sector_lba = 0xFFFFFFFF;  /* the sector s_sector holds */
static u32 s_cwd_lba, s_cwd_size;  /* the device's current directory; 0: the root */

static u32 le32(const u8* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24;
}

static int lower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

static u32 bcd(u32 v) { return (v / 10) << 4 | v % 10; }

/* The type of the next response (1..5), 0 when none comes. */
static u32 cd_wait(void) {
    CD_STATUS = 1;
    for (u32 n = 0; n < CD_POLL_LIMIT; ++n) {
        const u32 type = CD_REG3 & 7;
        if (type) return type;
    }
    return 0;
}

static void cd_acknowledge(void) {
    CD_STATUS = 1;
    CD_REG3 = 0x1F;
}

/* Sends a command; the type of its first response, acknowledged. */
static u32 cd_command(u32 cmd, const u8* params, u32 count) {
    CD_STATUS = 0;
    for (u32 i = 0; i < count; ++i) CD_REG2 = params[i];
    CD_REG1 = cmd;
    const u32 type = cd_wait();
    cd_acknowledge();
    return type;
}

/* A command answered twice (Init, GetID, Pause): the type of the second response. */
static u32 cd_command_complete(u32 cmd) {
    if (cd_command(cmd, 0, 0) != INT_ACK) return 0;
    const u32 type = cd_wait();
    cd_acknowledge();
    return type;
}

/* Bytes of a sector as the drive's mode has it: 2048, or 2340 in whole-sector mode. */
u32 k_cd_sector_bytes = CD_SECTOR;

/* Reads `count` sectors from `lba` (logical, 0 = 00:02:00) into RAM at `dst` (word-aligned, any
   segment). 1 when every sector arrived. */
int k_cd_read(u32 lba, u32 count, u32 dst) {
    const u32 at = lba + 150;
    const u8 loc[3] = {bcd(at / 4500), bcd(at / 75 % 60), bcd(at % 75)};
    if (dst & 3) return 0;
    if (cd_command(CMD_SETLOC, loc, 3) != INT_ACK) return 0;
    if (cd_command(CMD_READN, 0, 0) != INT_ACK) return 0;
    int ok = 1;
    for (u32 i = 0; i < count && ok; ++i) {
        const u32 type = cd_wait();
        cd_acknowledge();
        if (type != INT_DATA) {
            ok = 0;
            break;
        }
        CD_STATUS = 0;
        CD_REG3 = 0x80;  /* want data */
        DMA3_MADR = dst & 0x1FFFFC;
        DMA3_BCR = k_cd_sector_bytes / 4;
        DMA3_CHCR = DMA_START_TO_RAM;
        for (u32 n = 0; (DMA3_CHCR & DMA_BUSY) && n < CD_POLL_LIMIT; ++n) {
        }
        ok = (DMA3_CHCR & DMA_BUSY) == 0;
        CD_STATUS = 0;
        CD_REG3 = 0x00;
        dst += k_cd_sector_bytes;
    }
    cd_command_complete(CMD_PAUSE);
    return ok;
}

static int read_cached(u32 lba) {
    if (s_sector_lba == lba) return 1;
    s_sector_lba = 0xFFFFFFFF;
    if (!k_cd_read(lba, 1, (u32)s_sector)) return 0;
    s_sector_lba = lba;
    return 1;
}

/* Getstat, then GetID: 1 when GetID names a disc, 0 when the drive answers with an error (no
   disc, or one not spun up yet), -1 when it does not answer. */
static int cd_identify(void) {
    if (!cd_command(CMD_GETSTAT, 0, 0)) return -1;
    u32 type = cd_command(CMD_GETID, 0, 0);
    if (type == INT_ACK) {
        type = cd_wait();
        cd_acknowledge();
    }
    if (type == INT_COMPLETE) return 1;
    return type ? 0 : -1;
}

/* Asks the drive for its disc, then again every 10 ms until it names one or `periods` periods
   have passed. Root counter 2 keeps the time; its mode, target and count are 0 again afterwards,
   as the boot's hardware set-up leaves them. */
static int cd_disc_spun_up(u32 periods) {
    int answer = cd_identify();
    if (answer != 0 || periods == 0) return answer > 0;
    HW32(RCNT_TARGET(2)) = SPIN_UP_PERIOD_COUNTS;
    HW32(RCNT_MODE(2)) = RCNT_RESET_AT_TARGET | RCNT_CLOCK_DIV8;
    for (u32 waited = 0; answer == 0 && waited < periods; ++waited) {
        for (u32 n = 0; !(HW32(RCNT_MODE(2)) & RCNT_REACHED_TARGET) && n < CD_POLL_LIMIT; ++n) {
        }
        answer = cd_identify();
    }
    HW32(RCNT_MODE(2)) = 0;
    HW32(RCNT_TARGET(2)) = 0;
    HW32(RCNT_COUNT(2)) = 0;
    return answer > 0;
}

/* The first mount: the drive reset, its disc waited for up to `spin_up_periods` × 10 ms. */
static int cd_mount(u32 spin_up_periods) {
    if (s_drive != DRIVE_UNKNOWN) return s_drive == DRIVE_READY;
    s_drive = DRIVE_NONE;
    CD_STATUS = 1;
    if ((CD_STATUS & 0x18) != 0x18) return 0;  /* no controller: its FIFO bits never read empty */
    CD_REG3 = 0x5F;  /* acknowledge everything, empty the parameter FIFO */
    CD_REG2 = 0x00;  /* interrupt enable */
    HW32(DMA_DPCR) |= DMA3_ENABLE;
    if (cd_command_complete(CMD_INIT) != INT_COMPLETE) return 0;
    if (!cd_disc_spun_up(spin_up_periods)) return 0;
    s_drive = DRIVE_NO_VOLUME;
    const u8 mode = CD_MODE_DOUBLE_SPEED;
    if (cd_command(CMD_SETMODE, &mode, 1) != INT_ACK) return 0;
    if (!read_cached(16)) return 0;
    const u8* pvd = (const u8*)s_sector;
    if (pvd[0] != 1 || pvd[1] != 'C' || pvd[2] != 'D' || pvd[3] != '0' || pvd[4] != '0' || pvd[5] != '1')
        return 0;
    s_root_lba = le32(pvd + 156 + 2);
    s_root_size = le32(pvd + 156 + 10);
    s_drive = DRIVE_READY;
    return 1;
}

/* 1 when a drive answers with a disc whose first sectors hold an ISO 9660 volume. Asked once;
   the answer stands for the rest of the run. */
int k_cd_mount(void) { return cd_mount(0); }

/* The boot's mount, made before anything else asks the drive: as k_cd_mount, with the wait for
   the disc to spin up. */
int k_cd_mount_at_boot(u32 spin_up_periods) { return cd_mount(spin_up_periods); }

/* 1 when a disc is in the drive, whether or not it holds a volume (asks the drive once). */
int k_cd_disc_present(void) {
    k_cd_mount();
    return s_drive == DRIVE_READY || s_drive == DRIVE_NO_VOLUME;
}

/* A directory record's identifier ("NAME.EXT;1", "NAME.;1") against one path component, without
   regard to case. */
static int name_matches(const u8* id, u32 id_len, const char* name, u32 len) {
    u32 n = 0;
    while (n < id_len && id[n] != ';') ++n;
    if (n > 0 && id[n - 1] == '.') --n;
    if (n != len) return 0;
    for (u32 i = 0; i < n; ++i) {
        if (lower(id[i]) != lower(name[i])) return 0;
    }
    return 1;
}

/* 1 found, 0 not there, -1 when a sector of the directory could not be read. */
static int directory_find(u32 dir_lba, u32 dir_size, const char* name, u32 len, u32* lba, u32* size,
                          u32* is_dir) {
    u32 sectors = (dir_size + CD_SECTOR - 1) / CD_SECTOR;
    if (sectors > CD_DIR_SECTORS_MAX) sectors = CD_DIR_SECTORS_MAX;
    for (u32 s = 0; s < sectors; ++s) {
        if (!read_cached(dir_lba + s)) return -1;
        const u8* b = (const u8*)s_sector;
        for (u32 off = 0; off + 34 <= CD_SECTOR;) {
            const u32 rec = b[off];
            if (rec < 34 || off + rec > CD_SECTOR) break;  /* the rest of the sector is unused */
            const u32 id_len = b[off + 32];
            if (33 + id_len <= rec && name_matches(b + off + 33, id_len, name, len)) {
                *lba = le32(b + off + 2);
                *size = le32(b + off + 10);
                *is_dir = (b[off + 25] & 2) != 0;
                return 1;
            }
            off += rec;
        }
    }
    return 0;
}

/* Finds a file by its path from the directory at dir_lba (dir_size bytes) ("DIR\NAME.EXT;1", "/"
   also separates; the version is ignored). 1 with its first sector, size and whether it is a
   directory; 0 when it is not there; -1 when a directory could not be read. */
static int find_in(u32 dir_lba, u32 dir_size, const char* path, u32* lba, u32* size, u32* is_dir) {
    for (;;) {
        while (*path == '\\' || *path == '/') ++path;
        const char* name = path;
        while (*path && *path != '\\' && *path != '/' && *path != ';') ++path;
        const u32 len = (u32)(path - name);
        u32 at, bytes, dir;
        if (len == 0) return 0;
        const int found = directory_find(dir_lba, dir_size, name, len, &at, &bytes, &dir);
        if (found != 1) return found;
        if (*path == 0 || *path == ';') {
            *lba = at;
            *size = bytes;
            *is_dir = dir;
            return 1;
        }
        if (!dir) return 0;
        dir_lba = at;
        dir_size = bytes;
    }
}

/* Finds a file by its path from the root ("\DIR\NAME.EXT;1"). 1 with its first sector and size;
   0 when it is not there (or is a directory); -1 when the disc's directories could not be read
   (no volume, or a directory sector that does not arrive). */
int k_cd_find(const char* path, u32* lba, u32* size) {
    if (!k_cd_mount()) return -1;
    u32 is_dir;
    const int found = find_in(s_root_lba, s_root_size, path, lba, size, &is_dir);
    return found == 1 && is_dir ? 0 : found;
}

int k_cd_files_mode(void);

/* A path of the device: from the root when it starts with a separator, else from the current
   directory. As find_in. */
static int find_path(const char* path, u32* lba, u32* size, u32* is_dir) {
    if (!k_cd_mount()) return -1;
    const int rooted = *path == '\\' || *path == '/' || s_cwd_lba == 0;
    return find_in(rooted ? s_root_lba : s_cwd_lba, rooted ? s_root_size : s_cwd_size, path, lba, size, is_dir);
}

/* open: read-only files. 0, or the error. */
s32 k_dev_cd_open(Fcb* f, const char* path, u32 mode) {
    u32 lba, size, is_dir;
    if (mode & FILE_WRITE) return (s32)(f->error = E_INVAL);
    const int found = find_path(path, &lba, &size, &is_dir);
    if (found < 0) return (s32)(f->error = E_IO);
    if (!found || is_dir) return (s32)(f->error = E_NOENT);
    f->lba = lba;
    f->size = size;
    f->pos = 0;
    return 0;
}

/* read: the bytes read (fewer at the end of the file), or -1; whole sectors go straight to the
   caller's buffer by DMA. */
s32 k_dev_cd_read(Fcb* f, void* dst, s32 length) {
    if (length < 0 || !k_cd_files_mode()) {
        f->error = E_INVAL;
        return -1;
    }
    if (f->pos >= f->size) return 0;
    u32 want = f->size - f->pos;
    if ((u32)length < want) want = (u32)length;
    u8* out = (u8*)dst;
    u32 done = 0;
    while (done < want) {
        const u32 sector = f->lba + f->pos / CD_SECTOR;
        const u32 offset = f->pos % CD_SECTOR;
        const u32 left = want - done;
        u32 chunk;
        if (offset == 0 && left >= CD_SECTOR && ((u32)out & 3) == 0) {
            chunk = left / CD_SECTOR * CD_SECTOR;  /* whole sectors straight into place */
            if (!k_cd_read(sector, chunk / CD_SECTOR, (u32)out)) break;
        } else {
            if (!read_cached(sector)) break;
            chunk = CD_SECTOR - offset;
            if (chunk > left) chunk = left;
            const u8* from = (const u8*)s_sector + offset;
            for (u32 i = 0; i < chunk; ++i) out[i] = from[i];
        }
        out += chunk;
        done += chunk;
        f->pos += chunk;
    }
    if (done == 0 && want) {
        f->error = E_IO;
        return -1;
    }
    return (s32)done;
}

s32 k_dev_cd_close(Fcb* f) {
    (void)f;
    return 1;
}

/* chdir: the directory relative paths start from ("\" is the root). */
s32 k_dev_cd_chdir(Fcb* f, const char* path) {
    u32 lba, size, is_dir;
    const char* p = path;
    while (*p == '\\' || *p == '/') ++p;
    if (*p == 0) {
        if (!k_cd_mount()) return 0;
        s_cwd_lba = s_cwd_size = 0;
        return 1;
    }
    if (find_path(path, &lba, &size, &is_dir) != 1 || !is_dir) {
        f->error = E_NOENT;
        return 0;
    }
    s_cwd_lba = lba;
    s_cwd_size = size;
    return 1;
}

static char s_pattern[24];

/* The next directory record from f->pos that matches the search's pattern, into d. f->lba and
   f->size are the directory's. */
static DirEntry* next_match(Fcb* f, DirEntry* d) {
    const u32 sectors = (f->size + CD_SECTOR - 1) / CD_SECTOR;
    while (f->pos / CD_SECTOR < sectors && f->pos / CD_SECTOR < CD_DIR_SECTORS_MAX) {
        if (!read_cached(f->lba + f->pos / CD_SECTOR)) return 0;
        const u8* b = (const u8*)s_sector;
        const u32 off = f->pos % CD_SECTOR;
        const u32 rec = b[off];
        if (off + 34 > CD_SECTOR || rec < 34 || off + rec > CD_SECTOR) {
            f->pos = (f->pos / CD_SECTOR + 1) * CD_SECTOR;  /* the rest of the sector is unused */
            continue;
        }
        f->pos += rec;
        const u32 id_len = b[off + 32];
        const u8* id = b + off + 33;
        if (33 + id_len > rec || (id_len == 1 && id[0] <= 1)) continue;  /* "." and ".." */
        u32 n = 0;
        while (n < id_len && n < sizeof d->name - 1 && (id[n] != ';' || k_strchr(s_pattern, ';'))) ++n;
        if (!k_wildcard_match(s_pattern, (const char*)id, n, 1)) continue;
        for (u32 i = 0; i < sizeof d->name; ++i) d->name[i] = i < n ? (char)id[i] : 0;
        d->attr = b[off + 25];
        d->size = le32(b + off + 10);
        d->head = le32(b + off + 2);
        d->next = 0;
        for (u32 i = 0; i < sizeof d->system; ++i) d->system[i] = 0;
        return d;
    }
    return 0;
}

/* firstfile: "\DIR\PATTERN" (the pattern without a version matches every version). */
DirEntry* k_dev_cd_firstfile(Fcb* f, const char* pattern, DirEntry* d) {
    const char* last = pattern;
    for (const char* p = pattern; *p; ++p) {
        if (*p == '\\' || *p == '/') last = p + 1;
    }
    u32 n = 0;
    while (last[n] && n < sizeof s_pattern - 1) {
        s_pattern[n] = last[n];
        ++n;
    }
    s_pattern[n] = 0;
    u32 lba = s_cwd_lba, size = s_cwd_size, is_dir = 1;
    if (last != pattern) {
        char dir[64];
        u32 k = 0;
        for (; pattern + k < last && k < sizeof dir - 1; ++k) dir[k] = pattern[k];
        while (k && (dir[k - 1] == '\\' || dir[k - 1] == '/')) --k;
        dir[k] = 0;
        const char* p = dir;
        while (*p == '\\' || *p == '/') ++p;
        if (*p == 0) {
            if (!k_cd_mount()) return 0;
            lba = s_root_lba;
            size = s_root_size;
        } else if (find_path(dir, &lba, &size, &is_dir) != 1 || !is_dir) {
            return 0;
        }
    } else if (lba == 0) {
        if (!k_cd_mount()) return 0;
        lba = s_root_lba;
        size = s_root_size;
    }
    f->lba = lba;
    f->size = size;
    f->pos = 0;
    return next_match(f, d);
}

DirEntry* k_dev_cd_nextfile(Fcb* f, DirEntry* d) { return next_match(f, d); }

/* CdInit and _96_init: the drive asked again on the next access; the current directory is the
   root again. */
void k_cd_forget(void) {
    s_drive = DRIVE_UNKNOWN;
    s_sector_lba = 0xFFFFFFFF;
    s_cwd_lba = s_cwd_size = 0;
}

/* For the A0 CD calls (kernel_cdcalls.c): a command and the first byte of its first response (the
   drive's status); the response's type. */
u32 k_cd_command_status(u32 cmd, const u8* params, u32 count, u8* status) {
    CD_STATUS = 0;
    for (u32 i = 0; i < count; ++i) CD_REG2 = params[i];
    CD_REG1 = cmd;
    const u32 type = cd_wait();
    *status = CD_REG1;
    cd_acknowledge();
    return type;
}

/* A command answered twice (SeekL, Pause): the type of the second response. */
u32 k_cd_command_complete(u32 cmd) { return cd_command_complete(cmd); }
