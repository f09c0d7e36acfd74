/* Memory cards: sector reads and writes over the serial port; the functions of the "bu" device
   ("bu00:" the card in port 1, "bu10:" port 2) that games save through (open, with FCREAT and the
   block count in the mode's upper half to create; read, write, close, erase, undelete,
   firstfile, nextfile, rename, format); and the card calls of the libraries (InitCard,
   StartCard, StopCard, _bu_init, _card_info, _card_load, _card_auto, _card_clear, _card_read,
   _card_write, _new_card, _card_chan, _card_status, _card_wait).

   A card is the console's format: frame 0 "MC", directory frames 1-15 (one per block: state 0x51
   first block of a file, 0x52 middle, 0x53 last, 0xAx free; the file size; the next block, 0xFFFF
   for none; the name; an XOR checksum in the last byte) and blocks 1-15 of 8,192 bytes. Reads and
   writes move whole 128-byte sectors at 128-byte positions and complete before the call returns;
   each then delivers the card software event (class 0xF4000001, spec 0x0004 done, 0x8000 error)
   for programs that wait for it. A sector exchange runs with interrupts off, so the pad reader of
   the vblank cannot select the port in the middle of it. The card calls are done when they
   return as well, their events delivered: _card_read, _card_write and _card_clear the hardware
   card event (class 0xF0000011), _card_info and _card_load the software one, with spec 0x0004
   done, 0x0100 no card, 0x2000 a new card, 0x8000 an error. */
#include "tools/bios/bios.h"

#pragma GCC optimize("Os")  /* the kernel must fit below the shell */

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

#define STATE_FIRST 0x51
#define STATE_MIDDLE 0x52
#define STATE_LAST 0x53
#define STATE_FREE 0xA0
#define NO_NEXT 0xFFFF

#define EV_CLASS_SWCARD 0xF4000001
#define EV_CLASS_HWCARD 0xF0000011
#define EV_SPEC_DONE 0x0004
#define EV_SPEC_NO_CARD 0x0100
#define EV_SPEC_NEW_CARD 0x2000
#define EV_SPEC_ERROR 0x8000
#define EV_SPEC_PREVIOUS_WRITE 0x8001
#define FLAG_NEW_CARD 0x08    /* in the card's answer to a command: not written since inserted */
#define WRITE_TEST_SECTOR 0x3F
#define CARD_SECTORS 1024
#define CHAINS 17              /* per file control block (descriptors 0-15, then a spare) */

/* What a card command came to. */
enum { CARD_OK, CARD_NONE, CARD_ERROR, CARD_NEW };

u32 k_add_card_device(void);

static u8 s_chain[CHAINS][BLOCKS];  /* the blocks of each open file, in order */
static u8 s_dir[BLOCKS][SECTOR];    /* directory frames 1-15 of the card last read */
static u32 s_dir_port = 0xFF;       /* whose they are */
static u32 s_answered;              /* the card answered the last exchange's first byte */
static u32 s_flag;                  /* the flag byte of its answer */
static u32 s_status[2] = {1, 1};    /* _card_status of each port */
static u32 s_last_chan;
static u32 s_allow_new;
static u32 s_auto_format;
static u32 s_find_deleted;
static u32 s_started;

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
   or an /ACK did not come. Whether the card answered at all, and its flag, are kept. */
static int card_bytes(const u8* out, u8* in, u32 count, u32 ack_until) {
    s_answered = 0;
    for (u32 i = 0; i < count; ++i) {
        u32 v;
        if (!k_sio_exchange(out[i], &v, i < ack_until)) return 0;
        in[i] = (u8)v;
        if (i == 0) s_answered = 1;
        if (i == 1) s_flag = v;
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
    s_dir_port = 0xFF;
    for (u32 b = 0; b < BLOCKS; ++b) {
        if (!read_sector(port, 1 + b, s_dir[b])) return 0;
    }
    s_dir_port = port;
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

static void frame_checksum(u8* f) {
    u8 sum = 0;
    for (u32 i = 0; i < SECTOR - 1; ++i) sum ^= f[i];
    f[SECTOR - 1] = sum;
}

/* The port of a unit ("bu00" 0x00, "bu10" 0x10) or a channel number; 2 for none. */
static u32 port_of(u32 unit) { return unit == 0x00 ? 0 : unit == 0x10 ? 1 : 2; }

/* A file name of the card: 1 to 20 characters. */
static int name_ok(const char* name) {
    u32 len = 0;
    while (name[len]) {
        if (++len > NAME_MAX) return 0;
    }
    return len != 0;
}

/* The port and directory of a device call's file; 0 (with the file's error) when there is none. */
static int card_of(Fcb* f, const char* name, u32* port) {
    *port = port_of(f->unit);
    if (*port > 1 || (name && !name_ok(name))) {
        f->error = *port > 1 ? E_NODEV : E_NOENT;
        return 0;
    }
    if (!read_directory(*port)) {
        f->error = E_IO;
        return 0;
    }
    return 1;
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

/* open: 0, or the error. */
s32 k_dev_card_open(Fcb* f, const char* name, u32 mode) {
    u32 port;
    if (f->number >= CHAINS) return (s32)(f->error = E_MFILE);
    if (!card_of(f, name, &port)) return (s32)f->error;
    u8* blocks = s_chain[f->number];
    const s32 first = find_file(name);
    s32 n;
    if (mode & FILE_CREATE) {
        if (first >= 0) return (s32)(f->error = E_EXIST);
        n = create(port, name, mode >> 16, blocks);
        if (n <= 0) return (s32)(f->error = E_NOSPC);
    } else {
        n = first < 0 ? 0 : (s32)chain((u32)first, blocks);
        if (n <= 0) return (s32)(f->error = E_NOENT);
    }
    f->lba = blocks[0];
    f->size = (u32)n * BLOCK;
    f->pos = 0;
    return 0;
}

/* read and write: whole sectors at a sector position; the bytes moved, or -1. */
static s32 transfer(Fcb* f, u8* buf, s32 length, int writing) {
    const u32 port = port_of(f->unit);
    if (length < 0 || (length % SECTOR) || (f->pos % SECTOR) || f->number >= CHAINS || port > 1) {
        f->error = E_INVAL;
        return -1;
    }
    const u8* blocks = s_chain[f->number];
    u32 left = f->pos < f->size ? f->size - f->pos : 0;
    if ((u32)length < left) left = (u32)length;
    u32 done = 0;
    while (done < left) {
        const u32 sector = (1 + blocks[f->pos / BLOCK]) * SECTORS_PER_BLOCK + f->pos % BLOCK / SECTOR;
        const int ok = writing ? write_sector(port, sector, buf + done) : read_sector(port, sector, buf + done);
        if (!ok) {
            f->error = E_IO;
            k_deliver_event(EV_CLASS_SWCARD, EV_SPEC_ERROR);
            return done ? (s32)done : -1;
        }
        done += SECTOR;
        f->pos += SECTOR;
    }
    k_deliver_event(EV_CLASS_SWCARD, EV_SPEC_DONE);
    return (s32)done;
}

s32 k_dev_card_read(Fcb* f, void* dst, s32 length) { return transfer(f, (u8*)dst, length, 0); }
s32 k_dev_card_write(Fcb* f, const void* src, s32 length) { return transfer(f, (u8*)src, length, 1); }

s32 k_dev_card_close(Fcb* f) {
    (void)f;
    return 1;
}

/* erase: the file's frames marked deleted (0xA1 first, 0xA2 middle, 0xA3 last), which frees the
   blocks and keeps the name and links for undelete; 1, or 0. */
s32 k_dev_card_erase(Fcb* f, const char* name) {
    u32 port;
    u8 blocks[BLOCKS];
    if (!card_of(f, name, &port)) return 0;
    const s32 first = find_file(name);
    const u32 n = first < 0 ? 0 : chain((u32)first, blocks);
    if (n == 0) {
        f->error = E_NOENT;
        return 0;
    }
    for (u32 i = 0; i < n; ++i) {
        u8* frame = s_dir[blocks[i]];
        frame[0] = (u8)(STATE_FREE | (frame[0] & 0x0F));
        frame_checksum(frame);
        if (!write_sector(port, 1 + blocks[i], frame)) {
            f->error = E_IO;
            return 0;
        }
    }
    return 1;
}

/* undelete: a deleted file whose blocks were not taken since; 1, or 0. */
s32 k_dev_card_undelete(Fcb* f, const char* name) {
    u32 port;
    u8 blocks[BLOCKS];
    if (!card_of(f, name, &port)) return 0;
    u32 n = 0;
    for (u32 b = 0; b < BLOCKS && !n; ++b) {
        if (s_dir[b][0] == (STATE_FREE | 1) && name_is(s_dir[b], name)) n = chain(b, blocks);
    }
    /* The blocks after the first must still be deleted: the middle ones 0xA2, the last 0xA3. */
    for (u32 i = 1; i < n; ++i) {
        if (s_dir[blocks[i]][0] != (STATE_FREE | (i + 1 == n ? 3 : 2))) n = 0;
    }
    if (n == 0) {
        f->error = E_NOENT;
        return 0;
    }
    for (u32 i = n; i-- > 0;) {
        u8* frame = s_dir[blocks[i]];
        frame[0] = (u8)(0x50 | (frame[0] & 0x0F));
        frame_checksum(frame);
        if (!write_sector(port, 1 + blocks[i], frame)) {
            f->error = E_IO;
            return 0;
        }
    }
    return 1;
}

/* rename(old, new) of one card: the first frame's name; 1, or 0 (no such file, or the new name
   is taken). */
s32 k_dev_card_rename(Fcb* f1, const char* from, Fcb* f2, const char* to) {
    u32 port;
    (void)f2;
    if (!name_ok(to) || !card_of(f1, from, &port)) return 0;
    const s32 first = find_file(from);
    if (first < 0 || find_file(to) >= 0) {
        f1->error = first < 0 ? E_NOENT : E_EXIST;
        return 0;
    }
    u8* frame = s_dir[first];
    for (u32 i = 0; i < NAME_MAX; ++i) frame[10 + i] = 0;
    for (u32 i = 0; to[i]; ++i) frame[10 + i] = (u8)to[i];
    frame_checksum(frame);
    if (!write_sector(port, 1 + (u32)first, frame)) {
        f1->error = E_IO;
        return 0;
    }
    return 1;
}

static char s_pattern[NAME_MAX + 1];

/* The next directory frame from f->pos (a block index) with a file's first block (or a deleted
   one's, in the find mode for them) whose name matches, into d. */
static DirEntry* next_match(Fcb* f, DirEntry* d) {
    const u32 port = port_of(f->unit);
    if (port > 1 || (s_dir_port != port && !read_directory(port))) return 0;
    const u32 wanted = s_find_deleted ? (STATE_FREE | 1) : STATE_FIRST;
    for (u32 b = f->pos; b < BLOCKS; ++b) {
        const u8* frame = s_dir[b];
        if (frame[0] != wanted || !k_wildcard_match(s_pattern, (const char*)frame + 10, NAME_MAX, 0)) continue;
        f->pos = b + 1;
        for (u32 i = 0; i < sizeof d->name; ++i) d->name[i] = i < NAME_MAX ? (char)frame[10 + i] : 0;
        d->attr = frame[0];
        d->size = frame[4] | frame[5] << 8 | frame[6] << 16 | (u32)frame[7] << 24;
        d->next = 0;
        d->head = b + 1;
        for (u32 i = 0; i < sizeof d->system; ++i) d->system[i] = 0;
        return d;
    }
    f->pos = BLOCKS;
    return 0;
}

/* firstfile: "*" or "NAME?..." over the card's directory. */
DirEntry* k_dev_card_firstfile(Fcb* f, const char* pattern, DirEntry* d) {
    u32 port;
    u32 n = 0;
    while (pattern[n] && n < NAME_MAX) {
        s_pattern[n] = pattern[n];
        ++n;
    }
    s_pattern[n] = 0;
    if (!card_of(f, 0, &port)) return 0;
    f->pos = 0;
    return next_match(f, d);
}

DirEntry* k_dev_card_nextfile(Fcb* f, DirEntry* d) { return next_match(f, d); }

/* format: the card's first block as a formatted card holds it ("MC" header, 15 free directory
   frames, an empty list of broken sectors, the write-test frame); the files' blocks are left as
   they are. 1, or 0. */
s32 k_dev_card_format(Fcb* f) {
    const u32 port = port_of(f->unit);
    u8 frame[SECTOR];
    if (port > 1) {
        f->error = E_NODEV;
        return 0;
    }
    s_dir_port = 0xFF;
    for (u32 n = 0; n < SECTORS_PER_BLOCK; ++n) {
        for (u32 i = 0; i < SECTOR; ++i) frame[i] = 0;
        if (n == 0 || n == SECTORS_PER_BLOCK - 1) {
            frame[0] = 'M';
            frame[1] = 'C';
            frame_checksum(frame);
        } else if (n <= BLOCKS) {
            frame_set(frame, STATE_FREE, 0, NO_NEXT, 0);
        } else if (n <= 35) {
            frame[0] = frame[1] = frame[2] = frame[3] = 0xFF;
            frame[8] = frame[9] = 0xFF;
        }
        if (!write_sector(port, n, frame)) {
            f->error = E_IO;
            return 0;
        }
    }
    return 1;
}

s32 k_dev_card_init(void) {
    s_dir_port = 0xFF;
    return 1;
}

/* A0:6F the error of a card file cleared. */
void k_card_clear_error(Fcb* f) {
    if (f) f->error = 0;
}

/* C0:1A set_card_find_mode(mode): 1 makes firstfile and nextfile list deleted files; C0:1D
   get_card_find_mode(). */
void k_set_card_find_mode(u32 mode) { s_find_deleted = mode == 1; }
u32 k_get_card_find_mode(void) { return s_find_deleted; }

/* ---- the libraries' card calls ---- */

/* What a command came to, from its exchange: no card, a new card (unless allowed once by
   _new_card), done, or an error. */
static u32 outcome(int ok) {
    if (!s_answered) return CARD_NONE;
    if (!ok) return CARD_ERROR;
    if ((s_flag & FLAG_NEW_CARD) && !s_allow_new) return CARD_NEW;
    return CARD_OK;
}

static const u16 s_spec[4] = {EV_SPEC_DONE, EV_SPEC_NO_CARD, EV_SPEC_ERROR, EV_SPEC_NEW_CARD};

/* Ends a call on `port`: its status, its event, its channel for _card_chan. */
static void finish(u32 port, u32 result, u32 cls) {
    s_allow_new = 0;
    s_last_chan = port << 4;
    s_status[port] = result == CARD_NONE ? 0x11 : result == CARD_ERROR ? 0x21 : 0x01;
    k_deliver_event(cls, s_spec[result]);
}

/* B0:4A InitCard(pad_enable), B0:4B StartCard(), B0:4C StopCard(). The kernel's card exchanges
   need no interrupt handler; pads are read once InitPad and StartPad are called. */
void k_init_card(u32 pad_enable) {
    (void)pad_enable;
    s_dir_port = 0xFF;
    s_status[0] = s_status[1] = 1;
}
u32 k_start_card(void) {
    s_started = 1;
    return 1;
}
u32 k_stop_card(void) {
    s_started = 0;
    return 1;
}

/* A0:55 / A0:70 _bu_init(): the "bu" device installed, its directories read again when needed. */
void k_bu_init(void) {
    k_add_card_device();
    s_dir_port = 0xFF;
}

/* A0:AB _card_info(chan), B0:4D: whether a card is in the port and whether it is new; the
   software card event says. 1, or 0 for no such port. */
u32 k_card_info(u32 chan) {
    const u32 port = port_of(chan);
    u8 frame[SECTOR];
    if (port > 1) return 0;
    finish(port, outcome(read_sector(port, 0, frame)), EV_CLASS_SWCARD);
    return 1;
}

/* A0:AC _card_load(chan): the directory read into the kernel; a card that is not formatted is an
   error, unless _card_auto asked for it to be formatted. 1, or 0 for no such port. */
u32 k_card_load(u32 chan) {
    const u32 port = port_of(chan);
    u8 frame[SECTOR];
    if (port > 1) return 0;
    s_allow_new = 1;
    int ok = read_sector(port, 0, frame);
    u32 result = outcome(ok);
    if (result == CARD_OK && (frame[0] != 'M' || frame[1] != 'C')) {
        Fcb f;
        f.unit = chan & 0x10;
        result = s_auto_format && k_dev_card_format(&f) ? CARD_OK : CARD_ERROR;
    }
    if (result == CARD_OK) result = outcome(read_directory(port));
    finish(port, result, EV_CLASS_SWCARD);
    return 1;
}

/* A0:AD _card_auto(flag): whether _card_load formats a card that is not formatted. */
void k_card_auto(u32 flag) { s_auto_format = flag != 0; }

/* A0:AF _card_clear(chan): the card's new-card flag cleared, by writing the write-test sector (a
   copy of the header). 1, or 0 for no such port. */
u32 k_card_clear(u32 chan) {
    const u32 port = port_of(chan);
    u8 frame[SECTOR];
    if (port > 1) return 0;
    s_allow_new = 1;
    u32 result = outcome(read_sector(port, 0, frame));
    if (result == CARD_OK) {
        s_allow_new = 1;
        result = outcome(write_sector(port, WRITE_TEST_SECTOR, frame));
    }
    finish(port, result, EV_CLASS_HWCARD);
    return 1;
}

/* B0:4E _card_write(chan, sector, src) and B0:4F _card_read(chan, sector, dst): one 128-byte
   sector; the hardware card event says how it went. 1, or 0 for no such port or sector. */
static u32 card_sector(u32 chan, u32 sector, u8* buf, int writing) {
    const u32 port = port_of(chan);
    if (port > 1 || sector >= CARD_SECTORS || !buf) return 0;
    const int ok = writing ? write_sector(port, sector, buf) : read_sector(port, sector, buf);
    if (writing && sector <= BLOCKS) s_dir_port = 0xFF;
    finish(port, outcome(ok), EV_CLASS_HWCARD);
    return 1;
}
u32 k_card_write(u32 chan, u32 sector, const u8* src) { return card_sector(chan, sector, (u8*)src, 1); }
u32 k_card_read(u32 chan, u32 sector, u8* dst) { return card_sector(chan, sector, dst, 0); }

/* B0:50 _new_card(): the next card call takes a new card as it is. */
void k_new_card(void) { s_allow_new = 1; }

/* B0:58 _card_chan(): the channel (0x00, 0x10) of the last card call. */
u32 k_card_chan(void) { return s_last_chan; }

/* B0:5C _card_status(slot), B0:5D _card_wait(slot): 0x01 ready, 0x11 no card, 0x21 an error in
   the last call (every call is done when it returns, so there is nothing to wait for). */
u32 k_card_status(u32 slot) {
    const u32 port = slot >= 0x10 ? port_of(slot) : slot;
    return port > 1 ? 0 : s_status[port];
}

/* A0:A7-AA, AE: the software card event of a finished call, as the console's callbacks deliver. */
void k_bu_callback_okay(void) { k_deliver_event(EV_CLASS_SWCARD, EV_SPEC_DONE); }
void k_bu_callback_err_write(void) { k_deliver_event(EV_CLASS_SWCARD, EV_SPEC_ERROR); }
void k_bu_callback_err_busy(void) { k_deliver_event(EV_CLASS_SWCARD, EV_SPEC_NO_CARD); }
void k_bu_callback_err_eject(void) { k_deliver_event(EV_CLASS_SWCARD, EV_SPEC_NEW_CARD); }
void k_bu_callback_err_prev_write(void) { k_deliver_event(EV_CLASS_SWCARD, EV_SPEC_PREVIOUS_WRITE); }
