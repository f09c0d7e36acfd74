// The recompiler's library mode: the manifest it writes for a window is one the runtime's parser
// accepts, with the checksum of exactly the bytes its ranges name, and a function's scattered code
// becomes at most 16 ranges without taking in words the runtime's validation refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cdrom/crc32.h"
#include "overlay/overlay_cache_format.h"
#include "tests/support/mips_words.h"
#include "tools/recompiler/library.h"

namespace {

constexpr uint32_t kWindowBase = 0x80020000u;

std::vector<uint8_t> window_bytes(const std::vector<uint32_t>& words)
{
    std::vector<uint8_t> bytes;
    for (uint32_t w : words) {
        for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(w >> (8 * k)));
    }
    return bytes;
}

}  // namespace

TEST(LibraryMode, TheManifestIsOneTheRuntimeAccepts)
{
    using namespace mw;
    // main calls helper; helper loops and returns; a word of data and a BREAK lie between.
    const std::vector<uint32_t> words = {
        addiu(sp, sp, -8), sw(ra, 0, sp), jal(kWindowBase + 0x20), nop,  // 0x00
        lw(ra, 0, sp), jr(ra), addiu(sp, sp, 8), 0x50000000u,            // 0x10: a branch-likely word as data
        addiu(v0, zero, 3), addiu(v0, v0, -1), bne(v0, zero, -2), nop,   // 0x20 helper
        jr(ra), nop, 7u << 16 | 0x0D, nop,                               // 0x30
    };
    OverlayWindow w;
    w.load_addr = kWindowBase & 0x1FFFFFFFu;  // any segment
    w.bytes = window_bytes(words);
    w.entries = {kWindowBase, 0x12345678u};
    const OverlayLibrarySource lib = translate_overlay_window(w);
    ASSERT_EQ(lib.functions.size(), 2u) << "main, and helper found through the call";
    EXPECT_NE(std::find(lib.warnings.begin(), lib.warnings.end(), "entry 0x12345678u lies outside the window; ignored"),
              lib.warnings.end());

    int count = 0;
    uint64_t pair = 0;
    int has_pair = 0, provenance = 0;
    const OverlayManifestRecords records = parse_manifest_text(lib.manifest, &count, &pair, &has_pair, &provenance);
    ASSERT_NE(records, nullptr) << lib.manifest;
    ASSERT_EQ(count, 2);
    EXPECT_EQ(has_pair, 0);
    EXPECT_EQ(provenance, 1) << "hosted";
    for (int i = 0; i < count; ++i) {
        const OverlayManifestEntry& r = records[i];
        EXPECT_EQ(man_structurally_valid(&r), 1) << lib.manifest;
        uint32_t crc = 0xFFFFFFFFu;
        for (int k = 0; k < r.range_count; ++k) {
            crc = crc32_update(crc, w.bytes.data() + (r.range_start[k] - kWindowBase), r.range_length[k]);
        }
        EXPECT_EQ(~crc, r.checksum) << "the CRC of the bytes its ranges name, in order";
    }
    EXPECT_EQ(records[0].entry, kWindowBase);
    EXPECT_EQ(records[0].range_count, 1);
    EXPECT_EQ(records[0].range_length[0], 0x1Cu) << "main's code, not the data word after it";
    EXPECT_EQ(records[1].entry, kWindowBase + 0x20);
    EXPECT_EQ(records[1].range_length[0], 0x18u) << "helper up to its return's delay slot, not the BREAK";
    EXPECT_NE(lib.source.find("void func_80020000(CPUState* ctx)"), std::string::npos);
    EXPECT_NE(lib.source.find("void func_80020020(CPUState* ctx)"), std::string::npos);
    EXPECT_NE(lib.source.find("uint32_t overlay_abi(void)"), std::string::npos);
    // main's call of helper, a function of the same library, nests and comes back to main's
    // return point natively.
    EXPECT_NE(lib.source.find("if (kv_call(ctx, 0x80020020u, 0x80020010u)) {\n            goto L_80020010;"),
              std::string::npos)
        << lib.source;
}

TEST(LibraryMode, ScatteredCodeBecomesAtMostSixteenRanges)
{
    // 20 runs of two words, each followed by a one-word gap; the gaps after runs 0..3 are wider.
    std::vector<uint32_t> words;
    std::vector<uint32_t> code;
    for (uint32_t run = 0; run < 20; ++run) {
        for (int k = 0; k < 2; ++k) {
            code.push_back(kWindowBase + uint32_t(words.size()) * 4);
            words.push_back(mw::addiu(mw::v0, mw::v0, 1));
        }
        for (uint32_t gap = 0; gap < (run < 4 ? 3u : 1u); ++gap) words.push_back(mw::nop);
    }
    const std::vector<uint8_t> bytes = window_bytes(words);
    const auto ranges = overlay_function_ranges(code, bytes, kWindowBase, OVERLAY_LIBRARY_MAX_RANGES);
    ASSERT_EQ(ranges.size(), 16u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ranges[i].second, 8u) << "the wide gaps stay open";
    }

    // A gap holding a word the runtime refuses is never filled; nothing fits then.
    std::vector<uint32_t> refused = words;
    for (uint32_t& w : refused) {
        if (w == mw::nop) w = 0x50000000u;  // branch-likely
    }
    EXPECT_TRUE(overlay_function_ranges(code, window_bytes(refused), kWindowBase, OVERLAY_LIBRARY_MAX_RANGES).empty());

    // Branches in the gaps: a one-word gap keeps its branch's delay slot (the next run's first
    // word), a wider one would put a branch in a delay slot and stays open.
    std::vector<uint32_t> branchy = words;
    for (uint32_t& w : branchy) {
        if (w == mw::nop) w = mw::beq(mw::zero, mw::zero, 0);
    }
    const auto kept = overlay_function_ranges(code, window_bytes(branchy), kWindowBase, OVERLAY_LIBRARY_MAX_RANGES);
    ASSERT_EQ(kept.size(), 16u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(kept[i].second, 8u);
    }
}
