/*
 * Carries guest loads and stores to RAM, the mod pools, the scratchpad, the I/O registers or the
 * BIOS ROM. bus_read and bus_write wrap an access in the load/store shadow and data-shard notes;
 * perform_read and perform_write split off KSEG2 and RAM, and decode_read and decode_write sort
 * out the rest, handing registers to io_read and io_write. Devices are reached through port tables
 * that they attach, and a missing entry acts as open bus. memory_init clears the memories and
 * loads the ROM. Some stores are treated by the PC that made them, so g_debug_last_store_pc must
 * be current before a word store.
 */
#include "runtime/core/memory.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "debug/debug_server.h"
#include "debug/parity_trace.h"
#include "interp/dirty_ram_interp.h"
#include "overlay/data_shards.h"
#include "runtime/core/clock_devices.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/kernel_bless.h"
#include "runtime/core/overlay_hooks.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/text_guard.h"
#include "runtime/core/timers.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/traps.h"
#include "runtime/recompiled/fntrace.h"
#include "runtime/recompiled/psx_bios_registry.h"
#include "runtime/recompiled/psx_dispatch.h"

static_assert(std::endian::native == std::endian::little,
              "guest memory is little-endian and is loaded and stored directly");

// When set, bus_write calls it before each store, and stores no longer take the short path.
void (*g_overlay_flush_pending_cycles)() = nullptr;
// Added to g_shadow_mmio_hits at every I/O access, so 0 leaves that count alone and 1 counts each
// access.
int32_t g_shadow_mmio_watch = 0;
uint64_t g_guest_store_count = 0;
uint64_t g_mmio_access_count = 0;
uint64_t g_shadow_mmio_hits = 0;
uint64_t g_io_openbus_reads = 0;
uint64_t g_io_openbus_writes = 0;
uint64_t g_kseg2_ignored_reads = 0;
uint64_t g_kseg2_ignored_writes = 0;
uint64_t g_vblank_ack_count = 0;
// Not only for display: ram_store and gp0_word compare it with PCs from the BIOS image and change
// what they do.
uint32_t g_debug_last_store_pc = 0;
uint32_t g_psx_store_watch = 0;
// While this is null the cache counts as not isolated.
const uint32_t* g_memory_sr_ptr = nullptr;
GuestRuleHook g_guest_rule_hook = nullptr;
PsxD44Record g_d44_ring[PSX_D44_RING_RECORDS];
uint64_t g_d44_seq = 0;

namespace {

// Buffers carry a few spare bytes so that a misaligned access at their very end stays inside
// them; generated code traps misaligned accesses before the bus sees them, other callers may not.
constexpr uint32_t PAD = 4;
// From here up the bus knows only the cache-control register; other accesses are counted and
// ignored.
constexpr uint32_t KSEG2_START = 0xC0000000;
constexpr uint32_t IO_LO = 0x1F801000;
constexpr uint32_t IO_HI = 0x1F803FFF;
// Bits 0 to 10, the eleven interrupt lines; higher bits are never set in i_mask through a write.
constexpr uint32_t IRQ_LINES = 0x7FF;

// Page-aligned, so that clearing it can hand whole pages back to the system (zero_lazily).
alignas(4096) uint8_t ram[PSX_RAM_BYTES + PAD];
uint8_t scratchpad[PSX_SCRATCHPAD_BYTES + PAD];
uint8_t bios_rom[PSX_BIOS_ROM_BYTES + PAD];
// The pools are allocated on first use: most runs never allocate from them.
uint8_t* mod_memory = nullptr;
// Bytes handed out so far. The decoders compare addresses with this, so while it is 0 the pool
// does not exist for the guest and the null pointer is not used.
uint32_t mod_memory_used = 0;
uint8_t* mod_gpu_dma_memory = nullptr;
uint32_t mod_gpu_dma_memory_used = 0;
uint32_t mem_ctrl[16];
uint32_t ram_size_reg = 0;
uint32_t cache_ctrl = 0;
uint32_t s_bios_checksum = 0;
// Set while a recorded access runs, so that bus accesses made inside it, by a device for instance,
// are not recorded as well.
int s_ls_op_active = 0;

PsxImaskTraceRecord imask_trace[PSX_IMASK_TRACE_RECORDS];
int32_t imask_trace_idx = 0;
uint32_t imask_trace_count = 0;
uint32_t imask_bit7_set_count = 0;
uint32_t imask_bit7_clear_count = 0;

// Copies of the attached tables. A null entry means that no device answers, so each use tests the
// pointer first.
PsxSioPorts s_sio = {};
PsxCdromPorts s_cdrom = {};
PsxGpuPorts s_gpu = {};
PsxMdecPorts s_mdec = {};
PsxSpuPorts s_spu = {};

// -1 until the first word store into RAM reads the switch; the answer is then kept.
int s_card_evcb_protect = -1;

// A RAM word whose stores are kept in a ring for the debugger.
constexpr uint32_t D44_WATCH_ADDR = PSX_D44_WATCH_ADDR;

// The store PCs the bus treats specially belong to one BIOS image: they come from the active
// image's descriptor, and 0 (no such store) never matches.
bool is_store_pc(uint32_t pc, uint32_t of_image) { return of_image != 0 && pc == of_image; }

// The word case stands apart because shifting a 32-bit value by 32 is undefined. For W = 2 the
// result is 0xFFFF.
template <uint32_t W>
constexpr uint32_t width_mask()
{
    return W == 4 ? 0xFFFFFFFFu : (1u << (8 * W)) - 1;
}

// memcpy allows a misaligned address. Narrow values come back zero-extended; sign extension is
// left to the caller.
template <uint32_t W>
inline uint32_t load(const uint8_t* p)
{
    if constexpr (W == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    } else if constexpr (W == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    } else {
        return *p;
    }
}

template <uint32_t W>
inline void store(uint8_t* p, uint32_t value)
{
    if constexpr (W == 4) {
        std::memcpy(p, &value, 4);
    } else if constexpr (W == 2) {
        const uint16_t v = uint16_t(value);
        std::memcpy(p, &v, 2);
    } else {
        *p = uint8_t(value);
    }
}

bool cache_isolated()
{
    return g_memory_sr_ptr != nullptr && (*g_memory_sr_ptr & PSX_SR_ISOLATE_CACHE) != 0;
}

// A store the isolated cache takes (the bus drops it): on the console it overwrites a cached word
// unless the cache-control register selects one of the modes a flush uses.
void isolated_store(uint32_t a)
{
    // The store is lost either way. The hook, if any, hears of it only when neither flush-mode bit
    // is set.
    if (__builtin_expect(g_guest_rule_hook != nullptr, 0) &&
        (cache_ctrl & (PSX_CACHE_CTRL_INVALIDATE | PSX_CACHE_CTRL_TAG_TEST)) == 0) {
        g_guest_rule_hook(GuestRuleBreach::IsolatedStoreOutsideFlushMode, a);
    }
}

bool game_started()
{
    return fntrace_is_game_started() != 0;
}

uint32_t openbus_read()
{
    ++g_io_openbus_reads;
    return 0;
}

void openbus_write()
{
    ++g_io_openbus_writes;
}

// ---- I/O window ---------------------------------------------------------------------------

void istat_acknowledge(uint32_t w, uint32_t m)
{
    // Writing 0 to a bit clears it and writing 1 leaves it; m limits this to the bytes the store
    // covers. With i_stat at 0x05, a word write of 0xFFFFFFFE leaves 0x04 and counts as one vblank
    // acknowledge.
    const uint32_t before = i_stat;
    i_stat &= ~(~w & m & IRQ_LINES);
    if ((before & 1) != 0 && (i_stat & 1) == 0) {
        ++g_vblank_ack_count;
    }
    psx_irq_refresh_cause_ip2();
}

void gp0_word(uint32_t p, uint32_t value)
{
    // The source defaults to the register's own address. At the image's special store PC it is the
    // RAM word just below the address in gpr[4], cut to a word-aligned offset within 2 MB.
    uint32_t source = p;
    if (is_store_pc(g_debug_last_store_pc, psx_bios_image.gp0_from_a0_store_pc) && debug_cpu_ptr != nullptr) {
        source = (debug_cpu_ptr->gpr[4] - 4) & 0x1FFFFC;
    }
    // The source goes first, so that it is already known when the word itself is handled.
    if (s_gpu.set_gp0_source != nullptr) {
        s_gpu.set_gp0_source(source);
    }
    s_gpu.write_gp0(value);
}

// Every I/O access first brings the devices up to the current cycle.
void io_enter()
{
    psx_devices_mmio_sync();
    ++g_mmio_access_count;
    g_shadow_mmio_hits += uint64_t(int64_t(g_shadow_mmio_watch));
}

template <uint32_t W>
uint32_t io_route_read(uint32_t a, uint32_t p)
{
    // Bit position of the access within its 32-bit register: a byte at an address ending in 3 sits
    // at bit 24, a halfword at one ending in 2 at bit 16.
    const uint32_t lane = W == 1 ? 8 * (a & 3) : W == 2 ? 16 * ((a >> 1) & 1) : 0;
    const uint32_t aligned = p & ~3u;
    // No lower bound is needed, because the decoders pass only addresses from IO_LO up. The
    // register at 0x1F801010 is entry 4.
    if (p <= 0x1F80103F) {  // memory control
        if constexpr (W == 4) {
            return p <= 0x1F80103C ? mem_ctrl[(p - IO_LO) >> 2] : openbus_read();
        }
        return mem_ctrl[(aligned - IO_LO) >> 2] >> lane;
    }
    if (p <= 0x1F80104F) {  // serial port 0
        if (s_sio.read == nullptr) {
            return openbus_read();
        }
        return W == 1 ? s_sio.read(aligned) & 0xFF : s_sio.read(p);
    }
    if (p <= 0x1F80105F) {  // serial port 1
        if (W == 1 || s_sio.read == nullptr) {
            return openbus_read();
        }
        return s_sio.read(p);
    }
    if (p >= 0x1F801060 && p <= 0x1F801063) {
        if constexpr (W == 4) {
            return p == 0x1F801060 ? ram_size_reg : openbus_read();
        }
        return ram_size_reg >> lane;
    }
    if (p >= 0x1F801070 && p <= 0x1F801073) {
        if (W == 4 && p != 0x1F801070) {
            return openbus_read();
        }
        // Gives the serial port a chance to raise its interrupt first, so that a loop polling this
        // register can see it.
        if (s_sio.tick != nullptr) {
            s_sio.tick(0);
        }
        return i_stat >> lane;
    }
    if (p >= 0x1F801074 && p <= 0x1F801077) {
        if (W == 4 && p != 0x1F801074) {
            return openbus_read();
        }
        return i_mask >> lane;
    }
    if (p >= 0x1F801080 && p <= 0x1F8010FF) {
        // A narrow read takes part of the whole register: a halfword at 0x1F80108A reads
        // 0x1F801088 and shifts it down by 16.
        return W == 4 ? dma_read(p) : dma_read(aligned) >> lane;
    }
    if (p >= 0x1F801100 && p <= 0x1F80112F) {
        return W == 1 ? openbus_read() : timers_read(p);
    }
    if (p >= 0x1F801800 && p <= 0x1F801803) {
        // Bytes and words go to the port with their address unchanged; halfwords are open bus.
        if (W == 2 || s_cdrom.read == nullptr) {
            return openbus_read();
        }
        return s_cdrom.read(p);
    }
    if (p == 0x1F801810) {
        return W == 4 && s_gpu.read_gpuread != nullptr ? s_gpu.read_gpuread() : openbus_read();
    }
    if (p == 0x1F801814) {
        return W == 4 && s_gpu.read_gpustat != nullptr ? s_gpu.read_gpustat() : openbus_read();
    }
    if (p >= 0x1F801820 && p <= 0x1F801827) {
        if (s_mdec.read == nullptr || (W == 4 && p != 0x1F801820 && p != 0x1F801824)) {
            return openbus_read();
        }
        return W == 4 ? s_mdec.read(p) : s_mdec.read(aligned) >> lane;
    }
    if (p >= 0x1F801C00 && p <= 0x1F801FFF) {
        return W == 1 || s_spu.read == nullptr ? openbus_read() : s_spu.read(p);
    }
    if (p >= 0x1F802000 && p <= 0x1F802FFF) {  // expansion region 2
        return W == 2 ? openbus_read() : 0;
    }
    return openbus_read();
}

template <uint32_t W>
uint32_t io_read(uint32_t a, uint32_t p)
{
    // The sync has to come before the routing, or the register would show the device as it was
    // some cycles ago.
    io_enter();
    // The lane shift leaves neighbouring bytes above the wanted ones; the mask removes them before
    // the trace and the caller see the value.
    const uint32_t v = io_route_read<W>(a, p) & width_mask<W>();
    debug_server_trace_mmio_read(p, v, W);
    return v;
}

template <uint32_t W>
void io_route_write(uint32_t a, uint32_t p, uint32_t value)
{
    const uint32_t lane = W == 1 ? 8 * (a & 3) : W == 2 ? 16 * ((a >> 1) & 1) : 0;
    const uint32_t aligned = p & ~3u;
    const uint32_t m = width_mask<W>() << lane;
    // Value and mask are moved to the same lane. A byte 0xAB at an address ending in 2 gives m =
    // 0x00FF0000 and v = 0x00AB0000, and merged replaces just those bits.
    const uint32_t v = (value & width_mask<W>()) << lane;
    auto merged = [&](uint32_t reg) { return (reg & ~m) | v; };

    if (p <= 0x1F80103F) {
        if constexpr (W == 4) {
            if (p <= 0x1F80103C) {
                mem_ctrl[(p - IO_LO) >> 2] = value;
            } else {
                openbus_write();
            }
        } else {
            uint32_t& reg = mem_ctrl[(aligned - IO_LO) >> 2];
            reg = merged(reg);
        }
        return;
    }
    if (p <= 0x1F80105F) {  // serial ports 0 and 1
        if (s_sio.write == nullptr) {
            openbus_write();
        } else {
            s_sio.write(W == 1 ? aligned : p, value & width_mask<W>());
        }
        return;
    }
    if (p >= 0x1F801060 && p <= 0x1F801063) {
        if constexpr (W == 4) {
            if (p == 0x1F801060) {
                ram_size_reg = value;
            } else {
                openbus_write();
            }
        } else {
            ram_size_reg = merged(ram_size_reg);
        }
        return;
    }
    if (p >= 0x1F801070 && p <= 0x1F801073) {
        if (W == 4 && p != 0x1F801070) {
            openbus_write();
        } else {
            // Passing the mask matters here: without it the zero bits outside a narrow store would
            // acknowledge interrupts the guest did not name.
            istat_acknowledge(v, m);
        }
        return;
    }
    if (p >= 0x1F801074 && p <= 0x1F801077) {
        if (W == 4 && p != 0x1F801074) {
            openbus_write();
        } else {
            // Goes through the shared routine rather than setting i_mask, for the memory-card hold
            // on bit 7, the trace and the refreshed cause bit.
            interrupt_write_mask_masked(v, m, 8 * W);
        }
        return;
    }
    if (p >= 0x1F801080 && p <= 0x1F8010FF) {
        if constexpr (W == 4) {
            dma_write(p, value);
        } else {
            dma_write_masked(aligned, v, m);
        }
        return;
    }
    if (p >= 0x1F801100 && p <= 0x1F80112F) {
        if constexpr (W == 1) {
            // A byte store becomes a read of the aligned register followed by a full write, so the
            // timer sees two accesses.
            timers_write(aligned, merged(timers_read(aligned)));
        } else {
            timers_write(p, value & width_mask<W>());
        }
        return;
    }
    if (p >= 0x1F801800 && p <= 0x1F801803) {
        if (W == 2 || s_cdrom.write == nullptr) {
            openbus_write();
        } else {
            s_cdrom.write(p, value & width_mask<W>());
        }
        return;
    }
    if (p == 0x1F801810) {
        if (W == 4 && s_gpu.write_gp0 != nullptr) {
            gp0_word(p, value);
        } else {
            openbus_write();
        }
        return;
    }
    if (p == 0x1F801814) {
        if (W == 4 && s_gpu.write_gp1 != nullptr) {
            s_gpu.write_gp1(value);
        } else {
            openbus_write();
        }
        return;
    }
    if (p >= 0x1F801820 && p <= 0x1F801827) {
        if constexpr (W == 4) {
            if ((p == 0x1F801820 || p == 0x1F801824) && s_mdec.write != nullptr) {
                s_mdec.write(p, value);
            } else {
                openbus_write();
            }
        } else {
            // Narrow stores need both entries, since the other bytes of the register must be read
            // before the whole is written back.
            if (s_mdec.read != nullptr && s_mdec.write != nullptr) {
                s_mdec.write(aligned, merged(s_mdec.read(aligned)));
            } else {
                openbus_write();
            }
        }
        return;
    }
    if (p >= 0x1F801C00 && p <= 0x1F801FFF) {
        if (W == 1 || s_spu.write == nullptr) {
            openbus_write();
        } else {
            s_spu.write(p, value & width_mask<W>());
        }
        return;
    }
    if (p >= 0x1F802000 && p <= 0x1F802FFF) {  // expansion region 2
        if (W == 2) {
            openbus_write();
        }
        return;
    }
    openbus_write();
}

template <uint32_t W>
void io_write(uint32_t a, uint32_t p, uint32_t value)
{
    io_enter();
    // Traced before it is carried out, so that accesses the write sets off are reported after it.
    debug_server_trace_mmio_write(p, value & width_mask<W>(), W);
    io_route_write<W>(a, p, value);
    // A register write may change when the SPU's next sample event falls (its control register).
    psx_clock_spu_event_changed();
}

// ---- decode -------------------------------------------------------------------------------

// Everything below KSEG2 that is not RAM.
template <uint32_t W>
uint32_t decode_read(uint32_t a)
{
    // The GPU DMA pool is matched on the low 24 bits alone, so 0x00F00010 and 0x80F00010 both mean
    // offset 0x10. The whole access must lie in the part handed out; otherwise decoding goes on as
    // if there were no pool.
    const uint32_t lo24 = a & 0xFFFFFF;
    if (lo24 >= 0xF00000 && lo24 - 0xF00000 + W <= mod_gpu_dma_memory_used) {
        return load<W>(mod_gpu_dma_memory + (lo24 - 0xF00000));
    }
    const uint32_t p = a & 0x1FFFFFFF;
    if (p <= 0x1EFFFFFF) {
        return 0;
    }
    // Cannot wrap: the test above has already returned for everything below 0x1F000000.
    const uint32_t q = p - 0x1F000000;
    // The pool lies over the addresses from 0x1F000000 up and has to be tried first, because the
    // expansion region's answer below would hide it.
    if (q + W <= mod_memory_used) {
        return load<W>(mod_memory + q);
    }
    if (q <= 0x7FFFFF) {
        return 0xFFFFFFFF;  // expansion region 1 past the pool
    }
    // Addresses below 0x1F800000 have returned by now, so the upper bound is enough.
    if (p <= 0x1F8003FF) {
        return load<W>(scratchpad + (p - 0x1F800000));
    }
    if (p >= IO_LO && p <= IO_HI) {
        return io_read<W>(a, p);
    }
    if (p >= 0x1FC00000 && p < 0x1FC00000 + PSX_BIOS_ROM_BYTES) {
        return load<W>(bios_rom + (p - 0x1FC00000));
    }
    return 0;
}

template <uint32_t W>
uint32_t perform_read(uint32_t a)
{
    if (a < KSEG2_START) {
        // Bits 23 to 28 clear means RAM, whatever the segment. The offset mask then folds the
        // mirrors together: 0x80200004 and 0x00000004 are the same byte.
        if ((a & 0x1F800000) == 0) {
            const uint32_t v = load<W>(ram + (a & 0x1FFFFF));
            // Only word reads are reported, and with the physical address before folding, so
            // mirrors stay distinguishable.
            if (W == 4 && g_ram_read_watch_active) {
                debug_server_trace_ram_read_watch(a & 0x1FFFFFFF, v);
            }
            return v;
        }
        return decode_read<W>(a);
    }
    // Has to come before the KSEG2 count, because the register itself lies in that range.
    if (W == 4 && a == PSX_CACHE_CTRL_ADDR) {
        return cache_ctrl;
    }
    ++g_kseg2_ignored_reads;
    return 0;
}

uint32_t ram_word(uint32_t p)
{
    return load<4>(ram + p);
}

// The BIOS store at the image's card_evcb_store_pc re-arms a memory-card event control block to "enabled"
// (0x2000). When the block has already fired (status 0x4000) the game has not seen the event
// yet; re-arming it would lose the event.
[[gnu::noinline]] bool card_event_already_fired(uint32_t p)
{
    // p is the block's status word: the event class sits before it, the event spec after it and
    // the mode at p + 8. The caller has checked that all four words are inside RAM.
    if (ram_word(p - 4) != 0xF0000011 || ram_word(p) != 0x4000 || ram_word(p + 8) != 0x2000) {
        return false;
    }
    switch (ram_word(p + 4)) {
    case 4:
    case 0x100:
    case 0x200:
    case 0x2000:
    case 0x8000:
        return true;
    default:
        return false;
    }
}

bool is_ram0_store_pc(uint32_t pc)
{
    // A null list yields false even when the count is not 0.
    for (uint32_t i = 0; i < psx_bios_image.ram0_store_pc_count && psx_bios_image.ram0_store_pcs != nullptr; ++i) {
        if (is_store_pc(pc, psx_bios_image.ram0_store_pcs[i])) {
            return true;
        }
    }
    return false;
}

[[gnu::noinline]] void d44_record(uint32_t value)
{
    PsxD44Record& r = g_d44_ring[g_d44_seq % PSX_D44_RING_RECORDS];
    r.seq = g_d44_seq;
    r.value = value;
    // The old value is read from RAM, so this must run before the store takes effect.
    r.old_value = ram_word(D44_WATCH_ADDR);
    r.store_pc = g_debug_last_store_pc;
    r.dma_exec_depth = g_dma_exec_depth;
    r.dma_channel = uint32_t(g_dma_cur_ch);
    r.dma_madr = g_dma_cur_madr;
    r.dma_bcr = g_dma_cur_bcr;
    r.frame = uint32_t(s_frame_count);
    ++g_d44_seq;
}

// A store into RAM offset p, after its watchers in their fixed order.
template <uint32_t W>
[[gnu::always_inline]] inline void ram_store(uint32_t p, uint32_t value)
{
    if constexpr (W == 4) {
        const uint32_t pc = g_debug_last_store_pc;
        // Once the game has started, these BIOS stores into the first 16 bytes of RAM are dropped.
        // One PC is matched for all of them, the listed ones just for offset 0. Returning here
        // also skips the watchers.
        if (p < 16 && (is_store_pc(pc, psx_bios_image.low_scratch_store_pc) || (p == 0 && is_ram0_store_pc(pc))) && game_started()) {
            return;
        }
        if (s_card_evcb_protect < 0) {
            psx_env_switch(&s_card_evcb_protect, "PSX_GREL_CARD_EVCB_PROTECT", PsxSwitchRule::OnlyWhenOne);
        }
        // The bounds on p keep the words at p - 4 and p + 8 inside RAM. The cheap tests come
        // first, so that few stores reach the block inspection.
        if (s_card_evcb_protect == 1 && is_store_pc(pc, psx_bios_image.card_evcb_store_pc) && value == 0x2000 && p > 3 && p + 8 <= 0x1FFFFF && game_started() &&
            card_event_already_fired(p)) {
            return;
        }
        if (p == D44_WATCH_ADDR) {
            d44_record(value);
        }
    }
    if (g_psx_store_watch & PSX_STORE_WATCH_DEBUG_TRACE) {
        // RAM still holds the old value at this point, so the trace gets both old and new; the
        // store has to stay after it.
        debug_server_trace_write_check(p, load<W>(ram + p), value, W);
    }
    if (g_psx_store_watch & PSX_STORE_WATCH_PARITY) {
        // During a DMA the last store PC says little about who wrote, so the PC that started the
        // transfer is used when it is known.
        const uint32_t writer =
            g_dma_exec_depth > 0 && g_dma_initiator_pc != 0 ? g_dma_initiator_pc : g_debug_last_store_pc;
        parity_trace_note_write(p, W, writer);
    }
    if (s_sio.card_data_writes_check != nullptr) {
        s_sio.card_data_writes_check(p, value, W);
    }
    // The inline test filters out the many stores nobody watches. The note is made before RAM
    // changes and is therefore given the new value.
    if (dirty_ram_store_is_watched(p, W)) {
        dirty_ram_note_ram_store(p, value, W);
    }
    store<W>(ram + p, value);
}

// Everything below KSEG2 that is not RAM (kept apart, so that a RAM store's path stays short).
template <uint32_t W>
[[gnu::noinline]] void decode_write(uint32_t a, uint32_t value)
{
    // Keeps the same order of regions as decode_read, so that a load finds what a store to the
    // same address left.
    const uint32_t lo24 = a & 0xFFFFFF;
    if (lo24 >= 0xF00000 && lo24 - 0xF00000 + W <= mod_gpu_dma_memory_used) {
        store<W>(mod_gpu_dma_memory + (lo24 - 0xF00000), value);
        return;
    }
    const uint32_t p = a & 0x1FFFFFFF;
    if (p <= 0x1EFFFFFF) {
        return;
    }
    const uint32_t q = p - 0x1F000000;
    if (q + W <= mod_memory_used) {
        store<W>(mod_memory + q, value);
        return;
    }
    if (q <= 0x7FFFFF) {
        // Past the pool the expansion region swallows stores, and reads there keep returning all
        // ones.
        return;
    }
    if (p <= 0x1F8003FF) {
        uint8_t* at = scratchpad + (p - 0x1F800000);
        // The scratchpad has the debug trace only; the parity, memory-card and dirty-RAM notes
        // belong to RAM stores.
        if (g_psx_store_watch & PSX_STORE_WATCH_DEBUG_TRACE) {
            debug_server_trace_write_check(p, load<W>(at), value, W);
        }
        store<W>(at, value);
        return;
    }
    if (p >= IO_LO && p <= IO_HI) {
        io_write<W>(a, p, value);
    }
    // The BIOS ROM and everything else drop writes.
}

template <uint32_t W>
void perform_write(uint32_t a, uint32_t value)
{
    if constexpr (W == 4) {
        // Tested before isolation, so that the cache-control register can still be written while
        // the cache is isolated, as a flush routine needs.
        if (a == PSX_CACHE_CTRL_ADDR) {
            cache_ctrl = value;
            return;
        }
        if (a >= KSEG2_START) {
            ++g_kseg2_ignored_writes;
            return;
        }
        if (cache_isolated()) {
            isolated_store(a);
            return;
        }
    } else {
        // For narrow stores isolation comes first, so one aimed at KSEG2 while isolated is handled
        // as an isolated store and not counted as ignored.
        if (cache_isolated()) {
            isolated_store(a);
            return;
        }
        if (a >= KSEG2_START) {
            ++g_kseg2_ignored_writes;
            return;
        }
    }
    if ((a & 0x1F800000) == 0) {
        ram_store<W>(a & 0x1FFFFF, value);
        return;
    }
    decode_write<W>(a, value);
}

// ---- front ends: load/store shadow and data-shard notes around every access ---------------

bool ls_recording()
{
    // Records only outermost CPU accesses: not those nested in a recorded one, not while recording
    // is suppressed and not during DMA.
    return g_ls_mode == 1 && s_ls_op_active == 0 && g_ls_suppress_record <= 0 && g_dma_exec_depth <= 0;
}

template <uint32_t W>
uint32_t bus_read(uint32_t a)
{
    // In this mode the hook supplies the value, and neither memory nor a device is read here.
    if (g_ls_mode == 2) {
        return ls_read_hook(a, W, 0);
    }
    // Byte reads, DMA and exception handlers are left out of the data-shard notes.
    if (W != 1 && g_ds_recording && g_dma_exec_depth == 0 && !psx_get_in_exception()) {
        ds_note_read(a, W);
    }
    if (ls_recording()) {
        s_ls_op_active = 1;
        const uint32_t v = perform_read<W>(a);
        s_ls_op_active = 0;
        // The value is known only now, so the hook follows the read, while bus_write calls its
        // hook before the store.
        if (!psx_get_in_exception()) {
            ls_read_hook(a, W, v & width_mask<W>());
        }
        return v;
    }
    return perform_read<W>(a);
}

template <uint32_t W>
void bus_write(uint32_t a, uint32_t value)
{
    // The common store: no overlay cycles to flush, no load/store shadow, no data-shard note, and
    // RAM below KSEG2 (so neither the cache-control register nor KSEG2); the same steps as below.
    const bool plain = (g_overlay_flush_pending_cycles == nullptr) & (g_ls_mode == 0) & (W == 1 || g_ds_recording == 0);
    // The conditions are joined with & because none has a side effect; they can be worked out
    // together and decided in one branch.
    if (__builtin_expect(plain & (a < KSEG2_START) & ((a & 0x1F800000) == 0), 1)) {
        // Counted before the isolation test, so that dropped stores count here just as they do on
        // the long path.
        ++g_guest_store_count;
        if (!cache_isolated()) {
            ram_store<W>(a & 0x1FFFFF, value);
        } else {
            isolated_store(a);
        }
        return;
    }
    if (g_overlay_flush_pending_cycles != nullptr) {
        // The store may reach a device, and io_enter brings devices up to the current cycle, so
        // cycles held back have to be accounted for first.
        g_overlay_flush_pending_cycles();
    }
    if (g_ls_mode == 2) {
        // The hook takes the store over: it is neither counted nor carried out here.
        ls_write_hook(a, W, value);
        return;
    }
    if (W != 1 && g_ds_recording) {
        if (g_dma_exec_depth > 0) {
            ds_note_dma_write();
        } else if (!psx_get_in_exception()) {
            ds_note_write(a, W);
        }
    }
    if (ls_recording()) {
        if (!psx_get_in_exception()) {
            ls_write_hook(a, W, value);
        }
        ++g_guest_store_count;
        s_ls_op_active = 1;
        perform_write<W>(a, value);
        s_ls_op_active = 0;
        return;
    }
    ++g_guest_store_count;
    perform_write<W>(a, value);
}

// ---- mod pools ----------------------------------------------------------------------------

uint32_t pool_alloc(uint8_t*& mem, uint32_t& used, uint32_t len, uint32_t align, uint32_t base)
{
    // Returns a guest address, or 0 on failure. The pool only grows and single blocks cannot be
    // freed. With 5 bytes used, a request for 8 bytes aligned to 16 gets offset 16 and leaves used
    // at 24.
    if (len == 0) {
        return 0;
    }
    if (align == 0) {
        align = 1;
    }
    // The rounding below works only for powers of two.
    if ((align & (align - 1)) != 0 || align > 4096) {
        return 0;
    }
    const uint64_t offset = (uint64_t(used) + align - 1) & ~uint64_t(align - 1);
    // Comparing with the room left avoids a sum that could overflow for a huge len; the first test
    // keeps the subtraction from wrapping.
    if (offset > PSX_MOD_POOL_BYTES || PSX_MOD_POOL_BYTES - offset < len) {
        return 0;
    }
    if (mem == nullptr) {
        // The whole pool is allocated at once, so it never moves and addresses already handed out
        // stay good.
        mem = static_cast<uint8_t*>(std::calloc(PSX_MOD_POOL_BYTES + PAD, 1));
        if (mem == nullptr) {
            return 0;
        }
    }
    std::memset(mem + offset, 0, len);
    used = uint32_t(offset + len);
    return base + uint32_t(offset);
}

[[noreturn]] void bios_cannot_open(const char* path)
{
    std::fprintf(stderr, "FATAL: cannot open BIOS file: %s\n", path);
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace

// ---- public operations --------------------------------------------------------------------

uint32_t psx_read_word(uint32_t a) { return bus_read<4>(a); }
uint16_t psx_read_half(uint32_t a) { return uint16_t(bus_read<2>(a)); }

namespace {

// A byte of the CD-ROM's registers, the way bus_read would read it with no shadow or replay hooks
// and no module pool over the address, less the decoding: the status polls of disc waits.
uint8_t cdrom_register_byte(uint32_t p)
{
    // Keeps the sync, the access count and the trace of io_read, so the shortcut cannot be told
    // apart in the debugger's figures.
    io_enter();
    const uint32_t v = (s_cdrom.read == nullptr ? openbus_read() : s_cdrom.read(p)) & 0xFF;
    debug_server_trace_mmio_read(p, v, 1);
    return uint8_t(v);
}

}  // namespace

uint8_t psx_read_byte(uint32_t a)
{
    // The KSEG2 test is needed because masking makes 0xFF801800 look like the register at
    // 0x1F801800. If a mod pool reaches this far it has precedence, as in decode_read.
    const uint32_t p = a & 0x1FFFFFFF;
    if (__builtin_expect((p & ~3u) == 0x1F801800 && a < KSEG2_START && g_ls_mode == 0 &&
                             p - 0x1F000000 + 1 > mod_memory_used, 0)) {
        return cdrom_register_byte(p);
    }
    return uint8_t(bus_read<1>(a));
}

void psx_write_word(uint32_t a, uint32_t value) { bus_write<4>(a, value); }
void psx_write_half(uint32_t a, uint16_t value) { bus_write<2>(a, value); }
void psx_write_byte(uint32_t a, uint8_t value) { bus_write<1>(a, value); }

uint32_t psx_guest_read_word(uint32_t a) { return bus_read<4>(a); }
uint32_t psx_guest_read_half(uint32_t a) { return bus_read<2>(a); }
// Takes the general path even for the CD-ROM registers, unlike psx_read_byte.
uint32_t psx_guest_read_byte(uint32_t a) { return bus_read<1>(a); }

void memory_attach_sio(const PsxSioPorts* ports)
{
    // The table is copied, so the caller's own may go away, but later changes to it have no effect
    // until it is attached again. Null detaches the device.
    s_sio = ports != nullptr ? *ports : PsxSioPorts{};
    // Keeps the watch bit in step with whether the port has a check function.
    memory_store_watch_set(PSX_STORE_WATCH_SIO_CARD, s_sio.card_data_writes_check != nullptr);
}

void memory_store_watch_set(uint32_t bits, bool armed)
{
    g_psx_store_watch = armed ? g_psx_store_watch | bits : g_psx_store_watch & ~bits;
}
void memory_attach_cdrom(const PsxCdromPorts* ports) { s_cdrom = ports != nullptr ? *ports : PsxCdromPorts{}; }
void memory_attach_gpu(const PsxGpuPorts* ports) { s_gpu = ports != nullptr ? *ports : PsxGpuPorts{}; }
void memory_attach_mdec(const PsxMdecPorts* ports) { s_mdec = ports != nullptr ? *ports : PsxMdecPorts{}; }
void memory_attach_spu(const PsxSpuPorts* ports) { s_spu = ports != nullptr ? *ports : PsxSpuPorts{}; }

void interrupt_write_mask_masked(uint32_t value, uint32_t mask, uint32_t width)
{
    const uint32_t old = i_mask;
    // Only bits in mask change; a narrow store leaves the rest of i_mask as it was.
    uint32_t next = ((old & ~mask) | (value & mask)) & IRQ_LINES;
    uint8_t bit7_set = 0;
    uint8_t bit7_cleared = 0;
    if ((old & 0x80) != 0) {
        if ((next & 0x80) == 0) {
            // The memory-card code can refuse to have bit 7 cleared. With i_mask at 0x85, a word
            // write of 0x05 then leaves 0x85, and bit 7 is raised in i_stat too.
            if (s_sio.card_should_hold_imask_bit7 != nullptr && s_sio.card_should_hold_imask_bit7()) {
                next |= 0x80;
                i_stat |= 0x80;
            } else {
                bit7_cleared = 1;
            }
        }
    } else {
        bit7_set = (next & 0x80) != 0 ? 1 : 0;
    }
    i_mask = next;

    // Every write is recorded, even one that changes nothing, and new_mask is the value after any
    // hold on bit 7.
    PsxImaskTraceRecord& r = imask_trace[imask_trace_idx];
    r.old_mask = old;
    r.new_mask = next;
    r.func = g_debug_current_func_addr;
    r.store_pc = g_debug_last_store_pc;
    r.width = uint8_t(width);
    r.bit7_set = bit7_set;
    r.bit7_cleared = bit7_cleared;
    r.in_exception = psx_get_in_exception() != 0 ? 1 : 0;
    imask_bit7_set_count += bit7_set;
    imask_bit7_clear_count += bit7_cleared;
    ++imask_trace_count;
    imask_trace_idx = (imask_trace_idx + 1) % int32_t(PSX_IMASK_TRACE_RECORDS);

    // Told after i_mask has its final value. The cause bit is refreshed last, so that it also
    // reflects what this hook may have changed.
    if (s_sio.card_handoff_on_imask != nullptr) {
        s_sio.card_handoff_on_imask(old, i_mask);
    }
    psx_irq_refresh_cause_ip2();
}

namespace {

// Clears a static buffer: its whole pages are handed back to the system, which gives zero pages
// again when they are next touched (most of RAM is never touched by a short run), and the rest is
// cleared here. Where the system refuses, everything is cleared here.
void zero_lazily(uint8_t* p, size_t n)
{
    const long page_size = sysconf(_SC_PAGESIZE);
    const uintptr_t page = page_size > 0 ? uintptr_t(page_size) : 0;
    const uintptr_t start = uintptr_t(p);
    // Rounds the start up and the end down, so that only pages lying wholly inside the buffer are
    // given back. With 4096-byte pages, a buffer at 0x1000 of 0x2004 bytes gives back 0x1000 to
    // 0x3000 and clears the last 4 bytes by hand.
    const uintptr_t first = page ? (start + page - 1) & ~(page - 1) : start;
    const uintptr_t last = page ? (start + n) & ~(page - 1) : start;
    // Dropped pages read as zero only in private anonymous memory, such as a static without
    // initial values; a buffer with initial data would get that data back. A buffer without a
    // whole page is cleared directly.
    if (page == 0 || last <= first || madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) != 0) {
        std::memset(p, 0, n);
        return;
    }
    std::memset(p, 0, first - start);
    std::memset(reinterpret_cast<uint8_t*>(last), 0, start + n - last);
}

}  // namespace

void memory_init(const char* bios_path)
{
    zero_lazily(ram, sizeof(ram));
    std::memset(scratchpad, 0, sizeof(scratchpad));
    ram_size_reg = 0;
    std::memset(mem_ctrl, 0, sizeof(mem_ctrl));
    i_stat = 0;
    i_mask = 0;
    // What these two modules know describes the RAM just cleared, so it must be forgotten before
    // any guest code runs.
    dirty_ram_reset_for_boot();
    psx_kernel_bless_reset_for_boot();

    const char* path = bios_path != nullptr ? bios_path : "";
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        bios_cannot_open(path);
    }
    const size_t got = std::fread(bios_rom, 1, PSX_BIOS_ROM_BYTES, f);
    // Has to be asked before fclose, after which the stream may no longer be used.
    const bool failed = std::ferror(f) != 0;  // e.g. a directory opens but cannot be read
    std::fclose(f);
    if (failed) {
        bios_cannot_open(path);
    }
    // A shorter file ends the process, while a longer one is accepted and only its first part
    // used.
    if (got < PSX_BIOS_ROM_BYTES) {
        std::fprintf(stderr, "FATAL: BIOS file %s is %zu bytes (expected %d)\n", path, got,
                     int(PSX_BIOS_ROM_BYTES));
        std::fflush(stderr);
        std::exit(1);
    }
    // Sum of the ROM's little-endian words, wrapping at 32 bits.
    uint32_t sum = 0;
    for (uint32_t off = 0; off < PSX_BIOS_ROM_BYTES; off += 4) {
        sum += load<4>(bios_rom + off);
    }
    s_bios_checksum = sum;
}

uint8_t* memory_get_ram_ptr() { return ram; }
uint8_t* memory_get_scratchpad_ptr() { return scratchpad; }
const uint8_t* memory_get_bios_rom_ptr() { return bios_rom; }

void memory_clear_low_boot_scratch()
{
    // Writes RAM directly, so no watcher, trace or dirty-RAM note hears of it.
    std::memset(ram, 0, 16);
}

// The pointer is kept and read at each store, so the register must outlive its use here.
void memory_set_sr_ptr(uint32_t* sr) { g_memory_sr_ptr = sr; }
uint32_t memory_get_sr() { return g_memory_sr_ptr != nullptr ? *g_memory_sr_ptr : 0; }
uint32_t memory_get_bios_checksum() { return s_bios_checksum; }

const PsxImaskTraceRecord* memory_get_imask_trace(int32_t* out_next_index, uint32_t* out_total)
{
    // Once the ring has wrapped, the next index is also the oldest record; the total tells whether
    // it has.
    if (out_next_index != nullptr) {
        *out_next_index = imask_trace_idx;
    }
    if (out_total != nullptr) {
        *out_total = imask_trace_count;
    }
    return imask_trace;
}

uint32_t memory_get_imask_bit7_set_count() { return imask_bit7_set_count; }
uint32_t memory_get_imask_bit7_clear_count() { return imask_bit7_clear_count; }

uint32_t psx_mod_memory_alloc(uint32_t len, uint32_t align)
{
    return pool_alloc(mod_memory, mod_memory_used, len, align, PSX_MOD_MEMORY_BASE);
}

uint32_t psx_mod_gpu_dma_memory_alloc(uint32_t len, uint32_t align)
{
    return pool_alloc(mod_gpu_dma_memory, mod_gpu_dma_memory_used, len, align, PSX_MOD_GPU_DMA_MEMORY_BASE);
}

void memory_reset_for_test()
{
    // The used counts must go to 0 together with the pointers, or the decoders would still reach
    // into freed memory. RAM, ROM and the interrupt registers are left to memory_init.
    std::free(mod_memory);
    mod_memory = nullptr;
    mod_memory_used = 0;
    std::free(mod_gpu_dma_memory);
    mod_gpu_dma_memory = nullptr;
    mod_gpu_dma_memory_used = 0;
    std::memset(imask_trace, 0, sizeof imask_trace);
    imask_trace_idx = 0;
    imask_trace_count = 0;
    imask_bit7_set_count = 0;
    imask_bit7_clear_count = 0;
    std::memset(g_d44_ring, 0, sizeof g_d44_ring);
    g_d44_seq = 0;
    cache_ctrl = 0;
    memory_attach_sio(nullptr);
    memory_attach_cdrom(nullptr);
    memory_attach_gpu(nullptr);
    memory_attach_mdec(nullptr);
    memory_attach_spu(nullptr);
}

uint32_t psx_mod_gpu_dma_resolve_address(uint32_t addr)
{
    // Addresses in the part of the pool handed out are kept; others fold into the 2 MB of RAM.
    // With 0x20 bytes used, 0xF0001C stays as it is, while 0xF00020 becomes 0x100020.
    const uint32_t a = addr & 0xFFFFFC;
    if (a > 0xEFFFFF && (a - 0xF00000) + 4 <= mod_gpu_dma_memory_used) {
        return a;
    }
    return addr & 0x1FFFFC;
}
