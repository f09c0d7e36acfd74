#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "coproc/gte.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/boot_state.h"
#include "tests/runtime/recompiled/boot_state/machine.h"
#include "tests/support/temp_files.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t OTC_CHCR = 0x1F8010E8;

using test_support::read_bytes;
using test_support::write_bytes;

void put_le32(std::vector<uint8_t>& v, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        v[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint32_t le32(const std::vector<uint8_t>& v, size_t at)
{
    return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 | uint32_t(v[at + 3]) << 24;
}

class BootState : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine_init(&ctx);
        program_setup(&ctx, 0xC0FFEEu);
    }

    // A machine in the middle of things: the program ran two frames, the instruction cache and the
    // dirty-page bitmap hold patterns, and an ordering-table clear waits for its completion.
    void make_state_a()
    {
        program_run_frames(&ctx, 2);
        for (uint32_t i = 0; i < PSX_ICACHE_ENTRIES; ++i) {
            g_psx_icache_tv[i] = i % 3 == 0 ? PSX_ICACHE_INVALID : 0x80010000u + 16u * i;
        }
        uint32_t pages[PSX_PAGE_BITMAP_WORDS];
        for (uint32_t i = 0; i < PSX_PAGE_BITMAP_WORDS; ++i) {
            pages[i] = 0x01010101u << (i % 8);
        }
        dirty_ram_set_bitmap_words(pages, PSX_PAGE_BITMAP_WORDS);
        if (!(psx_read_word(OTC_CHCR) & DMA_CHCR_BUSY)) {
            psx_write_word(0x1F8010E0, 0x80050000u);
            psx_write_word(0x1F8010E4, 64);
            psx_write_word(OTC_CHCR, DMA_CHCR_TRIGGER | DMA_CHCR_BUSY | DMA_CHCR_STEP_BACK);
        }
    }

    CPUState ctx{};
    const test_support::TempDir tmp;
    const fs::path dir = tmp.path();
};

// ---------------------------------------------------------------------------------------------
// Header check

TEST_F(BootState, HeaderCheckNamesEveryMismatchInOrder)
{
    make_state_a();
    const std::vector<uint8_t> image = save_image(&ctx, false);
    ASSERT_FALSE(image.empty());

    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> edit;
        uint32_t want_bios, want_entry;
        int result;
        const char* reasons;
    };
    // As another build would have written it: the field changed and the image sealed again.
    auto written_with = [](size_t at, uint32_t value) {
        return [at, value](std::vector<uint8_t>& v) {
            v.resize(v.size() - BOOT_STATE_TRAILER_BYTES);
            put_le32(v, at, value);
            image_seal(v);
        };
    };
    const Case cases[] = {
        {"matching", [](auto&) {}, TEST_BIOS, TEST_ENTRY, 1, ""},
        {"35 bytes", [](auto& v) { v.resize(35); }, TEST_BIOS, TEST_ENTRY, 0, "missing_or_truncated"},
        {"foreign BIOS and entry", [](auto&) {}, 0x11111111u, 0x80020000u, 0,
         "bios=1234ABCD(want 11111111),entry=80010000(want 80020000)"},
        {"magic", [](auto& v) { v[0] ^= 1; }, TEST_BIOS, TEST_ENTRY, 0, "magic=50535843(want 50535842)"},
        {"version", [](auto& v) { put_le32(v, 4, 4); }, TEST_BIOS, TEST_ENTRY, 0, "version=4(want 5..6)"},
        {"codegen hash", written_with(16, 0xA4319B6Eu), TEST_BIOS, TEST_ENTRY, 0,
         "codegen_hash=A4319B6E(want A4319B6F)"},
        {"ABI tag", written_with(20, 20), TEST_BIOS, TEST_ENTRY, 0, "abi_tag=20(want 21)"},
        {"codegen version", written_with(24, 9), TEST_BIOS, TEST_ENTRY, 0, "codegen_ver=9(want 10)"},
        {"everything but the entry", [](auto& v) { put_le32(v, 0, 0); put_le32(v, 4, 7); }, 0, TEST_ENTRY, 0,
         "magic=00000000(want 50535842),version=7(want 5..6),bios=1234ABCD(want 00000000)"},
        {"damaged: the checksum alone speaks", [](auto& v) { v[12] ^= 0x10; }, TEST_BIOS, TEST_ENTRY, 0,
         "damaged(checksum "},
        {"cut short", [](auto& v) { v.resize(v.size() - 3); }, TEST_BIOS, TEST_ENTRY, 0, "cut_short(no end marker)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> v = image;
        c.edit(v);
        char reasons[256];
        std::memset(reasons, 'x', sizeof reasons);
        EXPECT_EQ(boot_state_check_buffer(v.data(), v.size(), c.want_bios, c.want_entry, reasons, sizeof reasons),
                  c.result);
        if (std::string(c.name).rfind("damaged", 0) == 0) {
            EXPECT_EQ(std::string(reasons).rfind(c.reasons, 0), 0u) << reasons;
        } else {
            EXPECT_STREQ(reasons, c.reasons);
        }
    }
}

TEST_F(BootState, HeaderCheckRefusesMissingAndOversizeBuffers)
{
    char reasons[64];
    EXPECT_EQ(boot_state_check_buffer(nullptr, 100, TEST_BIOS, TEST_ENTRY, reasons, sizeof reasons), 0);
    EXPECT_STREQ(reasons, "missing_or_truncated");

    // Untouched zero pages: the check must refuse on the size alone.
    const uint64_t size = BOOT_STATE_MAX_BYTES + 1;
    void* big = std::calloc(size, 1);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(boot_state_check_buffer(big, size, TEST_BIOS, TEST_ENTRY, reasons, sizeof reasons), 0);
    EXPECT_STREQ(reasons, "too_large");
    EXPECT_EQ(boot_state_load_buffer(big, size, TEST_BIOS, TEST_ENTRY, &ctx), 0);
    std::free(big);
}

TEST_F(BootState, RejectedHeaderIsReported)
{
    make_state_a();
    const std::vector<uint8_t> image = save_image(&ctx, false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(boot_state_load_buffer(image.data(), image.size(), 0x11111111u, TEST_ENTRY, &ctx), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "boot_state: reject — bios=1234ABCD(want 11111111)\n"),
              std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Round trip

TEST_F(BootState, RoundTripRestoresEveryPartByteForByte)
{
    enum class Via { Buffer, RawBuffer, File };
    const std::pair<const char*, Via> ways[] = {
        {"compressed buffer", Via::Buffer}, {"raw buffer", Via::RawBuffer}, {"file", Via::File}};
    make_state_a();
    for (const auto& [name, via] : ways) {
        SCOPED_TRACE(name);
        const fs::path path = dir / "slot.state";
        std::vector<uint8_t> image;
        if (via == Via::File) {
            ASSERT_EQ(boot_state_save(&ctx, TEST_BIOS, TEST_ENTRY, path.c_str()), 1);
        } else {
            image = save_image(&ctx, via == Via::RawBuffer);
            ASSERT_FALSE(image.empty());
        }
        const Digest a = machine_digest(&ctx);

        machine_scramble(&ctx, 0x5EED);
        g_psx_icache_tv[5] ^= 0x40;
        const uint32_t page_word = 0xFFFFFFFFu;
        dirty_ram_set_bitmap_words(&page_word, 1);
        ASSERT_NE(machine_digest(&ctx), a);

        const int before = g_gte_canonicalized;
        const int loaded = via == Via::File ? boot_state_load(path.c_str(), TEST_BIOS, TEST_ENTRY, &ctx)
                                            : load_image(image, &ctx);
        ASSERT_EQ(loaded, 1);
        EXPECT_EQ(machine_digest(&ctx), a);
        EXPECT_EQ(g_gte_canonicalized, before + 1);
    }
}

// The load's timing line is a performance diagnostic: silent unless PSX_RUNTIME_PERF_DIAG is on.
// The switch is read once, so each state has its own test (each test runs in its own process).
void expect_timing_line(CPUState* ctx, const char* perf_diag, bool printed)
{
    if (perf_diag != nullptr) {
        setenv("PSX_RUNTIME_PERF_DIAG", perf_diag, 1);
    } else {
        unsetenv("PSX_RUNTIME_PERF_DIAG");
    }
    const std::vector<uint8_t> image = save_image(ctx, false);
    testing::internal::CaptureStderr();
    ASSERT_EQ(load_image(image, ctx), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("savestate: load_timing read=0.0 inflate="), printed ? 0u : std::string::npos) << err;
    if (printed) {
        EXPECT_NE(err.find(" ms (file=" + std::to_string(image.size()) + ")\n"), std::string::npos) << err;
    }
}

TEST_F(BootState, LoadIsSilentWithoutThePerformanceDiagnostics)
{
    make_state_a();
    expect_timing_line(&ctx, nullptr, false);
}

TEST_F(BootState, LoadReportsItsTimingUnderThePerformanceDiagnostics)
{
    make_state_a();
    expect_timing_line(&ctx, "1", true);
}

TEST_F(BootState, CompressedImageHoldsLargeSectionsAsZlibAndSmallOnesStored)
{
    make_state_a();
    Image compressed = image_parse(save_image(&ctx, false));
    Image raw = image_parse(save_image(&ctx, true));
    const std::vector<uint32_t> order = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 14};
    ASSERT_EQ(compressed.sections.size(), order.size());
    ASSERT_EQ(le32(compressed.header, 28), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        const ImageSection& c = compressed.sections[i];
        const ImageSection& r = raw.sections[i];
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.id, order[i]);
        EXPECT_EQ(r.id, order[i]);
        EXPECT_EQ(r.encoding, 0u);
        EXPECT_EQ(c.encoding, r.payload.size() >= 256 ? 1u : 0u);
        if (c.encoding == 1) {
            EXPECT_EQ(le32(c.payload, 0), r.payload.size());
        }
    }
    EXPECT_EQ(image_find(raw, BOOT_STATE_CPU)->payload.size(), 524u);
    EXPECT_EQ(image_find(raw, BOOT_STATE_INTERRUPTS)->payload.size(), 12u);
    EXPECT_EQ(image_find(raw, BOOT_STATE_TIMERS)->payload.size(), 48u);
    EXPECT_EQ(image_find(raw, BOOT_STATE_CLOCK)->payload.size(), 8u);
    EXPECT_EQ(image_find(raw, BOOT_STATE_DIRTY_PAGES)->payload.size(), 64u);
}

// ---------------------------------------------------------------------------------------------
// Loads that are refused change nothing

TEST_F(BootState, RefusedLoadLeavesTheMachineAsItWasAndSaysWhy)
{
    make_state_a();
    const std::vector<uint8_t> image = save_image(&ctx, false);

    auto with_image = [&](std::function<void(Image&)> f) {
        return [f](std::vector<uint8_t>& v) {
            Image img = image_parse(v);
            f(img);
            v = image_build(img);
        };
    };
    auto drop = [&](uint32_t id) {
        return with_image([id](Image& img) {
            std::erase_if(img.sections, [id](const ImageSection& s) { return s.id == id; });
        });
    };
    // Edits of the bytes that the writer's trailer then seals, as a faulty writer would have.
    auto sealed = [](std::function<void(std::vector<uint8_t>&)> f) {
        return [f](std::vector<uint8_t>& v) {
            v.resize(v.size() - BOOT_STATE_TRAILER_BYTES);
            f(v);
            image_seal(v);
        };
    };
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> edit;
        int gpu_reads;  // the GPU block is applied, then put back, only when a later device refuses
        std::string reason;
    };
    const Case cases[] = {
        {"no root-counter section", drop(BOOT_STATE_TIMERS), 0, "no section 5 (root counters)"},
        {"no DMA section", drop(BOOT_STATE_DMA), 0, "no section 12 (DMA)"},
        {"no VRAM section", drop(BOOT_STATE_VRAM), 0, "no section 8 (VRAM)"},
        {"no dirty-page or CPU section",
         with_image([](Image& img) {
             std::erase_if(img.sections, [](const ImageSection& s) {
                 return s.id == BOOT_STATE_DIRTY_PAGES || s.id == BOOT_STATE_CPU;
             });
         }),
         0, "no section 1 (CPU context), no section 14 (dirty pages)"},
        {"encoding 2", with_image([](Image& img) { image_find(img, BOOT_STATE_SCRATCHPAD)->encoding = 2; }), 0,
         "section 3 (scratchpad): unknown encoding 2"},
        {"zlib length above what the stream gives",
         with_image([](Image& img) {
             auto& p = image_find(img, BOOT_STATE_GPU)->payload;
             p[0] += 1;
         }),
         0, "section 7 (GPU): the compressed data inflates to 288 bytes, not the 289 it states"},
        {"zlib length below what the stream gives",
         with_image([](Image& img) {
             auto& p = image_find(img, BOOT_STATE_SPU)->payload;
             p[0] -= 1;
         }),
         0, "section 9 (SPU): the compressed data holds more than the 3119 bytes it states"},
        {"zlib length that RAM cannot have",
         with_image([](Image& img) { put_le32(image_find(img, BOOT_STATE_RAM)->payload, 0, 0x1FFFFC); }), 0,
         "section 2 (RAM): an inflated length of 2097148 bytes, which it cannot have"},
        {"zlib length of 0", with_image([](Image& img) { put_le32(image_find(img, BOOT_STATE_RAM)->payload, 0, 0); }),
         0, "section 2 (RAM): an inflated length of 0 bytes, which it cannot have"},
        {"corrupt zlib stream",
         with_image([](Image& img) {
             auto& p = image_find(img, BOOT_STATE_RAM)->payload;
             p[p.size() / 2] ^= 0x5A;
         }),
         0, "section 2 (RAM): the compressed data "},
        {"CPU section one word short",
         with_image([](Image& img) {
             ImageSection* s = image_find(img, BOOT_STATE_CPU);
             s->encoding = 0;
             s->payload.assign(520, 0);
         }),
         0, "section 1 (CPU context): a length of 520 bytes, which it cannot have"},
        {"interrupt section of 16 bytes",
         with_image([](Image& img) { image_find(img, BOOT_STATE_INTERRUPTS)->payload.resize(16); }), 0,
         "section 4 (interrupt controller): a length of 16 bytes, which it cannot have"},
        {"dirty pages not whole words",
         with_image([](Image& img) { image_find(img, BOOT_STATE_DIRTY_PAGES)->payload.resize(62); }), 0,
         "section 14 (dirty pages): a length of 62 bytes, which it cannot have"},
        {"section count past the last section", sealed([](auto& v) { put_le32(v, 28, 17); }), 0,
         "the image ends after 16 of its 17 sections (cut short)"},
        {"last section longer than the image", sealed([](auto& v) { v[v.size() - 64 - 16 + 8] += 1; }), 0,
         "section 14 (dirty pages): its 65-byte payload runs past the end of the image (cut short)"},
        {"section length above 64 MiB",
         sealed([](auto& v) {
             put_le32(v, 36 + 8, 0);
             put_le32(v, 36 + 12, 1);
         }),
         0, "section 1 (CPU context): a payload of 4294967296 bytes, above the 67108864-byte bound"},
        {"bytes after the last section", sealed([](auto& v) { v.insert(v.end(), {1, 2, 3}); }), 0,
         "3 bytes between the last section and the end marker"},
        {"damaged", [](auto& v) { v[40] ^= 2; }, 0, "damaged(checksum "},
        {"cut short", [](auto& v) { v.resize(v.size() / 2); }, 0, "cut_short(no end marker)"},
        {"device refuses its block", [](auto&) { g_sio.refuse = true; }, 2,
         "section 13 (serial port) refused by its device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> v = image;
        c.edit(v);
        machine_scramble(&ctx, 0xB0B);
        const Digest b = machine_digest(&ctx);
        g_gpu.reads = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(load_image(v, &ctx), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("boot_state: reject — " + c.reason, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(machine_digest(&ctx), b);
        EXPECT_EQ(g_gpu.reads, c.gpu_reads);
        g_sio.refuse = false;
    }
}

// A device's refusal is undone with the machine's own bytes, not by loading them as an image:
// loading brings the GTE registers into canonical form, which a fresh context is not in.
TEST_F(BootState, RefusedLoadPutsBackTheExactBytes)
{
    make_state_a();
    const std::vector<uint8_t> image = save_image(&ctx, false);
    boot_state_register_gte(gte_canonicalize_cpu_state);
    CPUState fresh{};
    psx_cpu_state_init(&fresh);
    ASSERT_EQ(fresh.gte_data[30], 0u);
    ASSERT_EQ(fresh.gte_data[31], 0u) << "LZCR of a fresh context, not yet the count of LZCS's zeros";
    const CPUState before = fresh;
    const Digest machine_before = machine_digest(&fresh);

    g_cdrom.refuse = true;  // after the CPU section has been applied
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_image(image, &fresh), 0);
    testing::internal::GetCapturedStderr();
    g_cdrom.refuse = false;
    EXPECT_EQ(std::memcmp(&fresh, &before, sizeof fresh), 0);
    EXPECT_EQ(fresh.gte_data[31], 0u);
    EXPECT_EQ(machine_digest(&fresh), machine_before);

    // The same bytes loaded as an image do come out canonical.
    CPUState copy = before;
    gte_canonicalize_cpu_state(&copy);
    ASSERT_EQ(copy.gte_data[31], 0x20u);
}

TEST_F(BootState, AcceptedVariantsOfAnImage)
{
    make_state_a();
    const std::vector<uint8_t> image = save_image(&ctx, false);
    const Digest a = machine_digest(&ctx);
    const uint32_t a_stat = i_stat, a_mask = i_mask;

    struct Case {
        const char* name;
        std::function<void(Image&)> edit;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"without the instruction-cache section",
         [](Image& img) {
             std::erase_if(img.sections, [](const ImageSection& s) { return s.id == BOOT_STATE_ICACHE; });
         },
         [&] { EXPECT_EQ(machine_digest(&ctx), a); }},
        {"with sections of ids 0, 20 and 40 it does not know",
         [](Image& img) {
             for (uint32_t id : {0u, 20u, 40u}) {
                 img.sections.push_back({id, 0, std::vector<uint8_t>(12, 0xEE), 0});
             }
         },
         [&] { EXPECT_EQ(machine_digest(&ctx), a); }},
        {"written by an earlier build, without the checksum trailer",
         [](Image& img) { put_le32(img.header, 4, 5); },
         [&] { EXPECT_EQ(machine_digest(&ctx), a); }},
        {"interrupts in the 8-byte form",
         [](Image& img) { image_find(img, BOOT_STATE_INTERRUPTS)->payload.resize(8); },
         [&] {
             EXPECT_EQ(i_stat, a_stat);
             EXPECT_EQ(i_mask, a_mask);
             EXPECT_EQ(interrupts_get_cycles_since_vblank(), 0u);
             Digest d = machine_digest(&ctx), want = a;
             d.erase("interrupts");
             want.erase("interrupts");
             EXPECT_EQ(d, want);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image img = image_parse(image);
        c.edit(img);
        machine_scramble(&ctx, 0xFACE);
        ASSERT_EQ(load_image(image_build(img), &ctx), 1);
        c.check();
    }
}

// ---------------------------------------------------------------------------------------------
// VRAM mirror of raw saves

TEST_F(BootState, RawSavesRefreshOnlyTheVramRowsDrawnSinceTheLastOne)
{
    struct Step {
        const char* name;
        std::function<void()> before;
        bool raw;
        uint32_t rows;
        int incremental;
    };
    const Step steps[] = {
        {"first raw save copies everything", [] { vram_draw(1, 2, 0x1111); vram_draw(3, 300, 0x2222); }, true, 2, 0},
        {"raw save with nothing drawn", [] {}, true, 0, 1},
        {"one row drawn", [] { vram_draw(9, 77, 0x7777); }, true, 1, 1},
        {"compressed save reads all of VRAM back", [] { vram_draw(9, 78, 0x7878); }, false, 512, 0},
        {"raw save after a load, which refreshed the mirror", [] {}, true, 0, 1},
        {"every row dirty", [] { std::memset(g_vram.dirty, 0xFF, sizeof g_vram.dirty); }, true, 512, 0},
        {"mirror reset forces a full copy", [] { boot_state_vram_mirror_reset(); }, true, 0, 0},
        {"no row tracking", [] { g_vram.tracking = false; vram_draw(0, 0, 1); }, true, 512, 0},
        {"no VRAM array",
         [] {
             g_vram.tracking = true;
             g_vram.array = false;
         },
         true, 512, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.before();
        const std::vector<uint16_t> vram = g_vram.pixels;
        const std::vector<uint8_t> image = save_image(&ctx, s.raw);
        ASSERT_FALSE(image.empty());
        EXPECT_EQ(boot_state_last_vram_dirty_rows(), s.rows);
        EXPECT_EQ(boot_state_last_vram_incremental(), s.incremental);

        // Whatever way it took, the image holds VRAM as it is.
        for (uint16_t& p : g_vram.pixels) {
            p = 0xDEAD;
        }
        ASSERT_EQ(load_image(image, &ctx), 1);
        EXPECT_TRUE(g_vram.pixels == vram);
    }
}

TEST_F(BootState, VerifiedRawSaveCatchesRowsDrawnBehindTheTracker)
{
    g_vram.verify = true;
    ASSERT_FALSE(save_image(&ctx, true).empty());
    vram_poke_untracked(5, 400, 0xABCD);

    testing::internal::CaptureStderr();
    const std::vector<uint8_t> image = save_image(&ctx, true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kestravin: VRAM dirty VERIFY FAIL dirty_rows=0 incr=1 — forcing full mirror\n"),
              std::string::npos);
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 512u);
    EXPECT_EQ(boot_state_last_vram_incremental(), 0);

    g_vram.pixels[400 * 1024 + 5] = 0;
    ASSERT_EQ(load_image(image, &ctx), 1);
    EXPECT_EQ(g_vram.pixels[400 * 1024 + 5], 0xABCD);
}

// ---------------------------------------------------------------------------------------------
// Determinism across a save and a load

TEST_F(BootState, RunAfterLoadRepeatsTheRunAfterSave)
{
    const fs::path path = dir / "slot.state";
    program_run_frames(&ctx, 3);
    // Mid-frame, with the devices behind the clock: the save brings them to the same instant.
    program_steps(&ctx, 37);
    ASSERT_LT(psx_cycle_count, psx_next_service_cycle);
    ASSERT_EQ(boot_state_save(&ctx, TEST_BIOS, TEST_ENTRY, path.c_str()), 1);
    const Digest at_save = machine_digest(&ctx);

    program_run_frames(&ctx, 4);
    const Digest first = machine_digest(&ctx);
    ASSERT_NE(first, at_save);
    const uint64_t vblanks = g_vblank_raise_count;

    ASSERT_EQ(boot_state_load(path.c_str(), TEST_BIOS, TEST_ENTRY, &ctx), 1);
    psx_cycles_resync_after_restore(&ctx);
    interrupts_resync_after_restore();
    ASSERT_EQ(machine_digest(&ctx), at_save);
    program_run_frames(&ctx, 4);
    EXPECT_EQ(machine_digest(&ctx), first);
    EXPECT_EQ(g_vblank_raise_count - vblanks, 4u);
}

// ---------------------------------------------------------------------------------------------
// Damaged images

// Single-bit flips: in every header field, in every section header, and at random bytes.
std::vector<std::pair<size_t, int>> flips_of(const std::vector<uint8_t>& image, std::mt19937& rng)
{
    std::vector<std::pair<size_t, int>> flips;
    for (size_t byte = 0; byte < 36; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            flips.push_back({byte, bit});
        }
    }
    for (const ImageSection& s : image_parse(image).sections) {
        for (size_t byte = s.offset; byte < s.offset + 20; ++byte) {
            flips.push_back({byte, int(rng() % 8)});
            flips.push_back({byte, int(rng() % 8)});
        }
    }
    for (int i = 0; i < 300; ++i) {
        flips.push_back({rng() % image.size(), int(rng() % 8)});
    }
    return flips;
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(BootState, DamagedImagesNeverCrashAndChangeNothingWhenRefused)
{
    make_state_a();
    const std::vector<uint8_t> image = save_image(&ctx, false);
    // The same machine as a build before the checksum trailer wrote it.
    Image parts = image_parse(image);
    put_le32(parts.header, 4, 5);
    const std::vector<uint8_t> legacy = image_build(parts);
    ASSERT_EQ(legacy.size(), image.size() - BOOT_STATE_TRAILER_BYTES);
    const Digest a = machine_digest(&ctx);
    machine_scramble(&ctx, 0xD00D);
    // Saving brings the devices up to the clock, so B is what it is after its own save.
    const std::vector<uint8_t> image_b = save_image(&ctx, true);
    const Digest b = machine_digest(&ctx);
    std::mt19937 rng(20250307);

    // Every flip of a sealed image is refused, each with its reason.
    auto flips = flips_of(image, rng);
    for (size_t byte = image.size() - BOOT_STATE_TRAILER_BYTES; byte < image.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            flips.push_back({byte, bit});
        }
    }
    testing::internal::CaptureStderr();
    for (const auto& [byte, bit] : flips) {
        std::vector<uint8_t> v = image;
        v[byte] ^= static_cast<uint8_t>(1u << bit);
        ASSERT_EQ(load_image(v, &ctx), 0) << "byte " << byte << " bit " << bit;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(machine_digest(&ctx), b) << "refused before anything was applied";
    EXPECT_EQ(count_of(err, "boot_state: reject — "), flips.size());
    EXPECT_EQ(count_of(err, "\n"), flips.size());

    // An older image has no checksum: a flip inside a stored payload is still a well-formed image.
    // The rest are refused, and none of them crashes the load.
    std::vector<bool> stored(legacy.size(), false);
    for (const ImageSection& s : image_parse(legacy).sections) {
        if (s.encoding == 0) {
            std::fill(stored.begin() + long(s.offset + 16), stored.begin() + long(s.offset + 16 + s.payload.size()), true);
        }
    }
    std::mt19937 legacy_rng(20240611);
    const auto legacy_flips = flips_of(legacy, legacy_rng);
    int accepted = 0;
    testing::internal::CaptureStderr();
    for (const auto& [byte, bit] : legacy_flips) {
        std::vector<uint8_t> v = legacy;
        v[byte] ^= static_cast<uint8_t>(1u << bit);
        if (load_image(v, &ctx) == 0) {
            ASSERT_EQ(machine_digest(&ctx), b) << "byte " << byte << " bit " << bit;
            continue;
        }
        ++accepted;
        if (!stored[byte]) {
            ASSERT_EQ(machine_digest(&ctx), a) << "byte " << byte << " bit " << bit;
        }
        ASSERT_EQ(load_image(image_b, &ctx), 1);
    }
    EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(), "boot_state: reject — "),
              legacy_flips.size() - size_t(accepted));
    EXPECT_LT(accepted, int(legacy_flips.size()) / 4);

    testing::internal::CaptureStderr();
    for (const std::vector<uint8_t>* whole : {&image, &legacy}) {
        for (int i = 0; i < 200; ++i) {
            const size_t len = i < 40 ? size_t(i) : rng() % whole->size();
            std::vector<uint8_t> v(whole->begin(), whole->begin() + long(len));
            ASSERT_EQ(load_image(v, &ctx), 0) << "length " << len;
            ASSERT_EQ(machine_digest(&ctx), b) << "length " << len;
        }
    }
    EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(), "boot_state: reject — "), 400u);
}

// ---------------------------------------------------------------------------------------------
// Files

TEST_F(BootState, FailedSaveKeepsThePreviousFile)
{
    const fs::path path = dir / "slot.state";
    make_state_a();
    ASSERT_EQ(boot_state_save(&ctx, TEST_BIOS, TEST_ENTRY, path.c_str()), 1);
    const std::vector<uint8_t> before = read_bytes(path);

    program_run_frames(&ctx, 1);
    g_mdec.claimed = BOOT_STATE_MAX_BYTES + 1;  // a block no image could hold
    EXPECT_EQ(boot_state_save(&ctx, TEST_BIOS, TEST_ENTRY, path.c_str()), 0);
    EXPECT_EQ(read_bytes(path), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    void* data = reinterpret_cast<void*>(1);
    uint64_t size = 1;
    EXPECT_EQ(boot_state_save_buffer(&ctx, TEST_BIOS, TEST_ENTRY, &data, &size), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(boot_state_save(&ctx, TEST_BIOS, TEST_ENTRY, (dir / "no" / "such.state").c_str()), 0);
}

TEST_F(BootState, FileLoadRefusesWhatIsNotAnImageFile)
{
    const fs::path missing = dir / "missing.state";
    const fs::path tiny = dir / "tiny.state";
    write_bytes(tiny, std::vector<uint8_t>(10, 0));
    struct Case {
        const char* name;
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"missing", missing.string(), "boot_state: reject — missing " + missing.string() + "\n"},
        {"ten bytes", tiny.string(), "boot_state: reject — bad size 10 for " + tiny.string() + "\n"},
        {"a folder", dir.string(), "boot_state: reject — cannot read " + dir.string() + " (it is a directory)\n"},
    };
    const Digest b = machine_digest(&ctx);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(boot_state_load(c.path.c_str(), TEST_BIOS, TEST_ENTRY, &ctx), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    EXPECT_EQ(machine_digest(&ctx), b);
}

TEST_F(BootState, CaptureIsWrittenOnceWhenTriggered)
{
    const fs::path path = dir / "boot.state";
    boot_state_trigger_capture(&ctx);
    EXPECT_FALSE(fs::exists(path));

    boot_state_set_capture(path.c_str(), TEST_BIOS, TEST_ENTRY);
    make_state_a();
    boot_state_trigger_capture(&ctx);
    ASSERT_TRUE(fs::exists(path));
    const std::vector<uint8_t> image = read_bytes(path);
    EXPECT_EQ(boot_state_check_buffer(image.data(), image.size(), TEST_BIOS, TEST_ENTRY, nullptr, 0), 1);

    fs::remove(path);
    boot_state_trigger_capture(&ctx);
    EXPECT_FALSE(fs::exists(path));

    // A path cut to fit would name another file.
    const std::string long_path = (dir / std::string(600, 'a')).string();
    boot_state_set_capture(long_path.c_str(), TEST_BIOS, TEST_ENTRY);
    boot_state_trigger_capture(&ctx);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 0);
}

}  // namespace
