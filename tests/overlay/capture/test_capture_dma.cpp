// When capture starts, what a CD-ROM transfer over executed code preserves and clears, and the
// table of transfers.
#include <gtest/gtest.h>

#include "cdrom/crc32.h"
#include "tests/overlay/capture/capture_fixture.h"

using namespace capture_test;

namespace {

using CaptureDma = CaptureTest;

// Pulls the address of each row out of the capture text. It matches the key with its space after
// the colon and takes the 10 characters that follow, the length of "0x80004000".
std::vector<std::string> load_addrs(const std::string& json)
{
    std::vector<std::string> out;
    const std::string key = "\"load_addr\": \"";
    for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
        out.push_back(json.substr(at + key.size(), 10));
    }
    return out;
}

}  // namespace

TEST_F(CaptureDma, NothingBeforeTheGameStartsOrWhileDisabled)
{
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CPUState ctx{};
    fntrace_mark_game_started(&ctx);
    overlay_capture_on_dma(0x30000, 8, bytes);
    EXPECT_EQ(overlay_capture_active(), 0) << "disabled";

    // The game was marked started above, so the range is set again to get the opposite case:
    // capture enabled, but the game not yet started. Neither DMA call may then record, queue or
    // clear anything.
    fntrace_set_game_range(0);
    overlay_capture_set_enabled(1);
    executed(0x30000);
    overlay_capture_on_dma(0x30000, 8, bytes);
    overlay_capture_before_dma(0x30000, 8);
    EXPECT_EQ(overlay_capture_active(), 0);
    EXPECT_EQ(overlay_capture_count(), 0u);
    EXPECT_EQ(overlay_capture_preserve_stats().queued, 0u);
    EXPECT_TRUE(bit(g_dirty_ram_exec_pc_bitmap, 0x30000)) << "evidence untouched while inactive";

    fntrace_mark_game_started(&ctx);
    // Capture turns active inside this call, and the count must go from 0 to 1: the transfer that
    // switches capture on is itself recorded.
    overlay_capture_on_dma(0x30000, 8, bytes);
    EXPECT_EQ(overlay_capture_active(), 1);
    EXPECT_EQ(overlay_capture_count(), 1u) << "the activating transfer is recorded";
}

TEST_F(CaptureDma, TransferOverUnexecutedPagesQueuesNothing)
{
    ASSERT_EQ(overlay_capture_set_path(capture_path.c_str()), 1);
    activate();
    executed(0x5000, true);
    // The last word of page 7, directly below the transfer at 0x8000. Code on a page next to the
    // transfer is not enough to queue a snapshot.
    executed(0x7FFC);
    overlay_capture_before_dma(0x8000, 0x2000);
    // The stop lets the writer finish what it holds, so the counters and the folder can be checked
    // without a race.
    preserve_writer_stop();
    EXPECT_EQ(overlay_capture_preserve_stats().queued, 0u);
    EXPECT_TRUE(bit(g_dirty_ram_exec_pc_bitmap, 0x5000));
    EXPECT_TRUE(bit(g_dirty_ram_dispatch_pc_bitmap, 0x5000));
    EXPECT_TRUE(bit(g_dirty_ram_exec_pc_bitmap, 0x7FFC));
    // A page is 4 KiB and each bitmap word covers 32 pages: 0x5000 >> 12 is bit 5 and 0x7FFC >> 12
    // is bit 7 of word 0.
    EXPECT_EQ(g_dirty_ram_exec_page_bitmap[0], (1u << 5) | (1u << 7));
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// The snapshot holds all of RAM, but only windows of the transfer's pages and one page each side
// are written; the transfer's own pages start over with no evidence.
TEST_F(CaptureDma, PreserveWritesTheOutgoingPagesAndClearsThem)
{
    ASSERT_EQ(overlay_capture_set_path(capture_path.c_str()), 1);
    activate();
    for (uint32_t a : {0x3000u, 0x4000u, 0x5000u, 0x6004u, 0x7000u, 0x9000u}) {
        executed(a, a == 0x5000);
    }
    // Bytes 0x5800 to 0x67FF lie on pages 5 and 6, so with one page each side the windows may
    // cover pages 4 to 7. Pages 3 and 9 are executed too but must stay out of the file.
    overlay_capture_before_dma(0x5800, 0x1000);
    preserve_writer_stop();

    const CapturePreserveStats stats = overlay_capture_preserve_stats();
    EXPECT_EQ(stats.queued, 1u);
    EXPECT_EQ(stats.written, 1u);
    const std::string latest = test_support::read_file(capture_path);
    EXPECT_EQ(load_addrs(latest), std::vector<std::string>{"0x80004000"});
    // 4 pages of 4096 bytes plus 4 bytes make 16388.
    EXPECT_NE(latest.find("\"size\": 16388,"), std::string::npos) << "pages 4 to 7 and one word";
    EXPECT_NE(latest.find("\"dispatch_entry_pcs\": [\"0x80005000\"]"), std::string::npos);

    // Evidence is cleared by whole page: 0x5000 lies below the transfer's first byte, 0x5800, yet
    // goes because page 5 is touched.
    for (uint32_t a : {0x5000u, 0x6004u}) {
        EXPECT_FALSE(bit(g_dirty_ram_exec_pc_bitmap, a)) << std::hex << a;
    }
    EXPECT_FALSE(bit(g_dirty_ram_dispatch_pc_bitmap, 0x5000));
    // Pages 4 and 7 are written as neighbours but not overwritten by the transfer, so their
    // evidence must survive.
    for (uint32_t a : {0x3000u, 0x4000u, 0x7000u, 0x9000u}) {
        EXPECT_TRUE(bit(g_dirty_ram_exec_pc_bitmap, a)) << std::hex << a;
    }
    EXPECT_EQ(g_dirty_ram_exec_page_bitmap[0], (1u << 3) | (1u << 4) | (1u << 7) | (1u << 9));
    EXPECT_EQ(names_in(dir / "overlay_captures.json.d").size(), 1u);
}

TEST_F(CaptureDma, TransferPastTheEndOfRamReachesTheLastPage)
{
    struct Case {
        uint32_t dest;
        uint32_t len;
    };
    // The first transfer would end at 0x200800, past the last word at 0x1FFFFC. In the second, the
    // 32-bit sum of destination and length wraps to 0x1FD004, below its own start, so an end
    // computed that way would miss the last page.
    for (const Case c : {Case{0x1FF800, 0x1000}, Case{0x1FE004, 0xFFFFF000}}) {
        SCOPED_TRACE(c.dest);
        // Both cases share one fixture, so counters and bitmaps are emptied here; otherwise the
        // second case would see the first one's written snapshot.
        overlay_capture_reset_for_test();
        clear_machine();
        ASSERT_EQ(overlay_capture_set_path(capture_path.c_str()), 1);
        activate();
        executed(0x1FD000);
        executed(0x1FFFFC, true);
        overlay_capture_before_dma(c.dest, c.len);
        preserve_writer_stop();
        EXPECT_EQ(overlay_capture_preserve_stats().written, 1u);
        EXPECT_FALSE(bit(g_dirty_ram_exec_pc_bitmap, 0x1FFFFC));
        EXPECT_FALSE(bit(g_dirty_ram_dispatch_pc_bitmap, 0x1FFFFC));
        // Page 509 is word 15, bit 29 (15 * 32 + 29). Page 511, bit 31 of the same word, was
        // cleared.
        EXPECT_EQ(g_dirty_ram_exec_page_bitmap[15], 1u << 29) << "only page 509 keeps its bit";
        EXPECT_TRUE(bit(g_dirty_ram_exec_pc_bitmap, 0x1FD000));
        EXPECT_NE(test_support::read_file(capture_path).find("\"seeds\": [\"0x801FFFFC\"]"), std::string::npos);
    }
}

TEST_F(CaptureDma, TableKeepsKnownDestinationsCurrentWhenFull)
{
    activate();
    std::vector<uint8_t> block(16);
    // This makes one transfer fewer than the table holds; the count reaches the maximum because
    // activate() already accounts for one row.
    for (uint32_t i = 1; i < CAPTURE_DMA_BLOCKS_MAX; ++i) {
        block[0] = uint8_t(i);
        overlay_capture_on_dma(i * 16, 16, block.data());
    }
    ASSERT_EQ(overlay_capture_count(), CAPTURE_DMA_BLOCKS_MAX);

    const std::vector<uint8_t> fresh(16, 0xEE);
    overlay_capture_on_dma(0x100000, 16, fresh.data());
    EXPECT_EQ(overlay_capture_count(), CAPTURE_DMA_BLOCKS_MAX);
    // Bytes that no row covers count as zero, so the checksum of 16 zero bytes shows that the
    // transfer left no row.
    EXPECT_EQ(overlay_capture_get_region_crc(0x100000, 16), crc32_compute(std::vector<uint8_t>(16).data(), 16))
        << "a new destination is not recorded";

    // Address 32 is the row written for i = 2. A full table still takes new bytes for a
    // destination it already has.
    overlay_capture_on_dma(32, 16, fresh.data());
    EXPECT_EQ(overlay_capture_get_region_crc(32, 16), crc32_compute(fresh.data(), 16)) << "a known one is refreshed";

    // Rows are placed at their offset and clipped at the region's end.
    std::vector<uint8_t> expected(24);
    // The region runs from 16 to 39. The row at 32 starts at offset 16, and only 8 of its 16 bytes
    // fit.
    std::copy(fresh.begin(), fresh.begin() + 8, expected.begin() + 16);
    // The row at 16 was written with i = 1, so it holds a 1 followed by zeros.
    expected[0] = 1;
    EXPECT_EQ(overlay_capture_get_region_crc(16, 24), crc32_compute(expected.data(), expected.size()));
}
