// The SPU's register store, sound RAM, transfers and interrupt, and its attachment to the bus,
// DMA channel 4 and the interrupt scheduler.
#include "spu/spu.h"

#include <cstring>

#include "cdrom/cdrom_audio.h"
#include "runtime/core/clock_devices.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "spu/audio_trace.h"
#include "spu/spu_internal.h"

namespace spu_impl {

// Takes halfword register accesses and DMA words and turns them into changes of the register
// array, sound RAM, the voices' state and the interrupt flag. spu_write stores the value first and
// then runs whatever side effect that register has; read_register returns live state where the
// stored value is not what a read should show. The FIFO register and both DMA directions share
// g_spu.transfer_addr, so each carries on where the last one stopped. These transfers are also
// tested against the interrupt address by spu_irq_check. spu_init registers the entry points, so
// it has to run before the bus or DMA can reach them.
alignas(64) uint8_t spu_ram[SPU_RAM_BYTES];
uint16_t spu_regs[REG_COUNT];
SpuGlobals g_spu;

}  // namespace spu_impl

using namespace spu_impl;

namespace {

constexpr uint32_t AUDIO_TRACE_REG_WRITE = 1;

// Registers are halfwords, so bit 0 of the address drops out. With the window at 0x1F801C00,
// address 0x1F801C12 gives index 9, which is voice 1, register 1.
uint32_t reg_index(uint32_t addr) { return ((addr - IO_BASE) >> 1) & (REG_COUNT - 1); }

// Addresses wrap byte by byte, so a transfer address from anywhere stays inside sound RAM.
void store_half(uint32_t addr, uint16_t value)
{
    spu_ram[addr & RAM_MASK] = static_cast<uint8_t>(value);
    spu_ram[(addr + 1) & RAM_MASK] = static_cast<uint8_t>(value >> 8);
}

uint16_t load_half(uint32_t addr)
{
    return static_cast<uint16_t>(spu_ram[addr & RAM_MASK] | spu_ram[(addr + 1) & RAM_MASK] << 8);
}

void irq_check_if_enabled(uint32_t start, uint32_t length)
{
    if (irq_enabled()) {
        spu_irq_check(start, length);
    }
}

// A sweep keeps its level and restarts its count; a fixed volume becomes the level at once.
void volume_written(SweepEnv& env, uint16_t value)
{
    if (!sweep_mode(value)) {
        env.level = fixed_volume(value);
    }
    env.counter = 0;
}

void voice_register_written(uint32_t voice, uint32_t reg, uint16_t value)
{
    switch (reg) {
    case V_VOL_L:
    case V_VOL_R:
        // The register number doubles as the side index, so V_VOL_L and V_VOL_R have to stay 0 and
        // 1.
        volume_written(sweep_voice_env[voice][reg], value);
        break;
    case V_REPEAT:
        // The register counts 8-byte units, but the repeat address is rounded down to a 16-byte
        // boundary: 0x1235 becomes 0x91A8 and then 0x91A0.
        voices[voice].repeat_addr = (uint32_t{value} * 8) & 0x7FFF0;
        break;
    default:
        break;
    }
}

void spucnt_written(uint16_t old, uint16_t value)
{
    // Enabling tests the current transfer address at once. Clearing bit 6 drops the flag, and
    // until that happens spu_irq_check raises nothing further.
    if (value & CNT_IRQ_ENABLE) {
        spu_irq_check(g_spu.transfer_addr, 2);
    } else {
        g_spu.irq_flag = 0;
    }
    // The scheduler's audio pump follows bit 6; let it see the change now, not at the next service.
    if ((old ^ value) & CNT_IRQ_ENABLE) {
        // spu_write has already stored the new value, so spu_ctrl_read returns it during this
        // call.
        psx_devices_mmio_sync();
    }
}

uint16_t read_register(uint32_t i)
{
    if (i < VOICE_REGS_END) {
        const uint32_t voice = i >> 3;
        switch (i & 7) {
        case V_VOL_L:
        case V_VOL_R:
            // In sweep mode the register holds sweep settings, so a read gives the moving level
            // instead.
            return sweep_mode(spu_regs[i]) ? static_cast<uint16_t>(sweep_voice_env[voice][i & 1].level) : spu_regs[i];
        case V_ENV:
            return static_cast<uint16_t>(voices[voice].env_level);
        default:
            return spu_regs[i];
        }
    }
    switch (i) {
    case R_MAIN_VOL_L:
    case R_MAIN_VOL_R:
        return sweep_mode(spu_regs[i]) ? static_cast<uint16_t>(sweep_main_env[i - R_MAIN_VOL_L].level) : spu_regs[i];
    case R_CUR_MAIN_VOL_L:
    case R_CUR_MAIN_VOL_R: {
        const uint32_t side = i - R_CUR_MAIN_VOL_L;
        return static_cast<uint16_t>(current_volume(spu_regs[R_MAIN_VOL_L + side], sweep_main_env[side]));
    }
    case R_ENDX_LO:
        // A write to ENDX lands only in spu_regs and leaves this latch alone, so it does not show
        // up in a read.
        return static_cast<uint16_t>(g_spu.endx_latch);
    case R_ENDX_HI:
        return static_cast<uint16_t>((g_spu.endx_latch >> 16) & 0xFF);
    case R_SPUSTAT: {
        const uint16_t cnt = spu_regs[R_SPUCNT];
        // Bits 0-5 mirror SPUCNT, bit 6 is the interrupt flag, bit 7 repeats SPUCNT bit 5 and bit
        // 11 follows bit 9 of the capture position. With SPUCNT 0x8020, no interrupt and capture
        // position 0x200 the result is 0x08A0.
        return static_cast<uint16_t>((cnt & 0x3F) | uint32_t{g_spu.irq_flag != 0} << 6 | ((cnt >> 5) & 1u) << 7 |
                                     ((g_spu.capture_pos >> 9) & 1u) << 11);
    }
    default:
        return spu_regs[i];
    }
}

uint32_t with_half(uint32_t latch, uint32_t shift, uint16_t value)
{
    // Replaces one half and keeps the other: latch 0x00AB1234 with shift 16 and value 0x0001
    // becomes 0x00011234.
    return (latch & ~(0xFFFFu << shift)) | uint32_t{value} << shift;
}

// The interrupt test of a DMA word at a, whose upper half is at b (0 after the end of sound RAM).
void dma_irq_test(uint32_t a, uint32_t b)
{
    // spu_irq_check does not wrap its range, so a word at 0x7FFFE is tested as two bytes there and
    // two at 0; a single four-byte test would miss unit 0.
    irq_check_if_enabled(a, b > a ? 4 : 2);
    if (b < a) {
        irq_check_if_enabled(b, 2);
    }
}

uint32_t bus_read(uint32_t addr) { return spu_read(addr); }
void bus_write(uint32_t addr, uint32_t value) { spu_write(addr, static_cast<uint16_t>(value)); }

void register_device()
{
    // Static, so the pointers passed on below stay valid after this function returns.
    static const PsxSpuPorts ports = {bus_read, bus_write};
    static const DmaSpuPort dma = {spu_dma_write, spu_dma_read};
    static const PsxSpuClockHooks clock = {spu_ctrl_read};
    memory_attach_spu(&ports);
    dma_register_spu(&dma);
    psx_register_spu_clock(&clock);
}

}  // namespace

void spu_init()
{
    std::memset(spu_ram, 0, sizeof spu_ram);
    std::memset(spu_regs, 0, sizeof spu_regs);
    g_spu = SpuGlobals{};
    voices_reset();
    events_release();
    render_reset();
    register_device();
    state_register();
    cdrom_register_audio(cdrom_audio_decoder());
    spu_shadow_reset();
}

uint16_t spu_read(uint32_t addr)
{
    if (addr >= IO_BASE && addr < IO_REG_END) {
        return read_register(reg_index(addr));
    }
    if (addr >= IO_REG_END && addr < IO_VOLUME_END) {
        // Four bytes per voice, left then right: 0x1F801E06 is offset 6, so voice 1, right side.
        const uint32_t voice = (addr - IO_REG_END) >> 2;
        const uint32_t side = (addr >> 1) & 1;
        return static_cast<uint16_t>(current_volume(voice_reg(voice, V_VOL_L + side), sweep_voice_env[voice][side]));
    }
    return 0;
}

void spu_write(uint32_t addr, uint16_t value)
{
    // The current-volume window can be read but not written, so writes there end here, before the
    // trace sees them.
    if (addr < IO_BASE || addr >= IO_REG_END) {
        return;
    }
    audio_trace_event(AUDIO_TRACE_REG_WRITE, addr, value);
    const uint32_t i = reg_index(addr);
    const uint16_t old = spu_regs[i];
    // Stored before the side effects because they read the array back: the interrupt tests below
    // compare against spu_regs[R_IRQ_ADDR]. The old value is saved first for spucnt_written.
    spu_regs[i] = value;
    if (i < VOICE_REGS_END) {
        voice_register_written(i >> 3, i & 7, value);
        return;
    }
    switch (i) {
    case R_MAIN_VOL_L:
    case R_MAIN_VOL_R:
        volume_written(sweep_main_env[i - R_MAIN_VOL_L], value);
        break;
    case R_KON_LO:
    case R_KON_HI: {
        const uint32_t shift = (i - R_KON_LO) * 16;
        g_spu.kon_latch = with_half(g_spu.kon_latch, shift, value);
        // Passes only the bits just written, not the whole latch, so writing one half does not key
        // the voices of the other half again. A 1 written to the high half is bit 16, voice 16.
        key_on(uint32_t{value} << shift);
        break;
    }
    case R_KOFF_LO:
    case R_KOFF_HI: {
        const uint32_t shift = (i - R_KOFF_LO) * 16;
        g_spu.koff_latch = with_half(g_spu.koff_latch, shift, value);
        key_off(uint32_t{value} << shift);
        break;
    }
    case R_REV_BASE:
        g_spu.rev_cur = uint32_t{value} * 8;
        break;
    case R_IRQ_ADDR:
        // Moving the interrupt address can make it match the present transfer address, so the test
        // runs without waiting for a transfer.
        irq_check_if_enabled(g_spu.transfer_addr, 2);
        break;
    case R_XFER_ADDR:
        g_spu.transfer_addr = uint32_t{value} * 8;
        irq_check_if_enabled(g_spu.transfer_addr, 2);
        break;
    case R_XFER_FIFO:
        irq_check_if_enabled(g_spu.transfer_addr, 2);
        store_half(g_spu.transfer_addr, value);
        // The address moves on by one halfword and wraps, so the write after 0x7FFFE goes to 0.
        g_spu.transfer_addr = (g_spu.transfer_addr + 2) & RAM_MASK;
        break;
    case R_SPUCNT:
        spucnt_written(old, value);
        break;
    default:
        break;
    }
}

void spu_irq_check(uint32_t start, uint32_t length)
{
    if (length == 0) {
        return;
    }
    const uint32_t first = (start >> 3) & 0xFFFF;
    // The end is inclusive: 4 bytes at 0x1006 reach 0x1009, so units 0x200 and 0x201 both match.
    const uint32_t last = ((start & RAM_MASK) + length - 1) >> 3;
    const uint32_t unit = spu_regs[R_IRQ_ADDR];
    // A flag still set blocks another raise, so repeated hits give one interrupt until SPUCNT bit
    // 6 is cleared.
    if (unit < first || unit > last || g_spu.irq_flag) {
        return;
    }
    g_spu.irq_flag = 1;
    psx_irq_raise(PSX_IRQ_SPU, static_cast<int32_t>(unit * 8));
    // 0xFF is no voice number, so event_record leaves the voice fields at zero.
    event_record(SPU_EVENT_IRQ, 0xFF, unit * 8);
}

// A word at the last halfword of sound RAM wraps its upper half to address 0, as the FIFO does,
// rather than being dropped.
void spu_dma_write(uint32_t word)
{
    const uint32_t a = g_spu.transfer_addr;
    const uint32_t b = (a + 2) & RAM_MASK;
    dma_irq_test(a, b);
    store_half(a, static_cast<uint16_t>(word));
    store_half(b, static_cast<uint16_t>(word >> 16));
    g_spu.transfer_addr = (a + 4) & RAM_MASK;
}

uint32_t spu_dma_read()
{
    const uint32_t a = g_spu.transfer_addr;
    const uint32_t b = (a + 2) & RAM_MASK;
    dma_irq_test(a, b);
    // The loads below use the saved a and b, so the address can move on first.
    g_spu.transfer_addr = (a + 4) & RAM_MASK;
    return load_half(a) | uint32_t{load_half(b)} << 16;
}

int spu_dma_ready() { return 1; }

uint8_t* spu_get_ram() { return spu_ram; }
uint8_t* spu_get_ram_ptr() { return spu_ram; }
uint32_t spu_get_ram_bytes() { return SPU_RAM_BYTES; }

uint16_t spu_ctrl_read() { return spu_regs[R_SPUCNT]; }
