/* Boot from the disc, as a console does: SYSTEM.CNF names the program on its BOOT line
   ("BOOT = cdrom:\NAME.EXE;1"); a disc without one boots PSX.EXE. The program's PS-X EXE file,
   header and payload, is read to where a staged program lies, and the staged-program loader
   takes it from there. A disc from which no program can be started ends the boot as failed.
   ROM code: everything it keeps is on the stack or in the staging area. */
#include "tools/bios/bios.h"
#include "tools/bios/boot_failure.h"

int rom_printf(const char* fmt, ...);
int rom_cd_boot_stage(void);

#define BOOT_PATH_MAX 64
#define SECTOR 2048
/* How long the boot waits for the disc to spin up, in 10 ms periods of guest time. */
#define SPIN_UP_PERIODS 500

static int lower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

static int blank(int c) { return c == ' ' || c == '\t'; }

/* Whether `text` starts with the lower-case `word` in any case. */
static int starts_with(const char* text, const char* end, const char* word) {
    for (; *word; ++word, ++text) {
        if (text >= end || lower(*text) != *word) return 0;
    }
    return 1;
}

/* The path of the BOOT line's "cdrom:" file into `out`; 0 when there is none. */
static int boot_path(const char* cnf, u32 size, char* out) {
    const char* end = cnf + size;
    for (const char* p = cnf; p < end; ++p) {
        if (!starts_with(p, end, "boot") || (p > cnf && p[-1] != '\n' && p[-1] != '\r')) continue;
        p += 4;
        while (p < end && blank(*p)) ++p;
        if (p >= end || *p != '=') continue;
        ++p;
        while (p < end && blank(*p)) ++p;
        if (!starts_with(p, end, "cdrom:")) return 0;
        p += 6;
        u32 n = 0;
        while (p < end && n < BOOT_PATH_MAX - 1 && *p && *p != ';' && *p != '\r' && *p != '\n' && !blank(*p))
            out[n++] = *p++;
        out[n] = 0;
        return n > 0;
    }
    return 0;
}

/* Copies `from` into `text` at `n`, within `cap` bytes (NUL included); the new length. */
static u32 append(char* text, u32 n, u32 cap, const char* from) {
    while (*from && n + 1 < cap) text[n++] = *from++;
    text[n] = 0;
    return n;
}

/* A disc is in the drive, but no program on it can be started: `subject` (0 for none) and `why`
   make one text, told on the debug port and handed to the runtime as a failed boot. */
static void fail(const char* subject, const char* why) __attribute__((noreturn));
static void fail(const char* subject, const char* why) {
    volatile u32* h = (volatile u32*)BIOS_EXE_STAGING;
    h[0] = 0;  /* nothing half-loaded may pass for a staged program */
    char text[BIOS_BOOT_FAILURE_TEXT_MAX + 1];
    u32 n = 0;
    if (subject) {
        n = append(text, n, sizeof text, subject);
        n = append(text, n, sizeof text, " ");
    }
    append(text, n, sizeof text, why);
    rom_printf("BIOS: disc: %s\n", text);
    rom_boot_failed(text);
}

/* 1 when the disc's program is staged; 0 when the drive holds no disc, or none spun up within
   the boot's wait. A disc without a program that can be started ends the boot as failed
   (boot_failure.h) and does not come back. */
int rom_cd_boot_stage(void) {
    if (!k_cd_mount_at_boot(SPIN_UP_PERIODS)) {
        if (k_cd_disc_present()) fail(0, "no readable ISO 9660 volume");
        rom_printf("BIOS: no disc\n");
        return 0;
    }
    char path[BOOT_PATH_MAX];
    static const char fallback[] = "PSX.EXE";
    for (u32 i = 0; i < sizeof fallback; ++i) path[i] = fallback[i];
    u32 lba, size;
    const char* cnf = (const char*)BIOS_EXE_STAGING;  /* free until the program is loaded */
    const int has_cnf = k_cd_find("SYSTEM.CNF", &lba, &size);
    if (has_cnf < 0) fail(0, "the root directory could not be read");
    const int named = has_cnf && size > 0;
    if (named) {
        if (!k_cd_read(lba, 1, BIOS_EXE_STAGING)) fail("SYSTEM.CNF", "could not be read");
        if (!boot_path(cnf, size < SECTOR ? size : SECTOR, path)) fail("SYSTEM.CNF", "names no cdrom: program");
    }

    const int found = k_cd_find(path, &lba, &size);
    if (found < 0) fail(path, "could not be looked up (a directory could not be read)");
    if (!found && named) fail(path, "(named by SYSTEM.CNF) not found");
    if (!found) fail(0, "neither SYSTEM.CNF nor PSX.EXE found");
    if (size <= BIOS_EXE_HEADER_SIZE) fail(path, "is too short for a PS-X EXE");
    if (!k_cd_read(lba, 1, BIOS_EXE_STAGING)) fail(path, "could not be read");
    volatile u32* h = (volatile u32*)BIOS_EXE_STAGING;
    if (h[0] != 0x582D5350 || h[1] != 0x45584520) fail(path, "is not a PS-X EXE");
    const u32 t_size = h[EXE_T_SIZE / 4];
    const u32 payload = BIOS_EXE_STAGING + BIOS_EXE_HEADER_SIZE;
    const u32 room = BIOS_RAM_SIZE - (payload & 0x1FFFFFFF);
    if (t_size > size - BIOS_EXE_HEADER_SIZE) fail(path, "is shorter than its header says");
    if (t_size > room / SECTOR * SECTOR) fail(path, "does not fit in RAM");
    if (!k_cd_read(lba + 1, (t_size + SECTOR - 1) / SECTOR, payload)) fail(path, "could not be read");
    return 1;
}
