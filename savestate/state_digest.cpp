/*
 * Reduces the emulated machine's state to CRC-32 values, one per part, and folds narrow values
 * into wider ones. A peripheral writes its block into a static scratch buffer, which is then
 * hashed; CPU, clocks, timers and RAM are read straight from the runtime. The wider digests hash
 * the narrower results in a fixed order, so that order and the byte widths are part of the value.
 * The serial port's section ends are asked for after its block is written, since they describe
 * that block.
 */
#include "savestate/state_digest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/crc32.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/text_guard.h"
#include "runtime/core/timers.h"
#include "runtime/recompiled/boot_state.h"

namespace {

constexpr uint32_t kRamBytes = 2u << 20;
constexpr uint32_t kScratchpadBytes = 1024;

// Grows to the largest block asked for and is kept for the run, so digests stop allocating.
struct Scratch {
    uint8_t* data = nullptr;
    // Capacity, not the length of the block last written; callers carry that length themselves.
    uint64_t size = 0;

    bool fit(uint64_t n)
    {
        if (n <= size) {
            return true;
        }
        // Held apart from data because a failed realloc leaves the old block alive; data and size
        // then still describe it.
        void* grown = std::realloc(data, n);
        if (grown == nullptr) {
            return false;
        }
        data = static_cast<uint8_t*>(grown);
        size = n;
        return true;
    }
};

Scratch s_cdrom_buf;
Scratch s_gpu_buf;
Scratch s_sio_parts_buf;
Scratch s_sio_buf;
Scratch s_shared_buf;  // SPU, SPU RAM, MDEC, DMA
Scratch s_vram_buf;

int s_spu_regs_only = -1;
int (*s_sio_sections)(SioSnapshotSections*) = nullptr;

// The register starts as all ones and done() inverts it, as CRC-32 defines. Integers go in as
// little-endian bytes cut out by shifts, so the host's byte order does not matter: u32(0x11223344)
// feeds 44 33 22 11.
struct Crc {
    uint32_t reg = 0xFFFFFFFFu;

    void bytes(const void* p, size_t n) { reg = crc32_update(reg, p, n); }
    void u32(uint32_t v)
    {
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        bytes(b, 4);
    }
    void u16(uint16_t v)
    {
        const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        bytes(b, 2);
    }
    void u64(uint64_t v)
    {
        u32(uint32_t(v));
        u32(uint32_t(v >> 32));
    }
    void words(const uint32_t* w, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            u32(w[i]);
        }
    }
    uint32_t done() const { return ~reg; }
};

// The first answer is kept until the test reset. Just the exact text 1 switches it on. Machines
// being compared need the same setting, since it decides whether the SPU RAM bytes are in the
// hash.
bool spu_regs_only()
{
    if (s_spu_regs_only < 0) {
        const char* v = psx_env_get("PSX_RB_SPU_DIG_REGS_ONLY");
        s_spu_regs_only = v != nullptr && std::strcmp(v, "1") == 0 ? 1 : 0;
        if (s_spu_regs_only) {
            std::fputs("kestravin: rb SPU digest REGS-ONLY (PSX_RB_SPU_DIG_REGS_ONLY=1 — skip SPU RAM in spu/aux)\n",
                       stderr);
        }
    }
    return s_spu_regs_only != 0;
}

// The device's block written into buf; 0 bytes when the device is absent, reports no block or
// the buffer cannot grow.
uint64_t write_block(uint32_t section, Scratch& buf, bool* grow_failed = nullptr)
{
    const BootStateDevice* dev = boot_state_device(section);
    const uint64_t n = dev != nullptr ? dev->bytes() : 0;
    if (n == 0) {
        return 0;
    }
    if (!buf.fit(n)) {
        // The return value 0 also means an absent device; the flag tells the two apart. It is not
        // cleared here, so the caller starts it at false.
        if (grow_failed != nullptr) {
            *grow_failed = true;
        }
        return 0;
    }
    dev->write(buf.data);
    return n;
}

uint32_t block_crc(uint32_t section, Scratch& buf)
{
    const uint64_t n = write_block(section, buf);
    return n != 0 ? crc32_compute(buf.data, n) : 0;
}

// Ascending ends that finish at the block's size keep the slice lengths from wrapping and the
// slices within the buffer. Equal neighbours are an empty section: 16, 40, 40, 60, 80 passes for
// 80 bytes, 16, 12, 40, 60, 80 does not.
bool sections_consistent(const SioSnapshotSections& s, uint64_t size)
{
    return s.image_end == size && s.header_end <= s.pads_end && s.pads_end <= s.card_end &&
           s.card_end <= s.pacing_end && s.pacing_end <= s.image_end && s.pacing_end <= size;
}

}  // namespace

void netplay_core_digest_parts(CPUState* ctx, StateDigestParts* out)
{
    if (out == nullptr) {
        return;
    }
    *out = StateDigestParts{};
    // The record is already zeroed, so a null context yields 0 in each field, combined included.
    if (ctx == nullptr) {
        return;
    }
    Crc cpu;
    cpu.words(ctx->gpr, 32);
    cpu.u32(ctx->pc);
    cpu.u32(ctx->hi);
    cpu.u32(ctx->lo);
    cpu.u32(ctx->cop0[PSX_COP0_SR]);
    cpu.u32(ctx->cop0[PSX_COP0_CAUSE]);
    cpu.u32(ctx->cop0[PSX_COP0_EPC]);
    cpu.words(ctx->gte_data, 32);
    cpu.words(ctx->gte_ctrl, 32);
    out->cpu = cpu.done();

    Crc clocks;
    clocks.u64(psx_get_cycle_count());
    clocks.u32(i_stat);
    clocks.u32(i_mask);
    clocks.u32(interrupts_get_cycles_since_vblank());
    clocks.words(g_psx_icache_tv, PSX_ICACHE_ENTRIES);
    out->clocks = clocks.done();

    uint16_t counters[TIMER_COUNT], targets[TIMER_COUNT];
    uint32_t modes[TIMER_COUNT], toggles[TIMER_COUNT], remainders[TIMER_COUNT];
    timers_get_snapshot(counters, modes, targets, toggles, remainders);
    Crc timers;
    // Whole arrays follow one another, not timer by timer; counters and targets enter as two bytes
    // each, the rest as four.
    for (uint16_t v : counters) {
        timers.u16(v);
    }
    timers.words(modes, TIMER_COUNT);
    for (uint16_t v : targets) {
        timers.u16(v);
    }
    timers.words(toggles, TIMER_COUNT);
    timers.words(remainders, TIMER_COUNT);
    out->timers = timers.done();

    const uint8_t* ram = memory_get_ram_ptr();
    out->ram = ram != nullptr ? crc32_compute(ram, kRamBytes) : 0;

    Crc dirty;
    const uint32_t words = dirty_ram_get_bitmap_word_count();
    for (uint32_t i = 0; i < words; ++i) {
        dirty.u32(dirty_ram_get_bitmap_word(i));
    }
    out->dirty = dirty.done();

    Crc combined;
    combined.u32(out->cpu);
    combined.u32(out->clocks);
    combined.u32(out->timers);
    combined.u32(out->ram);
    combined.u32(out->dirty);
    out->combined = combined.done();
}

uint32_t netplay_core_digest(CPUState* ctx)
{
    StateDigestParts parts;
    netplay_core_digest_parts(ctx, &parts);
    return parts.combined;
}

uint32_t netplay_av_digest()
{
    bool grow_failed = false;
    const uint64_t n = write_block(BOOT_STATE_GPU, s_gpu_buf, &grow_failed);
    // A failed allocation ends the digest with 0. A GPU without a block merely adds no bytes, and
    // the VRAM is still hashed.
    if (grow_failed) {
        return 0;
    }
    Crc crc;
    crc.bytes(s_gpu_buf.data, n);
    const BootStateVram* vram = boot_state_vram();
    if (vram != nullptr && s_vram_buf.fit(BOOT_STATE_VRAM_BYTES)) {
        vram->transfer_out(0, 0, BOOT_STATE_VRAM_WIDTH, BOOT_STATE_VRAM_HEIGHT, reinterpret_cast<uint16_t*>(s_vram_buf.data));
        crc.bytes(s_vram_buf.data, BOOT_STATE_VRAM_BYTES);
    }
    return crc.done();
}

uint32_t netplay_spu_regs_digest() { return block_crc(BOOT_STATE_SPU, s_shared_buf); }

uint32_t netplay_spu_digest()
{
    Crc crc;
    // The register CRC has to be finished first: the SPU RAM block overwrites the same buffer.
    crc.u32(netplay_spu_regs_digest());
    if (!spu_regs_only()) {
        const uint64_t n = write_block(BOOT_STATE_SPU_RAM, s_shared_buf);
        crc.bytes(s_shared_buf.data, n);
    }
    return crc.done();
}

uint32_t netplay_mdec_digest() { return block_crc(BOOT_STATE_MDEC, s_shared_buf); }

uint32_t netplay_aux_digest()
{
    Crc crc;
    crc.u32(netplay_spu_digest());
    crc.u32(netplay_mdec_digest());
    return crc.done();
}

uint32_t netplay_cdrom_digest() { return block_crc(BOOT_STATE_CDROM, s_cdrom_buf); }

uint32_t netplay_spad_digest()
{
    const uint8_t* spad = memory_get_scratchpad_ptr();
    return spad != nullptr ? crc32_compute(spad, kScratchpadBytes) : 0;
}

uint32_t netplay_dma_digest() { return block_crc(BOOT_STATE_DMA, s_shared_buf); }

void netplay_sio_digest_parts(SioDigestParts* out)
{
    if (out == nullptr) {
        return;
    }
    *out = SioDigestParts{};
    const uint64_t n = write_block(BOOT_STATE_SIO, s_sio_parts_buf);
    SioSnapshotSections s{};
    // Without a block, a registered callback or consistent ends, the five parts stay 0 together,
    // not partly filled.
    if (n == 0 || s_sio_sections == nullptr || !s_sio_sections(&s) || !sections_consistent(s, n)) {
        return;
    }
    const uint32_t ends[5] = {s.header_end, s.pads_end, s.card_end, s.pacing_end, s.image_end};
    uint32_t* parts[5] = {&out->header, &out->pads, &out->cards, &out->pacing, &out->tail};
    uint32_t from = 0;
    // Each section starts where the one before it ended: ends 16 and 40 give header bytes 0-15 and
    // pads 16-39.
    for (int k = 0; k < 5; ++k) {
        *parts[k] = crc32_compute(s_sio_parts_buf.data + from, ends[k] - from);
        from = ends[k];
    }
}

uint32_t netplay_sio_digest()
{
    const uint64_t n = write_block(BOOT_STATE_SIO, s_sio_buf);
    if (n == 0) {
        return 0;
    }
    SioSnapshotSections s{};
    // With usable ends the hash stops at pacing_end, leaving the tail out: an 80-byte block with
    // pacing_end 60 hashes 60 bytes. Otherwise the whole block counts, so the value can change
    // once the callback is registered.
    if (s_sio_sections != nullptr && s_sio_sections(&s) && s.image_end == n && s.pacing_end <= n) {
        return crc32_compute(s_sio_buf.data, s.pacing_end);
    }
    return crc32_compute(s_sio_buf.data, n);
}

uint32_t netplay_baseline_ext_digest()
{
    Crc crc;
    crc.u32(netplay_aux_digest());
    crc.u32(netplay_cdrom_digest());
    crc.u32(netplay_spad_digest());
    crc.u32(netplay_dma_digest());
    crc.u32(netplay_sio_digest());
    return crc.done();
}

// Covers the core parts and the CD-ROM; drift in the other peripherals shows in
// netplay_baseline_ext_digest, and in GPU and VRAM in netplay_av_digest.
uint32_t netplay_master_digest(CPUState* ctx)
{
    if (ctx == nullptr) {
        return 0;
    }
    Crc crc;
    crc.u32(netplay_core_digest(ctx));
    crc.u32(netplay_cdrom_digest());
    return crc.done();
}

void state_digest_register_sio_sections(int (*sections)(SioSnapshotSections* out)) { s_sio_sections = sections; }

void state_digest_reset_for_test() { s_spu_regs_only = -1; }
