/* Kestravin demo: CD audio, the way a game's own CD library drives the drive. During one part of
   the scene it plays the disc's CD-DA track (Play) and then the XA-ADPCM stream DATA\STREAM.XA
   (Setfilter, Setmode with XA on, ReadS), both mixed in by the SPU (SPUCNT's CD audio bit, the CD
   volume registers) through the drive's volume matrix. The drive is polled, as the BIOS's file
   calls poll it (its interrupt enable stays 0), and everything goes back to the BIOS's settings
   (Pause, double speed, 2048-byte sectors) before the part ends, so data reads keep working.
   Steps follow the frame count, so what is heard does not depend on how fast the machine runs. */
#include "tools/demo/demo.h"

#define HW8(a) (*(volatile u8*)(a))
#define CD_STATUS HW8(0x1F801800)
#define CD_REG1 HW8(0x1F801801)
#define CD_REG2 HW8(0x1F801802)
#define CD_REG3 HW8(0x1F801803)
#define CD_STATUS_RESPONSE 0x20  /* response FIFO not empty */
#define D3_MADR HW32(0x1F8010B0)
#define D3_BCR HW32(0x1F8010B4)
#define D3_CHCR HW32(0x1F8010B8)
#define DMA_BUSY 0x01000000
#define DMA_START_TO_RAM 0x11000000
#define POLL_LIMIT 0x01000000u

enum {
    CDL_GETSTAT = 0x01, CDL_SETLOC = 0x02, CDL_PLAY = 0x03, CDL_READN = 0x06, CDL_PAUSE = 0x09,
    CDL_DEMUTE = 0x0C, CDL_SETFILTER = 0x0D, CDL_SETMODE = 0x0E, CDL_GETLOCL = 0x10, CDL_GETLOCP = 0x11,
    CDL_READS = 0x1B,
};
enum { INT_DATA = 1, INT_COMPLETE = 2, INT_ACK = 3 };

#define MODE_BIOS 0x80      /* double speed, 2048-byte sectors: what the BIOS's reads expect */
#define MODE_XA 0xC8        /* double speed, XA-ADPCM on, filter on */
#define XA_FILE 1
#define XA_CHANNEL 0
#define SUBMODE_AUDIO 0x64  /* real time, Form 2, audio */
#define CDDA_TRACK 2

#define SECTOR 2048

static u8 s_response[16];
static u32 s_response_count;
static u32 s_sector[SECTOR / 4];
static u32 s_xa_lba;  /* first sector of the stream, 0 when the disc has none */
static u32 s_busy;    /* the drive plays or streams for the part */

static u32 bcd(u32 v) { return (v / 10) << 4 | v % 10; }
static u32 from_bcd(u32 v) { return (v >> 4) * 10 + (v & 15); }
static u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

static void acknowledge(void) {
    CD_STATUS = 1;
    CD_REG3 = 0x1F;
}

/* The type of the next response (1..5) with its bytes in s_response, acknowledged; 0 when none
   comes. */
static u32 wait_response(void) {
    u32 type = 0;
    CD_STATUS = 1;
    for (u32 n = 0; n < POLL_LIMIT && !type; ++n) type = CD_REG3 & 7;
    s_response_count = 0;
    CD_STATUS = 1;
    while ((CD_STATUS & CD_STATUS_RESPONSE) && s_response_count < sizeof s_response) {
        s_response[s_response_count++] = CD_REG1;
    }
    acknowledge();
    return type;
}

/* Sends a command after taking whatever an earlier one left raised; the type of its first
   response. */
static u32 command(u32 cmd, const u8* params, u32 count) {
    CD_STATUS = 1;
    if (CD_REG3 & 7) acknowledge();
    CD_STATUS = 0;
    for (u32 i = 0; i < count; ++i) CD_REG2 = params[i];
    CD_REG1 = (u8)cmd;
    return wait_response();
}

static u32 setloc(u32 lba) {
    const u32 at = lba + 150;
    const u8 loc[3] = {(u8)bcd(at / 4500), (u8)bcd(at / 75 % 60), (u8)bcd(at % 75)};
    return command(CDL_SETLOC, loc, 3) == INT_ACK;
}

static u32 setmode(u32 mode) {
    const u8 m = (u8)mode;
    return command(CDL_SETMODE, &m, 1) == INT_ACK;
}

/* Pause; with `wait`, its second response too (the next command takes it otherwise). */
static void cd_pause(u32 wait) {
    if (command(CDL_PAUSE, 0, 0) == INT_ACK && wait) wait_response();
}

/* One 2048-byte sector into s_sector; 1 when it arrived. */
static u32 read_sector(u32 lba) {
    if (!setloc(lba) || command(CDL_READN, 0, 0) != INT_ACK) return 0;
    u32 ok = wait_response() == INT_DATA;
    if (ok) {
        CD_STATUS = 0;
        CD_REG3 = 0x80;  /* want data */
        D3_MADR = (u32)s_sector & 0x1FFFFC;
        D3_BCR = SECTOR / 4;
        D3_CHCR = DMA_START_TO_RAM;
        for (u32 n = 0; (D3_CHCR & DMA_BUSY) && n < POLL_LIMIT; ++n) {
        }
        ok = (D3_CHCR & DMA_BUSY) == 0;
        CD_STATUS = 0;
        CD_REG3 = 0x00;
    }
    cd_pause(1);
    return ok;
}

/* A record named `name` (without its ";1") in the directory at lba, size bytes: its first sector
   and size, the sector 0 when it is not there. */
static u32 find(u32 lba, u32 size, const char* name, u32* found_size) {
    u32 len = 0;
    while (name[len]) ++len;
    for (u32 s = 0; s < (size + SECTOR - 1) / SECTOR && s < 8; ++s) {
        if (!read_sector(lba + s)) return 0;
        const u8* b = (const u8*)s_sector;
        for (u32 off = 0; off + 34 <= SECTOR;) {
            const u32 rec = b[off];
            if (rec < 34 || off + rec > SECTOR) break;
            const u32 id_len = b[off + 32];
            u32 same = id_len >= len && 33 + id_len <= rec && (id_len == len || b[off + 33 + len] == ';');
            for (u32 i = 0; same && i < len; ++i) same = b[off + 33 + i] == (u8)name[i];
            if (same) {
                *found_size = le32(b + off + 10);
                return le32(b + off + 2);
            }
            off += rec;
        }
    }
    return 0;
}

void cd_audio_init(void) {
    u32 size = 0;
    s_xa_lba = 0;
    if (!read_sector(16)) return;
    const u8* pvd = (const u8*)s_sector;
    if (pvd[0] != 1 || pvd[1] != 'C') return;
    const u32 root = le32(pvd + 156 + 2), root_size = le32(pvd + 156 + 10);
    const u32 data = find(root, root_size, "DATA", &size);
    if (data) s_xa_lba = find(data, size, "STREAM.XA", &size);
    command(CDL_DEMUTE, 0, 0);
    /* The drive's volume matrix: left to left and right to right at full volume, applied. */
    CD_STATUS = 2;
    CD_REG2 = 0x80;
    CD_REG3 = 0x00;
    CD_STATUS = 3;
    CD_REG1 = 0x80;
    CD_REG2 = 0x00;
    CD_REG3 = 0x20;
    CD_STATUS = 0;
}

/* What the drive plays now: GetlocP's track and the sectors into it. */
static u32 playing_track(u32* into) {
    if (command(CDL_GETLOCP, 0, 0) != INT_ACK || s_response_count < 5) return 0;
    *into = from_bcd(s_response[3]) * 75 + from_bcd(s_response[4]);
    return from_bcd(s_response[0]);
}

/* Stops what plays, without waiting for the drive to settle (a frame would be lost), and sets the
   mode the BIOS's reads expect. */
static void back_to_data(void) {
    cd_pause(0);
    setmode(MODE_BIOS);
    s_busy = 0;
}

void cd_audio_frame(u32 frame, struct CdAudioResults* out) {
    if (frame == CD_PLAY_FRAME) {
        const u8 track = (u8)bcd(CDDA_TRACK);
        s_busy = 1;
        if (command(CDL_PLAY, &track, 1) != INT_ACK) {
            out->cdda = CD_CHECK_BAD;
            back_to_data();
        }
    } else if (frame == CD_CHECK_FRAME && out->cdda == CD_CHECK_NONE) {
        u32 into = 0;
        out->cdda = playing_track(&into) == CDDA_TRACK && into > 0 ? CD_CHECK_OK : CD_CHECK_BAD;
    } else if (frame == CD_STOP_FRAME && s_busy) {
        back_to_data();
    } else if (frame == XA_START_FRAME) {
        const u8 filter[2] = {XA_FILE, XA_CHANNEL};
        s_busy = 1;
        if (!s_xa_lba || command(CDL_SETFILTER, filter, 2) != INT_ACK || !setmode(MODE_XA) || !setloc(s_xa_lba) ||
            command(CDL_READS, 0, 0) != INT_ACK) {
            out->xa = CD_CHECK_BAD;
            back_to_data();
        }
    } else if (frame == XA_CHECK_FRAME && out->xa == CD_CHECK_NONE) {
        /* The sector under the head is one of the stream's: its subheader says so. */
        const u32 got = command(CDL_GETLOCL, 0, 0) == INT_ACK && s_response_count == 8;
        out->xa = got && s_response[3] == 2 && s_response[4] == XA_FILE &&
                          (s_response[6] & SUBMODE_AUDIO) == SUBMODE_AUDIO
                      ? CD_CHECK_OK
                      : CD_CHECK_BAD;
    } else if (frame == XA_STOP_FRAME && s_busy) {
        back_to_data();
    }
}

void cd_audio_stop(void) {
    if (s_busy) back_to_data();
}
