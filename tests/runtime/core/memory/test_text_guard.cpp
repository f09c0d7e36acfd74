#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core/kernel_bless.h"
#include "runtime/core/memory.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/psx_bios_registry.h"
#include "tests/runtime/core/memory/fakes.h"

namespace {

class TextGuard : public FreshBus {};

// The game's text: 0x3000 bytes at 0x10000..0x12FFF, copied into RAM as the BIOS would.
constexpr uint32_t TEXT_LO = 0x10000;
constexpr uint32_t TEXT_LEN = 0x3000;

struct TextImage {
    std::vector<uint8_t> bytes;

    TextImage() : bytes(TEXT_LEN)
    {
        fake_boot_bus();
        for (uint32_t i = 0; i < TEXT_LEN; ++i) {
            bytes[i] = uint8_t(i * 7 + 3);
        }
        std::memcpy(memory_get_ram_ptr() + TEXT_LO, bytes.data(), TEXT_LEN);
        dirty_ram_register_text_image(TEXT_LO, bytes.data(), TEXT_LEN);
    }
};

uint64_t mismatches()
{
    uint64_t n = 0;
    dirty_ram_text_exact_mismatch_stats(&n, nullptr);
    return n;
}

bool page_modified(uint32_t addr)
{
    const uint32_t page = addr >> 12;
    return (dirty_ram_text_modified_bitmap_word(page / 32) >> (page % 32)) & 1;
}

TEST_F(TextGuard, WithoutAnImageRangesAreRefusedAndAddressesFollowThePageRule)
{
    fake_boot_bus();
    const uint32_t range[2] = {0x80010000, 4};
    const uint64_t blocked = dirty_ram_text_native_blocked();
    EXPECT_FALSE(dirty_ram_text_image_registered());
    EXPECT_FALSE(dirty_ram_text_native_ok_ranges(range, 1));
    EXPECT_EQ(dirty_ram_text_native_blocked(), blocked + 1);

    const struct {
        uint32_t addr;
        bool ok;
    } cases[] = {
        {0x00500, true},      // kernel area, clean
        {0x0C000, true},
        {0x10000, true},      // at the text's low bound
        {0x97FFF, true},      // just below the floor
        {0x98000, false},     // at the floor
        {0x1FFFFF, false},
        {0x200000, true},     // not RAM: the guard has no say
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dirty_ram_text_native_ok(c.addr), c.ok) << std::hex << c.addr;
    }
    g_text_image_lo = 0x20000;
    EXPECT_FALSE(dirty_ram_text_native_ok(0x10000));  // between 0x10000 and the text's start
    EXPECT_TRUE(dirty_ram_text_native_ok(0x0FFFF));
    psx_write_byte(0x80000500, 1);  // the kernel page turns dirty
    EXPECT_FALSE(dirty_ram_text_native_ok(0x00500));
}

TEST_F(TextGuard, RangeChecks)
{
    TextImage image;
    uint8_t* ram = memory_get_ram_ptr();
    ram[0x12800] ^= 0xFF;                  // RAM differs on page 0x12 ...
    psx_write_byte(0x80012000, ram[0x12000] ^ 1);  // ... and page 0x12 is known to be modified
    psx_write_byte(0x80012000, image.bytes[0x2000]);  // put back: the page stays modified
    ram[0x11F00] ^= 0xFF;                  // RAM differs on page 0x11, which nobody wrote to
    ram[0x12F80] ^= 0xFF;                  // and near the image end

    struct Case {
        const char* what;
        std::vector<uint32_t> ranges;
        bool ok;
        uint64_t compares_failed;
    };
    const Case cases[] = {
        {"clean pages pass without comparing, even with stale RAM", {0x80011000, 0x1000}, true, 0},
        {"modified page compares equal bytes", {0x80012000, 0x800}, true, 0},
        {"modified page compares different bytes", {0x80012700, 0x200}, false, 1},
        {"one byte past the image end", {0x80012F00, 0x101}, false, 0},
        {"starts below the image", {0x8000FFFC, 8}, false, 0},
        {"starts at the image end", {0x80013000, 4}, false, 0},
        {"second range of length 0", {0x80010000, 0x10, 0x80010100, 0}, false, 0},
        {"second range fails the compare", {0x80010000, 0x10, 0x80012800, 4}, false, 1},
        {"two passing ranges", {0x80010000, 0x10, 0x80012000, 0x10}, true, 0},
    };
    for (const auto& c : cases) {
        const uint64_t failed = mismatches();
        const uint64_t blocked = dirty_ram_text_native_blocked();
        const uint32_t count = uint32_t(c.ranges.size() / 2);
        EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(c.ranges.data(), count, 0), c.ok) << c.what;
        EXPECT_EQ(mismatches() - failed, c.compares_failed) << c.what;
        EXPECT_EQ(dirty_ram_text_native_blocked() - blocked, c.ok ? 0u : 1u) << c.what;
    }
    PsxTextExactMismatch last = {};
    dirty_ram_text_exact_mismatch_stats(nullptr, &last);
    EXPECT_EQ(last.range_lo, 0x12800u);
    EXPECT_EQ(last.range_len, 4u);
    EXPECT_EQ(last.mismatch, 0x12800u);
    EXPECT_EQ(last.live, uint32_t(image.bytes[0x2800] ^ 0xFF));
    EXPECT_EQ(last.ref, uint32_t(image.bytes[0x2800]));
}

TEST_F(TextGuard, StoresMarkModifiedPagesOnlyWhenTheyChangeTheText)
{
    TextImage image;
    const uint32_t same = image.bytes[0x1004] | image.bytes[0x1005] << 8 | image.bytes[0x1006] << 16 |
                          uint32_t(image.bytes[0x1007]) << 24;
    psx_write_word(0x80011004, same);
    psx_write_half(0x80011006, uint16_t(same >> 16));
    EXPECT_FALSE(page_modified(0x11000));
    psx_write_byte(0x80011005, uint8_t(~image.bytes[0x1005]));
    EXPECT_TRUE(page_modified(0x11000));
    psx_write_word(0x80011004, same);
    EXPECT_TRUE(page_modified(0x11000));
    const uint32_t range[2] = {0x80011000, 0x100};
    const uint64_t failed = mismatches();
    EXPECT_TRUE(dirty_ram_text_native_ok_ranges(range, 1));
    EXPECT_EQ(mismatches(), failed);
    // A store that only partly overlaps the image end is not compared.
    psx_write_word(0x80012FFE, 0xFFFFFFFF);
    EXPECT_FALSE(page_modified(0x12000));
}

TEST_F(TextGuard, SingleAddressDivergesAndBlessingReadmitsIt)
{
    TextImage image;
    uint8_t* ram = memory_get_ram_ptr();
    psx_write_byte(0x80011010, uint8_t(~image.bytes[0x1010]));
    EXPECT_FALSE(dirty_ram_text_native_ok(0x11000));  // the first 256 bytes differ
    EXPECT_EQ(dirty_ram_text_diverged_pages(), 1u);
    EXPECT_EQ((dirty_ram_text_diverged_bitmap_word(0) >> 17) & 1, 1u);
    ram[0x11010] = image.bytes[0x1010];
    EXPECT_FALSE(dirty_ram_text_native_ok(0x11000));  // diverged pages stay refused ...
    EXPECT_EQ(dirty_ram_text_diverged_pages(), 1u);

    const uint8_t same[4] = {image.bytes[0x1100], image.bytes[0x1101], image.bytes[0x1102], image.bytes[0x1103]};
    dirty_ram_text_bless(0x11100, same, 4);  // equal bytes change nothing
    EXPECT_FALSE(dirty_ram_text_native_ok(0x11000));

    const uint8_t fresh[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    std::memcpy(ram + 0x11100, fresh, 4);
    dirty_ram_text_bless(0x11100, fresh, 4);  // ... until new bytes are blessed into the image
    EXPECT_EQ(image.bytes[0x1100], 0xDE);
    EXPECT_TRUE(dirty_ram_text_native_ok(0x11000));
    EXPECT_TRUE(dirty_ram_text_native_ok(0x11100));

    dirty_ram_text_bless(0x12FFE, fresh, 4);  // only the part inside the image is taken
    EXPECT_EQ(image.bytes[TEXT_LEN - 2], 0xDE);
    EXPECT_EQ(image.bytes[TEXT_LEN - 1], 0xAD);
}

TEST_F(TextGuard, MarkExecutableRangeCoversItsPages)
{
    fake_boot_bus();
    const struct {
        uint32_t addr, len;
        uint32_t word, bits;  // expected dirty bitmap word
        bool gen_bumped;
    } cases[] = {
        {0x1FF000, 0x2000, 15, 0x80000000, true},   // runs past RAM: page 511 only
        {0x1FF000, 0, 15, 0, false},
        {0x200000, 0x10, 15, 0, false},
        {0x0FFF, 2, 0, 0x3, true},
        {0x21000, 0x1000, 1, 0x2, true},
        {0x40000, 0xFFFFFFFF, 2, 0xFFFFFFFF, true},  // the end wraps: up to the last page
    };
    for (const auto& c : cases) {
        fake_boot_bus();
        const uint32_t gen = g_dirty_ram_code_gen;
        dirty_ram_mark_executable_range(c.addr, c.len);
        EXPECT_EQ(dirty_ram_get_bitmap_word(c.word), c.bits) << std::hex << c.addr;
        EXPECT_EQ(g_dirty_ram_code_gen - gen, c.gen_bumped ? 1u : 0u) << std::hex << c.addr;
    }
    EXPECT_EQ(dirty_ram_get_bitmap_word(16), 0u);
}

TEST_F(TextGuard, GameStartClearsTheTextBaseline)
{
    fake_boot_bus();
    g_text_image_lo = 0x10800;
    g_overlay_region_floor = 0x12800;
    dirty_ram_mark_executable_range(0x0F000, 0x5000);  // pages 0xF..0x13
    dirty_ram_clear_image_baseline();
    EXPECT_EQ(dirty_ram_get_bitmap(), (1u << 0xF) | (1u << 0x13));
    const uint32_t words[2] = {0xAAAA5555, 0x1};
    const uint32_t gen = g_dirty_ram_code_gen;
    dirty_ram_set_bitmap_words(words, 2);
    EXPECT_EQ(dirty_ram_get_bitmap_word(0), 0xAAAA5555u);
    EXPECT_EQ(dirty_ram_get_bitmap_word(1), 0x1u);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
}

// Changed code (an executable that differs from the compiled game) stays dirty through the game
// start's clearing and a restored bitmap, and its function ranges are compared byte by byte.
TEST_F(TextGuard, ChangedCodeStaysDirtyUntilTheNextBoot)
{
    TextImage image;
    dirty_ram_mark_changed_code(0x11800, 0x10);  // page 0x11 only
    dirty_ram_clear_image_baseline();
    EXPECT_EQ(dirty_ram_get_bitmap(), 1u << 0x11);
    const uint32_t restored = 1u << 0x14;
    dirty_ram_set_bitmap_words(&restored, 1);
    EXPECT_EQ(dirty_ram_get_bitmap(), (1u << 0x11) | (1u << 0x14));
    EXPECT_TRUE(dirty_ram_is_dirty(0x11FFC));
    EXPECT_FALSE(dirty_ram_is_dirty(0x12000));

    // RAM differs from the image on the marked page without any store the guard saw.
    memory_get_ram_ptr()[0x11900] ^= 1;
    const uint32_t marked[2] = {0x80011000, 0x1000};
    const uint32_t unmarked[2] = {0x80012000, 0x1000};
    EXPECT_FALSE(dirty_ram_text_native_ok_ranges(marked, 1));
    EXPECT_TRUE(dirty_ram_text_native_ok_ranges(unmarked, 1));

    dirty_ram_reset_for_boot();
    dirty_ram_clear_image_baseline();
    EXPECT_EQ(dirty_ram_get_bitmap(), 0u);
}

TEST_F(TextGuard, ForceInterpDistrustsEveryPageAboveTheKernel)
{
    setenv("PSX_FORCE_INTERP", "1", 1);
    TextImage image;
    EXPECT_TRUE(dirty_ram_is_dirty(0x10000));
    EXPECT_FALSE(dirty_ram_is_dirty(0xFFFF));
    memory_get_ram_ptr()[0x11F00] ^= 0xFF;  // no store saw it
    const uint32_t range[2] = {0x80011E00, 0x200};
    const uint64_t failed = mismatches();
    EXPECT_FALSE(dirty_ram_text_native_ok_ranges(range, 1));
    EXPECT_EQ(mismatches(), failed + 1);
}

TEST_F(TextGuard, ShellWindowSwitchDistrustsTheActiveBiosShell)
{
    setenv("PSX_SHELLWIN_INTERP", "1", 1);
    const struct {
        uint32_t lo, hi;  // the active image's shell window
        uint32_t addr;
        bool dirty;
    } cases[] = {
        {0x30000, 0x5B000, 0x2FFFF, false}, {0x30000, 0x5B000, 0x30000, true},
        {0x30000, 0x5B000, 0x5AFFF, true},  {0x30000, 0x5B000, 0x5B000, false},
        {0x40000, 0x44000, 0x30000, false}, {0x40000, 0x44000, 0x43FFF, true},
        {0, 0, 0x30000, false},  // no active image: no shell window
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.lo << ".." << c.hi << " at " << c.addr);
        psx_bios_image = {};
        psx_bios_image.shell_ram_lo = c.lo;
        psx_bios_image.shell_ram_hi = c.hi;
        TextImage image;
        EXPECT_EQ(dirty_ram_is_dirty(c.addr), c.dirty);
    }
    unsetenv("PSX_SHELLWIN_INTERP");
    psx_bios_image = {};
}

TEST_F(TextGuard, OverlayWatchAndRamRestore)
{
    TextImage image;
    overlay_watch_set_range(0x40F00, 0x200);  // pages 0x40 and 0x41
    psx_write_word(0x80040F00, 1);
    psx_write_word(0x80041000, 1);
    psx_write_word(0x80041004, 1);
    EXPECT_EQ(overlay_watch_pagegen_sum(0x40000, 0x2000), 3u);
    overlay_watch_clear_range(0x41000, 1);
    psx_write_word(0x80041000, 1);
    EXPECT_EQ(overlay_watch_pagegen_sum(0x40000, 0x2000), 3u);

    psx_write_byte(0x80011010, uint8_t(~image.bytes[0x1010]));
    EXPECT_FALSE(dirty_ram_text_native_ok(0x11000));
    overlay_watch_invalidate_after_ram_restore();
    EXPECT_EQ(overlay_watch_pagegen_sum(0x40000, 0x2000), 5u);  // every page moved on
    EXPECT_EQ(dirty_ram_text_modified_bitmap_word(0), 0u);
    EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(0), 0u);
    EXPECT_EQ(dirty_ram_text_diverged_pages(), 0u);
}

// A range's verdict is remembered between dispatches; everything it depends on must make it be
// judged again. Each case changes RAM at 0x11120 behind the guard's back (as a stale verdict would
// hide), remembers the verdict on the range around it, then does one thing.
TEST_F(TextGuard, RememberedVerdictsAreJudgedAgainWhenTheirInputsChange)
{
    const uint32_t range[2] = {0x80011100, 0x40};
    const struct {
        const char* what;
        bool page_compared;  // the page needs a byte comparison from the start
        void (*act)(TextImage& image);
        bool ok;
    } cases[] = {
        {"nothing happens", false, [](TextImage&) {}, true},
        {"a store elsewhere on the page changes the text", false,
         [](TextImage& im) { psx_write_byte(0x80011800, uint8_t(~im.bytes[0x1800])); }, false},
        {"a store elsewhere on the page leaves the text as it is", false,
         [](TextImage& im) { psx_write_byte(0x80011800, im.bytes[0x1800]); }, true},
        {"the page is marked executable", false, [](TextImage&) { dirty_ram_mark_executable_range(0x11FFC, 4); },
         false},
        {"the page is marked as changed code", false, [](TextImage&) { dirty_ram_mark_changed_code(0x11000, 1); },
         false},
        {"a restored dirty bitmap names the page", false,
         [](TextImage&) {
             const uint32_t word = 1u << 0x11;
             dirty_ram_set_bitmap_words(&word, 1);
         },
         false},
        {"the text's low bound moves past the range", false, [](TextImage&) { g_text_image_lo = 0x12000; }, false},
        {"the floor moves below the range", false, [](TextImage&) { g_overlay_region_floor = 0x11000; }, false},
        {"RAM is restored", true, [](TextImage&) { overlay_watch_invalidate_after_ram_restore(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_text_image_lo = 0x10000;
        g_overlay_region_floor = 0x98000;
        TextImage image;
        if (c.page_compared) {
            dirty_ram_mark_changed_code(0x11000, 0x1000);  // compared at every check, even after a restore
        }
        memory_get_ram_ptr()[0x11120] ^= 0x5A;
        if (c.page_compared) {
            memory_get_ram_ptr()[0x11120] ^= 0x5A;  // equal while the verdict is made
        }
        ASSERT_TRUE(dirty_ram_text_native_ok_ranges(range, 1));
        ASSERT_TRUE(dirty_ram_text_native_ok_ranges(range, 1));
        if (c.page_compared) {
            memory_get_ram_ptr()[0x11120] ^= 0x5A;
        }
        c.act(image);
        EXPECT_EQ(dirty_ram_text_native_ok_ranges(range, 1), c.ok);
    }
    g_text_image_lo = 0x10000;
    g_overlay_region_floor = 0x98000;
}

// On a page that is compared, stores decide: one that changes a byte of the range refuses it, one
// that puts the byte back admits it again. A remembered refusal counts and records as the
// comparison did.
TEST_F(TextGuard, RememberedVerdictsFollowStoresIntoTheirRange)
{
    TextImage image;
    const uint32_t range[2] = {0x80011100, 0x40};
    const uint32_t other[2] = {0x80011200, 0x40};
    psx_write_byte(0x80011800, uint8_t(~image.bytes[0x1800]));  // the page is compared from now on
    EXPECT_TRUE(dirty_ram_text_native_ok_ranges(range, 1));
    EXPECT_TRUE(dirty_ram_text_native_ok_ranges(range, 1));

    psx_write_half(0x80011130, uint16_t(~image.bytes[0x1130]));
    psx_write_byte(0x80011210, uint8_t(~image.bytes[0x1210]));
    for (int pass = 0; pass < 2; ++pass) {
        const uint64_t failed = mismatches();
        const uint64_t blocked = dirty_ram_text_native_blocked();
        EXPECT_FALSE(dirty_ram_text_native_ok_ranges(other, 1));
        EXPECT_FALSE(dirty_ram_text_native_ok_ranges(range, 1));
        EXPECT_EQ(mismatches(), failed + 2);
        EXPECT_EQ(dirty_ram_text_native_blocked(), blocked + 2);
        PsxTextExactMismatch last = {};
        dirty_ram_text_exact_mismatch_stats(nullptr, &last);
        EXPECT_EQ(last.range_lo, 0x11100u);
        EXPECT_EQ(last.range_len, 0x40u);
        EXPECT_EQ(last.mismatch, 0x11130u);
        EXPECT_EQ(last.live, uint32_t(uint8_t(~image.bytes[0x1130])));
        EXPECT_EQ(last.ref, uint32_t(image.bytes[0x1130]));
    }
    const uint16_t old = uint16_t(image.bytes[0x1130] | image.bytes[0x1131] << 8);
    psx_write_half(0x80011130, old);
    EXPECT_TRUE(dirty_ram_text_native_ok_ranges(range, 1));
    EXPECT_FALSE(dirty_ram_text_native_ok_ranges(other, 1));

    // Blessing new bytes into the image refuses the range until RAM holds them too.
    const uint8_t fresh[2] = {0x12, 0x34};
    dirty_ram_text_bless(0x11130, fresh, 2);
    EXPECT_FALSE(dirty_ram_text_native_ok_ranges(range, 1));
    psx_write_half(0x80011130, 0x3412);
    EXPECT_TRUE(dirty_ram_text_native_ok_ranges(range, 1));
}

}  // namespace
