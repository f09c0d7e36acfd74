// Boots the BIOS image on the test machine from 0xBFC00000: without a program (the test machine
// has no CD-ROM drive, so the console stays in its shell), with a program staged the documented
// way that uses the kernel's calls, interrupts, events and threads, and with staged images that
// must be refused: a failed boot, told to the runtime by the BREAK of boot_failure.h.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "config/config_value.h"
#include "tests/tools/bios/bios_files.h"
#include "tests/tools/bios/guest_machine.h"
#include "tools/bios/boot_failure.h"

namespace {

using KestravinV4::ConfigArray;
using KestravinV4::ConfigValue;
using KestravinV4::config_find;
using KestravinV4::read_toml_file;

constexpr uint32_t kStaging = 0xF800;  // physical; the layout says where
constexpr uint64_t kMaxSteps = 2'000'000;

uint32_t layout_value(const ConfigValue& layout, const char* table, const char* key) {
    return static_cast<uint32_t>(config_find<int64_t>(layout, table, key));
}

void stage(GuestMachine& m, const Bytes& exe) {
    ASSERT_LE(kStaging + exe.size(), m.ram.size());
    std::copy(exe.begin(), exe.end(), m.ram.begin() + kStaging);
}

void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The NUL-terminated text at a guest address, at most the failed-boot contract's length.
std::string guest_text(GuestMachine& m, uint32_t addr) {
    std::string text;
    for (uint32_t i = 0; i < BIOS_BOOT_FAILURE_TEXT_MAX; ++i) {
        const uint32_t at = addr + i;
        const char c = static_cast<char>(m.read32(at & ~3u) >> (8 * (at & 3)));
        if (c == 0) return text;
        text += c;
    }
    return text + "...(unterminated)";
}

// The shell idles with interrupts on until the machine is switched off: the run meets its step
// limit there, having taken the vblank each time it came.
void expect_idle_in_shell(GuestMachine& m, const ConfigValue& layout) {
    EXPECT_FALSE(m.run(kMaxSteps));
    EXPECT_EQ(m.fault.rfind("step limit at pc ", 0), 0u) << m.fault;
    const uint32_t shell = layout_value(layout, "shell", "ram_base");
    EXPECT_LT(m.pc - shell, layout_value(layout, "shell", "size")) << std::hex << m.pc;
    EXPECT_EQ(m.sr & 0x00400401u, 0x401u);  // BEV cleared during boot, interrupts on
    EXPECT_EQ(m.i_mask, 1u);                // the vblank
    // Taken as they came, each acknowledged by the kernel's handler rather than taken again.
    EXPECT_GT(m.interrupts, kMaxSteps / 5000 / 2);
    EXPECT_LE(m.interrupts, kMaxSteps / 5000);
}

TEST(BiosBoot, WithoutAProgramOrADiscStaysInTheShell) {
    const ConfigValue layout = read_toml_file(BIOS_LAYOUT);
    EXPECT_EQ(layout_value(layout, "program", "staging") & 0x1FFFFF, kStaging);
    GuestMachine m(read_file(BIOS_IMAGE));
    m.sources = {{0, 5000}};  // vblank
    expect_idle_in_shell(m, layout);
    EXPECT_EQ(m.debug_port, "Kestravin BIOS\nBIOS: no disc\n");

    // Every kernel function in RAM still equals its ROM copy, so compiled bodies may run.
    const uint32_t rom_offset = layout_value(layout, "kernel", "rom_offset");
    for (const auto& f : config_find<ConfigArray>(layout, "function")) {
        if (config_find<std::string>(f, "region") != "kernel") continue;
        const auto addr = static_cast<uint32_t>(config_find<int64_t>(f, "address"));
        const auto size = static_cast<uint32_t>(config_find<int64_t>(f, "size"));
        EXPECT_TRUE(std::equal(m.ram.begin() + addr, m.ram.begin() + addr + size, m.rom.begin() + rom_offset + addr))
            << config_find<std::string>(f, "name");
    }
}

TEST(BiosBoot, RunsAStagedProgramThatUsesTheKernel) {
    const Bytes exe = read_file(BIOS_CALLS_EXE);
    const Bytes elf = read_file(BIOS_CALLS_ELF);
    ASSERT_GT(exe.size(), 0x800u);
    const ConfigValue layout = read_toml_file(BIOS_LAYOUT);
    GuestMachine m(read_file(BIOS_IMAGE));
    stage(m, exe);
    // Garbage where the program's BSS goes: the loader must clear it.
    const uint32_t bss = u32(exe, 0x28) & 0x1FFFFF, bss_size = u32(exe, 0x2C);
    ASSERT_GT(bss_size, 0u);
    for (uint32_t a = bss; a < bss + bss_size; ++a) m.ram[a] = 0xA5;
    m.sources = {{4, 3000}, {0, 5000}};  // root counter 0 and vblank fire periodically

    ASSERT_TRUE(m.run(kMaxSteps)) << m.fault << "\n" << m.debug_port;
    EXPECT_EQ(m.r[2], 0x600Du);
    EXPECT_EQ(m.r[29], 0x801FFFF0u);  // the header's stack, back after main returned
    EXPECT_EQ(m.r[31], layout_value(layout, "program", "exit"));
    EXPECT_EQ(m.sr & 1, 0u);
    EXPECT_EQ(u32(m.ram, kStaging), 0u);  // marker cleared
    // Each raised line was delivered once and acknowledged, not taken again and again (a vblank
    // may share a delivery with a root-counter interrupt).
    EXPECT_GE(m.interrupts, 3u);
    EXPECT_LE(m.interrupts, m.steps / 3000 + m.steps / 5000 + 2);
    EXPECT_EQ(m.debug_port, "Kestravin BIOS\ncalls 42 ok|00be\n");

    const uint32_t results = elf_symbol(elf, "results") & 0x1FFFFF;
    auto result = [&](int n) { return u32(m.ram, results + 4 * n); };
    EXPECT_EQ(result(0), 9u);                 // strlen
    EXPECT_EQ(result(1), 17u);                // printf's character count
    EXPECT_EQ(result(2), 0xF1000000u);        // first event block
    EXPECT_EQ(result(3), 0u);                 // no vblank yet
    EXPECT_EQ(result(4), 1u);                 // the queued handler counted root counter 0
    EXPECT_EQ(result(5), 0u);                 // TestEvent consumed the vblank
    EXPECT_EQ(result(6), 0xFF000001u);        // the second thread's handle
    EXPECT_EQ(result(7), 1u);                 // ChangeThread returned into the boot thread
    EXPECT_EQ(result(8), 0x7777u);            // the second thread ran
    EXPECT_EQ(u32(m.ram, elf_symbol(elf, "rcnt_count") & 0x1FFFFF) >= 3, true);
    // The thread block of the second thread is free again; the boot thread is current.
    const uint32_t tcbs = u32(m.ram, 0x110);
    EXPECT_EQ(u32(m.ram, tcbs + 192), 0x1000u);
    EXPECT_EQ(u32(m.ram, u32(m.ram, 0x108)), tcbs);
    // longjmp came back from setjmp with its value.
    EXPECT_EQ(result(9), 0x55u);
    // System call 0 went through the guest handler and resumed after the instruction.
    EXPECT_EQ(result(10), 0x1234u + 0x5678u);
}

TEST(BiosBoot, AnImageWithoutTheMarkerIsNoStagedProgram) {
    Bytes exe = read_file(BIOS_CALLS_EXE);
    ASSERT_GT(exe.size(), 0x800u);
    put32(exe, 0x00, 0x582D5351);
    GuestMachine m(read_file(BIOS_IMAGE));
    stage(m, exe);
    m.sources = {{0, 5000}};
    expect_idle_in_shell(m, read_toml_file(BIOS_LAYOUT));
    EXPECT_EQ(m.debug_port, "Kestravin BIOS\nBIOS: no disc\n");
}

TEST(BiosBoot, RefusesStagedImagesThatDoNotFit) {
    const Bytes good = read_file(BIOS_CALLS_EXE);
    ASSERT_GT(good.size(), 0x800u);
    const struct {
        const char* what;
        uint32_t field, value;
        const char* message;
    } cases[] = {
        {"text past the end of RAM", 0x1C, 0x001F0004, "text does not fit in RAM"},
        {"text size that wraps", 0x1C, 0xFFFFFFFC, "text does not fit in RAM"},
        {"text over the kernel", 0x18, 0x80001000, "text does not fit in RAM"},
        {"BSS over the kernel", 0x28, 0x80000100, "BSS does not fit in RAM"},
        {"BSS outside RAM", 0x28, 0x1F800000, "BSS does not fit in RAM"},
        {"no entry point", 0x10, 0, "bad entry point"},
        {"misaligned entry point", 0x10, 0x80010002, "bad entry point"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes exe = good;
        put32(exe, c.field, c.value);
        GuestMachine m(read_file(BIOS_IMAGE));
        stage(m, exe);
        // Not an end of the program: the boot failed, with the reason in a0 for the runtime.
        EXPECT_FALSE(m.run(kMaxSteps));
        char code[16];
        std::snprintf(code, sizeof code, "%08X", BIOS_BREAK_BOOT_FAILED);
        EXPECT_EQ(m.fault.rfind(std::string("BREAK ") + code + " at BFC", 0), 0u) << m.fault;
        EXPECT_EQ(guest_text(m, m.r[4]), std::string("staged executable: ") + c.message);
        EXPECT_EQ(m.debug_port, std::string("Kestravin BIOS\nBIOS: staged executable: ") + c.message + "\n");
        // Nothing of the program ran, and the kernel below it is intact.
        EXPECT_EQ(u32(m.ram, 0x80), u32(m.rom, layout_value(read_toml_file(BIOS_LAYOUT), "kernel", "rom_offset") + 0x80));
    }
}

}  // namespace
