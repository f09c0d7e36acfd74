/* Pads: InitPad, StartPad and StopPad (B0:12-14). Once started, the kernel reads both pads over
   the serial port at every vblank interrupt, before the vblank's event is delivered, into the two
   buffers InitPad was given: byte 0 is 0x00 when the pad answered and 0xFF when it did not, byte 1
   its ID (type in the upper nibble, halfwords of data in the lower), then the data (buttons,
   active low; an analog pad's sticks). A buffer never receives more bytes than its size. */
#include "tools/bios/bios.h"

#define JOY_DATA 0x1F801040
#define JOY_STAT 0x1F801044
#define JOY_MODE 0x1F801048
#define JOY_CTRL 0x1F80104A
#define JOY_BAUD 0x1F80104E
#define JOY_STAT_RX_READY 0x0002
#define JOY_CTRL_RESET 0x0040
#define JOY_MODE_PADS 0x000D        /* 8-bit characters, baud reload factor 1 */
#define JOY_BAUD_PADS 0x0088        /* 33.8688 MHz / 0x88: about 250 kHz */
#define JOY_RX_FIFO_BYTES 8
#define JOY_CTRL_SELECT 0x1003      /* TXEN, DTR (select), /ACK interrupt enable */
#define JOY_CTRL_ACKNOWLEDGE 0x0010
#define JOY_CTRL_PORT2 0x2000
#define IRQ_VBLANK 0x0001
#define IRQ_SIO 0x0080

#define PAD_PRIORITY 2              /* before the default handler delivers the vblank event */
#define PAD_BUFFER_MAX 34           /* status, ID and up to 32 data bytes */
#define PAD_OK 0x00
#define PAD_NONE 0xFF
#define PAD_READY 0x5A
/* Polls before giving up on a received byte (it comes after a byte time) and on the /ACK (it
   follows the received byte within a few hundred cycles, or never when no pad answers). */
#define PAD_RX_POLLS 4096
#define PAD_ACK_POLLS 1024

static u8* s_pad_buf[2];
static u32 s_pad_size[2];
static u32 s_port_ready;

/* The serial port set up for pads and cards before its first exchange: reset, then its mode and
   baud rate, and the receive FIFO emptied of whatever came before. */
void k_sio_setup(void) {
    if (s_port_ready) return;
    s_port_ready = 1;
    HW16(JOY_CTRL) = JOY_CTRL_RESET;
    HW16(JOY_MODE) = JOY_MODE_PADS;
    HW16(JOY_BAUD) = JOY_BAUD_PADS;
    for (u32 n = 0; (HW16(JOY_STAT) & JOY_STAT_RX_READY) && n < JOY_RX_FIFO_BYTES; ++n) (void)HW8(JOY_DATA);
}

/* One byte of an exchange on the serial port: sends `out` and stores the reply; when `want_ack`,
   waits for the device's /ACK too. 0 when the reply or the /ACK did not come. */
int k_sio_exchange(u32 out, u32* in, int want_ack) {
    HW8(JOY_DATA) = out;
    u32 n = 0;
    while (!(HW16(JOY_STAT) & JOY_STAT_RX_READY)) {
        if (++n == PAD_RX_POLLS) return 0;
    }
    *in = HW8(JOY_DATA);
    if (!want_ack) return 1;
    n = 0;
    while (!(HW32(I_STAT) & IRQ_SIO)) {
        if (++n == PAD_ACK_POLLS) return 0;
    }
    HW32(I_STAT) = ~IRQ_SIO;
    HW16(JOY_CTRL) = HW16(JOY_CTRL) | JOY_CTRL_ACKNOWLEDGE;
    return 1;
}

/* Polls the pad on `port` (0 or 1) into its buffer. */
static void pad_read(u32 port) {
    u8* buf = s_pad_buf[port];
    const u32 size = s_pad_size[port] < PAD_BUFFER_MAX ? s_pad_size[port] : PAD_BUFFER_MAX;
    if (!buf || size == 0) return;
    u8 data[PAD_BUFFER_MAX - 2];
    u32 id = 0, ready = 0, v = 0, count = 0;
    int ok = 0;

    k_sio_setup();
    HW32(I_STAT) = ~IRQ_SIO;
    HW16(JOY_CTRL) = JOY_CTRL_SELECT | JOY_CTRL_ACKNOWLEDGE | (port ? JOY_CTRL_PORT2 : 0);
    if (k_sio_exchange(0x01, &v, 1) && k_sio_exchange(0x42, &id, 1) && k_sio_exchange(0x00, &ready, 1) &&
        ready == PAD_READY) {
        count = (id & 0x0F) ? (id & 0x0F) * 2 : 32;
        ok = 1;
        for (u32 i = 0; i < count && ok; ++i) {
            ok = k_sio_exchange(0x00, &v, i + 1 < count);
            data[i] = (u8)v;
        }
    }
    HW16(JOY_CTRL) = 0;
    HW32(I_STAT) = ~IRQ_SIO;

    if (!ok) {
        buf[0] = PAD_NONE;
        return;
    }
    buf[0] = PAD_OK;
    if (size > 1) buf[1] = (u8)id;
    for (u32 i = 0; i < count && i + 2 < size; ++i) buf[i + 2] = data[i];
}

static u32 pad_verify(void) {
    return HW32(I_STAT) & HW32(I_MASK) & IRQ_VBLANK;
}

static u32 pad_handle(u32 pending) {
    (void)pending;
    pad_read(0);
    pad_read(1);
    k_pad_read_done();
    return 0;
}

static IntRP s_pad_element = {0, pad_handle, pad_verify, 0};

/* B0:12 InitPad(buffer 1, size 1, buffer 2, size 2): both buffers read "no pad" until the first
   vblank after StartPad. */
u32 k_init_pad(u8* buf1, u32 size1, u8* buf2, u32 size2) {
    s_pad_buf[0] = buf1;
    s_pad_size[0] = size1;
    s_pad_buf[1] = buf2;
    s_pad_size[1] = size2;
    for (u32 port = 0; port < 2; ++port) {
        if (s_pad_buf[port] && s_pad_size[port]) s_pad_buf[port][0] = PAD_NONE;
    }
    return 1;
}

/* B0:13 StartPad(): reads the pads at every vblank from now on, and unmasks the vblank. */
u32 k_start_pad(void) {
    k_sys_deq_intrp(PAD_PRIORITY, &s_pad_element);
    k_sys_enq_intrp(PAD_PRIORITY, &s_pad_element);
    HW32(I_MASK) = HW32(I_MASK) | IRQ_VBLANK;
    return 1;
}

/* B0:14 StopPad(): the buffers keep what they last received. */
u32 k_stop_pad(void) {
    k_sys_deq_intrp(PAD_PRIORITY, &s_pad_element);
    return 1;
}
