// The BIOS image as the runtime and the recompiler will see it: its size and digest, the copy
// regions named by the layout file (checked against the ELF's sections, read here directly),
// the RAM state right after the boot code's kernel copy (vectors, call stubs, kernel data), the
// exception return and context-restore routines, and a rebuild in another folder.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cdrom/crc32.h"
#include "cdrom/psx_sha256.h"
#include "config/config_value.h"
#include "tests/support/temp_files.h"
#include "tests/tools/bios/bios_files.h"

namespace {

using KestravinV4::ConfigArray;
using KestravinV4::ConfigValue;
using KestravinV4::config_find;
using KestravinV4::read_toml_file;

constexpr uint32_t kRomSize = 524288;
constexpr uint32_t kRamSize = 2 * 1024 * 1024;

uint32_t hex_of(const ConfigValue& layout, const char* table, const char* key) {
    return static_cast<uint32_t>(config_find<int64_t>(layout, table, key));
}

struct Bios {
    Bytes rom;
    ConfigValue layout;
    uint32_t kernel_lo = 0, kernel_hi = 0, kernel_rom = 0;
    Bytes ram;  // guest RAM right after the boot code copied the kernel

    Bios() : rom(read_file(BIOS_IMAGE)), layout(read_toml_file(BIOS_LAYOUT)), ram(kRamSize, 0) {
        kernel_lo = hex_of(layout, "kernel", "ram_lo");
        kernel_hi = hex_of(layout, "kernel", "ram_hi");
        kernel_rom = hex_of(layout, "kernel", "rom_offset");
        if (rom.size() == kRomSize && kernel_lo < kernel_hi && kernel_hi <= kRamSize &&
            kernel_rom + (kernel_hi - kernel_lo) <= kRomSize)
            std::memcpy(ram.data() + kernel_lo, rom.data() + kernel_rom, kernel_hi - kernel_lo);
    }
    uint32_t ram_word(uint32_t addr) const { return u32(ram, addr & 0x1FFFFF); }
    bool in_kernel(uint32_t addr) const {
        const uint32_t phys = addr & 0x1FFFFFFF;
        return phys >= kernel_lo && phys < kernel_hi;
    }
    // The function of the layout list with this name, checked to exist.
    ConfigValue function(const std::string& name) const {
        for (const auto& f : config_find<ConfigArray>(layout, "function"))
            if (config_find<std::string>(f, "name") == name) return f;
        ADD_FAILURE() << "layout lists no function " << name;
        return ConfigValue();
    }
};

// lui rt, hi / addiu rt, rt, lo: the address the pair builds, or 0 when the words are not that pair.
uint32_t lui_addiu_target(uint32_t w0, uint32_t w1, uint32_t reg) {
    if (w0 >> 16 != (0x3C00u | reg) || w1 >> 16 != (0x2400u | reg << 5 | reg)) return 0;
    return (w0 << 16) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w1 & 0xFFFF)));
}

TEST(BiosImage, IsHalfMegabyteAndMatchesItsLayout) {
    const Bios bios;
    ASSERT_EQ(bios.rom.size(), kRomSize);
    EXPECT_EQ(config_find<int64_t>(bios.layout, "size"), kRomSize);
    uint8_t digest[32];
    psx_sha256_compute(bios.rom.data(), bios.rom.size(), digest);
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_EQ(config_find<std::string>(bios.layout, "sha256"), std::string(hex));
    // The reset vector holds code, and the ROM ends in the zero padding.
    EXPECT_NE(u32(bios.rom, 0), 0u);
    EXPECT_EQ(u32(bios.rom, kRomSize - 4), 0u);
}

TEST(BiosImage, CopyRegionsHoldTheLinkedKernelAndShell) {
    const Bios bios;
    ASSERT_EQ(bios.rom.size(), kRomSize);
    const Bytes elf = read_file(BIOS_ELF);
    ASSERT_GE(elf.size(), 52u);

    const uint32_t shell_rom = hex_of(bios.layout, "shell", "rom_offset");
    const uint32_t shell_size = hex_of(bios.layout, "shell", "size");
    const uint32_t shell_base = hex_of(bios.layout, "shell", "ram_base");
    struct Region {
        const char* section;
        uint32_t rom_offset, ram, size;
    } regions[] = {
        {".kernel", bios.kernel_rom, bios.kernel_lo, bios.kernel_hi - bios.kernel_lo},
        {".shell", shell_rom, shell_base, shell_size},
    };
    for (const Region& r : regions) {
        SCOPED_TRACE(r.section);
        const ElfSection s = elf_section(elf, r.section);
        EXPECT_EQ(s.addr, r.ram);
        ASSERT_EQ(s.size, r.size);
        ASSERT_LE(r.rom_offset + r.size, kRomSize);
        ASSERT_LE(s.offset + s.size, elf.size());
        EXPECT_EQ(0, std::memcmp(bios.rom.data() + r.rom_offset, elf.data() + s.offset, r.size));
    }
    // ROM: boot code, then the kernel, then the shell. RAM: kernel, shell, then the staging area,
    // whose payload starts at the usual program address.
    EXPECT_EQ(bios.kernel_rom, elf_section(elf, ".rom").size);
    EXPECT_EQ(shell_rom, bios.kernel_rom + (bios.kernel_hi - bios.kernel_lo));
    EXPECT_EQ(bios.kernel_lo, 0u);
    EXPECT_LE(bios.kernel_hi, shell_base & 0x1FFFFF);
    const uint32_t staging = hex_of(bios.layout, "program", "staging");
    EXPECT_LE((shell_base & 0x1FFFFF) + shell_size, staging & 0x1FFFFF);
    EXPECT_EQ(hex_of(bios.layout, "program", "payload"), staging + 0x800);

    const uint32_t entry = hex_of(bios.layout, "shell", "entry");
    EXPECT_GE(entry, shell_base);
    EXPECT_LT(entry, shell_base + shell_size);
    EXPECT_EQ(hex_of(bios.layout, "shell", "entry_phys"), entry & 0x1FFFFFFF);

    // Every function lies in the region it is listed under; none sits at address 0, where a
    // jump that ends the guest must find no code.
    size_t count = 0;
    for (const auto& f : config_find<ConfigArray>(bios.layout, "function")) {
        const auto addr = static_cast<uint32_t>(config_find<int64_t>(f, "address"));
        const auto end = addr + static_cast<uint32_t>(config_find<int64_t>(f, "size"));
        const std::string region = config_find<std::string>(f, "region");
        SCOPED_TRACE(config_find<std::string>(f, "name"));
        EXPECT_NE(addr & 0x1FFFFFFF, 0u);
        if (region == "kernel") {
            EXPECT_TRUE(bios.in_kernel(addr) && end <= bios.kernel_hi);
        } else if (region == "shell") {
            EXPECT_TRUE(addr >= shell_base && end <= shell_base + shell_size);
        } else {
            EXPECT_EQ(region, "rom");
            EXPECT_TRUE(addr >= 0xBFC00000 && end <= 0xBFC00000 + bios.kernel_rom);
        }
        ++count;
    }
    EXPECT_GT(count, 40u);
}

// The console refuses GTE instructions while SR.CU2 is clear, and the BIOS never sets it (a
// program does, for itself): no function of the BIOS holds one.
TEST(BiosImage, NoFunctionUsesTheGte) {
    const Bios bios;
    ASSERT_EQ(bios.rom.size(), kRomSize);
    const uint32_t shell_rom = hex_of(bios.layout, "shell", "rom_offset");
    const uint32_t shell_base = hex_of(bios.layout, "shell", "ram_base");
    uint32_t words = 0;
    for (const auto& f : config_find<ConfigArray>(bios.layout, "function")) {
        const auto addr = static_cast<uint32_t>(config_find<int64_t>(f, "address"));
        const auto size = static_cast<uint32_t>(config_find<int64_t>(f, "size"));
        const std::string region = config_find<std::string>(f, "region");
        const uint32_t at = region == "kernel"  ? bios.kernel_rom + (addr & 0x1FFFFFFF) - bios.kernel_lo
                            : region == "shell" ? shell_rom + (addr - shell_base)
                                                : addr - 0xBFC00000;
        ASSERT_LE(at + size, kRomSize) << config_find<std::string>(f, "name");
        for (uint32_t off = 0; off + 4 <= size; off += 4, ++words) {
            const uint32_t op = u32(bios.rom, at + off) >> 26;
            EXPECT_TRUE(op != 0x12 && op != 0x32 && op != 0x3A)  // COP2, LWC2, SWC2
                << config_find<std::string>(f, "name") << " +0x" << std::hex << off;
        }
    }
    EXPECT_GT(words, 1000u);
}

TEST(BiosImage, CallStubsHaveTheVectorFormAfterTheKernelCopy) {
    const Bios bios;
    ASSERT_EQ(bios.rom.size(), kRomSize);
    const struct {
        uint32_t vector;
        const char* dispatcher;
    } stubs[] = {{0xA0, "a0_dispatch"}, {0xB0, "b0_dispatch"}, {0xC0, "c0_dispatch"}};
    for (const auto& s : stubs) {
        SCOPED_TRACE(s.dispatcher);
        const uint32_t w0 = bios.ram_word(s.vector), w1 = bios.ram_word(s.vector + 4);
        EXPECT_EQ(w0 >> 16, 0x3C08u);  // lui t0
        EXPECT_EQ(w1 >> 16, 0x2508u);  // addiu t0, t0
        EXPECT_EQ(bios.ram_word(s.vector + 8), 0x01000008u);  // jr t0
        EXPECT_EQ(bios.ram_word(s.vector + 12), 0u);
        const uint32_t target = lui_addiu_target(w0, w1, 8);
        EXPECT_EQ(target, hex_of(bios.layout, "calls", s.dispatcher));
        EXPECT_TRUE(bios.in_kernel(target));
    }
    EXPECT_EQ(config_find<int64_t>(bios.function("k_b0_dispatch"), "address"),
              hex_of(bios.layout, "calls", "b0_dispatch"));
}

TEST(BiosImage, ExceptionVectorDecodesToTheHandler) {
    const Bios bios;
    ASSERT_EQ(bios.rom.size(), kRomSize);
    const uint32_t handler = lui_addiu_target(bios.ram_word(0x80), bios.ram_word(0x84), 26);
    EXPECT_EQ(handler, hex_of(bios.layout, "exception", "handler"));
    EXPECT_EQ(bios.ram_word(0x88), 0x03400008u);  // jr k0
    ASSERT_TRUE(bios.in_kernel(handler));
    // The handler starts by finding the current thread: lw k0, 0x108(zero).
    EXPECT_EQ(bios.ram_word(handler), 0x8C1A0108u);
    // While SR.BEV is set, the ROM vector leads to the same handler.
    const uint32_t bev = static_cast<uint32_t>(config_find<int64_t>(bios.layout, "bev_exception_handler"));
    EXPECT_EQ(bev, 0xBFC00180u);
    EXPECT_EQ(lui_addiu_target(u32(bios.rom, 0x180), u32(bios.rom, 0x184), 26), handler);

    // The return path resumes through jr k0 with rfe in its delay slot.
    const uint32_t ret = hex_of(bios.layout, "exception", "return_from_exception");
    const auto size = static_cast<uint32_t>(config_find<int64_t>(bios.function("k_return_from_exception"), "size"));
    ASSERT_TRUE(bios.in_kernel(ret));
    ASSERT_GE(size, 8u);
    EXPECT_EQ(bios.ram_word(ret + size - 8), 0x03400008u);  // jr k0
    EXPECT_EQ(bios.ram_word(ret + size - 4), 0x42000010u);  // rfe
}

TEST(BiosImage, KernelDataSetsUpThreadsAndEventsForTheRuntime) {
    const Bios bios;
    ASSERT_EQ(bios.rom.size(), kRomSize);
    const uint32_t pcb = bios.ram_word(0x108), tcbs = bios.ram_word(0x110);
    const uint32_t tcb_bytes = bios.ram_word(0x114);
    const uint32_t events = bios.ram_word(0x120), event_bytes = bios.ram_word(0x124);
    ASSERT_TRUE(bios.in_kernel(pcb) && bios.in_kernel(tcbs) && bios.in_kernel(events));
    EXPECT_EQ(pcb, hex_of(bios.layout, "kernel_data", "process_control_block"));
    EXPECT_EQ(tcbs, hex_of(bios.layout, "kernel_data", "tcb_array"));
    EXPECT_EQ(events, hex_of(bios.layout, "kernel_data", "event_table"));
    EXPECT_EQ(tcb_bytes, 192u * hex_of(bios.layout, "kernel_data", "tcb_count"));
    EXPECT_EQ(event_bytes, 28u * hex_of(bios.layout, "kernel_data", "event_count"));
    ASSERT_LE(tcbs + tcb_bytes, bios.kernel_hi);
    ASSERT_LE(events + event_bytes, bios.kernel_hi);

    // The boot thread is current and in use; the other blocks are free, every event is free.
    EXPECT_EQ(bios.ram_word(pcb), tcbs);
    EXPECT_EQ(bios.ram_word(tcbs), 0x4000u);
    for (uint32_t t = tcbs + 192; t < tcbs + tcb_bytes; t += 192) EXPECT_EQ(bios.ram_word(t), 0x1000u);
    for (uint32_t e = events; e < events + event_bytes; e += 28) EXPECT_EQ(bios.ram_word(e + 4), 0u);

    // Interrupt chains: four {head, unused} pairs; the default handler waits at the last one.
    const uint32_t chains = bios.ram_word(0x100);
    EXPECT_EQ(chains, hex_of(bios.layout, "kernel_data", "interrupt_chains"));
    EXPECT_EQ(bios.ram_word(0x104), 32u);
    for (uint32_t p = 0; p < 3; ++p) EXPECT_EQ(bios.ram_word(chains + 8 * p), 0u);
    const uint32_t element = bios.ram_word(chains + 24);
    ASSERT_TRUE(bios.in_kernel(element));
    EXPECT_EQ(bios.ram_word(element), 0u);  // no next element
    EXPECT_TRUE(bios.in_kernel(bios.ram_word(element + 4)));
    EXPECT_TRUE(bios.in_kernel(bios.ram_word(element + 8)));
}

TEST(BiosImage, ContextRestoreRoutineReloadsRaSpFpS0ToS7GpInOrder) {
    const Bios bios;
    ASSERT_EQ(bios.rom.size(), kRomSize);
    const auto list = config_find<std::vector<int64_t>>(bios.layout, "exception", "context_restore");
    ASSERT_EQ(list.size(), 1u);
    const auto routine = static_cast<uint32_t>(list[0]);
    ASSERT_TRUE(bios.in_kernel(routine));
    const uint32_t regs[] = {31, 29, 30, 16, 17, 18, 19, 20, 21, 22, 23, 28};
    for (uint32_t i = 0; i < 12; ++i)  // lw reg, 4*i(a0)
        EXPECT_EQ(bios.ram_word(routine + 4 * i), 0x8C800000u | regs[i] << 16 | 4 * i) << i;
    EXPECT_EQ(bios.ram_word(routine + 48), 0x00A01025u);  // move v0, a1
    EXPECT_EQ(bios.ram_word(routine + 52), 0x03E00008u);  // jr ra
}

// Runs a program with an argument vector; its exit status, or -1.
int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(BiosImage, ReproducibleFromAnotherBuildFolder) {
    const Bytes first = read_file(BIOS_IMAGE);
    ASSERT_EQ(first.size(), kRomSize);
    const test_support::TempDir tmp;
    const std::string dir = tmp.path().string();
    const int configured = run({BIOS_CMAKE, "-S", KESTRAVIN_SOURCE_DIR, "-B", dir, "-G", "Ninja",
                                "-DKESTRAVIN_TESTS=OFF", "-DKESTRAVIN_BENCH=OFF"});
    const int built = configured == 0 ? run({BIOS_CMAKE, "--build", dir, "--target", "bios_image", "-j", "2"}) : -1;
    const Bytes second = read_file(dir + "/bios/kestravin_bios.bin");
    const Bytes layout_first = read_file(BIOS_LAYOUT);
    const Bytes layout_second = read_file(dir + "/bios/kestravin_bios_layout.toml");
    ASSERT_EQ(configured, 0);
    ASSERT_EQ(built, 0);
    ASSERT_EQ(second.size(), kRomSize);
    EXPECT_EQ(crc32_compute(first.data(), first.size()), crc32_compute(second.data(), second.size()));
    EXPECT_TRUE(first == second);
    EXPECT_TRUE(layout_first == layout_second);
}

}  // namespace
