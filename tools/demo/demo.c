/* Kestravin demo: what a small game does. It reads its data file from the disc through the
   BIOS's file calls, checks every record and takes the file's CRC-32, runs root counter 2 so that
   it interrupts periodically and follows it through the kernel's events (one that calls a
   handler, one that it waits for). Then it shows its scene (demo_scene.c) for the number of
   frames its settings file asks for, with those results on screen, records what it saw in
   `demo_results` and returns, which ends the run. Nothing it records depends on how fast it ran. */
#include "tools/demo/demo.h"
#include "tools/psxexe/bios_call_stubs.h"

#define RCNT_MODE(n) (*(volatile u32*)(0x1F801104 + 0x10 * (n)))
#define RCNT_TARGET(n) (*(volatile u32*)(0x1F801108 + 0x10 * (n)))

#define DATA_FILE "cdrom:\\DATA\\RECORDS.DAT;1"
/* "frames N": how many frames the scene runs; without the file, DEFAULT_FRAMES (ten seconds). */
#define SETTINGS_FILE "cdrom:\\DATA\\SETTINGS.TXT;1"
#define DEFAULT_FRAMES 600
#define MAX_FRAMES 1000000
#define RECORD_PREFIX "KESTRAVIN DEMO RECORD "
#define RECORD_BYTES 28  /* the prefix, five digits, a line feed */
#ifndef DEMO_RECORDS
#error "DEMO_RECORDS: the number of records in the data file"
#endif

#define IRQ_RCNT2 0x40
#define IRQ_VBLANK 0x01
#define VBLANK_EVENT_CLASS 0xF2000003
#define RCNT2_EVENT_CLASS 0xF2000002
#define EVENT_SPEC_INTERRUPT 2
#define EVENT_MODE_CALL 0x1000
#define EVENT_MODE_MARK 0x2000
#define RCNT_IRQ_EVERY_TARGET 0x258  /* reset and interrupt at the target, repeat, clock / 8 */
#define RCNT2_PERIOD 0x1000          /* counts of 8 cycles */
#define WAITS 8

#define DEMO_MAGIC 0x4F4D444B  /* "KDMO" */
#define DEMO_PASSED 0x600D
#define DEMO_FAILED 0x0BAD

/* What the demo found; the tests read it from RAM. */
struct DemoResults {
    u32 magic;       /* DEMO_MAGIC once the demo got to its end */
    u32 file_bytes;  /* bytes that read() returned */
    u32 records_ok;  /* records that read back as they were written */
    u32 file_crc;    /* CRC-32 of those bytes */
    u32 waits;       /* root-counter events that WaitEvent returned */
    u32 handler_ok;  /* the handler event ran at least once for every wait */
    u32 closed;      /* the file and both events closed again */
    u32 status;      /* DEMO_PASSED when every check held */
    u32 frames;      /* scene frames shown, each after a vblank */
    u32 vram_ok;     /* the textures read back from VRAM as uploaded */
    u32 gte_ok;      /* the GTE's projection of a known vertex */
    u32 mdec_ok;     /* the MDEC picture decoded as expected */
    u32 sound_ok;    /* the sound bank reached sound RAM, the SPU plays with reverb */
    u32 notes;       /* notes of the tune keyed on */
    u32 effects;     /* effects keyed on */
    s32 pad_x;       /* where the pad moved the cube */
    s32 pad_y;
    u32 ended_early; /* Start ended the scene early */
    u32 card_state;  /* what the start found on the card (CARD_*) */
    u32 saved_high;  /* the high score and runs it read */
    u32 saved_runs;
    u32 score;       /* this run's score: frames shown and how far the pad moved the cube */
    u32 card_written;  /* the new save went to the card */
    u32 cd_audio;    /* CD_CHECK_*: the CD-DA track played */
    u32 xa_audio;    /* CD_CHECK_*: the XA stream played */
    u32 overlay;     /* CD_CHECK_*: the overlay computed what the demo's own copy of its code does */
    u32 overlay_calls;  /* its calls: one a sprite each frame drawn */
};
volatile struct DemoResults demo_results;

static u8 s_file[4 * DEMO_RECORDS * RECORD_BYTES / 2];
static volatile u32 s_handler_calls;

/* Called by the kernel each time root counter 2 delivers its event. */
static void on_counter(void) { ++s_handler_calls; }

static u32 crc32(const u8* bytes, u32 size) {
    u32 crc = 0xFFFFFFFF;
    for (u32 i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
    }
    return ~crc;
}

static int record_ok(const u8* at, u32 index) {
    static const char prefix[] = RECORD_PREFIX;
    u32 i = 0;
    for (; prefix[i]; ++i) {
        if (at[i] != (u8)prefix[i]) return 0;
    }
    for (u32 digit = 5, value = index; digit; --digit, value /= 10) {
        if (at[i + digit - 1] != '0' + value % 10) return 0;
    }
    return at[i + 5] == '\n';
}

/* The frame count of the settings file: the number after "frames". */
static u32 settings_frames(void) {
    static char text[64];
    const u32 fd = b0_call(0x32, (u32)SETTINGS_FILE, 1);
    if (fd == 0xFFFFFFFF) return DEFAULT_FRAMES;
    const u32 n = b0_call(0x34, fd, (u32)text, sizeof text - 1);
    b0_call(0x36, fd);
    if (n >= sizeof text) return DEFAULT_FRAMES;
    text[n] = 0;
    const char* key = "frames";
    const char* at = text;
    for (; *at; ++at) {
        u32 k = 0;
        while (key[k] && at[k] == key[k]) ++k;
        if (!key[k]) break;
    }
    if (!*at) return DEFAULT_FRAMES;
    at += 6;
    while (*at == ' ' || *at == '=' || *at == '\t') ++at;
    u32 frames = 0, digits = 0;
    for (; *at >= '0' && *at <= '9' && frames <= MAX_FRAMES; ++at, ++digits) frames = frames * 10 + (u32)(*at - '0');
    return digits && frames <= MAX_FRAMES ? frames : DEFAULT_FRAMES;
}

int main(void) {
    const u32 call_event = b0_call(0x08, RCNT2_EVENT_CLASS, EVENT_SPEC_INTERRUPT, EVENT_MODE_CALL, (u32)on_counter);
    const u32 mark_event = b0_call(0x08, RCNT2_EVENT_CLASS, EVENT_SPEC_INTERRUPT, EVENT_MODE_MARK, 0);
    b0_call(0x0C, call_event);  /* EnableEvent */
    b0_call(0x0C, mark_event);
    RCNT_TARGET(2) = RCNT2_PERIOD;
    RCNT_MODE(2) = RCNT_IRQ_EVERY_TARGET;
    I_MASK |= IRQ_RCNT2;

    /* The data file, read the way games read theirs, while the counter keeps interrupting. */
    u32 closed = 0;
    const u32 fd = b0_call(0x32, (u32)DATA_FILE, 1);  /* open */
    const u32 bytes = b0_call(0x34, fd, (u32)s_file, sizeof s_file);  /* read */
    closed += b0_call(0x36, fd) == fd;  /* close */
    const u32 got = bytes <= sizeof s_file ? bytes : 0;
    u32 records = 0;
    for (u32 r = 0; (r + 1) * RECORD_BYTES <= got; ++r) records += record_ok(s_file + r * RECORD_BYTES, r);
    demo_results.file_bytes = got;
    demo_results.records_ok = records;
    demo_results.file_crc = crc32(s_file, got);

    u32 waits = 0;
    for (int w = 0; w < WAITS; ++w) waits += b0_call(0x0A, mark_event) == 1;  /* WaitEvent */
    demo_results.waits = waits;
    demo_results.handler_ok = s_handler_calls >= waits && s_handler_calls > 0;

    I_MASK &= ~IRQ_RCNT2;
    RCNT_MODE(2) = 0;
    b0_call(0x0D, call_event);  /* DisableEvent */
    b0_call(0x0D, mark_event);
    closed += b0_call(0x09, call_event) == 1;  /* CloseEvent */
    closed += b0_call(0x09, mark_event) == 1;
    demo_results.closed = closed;

    const int checked = got == DEMO_RECORDS * RECORD_BYTES && records == DEMO_RECORDS && waits == WAITS &&
                        demo_results.handler_ok && closed == 3;

    const u32 frames = settings_frames();
    struct DemoChecks checks = {records, demo_results.file_crc, waits, demo_results.handler_ok, (u32)checked, {0, 0, 0}};
    card_load(&checks.card);
    demo_results.card_state = checks.card.state;
    demo_results.saved_high = checks.card.high_score;
    demo_results.saved_runs = checks.card.runs;
    struct SceneResults scene = {0, 0, 0, 0, 0, {0, 0}, 0, 0, 0, {0, 0}};
    scene_run(frames, &checks, &scene);
    demo_results.frames = scene.frames;
    demo_results.vram_ok = scene.vram_ok;
    demo_results.gte_ok = scene.gte_ok;
    demo_results.mdec_ok = scene.mdec_ok;
    demo_results.sound_ok = scene.sound_ok;
    demo_results.notes = scene.sound.notes;
    demo_results.effects = scene.sound.effects;
    demo_results.pad_x = scene.pad_x;
    demo_results.pad_y = scene.pad_y;
    demo_results.ended_early = scene.ended_early;
    demo_results.cd_audio = scene.cd.cdda;
    demo_results.xa_audio = scene.cd.xa;
    demo_results.overlay = overlay_check();
    demo_results.overlay_calls = overlay_calls();

    const u32 score = scene.frames + (u32)(scene.pad_x < 0 ? -scene.pad_x : scene.pad_x) +
                      (u32)(scene.pad_y < 0 ? -scene.pad_y : scene.pad_y);
    struct CardSave save = {CARD_LOADED, score, checks.card.runs + 1};
    if (checks.card.high_score > score) save.high_score = checks.card.high_score;
    demo_results.score = score;
    demo_results.card_written = card_store(&save);
    /* The run ends on a frame, however long the card took. */
    const u32 vblank = b0_call(0x08, VBLANK_EVENT_CLASS, EVENT_SPEC_INTERRUPT, EVENT_MODE_MARK, 0);
    b0_call(0x0C, vblank);
    I_MASK |= IRQ_VBLANK;
    b0_call(0x0A, vblank);
    I_MASK &= ~IRQ_VBLANK;
    b0_call(0x0D, vblank);
    b0_call(0x09, vblank);

    const int passed = checked && (scene.frames == frames || scene.ended_early) && scene.vram_ok && scene.gte_ok &&
                       scene.mdec_ok && scene.sound_ok && scene.cd.cdda != CD_CHECK_BAD && scene.cd.xa != CD_CHECK_BAD &&
                       overlay_check() == CD_CHECK_OK;
    demo_results.status = passed ? DEMO_PASSED : DEMO_FAILED;
    a0_call(0x3F, (u32)"Kestravin demo: %u records, CRC-32 %08x, %s\n", records, demo_results.file_crc,
            (u32)(passed ? "passed" : "FAILED"));
    demo_results.magic = DEMO_MAGIC;
    return (int)demo_results.status;
}

__asm__(
    "    .section .text.start, \"ax\"\n"
    "    .globl _start\n"
    "_start:\n"
    "    j     main\n"
    "    nop\n");
