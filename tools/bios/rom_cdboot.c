/* Boot from the disc, as a console does: SYSTEM.CNF names the program on its BOOT line
   ("BOOT = cdrom:\NAME.EXE;1"); a disc without one boots PSX.EXE. The program's PS-X EXE file,
   header and payload, is read to where a staged program lies, and the staged-program loader
   takes it from there. ROM code: everything it keeps is on the stack or in the staging area. */
#include "tools/bios/bios.h"

int rom_printf(const char* fmt, ...);
int rom_cd_boot_stage(void);

#define BOOT_PATH_MAX 64
#define SECTOR 2048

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

static int refuse(const char* why, const char* path) {
    volatile u32* h = (volatile u32*)BIOS_EXE_STAGING;
    h[0] = 0;  /* nothing half-loaded may pass for a staged program */
    rom_printf("BIOS: disc: %s %s\n", path, why);
    return 0;
}

/* 1 when the disc's program is staged; 0 after a message when there is none to run. */
int rom_cd_boot_stage(void) {
    if (!k_cd_mount()) {
        rom_printf("BIOS: no disc\n");
        return 0;
    }
    char path[BOOT_PATH_MAX];
    static const char fallback[] = "PSX.EXE";
    for (u32 i = 0; i < sizeof fallback; ++i) path[i] = fallback[i];
    u32 lba, size;
    const char* cnf = (const char*)BIOS_EXE_STAGING;  /* free until the program is loaded */
    if (k_cd_find("SYSTEM.CNF", &lba, &size) && size > 0 && k_cd_read(lba, 1, BIOS_EXE_STAGING) &&
        !boot_path(cnf, size < SECTOR ? size : SECTOR, path)) {
        rom_printf("BIOS: disc: SYSTEM.CNF names no cdrom: program\n");
        return 0;
    }

    if (!k_cd_find(path, &lba, &size)) return refuse("not found", path);
    if (size <= BIOS_EXE_HEADER_SIZE) return refuse("is too short for a PS-X EXE", path);
    if (!k_cd_read(lba, 1, BIOS_EXE_STAGING)) return refuse("could not be read", path);
    volatile u32* h = (volatile u32*)BIOS_EXE_STAGING;
    if (h[0] != 0x582D5350 || h[1] != 0x45584520) return refuse("is not a PS-X EXE", path);
    const u32 t_size = h[EXE_T_SIZE / 4];
    const u32 payload = BIOS_EXE_STAGING + BIOS_EXE_HEADER_SIZE;
    const u32 room = BIOS_RAM_SIZE - (payload & 0x1FFFFFFF);
    if (t_size > size - BIOS_EXE_HEADER_SIZE) return refuse("is shorter than its header says", path);
    if (t_size > room / SECTOR * SECTOR) return refuse("does not fit in RAM", path);
    if (!k_cd_read(lba + 1, (t_size + SECTOR - 1) / SECTOR, payload)) return refuse("could not be read", path);
    return 1;
}
