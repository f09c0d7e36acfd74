// Minimal stand-ins for the clock, interrupt controller, DMA, root counters and function-entry
// trace. Tests observe them only through the interfaces the real modules also have (I_STAT,
// CAUSE, register read-back), so the real modules can take their place.
#include "tests/runtime/core/memory/fakes.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/kernel_bless.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/text_guard.h"
#include "runtime/core/timers.h"
#include "runtime/recompiled/fntrace.h"
#include "runtime/recompiled/psx_bios_registry.h"

uint32_t g_fake_game_started = 0;
uint64_t g_fake_mmio_syncs = 0;

// Guest clock.
void psx_devices_mmio_sync() { ++g_fake_mmio_syncs; }

// Interrupt controller: CAUSE.IP2 follows I_STAT & I_MASK.
uint32_t i_stat = 0;
uint32_t i_mask = 0;
static uint32_t* s_cause = nullptr;
void psx_irq_refresh_cause_ip2()
{
    if (s_cause != nullptr) {
        *s_cause = (*s_cause & ~0x400u) | ((i_stat & i_mask & 0x7FF) != 0 ? 0x400u : 0);
    }
}
void psx_irq_set_cause_ptr(uint32_t* cause)
{
    s_cause = cause;
    psx_irq_refresh_cause_ip2();
}

// DMA: plain registers.
int32_t g_dma_exec_depth = 0;
uint32_t g_dma_initiator_pc = 0;
int32_t g_dma_cur_ch = -1;
uint32_t g_dma_cur_madr = 0;
uint32_t g_dma_cur_bcr = 0;
static uint32_t s_dma_regs[32];
uint32_t dma_read(uint32_t addr) { return s_dma_regs[(addr - 0x1F801080) / 4 % 32]; }
void dma_write(uint32_t addr, uint32_t value) { s_dma_regs[(addr - 0x1F801080) / 4 % 32] = value; }
void dma_write_masked(uint32_t addr, uint32_t value, uint32_t mask)
{
    uint32_t& r = s_dma_regs[(addr - 0x1F801080) / 4 % 32];
    r = (r & ~mask) | (value & mask);
}

// Root counters: plain registers.
static uint32_t s_timer_regs[12];
uint32_t timers_read(uint32_t addr) { return s_timer_regs[(addr - 0x1F801100) / 4 % 12]; }
void timers_write(uint32_t addr, uint32_t value) { s_timer_regs[(addr - 0x1F801100) / 4 % 12] = value; }

// Function-entry trace.
uint32_t fntrace_is_game_started() { return g_fake_game_started; }

std::string fake_temp_dir()
{
    static std::string dir;
    static pid_t owner = 0;
    if (dir.empty()) {
        owner = getpid();
        dir = (std::filesystem::temp_directory_path() / ("kv_memory_" + std::to_string(getpid()))).string();
        std::filesystem::create_directories(dir);
        // Death-test children exit through here too; only the creator removes the directory.
        std::atexit([] {
            if (getpid() == owner) {
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            }
        });
    }
    return dir;
}

std::string fake_write_file(const char* name, const std::vector<uint8_t>& bytes)
{
    const std::string path = fake_temp_dir() + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f != nullptr) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    return path;
}

std::vector<uint8_t> fake_bios_image(uint32_t seed)
{
    std::vector<uint8_t> rom(PSX_BIOS_ROM_BYTES);
    for (uint32_t i = 0; i < PSX_BIOS_ROM_BYTES / 4; ++i) {
        const uint32_t w = seed + i * 0x01010101u;
        for (int b = 0; b < 4; ++b) {
            rom[4 * i + b] = uint8_t(w >> (8 * b));
        }
    }
    return rom;
}

void fake_boot_bus(uint32_t seed)
{
    memory_init(fake_write_file("bios.bin", fake_bios_image(seed)).c_str());
}

void FreshBus::SetUp()
{
    memory_reset_for_test();
    psx_kernel_bless_reset_for_test();
    dirty_ram_text_guard_reset_for_test();
    psx_bios_image = {};
    psx_bios_kernel_bodies = nullptr;
    psx_bios_kernel_body_count = 0;
    g_fake_game_started = 0;
    i_stat = i_mask = 0;
    s_cause = nullptr;  // an earlier test's CAUSE lived on its stack
}
