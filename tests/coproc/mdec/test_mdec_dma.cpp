// The decoder behind the DMA controller: channel 0 feeds it, channel 1 drains it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "coproc/mdec.h"
#include "runtime/core/dma.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "tests/coproc/mdec/mdec_test_util.h"

using namespace mdec_test;

namespace {

// Runs the decoder through DMA registers and RAM, then through the block calls
// mdec_dma_write_words and mdec_dma_read_words. Both tests check the same rule: input halts while
// decoded output is pending and goes on once it is drained. Transfers progress only when run()
// moves the clock and services the devices.
constexpr uint32_t IN_ADDR = 0x10000;
constexpr uint32_t OUT_ADDR = 0x20000;

void run(uint64_t cycles)
{
    psx_cycle_count += cycles;
    psx_devices_service_to_now();
}

void put_words(uint32_t addr, const std::vector<uint32_t>& words)
{
    std::memcpy(memory_get_ram_ptr() + addr, words.data(), 4 * words.size());
}

// Each channel has 16 bytes of registers: address at offset 0, block control at 4, channel control
// at 8.
uint32_t channel_reg(int ch, uint32_t offset) { return DMA_MADR_BASE + 16 * static_cast<uint32_t>(ch) + offset; }

// The control register is written last because its busy bit starts the transfer, which needs the
// address and size in place. The size is one block of the given number of words, so words must
// stay below 0x10000.
void start_block_transfer(int ch, uint32_t addr, uint32_t words, bool to_device)
{
    psx_write_word(channel_reg(ch, 0), addr);
    psx_write_word(channel_reg(ch, 4), words | 1u << 16);
    psx_write_word(channel_reg(ch, 8), DMA_CHCR_BUSY | 1u << DMA_CHCR_SYNC_SHIFT | (to_device ? DMA_CHCR_TO_DEVICE : 0));
}

bool channel_busy(int ch) { return psx_read_word(channel_reg(ch, 8)) & DMA_CHCR_BUSY; }

TEST(MdecDma, InputWaitsAfterADecodeUntilItsOutputIsDrained)
{
    psx_cycles_reset_for_boot();  // earlier tests moved the clock without its devices
    mdec_init();
    dma_init();
    // Bits 3 and 7 enable channels 0 and 1; the other bits keep their values.
    psx_write_word(DMA_DPCR_ADDR, dma_get_dpcr() | 1u << 3 | 1u << 7);
    send_scale(kStandardScale);
    send_quant(1, 1);

    // Two greyscale decodes back to back: two flat blocks of 8, then one of 16.
    std::vector<uint32_t> in = {decode_command(DEPTH_8, 2)};
    for (uint32_t w : words_of({64, FILL, 64, FILL})) {
        in.push_back(w);
    }
    in.push_back(decode_command(DEPTH_8, 1));
    in.push_back(words_of({128, FILL})[0]);
    // Five words in all: a command with two parameters, then a command with one.
    put_words(IN_ADDR, in);
    start_block_transfer(0, IN_ADDR, static_cast<uint32_t>(in.size()), true);
    run(2000);
    EXPECT_TRUE(channel_busy(0)) << "input stops after the command that made output";
    EXPECT_EQ(mdec_get_decode_count(), 1u);
    EXPECT_TRUE(mdec_dma_read_ready());
    EXPECT_FALSE(mdec_dma_write_ready());

    // 32 words are 128 bytes, exactly the two pending 64-byte blocks.
    start_block_transfer(1, OUT_ADDR, 32, false);
    run(2000);
    EXPECT_FALSE(channel_busy(1));
    const uint8_t* ram = memory_get_ram_ptr();
    EXPECT_EQ(std::vector<uint8_t>(ram + OUT_ADDR, ram + OUT_ADDR + 128), std::vector<uint8_t>(128, 128 + 8));

    // Drained: the rest of the input goes in and the second decode runs.
    run(2000);
    // Channel 0 was not restarted; draining the output was enough for it to finish.
    EXPECT_FALSE(channel_busy(0));
    EXPECT_EQ(mdec_get_decode_count(), 2u);
    EXPECT_EQ(read_output(), std::vector<uint8_t>(64, 128 + 16));
    EXPECT_EQ(debug_state().dma_in_words, in.size()) << "the end bracket counts what channel 0 delivered";
}

TEST(MdecDma, BlockIntakeStopsAtPendingOutput)
{
    mdec_init();
    std::vector<uint32_t> words = {decode_command(DEPTH_8, 1), 0xFE000000u, decode_command(DEPTH_8, 1), 0xFE000000u};
    // The command and its single parameter are taken, then the new output stops the intake.
    EXPECT_EQ(mdec_dma_write_words(words.data(), 4), 2u);
    EXPECT_EQ(mdec_dma_write_words(words.data() + 2, 2), 0u);
    EXPECT_EQ(read_output().size(), 64u);
    EXPECT_TRUE(mdec_dma_write_ready());
    EXPECT_EQ(mdec_dma_write_words(words.data() + 2, 2), 2u);
    EXPECT_EQ(mdec_get_decode_count(), 2u);
    // Tables make no output, so a block goes on past them.
    mdec_init();
    std::vector<uint32_t> tables = {3u << 29};
    // The scale command stays at index 0 and 32 parameter words follow it.
    tables.resize(33, 0x00080008u);
    tables.push_back(decode_command(DEPTH_8, 1));
    tables.push_back(0xFE000000u);
    EXPECT_EQ(mdec_dma_write_words(tables.data(), static_cast<uint32_t>(tables.size())), tables.size());
    uint32_t out[20] = {};
    // One block is 64 bytes, so a request for 20 words returns 16.
    EXPECT_EQ(mdec_dma_read_words(out, 20), 16u);
}

}  // namespace
