// The serial port's registers, byte timing, /ACK interrupt and routing, on the real bus and clock.
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/core/clock_devices.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/psx_cycles.h"
#include "sio/sio.h"
#include "sio/sio_internal.h"
#include "tests/sio/sio_bus.h"

namespace {

class SioPort : public sio_test::FreshSio {};

using namespace sio_test;

constexpr uint32_t kNever = 0xFFFFFFFFu;

void start_with_pad()
{
    sio_init();
    sio_set_pad_connected(0, 1);
}

// Cycles from now until pred holds, stepping one cycle at a time; limit + 1 when it never does.
template <class Pred>
uint64_t cycles_until(Pred pred, uint64_t limit)
{
    for (uint64_t n = 0; n <= limit; ++n) {
        if (pred()) {
            return n;
        }
        run(1);
    }
    return limit + 1;
}

TEST_F(SioPort, InitLeavesThePortIdleAndAsksForNoService)
{
    sio_init();
    EXPECT_EQ(stat(), 0x0005);
    EXPECT_EQ(rx(), 0xFF);
    EXPECT_EQ(ctrl(), 0);
    EXPECT_EQ(sio_cycles_to_step(), kNever);
    EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFF), kNever);
    EXPECT_EQ(g_sio_timing_active, 0);
}

// A pad byte written at cycle c with /ACK interrupts enabled raises line 7 at exactly c + 1,258:
// through the shifter and the /ACK delay, or at once and the /ACK alone in the synchronous mode.
TEST_F(SioPort, PadAckRaisesLine7At1258CyclesAfterTheWrite)
{
    start_with_pad();
    ctrl(CTRL_SELECT);
    tx(0x01);
    EXPECT_EQ(cycles_until([] { return (stat() & 0x0002) != 0; }, 2000), 1088u)
        << "the byte is received after one shift";
    EXPECT_EQ(rx(), 0xFF);
    EXPECT_EQ(cycles_until(line7, 2000), 170u) << "1,258 cycles after the write";
    EXPECT_EQ(stat() & 0x0280, 0x0280) << "/ACK level and interrupt request";
    ctrl(CTRL_SELECT | CTRL_ACKNOWLEDGE);
    EXPECT_EQ(stat() & 0x0280, 0);
}

TEST_F(SioPort, SynchronousPadModeAnswersAtOnceAndAcksAt1258)
{
    setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
    start_with_pad();
    ctrl(CTRL_SELECT);
    tx(0x01);
    EXPECT_NE(stat() & 0x0002, 0) << "the reply is there at once";
    EXPECT_EQ(rx(), 0xFF);
    EXPECT_EQ(cycles_until(line7, 2000), 1258u);
    clear_line7();
    ctrl(CTRL_SELECT | CTRL_ACKNOWLEDGE);
    tx(0x42);
    EXPECT_EQ(rx(), 0x41);
    EXPECT_EQ(cycles_until(line7, 2000), 1258u);
}

// Without control bit 12 the /ACK raises nothing, but its level shows in two status reads.
TEST_F(SioPort, AckWithoutInterruptEnableShowsInTwoStatusReads)
{
    start_with_pad();
    ctrl(0x0003);
    tx(0x01);
    run(SIO_SHIFT_CYCLES + SIO_ACK_DELAY_CYCLES);
    EXPECT_FALSE(line7());
    EXPECT_NE(stat() & 0x0080, 0);
    EXPECT_NE(stat() & 0x0080, 0);
    EXPECT_EQ(stat() & 0x0080, 0);
    EXPECT_EQ(stat() & 0x0200, 0);
}

// Two bytes back to back: the second waits in the buffer and is received one shift after the
// first; a third is dropped.
TEST_F(SioPort, OneByteIsBufferedAndAThirdIsDropped)
{
    sio_init();
    ctrl(0x0003);
    tx(0x02);
    tx(0x03);
    EXPECT_EQ(stat() & 0x0005, 0) << "neither transmit-ready bit while both are taken";
    tx(0x04);
    SioPaceState pace{};
    sio_get_pace_state(&pace);
    EXPECT_EQ(pace.tx_buffered_writes, 1u);
    EXPECT_EQ(pace.tx_dropped_writes, 1u);
    run(1088);
    EXPECT_EQ(sio_get_seq(), 1);
    run(1087);
    EXPECT_EQ(sio_get_seq(), 1);
    run(1);
    EXPECT_EQ(sio_get_seq(), 2) << "the buffered byte completes 1,088 cycles after the first";
    run(10 * SIO_SHIFT_CYCLES);
    EXPECT_EQ(sio_get_seq(), 2) << "the third byte never shifted";
    EXPECT_EQ(stat() & 0x0007, 0x0007);
    EXPECT_EQ(sio_cycles_to_step(), kNever) << "nothing left to time";
}

TEST_F(SioPort, TransmitWithTxenClearChangesNothingButTheGatedCount)
{
    start_with_pad();
    ctrl(0x0002);
    tx(0x01);
    run(2 * SIO_SHIFT_CYCLES);
    EXPECT_EQ(sio_get_tx_gated(), 1u);
    EXPECT_EQ(sio_get_seq(), 0);
    EXPECT_EQ(stat(), 0x0005);
    EXPECT_EQ(g_sio_timing_active, 0);
}

// A first byte that addresses nothing, and a card address while no card answers: 0xFF and no
// /ACK. After an unanswered card address the exchange has no device.
TEST_F(SioPort, BytesNoDeviceTakesGetFFWithoutAck)
{
    start_with_pad();
    EXPECT_EQ(exchange(0, {0x02}), (std::vector<Reply>{{0xFF, false}}));
    EXPECT_EQ(exchange(0, {0x81, 0x52, 0x00}), (std::vector<Reply>{{0xFF, false}, {0xFF, false}, {0xFF, false}}));
    EXPECT_FALSE(sio_card_protocol_active());
}

TEST_F(SioPort, ResetOnTheControlRegisterLeavesStatus0005)
{
    start_with_pad();
    ctrl(CTRL_SELECT | 0x0100);
    tx(0x01);
    tx(0x42);
    run(SIO_SHIFT_CYCLES + 100);
    ctrl(0x0040);
    EXPECT_EQ(stat(), 0x0005);
    EXPECT_EQ(ctrl(), 0);
    EXPECT_EQ(g_sio_timing_active, 0);
    run(5000);
    EXPECT_FALSE(line7()) << "the pending /ACK and the buffered byte are gone";
    EXPECT_EQ(sio_get_seq(), 1);
}

// TXEN falling aborts a transfer in flight; DTR falling ends the selection, so the next byte
// starts a new one.
TEST_F(SioPort, TxenFallingAbortsAndDeselectEndsTheExchange)
{
    start_with_pad();
    ctrl(CTRL_SELECT);
    tx(0x01);
    ctrl(CTRL_SELECT & ~0x0001);
    run(5000);
    EXPECT_EQ(sio_get_seq(), 0) << "the byte never completed";
    EXPECT_EQ(stat() & 0x0005, 0x0005);
    ctrl(0);
    EXPECT_EQ(values(exchange(0, {0x01, 0x42})), (std::vector<uint8_t>{0xFF, 0x41}));
}

// A card that acknowledges every byte, installed the way the card protocol installs itself.
void acking_card_byte(uint8_t)
{
    sio_impl::g_sio.rx_data = 0x5A;
    sio_impl::g_sio.stat |= 0x0087;
    sio_impl::g_sio.mc.state = 1;
}

// While the game has not taken the previous serial interrupt, a card's /ACK waits, retrying
// every 16 cycles; it comes at the first retry after the game clears I_STAT bit 7.
TEST_F(SioPort, CardAckWaitsWhileLine7IsStillSet)
{
    sio_init();
    static const sio_impl::SioCardProtocol card = {acking_card_byte, nullptr};
    sio_impl::register_card_protocol(&card);
    ctrl(CTRL_SELECT);
    i_stat |= 1u << PSX_IRQ_SIO;
    tx(0x81);
    run(SIO_SHIFT_CYCLES + SIO_ACK_DELAY_CYCLES + 100);
    EXPECT_EQ(stat() & 0x0200, 0) << "postponed";
    EXPECT_TRUE(sio_card_protocol_active());
    clear_line7();
    const uint64_t waited = cycles_until(line7, 100);
    EXPECT_GE(waited, 1u);
    EXPECT_LE(waited, 16u);
    EXPECT_NE(stat() & 0x0200, 0);

    // Deselecting ends the card command.
    ctrl(0);
    EXPECT_FALSE(sio_card_protocol_active());
    sio_impl::register_card_protocol(nullptr);
}

// Cached next events: the port reports the shift and the /ACK to device service, which steps it
// exactly to them however the time arrives.
TEST_F(SioPort, DeviceServiceReachesTheEventsInOneAdvance)
{
    start_with_pad();
    ctrl(CTRL_SELECT);
    tx(0x01);
    EXPECT_EQ(sio_cycles_to_step(), 1088u);
    EXPECT_EQ(sio_cycles_to_irq(0), kNever) << "I_MASK bit 7 clear";
    psx_cycle_count += 5000;
    psx_devices_service_to_now();
    EXPECT_TRUE(line7());
    EXPECT_EQ(sio_get_seq(), 1);
}

}  // namespace
