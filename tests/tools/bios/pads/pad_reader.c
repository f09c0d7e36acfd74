/* Reads the pads the way games do through the kernel: InitPad with a buffer per port, StartPad,
   then it waits for vblank events and keeps what both buffers hold after each of them. Results go
   to `results` (the buffers as they stood after the last wait, and how many waits saw port 1
   answer); the program returns 0x600D. */
typedef unsigned int u32;
typedef unsigned char u8;

#include "tools/psxexe/bios_call_stubs.h"

#define VBLANK_EVENT_CLASS 0xF2000003
#define EVENT_SPEC_INTERRUPT 2
#define EVENT_MODE_MARK 0x2000
#define PAD_BUFFER 34
#define WAITS 3

struct Results {
    u8 port1[PAD_BUFFER];
    u8 port2[PAD_BUFFER];
    u32 port1_answers;  /* waits after which port 1's buffer said "answered" */
    u32 init_status;    /* port 1's status byte right after InitPad */
    u32 done;
};
volatile struct Results results;

static volatile u8 s_pad1[PAD_BUFFER];
static volatile u8 s_pad2[PAD_BUFFER];

int main(void) {
    for (u32 i = 0; i < PAD_BUFFER; ++i) {
        s_pad1[i] = 0xEE;
        s_pad2[i] = 0xEE;
    }
    const u32 event = b0_call(0x08, VBLANK_EVENT_CLASS, EVENT_SPEC_INTERRUPT, EVENT_MODE_MARK, 0); /* OpenEvent */
    b0_call(0x0C, event);                                                                            /* EnableEvent */
    b0_call(0x12, (u32)s_pad1, PAD_BUFFER, (u32)s_pad2, PAD_BUFFER);                                /* InitPad */
    results.init_status = s_pad1[0];
    b0_call(0x13);                                                                                   /* StartPad */
    for (u32 w = 0; w < WAITS; ++w) {
        while (!b0_call(0x0B, event)) {                                                              /* TestEvent */
        }
        results.port1_answers += s_pad1[0] == 0x00;
    }
    b0_call(0x14);                                                                                   /* StopPad */
    b0_call(0x09, event);                                                                            /* CloseEvent */
    for (u32 i = 0; i < PAD_BUFFER; ++i) {
        results.port1[i] = s_pad1[i];
        results.port2[i] = s_pad2[i];
    }
    results.done = 1;
    return 0x600D;
}

__asm__(
    "    .section .text.start, \"ax\"\n"
    "    .globl _start\n"
    "_start:\n"
    "    j     main\n"
    "    nop\n");
