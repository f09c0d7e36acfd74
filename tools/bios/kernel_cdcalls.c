/* The CD-ROM calls of the A0 table: CdInit and _96_init, CdRemove and _96_remove, CdGetLbn,
   CdReadSector, CdGetStatus, and the asynchronous CdAsyncSeekL, CdAsyncSetMode, CdAsyncGetStatus
   and CdAsyncReadSector. The kernel's driver polls the drive, so each of them is done when it
   returns; the asynchronous ones deliver their event (class 0xF0000003: spec 0x0020 done,
   0x8000 an error) before they return, so a program waiting for it sees it at once. */
#include "tools/bios/bios.h"

#pragma GCC optimize("Os")  /* the kernel must fit below the shell */

#define EV_CLASS_CDROM 0xF0000003
#define EV_SPEC_COMPLETE 0x0020
#define EV_SPEC_ERROR 0x8000
#define CMD_GETSTAT 0x01
#define CMD_SETLOC 0x02
#define CMD_SETMODE 0x0E
#define CMD_SEEKL 0x15
#define INT_COMPLETE 2
#define INT_ACK 3
#define MODE_FILES 0x80         /* double speed, 2048-byte sectors: what the file calls read with */
#define MODE_WHOLE_SECTOR 0x20  /* 2340-byte sectors */
#define CD_SECTOR 2048
#define CD_WHOLE_SECTOR 2340

extern u32 k_cd_sector_bytes;
u32 k_cd_command_status(u32 cmd, const u8* params, u32 count, u8* status);
u32 k_cd_command_complete(u32 cmd);
void k_cd_forget(void);
u32 k_add_cdrom_device(void);

static u32 s_mode = MODE_FILES;  /* the mode the drive was last given */
static u32 s_seek_lba;           /* where CdAsyncSeekL put the head */

static u32 from_bcd(u8 v) { return (v >> 4) * 10 + (v & 15); }

static u32 deliver(int ok) {
    k_deliver_event(EV_CLASS_CDROM, ok ? EV_SPEC_COMPLETE : EV_SPEC_ERROR);
    return ok != 0;
}

static int set_mode(u32 mode) {
    u8 status;
    const u8 m = (u8)mode;
    if (k_cd_command_status(CMD_SETMODE, &m, 1, &status) != INT_ACK) return 0;
    s_mode = mode;
    k_cd_sector_bytes = mode & MODE_WHOLE_SECTOR ? CD_WHOLE_SECTOR : CD_SECTOR;
    return 1;
}

/* The file calls' mode back, after a program chose another. */
int k_cd_files_mode(void) { return s_mode == MODE_FILES || set_mode(MODE_FILES); }

/* A0:54 CdInit(), A0:71 _96_init(), A0:95 CdInitSubFunc(): the drive initialised and asked for
   the disc again, the "cdrom" device installed (not by CdInitSubFunc). 1 when a disc with a
   volume is ready. */
u32 k_cd_init_drive(void) {
    k_cd_forget();
    s_mode = MODE_FILES;
    k_cd_sector_bytes = CD_SECTOR;
    return (u32)k_cd_mount();
}
u32 k_cd_init(void) {
    k_add_cdrom_device();
    return k_cd_init_drive();
}

/* A0:56 CdRemove(), A0:72 _96_remove(): the "cdrom" device taken out of the table, so file calls
   of "cdrom:" fail until CdInit or _96_init. */
u32 k_cd_remove(void) { return k_remove_device("cdrom"); }

/* A0:A4 CdGetLbn(name): the first sector of a file ("\DIR\NAME.EXT;1", "cdrom:" optional), or
   -1. */
s32 k_cd_get_lbn(const char* name) {
    u32 lba, size;
    if (!name) return -1;
    const char* colon = k_strchr(name, ':');
    return k_cd_find(colon ? colon + 1 : name, &lba, &size) == 1 ? (s32)lba : -1;
}

/* A0:A5 CdReadSector(count, sector, buffer): `count` 2048-byte sectors from logical sector
   `sector`; count, or -1. */
s32 k_cd_read_sector(u32 count, u32 sector, void* buffer) {
    if (!buffer || ((u32)buffer & 3) || !k_cd_mount() || !k_cd_files_mode()) return -1;
    return k_cd_read(sector, count, (u32)buffer) ? (s32)count : -1;
}

/* A0:A6 CdGetStatus(): the drive's status byte, or -1 when it does not answer. */
s32 k_cd_get_status(void) {
    u8 status;
    return k_cd_command_status(CMD_GETSTAT, 0, 0, &status) == INT_ACK ? status : -1;
}

/* A0:78 CdAsyncSeekL(position): the head to the minute, second and sector (BCD) at `position`. */
u32 k_cd_async_seek(const u8* position) {
    u8 status;
    if (!position) return 0;
    const int ok = k_cd_command_status(CMD_SETLOC, position, 3, &status) == INT_ACK &&
                   k_cd_command_complete(CMD_SEEKL) == INT_COMPLETE;
    if (ok) s_seek_lba = (from_bcd(position[0]) * 60 + from_bcd(position[1])) * 75 + from_bcd(position[2]) - 150;
    return deliver(ok);
}

/* A0:81 CdAsyncSetMode(mode). */
u32 k_cd_async_set_mode(u32 mode) { return deliver(set_mode(mode & 0xFF)); }

/* A0:7C CdAsyncGetStatus(dst): the status byte to *dst. */
u32 k_cd_async_get_status(u8* dst) {
    u8 status;
    const int ok = dst && k_cd_command_status(CMD_GETSTAT, 0, 0, &status) == INT_ACK;
    if (ok) *dst = status;
    return deliver(ok);
}

/* A0:7E CdAsyncReadSector(count, dst, mode): `count` sectors from where CdAsyncSeekL put the head,
   read in `mode` (2340 bytes a sector with 0x20); the file calls' mode comes back after. */
u32 k_cd_async_read_sector(u32 count, void* dst, u32 mode) {
    int ok = dst && !((u32)dst & 3) && set_mode(mode & 0xFF) && k_cd_read(s_seek_lba, count, (u32)dst);
    if (!k_cd_files_mode()) ok = 0;
    return deliver(ok);
}
