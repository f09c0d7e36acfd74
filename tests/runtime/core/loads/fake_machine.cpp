/*
 * Defines the bus, GTE and address-error functions that the access forms call, backed by plain
 * arrays, while the clock, interrupts and devices stay real. Each bus access writes its line to
 * s_calls before it touches memory, so even a store that lands nowhere leaves a trace;
 * fake_poke_word and fake_peek_word reach the same arrays without logging. fake_calls() and
 * charged() report what has gathered since the last call or reset, so a test has to reset first
 * and read them right after the step it checks.
 */
#include "tests/runtime/core/loads/fake_machine.h"

#include <cstdio>
#include <cstring>

#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/psx_load_timing.h"
#include "runtime/recompiled/psx_runtime.h"

alignas(64) uint8_t g_fake_ram[0x200000];
uint8_t g_fake_scratchpad[0x400];

namespace {

std::vector<std::string> s_calls;
uint64_t s_last_charged = 0;

// Callers may pass fewer than three values, as the format leaves the rest unused. Text beyond 95
// characters is cut off.
void log(const char* fmt, uint32_t a, uint32_t b = 0, uint32_t c = 0)
{
    char line[96];
    std::snprintf(line, sizeof(line), fmt, a, b, c);
    s_calls.emplace_back(line);
}

// Accesses are aligned to their width, as the bus aligns them.
uint8_t* backing(uint32_t addr)
{
    // The test ignores the three segment bits, and the mask then drops bits 21 and 22, so the 2 MB
    // repeat through the first 8 MB: 0x80201000 gives offset 0x1000.
    if ((addr & 0x1F800000u) == 0) {
        return g_fake_ram + (addr & 0x1FFFFFu);
    }
    // Comparing 1 KB page numbers lets in 0x1F800000 to 0x1F8003FF and turns away 0x1F800400.
    if (((addr & 0x1FFFFFFFu) >> 10) == (0x1F800000u >> 10)) {
        return g_fake_scratchpad + (addr & 0x3FFu);
    }
    return nullptr;
}

template <typename T>
T bus_read(uint32_t addr)
{
    // Outside both arrays the low bits of the device word remain: a byte read gives 0xD3, a half
    // 0xD2D3.
    T v = static_cast<T>(kFakeDeviceWord);
    if (uint8_t* p = backing(addr & ~uint32_t{sizeof(T) - 1})) {
        std::memcpy(&v, p, sizeof(T));
    }
    return v;
}

template <typename T>
void bus_write(uint32_t addr, T v)
{
    if (uint8_t* p = backing(addr & ~uint32_t{sizeof(T) - 1})) {
        std::memcpy(p, &v, sizeof(T));
    }
}

}  // namespace

// The bus: every access is logged; a store with the store PC the form published before it.
uint64_t g_guest_store_count = 0;
// This bus replaces the real one: stores must reach it, never the inline RAM path.
uint32_t g_psx_store_watch = PSX_STORE_WATCH_BUS_FAKE;
uint64_t g_mmio_access_count = 0;
uint64_t g_io_openbus_reads = 0;
uint64_t g_io_openbus_writes = 0;
uint8_t* memory_get_ram_ptr() { return g_fake_ram; }
uint32_t psx_mod_gpu_dma_resolve_address(uint32_t address) { return address & 0x1FFFFC; }
void dirty_ram_mark_executable_range(uint32_t, uint32_t) {}

uint32_t psx_read_word(uint32_t a)
{
    log("read_word %08x", a);
    return bus_read<uint32_t>(a);
}
uint16_t psx_read_half(uint32_t a)
{
    log("read_half %08x", a);
    return bus_read<uint16_t>(a);
}
uint8_t psx_read_byte(uint32_t a)
{
    log("read_byte %08x", a);
    return bus_read<uint8_t>(a);
}
void psx_write_word(uint32_t a, uint32_t v)
{
    log("write_word %08x %08x pc %08x", a, v, g_debug_last_store_pc);
    bus_write(a, v);
}
void psx_write_half(uint32_t a, uint16_t v)
{
    // The half is widened for the log, so 0xCCDD shows as 0000ccdd.
    log("write_half %08x %08x pc %08x", a, v, g_debug_last_store_pc);
    bus_write(a, v);
}
void psx_write_byte(uint32_t a, uint8_t v)
{
    log("write_byte %08x %08x pc %08x", a, v, g_debug_last_store_pc);
    bus_write(a, v);
}

// Watchers that send loads to the bus.
int32_t g_ds_recording = 0;
int32_t g_ram_read_watch_active = 0;

// The GTE: registers as plain words; a command keeps it busy for its table latency, as the real
// one does.
uint32_t gte_read_data(const CPUState* ctx, uint32_t r)
{
    log("gte_read_data %u", r);
    // The mask keeps the index within 0 to 31, while the log shows the number as it was passed.
    return ctx->gte_data[r & 31];
}
uint32_t gte_read_ctrl(const CPUState* ctx, uint32_t r)
{
    log("gte_read_ctrl %u", r);
    return ctx->gte_ctrl[r & 31];
}
void gte_write_data(CPUState* ctx, uint32_t r, uint32_t v)
{
    log("gte_write_data %u %08x", r, v);
    ctx->gte_data[r & 31] = v;
}
void gte_write_ctrl(CPUState* ctx, uint32_t r, uint32_t v)
{
    log("gte_write_ctrl %u %08x", r, v);
    ctx->gte_ctrl[r & 31] = v;
}
uint64_t gte_execute(CPUState* ctx, uint32_t command)
{
    log("gte_execute %08x", command);
    return psx_gte_set(ctx, psx_gte_cmd_latency(command));
}
void gte_precision_store_word(uint32_t addr, uint32_t r) { log("gte_precision_store_word %08x %u", addr, r); }

// The address-error report returns here, so tests see what the form does after it.
void psx_unaligned_access(CPUState*, uint32_t addr, uint32_t pc) { log("unaligned_access %08x %08x", addr, pc); }

void fake_machine_reset()
{
    psx_cycles_reset_for_boot();
    interrupts_init();
    psx_devices_mmio_sync();
    std::memset(g_fake_ram, 0, sizeof(g_fake_ram));
    std::memset(g_fake_scratchpad, 0, sizeof(g_fake_scratchpad));
    g_ds_recording = 0;
    g_ram_read_watch_active = 0;
    g_debug_last_store_pc = 0;
    g_psx_load_delay = -1;
    g_psx_poll_proof = -1;
    g_psx_icache_active = -1;
    s_calls.clear();
    // Read last, so that the next charged() counts nothing of the reset.
    s_last_charged = psx_get_cycle_count();
}

CPUState fake_context()
{
    CPUState ctx;
    psx_cpu_state_init(&ctx);
    return ctx;
}

std::vector<std::string> fake_calls()
{
    std::vector<std::string> out;
    out.swap(s_calls);
    return out;
}

// addr must lie in RAM or the scratchpad, since backing() has no memory to give elsewhere. It is
// not aligned first, unlike a bus access.
void fake_poke_word(uint32_t addr, uint32_t value) { std::memcpy(backing(addr), &value, 4); }

uint32_t fake_peek_word(uint32_t addr)
{
    uint32_t v;
    std::memcpy(&v, backing(addr), 4);
    return v;
}

uint64_t charged()
{
    const uint64_t now = psx_get_cycle_count();
    const uint64_t d = now - s_last_charged;
    s_last_charged = now;
    return d;
}
