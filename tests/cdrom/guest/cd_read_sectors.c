/* Reads sectors of the disc through the CD-ROM controller and DMA channel 3, the way a loader
   does: Setmode, Setloc, ReadN, then per sector wait for INT1, ask for the data and let DMA move
   it; finally Pause. Polls the interrupt flag; interrupts stay off.

   The request block at 0x801F0000 holds the first LBA and the sector count; the sectors land at
   0x80100000 and every interrupt type seen is logged from 0x801F0100 on. */
#define REG8(a) (*(volatile unsigned char *)(a))
#define REG32(a) (*(volatile unsigned int *)(a))

#define CD_INDEX REG8(0x1F801800)
#define CD_REG1 REG8(0x1F801801)
#define CD_REG2 REG8(0x1F801802)
#define CD_REG3 REG8(0x1F801803)
#define DPCR REG32(0x1F8010F0)
#define CD_MADR REG32(0x1F8010B0)
#define CD_BCR REG32(0x1F8010B4)
#define CD_CHCR REG32(0x1F8010B8)

#define REQUEST ((volatile unsigned int *)0x801F0000)
#define BUFFER 0x80100000u
#define LOG ((volatile unsigned char *)0x801F0100)

static unsigned int s_logged;

static unsigned char bcd(unsigned int v) { return (unsigned char)(((v / 10) << 4) | (v % 10)); }

static unsigned int wait_interrupt(void)
{
    unsigned int type;
    CD_INDEX = 1;
    while ((type = CD_REG3 & 7) == 0) {
    }
    LOG[s_logged++] = (unsigned char)type;
    return type;
}

static void acknowledge(void)
{
    CD_INDEX = 1;
    CD_REG3 = 0x1F;
}

static unsigned int command(unsigned char cmd, const unsigned char *params, unsigned int count)
{
    unsigned int i, type;
    CD_INDEX = 0;
    for (i = 0; i < count; ++i) {
        CD_REG2 = params[i];
    }
    CD_REG1 = cmd;
    type = wait_interrupt();
    acknowledge();
    return type;
}

void _start(void)
{
    unsigned int lba = REQUEST[0] + 150;
    unsigned int sectors = REQUEST[1];
    unsigned int dest = BUFFER;
    unsigned char mode = 0x80;
    unsigned char loc[3];
    unsigned int i;

    s_logged = 0;
    acknowledge();
    DPCR |= 0x8000;
    command(0x0E, &mode, 1);
    loc[0] = bcd(lba / 4500);
    loc[1] = bcd((lba / 75) % 60);
    loc[2] = bcd(lba % 75);
    command(0x02, loc, 3);
    command(0x06, 0, 0);
    for (i = 0; i < sectors; ++i) {
        if (wait_interrupt() != 1) {
            break;
        }
        acknowledge();
        CD_INDEX = 0;
        CD_REG3 = 0x80;
        CD_MADR = dest;
        CD_BCR = 512;
        CD_CHCR = 0x11000000;
        while (CD_CHCR & 0x01000000) {
        }
        CD_INDEX = 0;
        CD_REG3 = 0x00;
        dest += 2048;
    }
    command(0x09, 0, 0);
    wait_interrupt();
    acknowledge();
    REQUEST[2] = s_logged;
}
