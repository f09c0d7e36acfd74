/*
 * Boots the memory bus from a made-up ROM and drives its guest read and write functions, checking
 * the value of an access together with the counters, traces, watchers and device calls it leaves
 * behind. Many tests walk a table: each row seeds state, makes one access through bus_read or
 * bus_write and compares the outcome. Bus state is global and its counters keep running, so a test
 * notes a counter before the access and checks the difference. Seeding and inspection of RAM go
 * straight to the host buffer, past the store path under test. Booting clears RAM, so seeds are
 * planted after fake_boot_bus. Device traffic is captured as text in one shared log, which is
 * emptied before each case.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "interp/dirty_ram_interp.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/psx_bios_registry.h"
#include "tests/runtime/core/memory/fakes.h"

namespace {

class Bus : public FreshBus {};
// A suite of its own because GoogleTest runs suites whose names end in DeathTest before the
// others, which keeps its child processes apart from state and threads that ordinary tests may
// leave behind.
class BusDeathTest : public FreshBus {};

// The store PCs of the BIOS image (and game) the bus's special cases were first written for.
const uint32_t kRam0StorePcs[] = {
    0x80012434, 0x800125AC, 0xBFC04E90, 0xBFC04EF0, 0xBFC05164,
    0xBFC0D634, 0xBFC3EEB4, 0xBFC405E4, 0xBFC40788, 0xBFC41C50,
};

// Chooses which BIOS image the bus believes it is running. The descriptor is reset first in both
// cases, so `false` leaves an image that names no store PCs. The list is handed over as pointer
// plus count, so the array has to outlive the descriptor; it is a namespace constant for that
// reason.
void use_image_with_store_workarounds(bool with)
{
    psx_bios_image = {};
    if (with) {
        psx_bios_image.low_scratch_store_pc = 0xBFC10A00;
        psx_bios_image.card_evcb_store_pc = 0xBFC117E4;
        psx_bios_image.gp0_from_a0_store_pc = 0xBFC38B1C;
        psx_bios_image.ram0_store_pcs = kRam0StorePcs;
        psx_bios_image.ram0_store_pc_count = sizeof(kRam0StorePcs) / sizeof(kRam0StorePcs[0]);
    }
}

// Reads a RAM word without going through the bus: no mirrors, no counters, no I/O sync. `off` is a
// plain byte offset from the start of RAM and is not masked, so a guest address such as 0x80000100
// must be passed as 0x100.
uint32_t ram_word(uint32_t off)
{
    uint32_t v;
    std::memcpy(&v, memory_get_ram_ptr() + off, 4);
    return v;
}

// Plants a RAM word behind the bus's back. No store is counted, no page turns dirty and no store
// filter gets a say, so a test can set up an old value and then attribute every side effect to the
// guest store that follows.
void set_ram_word(uint32_t off, uint32_t v)
{
    std::memcpy(memory_get_ram_ptr() + off, &v, 4);
}

// Picks the bus function by width in bytes; anything other than 4 or 2 is a byte read. Narrow
// results are widened to 32 bits, so one table column can hold the expected value for all widths.
uint32_t bus_read(uint32_t addr, int width)
{
    switch (width) {
    case 4:
        return psx_read_word(addr);
    case 2:
        return psx_read_half(addr);
    default:
        return psx_read_byte(addr);
    }
}

// The counterpart of bus_read. The value is cut to the width before the call: 0x12345678 written
// with width 2 arrives as 0x5678.
void bus_write(uint32_t addr, int width, uint32_t value)
{
    switch (width) {
    case 4:
        psx_write_word(addr, value);
        break;
    case 2:
        psx_write_half(addr, uint16_t(value));
        break;
    default:
        psx_write_byte(addr, uint8_t(value));
        break;
    }
}

// ---- recording devices ---------------------------------------------------------------------

std::string g_log;
// The answer sio_hold gives when the bus asks whether bit 7 of the interrupt mask may be cleared.
// A test sets it for each case before the write.
bool g_hold_bit7 = false;

// Appends one call to the log in a fixed form, for example "sio.w 1F801040 00000077;". The closing
// semicolon lets several calls be compared as one string, order included. The longest name used,
// "sio.handoff", makes 30 characters, well within the 48-byte buffer.
void note(const char* what, uint32_t addr, uint32_t value)
{
    char line[48];
    std::snprintf(line, sizeof(line), "%s %08X %08X;", what, addr, value);
    g_log += line;
}

// Every device register reads as a tag in the top byte plus the low 24 address bits, so a wrong
// address, lane or shift shows in the value.
uint32_t dev_value(uint32_t addr) { return 0x5A000000u | (addr & 0xFFFFFF); }

// Reads log a zero as their value and answer with the tag: 0x1F801044 gives 0x5A801044, whose low
// byte 0x44 proves which register was asked.
uint32_t sio_read(uint32_t a) { note("sio.r", a, 0); return dev_value(a); }
void sio_write(uint32_t a, uint32_t v) { note("sio.w", a, v); }
// The argument goes into the first number of the log entry, though it is no address.
void sio_tick(uint32_t c) { note("sio.tick", c, 0); }
// Not logged, so a test that compares the whole log sees the handoff without the question that
// came before it.
bool sio_hold() { return g_hold_bit7; }
void sio_handoff(uint32_t o, uint32_t n) { note("sio.handoff", o, n); }
uint32_t cd_read(uint32_t a) { note("cd.r", a, 0); return dev_value(a); }
void cd_write(uint32_t a, uint32_t v) { note("cd.w", a, v); }
// The GPU's read ports take no address, so they answer with fixed values that differ from each
// other, and the log tells which of the two was used.
uint32_t gpu_gpuread() { note("gpu.read", 0, 0); return 0x11112222; }
uint32_t gpu_gpustat() { note("gpu.stat", 0, 0); return 0x1C000000; }
void gpu_gp0(uint32_t w) { note("gpu.gp0", 0, w); }
void gpu_gp1(uint32_t w) { note("gpu.gp1", 0, w); }
void gpu_source(uint32_t a) { note("gpu.src", a, 0); }
uint32_t mdec_read(uint32_t a) { note("mdec.r", a, 0); return dev_value(a); }
void mdec_write(uint32_t a, uint32_t v) { note("mdec.w", a, v); }
uint32_t spu_read(uint32_t a) { note("spu.r", a, 0); return dev_value(a); }
void spu_write(uint32_t a, uint32_t v) { note("spu.w", a, v); }

// Routes all five device groups to the recorders above. Tests call it after the boot; without it
// the ports have no device behind them, and a read of 0x1F801810 counts as open bus, as the read
// table expects.
void attach_recording_devices()
{
    const PsxSioPorts sio = {sio_read, sio_write, sio_tick, sio_hold, sio_handoff, nullptr};
    const PsxCdromPorts cd = {cd_read, cd_write};
    const PsxGpuPorts gpu = {gpu_gpuread, gpu_gpustat, gpu_gp0, gpu_gp1, gpu_source};
    const PsxMdecPorts mdec = {mdec_read, mdec_write};
    const PsxSpuPorts spu = {spu_read, spu_write};
    memory_attach_sio(&sio);
    memory_attach_cdrom(&cd);
    memory_attach_gpu(&gpu);
    memory_attach_mdec(&mdec);
    memory_attach_spu(&spu);
}

// ---- address decode ------------------------------------------------------------------------

TEST_F(Bus, ReadsDecodeTheAddressMap)
{
    fake_boot_bus();
    set_ram_word(4, 0xCAFEBABE);
    // Bytes are laid out lowest address first, so this little-endian word reads back as
    // 0x11223344.
    std::memcpy(memory_get_scratchpad_ptr() + 0x10, "\x44\x33\x22\x11", 4);
    // The cache control register must hold something other than zero, so that the word read, which
    // returns it, can be told from the byte read of the same address, which yields the 0 of
    // ignored KSEG2.
    psx_write_word(0xFFFE0130, 0x0001E988);
    const uint32_t bios_word2 = 0x12345678u + 2 * 0x01010101u;

    // The last two columns are how far each counter must move for that one read. RAM repeats every
    // 2 MB: 0x80600004 without its segment bits is 0x600004, which leaves offset 4. Narrow reads
    // pick their lane from 0xCAFEBABE: the half at offset 6 is 0xCAFE and the byte at offset 7 is
    // 0xCA. An unmapped address reads 0 and still counts nothing, so value and counters are
    // checked apart.
    const struct {
        const char* what;
        uint32_t addr;
        int width;
        uint32_t expect;
        uint64_t kseg2_reads;
        uint64_t openbus_reads;
    } cases[] = {
        {"RAM mirror above 2 MB", 0x00200004, 4, 0xCAFEBABE, 0, 0},
        {"RAM mirror in KSEG0 at 6 MB", 0x80600004, 4, 0xCAFEBABE, 0, 0},
        {"RAM through KSEG1", 0xA0000004, 4, 0xCAFEBABE, 0, 0},
        {"RAM upper half", 0x80000006, 2, 0xCAFE, 0, 0},
        {"RAM top byte", 0x80000007, 1, 0xCA, 0, 0},
        {"cache control word", 0xFFFE0130, 4, 0x0001E988, 0, 0},
        {"cache control byte is plain KSEG2", 0xFFFE0130, 1, 0, 1, 0},
        {"KSEG2 with the RAM bits clear", 0xC0000004, 4, 0, 1, 0},
        {"scratchpad", 0x1F800010, 4, 0x11223344, 0, 0},
        {"scratchpad through KSEG0", 0x9F800010, 4, 0x11223344, 0, 0},
        {"BIOS through KSEG1", 0xBFC00008, 4, bios_word2, 0, 0},
        {"BIOS through KUSEG", 0x1FC00008, 4, bios_word2, 0, 0},
        {"past the BIOS", 0x1FC80000, 4, 0, 0, 0},
        {"unmapped hole", 0x1E000000, 4, 0, 0, 0},
        {"expansion 1 with an empty pool", 0x9F000000, 4, 0xFFFFFFFF, 0, 0},
        {"expansion 1 half", 0x1F000002, 2, 0xFFFF, 0, 0},
        {"GPUSTAT half is open bus", 0x1F801814, 2, 0, 0, 1},
        {"GPU port without a GPU", 0x1F801810, 4, 0, 0, 1},
        {"expansion 2 word is not counted", 0x1F802000, 4, 0, 0, 0},
        {"expansion 2 half is open bus", 0x1F802000, 2, 0, 0, 1},
        {"I/O hole", 0x1F801064, 4, 0, 0, 1},
        {"I_STAT word off its address", 0x1F801072, 4, 0, 0, 1},
    };
    for (const auto& c : cases) {
        const uint64_t kseg2 = g_kseg2_ignored_reads;
        const uint64_t openbus = g_io_openbus_reads;
        EXPECT_EQ(bus_read(c.addr, c.width), c.expect) << c.what;
        EXPECT_EQ(g_kseg2_ignored_reads - kseg2, c.kseg2_reads) << c.what;
        EXPECT_EQ(g_io_openbus_reads - openbus, c.openbus_reads) << c.what;
    }
    // The full-width form shows expansion region 1 as all ones at every width.
    EXPECT_EQ(psx_guest_read_half(0x1F000002), 0xFFFFFFFFu);
    EXPECT_EQ(psx_guest_read_byte(0x1F000003), 0xFFFFFFFFu);
}

TEST_F(Bus, WritesReachOnlyWritableStorage)
{
    fake_boot_bus();
    // Rows without a prior write rely on storage being zero after the boot and therefore use
    // addresses of their own. Merge rows show the untouched lanes: 0xBEEF stored at offset 2 of
    // 0x11223344 gives 0xBEEF3344, and 0x07 stored at offset 1 of 0x00000B88 gives 0x00000788. The
    // two KSEG2 rows read the cache control word afterwards to show that it stayed 0.
    const struct {
        const char* what;
        uint32_t pre_addr, pre_value;  // a word written first (pre_addr 0 = none)
        uint32_t addr;
        int width;
        uint32_t value;
        uint32_t check_addr, expect;  // word read afterwards
        uint64_t kseg2_writes, openbus_writes;
    } cases[] = {
        {"RAM through KSEG1, seen in a mirror", 0, 0, 0xA0000100, 4, 0xDEADBEEF, 0x00600100, 0xDEADBEEF, 0, 0},
        {"RAM half in the upper lane", 0, 0, 0x80000202, 2, 0x1234, 0x80000200, 0x12340000, 0, 0},
        {"RAM byte in the top lane", 0, 0, 0x80000303, 1, 0xAB, 0x80000300, 0xAB000000, 0, 0},
        {"scratchpad byte", 0, 0, 0x1F800021, 1, 0x5C, 0x1F800020, 0x00005C00, 0, 0},
        {"BIOS ignores writes", 0, 0, 0xBFC00000, 4, 0, 0xBFC00000, 0x12345678, 0, 0},
        {"KSEG2 is counted", 0, 0, 0xFFFE0000, 4, 1, 0xFFFE0130, 0, 1, 0},
        {"cache control half is plain KSEG2", 0, 0, 0xFFFE0130, 2, 0x55, 0xFFFE0130, 0, 1, 0},
        {"empty mod pool ignores writes", 0, 0, 0x9F000000, 4, 0, 0x9F000000, 0xFFFFFFFF, 0, 0},
        {"memory control half merges", 0x1F801008, 0x11223344, 0x1F80100A, 2, 0xBEEF, 0x1F801008, 0xBEEF3344, 0, 0},
        {"RAM size byte merges", 0x1F801060, 0x00000B88, 0x1F801061, 1, 0x07, 0x1F801060, 0x00000788, 0, 0},
        {"RAM size word off its address", 0x1F801060, 0x00000B88, 0x1F801062, 4, 0, 0x1F801060, 0x00000B88, 0, 1},
        {"expansion 2 word is dropped silently", 0, 0, 0x1F802000, 4, 1, 0x1F802000, 0, 0, 0},
        {"expansion 2 half is open bus", 0, 0, 0x1F802000, 2, 1, 0x1F802000, 0, 0, 1},
        {"I/O hole", 0, 0, 0x1F801064, 4, 1, 0x1F801064, 0, 0, 1},
    };
    for (const auto& c : cases) {
        // The preparing write is itself a guest store, so it has to come before the counters are
        // noted; otherwise the store count would rise by 2.
        if (c.pre_addr != 0) {
            psx_write_word(c.pre_addr, c.pre_value);
        }
        const uint64_t kseg2 = g_kseg2_ignored_writes;
        const uint64_t openbus = g_io_openbus_writes;
        const uint64_t stores = g_guest_store_count;
        bus_write(c.addr, c.width, c.value);
        // Every row expects exactly one counted store, including those whose data goes nowhere:
        // the count is of stores issued, not of stores that landed.
        EXPECT_EQ(g_guest_store_count - stores, 1u) << c.what;
        EXPECT_EQ(g_kseg2_ignored_writes - kseg2, c.kseg2_writes) << c.what;
        EXPECT_EQ(g_io_openbus_writes - openbus, c.openbus_writes) << c.what;
        EXPECT_EQ(psx_read_word(c.check_addr), c.expect) << c.what;
    }
}

TEST_F(Bus, IoAccessesSyncDevicesAndCount)
{
    fake_boot_bus();
    // With the watch at 3, each I/O access is expected to add three hits, so the two I/O accesses
    // below give 6, while the RAM and scratchpad reads add none.
    g_shadow_mmio_watch = 3;
    const uint64_t syncs = g_fake_mmio_syncs;
    const uint64_t mmio = g_mmio_access_count;
    const uint64_t shadow = g_shadow_mmio_hits;
    psx_read_word(0x1F801074);
    psx_write_half(0x1F801100, 1);
    psx_read_word(0x80000000);   // RAM: not an I/O access
    psx_read_word(0x1F800000);   // scratchpad: not an I/O access
    EXPECT_EQ(g_fake_mmio_syncs - syncs, 2u);
    EXPECT_EQ(g_mmio_access_count - mmio, 2u);
    EXPECT_EQ(g_shadow_mmio_hits - shadow, 6u);
}

// ---- interrupt registers -------------------------------------------------------------------

TEST_F(Bus, InterruptRegisterWrites)
{
    fake_boot_bus();
    uint32_t cause = 0;
    // The bus reports a pending interrupt through this pointer: bit 10 is set while an enabled
    // line is raised and drops again once none is.
    psx_irq_set_cause_ptr(&cause);
    // Writing I_STAT ANDs: 0x3 with 0xFFFE leaves 0x2, and since bit 0 went from 1 to 0, one
    // vblank acknowledge is counted. Writing I_MASK replaces, but only in the lanes touched and
    // only for bits 0 to 10: byte 0x12 at offset 1 is 0x1200, of which 0x200 survives, and with
    // the old low byte 0xFF the mask becomes 0x2FF.
    const struct {
        const char* what;
        uint32_t stat0, mask0;
        uint32_t addr;
        int width;
        uint32_t value;
        uint32_t stat, mask;
        uint64_t vblank_acks;
    } cases[] = {
        {"word acknowledge clears the zero bits", 0x3, 0x1, 0x1F801070, 4, 0x0000FFFE, 0x2, 0x1, 1},
        {"acknowledge without a pending vblank", 0x6, 0x4, 0x1F801070, 4, 0, 0x0, 0x4, 0},
        {"byte acknowledge touches lines 8..10 only", 0x7FF, 0, 0x1F801071, 1, 0, 0x0FF, 0, 0},
        {"upper half holds no lines", 0x7FF, 0, 0x1F801072, 2, 0, 0x7FF, 0, 0},
        {"mask word keeps eleven lines", 0x1, 0, 0x1F801074, 4, 0xFFFFFFFF, 0x1, 0x7FF, 0},
        {"mask byte touches its lane only", 0, 0x0FF, 0x1F801075, 1, 0x12, 0, 0x2FF, 0},
        {"mask upper half holds no lines", 0, 0x005, 0x1F801076, 2, 0xFFFF, 0, 0x005, 0},
        {"mask off its word address", 0, 0x005, 0x1F801075, 4, 0xFFFFFFFF, 0, 0x005, 0},
    };
    for (const auto& c : cases) {
        // Set directly, because a guest write to I_STAT can clear lines but never raise them.
        i_stat = c.stat0;
        i_mask = c.mask0;
        const uint64_t acks = g_vblank_ack_count;
        bus_write(c.addr, c.width, c.value);
        EXPECT_EQ(psx_read_word(0x1F801070), c.stat) << c.what;
        EXPECT_EQ(psx_read_half(0x1F801074), c.mask) << c.what;
        EXPECT_EQ(g_vblank_ack_count - acks, c.vblank_acks) << c.what;
        // Recomputed from the expected registers. Stat 0x2 with mask 0x1 has a line raised but not
        // enabled, so bit 10 must be clear; stat 0x1 with mask 0x7FF must set it.
        EXPECT_EQ((cause >> 10) & 1, (c.stat & c.mask) != 0 ? 1u : 0u) << c.what;
    }
}

TEST_F(Bus, ClearingMaskBit7AsksTheSerialPort)
{
    fake_boot_bus();
    attach_recording_devices();
    // The PC the trace is expected to give as the source of each mask write.
    g_debug_last_store_pc = 0x80012340;
    // In the first row the guest writes 0x01 over 0x81 while the port holds on: bit 7 stays in the
    // mask, giving 0x81, and is raised in I_STAT instead. No clear is counted then, because the
    // flags follow the mask that results and not the value written. In the last row the port would
    // hold too, but bit 7 is not being cleared, so I_STAT stays untouched.
    const struct {
        const char* what;
        uint32_t old_mask;
        uint32_t write;
        bool hold;
        uint32_t new_mask;
        uint32_t stat_bit7;
        uint8_t set_flag, cleared_flag;
    } cases[] = {
        {"held by the card", 0x81, 0x01, true, 0x81, 0x80, 0, 0},
        {"let go", 0x81, 0x01, false, 0x01, 0, 0, 1},
        {"set from clear", 0x01, 0x81, false, 0x81, 0, 1, 0},
        {"stays set", 0x80, 0x84, true, 0x84, 0, 0, 0},
    };
    for (const auto& c : cases) {
        i_stat = 0;
        i_mask = c.old_mask;
        g_hold_bit7 = c.hold;
        g_log.clear();
        const uint32_t sets = memory_get_imask_bit7_set_count();
        const uint32_t clears = memory_get_imask_bit7_clear_count();
        int32_t slot = 0;
        uint32_t total = 0;
        // Taken before the write, the next free slot is where the new record will land. The
        // fixture empties the trace, so these few records cannot wrap and `slot + 1` is a sound
        // expectation.
        memory_get_imask_trace(&slot, &total);

        psx_write_word(0x1F801074, c.write);

        EXPECT_EQ(i_mask, c.new_mask) << c.what;
        EXPECT_EQ(i_stat & 0x80, c.stat_bit7) << c.what;
        int32_t next = 0;
        uint32_t total_after = 0;
        const PsxImaskTraceRecord& r = memory_get_imask_trace(&next, &total_after)[slot];
        EXPECT_EQ(total_after, total + 1) << c.what;
        EXPECT_EQ(next, slot + 1) << c.what;
        EXPECT_EQ(r.old_mask, c.old_mask) << c.what;
        EXPECT_EQ(r.new_mask, c.new_mask) << c.what;
        EXPECT_EQ(r.store_pc, 0x80012340u) << c.what;
        // The trace keeps the width in bits, unlike the byte widths used by bus_read and
        // bus_write.
        EXPECT_EQ(r.width, 32) << c.what;
        EXPECT_EQ(r.bit7_set, c.set_flag) << c.what;
        EXPECT_EQ(r.bit7_cleared, c.cleared_flag) << c.what;
        EXPECT_EQ(memory_get_imask_bit7_set_count() - sets, c.set_flag) << c.what;
        EXPECT_EQ(memory_get_imask_bit7_clear_count() - clears, c.cleared_flag) << c.what;
        char handoff[48];
        std::snprintf(handoff, sizeof(handoff), "sio.handoff %08X %08X;", c.old_mask, c.new_mask);
        // Comparing the whole log also proves there was one handoff and no other port call. It
        // carries the mask that took effect: in the held case 0x81 to 0x81, although 0x01 was
        // written.
        EXPECT_EQ(g_log, handoff) << c.what;
    }
}

// The slot index wraps but the total does not. Write number 4097 (i = 4096) goes into slot 0
// again, leaving 1 as the next slot and 4097 as the total. This depends on the fixture handing
// over an empty trace.
TEST_F(Bus, ImaskTraceWrapsAfter4096Records)
{
    fake_boot_bus();
    for (int i = 0; i < 4097; ++i) {
        psx_write_byte(0x1F801074, uint8_t(i));
    }
    int32_t next = -1;
    uint32_t total = 0;
    const PsxImaskTraceRecord* trace = memory_get_imask_trace(&next, &total);
    EXPECT_EQ(next, 1);
    EXPECT_EQ(total, 4097u);
    EXPECT_EQ(trace[0].new_mask, 4096u & 0xFF);
    EXPECT_EQ(trace[0].width, 8);
}

// ---- device ports --------------------------------------------------------------------------

TEST_F(Bus, DevicePortsByWidthAndLane)
{
    use_image_with_store_workarounds(true);
    fake_boot_bus();
    attach_recording_devices();
    // Static because debug_cpu_ptr still points at it when the test has returned.
    static CPUState cpu = {};
    // The BIOS send loop row expects the source to be the word just below a0: 0x80010008 - 4,
    // without the segment bits, is 0x00010004. From another store PC the source is the port
    // address itself.
    cpu.gpr[4] = 0x80010008;  // a0
    debug_cpu_ptr = &cpu;

    struct Case {
        const char* what;
        bool write;
        uint32_t addr;
        int width;
        uint32_t value;       // written, or expected when reading
        uint32_t store_pc;
        const char* log;      // device calls in order; "" = open bus
    };
    // Values follow from dev_value. The MDEC half at 0x1F801826 reads 0x1F801824, gets 0x5A801824
    // and keeps the upper half, 0x5A80. The MDEC byte write reads the same word, swaps byte 1 for
    // 0xAB and writes back 0x5A80AB24, hence two log entries. The serial port does not shift: the
    // byte at 0x1F801045 is the low byte of the register at 0x1F801044, which is 0x44.
    const Case cases[] = {
        {"serial byte reads the word register unshifted", false, 0x1F801045, 1, 0x44, 0, "sio.r 1F801044 00000000;"},
        {"serial half", false, 0x1F80104A, 2, 0x104A, 0, "sio.r 1F80104A 00000000;"},
        {"serial port 1 byte read is open bus", false, 0x1F801054, 1, 0, 0, ""},
        {"serial byte write goes to the word register", true, 0x1F801041, 1, 0x77, 0, "sio.w 1F801040 00000077;"},
        {"serial port 1 half write", true, 0x1F80105A, 2, 0xBEEF, 0, "sio.w 1F80105A 0000BEEF;"},
        {"I_STAT read lets the serial port catch up", false, 0x1F801070, 4, 0, 0, "sio.tick 00000000 00000000;"},
        {"CD-ROM byte", false, 0x1F801801, 1, 0x01, 0, "cd.r 1F801801 00000000;"},
        {"CD-ROM half is open bus", false, 0x1F801802, 2, 0, 0, ""},
        {"CD-ROM byte write", true, 0x1F801802, 1, 0x19, 0, "cd.w 1F801802 00000019;"},
        {"CD-ROM half write is open bus", true, 0x1F801802, 2, 0x19, 0, ""},
        {"GPUREAD", false, 0x1F801810, 4, 0x11112222, 0, "gpu.read 00000000 00000000;"},
        {"GPUSTAT", false, 0x1F801814, 4, 0x1C000000, 0, "gpu.stat 00000000 00000000;"},
        {"GP0 word names its port", true, 0x1F801810, 4, 0xE1000000, 0x80012000,
         "gpu.src 1F801810 00000000;gpu.gp0 00000000 E1000000;"},
        {"GP0 word from the BIOS send loop names the RAM word", true, 0x1F801810, 4, 0x02000000, 0xBFC38B1C,
         "gpu.src 00010004 00000000;gpu.gp0 00000000 02000000;"},
        {"GP1 word", true, 0x1F801814, 4, 0x03000001, 0, "gpu.gp1 00000000 03000001;"},
        {"GP1 half is open bus", true, 0x1F801814, 2, 1, 0, ""},
        {"MDEC half reads the word register and shifts", false, 0x1F801826, 2, 0x5A80, 0, "mdec.r 1F801824 00000000;"},
        {"MDEC word off its two registers is open bus", false, 0x1F801822, 4, 0, 0, ""},
        {"MDEC byte write merges into the word register", true, 0x1F801825, 1, 0xAB, 0,
         "mdec.r 1F801824 00000000;mdec.w 1F801824 5A80AB24;"},
        {"SPU half", false, 0x1F801C0E, 2, 0x1C0E, 0, "spu.r 1F801C0E 00000000;"},
        {"SPU word write passes all 32 bits", true, 0x1F801D80, 4, 0x12345678, 0, "spu.w 1F801D80 12345678;"},
        {"SPU byte write is open bus", true, 0x1F801D80, 1, 0x12, 0, ""},
    };
    for (const auto& c : cases) {
        g_log.clear();
        g_debug_last_store_pc = c.store_pc;
        // A row makes either a read or a write, so the sum of both counters serves for both kinds.
        const uint64_t openbus = g_io_openbus_reads + g_io_openbus_writes;
        if (c.write) {
            bus_write(c.addr, c.width, c.value);
        } else {
            EXPECT_EQ(bus_read(c.addr, c.width), c.value) << c.what;
        }
        EXPECT_EQ(g_log, c.log) << c.what;
        // Device and open bus exclude each other: an access that reached no device must be counted
        // once, and one that reached a device not at all.
        EXPECT_EQ(g_io_openbus_reads + g_io_openbus_writes - openbus, c.log[0] == '\0' ? 1u : 0u) << c.what;
    }
}

// Narrow writes keep the rest of the register. Byte 0xAB at offset 1 turns 0x00123456 into
// 0x0012AB56, and the half 0x0034 at offset 2 then gives 0x0034AB56. The steps build on each
// other, so their order matters.
TEST_F(Bus, PartialWritesOfDmaAndTimerRegistersMerge)
{
    fake_boot_bus();
    psx_write_word(0x1F8010A0, 0x00123456);
    psx_write_byte(0x1F8010A1, 0xAB);
    EXPECT_EQ(psx_read_word(0x1F8010A0), 0x0012AB56u);
    psx_write_half(0x1F8010A2, 0x0034);
    EXPECT_EQ(psx_read_word(0x1F8010A0), 0x0034AB56u);
    EXPECT_EQ(psx_read_half(0x1F8010A2), 0x0034u);
    EXPECT_EQ(psx_read_byte(0x1F8010A1), 0xABu);

    psx_write_word(0x1F801108, 0x1234);
    psx_write_byte(0x1F801109, 0xAB);
    EXPECT_EQ(psx_read_word(0x1F801108), 0xAB34u);
    EXPECT_EQ(psx_read_half(0x1F801108), 0xAB34u);
    // Timer registers are uneven here: byte writes merge as above, but a byte read finds open bus
    // and returns 0.
    const uint64_t openbus = g_io_openbus_reads;
    EXPECT_EQ(psx_read_byte(0x1F801108), 0u);
    EXPECT_EQ(g_io_openbus_reads - openbus, 1u);
}

// ---- mod pools -----------------------------------------------------------------------------

TEST_F(Bus, ModPoolAllocation)
{
    fake_boot_bus();
    EXPECT_EQ(psx_read_word(0x9F000000), 0xFFFFFFFFu);
    // The first block starts at the base of expansion region 1. From then on the allocated bytes
    // read as zeroed memory, and addresses beyond them still read as all ones.
    EXPECT_EQ(psx_mod_memory_alloc(16, 4), 0x9F000000u);
    EXPECT_EQ(psx_read_word(0x9F000000), 0u);
    psx_write_word(0x9F000004, 0x600DF00D);
    EXPECT_EQ(psx_read_word(0x9F000004), 0x600DF00Du);
    EXPECT_EQ(psx_read_word(0x1F000004), 0x600DF00Du);
    EXPECT_EQ(psx_read_word(0x9F000010), 0xFFFFFFFFu);  // past the fill level
    EXPECT_EQ(psx_read_word(0x9F00000E), 0xFFFFFFFFu);  // straddles the fill level

    // The rows share two fill levels, so order matters. In the GPU pool 3 bytes move the level to
    // 3, alignment 8 rounds it up to 8, and the next 8 bytes end at 0x10. In the other pool 16
    // bytes are already taken. A refused request returns 0 and must leave the level alone, or the
    // row asking for exactly the remaining 0x100000 - 16 bytes would fail.
    const struct {
        const char* what;
        bool gpu;
        uint32_t len, align, expect;
    } allocs[] = {
        {"GPU pool starts at its base", true, 3, 0, 0x80F00000},
        {"alignment rounds the fill level up", true, 8, 8, 0x80F00008},
        {"alignment not a power of two", false, 1, 3, 0},
        {"alignment above 4096", false, 1, 8192, 0},
        {"empty block", false, 0, 4, 0},
        {"larger than what is left", false, 0x100000 - 16 + 1, 1, 0},
        {"exactly what is left", false, 0x100000 - 16, 1, 0x9F000010},
        {"nothing left", false, 1, 1, 0},
    };
    for (const auto& a : allocs) {
        const uint32_t got = a.gpu ? psx_mod_gpu_dma_memory_alloc(a.len, a.align) : psx_mod_memory_alloc(a.len, a.align);
        EXPECT_EQ(got, a.expect) << a.what;
    }
    // The pool is now full to its last word, so even that one reads as memory, not as all ones.
    EXPECT_EQ(psx_read_word(0x9F0FFFFC), 0u);

    // The GPU-DMA pool shows in the top megabyte of every 16 MB block outside RAM.
    psx_write_word(0x80F00008, 0x0BADCAFE);
    EXPECT_EQ(psx_read_word(0x00F00008), 0x0BADCAFEu);
    EXPECT_EQ(psx_read_word(0x1FF00008), 0x0BADCAFEu);
    // Below the fill level the address keeps its pool offset and loses only the segment bits. Past
    // it the address counts as a RAM mirror: 0xF00010 modulo 2 MB is 0x100010. A plain RAM address
    // is also cut down to its word, 0x12346 to 0x12344.
    EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x80F00008), 0xF00008u);
    EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x80F00010), 0x100010u);  // past the fill level
    EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x80012346), 0x12344u);
}

// ---- the RAM store path --------------------------------------------------------------------

TEST_F(Bus, IsolatedCacheDropsStoresButCountsThem)
{
    fake_boot_bus();
    uint32_t sr = 0x00010000;
    // The bus looks through this pointer at each store, so assigning `sr` further down switches
    // isolation off without another call. Bit 16 of the status register is the one that isolates
    // the cache.
    memory_set_sr_ptr(&sr);
    EXPECT_EQ(memory_get_sr(), 0x00010000u);
    // Planted past the bus, so that page 0 is still unmarked when the dirty bitmap is checked
    // below.
    set_ram_word(0x100, 0x11111111);
    const uint64_t stores = g_guest_store_count;
    const uint64_t kseg2 = g_kseg2_ignored_writes;
    psx_write_word(0x80000100, 0);
    psx_write_half(0x80000100, 0);
    psx_write_byte(0x80000100, 0);
    psx_write_half(0xFFFE0000, 0);  // dropped as isolated before it counts as KSEG2
    psx_write_word(0xFFFE0130, 0x804);  // the cache-control register stays writable
    EXPECT_EQ(ram_word(0x100), 0x11111111u);
    EXPECT_EQ(g_guest_store_count - stores, 5u);
    EXPECT_EQ(g_kseg2_ignored_writes - kseg2, 0u);
    EXPECT_EQ(psx_read_word(0xFFFE0130), 0x804u);
    EXPECT_EQ(dirty_ram_get_bitmap(), 0u);  // a dropped store reaches no watcher

    sr = 0;
    psx_write_word(0x80000100, 0x22222222);
    EXPECT_EQ(ram_word(0x100), 0x22222222u);
}

std::vector<uint32_t> s_bus_rule_breaches;  // the addresses the guest-rule check was told of

// Stands in for the guest-rule hook. EXPECT_EQ reports a wrong kind of breach but carries on, so
// the address is recorded either way.
void note_bus_rule_breach(GuestRuleBreach breach, uint32_t detail)
{
    EXPECT_EQ(breach, GuestRuleBreach::IsolatedStoreOutsideFlushMode);
    s_bus_rule_breaches.push_back(detail);
}

// A store into the isolated cache is one the console's flush makes only in invalidate or tag-test
// mode: in any other mode it overwrites a cached word, which the guest-rule check hears of.
TEST_F(Bus, GuestRuleCheckHearsOfIsolatedStoresOutsideTheFlushModes)
{
    // Bit 1 of the cache control word is invalidate mode and bit 2 is tag-test mode: 0x802 has the
    // first and 0x804 the second, while 0x0001E988 has neither, so a store under it is a breach.
    // Status 0x401 lacks bit 16, so the cache is not isolated and the mode does not matter.
    const struct {
        const char* what;
        uint32_t sr, cache_ctrl;
        int width;
        uint32_t addr;
        bool breach;
    } cases[] = {
        {"word, usual cache control", 0x10000, 0x0001E988, 4, 0x80000100, true},
        {"byte, usual cache control", 0x10000, 0x0001E988, 1, 0x00000FF0, true},
        {"half, cache control off", 0x10000, 0, 2, 0x80000102, true},
        {"tag-test mode", 0x10000, 0x00000804, 4, 0x00000010, false},
        {"invalidate mode", 0x10000, 0x00000802, 4, 0x00000010, false},
        {"cache not isolated", 0x401, 0x0001E988, 4, 0x80000100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_boot_bus();
        uint32_t sr = 0;
        memory_set_sr_ptr(&sr);
        psx_write_word(PSX_CACHE_CTRL_ADDR, c.cache_ctrl);
        // Isolation starts only once the cache control register is set up, and the hook goes in
        // after both, so the single store below is all it can hear.
        sr = c.sr;
        s_bus_rule_breaches.clear();
        g_guest_rule_hook = note_bus_rule_breach;
        if (c.width == 4) {
            psx_write_word(c.addr, 0);
        } else if (c.width == 2) {
            psx_write_half(c.addr, 0);
        } else {
            psx_write_byte(c.addr, 0);
        }
        g_guest_rule_hook = nullptr;
        // The hook must be told the full guest address as stored to, segment bits included:
        // 0x80000100 and not 0x100.
        EXPECT_EQ(s_bus_rule_breaches, c.breach ? std::vector<uint32_t>{c.addr} : std::vector<uint32_t>{});
        // `sr` goes out of scope at the end of each round, so the bus has to let go of its address
        // here.
        memory_set_sr_ptr(nullptr);
    }
}

TEST_F(Bus, StoresDroppedAfterGameStart)
{
    fake_boot_bus();
    // A store is dropped only if the image names the PC, the game has started, the address is
    // covered and the width is a word; the rows change one of these at a time. The last row uses
    // store PC 0 with a reset descriptor, which must not count as a match.
    const struct {
        const char* what;
        bool image_has_them;  // the active image's descriptor names the store PCs
        bool started;
        uint32_t pc;
        uint32_t addr;
        int width;
        bool dropped;
    } cases[] = {
        {"game store to RAM 0", true, true, 0x800125AC, 0x80000000, 4, true},
        {"BIOS store to RAM 0", true, true, 0xBFC41C50, 0x00000000, 4, true},
        {"same store before the game started", true, false, 0x800125AC, 0x80000000, 4, false},
        {"same PC to RAM 4", true, true, 0x800125AC, 0x80000004, 4, false},
        {"other PC to RAM 0", true, true, 0x800125B0, 0x80000000, 4, false},
        {"same PC, byte store", true, true, 0x800125AC, 0x80000000, 1, false},
        {"boot scratch guard to RAM 12", true, true, 0xBFC10A00, 0x8000000C, 4, true},
        {"boot scratch guard to RAM 16", true, true, 0xBFC10A00, 0x80000010, 4, false},
        {"another image: same PC to RAM 0", false, true, 0x800125AC, 0x80000000, 4, false},
        {"another image: same PC to RAM 12", false, true, 0xBFC10A00, 0x8000000C, 4, false},
        {"unknown store PC 0 to RAM 0", false, true, 0, 0x80000000, 4, false},
    };
    for (const auto& c : cases) {
        use_image_with_store_workarounds(c.image_has_them);
        // The store under test writes 0, so a byte that still reads 0xEE proves that it was
        // dropped. 32 bytes cover all the offsets used, up to 0x10.
        std::memset(memory_get_ram_ptr(), 0xEE, 32);
        // Clears the mark that the previous row may have left on page 0, so bit 0 of the bitmap
        // speaks for this store alone.
        dirty_ram_reset_for_boot();
        g_fake_game_started = c.started;
        g_debug_last_store_pc = c.pc;
        const uint64_t stores = g_guest_store_count;
        bus_write(c.addr, c.width, 0);
        const uint32_t off = c.addr & 0x1F;
        EXPECT_EQ(memory_get_ram_ptr()[off] == 0xEE, c.dropped) << c.what;
        EXPECT_EQ(g_guest_store_count - stores, 1u) << c.what;
        // A dropped store must not mark its page either, although it still counts as a guest
        // store.
        EXPECT_EQ(dirty_ram_get_bitmap() & 1, c.dropped ? 0u : 1u) << c.what;
    }
}

TEST_F(Bus, FiredCardEventIsNotRearmedWhenProtected)
{
    // Set ahead of the boot, so that it is in place whenever the bus comes to read it.
    setenv("PSX_GREL_CARD_EVCB_PROTECT", "1", 1);
    fake_boot_bus();
    // The guarded store puts 0x2000 over the status word. It is refused only when status is
    // 0x4000, mode is 0x2000 or 0x0004, the game runs and the PC is the one the image names.
    // Neither status value in the table equals 0x2000, so RAM shows whether the store went
    // through.
    const struct {
        const char* what;
        uint32_t status, mode;
        bool started;
        uint32_t pc;
        bool dropped;
    } cases[] = {
        {"fired card event", 0x4000, 0x2000, true, 0xBFC117E4, true},
        {"fired card event, other mode", 0x4000, 0x0004, true, 0xBFC117E4, true},
        {"unknown mode", 0x4000, 0x1000, true, 0xBFC117E4, false},
        {"not fired", 0x1000, 0x2000, true, 0xBFC117E4, false},
        {"before the game started", 0x4000, 0x2000, false, 0xBFC117E4, false},
        {"another store PC", 0x4000, 0x2000, true, 0xBFC117E8, false},
    };
    use_image_with_store_workarounds(true);
    for (const auto& c : cases) {
        // The event block is laid out anew for each row, since a store that was let through has
        // replaced the status. The bus can recognise the block only by the words around 0x3000, so
        // all four are planted.
        set_ram_word(0x2FFC, 0xF0000011);
        set_ram_word(0x3000, c.status);
        set_ram_word(0x3004, c.mode);
        set_ram_word(0x3008, 0x2000);
        g_fake_game_started = c.started;
        g_debug_last_store_pc = c.pc;
        psx_write_word(0x80003000, 0x2000);
        EXPECT_EQ(ram_word(0x3000), c.dropped ? c.status : 0x2000u) << c.what;
    }
    // The same store of an image whose descriptor names no such PC is an ordinary store.
    use_image_with_store_workarounds(false);
    // The words at 0x2FFC and 0x3008 still hold what the last row put there, so the block is again
    // a fired card event and only the descriptor differs.
    set_ram_word(0x3000, 0x4000);
    set_ram_word(0x3004, 0x2000);
    g_fake_game_started = true;
    g_debug_last_store_pc = 0xBFC117E4;
    psx_write_word(0x80003000, 0x2000);
    EXPECT_EQ(ram_word(0x3000), 0x2000u);
    psx_bios_image = {};
}

TEST_F(Bus, RamStoresNotifyTheirWatchers)
{
    fake_boot_bus();
    // Kernel area: the page turns dirty once.
    const uint32_t gen = g_dirty_ram_code_gen;
    // 0x1234 and 0x1F00 both lie in page 1, so one bit is set and the code generation moves by 1,
    // not 2. The store to 0x10000 lies outside the kernel area and changes neither.
    psx_write_byte(0x80001234, 1);
    psx_write_word(0x80001F00, 1);
    psx_write_word(0x80010000, 1);  // above the kernel area
    EXPECT_EQ(dirty_ram_get_bitmap(), 1u << 1);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);

    // Interpreter caches of a page are dropped on the first store into it.
    g_dirty_ram_exec_page_bitmap[1] = 1u << 0;  // page 32 = 0x20000
    // Each page owns 128 bytes, or 1024 bits, one for each 4-byte instruction of a 4 KB page. Two
    // pages are filled so that page 33 can show that the store into page 32 cleared nothing beyond
    // its own page.
    std::memset(g_dirty_ram_dispatch_pc_bitmap + 32 * 128, 0xFF, 2 * 128);
    std::memset(g_dirty_ram_exec_pc_bitmap + 32 * 128, 0xFF, 2 * 128);
    psx_write_half(0x80020010, 7);
    EXPECT_EQ(g_dirty_ram_exec_page_bitmap[1], 0u);
    EXPECT_EQ(g_dirty_ram_dispatch_pc_bitmap[32 * 128 + 127], 0);
    EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[32 * 128], 0);
    EXPECT_EQ(g_dirty_ram_dispatch_pc_bitmap[33 * 128], 0xFF);
    EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[33 * 128], 0xFF);

    // Watched overlay pages count their stores.
    overlay_watch_set_range(0x30000, 0x100);
    // The watched range lies in page 0x30, so this store counts there, and the next one, in page
    // 0x31, is not counted.
    psx_write_word(0x80030004, 1);
    psx_write_word(0x80031000, 1);
    EXPECT_EQ(overlay_watch_pagegen_sum(0x30000, 1), 1u);
    EXPECT_EQ(overlay_watch_pagegen_sum(0x31000, 1), 0u);

    // The watched word keeps a ring of its stores.
    set_ram_word(0x79D44, 0x1111);
    g_debug_last_store_pc = 0x80044444;
    // Larger than 32 bits on purpose: the ring keeps the low half of the frame number, so
    // 0x100000007 is recorded as 7.
    s_frame_count = 0x100000007ull;
    psx_write_word(0x80079D44, 0x2222);
    psx_write_half(0x80079D44, 0x3333);  // only word stores are recorded
    EXPECT_EQ(g_d44_seq, 1u);
    EXPECT_EQ(g_d44_ring[0].seq, 0u);
    EXPECT_EQ(g_d44_ring[0].old_value, 0x1111u);
    EXPECT_EQ(g_d44_ring[0].value, 0x2222u);
    EXPECT_EQ(g_d44_ring[0].store_pc, 0x80044444u);
    // All ones means that no DMA channel made the store, as it came from the CPU.
    EXPECT_EQ(g_d44_ring[0].dma_channel, 0xFFFFFFFFu);
    EXPECT_EQ(g_d44_ring[0].frame, 7u);

    // Scratchpad stores are no RAM stores.
    dirty_ram_reset_for_boot();
    psx_write_word(0x1F800000, 1);
    EXPECT_EQ(dirty_ram_get_bitmap(), 0u);
}

// ---- BIOS file -----------------------------------------------------------------------------

TEST_F(Bus, BiosChecksumAndLongFiles)
{
    std::vector<uint8_t> rom = fake_bios_image(7);
    rom.resize(600000, 0xFF);  // only the first 512 KB are used
    // Calls memory_init directly, because the test needs a file longer than the one fake_boot_bus
    // supplies. The 0xFF tail would change the checksum if any of it were read.
    memory_init(fake_write_file("long.bin", rom).c_str());
    uint32_t sum = 0;
    // The checksum is the sum of all 131072 ROM words, wrapping at 32 bits. The loop rebuilds each
    // word from the seed 7 instead of reading the file back.
    for (uint32_t i = 0; i < PSX_BIOS_ROM_BYTES / 4; ++i) {
        sum += 7 + i * 0x01010101u;
    }
    EXPECT_EQ(memory_get_bios_checksum(), sum);
    // The last ROM word, index 131071, sits at 0xBFC00000 + 0x80000 - 4, so the image is loaded
    // right up to its end.
    EXPECT_EQ(psx_read_word(0xBFC7FFFC), 7 + (PSX_BIOS_ROM_BYTES / 4 - 1) * 0x01010101u);
}

TEST_F(Bus, MemoryInitClearsMachineState)
{
    fake_boot_bus();
    // RAM is cleared page by page where the system can: the first and last words too.
    const uint32_t ram_words[] = {0x80000000, 0x80000100, 0x80123456 & ~3u, 0x801FFFFC};
    // Each word is made non-zero through the bus, so that the zeros read after the second boot can
    // only come from the clearing.
    for (uint32_t a : ram_words) {
        psx_write_word(a, 5);
    }
    psx_write_word(0x1F800004, 5);
    psx_write_word(0x1F801060, 0xB88);
    psx_write_word(0x1F801000, 0x1F000000);
    i_stat = 3;
    i_mask = 3;
    EXPECT_EQ(psx_mod_memory_alloc(4, 4), 0x9F000000u);
    psx_write_word(0x9F000000, 9);
    // 0x40000 is page 64, which is bit 0 of bitmap word 2, the word checked after the second boot.
    dirty_ram_mark_executable_range(0x40000, 4);
    // A second boot within the same test: FreshBus does not run in between, so whatever is cleared
    // now was cleared by the boot.
    fake_boot_bus();
    for (uint32_t a : ram_words) {
        EXPECT_EQ(psx_read_word(a), 0u) << std::hex << a;
    }
    EXPECT_EQ(psx_read_word(0x1F800004), 0u);
    EXPECT_EQ(psx_read_word(0x1F801060), 0u);
    EXPECT_EQ(psx_read_word(0x1F801000), 0u);
    EXPECT_EQ(i_stat | i_mask, 0u);
    EXPECT_EQ(dirty_ram_get_bitmap_word(2), 0u);
    EXPECT_EQ(psx_read_word(0x9F000000), 9u);  // mod allocations survive the BIOS load
}

// Each EXPECT_EXIT runs memory_init in a child process, so its exit ends only the child. The exit
// code and the text on stderr must both match.
TEST_F(BusDeathTest, BiosFileErrors)
{
    std::vector<uint8_t> shortrom = fake_bios_image();
    // One byte short of the 524288 needed, the tightest case that must still be refused.
    shortrom.resize(524287);
    const std::string short_path = fake_write_file("short.bin", shortrom);
    EXPECT_EXIT(memory_init(short_path.c_str()), testing::ExitedWithCode(1),
                "FATAL: BIOS file .*short\\.bin is 524287 bytes \\(expected 524288\\)");
    const std::string missing = fake_temp_dir() + "/missing.bin";
    EXPECT_EXIT(memory_init(missing.c_str()), testing::ExitedWithCode(1),
                "FATAL: cannot open BIOS file: .*missing\\.bin");
    // On Linux, opening a directory for reading can succeed and fail only at the first read; the
    // bus must report it like a file that cannot be opened.
    EXPECT_EXIT(memory_init(fake_temp_dir().c_str()), testing::ExitedWithCode(1), "FATAL: cannot open BIOS file: ");
}

}  // namespace
