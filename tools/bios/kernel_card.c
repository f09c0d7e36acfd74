/* Memory cards: sector reads and writes over the serial port, and the files of the "bu" devices
   ("bu00:" the card in port 1, "bu10:" port 2) that games save through: open (with FCREAT and
   the block count in the mode's upper half to create), read, write, lseek, close and erase.

   A card is the console's format: frame 0 "MC", directory frames 1-15 (one per block: state 0x51
   first block of a file, 0x52 middle, 0x53 last, 0xAx free; the file size; the next block, 0xFFFF
   for none; the name; an XOR checksum in the last byte) and blocks 1-15 of 8,192 bytes. Reads and
   writes move whole 128-byte sectors at 128-byte positions and complete before the call returns;
   each then delivers the card software event (class 0xF4000001, spec 0x0004 done, 0x8000 error)
   for programs that wait for it. A sector exchange runs with interrupts off, so the pad reader of
   the vblank cannot select the port in the middle of it. */
#include "tools/bios/bios.h"

#define JOY_CTRL 0x1F80104A
#define JOY_CTRL_SELECT 0x1003
#define JOY_CTRL_PORT2 0x2000
#define IRQ_SIO 0x0080

#define SECTOR 128
#define BLOCK 8192
#define SECTORS_PER_BLOCK 64
#define BLOCKS 15
#define NAME_MAX 20
#define RETRIES 3

#define MODE_FCREAT 0x0200
#define STATE_FIRST 0x51
#define STATE_MIDDLE 0x52
#define STATE_LAST 0x53
#define STATE_FREE 0xA0
#define NO_NEXT 0xFFFF

#define EV_CLASS_SWCARD 0xF4000001
#define EV_SPEC_DONE 0x0004
#define EV_SPEC_ERROR 0x8000

#define CARD_FILES 4
#define CARD_FD_FIRST 8  /* after the disc's descriptors */

typedef struct CardFile {
    u32 open;
    u32 port;
    u32 size;
    u32 pos;
    u32 nblocks;
    u8 blocks[BLOCKS];
} CardFile;

static CardFile s_card_files[CARD_FILES];
static u8 s_dir[BLOCKS][SECTOR];  /* directory frames 1-15 of the card last read */

static u32 irq_off(void) {
    u32 sr;
    __asm__ volatile("mfc0 %0, $12" : "=r"(sr));
    __asm__ volatile("mtc0 %0, $12" : : "r"(sr & ~1u));
    return sr;
}

static void irq_restore(u32 sr) {
    __asm__ volatile("mtc0 %0, $12" : : "r"(sr));
}

/* The bytes of one card command and their answers, each but the last acknowledged; 0 when a byte
   or an /ACK did not come. */
static int card_bytes(const u8* out, u8* in, u32 count, u32 ack_until) {
    for (u32 i = 0; i < count; ++i) {
        u32 v;
        if (!k_sio_exchange(out[i], &v, i < ack_until)) return 0;
        in[i] = (u8)v;
    }
    return 1;
}

static int sector_exchange(u32 port, u8* out, u8* in, u32 count) {
    const u32 sr = irq_off();
    k_sio_setup();
    HW32(I_STAT) = ~IRQ_SIO;
    HW16(JOY_CTRL) = JOY_CTRL_SELECT | (port ? JOY_CTRL_PORT2 : 0);
    const int ok = card_bytes(out, in, count, count - 1);
    HW16(JOY_CTRL) = 0;
    HW32(I_STAT) = ~IRQ_SIO;
    irq_restore(sr);
    return ok;
}

/* Frame of a read: 0x81 'R' 0 0 MSB LSB, then 4 + 128 + 2 bytes to clock the answer out. */
static int read_sector_once(u32 port, u32 sector, u8* dst) {
    u8 out[140], in[140];
    for (u32 i = 0; i < sizeof out; ++i) out[i] = 0;
    out[0] = 0x81;
    out[1] = 0x52;
    out[4] = (u8)(sector >> 8);
    out[5] = (u8)sector;
    if (!sector_exchange(port, out, in, sizeof out)) return 0;
    if (in[2] != 0x5A || in[3] != 0x5D || in[6] != 0x5C || in[7] != 0x5D || in[8] != out[4] ||
        in[9] != out[5] || in[139] != 'G')
        return 0;
    u8 sum = out[4] ^ out[5];
    for (u32 i = 0; i < SECTOR; ++i) sum ^= in[10 + i];
    if (sum != in[138]) return 0;
    for (u32 i = 0; i < SECTOR; ++i) dst[i] = in[10 + i];
    return 1;
}

/* Frame of a write: 0x81 'W' 0 0 MSB LSB, 128 data bytes, the checksum, then 0x5C 0x5D and the
   end byte come back. */
static int write_sector_once(u32 port, u32 sector, const u8* src) {
    u8 out[138], in[138];
    for (u32 i = 0; i < sizeof out; ++i) out[i] = 0;
    out[0] = 0x81;
    out[1] = 0x57;
    out[4] = (u8)(sector >> 8);
    out[5] = (u8)sector;
    u8 sum = out[4] ^ out[5];
    for (u32 i = 0; i < SECTOR; ++i) {
        out[6 + i] = src[i];
        sum ^= src[i];
    }
    out[134] = sum;
    if (!sector_exchange(port, out, in, sizeof out)) return 0;
    return in[2] == 0x5A && in[3] == 0x5D && in[135] == 0x5C && in[136] == 0x5D && in[137] == 'G';
}

static int read_sector(u32 port, u32 sector, u8* dst) {
    for (u32 t = 0; t < RETRIES; ++t) {
        if (read_sector_once(port, sector, dst)) return 1;
    }
    return 0;
}

static int write_sector(u32 port, u32 sector, const u8* src) {
    for (u32 t = 0; t < RETRIES; ++t) {
        if (write_sector_once(port, sector, src)) return 1;
    }
    return 0;
}

/* ---- directory ---- */

static void frame_set(u8* f, u32 state, u32 size, u32 next, const char* name) {
    for (u32 i = 0; i < SECTOR; ++i) f[i] = 0;
    f[0] = (u8)state;
    f[4] = (u8)size;
    f[5] = (u8)(size >> 8);
    f[6] = (u8)(size >> 16);
    f[7] = (u8)(size >> 24);
    f[8] = (u8)next;
    f[9] = (u8)(next >> 8);
    for (u32 i = 0; name && name[i] && i < NAME_MAX; ++i) f[10 + i] = (u8)name[i];
    u8 sum = 0;
    for (u32 i = 0; i < SECTOR - 1; ++i) sum ^= f[i];
    f[SECTOR - 1] = sum;
}

static int read_directory(u32 port) {
    for (u32 b = 0; b < BLOCKS; ++b) {
        if (!read_sector(port, 1 + b, s_dir[b])) return 0;
    }
    return 1;
}

static int name_is(const u8* frame, const char* name) {
    for (u32 i = 0; i <= NAME_MAX; ++i) {
        const u8 c = i < NAME_MAX ? frame[10 + i] : 0;
        if (c != (u8)name[i]) return 0;
        if (c == 0) return 1;
    }
    return 0;
}

/* The directory index (0-14) of the file's first block, or -1. */
static s32 find_file(const char* name) {
    for (u32 b = 0; b < BLOCKS; ++b) {
        if (s_dir[b][0] == STATE_FIRST && name_is(s_dir[b], name)) return (s32)b;
    }
    return -1;
}

/* The file's blocks in order; 0 when the chain is broken. */
static u32 chain(u32 first, u8* blocks) {
    u32 n = 0, b = first;
    while (n < BLOCKS) {
        blocks[n++] = (u8)b;
        const u32 next = s_dir[b][8] | s_dir[b][9] << 8;
        if (next == NO_NEXT) return n;
        if (next >= BLOCKS) return 0;
        b = next;
    }
    return 0;
}

/* "buX0:NAME": the port and the name, or 0 for another device or a bad name. */
static const char* card_path(const char* name, u32* port) {
    if (!name || name[0] != 'b' || name[1] != 'u' || (name[2] != '0' && name[2] != '1') || name[4] != ':') return 0;
    *port = (u32)(name[2] - '0');
    const char* file = name + 5;
    u32 len = 0;
    while (file[len]) {
        if (++len > NAME_MAX) return 0;
    }
    return len ? file : 0;
}

static CardFile* card_file_of(s32 fd) {
    const u32 index = (u32)(fd - CARD_FD_FIRST);
    return index < CARD_FILES && s_card_files[index].open ? &s_card_files[index] : 0;
}

static s32 create(u32 port, const char* name, u32 nblocks, u8* blocks) {
    if (nblocks == 0) nblocks = 1;
    if (nblocks > BLOCKS) return -1;
    u32 n = 0;
    for (u32 b = 0; b < BLOCKS && n < nblocks; ++b) {
        if ((s_dir[b][0] & 0xF0) == STATE_FREE) blocks[n++] = (u8)b;
    }
    if (n < nblocks) return -1;
    for (u32 i = 0; i < n; ++i) {
        const u32 state = i == 0 ? STATE_FIRST : i + 1 == n ? STATE_LAST : STATE_MIDDLE;
        frame_set(s_dir[blocks[i]], state, i == 0 ? nblocks * BLOCK : 0, i + 1 < n ? blocks[i + 1] : NO_NEXT,
                  i == 0 ? name : 0);
    }
    /* The first frame goes last: until it is written, no file of that name exists. */
    for (u32 i = n; i-- > 0;) {
        if (!write_sector(port, 1 + blocks[i], s_dir[blocks[i]])) return -1;
    }
    return (s32)n;
}

/* open() of a "bu" file: a descriptor, or -1. */
s32 k_card_open(const char* name, u32 mode) {
    u32 port;
    const char* file = card_path(name, &port);
    if (!file) return -1;
    CardFile* f = 0;
    u32 index = 0;
    for (; index < CARD_FILES; ++index) {
        if (!s_card_files[index].open) {
            f = &s_card_files[index];
            break;
        }
    }
    if (!f || !read_directory(port)) return -1;
    const s32 first = find_file(file);
    s32 n;
    if (mode & MODE_FCREAT) {
        if (first >= 0) return -1;
        n = create(port, file, mode >> 16, f->blocks);
    } else {
        n = first < 0 ? -1 : (s32)chain((u32)first, f->blocks);
    }
    if (n <= 0) return -1;
    f->open = 1;
    f->port = port;
    f->nblocks = (u32)n;
    f->size = (u32)n * BLOCK;
    f->pos = 0;
    return (s32)(CARD_FD_FIRST + index);
}

/* read() and write() of a "bu" file: whole sectors at a sector position; the bytes moved, or -1. */
static s32 transfer(s32 fd, u8* buf, s32 length, int writing) {
    CardFile* f = card_file_of(fd);
    if (!f || length < 0 || (length % SECTOR) || (f->pos % SECTOR)) return -1;
    u32 left = f->pos < f->size ? f->size - f->pos : 0;
    if ((u32)length < left) left = (u32)length;
    u32 done = 0;
    while (done < left) {
        const u32 sector = (1 + f->blocks[f->pos / BLOCK]) * SECTORS_PER_BLOCK + f->pos % BLOCK / SECTOR;
        const int ok = writing ? write_sector(f->port, sector, buf + done) : read_sector(f->port, sector, buf + done);
        if (!ok) {
            k_deliver_event(EV_CLASS_SWCARD, EV_SPEC_ERROR);
            return done ? (s32)done : -1;
        }
        done += SECTOR;
        f->pos += SECTOR;
    }
    k_deliver_event(EV_CLASS_SWCARD, EV_SPEC_DONE);
    return (s32)done;
}

s32 k_card_read(s32 fd, void* dst, s32 length) { return transfer(fd, (u8*)dst, length, 0); }
s32 k_card_write(s32 fd, const void* src, s32 length) { return transfer(fd, (u8*)src, length, 1); }

s32 k_card_lseek(s32 fd, s32 offset, u32 how) {
    CardFile* f = card_file_of(fd);
    if (!f || how > 1) return -1;
    const s32 pos = (how == 0 ? 0 : (s32)f->pos) + offset;
    if (pos < 0 || (u32)pos > f->size) return -1;
    f->pos = (u32)pos;
    return pos;
}

s32 k_card_close(s32 fd) {
    CardFile* f = card_file_of(fd);
    if (!f) return -1;
    f->open = 0;
    return fd;
}

/* A0:03 / B0:35 write(fd, src, length): files of the disc cannot be written. */
s32 k_write(s32 fd, const void* src, s32 length) { return k_card_write(fd, src, length); }

/* B0:45 erase(name): 1 when the file was removed, 0 when not (absent, or the card failed). */
u32 k_erase(const char* name) {
    u32 port;
    const char* file = card_path(name, &port);
    u8 blocks[BLOCKS];
    if (!file || !read_directory(port)) return 0;
    const s32 first = find_file(file);
    const u32 n = first < 0 ? 0 : chain((u32)first, blocks);
    if (n == 0) return 0;
    for (u32 i = 0; i < n; ++i) {
        frame_set(s_dir[blocks[i]], STATE_FREE, 0, NO_NEXT, 0);
        if (!write_sector(port, 1 + blocks[i], s_dir[blocks[i]])) return 0;
    }
    return 1;
}
