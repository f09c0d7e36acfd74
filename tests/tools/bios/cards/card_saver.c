/* Saves and loads the way games do through the kernel's "bu" device files. When its save file is
   on the card in port 1 it reads the file back; otherwise it creates the file (one block), writes
   two sectors and closes it. What it did goes to `results`; it returns 0x600D. */
typedef unsigned int u32;
typedef int s32;
typedef unsigned char u8;

#include "tools/psxexe/bios_call_stubs.h"

#define FREAD 0x0001
#define FWRITE 0x0002
#define FCREAT 0x0200
#define SAVE_BYTES 256

struct Results {
    u32 found;    /* the file was there and was read */
    u32 created;  /* the file was created and written */
    s32 moved;    /* bytes read or written */
    s32 close;    /* close's result: the descriptor */
    s32 missing;  /* open of a file that is not there */
    u8 data[SAVE_BYTES];
    u32 done;
};
volatile struct Results results;

static const char s_name[] = "bu00:BESLUS-00000KSAVE";
static u8 s_buf[SAVE_BYTES];

int main(void) {
    results.missing = (s32)b0_call(0x32, (u32) "bu00:NOT-THERE", FREAD);                 /* open */
    s32 fd = (s32)b0_call(0x32, (u32)s_name, FREAD);
    if (fd >= 0) {
        results.found = 1;
        results.moved = (s32)b0_call(0x34, (u32)fd, (u32)s_buf, SAVE_BYTES);             /* read */
    } else {
        for (u32 i = 0; i < SAVE_BYTES; ++i) s_buf[i] = (u8)(i * 5 + 3);
        fd = (s32)a0_call(0x00, (u32)s_name, FCREAT | FWRITE | (1u << 16));              /* open */
        results.created = fd >= 0;
        results.moved = (s32)a0_call(0x03, (u32)fd, (u32)s_buf, SAVE_BYTES);             /* write */
    }
    results.close = (s32)b0_call(0x36, (u32)fd);                                         /* close */
    for (u32 i = 0; i < SAVE_BYTES; ++i) results.data[i] = s_buf[i];
    results.done = 1;
    return 0x600D;
}

__asm__(
    "    .section .text.start, \"ax\"\n"
    "    .globl _start\n"
    "_start:\n"
    "    j     main\n"
    "    nop\n");
