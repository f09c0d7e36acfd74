/*
 * Tests the DMA controller through its registers, with recording devices in place of the real
 * ones. A typical test enables a channel, fills RAM or a device queue, and writes the channel's
 * address, length and control registers, the last of which starts the transfer. It then moves time
 * with dma_advance and checks RAM, the devices' logs, the registers and the interrupt line. The
 * snapshot tests save and restore the controller in mid-transfer and feed it damaged images. The
 * fixture resets the fake machine for each test, and loops over several transfers do so again for
 * each case.
 */
#include <gtest/gtest.h>

#include <vector>

#include "dma_test_util.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"

namespace {

// Control register values. Bit 24 is the start bit, which reads back as busy, and bit 0 gives the
// direction, set for RAM to device; the two block values differ only there.
constexpr uint32_t OTC_START = 0x11000002;
constexpr uint32_t BLOCK_TO_DEVICE = 0x01000201;
constexpr uint32_t BLOCK_FROM_DEVICE = 0x01000200;
constexpr uint32_t LIST_TO_GPU = 0x01000401;
constexpr uint32_t CD_TO_RAM = 0x11000000;

class Dma : public ::testing::Test {
protected:
    void SetUp() override { fake_machine_reset(); }
};

// Only a control write made while the channel is enabled starts a transfer. The earlier write is
// stored with its start bit, so the channel reads as busy though nothing runs, and the same value
// must be written again after enabling.
TEST_F(Dma, StartWhileTheChannelIsDisabledStoresTheValueAndStartsNothing)
{
    start_channel(DMA_CH_OTC, 0x100010, 4, OTC_START);
    EXPECT_EQ(dma_read(chcr_reg(DMA_CH_OTC)), OTC_START);
    EXPECT_EQ(psx_read_word(0x100010), 0u);

    enable_channel(DMA_CH_OTC);
    EXPECT_EQ(psx_read_word(0x100010), 0u) << "enabling the channel alone must not start it";
    EXPECT_TRUE(channel_busy(DMA_CH_OTC));

    dma_write(chcr_reg(DMA_CH_OTC), OTC_START);
    EXPECT_EQ(psx_read_word(0x100010), 0x10000Cu);
    EXPECT_FALSE(channel_busy(DMA_CH_OTC));
}

// The clear runs downwards from the address register: four words at 0x100010, 0x10000C, 0x100008
// and 0x100004. Each holds the address of the word below it, and the last holds the end marker
// 0xFFFFFF. The value planted at 0x100000 would expose a fifth write. The address register itself
// keeps its starting value.
TEST_F(Dma, OrderingTableClearLinksEachWordToThePreviousOne)
{
    enable_channel(DMA_CH_OTC);
    psx_write_word(0x100000, 0xDEADBEEF);
    start_channel(DMA_CH_OTC, 0x100010, 4, OTC_START);

    EXPECT_EQ(psx_read_word(0x100010), 0x10000Cu);
    EXPECT_EQ(psx_read_word(0x10000C), 0x100008u);
    EXPECT_EQ(psx_read_word(0x100008), 0x100004u);
    EXPECT_EQ(psx_read_word(0x100004), 0xFFFFFFu);
    EXPECT_EQ(psx_read_word(0x100000), 0xDEADBEEFu) << "one word too many";
    EXPECT_EQ(dma_read(madr_reg(DMA_CH_OTC)), 0x100010u);
    EXPECT_EQ(dma_read(chcr_reg(DMA_CH_OTC)) & (DMA_CHCR_BUSY | DMA_CHCR_TRIGGER), 0u);
}

TEST_F(Dma, DicrRaisesLine3OnlyWhenItsRequestBitRises)
{
    // A completion with master enable sets channel 6's flag and raises line 3 once.
    enable_channel(DMA_CH_OTC);
    enable_irq(DMA_CH_OTC);
    start_channel(DMA_CH_OTC, 0x1000, 1, OTC_START);
    ASSERT_EQ(g_fake.irqs.size(), 1u);
    EXPECT_EQ(g_fake.irqs[0].line, PSX_IRQ_DMA);
    // The detail is the mask of channel flags: 0x40 is 1 << 6, for channel 6.
    EXPECT_EQ(g_fake.irqs[0].detail, 0x40);

    struct Step {
        const char* what;
        uint32_t write;
        bool raises;
        uint32_t reads;
    };
    const Step steps[] = {
        {"master off, flag written 0: kept", 0x00400000, false, 0x40400000},
        {"master on while the flag is set", 0x00C00000, true, 0xC0C00000},
        {"the same value again", 0x00C00000, false, 0xC0C00000},
        {"flag written 1: acknowledged", 0x40C00000, false, 0x00C00000},
        {"force bit", 0x00008000, true, 0x80008000},
        {"bits 7..14 are not writable", 0x00007F80, false, 0x00000000},
    };
    for (const Step& s : steps) {
        // Emptied before each write, so that an entry found afterwards comes from this write
        // alone.
        g_fake.irqs.clear();
        dma_write(DMA_DICR_ADDR, s.write);
        EXPECT_EQ(!g_fake.irqs.empty(), s.raises) << s.what;
        EXPECT_EQ(dma_read(DMA_DICR_ADDR), s.reads) << s.what;
    }
}

TEST_F(Dma, DicrPartialWritesAcknowledgeOnlyFlagsInsideTheirBytes)
{
    enable_channel(DMA_CH_OTC);
    enable_irq(DMA_CH_OTC);
    start_channel(DMA_CH_OTC, 0x1000, 1, OTC_START);
    ASSERT_EQ(dma_read(DMA_DICR_ADDR), 0xC0C00000u);

    // Low halfword: the plain bits change, the flag stays pending whatever lies outside the mask.
    dma_write_masked(DMA_DICR_ADDR, 0x7F00007F, 0x0000FFFF);
    EXPECT_EQ(dma_read(DMA_DICR_ADDR), 0xC0C0007Fu);
    // Top byte: writing 1 to the flag acknowledges it.
    dma_write_masked(DMA_DICR_ADDR, 0x40000000, 0xFF000000);
    // With its only pending flag gone, the request in bit 31 falls too, while the enables and the
    // low bits stay.
    EXPECT_EQ(dma_read(DMA_DICR_ADDR), 0x00C0007Fu);
}

TEST_F(Dma, ChcrPartialWriteStartsOrCancelsOnlyWhenItCoversTheStartBit)
{
    enable_channel(DMA_CH_OTC);
    dma_write(madr_reg(DMA_CH_OTC), 0x2000);
    dma_write(bcr_reg(DMA_CH_OTC), 1);
    dma_write_masked(chcr_reg(DMA_CH_OTC), 0x0002, 0x0000FFFF);
    EXPECT_EQ(psx_read_word(0x2000), 0u);
    // Together with the 0x0002 kept from the first write this makes 0x11000002, the full start
    // value. The one-word clear then writes just the end marker.
    dma_write_masked(chcr_reg(DMA_CH_OTC), 0x1100u << 16, 0xFFFF0000);
    EXPECT_EQ(psx_read_word(0x2000), 0xFFFFFFu);

    // A running list survives a low-half write that clears nothing it covers.
    enable_channel(DMA_CH_GPU);
    // A list of one node: the top byte says 0 payload words and the low 24 bits hold the end
    // marker.
    psx_write_word(0x3000, 0x00FFFFFF);
    start_channel(DMA_CH_GPU, 0x3000, 0, LIST_TO_GPU);
    dma_write_masked(chcr_reg(DMA_CH_GPU), 0x0000, 0x0000FFFF);
    EXPECT_TRUE(channel_busy(DMA_CH_GPU));
    EXPECT_NE(dma_cycles_to_internal_event(), NO_EVENT);
    EXPECT_EQ(g_fake.list_ends, 0);
}

// Cancelling tells the GPU that its list ended but is not a completion: no event remains, and
// later time sets neither the channel's flag nor the line.
TEST_F(Dma, ClearingTheStartBitCancelsAWalkWithoutAnInterrupt)
{
    enable_channel(DMA_CH_GPU);
    enable_irq(DMA_CH_GPU);
    psx_write_word(0x3000, 0x00FFFFFF);
    start_channel(DMA_CH_GPU, 0x3000, 0, LIST_TO_GPU);
    ASSERT_EQ(g_fake.list_begins, 1);

    dma_write(chcr_reg(DMA_CH_GPU), LIST_TO_GPU & ~DMA_CHCR_BUSY);
    EXPECT_EQ(g_fake.list_ends, 1);
    EXPECT_EQ(dma_cycles_to_internal_event(), NO_EVENT);
    dma_advance(100);
    EXPECT_TRUE(g_fake.irqs.empty());
    EXPECT_EQ(dma_read(DMA_DICR_ADDR) & 0x7F000000u, 0u);
}

// Data moves when the transfer starts, but the channel stays busy for the time the words would
// take. In block mode the length is the high half of the length register times the low half:
// 0x00020003 is 2 x 3 = 6 words, at one cycle each for the GPU. A SPU word costs 48 cycles, so 16
// words take 768.
TEST_F(Dma, ImmediateTransfersCompleteAfterTheirTime)
{
    struct Case {
        const char* what;
        int ch;
        uint32_t bcr;
        uint32_t chcr;
        uint32_t cycles;  // 0: completes inside the start
        size_t device_words;
    };
    const Case cases[] = {
        {"SPU, 16 words at 48 cycles each", DMA_CH_SPU, 0x00010010, BLOCK_TO_DEVICE, 768, 16},
        {"SPU from the device", DMA_CH_SPU, 0x00010004, BLOCK_FROM_DEVICE, 192, 0},
        {"GPU block with BA = 0 moves nothing", DMA_CH_GPU, 0x00000010, BLOCK_TO_DEVICE, 0, 0},
        {"GPU block 2 x 3", DMA_CH_GPU, 0x00020003, BLOCK_TO_DEVICE, 6, 6},
        {"GPU immediate mode, BS words", DMA_CH_GPU, 0x00000005, 0x01000001, 5, 5},
        {"GPU to RAM outside block mode", DMA_CH_GPU, 0x00000005, 0x01000000, 0, 0},
        {"memory clear channel", DMA_CH_PIO, 0x00000010, 0x01000000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_machine_reset();
        // Source data for the cases that read RAM. Transfers from a device log no device words,
        // which is why that row expects 0 after moving 4 words.
        for (uint32_t i = 0; i < 16; i++)
            psx_write_word(0x4000 + 4 * i, 0x100 + i);
        enable_channel(c.ch);
        enable_irq(c.ch);
        start_channel(c.ch, 0x4000, c.bcr, c.chcr);

        const size_t moved = c.ch == DMA_CH_SPU ? g_fake.spu_in.size() : g_fake.gp0.size();
        EXPECT_EQ(moved, c.device_words) << "data moves when the transfer starts";
        if (c.cycles == 0) {
            EXPECT_FALSE(channel_busy(c.ch));
            EXPECT_TRUE(i_stat & DMA_IRQ_BIT);
            continue;
        }
        EXPECT_EQ(dma_cycles_to_irq(DMA_IRQ_BIT), c.cycles);
        // The same question for all lines but the DMA one must find nothing.
        EXPECT_EQ(dma_cycles_to_irq(~DMA_IRQ_BIT), NO_EVENT);
        // Stopping one cycle short and then adding the last one pins the completion to the exact
        // cycle.
        dma_advance(c.cycles - 1);
        EXPECT_TRUE(channel_busy(c.ch));
        EXPECT_FALSE(i_stat & DMA_IRQ_BIT);
        dma_advance(1);
        EXPECT_FALSE(channel_busy(c.ch));
        EXPECT_TRUE(i_stat & DMA_IRQ_BIT);
        EXPECT_EQ(dma_cycles_to_irq(DMA_IRQ_BIT), NO_EVENT);
    }
}

// No time is advanced here, because these transfers move their data inside the start. The SPU's
// three words leave its address register at 0x5000 + 12 = 0x500C. The last channel only clears
// memory: one word at 0x7000 becomes 0, and the next must survive.
TEST_F(Dma, DataMovesBetweenRamAndDevicesInBothDirections)
{
    enable_channel(DMA_CH_SPU);
    enable_channel(DMA_CH_GPU);
    enable_channel(DMA_CH_PIO);
    g_fake.spu_out = {0xA1, 0xA2, 0xA3};
    start_channel(DMA_CH_SPU, 0x5000, 0x00010003, BLOCK_FROM_DEVICE);
    g_fake.gpuread = {0xB1, 0xB2};
    start_channel(DMA_CH_GPU, 0x6000, 0x00010002, BLOCK_FROM_DEVICE);
    psx_write_word(0x7000, 0x11);
    psx_write_word(0x7004, 0x22);
    start_channel(DMA_CH_PIO, 0x7000, 1, 0x01000000);

    EXPECT_EQ(psx_read_word(0x5000), 0xA1u);
    EXPECT_EQ(psx_read_word(0x5008), 0xA3u);
    EXPECT_EQ(dma_read(madr_reg(DMA_CH_SPU)), 0x500Cu);
    EXPECT_EQ(psx_read_word(0x6000), 0xB1u);
    EXPECT_EQ(psx_read_word(0x6004), 0xB2u);
    EXPECT_EQ(psx_read_word(0x7000), 0u);
    EXPECT_EQ(psx_read_word(0x7004), 0x22u);
    EXPECT_EQ(dma_read(madr_reg(DMA_CH_PIO)), 0x7004u);
}

TEST_F(Dma, CdromTransferPacedByTheDrive)
{
    struct Case {
        const char* what;
        uint32_t madr;
        uint32_t bcr;
        uint32_t words;
        bool capture;  // lands where overlays are captured
    };
    // A length of 0 falls back on the sector size the fake drive reports, 8 words, while
    // 0x00020002 gives 2 x 2 = 4.
    const Case cases[] = {
        {"BS = 0 takes the current sector's words", 0x10000, 0, 8, true},
        {"explicit block", 0x20000, 0x00020002, 4, true},
        {"above the capture window", 0x1C0000, 0, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_machine_reset();
        const uint32_t logged_before = cd_dma_log_get_total();  // the read log outlives dma_init
        for (uint32_t i = 0; i < c.words; i++)
            g_fake.cd_words.push_back(0xC0DE0000 + i);
        enable_channel(DMA_CH_CDROM);
        enable_irq(DMA_CH_CDROM);
        // The words are queued already, so this flag alone holds the transfer back. No event may
        // be predicted then, however much time passes.
        g_fake.cd_ready = false;
        start_channel(DMA_CH_CDROM, c.madr, c.bcr, (c.bcr >> 16) ? (CD_TO_RAM | 0x200) : CD_TO_RAM);

        EXPECT_TRUE(dma_cdrom_transfer_active());
        EXPECT_EQ(dma_cycles_to_internal_event(), NO_EVENT) << "waits while the drive has no data";
        dma_advance(1000);
        EXPECT_TRUE(channel_busy(DMA_CH_CDROM));

        g_fake.cd_ready = true;
        // The helper steps by the controller's own predictions, so the total also checks that they
        // add up to the transfer's real duration.
        EXPECT_EQ(run_until_idle(DMA_CH_CDROM), c.words) << "one cycle per word";
        for (uint32_t i = 0; i < c.words; i++)
            EXPECT_EQ(psx_read_word(c.madr + 4 * i), 0xC0DE0000 + i);
        EXPECT_TRUE(i_stat & DMA_IRQ_BIT);
        EXPECT_EQ(dma_read(madr_reg(DMA_CH_CDROM)), c.madr + 4 * c.words);
        EXPECT_EQ(g_fake.code_marked_bytes, 4 * c.words);

        std::vector<CdromDmaCapture> history(CDROM_DMA_HISTORY_CAPACITY);
        // One entry in each case shows that the reset empties this history, unlike the read log.
        ASSERT_EQ(dma_debug_get_cdrom_history(history.data()), 1u);
        const CdromDmaCapture& h = history[0];
        EXPECT_EQ(h.completed, 1);
        EXPECT_EQ(h.moved_words, c.words);
        EXPECT_EQ(h.requested_words, c.words);
        // With fewer than 16 words the history fills from index 0, so the last word sits at words
        // - 1.
        EXPECT_EQ(h.last_words[c.words - 1], 0xC0DE0000 + c.words - 1);

        if (c.capture) {
            const uint32_t bytes = 4 * c.words;
            // One call comes before the data lands and one after it, in that order and for the
            // same length.
            ASSERT_EQ(g_fake.captures.size(), 2u);
            EXPECT_TRUE(g_fake.captures[0].before);
            EXPECT_EQ(g_fake.captures[0].dest, c.madr);
            EXPECT_EQ(g_fake.captures[0].len, bytes);
            EXPECT_FALSE(g_fake.captures[1].before);
            EXPECT_EQ(g_fake.captures[1].len, bytes);
            ASSERT_EQ(cd_dma_log_get_total(), logged_before + 1);
            int32_t lba;
            uint32_t dest, size;
            // Entries are addressed by their running number, so the total from before the transfer
            // names the new one.
            cd_dma_log_get_entry(logged_before, &lba, &dest, &size);
            EXPECT_EQ(lba, 150);
            EXPECT_EQ(dest, c.madr);
            EXPECT_EQ(size, bytes);
            cd_dma_log_get_entry(logged_before + 1, &lba, &dest, &size);
            EXPECT_EQ(lba, -1) << "not written yet";
        } else {
            EXPECT_TRUE(g_fake.captures.empty());
            EXPECT_EQ(cd_dma_log_get_total(), logged_before);
        }
    }
}

// Of 40 words numbered from 0, the first sixteen are 0 to 15 and the last sixteen start at 40 - 16
// = 24. The tail must come out oldest first, whatever order it is stored in.
TEST_F(Dma, CdromHistoryKeepsTheFirstAndLastSixteenWordsInOrder)
{
    enable_channel(DMA_CH_CDROM);
    for (uint32_t i = 0; i < 40; i++)
        g_fake.cd_words.push_back(i);
    start_channel(DMA_CH_CDROM, 0x30000, 40, CD_TO_RAM);
    run_until_idle(DMA_CH_CDROM);

    std::vector<CdromDmaCapture> history(CDROM_DMA_HISTORY_CAPACITY);
    ASSERT_EQ(dma_debug_get_cdrom_history(history.data()), 1u);
    for (uint32_t i = 0; i < 16; i++) {
        EXPECT_EQ(history[0].first_words[i], i);
        EXPECT_EQ(history[0].last_words[i], 24 + i);
    }
}

// Input is 3 blocks of 2 words, so the address ends at 0x8000 + 24 = 0x8018 after 6 cycles. Output
// is 3 words at 14 cycles, 42 in all. Neither side moves data unless the decoder's ready hook
// agrees.
TEST_F(Dma, MdecTransfersArePacedByTheDecoder)
{
    enable_channel(DMA_CH_MDEC_IN);
    enable_channel(DMA_CH_MDEC_OUT);
    for (uint32_t i = 0; i < 6; i++)
        psx_write_word(0x8000 + 4 * i, 0x600 + i);

    g_fake.mdec_accepts = false;
    start_channel(DMA_CH_MDEC_IN, 0x8000, 0x00030002, BLOCK_TO_DEVICE);
    dma_advance(50);
    EXPECT_TRUE(g_fake.mdec_in.empty()) << "input waits until the decoder accepts";
    g_fake.mdec_accepts = true;
    EXPECT_EQ(run_until_idle(DMA_CH_MDEC_IN), 6u) << "one cycle per input word";
    EXPECT_EQ(g_fake.mdec_in, (std::vector<uint32_t>{0x600, 0x601, 0x602, 0x603, 0x604, 0x605}));
    EXPECT_EQ(dma_read(madr_reg(DMA_CH_MDEC_IN)), 0x8018u);

    g_fake.mdec_out = {0x71, 0x72, 0x73};
    start_channel(DMA_CH_MDEC_OUT, 0x9000, 0x00010003, BLOCK_FROM_DEVICE);
    EXPECT_EQ(run_until_idle(DMA_CH_MDEC_OUT), 42u) << "14 cycles per output word";
    EXPECT_EQ(psx_read_word(0x9000), 0x71u);
    EXPECT_EQ(psx_read_word(0x9008), 0x73u);
}

// A start with the direction bit against the channel's purpose is not ignored: it completes one
// cycle later with its interrupt and moves no words, so a program waiting for the end isn't left
// hanging.
TEST_F(Dma, MdecTransferInTheWrongDirectionEndsAtOnce)
{
    enable_channel(DMA_CH_MDEC_IN);
    enable_irq(DMA_CH_MDEC_IN);
    start_channel(DMA_CH_MDEC_IN, 0x8000, 0x00010004, BLOCK_FROM_DEVICE);
    EXPECT_EQ(dma_cycles_to_internal_event(), 1u);
    dma_advance(1);
    EXPECT_FALSE(channel_busy(DMA_CH_MDEC_IN));
    EXPECT_TRUE(g_fake.mdec_in.empty());
    EXPECT_TRUE(i_stat & DMA_IRQ_BIT);
}

// The plain distance says when a transfer ends, here 2 x 48 = 96 cycles. The deliverable one also
// needs the channel's enable bit, the master enable and the DMA line in the caller's mask. The
// enables are set after the start, so they must be read when the question is asked.
TEST_F(Dma, DeliverableDistanceCountsOnlyChannelsThatWouldInterrupt)
{
    enable_channel(DMA_CH_SPU);
    start_channel(DMA_CH_SPU, 0x4000, 0x00010002, BLOCK_TO_DEVICE);
    EXPECT_EQ(dma_cycles_to_irq(DMA_IRQ_BIT), 96u);
    EXPECT_EQ(dma_cycles_to_deliverable_irq(DMA_IRQ_BIT), NO_EVENT);
    dma_write(DMA_DICR_ADDR, 1u << (DMA_DICR_ENABLE_SHIFT + DMA_CH_SPU));
    EXPECT_EQ(dma_cycles_to_deliverable_irq(DMA_IRQ_BIT), NO_EVENT) << "no master enable";
    enable_irq(DMA_CH_SPU);
    EXPECT_EQ(dma_cycles_to_deliverable_irq(DMA_IRQ_BIT), 96u);
    EXPECT_EQ(dma_cycles_to_deliverable_irq(0), NO_EVENT);
}

TEST_F(Dma, RegisterWindowDecoding)
{
    struct Case {
        uint32_t addr;
        uint32_t value;
        bool open_bus;
    };
    // The control value lacks the start bit, so all three registers merely store what was written.
    start_channel(DMA_CH_SPU, 0x123454, 0x00020010, 0x00000201);
    // Each channel owns 16 bytes but uses 12. The fourth word reads 0 without counting as open
    // bus, whereas the two addresses past the interrupt register do count.
    const Case cases[] = {
        {madr_reg(DMA_CH_SPU), 0x123454, false},
        {bcr_reg(DMA_CH_SPU), 0x00020010, false},
        {chcr_reg(DMA_CH_SPU), 0x00000201, false},
        {chcr_reg(DMA_CH_SPU) + 4, 0, false},
        {DMA_DPCR_ADDR, DMA_DPCR_RESET, false},
        {DMA_DICR_ADDR, 0, false},
        {0x1F8010F8, 0, true},
        {0x1F8010FC, 0, true},
    };
    for (const Case& c : cases) {
        const uint64_t before = g_io_openbus_reads;
        EXPECT_EQ(dma_read(c.addr), c.value) << std::hex << c.addr;
        EXPECT_EQ(g_io_openbus_reads - before, c.open_bus ? 1u : 0u) << std::hex << c.addr;
    }
    const uint64_t writes = g_io_openbus_writes;
    dma_write(chcr_reg(DMA_CH_SPU) + 4, 0xFFFFFFFF);
    dma_write(0x1F8010F8, 0xFFFFFFFF);
    // Of the two writes only the one to 0x1F8010F8 counts; the one to the channel's fourth word is
    // dropped silently.
    EXPECT_EQ(g_io_openbus_writes - writes, 1u);
    EXPECT_EQ(dma_read(chcr_reg(DMA_CH_SPU) + 4), 0u);
}

TEST_F(Dma, SnapshotReadWithAWrongLengthFailsAndChangesNothing)
{
    enable_channel(DMA_CH_SPU);
    start_channel(DMA_CH_SPU, 0x4000, 0x00010002, BLOCK_TO_DEVICE);
    ASSERT_EQ(dma_snapshot_bytes(), DMA_SNAPSHOT_BYTES);
    std::vector<uint8_t> before(DMA_SNAPSHOT_BYTES);
    ASSERT_EQ(dma_snapshot_write(before.data()), DMA_SNAPSHOT_BYTES);

    // One byte longer than an image, so even the overlong attempt reads within the buffer. The
    // filler differs from real state, so a partial restore would show in the comparison.
    std::vector<uint8_t> other(DMA_SNAPSHOT_BYTES + 1, 0x5A);
    for (uint32_t len : {0u, DMA_SNAPSHOT_BYTES - 1, DMA_SNAPSHOT_BYTES + 1}) {
        EXPECT_FALSE(dma_snapshot_read(other.data(), len)) << len;
        std::vector<uint8_t> after(DMA_SNAPSHOT_BYTES);
        dma_snapshot_write(after.data());
        EXPECT_EQ(after, before) << len;
    }
    EXPECT_FALSE(dma_snapshot_read(nullptr, DMA_SNAPSHOT_BYTES));
}

// Saves while a SPU transfer and a GPU list are both under way, wipes the controller, restores,
// and lets the list finish. A field left out of the image would show as a changed register or a
// walk that resumes wrongly.
TEST_F(Dma, SnapshotRoundTripRestoresEveryRegisterAndResumesTheWalk)
{
    // Every channel register distinct; DPCR keeps them from starting.
    for (int ch = 0; ch < DMA_CHANNELS; ch++)
        start_channel(ch, 0x1000 * (ch + 1), 0x00010000 + ch, 0x100 * ch);
    enable_channel(DMA_CH_SPU);
    enable_channel(DMA_CH_GPU);
    dma_write(DMA_DICR_ADDR, 0x00C4007F);
    start_channel(DMA_CH_SPU, 0x4000, 0x00010002, BLOCK_TO_DEVICE);
    // A list of an empty node and a 2-word node, walked up to its payload.
    psx_write_word(0xA000, 0x0000A100);
    // A node header holds the payload length in its top byte and the next address in the low 24
    // bits: two words here, then the end marker.
    psx_write_word(0xA100, 0x02FFFFFF);
    psx_write_word(0xA104, 0xE1000001);
    psx_write_word(0xA108, 0xE1000002);
    start_channel(DMA_CH_GPU, 0xA000, 0, LIST_TO_GPU);
    dma_advance(8);
    dma_advance(8);
    // The walk must still be short of the payload, or the final check couldn't tell that the words
    // were sent after the restore.
    ASSERT_TRUE(g_fake.gp0.empty());

    std::vector<uint8_t> saved(DMA_SNAPSHOT_BYTES);
    dma_snapshot_write(saved.data());
    std::vector<uint32_t> regs;
    for (uint32_t a = DMA_MADR_BASE; a <= DMA_DICR_ADDR; a += 4)
        regs.push_back(dma_read(a));

    // Clears the controller but keeps the installed ports, since the restore below still reaches
    // the fake GPU.
    dma_init();
    // Zeroed so that the count below covers the restore alone.
    g_fake.list_begins = 0;
    ASSERT_TRUE(dma_snapshot_read(saved.data(), DMA_SNAPSHOT_BYTES));

    std::vector<uint8_t> again(DMA_SNAPSHOT_BYTES);
    dma_snapshot_write(again.data());
    EXPECT_EQ(again, saved);
    for (uint32_t a = DMA_MADR_BASE, i = 0; a <= DMA_DICR_ADDR; a += 4, i++)
        EXPECT_EQ(dma_read(a), regs[i]) << std::hex << a;
    EXPECT_EQ(g_fake.list_begins, 1) << "the restored walk is announced to the GPU";
    // The prepass gets the start of the list, not the node at which the walk stopped.
    EXPECT_EQ(g_fake.prepass.back(), 0xA000u);
    EXPECT_EQ(g_fake.restored_ranks, std::vector<int32_t>{0});

    g_fake.now = 0;
    run_until_idle(DMA_CH_GPU);
    EXPECT_EQ(g_fake.gp0, (std::vector<uint32_t>{0xE1000001, 0xE1000002}));
    EXPECT_EQ(dma_read(madr_reg(DMA_CH_GPU)), 0xFFFFFFu);
}

// The idle image is taken before the list starts. Loading it over the running walk must close the
// GPU's list and leave no event behind, or the old walk would go on under the restored state.
TEST_F(Dma, SnapshotReadEndsAWalkThatTheImageDoesNotHold)
{
    std::vector<uint8_t> idle(DMA_SNAPSHOT_BYTES);
    dma_snapshot_write(idle.data());
    enable_channel(DMA_CH_GPU);
    psx_write_word(0xA000, 0x00FFFFFF);
    start_channel(DMA_CH_GPU, 0xA000, 0, LIST_TO_GPU);

    ASSERT_TRUE(dma_snapshot_read(idle.data(), DMA_SNAPSHOT_BYTES));
    EXPECT_EQ(g_fake.list_ends, 1);
    EXPECT_EQ(dma_cycles_to_internal_event(), NO_EVENT);
}

TEST_F(Dma, SnapshotReadRefusesFieldsOutOfRangeAndChangesNothing)
{
    // A walk stopped before its 2-word payload, so the image holds a running walker.
    enable_channel(DMA_CH_GPU);
    psx_write_word(0xA000, 0x0000A100);
    psx_write_word(0xA100, 0x02FFFFFF);
    start_channel(DMA_CH_GPU, 0xA000, 0, LIST_TO_GPU);
    dma_advance(8);
    dma_advance(8);
    std::vector<uint8_t> image(DMA_SNAPSHOT_BYTES);
    dma_snapshot_write(image.data());

    // Byte offsets in the image.
    constexpr uint32_t MDEC_IN_ACTIVE = 92, MDEC_IN_REMAINING = 98;
    constexpr uint32_t LL_ACTIVE = 146, LL_PHASE = 147, LL_START = 150, LL_NODE = 154, LL_NEXT = 158,
                       LL_WORDS = 162, LL_WAIT = 166, LL_RANK = 182, DELAYED_PENDING = 186;
    // Each row overwrites one field of a valid image, so a refusal can be traced to that field.
    // The bounds follow from the data: a header's length byte holds at most 255, so 256 is
    // refused; 0xFFFFFFFE is -2, one below the -1 that means no rank; and no MDEC transfer was
    // started, so even 1 remaining word is too many.
    const struct {
        const char* what;
        uint32_t offset;
        uint32_t value;
        int bytes;
        bool accepted;
    } cases[] = {
        {"unchanged", LL_ACTIVE, 1, 1, true},
        {"node at the last RAM word", LL_NODE, 0x1FFFFC, 4, true},
        {"phase past finish", LL_PHASE, 4, 1, false},
        {"running walk without a phase", LL_PHASE, 0, 1, false},
        {"active flag not 0 or 1", LL_ACTIVE, 2, 1, false},
        {"payload longer than a header holds", LL_WORDS, 256, 4, false},
        {"next field wider than 24 bits", LL_NEXT, 0x1000000, 4, false},
        {"node past the end of RAM", LL_NODE, 0x200000, 4, false},
        {"node not on a word", LL_NODE, 0xA102, 4, false},
        {"start in no memory the walker reads", LL_START, 0x80000000, 4, false},
        {"wait longer than any step", LL_WAIT, 0x10000, 4, false},
        {"rank below none", LL_RANK, 0xFFFFFFFE, 4, false},
        {"transfer flag not 0 or 1", MDEC_IN_ACTIVE, 3, 1, false},
        {"more words left than the transfer had", MDEC_IN_REMAINING, 1, 4, false},
        {"completion flag not 0 or 1", DELAYED_PENDING, 0x80, 1, false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bad = image;
        // Stores the value low byte first, so 0x1FFFFC becomes FC FF 1F 00.
        for (int i = 0; i < c.bytes; i++)
            bad[c.offset + i] = static_cast<uint8_t>(c.value >> (8 * i));
        // The live state differs from the image, so a partial restore would show.
        dma_init();
        std::vector<uint8_t> before(DMA_SNAPSHOT_BYTES);
        dma_snapshot_write(before.data());
        // dma_init doesn't reset the fake's counters, so the count is compared with its value just
        // before the read.
        const int begins = g_fake.list_begins;
        EXPECT_EQ(dma_snapshot_read(bad.data(), DMA_SNAPSHOT_BYTES), c.accepted) << c.what;
        std::vector<uint8_t> after(DMA_SNAPSHOT_BYTES);
        dma_snapshot_write(after.data());
        if (c.accepted) {
            // An accepted image must be taken over byte for byte, the changed field included.
            EXPECT_EQ(after, bad) << c.what;
        } else {
            EXPECT_EQ(after, before) << c.what;
            // A refusal must come before the GPU is told of a walk, not only before the registers
            // change.
            EXPECT_EQ(g_fake.list_begins, begins) << c.what;
        }
    }
}

// A low half of 0 counts as 0x10000, and 0x10 blocks of that make 0x100000 words. The halt ends
// the process, so the start runs in a child process whose exit code and stderr text are matched.
TEST_F(Dma, InsaneBlockLengthStopsTheProgram)
{
    enable_channel(DMA_CH_SPU);
    EXPECT_EXIT(start_channel(DMA_CH_SPU, 0x4000, 0x00100000, BLOCK_TO_DEVICE), ::testing::ExitedWithCode(1),
                "DMA ch4 insane transfer length 0x100000 words \\(MADR=0x00004000 BCR=0x00100000 "
                "CHCR=0x01000201\\)");
}

}  // namespace
