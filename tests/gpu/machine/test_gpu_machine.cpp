// The GPU attached to the machine: CPU stores and loads on its ports, DMA channel 2 in block and
// linked-list mode, and VRAM in the boot-state image.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws_ui.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/timers.h"
#include "runtime/recompiled/boot_state.h"
#include "runtime/recompiled/boot_state_sections.h"

using gpu_impl::g_gpu;

namespace {

constexpr uint32_t GP0_PORT = 0x1F801810;
constexpr uint32_t GP1_PORT = 0x1F801814;
constexpr uint32_t GPU_MADR = DMA_MADR_BASE + 16 * DMA_CH_GPU;
constexpr uint32_t BLOCK_TO_GPU = 0x01000201;
constexpr uint32_t LIST_TO_GPU = 0x01000401;
constexpr uint32_t BLOCK_FROM_GPU = 0x01000200;

uint32_t xy(int x, int y) { return uint32_t(y) << 16 | uint32_t(x); }
uint16_t pixel(int x, int y) { return gpu_get_vram()[y * GPU_VRAM_WIDTH + x]; }

void ram_put(uint32_t addr, const std::vector<uint32_t>& words)
{
    std::memcpy(memory_get_ram_ptr() + (addr & 0x1FFFFF), words.data(), words.size() * 4);
}

uint32_t ram_get(uint32_t addr)
{
    uint32_t w;
    std::memcpy(&w, memory_get_ram_ptr() + (addr & 0x1FFFFF), 4);
    return w;
}

void start_gpu_dma(uint32_t madr, uint32_t bcr, uint32_t chcr)
{
    dma_write(DMA_DPCR_ADDR, dma_read(DMA_DPCR_ADDR) | 8u << (4 * DMA_CH_GPU));
    dma_write(GPU_MADR, madr);
    dma_write(GPU_MADR + 4, bcr);
    dma_write(GPU_MADR + 8, chcr);
}

void run_dma_until_idle()
{
    for (int guard = 0; guard < 100000 && (dma_read(GPU_MADR + 8) & DMA_CHCR_BUSY); ++guard) {
        const uint32_t d = dma_cycles_to_internal_event();
        if (d == 0xFFFFFFFFu) {
            break;
        }
        dma_advance(d == 0 ? 1 : d);
    }
}

class GpuMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        psx_cycles_reset_for_boot();
        psx_cpu_state_init(&ctx);
        dma_init();
        timers_init();
        interrupts_init();
        psx_icache_reset();
        gr_set_backend(GR_SOFTWARE);
        gpu_ws_reset_for_tests();
        gpu_init();
    }
    void TearDown() override { gpu_ws_reset_for_tests(); }
    CPUState ctx{};
};

TEST_F(GpuMachine, CpuStoresAndLoadsReachTheGpuPorts)
{
    for (uint32_t w : {0xA0000000u, xy(4, 2), xy(2, 1), 0xBBBBAAAAu}) {
        psx_write_word(GP0_PORT, w);
    }
    EXPECT_EQ(pixel(4, 2), 0xAAAA);
    EXPECT_EQ(pixel(5, 2), 0xBBBB);
    EXPECT_EQ(g_gpu.gp0_next_source_addr, GP0_PORT);

    for (uint32_t w : {0xC0000000u, xy(4, 2), xy(2, 1)}) {
        psx_write_word(GP0_PORT, w);
    }
    EXPECT_EQ(psx_read_word(GP0_PORT), 0xBBBBAAAAu);
}

TEST_F(GpuMachine, BlockDmaFeedsTheAssemblerWithRamAddresses)
{
    ram_put(0x2000, {0xA0000000, xy(0, 7), xy(4, 1), 0x00020001, 0x00040003, 0x20000000, 0, 0, 0});
    start_gpu_dma(0x80002000, 9u << 16 | 1u, BLOCK_TO_GPU);  // 9 blocks of one word
    run_dma_until_idle();
    EXPECT_EQ(pixel(0, 7), 1);
    EXPECT_EQ(pixel(3, 7), 4);
    // The triangle's command word was the sixth word of the block.
    EXPECT_EQ(g_gpu.gp0_cmd_source_addr, 0x2014u);
    EXPECT_EQ(g_gpu.gp0_state, gpu_impl::GP0_IDLE);
}

TEST_F(GpuMachine, LinkedListDmaFeedsTheAssemblerWithRamAddresses)
{
    // Three nodes: an upload header, its pixels and a triangle command, walked 0x3000 -> 0x3100
    // -> 0x3200.
    ram_put(0x3000, {3u << 24 | 0x3100, 0xA0000000, xy(10, 20), xy(2, 2)});
    ram_put(0x3100, {2u << 24 | 0x3200, 0x00220011, 0x00440033});
    ram_put(0x3200, {4u << 24 | 0xFFFFFF, 0x20000000, 0, 0, 0});
    start_gpu_dma(0x80003000, 0, LIST_TO_GPU);
    run_dma_until_idle();
    EXPECT_EQ(pixel(10, 20), 0x11);
    EXPECT_EQ(pixel(11, 21), 0x44);
    EXPECT_EQ(g_gpu.gp0_cmd_source_addr, 0x3204u);
    EXPECT_EQ(g_gpu.gp0_words_collected, 4u);
}

TEST_F(GpuMachine, ALinkedListIsReadAheadForTheUiAndReportsItsDepthSlots)
{
    gpu_write_gp1(0x08000001);  // 320 wide
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, 1);
    gpu_ws_set_auto_ui_squash(1);
    // An empty slot, then a slot holding an 8 x 8 sprite in the right third.
    ram_put(0x5000, {0x00005100});
    ram_put(0x5100, {3u << 24 | 0xFFFFFF, 0x74000000, xy(280, 100), 0});
    start_gpu_dma(0x80005000, 0, LIST_TO_GPU);
    EXPECT_EQ(gpu_ws_ui_prepass_count(), 1) << "read before the first word moves";
    int anchor = 0;
    EXPECT_EQ(gpu_ws_ui_entry_anchor(0x5104, &anchor), 1);
    EXPECT_EQ(anchor, 320);
    EXPECT_EQ(gpu_ws_ot_rank(), 0xFFFF);
    dma_advance(dma_cycles_to_internal_event());  // the first header: an empty slot
    EXPECT_EQ(gpu_ws_ot_rank(), 0);
    run_dma_until_idle();
    EXPECT_EQ(gpu_ws_ot_rank(), 0xFFFF) << "the list ended";
    EXPECT_EQ(gpu_ws_auto_ui_transform_count(), 1u);
}

TEST_F(GpuMachine, BlockDmaFromGpuReadsVram)
{
    gpu_get_vram()[5 * 1024 + 1] = 0x1234;
    gpu_get_vram()[5 * 1024 + 2] = 0x5678;
    for (uint32_t w : {0xC0000000u, xy(1, 5), xy(2, 1)}) {
        psx_write_word(GP0_PORT, w);
    }
    start_gpu_dma(0x80004000, 1u << 16 | 1u, BLOCK_FROM_GPU);
    run_dma_until_idle();
    EXPECT_EQ(ram_get(0x4000), 0x56781234u);
}

TEST_F(GpuMachine, VramRoundTripsThroughTheBootStateImage)
{
    for (int i = 0; i < GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT; i += 97) {
        gpu_get_vram()[i] = static_cast<uint16_t>(i * 31 + 7);
    }
    const std::vector<uint16_t> saved(gpu_get_vram(), gpu_get_vram() + GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT);
    void* data = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(boot_state_save_buffer(&ctx, 0x1234ABCDu, 0x80010000u, &data, &size), 1);

    std::memset(gpu_get_vram(), 0xEE, GPU_VRAM_BYTES);
    ASSERT_EQ(boot_state_load_buffer(data, size, 0x1234ABCDu, 0x80010000u, &ctx), 1);
    std::free(data);
    EXPECT_TRUE(std::memcmp(saved.data(), gpu_get_vram(), GPU_VRAM_BYTES) == 0);
}

TEST_F(GpuMachine, Gp1StoresAndStatusLoads)
{
    psx_write_word(GP1_PORT, 0x03000000);  // display on
    psx_write_word(GP1_PORT, 0x08000001);  // 320 wide
    EXPECT_EQ(psx_read_word(GP1_PORT), 0x14020000u);
    psx_write_word(GP1_PORT, 0x10000007);
    EXPECT_EQ(psx_read_word(GP0_PORT), 2u);
}

// The GPU's registers travel in the image as their own section: a load restores them, and a GPU
// section that no live GPU could hold fails the whole load with nothing changed.
TEST_F(GpuMachine, RegistersTravelInTheBootStateImage)
{
    for (uint32_t w : {0x03000000u, 0x08000001u, 0x05000000u | 320u}) {
        psx_write_word(GP1_PORT, w);
    }
    for (uint32_t w : {0xA0000000u, xy(4, 2), xy(2, 2)}) {
        psx_write_word(GP0_PORT, w);  // an upload left open
    }
    std::vector<uint8_t> saved(gpu_snapshot_bytes());
    ASSERT_EQ(gpu_snapshot_write(saved.data()), 1);
    void* data = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(boot_state_save_buffer_raw(&ctx, 0x1234ABCDu, 0x80010000u, &data, &size), 1);
    auto* bytes = static_cast<uint8_t*>(data);

    // Find the GPU section: 16-byte headers of id, encoding and length follow the image header.
    uint8_t* gpu_section = nullptr;
    for (uint64_t at = BOOT_STATE_HEADER_BYTES; at + BOOT_STATE_SECTION_HEADER_BYTES <= size;) {
        const uint64_t len = bs_get_u64(bytes + at + 8);
        if (bs_get_u32(bytes + at) == BOOT_STATE_GPU) {
            ASSERT_EQ(len, 288u);
            gpu_section = bytes + at + BOOT_STATE_SECTION_HEADER_BYTES;
            break;
        }
        at += BOOT_STATE_SECTION_HEADER_BYTES + len;
    }
    ASSERT_NE(gpu_section, nullptr);
    EXPECT_TRUE(std::memcmp(gpu_section, saved.data(), saved.size()) == 0);

    gpu_write_gp1(0);
    psx_write_word(GP0_PORT, 0xA0000000u);  // another command under way
    ASSERT_EQ(boot_state_load_buffer(data, size, 0x1234ABCDu, 0x80010000u, &ctx), 1);
    psx_write_word(GP0_PORT, 0x22221111);
    psx_write_word(GP0_PORT, 0x44443333);  // the upload continues where it was saved
    EXPECT_EQ(pixel(4, 2), 0x1111);
    EXPECT_EQ(pixel(5, 3), 0x4444);
    EXPECT_EQ(gpu_read_gpustat() >> 17 & 3, 1u);

    std::vector<uint8_t> before(gpu_snapshot_bytes());
    gpu_snapshot_write(before.data());
    const uint16_t vram_before = pixel(4, 2);
    bs_put_u32(gpu_section + 212, 40);  // 40 words for a 16-word command buffer
    // Sealed again, as a faulty writer would have left it, so that the GPU is the one to refuse it.
    bs_put_u32(bytes + size - 4, static_cast<uint32_t>(crc32_z(0, bytes, size - BOOT_STATE_TRAILER_BYTES)));
    testing::internal::CaptureStderr();
    EXPECT_EQ(boot_state_load_buffer(data, size, 0x1234ABCDu, 0x80010000u, &ctx), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "boot_state: reject — section 7 (GPU) refused by its device\n");
    std::free(data);
    std::vector<uint8_t> after(gpu_snapshot_bytes());
    gpu_snapshot_write(after.data());
    EXPECT_EQ(after, before);
    EXPECT_EQ(pixel(4, 2), vram_before);
}

}  // namespace
