// The SPU's register window, manual and DMA transfers, the interrupt and the event ring.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_cycles.h"
#include "tests/spu/spu_test_util.h"

using namespace spu_test;

namespace {

const uint8_t* ram() { return spu_get_ram_ptr(); }

TEST(SpuRegisters, FifoWritesRunToTheEndOfSoundRamAndWrapToZero)
{
    fresh();
    // The register counts 8-byte units: 0xFFFF x 8 = 0x7FFF8. Four halfwords fill the last unit,
    // the fourth at 0x7FFFE, and the fifth lands at 0.
    reg(R_XFER_ADDR, 0xFFFF);  // 0x7FFF8
    for (uint16_t v : {0x1111, 0x2222, 0x3333, 0x4444, 0x5555}) {
        reg(R_XFER_FIFO, v);
    }
    EXPECT_EQ(ram()[0x7FFFE], 0x44);
    EXPECT_EQ(ram()[0x7FFFF], 0x44);
    EXPECT_EQ(ram()[0x00000], 0x55) << "the address wrapped to 0";
    EXPECT_EQ(ram()[0x00001], 0x55);
    EXPECT_EQ(read_reg(R_XFER_FIFO), 0x5555) << "the FIFO register reads back what was written";
}

TEST(SpuRegisters, InterruptFiresOnceUntilSpucntBit6Clears)
{
    fresh();
    reg(R_XFER_ADDR, 0x0100);            // byte 0x800
    // Enabling alone does not fire, since the interrupt address does not yet match the transfer
    // address.
    reg(R_SPUCNT, 0x8040);
    EXPECT_FALSE(irq9_raised());
    reg(R_IRQ_ADDR, 0x0100);             // the transfer unit: fires at once
    EXPECT_TRUE(irq9_raised());
    EXPECT_EQ(read_reg(R_SPUSTAT) & 0x40, 0x40);
    std::vector<SpuEvent> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, SPU_EVENT_IRQ);
    // 0xFF stands in for a voice number because the transfer unit caused this event; the value is
    // the byte address, 0x100 x 8.
    EXPECT_EQ(ev[0].voice, 0xFF);
    EXPECT_EQ(ev[0].value, 0x800);

    // Clears just the interrupt line. The SPU's own flag stays set, and that is what holds back a
    // second interrupt.
    i_stat = 0;
    reg(R_XFER_FIFO, 0x1234);            // touches the unit again
    reg(R_XFER_ADDR, 0x0100);
    EXPECT_FALSE(irq9_raised()) << "no second interrupt before the acknowledgement";
    EXPECT_EQ(spu_event_total(), 1u);

    reg(R_SPUCNT, 0x8000);               // acknowledge
    EXPECT_EQ(read_reg(R_SPUSTAT) & 0x40, 0);
    EXPECT_FALSE(irq9_raised());
    reg(R_SPUCNT, 0x8040);               // re-enabled over the same unit: fires again
    EXPECT_TRUE(irq9_raised());
    EXPECT_EQ(spu_event_total(), 2u);
}

TEST(SpuRegisters, InterruptTestCoversTheEightByteUnitsOfAnAccess)
{
    struct Case {
        uint32_t start, length;
        uint16_t unit;
        bool fires;
    };
    // An access fires when one of its bytes lies in the eight from unit x 8. 16 bytes from 0x7F8
    // reach 0x807 and touch unit 0x100; from 0x7F0 they end at 0x7FF and miss it. The last case
    // ends exactly at the top of RAM and must not count as touching unit 0.
    const Case cases[] = {
        {0x800, 2, 0x100, true},   {0x806, 2, 0x100, true},   {0x808, 2, 0x100, false},
        {0x7F8, 16, 0x100, true},  {0x7F0, 16, 0x100, false}, {0x7FFF8, 16, 0xFFFF, true},
        {0x7FFFC, 4, 0x0000, false},
    };
    for (const Case& c : cases) {
        fresh();
        reg(R_IRQ_ADDR, c.unit);
        // SPUCNT is not written in this test, so the function does not look at the enable bit
        // itself; a caller has to ask irq_enabled() first.
        spu_irq_check(c.start, c.length);
        EXPECT_EQ(irq9_raised(), c.fires) << std::hex << c.start << "+" << c.length << " unit " << c.unit;
    }
}

TEST(SpuRegisters, ReadsAboveTheVolumeWindowGiveZero)
{
    fresh();
    memory_attach_spu(nullptr);
    spu_init();  // attaches again
    vreg(0, V_VOL_L, 0x1234);
    // A fixed volume shows up doubled in the window: 0x1234 x 2 = 0x2468. Reading it over the bus
    // proves that the SPU is attached again, so the zeros below really come from it.
    EXPECT_EQ(psx_read_half(0x1F801E00), 0x2468);
    for (uint32_t a : {0x1F801E60u, 0x1F801E7Eu, 0x1F801F00u, 0x1F801FFEu}) {
        EXPECT_EQ(spu_read(a), 0) << std::hex << a;
        EXPECT_EQ(psx_read_half(a), 0) << std::hex << a;
    }
    spu_write(0x1F801E00, 0x7777);
    EXPECT_EQ(spu_read(0x1F801E00), 0x2468) << "the volume window is read only";
}

TEST(SpuRegisters, WordAccessesThroughTheBusUseTheLowHalfword)
{
    fresh();
    // 0x1F801C04 is register 2, and the upper half would belong to register 3. The word read back
    // therefore has zeros above 0x1234.
    psx_write_word(0x1F801C04, 0xABCD1234u);
    EXPECT_EQ(read_reg(2), 0x1234);
    EXPECT_EQ(read_reg(3), 0x0000) << "the upper half is not written";
    EXPECT_EQ(psx_read_word(0x1F801C04), 0x00001234u);
}

TEST(SpuRegisters, ControlAndStatus)
{
    fresh();
    // Has each bit set except 6, so the interrupt stays off. The status is then 0x3F from bits 0
    // to 5 plus 0x80 from bit 5, giving 0xBF.
    reg(R_SPUCNT, 0xFFBF);
    EXPECT_EQ(read_reg(R_SPUCNT), 0xFFBF);
    // Bits 0-5 mirrored, bit 6 the interrupt flag, bit 7 = SPUCNT bit 5, nothing in 8-10.
    EXPECT_EQ(read_reg(R_SPUSTAT), 0x00BF);
    // Bit 5 is now clear, so bit 7 of the status goes with it.
    reg(R_SPUCNT, 0x001F);
    EXPECT_EQ(read_reg(R_SPUSTAT), 0x001F);
    reg(R_SPUSTAT, 0xFFFF);
    EXPECT_EQ(read_reg(R_SPUSTAT), 0x001F) << "the status is computed, not stored";
    EXPECT_EQ(spu_ctrl_read(), 0x001F);
}

TEST(SpuRegisters, VolumeRegistersInSweepAndFixedMode)
{
    fresh();
    vreg(2, V_VOL_L, 0x1234);
    EXPECT_EQ(spu_read(0x1F801E08), 0x2468) << "voice 2 left: register x 2";
    EXPECT_EQ(read_reg(2 * 8 + V_VOL_L), 0x1234);
    vreg(2, V_VOL_L, 0x8000 | 0x7F);  // sweep mode, a rate that never steps
    EXPECT_EQ(spu_read(0x1F801E08), 0x2468) << "sweep mode keeps the level";
    EXPECT_EQ(read_reg(2 * 8 + V_VOL_L), 0x2468) << "a sweeping register reads its level";
    vreg(2, V_VOL_L, 0x0100);
    EXPECT_EQ(spu_read(0x1F801E08), 0x0200);
    // 0x4000 x 2 = 0x8000, which is -32768 as a signed 16-bit level.
    vreg(2, V_VOL_R, 0x4000);
    EXPECT_EQ(spu_read(0x1F801E0A), 0x8000) << "0x4000 is a negative factor";

    reg(R_MAIN_VOL_L, 0x0300);
    EXPECT_EQ(read_reg(R_CUR_MAIN_VOL_L), 0x0600);
    // Switching to sweep mode keeps the level 0x0600 set just before, and the debug view halves it
    // back to 0x300.
    reg(R_MAIN_VOL_L, 0x807F);
    EXPECT_EQ(read_reg(R_MAIN_VOL_L), 0x0600) << "the main sweep level";
    EXPECT_EQ(read_reg(R_CUR_MAIN_VOL_L), 0x0600);
    SpuDebugInfo info;
    spu_debug_info(&info);
    EXPECT_EQ(info.main_vol_l, 0x300) << "sweep level / 2";
}

TEST(SpuRegisters, KeyOnLatchesAndClearsEndx)
{
    fresh();
    set_voice(3, 0x1000, 0x1000, 0, 0);
    set_voice(19, 0x1000, 0x1000, 0, 0);
    // Flag value 0x01 marks the end of the sample, so a single frame is enough to set the ENDX
    // bits.
    put_block(0x1000, 0x00, 0x01);
    // Voice 19 is bit 3 of the high register (19 - 16), the same bit that voice 3 has in the low
    // one, so mixing up the halves would show.
    key_on_voices(1u << 3 | 1u << 19);
    frame();
    EXPECT_EQ(read_reg(R_ENDX_LO), 1u << 3);
    EXPECT_EQ(read_reg(R_ENDX_HI), 1u << 3);
    // Writes the low half alone: voice 19 keeps its ENDX bit, and its bit in the key-on latch
    // checked below.
    reg(R_KON_LO, 1u << 3);
    EXPECT_EQ(read_reg(R_KON_LO), 1u << 3) << "KON reads back";
    EXPECT_EQ(read_reg(R_ENDX_LO), 0) << "key-on clears the voice's ENDX bit";
    EXPECT_EQ(read_reg(R_ENDX_HI), 1u << 3);
    SpuGlobalState g;
    spu_get_global_state(&g);
    EXPECT_EQ(g.kon_latch, 1u << 3 | 1u << 19);
    EXPECT_EQ(g.voices_on, 1u << 3 | 1u << 19);
}

TEST(SpuRegisters, TransferAddressAndFifoFeedSoundRam)
{
    fresh();
    reg(R_XFER_ADDR, 0x0200);
    reg(R_XFER_FIFO, 0xBEEF);
    reg(R_XFER_FIFO, 0xCAFE);
    EXPECT_EQ(ram()[0x1000], 0xEF);
    EXPECT_EQ(ram()[0x1001], 0xBE);
    EXPECT_EQ(ram()[0x1002], 0xFE);
    // Two halfwords moved the address on to 0x1004, where RAM is still zero; a restart at 0x1000
    // would return the data just written.
    EXPECT_EQ(spu_dma_read(), 0u) << "DMA continues at the transfer address";
    uint8_t peek[4] = {};
    EXPECT_EQ(spu_ram_peek(0x1000, peek, 4), 4u);
    EXPECT_EQ(peek[3], 0xCA);
    // A peek stops at the end of RAM and returns the shorter count, whereas the FIFO wraps.
    EXPECT_EQ(spu_ram_peek(0x7FFFE, peek, 4), 2u);
    EXPECT_EQ(spu_ram_peek(0x80000, peek, 4), 0u);
    EXPECT_EQ(spu_ram_peek(0, nullptr, 4), 0u);
}

TEST(SpuRegisters, DmaWordAtTheLastHalfwordWrapsInsteadOfBeingLost)
{
    fresh();
    reg(R_XFER_ADDR, 0xFFFF);
    for (int i = 0; i < 3; ++i) {
        // The address register cannot name 0x7FFFE directly, so three halfwords move it there from
        // 0x7FFF8.
        reg(R_XFER_FIFO, 0);
    }
    spu_dma_write(0x22221111u);  // 0x7FFFE and 0x00000
    EXPECT_EQ(ram()[0x7FFFE], 0x11);
    EXPECT_EQ(ram()[0x00000], 0x22);
    reg(R_XFER_ADDR, 0xFFFF);
    for (int i = 0; i < 3; ++i) {
        // Fills 0x7FFF8 to 0x7FFFD again, short of the two halfwords the DMA word went to.
        reg(R_XFER_FIFO, 0);
    }
    EXPECT_EQ(spu_dma_read(), 0x22221111u);
}

TEST(SpuRegisters, Channel4MovesWordsBothWaysAndTestsTheInterrupt)
{
    psx_cycle_count = 0;
    fresh();
    dma_init();
    // Each channel has four bits in this register with the enable bit on top: 4 x 4 + 3 = 19.
    psx_write_word(DMA_DPCR_ADDR, dma_get_dpcr() | 1u << 19);
    uint8_t* main_ram = memory_get_ram_ptr();
    const uint32_t words[4] = {0x03020100u, 0x07060504u, 0x0B0A0908u, 0x0F0E0D0Cu};
    std::memcpy(main_ram + 0x10000, words, sizeof words);
    // 0x201 x 8 = 0x1008, the second half of the 16 bytes, so testing just the start of the
    // transfer would miss it.
    reg(R_IRQ_ADDR, 0x0201);  // the second 8 bytes of the transfer
    reg(R_SPUCNT, 0x8040);
    reg(R_XFER_ADDR, 0x0200);
    // Channel registers are 16 bytes apart, so channel 4 starts at 64: address, then block size
    // and count, then control. Control is written last because its busy bit starts the transfer.
    // The cycle count then moves on so that the device service can finish it.
    auto transfer = [](uint32_t addr, uint32_t count, bool to_device) {
        psx_write_word(DMA_MADR_BASE + 64, addr);
        psx_write_word(DMA_MADR_BASE + 68, count | 1u << 16);
        psx_write_word(DMA_MADR_BASE + 72,
                       DMA_CHCR_BUSY | 1u << DMA_CHCR_SYNC_SHIFT | (to_device ? DMA_CHCR_TO_DEVICE : 0));
        psx_cycle_count += 10000;
        psx_devices_service_to_now();
    };
    transfer(0x10000, 4, true);
    EXPECT_EQ(std::memcmp(ram() + 0x1000, words, sizeof words), 0);
    EXPECT_TRUE(irq9_raised());

    // The upload moved the transfer address on by 16 bytes, so it is set back before reading. The
    // target at 0x20000 differs from the source, so old data cannot pass for a result.
    reg(R_XFER_ADDR, 0x0200);
    transfer(0x20000, 4, false);
    EXPECT_EQ(std::memcmp(main_ram + 0x20000, words, sizeof words), 0);
}

TEST(SpuRegisters, EnablingTheInterruptBringsTheAudioPumpIn)
{
    // Static, because the pump is passed as a lambda without captures, and such a lambda can still
    // use a static local.
    static int pumps = 0;
    psx_set_midframe_audio_pump([] { ++pumps; });
    // One sample lasts 768 cycles, so from cycle 100 the next boundary is 768.
    psx_cycle_count = 100;
    fresh();
    psx_devices_service_to_now();
    EXPECT_GT(psx_next_service_cycle, 768u) << "no sample events while the interrupt is off";
    reg(R_SPUCNT, 0x8040);
    EXPECT_EQ(psx_next_service_cycle, 768u) << "the next sample boundary";
    // Removes the callback so that it does not run in later tests.
    psx_set_midframe_audio_pump(nullptr);
}

TEST(SpuEvents, RingKeepsTheNewestOldestFirstAndWraps)
{
    fresh();
    EXPECT_EQ(spu_event_get(nullptr, 4), 0u);
    std::vector<SpuEvent> out(4);
    EXPECT_EQ(spu_event_get(out.data(), 4), 0u) << "nothing recorded";
    set_voice(5, 0x2000, 0x1234, 0x00FF, 0x1FC0, 0x0111, 0x0222);
    // Three more than the ring holds, so it wraps. Writing the same key-on value again records a
    // new event each time.
    const uint32_t total = SPU_EVENT_RING_ENTRIES + 3;
    for (uint32_t i = 0; i < total; ++i) {
        reg(R_KON_LO, 1u << 5);
    }
    EXPECT_EQ(spu_event_total(), total);
    ASSERT_EQ(spu_event_get(out.data(), 4), 4u);
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(out[k].seq, total - 4 + k);
    }
    EXPECT_EQ(out[3].kind, SPU_EVENT_KEY_ON);
    EXPECT_EQ(out[3].voice, 5);
    EXPECT_EQ(out[3].value, 0x2000);
    EXPECT_EQ(out[3].pitch, 0x1234);
    // The high ADSR word sits in the upper half: 0x1FC0 << 16 | 0x00FF.
    EXPECT_EQ(out[3].adsr, 0x1FC000FFu);
    EXPECT_EQ(out[3].vol_l, 0x0111);
    EXPECT_EQ(out[3].vol_r, 0x0222);
    spu_event_reset();
    EXPECT_EQ(spu_event_total(), 0u);
    EXPECT_EQ(spu_event_get(out.data(), 4), 0u);
    // After the reset the numbering starts again at 0.
    reg(R_KOFF_LO, 1u << 5);
    ASSERT_EQ(spu_event_get(out.data(), 4), 1u);
    EXPECT_EQ(out[0].seq, 0u);
    EXPECT_EQ(out[0].kind, SPU_EVENT_KEY_OFF);
}

TEST(SpuRegisters, DebugViewsIgnoreNullAndUnknownVoices)
{
    fresh();
    spu_debug_info(nullptr);
    spu_get_global_state(nullptr);
    spu_get_voice_state(0, nullptr);
    SpuVoiceState v;
    // Filled with 0xAA first, so the zeros below show that an unknown voice gets a cleared result,
    // not an untouched one. Voices run from 0 to 23, so 24 is the first unknown one.
    std::memset(&v, 0xAA, sizeof v);
    spu_get_voice_state(24, &v);
    EXPECT_EQ(v.on, 0);
    EXPECT_EQ(v.cur_addr, 0u);
}

}  // namespace
