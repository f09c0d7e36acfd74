/*
 * Checks that a kernel body in RAM may be dispatched while its bytes match the BIOS ROM, and that
 * the remembered answer is dropped when RAM may have changed. A test boots a fake bus, asks about
 * entry PCs, disturbs RAM or the window, and asks again. The answer alone can't show whether a
 * body was compared again, so the tests also read the counters. The window and rows are globals,
 * so boot_with_kernel must run before the first query.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "runtime/core/kernel_bless.h"
#include "runtime/core/memory.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/psx_bios_registry.h"
#include "tests/runtime/core/memory/fakes.h"

namespace {

class KernelBless : public FreshBus {};
// GoogleTest runs suites whose names end in DeathTest before the others, hence the separate
// fixture.
class KernelBlessDeathTest : public FreshBus {};

// A kernel window 0x500..0x8FF copied from ROM offset 0x1000; rows sorted by entry PC, the first
// two sharing one body.
constexpr PsxBiosKernelBody BODIES[] = {
    {0x500, 0x500, 0x540},
    {0x520, 0x500, 0x540},
    {0x600, 0x600, 0x700},
    {0x700, 0x700, 0x780},
};

// Copies the window from ROM to RAM so that the bodies match at first. An empty window, or one
// that runs past the ROM, is still registered but not copied, which lets tests use such windows
// without an out-of-bounds memcpy here.
void boot_with_kernel(uint32_t lo = 0x500, uint32_t hi = 0x900, uint32_t rom_off = 0x1000)
{
    fake_boot_bus();
    psx_bios_image = {};
    psx_bios_image.kbless_ram_lo = lo;
    psx_bios_image.kbless_ram_hi = hi;
    psx_bios_image.kbless_rom_off = rom_off;
    psx_bios_kernel_bodies = BODIES;
    psx_bios_kernel_body_count = 4;
    if (hi > lo && rom_off + (hi - lo) <= PSX_BIOS_ROM_BYTES) {
        std::memcpy(memory_get_ram_ptr() + lo, memory_get_bios_rom_ptr() + rom_off, hi - lo);
    }
}

PsxKernelBlessStats stats()
{
    PsxKernelBlessStats s = {};
    psx_kernel_bless_stats(&s);
    return s;
}

// Both queries count as native hits, but the second is answered without another compare.
// body_count counts rows, so the two that share a body count separately.
TEST_F(KernelBless, FirstQueryComparesOnceAndIsCached)
{
    boot_with_kernel();
    EXPECT_TRUE(psx_kernel_bless_dispatchable(0x600));
    EXPECT_TRUE(psx_kernel_bless_dispatchable(0x600));
    PsxKernelBlessStats s = stats();
    EXPECT_EQ(s.body_count, 4u);
    EXPECT_EQ(s.verifies, 1u);
    EXPECT_EQ(s.native_hits, 2u);
    EXPECT_EQ(s.blessed, 1u);

    // Not an entry, or outside the window: no, and nothing is compared.
    for (uint32_t pc : {0x604u, 0x4FCu, 0x900u, 0x80000600u}) {
        // 0x604 lies inside a body but is no entry, 0x900 is the window's exclusive end, and
        // 0x80000600 shows that segment bits are not stripped from the PC.
        EXPECT_FALSE(psx_kernel_bless_dispatchable(pc)) << std::hex << pc;
    }
    EXPECT_EQ(stats().verifies, 1u);
}

// Each case has an answer remembered before its store, so one more verify afterwards means the
// store dropped it. Body ends are exclusive: 0x53F is the last byte of 0x500..0x53F and counts,
// while 0x780 is just past the body at 0x700 and doesn't.
TEST_F(KernelBless, StoresIntoABodyForgetItsAnswer)
{
    boot_with_kernel();
    const uint8_t* ram = memory_get_ram_ptr();
    const struct {
        const char* what;
        uint32_t addr;
        int width;
        uint32_t pc;
        bool reverified;
    } cases[] = {
        {"byte in the middle", 0x80000650, 1, 0x600, true},
        {"half at the start", 0x80000600, 2, 0x600, true},
        {"word inside", 0x80000604, 4, 0x600, true},
        {"byte just below the start", 0x800005FF, 1, 0x600, false},
        {"byte at the end", 0x80000780, 1, 0x700, false},
        {"byte in a body two rows share", 0x8000053F, 1, 0x520, true},
        {"outside the window", 0x80000900, 1, 0x600, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(psx_kernel_bless_dispatchable(c.pc)) << c.what;
        const uint64_t verifies = stats().verifies;
        const uint32_t off = c.addr & 0x1FFFFF;
        uint32_t same = 0;
        // Four bytes are read whatever the store's width. On a little-endian host the low byte or
        // half is what RAM holds at that address, so the narrower stores leave RAM unchanged too
        // and the body still matches.
        std::memcpy(&same, ram + off, 4);
        // Storing the bytes RAM already holds still counts as a write into the body.
        if (c.width == 4) {
            psx_write_word(c.addr, same);
        } else if (c.width == 2) {
            psx_write_half(c.addr, uint16_t(same));
        } else {
            psx_write_byte(c.addr, uint8_t(same));
        }
        EXPECT_TRUE(psx_kernel_bless_dispatchable(c.pc)) << c.what;
        EXPECT_EQ(stats().verifies - verifies, c.reverified ? 1u : 0u) << c.what;
    }
}

TEST_F(KernelBless, ChangedBodyIsRefusedUntilWrittenAgain)
{
    boot_with_kernel();
    memory_get_ram_ptr()[0x6F0] ^= 1;  // not through the bus: nobody is told
    EXPECT_FALSE(psx_kernel_bless_dispatchable(0x600));
    EXPECT_FALSE(psx_kernel_bless_dispatchable(0x600));
    // A refusal is remembered like an acceptance: the second query compared nothing.
    EXPECT_EQ(stats().verifies, 1u);
    EXPECT_EQ(stats().differing, 1u);
    EXPECT_TRUE(psx_kernel_bless_dispatchable(0x700));  // its neighbour is unaffected

    psx_write_byte(0x800006F0, memory_get_ram_ptr()[0x6F0] ^ 1);  // the BIOS copies it back
    EXPECT_TRUE(psx_kernel_bless_dispatchable(0x600));
    // The three compares are the refused body, its neighbour at 0x700, and the first body again
    // after the store.
    EXPECT_EQ(stats().verifies, 3u);
}

// A range that touches the window drops the answers of bodies it doesn't overlap as well: 0x8F0
// lies past the last body, which ends at 0x780. A range up to 0x501 takes in the window's first
// byte, one up to 0x500 stops just short.
TEST_F(KernelBless, ReplacedRangesForgetEveryBody)
{
    boot_with_kernel();
    const struct {
        const char* what;
        void (*replace)();
        bool forgets;
    } cases[] = {
        {"executable range over the window", [] { dirty_ram_mark_executable_range(0x8F0, 0x100); }, true},
        {"executable range beside the window", [] { dirty_ram_mark_executable_range(0x900, 0x100); }, false},
        {"executable range wrapping the address space", [] { dirty_ram_mark_executable_range(0x100, 0xFFFFFFFF); }, true},
        {"restored range over the window", [] { psx_kernel_bless_note_range(0, 0x501); }, true},
        {"restored range below the window", [] { psx_kernel_bless_note_range(0, 0x500); }, false},
        {"RAM restore", [] { overlay_watch_invalidate_after_ram_restore(); }, true},
        {"a store forgets one body, then a range over the window",
         [] {
             // This store drops the body at 0x700 alone, so the range that follows must still drop
             // the one at 0x500.
             psx_write_byte(0x80000700, memory_get_ram_ptr()[0x700]);
             psx_kernel_bless_note_range(0, 0x501);
         },
         true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(psx_kernel_bless_dispatchable(0x500));
        ASSERT_TRUE(psx_kernel_bless_dispatchable(0x700));
        ASSERT_EQ(stats().blessed, 2u);
        c.replace();
        EXPECT_EQ(stats().blessed, c.forgets ? 0u : 2u) << c.what;
    }
}

// RAM matches the ROM here, so the refusals come from the switch, and the zero count shows that no
// body was compared.
TEST_F(KernelBless, SwitchOffRefusesEverything)
{
    setenv("PSX_KERNEL_BLESS", "0", 1);
    boot_with_kernel();
    for (const auto& body : BODIES) {
        EXPECT_FALSE(psx_kernel_bless_dispatchable(body.pc));
    }
    EXPECT_EQ(stats().verifies, 0u);
}

// 0x500 is a listed entry in both boots; the window decides. The second boot must not keep the
// empty window of the first.
TEST_F(KernelBless, EmptyWindowRefusesAndBootRereadsTheImage)
{
    boot_with_kernel(0x500, 0x500);
    EXPECT_FALSE(psx_kernel_bless_dispatchable(0x500));
    boot_with_kernel();
    EXPECT_TRUE(psx_kernel_bless_dispatchable(0x500));
}

// Stores find their bodies through an index of the window: a window as large as the ROM (chunks
// of many bytes), a body across a chunk's edge, one starting below the window, and rows replaced
// after the index was made.
TEST_F(KernelBless, StoresFindTheirBodiesInAWideWindowAndInReplacedRows)
{
    static constexpr PsxBiosKernelBody WIDE[] = {
        {0x10, 0x0, 0x20},        // starts at the window's start
        {0x170, 0x170, 0x190},    // across the 128-byte chunk edge at 0x180
        {0xFFF0, 0xFFF0, 0x10000},  // the last body a kernel store can reach
    };
    static constexpr PsxBiosKernelBody OTHER[] = {{0x800, 0x800, 0x880}};
    boot_with_kernel(0x0, 0x80000, 0x0);
    // boot_with_kernel installs BODIES, so these rows have to replace them after it and before the
    // first query.
    psx_bios_kernel_bodies = WIDE;
    psx_bios_kernel_body_count = 3;
    const struct {
        uint32_t store;
        uint32_t pc;
        bool forgets;
    } cases[] = {
        {0x1C, 0x10, true}, {0x20, 0x10, false}, {0x16F, 0x170, false}, {0x17C, 0x170, true},
        {0x188, 0x170, true}, {0x190, 0x170, false}, {0xFFFC, 0xFFF0, true},
    };
    // 0x17C and 0x188 hit the same body from both sides of the chunk edge. 0x16F and 0x190 share a
    // chunk with that body but lie outside it, so the body's own bounds must decide.
    for (const auto& c : cases) {
        ASSERT_TRUE(psx_kernel_bless_dispatchable(c.pc)) << std::hex << c.store;
        const uint64_t verifies = stats().verifies;
        psx_write_byte(0x80000000u | c.store, memory_get_ram_ptr()[c.store]);
        EXPECT_TRUE(psx_kernel_bless_dispatchable(c.pc)) << std::hex << c.store;
        EXPECT_EQ(stats().verifies - verifies, c.forgets ? 1u : 0u) << std::hex << c.store;
    }

    // No boot happens between the two sets of rows, so an index made for WIDE has to be replaced,
    // or the store at 0x850 would find no body.
    psx_bios_kernel_bodies = OTHER;
    psx_bios_kernel_body_count = 1;
    ASSERT_TRUE(psx_kernel_bless_dispatchable(0x800));
    const uint64_t verifies = stats().verifies;
    psx_write_byte(0x80000850, memory_get_ram_ptr()[0x850]);
    EXPECT_TRUE(psx_kernel_bless_dispatchable(0x800));
    EXPECT_EQ(stats().verifies - verifies, 1u);
}

// 0x7FD00 + 0x400 is 0x80100, 0x100 bytes past the ROM's end. The query ends the process, so
// EXPECT_EXIT runs it in a child.
TEST_F(KernelBlessDeathTest, WindowBeyondTheRomIsFatalEvenWhenSwitchedOff)
{
    setenv("PSX_KERNEL_BLESS", "0", 1);
    boot_with_kernel(0x500, 0x900, 0x7FD00);
    EXPECT_EXIT(psx_kernel_bless_dispatchable(0x500), testing::ExitedWithCode(1),
                "FATAL: psx_bios_image kbless window \\[0x7FD00,\\+0x400\\) exceeds the 524288-byte ROM");
}

}  // namespace
