// The kernel's services, group by group, as a program of ours calls them through the A0, B0 and C0
// vectors: booted from its disc by our translated BIOS, compiled in as the game and interpreted on
// the build whose game is the demo. Each group checks itself in the guest; the tests read its
// record from RAM, recompute what they can on their own, and read the guest's report on the debug
// port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cdrom/iso_reader.h"
#include "config/config_value.h"
#include "gpu/gpu.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/fntrace.h"
#include "sio/sio.h"
#include "tests/support/temp_files.h"
#include "tests/tools/bios/kernel/ktest_machine.h"

namespace {

// One instance boots and runs the whole guest in SetUp, in the mode the parameter names; the test
// body only inspects what the finished run left in RAM, VRAM, the debug port's text, the card file
// and `ctx_`.
class KernelServices : public ::testing::TestWithParam<KtestMode> {
protected:
    void SetUp() override
    {
        ktest_boot(GetParam(), &ctx_);
        // A fatal assertion inside a called function returns from that function only, so a failed
        // boot has to be asked for here to keep the rest of SetUp from judging a machine that
        // never ran.
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(fntrace_is_game_started(), 1u);
        if (GetParam() == KtestMode::Compiled) {
            // The program and the BIOS ran as compiled code; only the child program, which the
            // program loads from the disc and which is not compiled in, ran interpreted.
            for (uint32_t page = 0; page < PSX_RAM_PAGES; ++page) {
                // One bit per page, 32 pages to a word: page 0x180 is bit 0 of word 12. It is the
                // page of the child's entry point, 0x80180000. The comparison works both ways, so
                // a child that was not interpreted fails as well.
                const bool interpreted = (g_dirty_ram_exec_page_bitmap[page / 32] >> (page % 32)) & 1;
                EXPECT_EQ(interpreted, page == 0x180) << std::hex << "page 0x" << page;
            }
        } else {
            EXPECT_GT(g_dirty_ram_insns_run, 1000u) << "the program ran through the interpreter";
        }
    }

    CPUState ctx_{};
};

// The console's generator from `seed`, `n` values on.
uint32_t console_rand(uint32_t& seed)
{
    // Unsigned arithmetic wraps at 32 bits, which the generator relies on. The new state goes back
    // through the reference, so repeated calls walk the sequence. From seed 1 the state becomes
    // 0x41C67EA6 and the answer is 0x41C6.
    seed = seed * 0x41C64E6Du + 0x3039u;
    return (seed >> 16) & 0x7FFF;
}

void check_memory(const CPUState&)
{
    expect_ktest_group_passed("memory", 20);
    const KtestGroup g = ktest_group("memory");
    EXPECT_EQ(g.v[0], 0u) << "malloc before InitHeap has no heap to take from";
    // 8-byte headers, sizes rounded to 8: 100 -> 104, 200, 300 -> 304.
    EXPECT_EQ(g.v[1], 8u);
    // Past the first header, the first block's 104 bytes and the second header: 120. The third
    // block follows at 120 + 200 + 8 = 328.
    EXPECT_EQ(g.v[2], 8u + 104 + 8);
    EXPECT_EQ(g.v[3], 8u + 104 + 8 + 200 + 8);
    EXPECT_EQ(g.v[4], g.v[2]) << "the freed second block is the first that fits";
    EXPECT_EQ(g.v[5], 8u);
    EXPECT_EQ(g.v[6], 16u) << "GetConf: events";
    EXPECT_EQ(g.v[7], 4u) << "threads";
    EXPECT_EQ(g.v[8], 0x801FFFF0u);
    EXPECT_EQ(g.v[9], 0x20240601u) << "GetSystemInfo(0): the kernel's date";
    EXPECT_NE(ktest_debug_port().find("Effective memory must be 2/8 MBytes\n"), std::string::npos);
}

void check_strings(const CPUState&)
{
    expect_ktest_group_passed("strings", 40);
    const KtestGroup g = ktest_group("strings");
    uint32_t seed = 0x24040001;
    // The guest takes this value before its first srand, so it matches only if nothing drew from
    // the generator earlier.
    EXPECT_EQ(g.v[0], console_rand(seed)) << "the seed the kernel starts with";
    seed = 1;
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(g.v[i], console_rand(seed)) << i;
    }
    // The input holds 42 twice and both must survive the sort. The range below ends before v[14],
    // which holds the number of comparisons and is not compared here; the words turn back into
    // signed values, 0xFFFFFED4 into -300.
    const std::vector<int32_t> sorted = {-300, -7, 0, 1, 5, 9, 42, 42, 77, 1000};
    EXPECT_EQ(std::vector<int32_t>(g.v + 4, g.v + 14), sorted);
    EXPECT_NE(ktest_debug_port().find("ktest strings: -12|   34|ab  |0000BEEF|ok|K\n"), std::string::npos)
        << ktest_debug_port();
}

void check_root_counters(const CPUState&)
{
    expect_ktest_group_passed("rcnt", 20);
    const KtestGroup g = ktest_group("rcnt");
    // 0x08 resets at the target, 0x10 interrupts there and 0x40 repeats. Counter 1's 0x149 is
    // 0x100 for the other clock, 0x40, 0x08 and 0x01 for the gate; counter 0 has just 0x48.
    EXPECT_EQ(g.v[0], 0x58u) << "reset at target, repeated interrupt at the target, system clock";
    EXPECT_EQ(g.v[1], 0x149u) << "gated, on the counter's other clock, no interrupt";
    EXPECT_EQ(g.v[2], 0x48u);
    EXPECT_EQ(g.v[3], 0x1000u);
    EXPECT_EQ(g.v[4], 0u) << "StartRCnt answers 0 for the vblank";
    EXPECT_EQ(g.v[5], 3u);
}

void check_events_and_hooks(const CPUState&)
{
    expect_ktest_group_passed("events", 20);
    const KtestGroup g = ktest_group("events");
    EXPECT_EQ(g.v[0], 1u) << "EnterCriticalSection answers that interrupts were on";
    EXPECT_GE(g.v[1], 3u);
    EXPECT_GE(g.v[2], 3u);
    // The expected table addresses come from the BIOS layout file, so moving the tables there
    // needs no change here.
    const KestravinV4::ConfigValue layout = KestravinV4::read_toml_file(KESTRAVIN_BIOS_LAYOUT);
    EXPECT_EQ(g.v[3], static_cast<uint32_t>(KestravinV4::config_find<int64_t>(layout, "calls", "b0_table")));
    EXPECT_EQ(g.v[4], static_cast<uint32_t>(KestravinV4::config_find<int64_t>(layout, "calls", "c0_table")));
}

void check_pads(const CPUState&)
{
    expect_ktest_group_passed("pads", 14);
    const KtestGroup g = ktest_group("pads");
    EXPECT_EQ(g.v[4], 0xFFu) << "InitPad's buffers say \"no pad\" until the first vblank";
    // Status in bits 0-7, ID in bits 8-15, buttons above. The ID's low digit counts halfwords of
    // data: 0x41 brings two bytes, 0x73 six.
    EXPECT_EQ(g.v[0], 0x00u | 0x41u << 8 | uint32_t(KTEST_PAD1_BUTTONS) << 16) << std::hex << g.v[0];
    EXPECT_EQ(g.v[1], 0x00u | 0x73u << 8 | uint32_t(KTEST_PAD2_BUTTONS) << 16) << std::hex << g.v[1];
    // Per pad the first data byte in bits 8-15 and the second in bits 0-7, 1 = pressed.
    auto old_format = [](uint16_t raw) { return ~uint32_t((raw & 0xFF) << 8 | raw >> 8) & 0xFFFF; };
    // Pad 1 fills the low half and pad 2 the high half. Raw buttons of 0xBEEF, for example, swap
    // to 0xEFBE and invert to 0x1041.
    const uint32_t want = old_format(KTEST_PAD1_BUTTONS) | old_format(KTEST_PAD2_BUTTONS) << 16;
    EXPECT_EQ(g.v[2], want) << std::hex << g.v[2];
    EXPECT_EQ(g.v[3], want);
}

void check_gpu_helpers(const CPUState&)
{
    expect_ktest_group_passed("gpu", 18);
    const KtestGroup g = ktest_group("gpu");
    const uint16_t* vram = gpu_get_vram();
    auto pixel = [vram](uint32_t x, uint32_t y) { return vram[y * 1024 + x]; };
    constexpr uint32_t kRow = 480;
    EXPECT_EQ(g.v[36] & 0xFFFF, 0x001Fu) << "the fill is red";
    // The last pixel inside a 16-pixel square; the next check takes the first column outside it.
    EXPECT_EQ(pixel(15, kRow + 15), 0x001Fu);
    EXPECT_EQ(pixel(16, kRow), 0u) << "and no wider than asked";
    // A word carries two pixels, the left one in its low half. The block is four pixels wide, so
    // word 3 holds pixels 66 and 67 of the second row.
    EXPECT_EQ(pixel(64, kRow), g.v[0] & 0xFFFF);
    EXPECT_EQ(pixel(65, kRow), g.v[0] >> 16);
    EXPECT_EQ(pixel(67, kRow + 1), g.v[3] >> 16);
    EXPECT_EQ(g.v[0], 0x7C1F03E0u);
    for (uint32_t i = 0; i < 32; ++i) {
        // At i = 31 the high half reaches 31 * 0x0421 = 0x7FFF, so it never touches bit 15; that
        // word is 0x7FFF7FA2.
        EXPECT_EQ(g.v[4 + i], (i * 0x0421u) << 16 | (0x7FFF - i * 3)) << i;
    }
    // 32 words are 64 pixels, two rows of 32, which makes this the last pixel of the block.
    EXPECT_EQ(pixel(128 + 31, kRow + 1), g.v[4 + 31] >> 16);
    EXPECT_EQ(g.v[37] & 0xFFFF, 0x03E0u) << "the list's rectangle is green";
    EXPECT_EQ(pixel(215, kRow + 15), 0x03E0u);
    EXPECT_EQ(pixel(216, kRow + 15), 0u);
}

void check_cdrom_and_devices(const CPUState&)
{
    expect_ktest_group_passed("cdrom", 40);
    const KtestGroup g = ktest_group("cdrom");
    PS1::ISOReader reader;
    // The host's own reader opens the same disc, so the guest's sector and size are compared with
    // a second opinion.
    ASSERT_TRUE(reader.Open(KTEST_DISC));
    PS1::ISOFileEntry file;
    ASSERT_TRUE(reader.FindFile("DATA/KTEST.DAT", file));
    EXPECT_EQ(g.v[1], file.lba) << "CdGetLbn";
    EXPECT_EQ(g.v[4], file.lba) << "firstfile's first sector";
    EXPECT_EQ(g.v[3], file.size);
    EXPECT_EQ(g.v[3], test_support::read_bytes(KTEST_DATA).size());
    EXPECT_EQ(g.v[2], 4u) << "CHILD.EXE, DATA, KTST_000.01, SYSTEM.CNF";
    // The first character is the lowest byte, as a little-endian load of the four gives it.
    EXPECT_EQ(g.v[5], uint32_t('C' | 'D' << 8 | 'K' << 16 | 'S' << 24));
    EXPECT_NE(ktest_debug_port().find("ktest cdrom: tty\n"), std::string::npos);
    EXPECT_NE(ktest_debug_port().find("ktest cdrom: output again\n"), std::string::npos);
}

void check_memory_cards(const CPUState&)
{
    expect_ktest_group_passed("cards", 45);
    const KtestGroup g = ktest_group("cards");
    // Counting starts at 1, so a slot left at zero matches none of the outcomes.
    enum : uint32_t { kDone = 1, kNoCard, kError, kNewCard };
    const std::vector<uint32_t> events = {kNewCard, kNoCard, kDone, kDone, kError, kDone, kDone, kNoCard};
    EXPECT_EQ(std::vector<uint32_t>(g.v, g.v + 8), events)
        << "_card_info: new, no card; _card_clear; _card_info; _card_load unformatted, then formatted; "
           "_card_write; _card_read of port 2";
    EXPECT_EQ(g.v[8], 1u) << "the first file takes the first block";
    // The card's file: the first block as a card formatted anew, the files' bytes where their blocks
    // are.
    const std::vector<uint8_t> card = test_support::read_bytes(ktest_card_path());
    // 16 blocks of 8192 bytes, or 1024 sectors of 128. It must hold before the fixed offsets below
    // are indexed.
    ASSERT_EQ(card.size(), 131072u);
    std::vector<uint8_t> fresh(131072);
    memcard_format_image(fresh.data());
    // Block 0 holds the card's directory, so an entry left behind by a file would show up here.
    EXPECT_TRUE(std::equal(card.begin(), card.begin() + 8192, fresh.begin())) << "format wrote block 0";
    for (uint32_t i = 0; i < 256; ++i) {
        // The pattern wraps at a byte: i = 36 gives 257, stored as 1.
        ASSERT_EQ(card[8192 + i], uint8_t(i * 7 + 5)) << "KTEST2, byte " << i;
    }
    for (uint32_t i = 0; i < 128; ++i) {
        // Sector 960 is the start of block 15; the next check reads sector 1 of block 3, from byte
        // 24704.
        ASSERT_EQ(card[960 * 128 + i], uint8_t(i * 3 + 1)) << "the raw sector, byte " << i;
        ASSERT_EQ(card[(3 * 64 + 1) * 128 + i], uint8_t(i * 7 + 5)) << "KTEST-BIG's second block, byte " << i;
    }
    EXPECT_EQ(card[4 * 8192], 0x55u) << "blocks no file took keep their bytes";
}

void check_program_loading(const CPUState& ctx_)
{
    expect_ktest_group_passed("load", 15);
    const KtestGroup g = ktest_group("load");
    EXPECT_EQ(g.v[0], 0x80180000u) << "LoadTest answers the child's entry point";
    EXPECT_EQ(g.v[1], 1u);
    EXPECT_EQ(g.v[3], 0xAAAAu);
    EXPECT_EQ(g.v[4], 0xBBBBu);
    // The child replaced the program through LoadExec and its return ended the guest.
    EXPECT_EQ(ctx_.gpr[2], 0xC0DEu);
    EXPECT_EQ(ctx_.pc, 0u);
    // The program prints this only if LoadExec comes back to it, which a successful one does not.
    EXPECT_EQ(ktest_debug_port().find("LoadExec returned"), std::string::npos);
    constexpr uint32_t kRecord = 0x801C0000;
    auto word = [](uint32_t n) { return psx_read_word(kRecord + 4 * n); };
    EXPECT_EQ(word(0), 0x444C4843u) << "the child ran";
    EXPECT_EQ(word(1), 2u) << "twice: by Exec, then by LoadExec";
    // From word 2 on, a field has one word per run, Exec's first and LoadExec's second; the + 1
    // picks the second run.
    EXPECT_EQ(word(2 + 1), 1u) << "LoadExec enters with param1 = 1";
    EXPECT_EQ(word(4 + 1), 0u) << "and param2 = 0";
    EXPECT_EQ(word(6 + 1), 0x801FFF00u) << "on the stack LoadExec named";
    EXPECT_EQ(word(8 + 1), 1u) << "its data loaded again";
    EXPECT_EQ(word(10 + 1), 1u) << "its BSS zeroed again";
}

// One run per way the program runs (the card exchanges make a run cost a second or two): every
// group is checked on it.
TEST_P(KernelServices, EveryGroupGetsTheConsolesResults)
{
    const struct {
        const char* group;
        void (*check)(const CPUState&);
    } groups[] = {
    {"memory", check_memory},
    {"strings", check_strings},
    {"root counters", check_root_counters},
    {"events and hooks", check_events_and_hooks},
    {"pads", check_pads},
    {"gpu helpers", check_gpu_helpers},
    {"cdrom and devices", check_cdrom_and_devices},
    {"memory cards", check_memory_cards},
    {"program loading", check_program_loading},
    };
    for (const auto& g : groups) {
        SCOPED_TRACE(g.group);
        // A fatal assertion leaves only the check it stands in, so the later groups are still
        // checked, with the trace naming the one that failed.
        g.check(ctx_);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, KernelServices, ::testing::Values(KtestMode::Compiled, KtestMode::Interpreted),
                         [](const ::testing::TestParamInfo<KtestMode>& info) {
                             // The suffix of the test's name, used to pick one mode with a filter;
                             // without it the runs would be numbered 0 and 1.
                             return info.param == KtestMode::Compiled ? std::string("Compiled")
                                                                      : std::string("Interpreted");
                         });

}  // namespace
