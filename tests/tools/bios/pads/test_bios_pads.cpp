// The whole machine from the reset vector: our translated BIOS boots a staged program that starts
// the kernel's pad reading (InitPad, StartPad) and waits for vblanks; at each one the kernel polls
// both pads over the serial port into the program's buffers. The host sets the pads through the
// serial port's setters, as the front end does. The program runs as compiled code and, with its
// tables left out, through the interpreter, with the same results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "interp/dirty_ram_interp.h"
#include "pad_reader/pad_reader_decls.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/text_guard.h"
#include "runtime/core/timers.h"
#include "runtime/recompiled/fntrace.h"
#include "runtime/recompiled/psx_bios_registry.h"
#include "runtime/recompiled/psx_game_dispatch.h"
#include "sio/sio.h"
#include "tests/support/elf_symbols.h"

namespace {

constexpr uint32_t kStaging = 0xF800;  // physical; where the BIOS looks for a program
constexpr uint32_t kBuffer = 34;
constexpr uint32_t kWaits = 3;

// Pad 1 digital with some buttons held; pad 2 analog with its sticks off centre.
constexpr uint16_t kButtons1 = 0xBEEF;
constexpr uint16_t kButtons2 = 0x7FFE;
constexpr uint8_t kSticks2[4] = {0x10, 0x20, 0xE0, 0xF0};  // left X, left Y, right X, right Y

struct Results {
    uint8_t port1[kBuffer];
    uint8_t port2[kBuffer];
    uint32_t port1_answers;
    uint32_t init_status;
    uint32_t done;
};

std::vector<uint8_t> s_text;

// Each test boots a machine that has never run: no game text registered, nothing interpreted, the
// game not started; it leaves the program's compiled tables installed as it found them.
class BiosPads : public testing::Test {
protected:
    void SetUp() override
    {
        tables_ = psx_game_tables();
        memory_reset_for_test();  // no traced ports left on the bus
        dirty_ram_text_guard_reset_for_test();
        dirty_ram_interp_reset_for_test();
        fntrace_reset_for_test();
    }
    void TearDown() override { psx_game_tables_install(tables_); }

private:
    const PsxGameTables* tables_ = nullptr;
};

// The launch code's start-up, reduced to what the guest needs here, with the pads as the host set
// them; runs the guest until the program returns. `prepare`, when given, runs just before the guest.
void run(bool compiled, bool pad2_connected, CPUState* ctx, void (*prepare)() = nullptr)
{
    psx_cycles_reset_for_boot();
    memory_init(KESTRAVIN_BIOS_IMAGE);
    dma_init();
    timers_init();
    interrupts_init();
    sio_init();
    psx_event_step_conservative_env_init();
    sio_set_pad_connected(0, 1);
    sio_set_pad_analog(0, 0, 0x80, 0x80, 0x80, 0x80);
    sio_set_pad_state_slot(0, kButtons1);
    sio_set_pad_connected(1, pad2_connected ? 1 : 0);
    sio_set_pad_analog(1, 1, 0x80, 0x80, 0x80, 0x80);
    sio_set_pad_sticks(1, kSticks2[0], kSticks2[1], kSticks2[2], kSticks2[3]);
    sio_set_pad_state_slot(1, kButtons2);
    ASSERT_NE(psx_bios_bundled(), nullptr);
    ASSERT_EQ(psx_bios_activate(psx_bios_bundled()), 1);

    const std::vector<uint8_t> exe = read_binary(STAGED_EXE);
    ASSERT_GT(exe.size(), 0x800u);
    ASSERT_EQ(read_le32(exe, 0x18), k_psx_game_text_image_base) << "the staged program is the one compiled in";
    const uint32_t load = k_psx_game_text_image_base & 0x1FFFFFFFu;
    if (compiled) {
        s_text.assign(k_psx_game_text_image, k_psx_game_text_image + k_psx_game_text_image_size);
        g_text_image_lo = load;
        dirty_ram_register_text_image(load, s_text.data(), k_psx_game_text_image_size);
    } else {
        // Without its tables, and with code above the kernel's area sent to the interpreter.
        psx_game_tables_install(nullptr);
        setenv("PSX_FORCE_INTERP", "1", 1);
    }
    fntrace_set_game_range(read_le32(exe, 0x10));
    std::memcpy(memory_get_ram_ptr() + kStaging, exe.data(), exe.size());

    psx_cpu_state_init(ctx);
    memory_set_sr_ptr(&ctx->cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&ctx->cop0[PSX_COP0_CAUSE]);
    if (prepare != nullptr) {
        prepare();
    }
    psx_scheduler_run(ctx);
}

Results results()
{
    const uint32_t at = elf_file_symbol(STAGED_ELF, "results");
    EXPECT_NE(at, 0u);
    Results r{};
    auto* bytes = reinterpret_cast<uint8_t*>(&r);
    for (uint32_t i = 0; i < sizeof r; ++i) {
        bytes[i] = static_cast<uint8_t>(psx_read_byte(at + i));
    }
    return r;
}

// Port 1: "answered", digital ID, the buttons low byte first; nothing past them.
void expect_digital_port1(const Results& r)
{
    EXPECT_EQ(r.port1[0], 0x00);
    EXPECT_EQ(r.port1[1], 0x41);
    EXPECT_EQ(r.port1[2], kButtons1 & 0xFF);
    EXPECT_EQ(r.port1[3], kButtons1 >> 8);
    EXPECT_EQ(r.port1[4], 0xEE) << "a digital pad sends two data bytes";
}

void expect_analog_port2(const Results& r)
{
    const std::vector<uint8_t> want = {0x00, 0x73, kButtons2 & 0xFF, kButtons2 >> 8,
                                       kSticks2[2], kSticks2[3], kSticks2[0], kSticks2[1], 0xEE};
    EXPECT_EQ(std::vector<uint8_t>(r.port2, r.port2 + want.size()), want);
}

void expect_common(const CPUState& ctx, const Results& r)
{
    EXPECT_EQ(ctx.gpr[2], 0x600Du);
    EXPECT_EQ(fntrace_is_game_started(), 1u);
    EXPECT_EQ(r.done, 1u);
    EXPECT_EQ(r.init_status, 0xFFu) << "no pad data before the first vblank";
    EXPECT_EQ(r.port1_answers, kWaits) << "port 1 was read at every vblank";
}

TEST_F(BiosPads, CompiledProgramReadsBothPadsAtVblank)
{
    CPUState ctx;
    run(true, true, &ctx);
    const Results r = results();
    expect_common(ctx, r);
    expect_digital_port1(r);
    expect_analog_port2(r);
    EXPECT_EQ(g_dirty_ram_insns_run, 0u) << "BIOS and program ran as compiled code";
}

TEST_F(BiosPads, InterpretedProgramReadsTheSame)
{
    CPUState ctx;
    run(false, true, &ctx);
    const Results r = results();
    expect_common(ctx, r);
    expect_digital_port1(r);
    expect_analog_port2(r);
    EXPECT_GT(g_dirty_ram_insns_run, 100u) << "the program ran through the interpreter";
}

TEST_F(BiosPads, EmptyPortReadsAsNoPad)
{
    CPUState ctx;
    run(true, false, &ctx);
    const Results r = results();
    expect_common(ctx, r);
    expect_digital_port1(r);
    EXPECT_EQ(r.port2[0], 0xFF);
    EXPECT_EQ(r.port2[1], 0xEE) << "nothing but the status byte is written for an empty port";
}

// Every access the guest makes to the serial port's registers, in order: the port's own read and
// write entry points, with a record of each call in front of them.
struct SioAccess {
    bool write;
    uint32_t addr, value;
};
std::vector<SioAccess> s_sio_accesses;

uint32_t traced_sio_read(uint32_t addr)
{
    const uint32_t v = sio_read(addr);
    s_sio_accesses.push_back({false, addr, v});
    return v;
}

void traced_sio_write(uint32_t addr, uint32_t value)
{
    s_sio_accesses.push_back({true, addr, value});
    sio_write(addr, value);
}

void trace_sio_accesses()
{
    static const PsxSioPorts ports = {traced_sio_read,
                                      traced_sio_write,
                                      sio_tick,
                                      sio_card_should_hold_imask_bit7,
                                      sio_card_handoff_on_imask,
                                      card_data_writes_check};
    s_sio_accesses.clear();
    memory_attach_sio(&ports);
}

constexpr uint32_t kJoyData = 0x1F801040, kJoyStat = 0x1F801044, kJoyMode = 0x1F801048, kJoyCtrl = 0x1F80104A,
                   kJoyBaud = 0x1F80104E;

// Before its first exchange the kernel resets the port, sets its mode and baud rate in that order
// and empties the receive FIFO; then it selects the pad and sends. Once set up, the port stays so.
TEST_F(BiosPads, PortIsResetAndSetUpBeforeTheFirstExchange)
{
    CPUState ctx;
    run(true, true, &ctx, trace_sio_accesses);
    expect_common(ctx, results());

    std::vector<std::pair<uint32_t, uint32_t>> writes;  // (register, value) up to the first byte sent
    size_t select = 0;                                  // the access that selected the pad
    for (size_t i = 0; i < s_sio_accesses.size(); ++i) {
        const SioAccess& a = s_sio_accesses[i];
        if (!a.write) {
            continue;
        }
        writes.emplace_back(a.addr, a.value);
        if (a.addr == kJoyCtrl && (a.value & 0x0002) != 0 && select == 0) {
            select = i;
        }
        if (a.addr == kJoyData) {
            break;
        }
    }
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {kJoyCtrl, 0x0040}, {kJoyMode, 0x000D}, {kJoyBaud, 0x0088}, {kJoyCtrl, 0x1013}, {kJoyData, 0x01}};
    EXPECT_EQ(writes, want);
    ASSERT_GT(select, 0u);
    // The FIFO was read until its status said empty, between the set-up and the selection.
    size_t last_status = 0;
    for (size_t i = 0; i < select; ++i) {
        if (!s_sio_accesses[i].write && s_sio_accesses[i].addr == kJoyStat) {
            last_status = i;
        }
    }
    ASSERT_GT(last_status, 0u) << "the receive FIFO's state was read";
    EXPECT_EQ(s_sio_accesses[last_status].value & 0x0002, 0u);
    EXPECT_EQ(std::count_if(s_sio_accesses.begin(), s_sio_accesses.end(),
                            [](const SioAccess& a) { return a.write && a.addr == kJoyMode; }),
              1)
        << "set up once, not at every poll";
}

}  // namespace
