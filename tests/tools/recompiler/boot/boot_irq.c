/* Interrupts through the BIOS, the way games take them: root counter 0 programmed to interrupt
   periodically, with a handler queued by SysEnqIntRP that stamps root counter 2 (one count per 8
   cycles) each time, and a vblank event opened, enabled and polled with TestEvent. Results go to
   `results`; the program returns 0x600D. */
typedef unsigned int u32;

#define I_STAT (*(volatile u32*)0x1F801070)
#define I_MASK (*(volatile u32*)0x1F801074)
#define RCNT_COUNT(n) (*(volatile u32*)(0x1F801100 + 0x10 * (n)))
#define RCNT_MODE(n) (*(volatile u32*)(0x1F801104 + 0x10 * (n)))
#define RCNT_TARGET(n) (*(volatile u32*)(0x1F801108 + 0x10 * (n)))

#define PERIOD 0x8000  /* cycles between root counter 0 interrupts */
#define TICKS 6        /* interrupts the handler waits for */

u32 b0_call(u32 fn, u32 a, u32 b, u32 c, u32 d);
u32 c0_call(u32 fn, u32 a, u32 b);

/* The kernel's calling convention: function number in t1, a jump through the vector. */
__asm__(
    "    .set push\n"
    "    .set noreorder\n"
    "    .text\n"
    "    .globl b0_call\n"
    "b0_call:\n"
    "    move  $9, $4\n"
    "    move  $4, $5\n"
    "    move  $5, $6\n"
    "    move  $6, $7\n"
    "    lw    $7, 16($29)\n"
    "    li    $10, 0xB0\n"
    "    jr    $10\n"
    "    nop\n"
    "    .globl c0_call\n"
    "c0_call:\n"
    "    move  $9, $4\n"
    "    move  $4, $5\n"
    "    move  $5, $6\n"
    "    li    $10, 0xC0\n"
    "    jr    $10\n"
    "    nop\n"
    "    .set pop\n");

typedef struct IntRP {
    struct IntRP* next;
    u32 (*handle)(u32);
    u32 (*verify)(void);
    u32 unused;
} IntRP;

volatile u32 results[8];
volatile u32 ticks;
volatile u32 stamps[TICKS];

static u32 rcnt_verify(void) { return I_STAT & I_MASK & 0x10; }
static u32 rcnt_handle(u32 pending) {
    if (ticks < TICKS) stamps[ticks] = RCNT_COUNT(2);
    ++ticks;
    I_STAT = ~pending;
    return 0;
}
static IntRP rcnt_element = {0, rcnt_handle, rcnt_verify, 0};

int main(void) {
    c0_call(0x02, 1, (u32)&rcnt_element);                 /* SysEnqIntRP */
    const u32 event = b0_call(0x08, 0xF2000003, 2, 0x2000, 0);  /* OpenEvent: vblank, mark */
    results[0] = event;
    b0_call(0x0C, event, 0, 0, 0);                         /* EnableEvent */
    results[1] = b0_call(0x0B, event, 0, 0, 0);            /* TestEvent before any vblank */

    RCNT_MODE(2) = 0x200;                                  /* system clock / 8, free running */
    RCNT_TARGET(0) = PERIOD;
    RCNT_MODE(0) = 0x58;                                   /* reset and interrupt at the target, repeat */
    I_MASK = 0x11;                                         /* vblank and root counter 0 */
    while (ticks < TICKS) {
    }
    while (!b0_call(0x0B, event, 0, 0, 0)) {
    }
    results[2] = 1;
    results[3] = b0_call(0x0B, event, 0, 0, 0);            /* consumed */
    I_MASK = 0;
    RCNT_MODE(0) = 0;
    return 0x600D;
}

__asm__(
    "    .section .text.start, \"ax\"\n"
    "    .globl _start\n"
    "_start:\n"
    "    j     main\n"
    "    nop\n");
