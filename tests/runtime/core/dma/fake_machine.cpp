/*
 * Supplies the globals and functions that the DMA controller links against, so that it runs
 * without the rest of the machine. The controller reaches RAM through the bus functions and
 * devices through four port tables, whose hooks take input from queues in g_fake and append what
 * they receive to its logs. A test fills the queues, runs the controller and reads the logs.
 * fake_machine_reset must come first, since it installs the ports.
 */
#include "fake_machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "interp/dirty_ram_interp.h"
#include "overlay/overlay_capture.h"
#include "runtime/core/dma.h"
#include "runtime/core/clock_neighbours.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/recompiled/psx_cps.h"
#include "spu/audio_trace.h"

Fake g_fake;

namespace {
alignas(4) uint8_t s_ram[0x200000];
}

// Memory bus: RAM only, with its mirrors.
uint64_t g_guest_store_count = 0;
// This bus replaces the real one: stores must reach it, never the inline RAM path.
uint32_t g_psx_store_watch = PSX_STORE_WATCH_BUS_FAKE;
// fake_machine_reset leaves these counters alone, so tests compare differences, not absolute
// values.
uint64_t g_mmio_access_count = 0;
uint64_t g_io_openbus_reads = 0;
uint64_t g_io_openbus_writes = 0;
uint8_t* memory_get_ram_ptr() { return s_ram; }
// The mask folds an address into the 2 MB array and onto a word: 0x80001002 and 0x00201000 both
// reach offset 0x1000.
uint32_t psx_read_word(uint32_t address)
{
    uint32_t v;
    std::memcpy(&v, s_ram + (address & 0x1FFFFC), 4);
    return v;
}
void psx_write_word(uint32_t address, uint32_t value) { std::memcpy(s_ram + (address & 0x1FFFFC), &value, 4); }
uint32_t psx_mod_gpu_dma_resolve_address(uint32_t address) { return address & 0x1FFFFC; }

// Every raised line reaches the device-event trace; recording there observes the real controller.
void device_trace_note(int32_t line, int32_t detail) { g_fake.irqs.push_back({line, detail}); }

// Diagnostics and watchers of other subsystems.
uint64_t s_frame_count = 0;
void audio_trace_event(uint32_t, uint32_t, uint32_t) {}
// Both capture hooks append to one list, so a test can check their order as well as their
// arguments.
void overlay_capture_before_dma(uint32_t dest, uint32_t len) { g_fake.captures.push_back({true, dest, len}); }
void overlay_capture_on_dma(uint32_t dest, uint32_t len, const uint8_t*) { g_fake.captures.push_back({false, dest, len}); }
void dirty_ram_mark_executable_range(uint32_t, uint32_t len) { g_fake.code_marked_bytes += len; }
// Ends the process at once with code 1, without running exit handlers. The death test matches both
// this code and the text on stderr.
void psx_fatal_halt(const char* reason)
{
    std::fprintf(stderr, "%s\n", reason);
    std::_Exit(1);
}

namespace {

const DmaGpuPort s_gpu = {
    [](uint32_t w) {
        // The two lists grow together: gp0_time[i] is the test clock when gp0[i] arrived.
        g_fake.gp0.push_back(w);
        g_fake.gp0_time.push_back(g_fake.now);
    },
    [](uint32_t a) { g_fake.gp0_source.push_back(a); },
    []() -> uint32_t {
        // An empty queue reads as 0, so a transfer may ask for more words than the test supplied.
        if (g_fake.gpuread.empty())
            return 0;
        const uint32_t w = g_fake.gpuread.front();
        g_fake.gpuread.pop_front();
        return w;
    },
    []() { g_fake.list_begins++; },
    []() { g_fake.list_ends++; },
    [](uint32_t node, uint32_t) { g_fake.list_nodes.push_back(node); },
    [](int32_t rank) { g_fake.restored_ranks.push_back(rank); },
    [](uint32_t a) { g_fake.prepass.push_back(a); },
};

const DmaSpuPort s_spu = {
    [](uint32_t w) { g_fake.spu_in.push_back(w); },
    []() -> uint32_t {
        const uint32_t w = g_fake.spu_out.empty() ? 0 : g_fake.spu_out.front();
        if (!g_fake.spu_out.empty())
            g_fake.spu_out.pop_front();
        return w;
    },
};

const DmaCdromPort s_cdrom = {
    []() { return g_fake.cd_ready && !g_fake.cd_words.empty(); },
    []() -> uint32_t {
        // Valid only while the ready hook above returns true, because front() on an empty deque is
        // undefined. The MDEC output hook has the same precondition.
        const uint32_t w = g_fake.cd_words.front();
        g_fake.cd_words.pop_front();
        return w;
    },
    []() { return g_fake.cd_sector_words; },
    []() { return g_fake.cd_lba; },
    [](DmaCdromDebugValues* out) { out->lba = g_fake.cd_lba; },
};

const DmaMdecPort s_mdec = {
    []() { return g_fake.mdec_accepts; },
    []() { return !g_fake.mdec_out.empty(); },
    [](const uint32_t* src, uint32_t count) -> uint32_t {
        // Reports the full count as taken; a test holds input back through mdec_accepts instead.
        g_fake.mdec_in.insert(g_fake.mdec_in.end(), src, src + count);
        return count;
    },
    []() -> uint32_t {
        const uint32_t w = g_fake.mdec_out.front();
        g_fake.mdec_out.pop_front();
        return w;
    },
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

void fake_machine_reset()
{
    g_fake = Fake{};
    std::memset(s_ram, 0, sizeof(s_ram));
    i_stat = i_mask = 0;
    dma_register_gpu(&s_gpu);
    dma_register_spu(&s_spu);
    dma_register_cdrom(&s_cdrom);
    dma_register_mdec(&s_mdec);
    dma_init();
}
