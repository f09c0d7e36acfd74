#include "tests/runtime/recompiled/boot_state/machine.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/text_guard.h"
#include "runtime/core/timers.h"
#include "runtime/recompiled/boot_state.h"
#include "runtime/recompiled/psx_runtime.h"

TestDevice g_gpu{BOOT_STATE_GPU, std::vector<uint8_t>(288)};
TestDevice g_spu{BOOT_STATE_SPU, std::vector<uint8_t>(3120)};
TestDevice g_spu_ram{BOOT_STATE_SPU_RAM, std::vector<uint8_t>(524288)};
TestDevice g_cdrom{BOOT_STATE_CDROM, std::vector<uint8_t>(4931)};
TestDevice g_sio{BOOT_STATE_SIO, std::vector<uint8_t>(557)};
TestDevice g_mdec{BOOT_STATE_MDEC, std::vector<uint8_t>(340)};
TestVram g_vram;
int g_gte_canonicalized = 0;

namespace {

constexpr uint32_t I_STAT_ADDR = 0x1F801070;
constexpr uint32_t I_MASK_ADDR = 0x1F801074;
constexpr uint32_t OTC_MADR = 0x1F8010E0;
constexpr uint32_t OTC_BCR = 0x1F8010E4;
constexpr uint32_t OTC_CHCR = 0x1F8010E8;

template <TestDevice* D>
uint64_t device_bytes()
{
    return D->claimed != 0 ? D->claimed : D->state.size();
}

template <TestDevice* D>
void device_write(uint8_t* buf)
{
    std::memcpy(buf, D->state.data(), D->state.size());
}

template <TestDevice* D>
int device_read(const uint8_t* buf, uint64_t len)
{
    ++D->reads;
    if (D->refuse || len != D->state.size()) {
        return 0;
    }
    std::memcpy(D->state.data(), buf, len);
    return 1;
}

template <TestDevice* D>
void join(const std::vector<uint8_t>& initial)
{
    D->state = initial;
    D->refuse = false;
    D->claimed = 0;
    D->reads = 0;
    const BootStateDevice trio = {device_bytes<D>, device_write<D>, device_read<D>};
    boot_state_register_device(D->id, &trio);
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>((i * 7 + seed * 13) ^ (i >> 8));
    }
    return v;
}

void mark_dirty(uint32_t y) { g_vram.dirty[y / 64] |= 1ull << (y % 64); }

uint32_t dirty_rows()
{
    uint32_t n = 0;
    for (uint64_t w : g_vram.dirty) {
        n += static_cast<uint32_t>(__builtin_popcountll(w));
    }
    return n;
}

const BootStateVram kVram = {
    [](uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint16_t* dst) {
        for (uint32_t r = 0; r < h; ++r) {
            std::memcpy(dst + r * w, &g_vram.pixels[(y + r) * 1024 + x], w * 2);
        }
    },
    [](uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint16_t* src) {
        for (uint32_t r = 0; r < h; ++r) {
            std::memcpy(&g_vram.pixels[(y + r) * 1024 + x], src + r * w, w * 2);
        }
    },
    []() -> const uint16_t* { return g_vram.array ? g_vram.pixels.data() : nullptr; },
    []() -> int { return g_vram.tracking; },
    []() -> uint32_t { return g_vram.tracking ? dirty_rows() : 512; },
    []() -> const uint64_t* { return g_vram.dirty; },
    []() { std::memset(g_vram.dirty, 0, sizeof g_vram.dirty); },
    []() -> int { return g_vram.verify; },
};

uint32_t lcg(uint32_t& x)
{
    x = x * 1664525u + 1013904223u;
    return x;
}

void program_step(CPUState* ctx)
{
    uint32_t& x = ctx->gpr[8];
    uint32_t& acc = ctx->gpr[9];
    lcg(x);
    const uint32_t stat = psx_read_word(I_STAT_ADDR);
    const uint32_t t0 = psx_read_word(TIMERS_BASE);
    const uint32_t t1 = psx_read_word(TIMERS_BASE + 0x10);
    const uint32_t t2 = psx_read_word(TIMERS_BASE + 0x20);
    acc = acc * 31u + stat + (t0 << 3) + (t1 << 7) + t2 + psx_read_word(OTC_CHCR);
    ctx->gpr[10 + (x >> 28) % 8] ^= acc;
    ctx->hi += acc >> 3;

    psx_write_word(0x80000000u | (0x10000u + ((x >> 6) & 0xFFFFCu)), acc ^ x);
    psx_write_word(0x1F800000u | ((x >> 12) & 0x3FCu), acc);
    if (stat != 0) {
        psx_write_word(I_STAT_ADDR, ~(stat & (acc | 1u)));
    }
    if ((x & 0x3Fu) == 0 && !(psx_read_word(OTC_CHCR) & DMA_CHCR_BUSY)) {
        psx_write_word(OTC_MADR, 0x80000000u | (0x40000u + ((acc & 0xFFFu) << 4)));
        psx_write_word(OTC_BCR, 16u + ((x >> 20) & 0xFFu));
        psx_write_word(OTC_CHCR, DMA_CHCR_TRIGGER | DMA_CHCR_BUSY | DMA_CHCR_STEP_BACK);
    }
    if ((x & 7u) == 1) {
        vram_draw((x >> 10) & 1023u, acc & 511u, static_cast<uint16_t>(acc));
    }
    g_spu.state[(x >> 4) % g_spu.state.size()] ^= static_cast<uint8_t>(acc);
    g_sio.state[(x >> 9) % g_sio.state.size()] += static_cast<uint8_t>(acc >> 8);
    psx_advance_cycles(64u + (acc & 0x7FFu));
}

uint64_t hash_bytes(const void* data, size_t n)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    for (; i < n; ++i) {
        h = (h ^ p[i]) * 0x100000001B3ull;
    }
    return h;
}

}  // namespace

void machine_init(CPUState* ctx)
{
    g_vram = TestVram{};
    g_gte_canonicalized = 0;
    psx_cycles_reset_for_boot();
    psx_cpu_state_init(ctx);
    dma_init();
    timers_init();
    interrupts_init();
    psx_icache_reset();
    g_vram = TestVram{};
    g_gte_canonicalized = 0;
    boot_state_reset_for_test();
    join<&g_gpu>(pattern(288, 7));
    join<&g_spu>(pattern(3120, 9));
    join<&g_spu_ram>(pattern(524288, 10));
    join<&g_cdrom>(pattern(4931, 11));
    join<&g_sio>(pattern(557, 13));
    join<&g_mdec>(pattern(340, 15));
    boot_state_register_vram(&kVram);
    boot_state_register_gte([](CPUState*) { ++g_gte_canonicalized; });
}

void vram_draw(uint32_t x, uint32_t y, uint16_t pixel)
{
    g_vram.pixels[y * 1024 + x] = pixel;
    mark_dirty(y);
}

void vram_poke_untracked(uint32_t x, uint32_t y, uint16_t pixel) { g_vram.pixels[y * 1024 + x] = pixel; }

void program_setup(CPUState* ctx, uint32_t seed)
{
    ctx->gpr[8] = seed;
    ctx->gpr[9] = 0;
    psx_write_word(I_MASK_ADDR, 0x7D);  // vblank, DMA and the three counters
    psx_write_word(DMA_DPCR_ADDR, DMA_DPCR_RESET | 0x08000000u);
    psx_write_word(DMA_DICR_ADDR, DMA_DICR_MASTER | 1u << (DMA_DICR_ENABLE_SHIFT + DMA_CH_OTC));
    // Counter 0 on the CPU clock and 1 on the hblank clock, both to a target; counter 2 wraps at
    // an eighth of the clock.
    psx_write_word(TIMERS_BASE + 0x08, 0x4000);
    psx_write_word(TIMERS_BASE + 0x04, TIMER_MODE_RESET_ON_TARGET | TIMER_MODE_IRQ_ON_TARGET | TIMER_MODE_IRQ_REPEAT);
    psx_write_word(TIMERS_BASE + 0x18, 100);
    psx_write_word(TIMERS_BASE + 0x14, TIMER_MODE_CLOCK_SOURCE | TIMER_MODE_RESET_ON_TARGET |
                                           TIMER_MODE_IRQ_ON_TARGET | TIMER_MODE_IRQ_REPEAT);
    psx_write_word(TIMERS_BASE + 0x24, TIMER_MODE_DIV8 | TIMER_MODE_IRQ_ON_WRAP | TIMER_MODE_IRQ_REPEAT);
}

void program_run_cycles(CPUState* ctx, uint64_t cycles)
{
    const uint64_t end = psx_get_cycle_count() + cycles;
    while (psx_get_cycle_count() < end) {
        program_step(ctx);
    }
    psx_devices_service_to_now();
}

void program_steps(CPUState* ctx, uint32_t steps)
{
    for (uint32_t i = 0; i < steps; ++i) {
        program_step(ctx);
    }
}

void program_run_frames(CPUState* ctx, uint32_t frames)
{
    program_run_cycles(ctx, uint64_t(frames) * PSX_CYCLES_PER_NTSC_FRAME);
}

void machine_scramble(CPUState* ctx, uint32_t seed)
{
    uint32_t x = seed;
    uint32_t* words = reinterpret_cast<uint32_t*>(ctx);
    for (uint32_t i = 0; i < PSX_CPU_MACHINE_STATE_BYTES / 4; ++i) {
        words[i] ^= lcg(x) | 1u;
    }
    uint8_t* ram = memory_get_ram_ptr();
    for (int i = 0; i < 4096; ++i) {
        ram[lcg(x) % PSX_RAM_BYTES] ^= static_cast<uint8_t>(x >> 24) | 1u;
    }
    uint8_t* scratch = memory_get_scratchpad_ptr();
    for (uint32_t i = 0; i < PSX_SCRATCHPAD_BYTES; ++i) {
        scratch[i] ^= static_cast<uint8_t>(lcg(x) >> 24) | 1u;
    }
    i_stat ^= (lcg(x) & 0x7FFu) | 1u;
    i_mask ^= (lcg(x) & 0x7FFu) | 1u;
    interrupts_set_cycles_since_vblank((interrupts_get_cycles_since_vblank() + 1 + lcg(x)) % vblank_cycles);
    uint16_t c[3], t[3];
    uint32_t m[3], tg[3], r[3];
    timers_get_snapshot(c, m, t, tg, r);
    for (int i = 0; i < 3; ++i) {
        c[i] ^= static_cast<uint16_t>(lcg(x) | 1u);
        t[i] ^= static_cast<uint16_t>(lcg(x) | 1u);
        m[i] ^= TIMER_MODE_IRQ_ON_WRAP;
    }
    timers_set_snapshot(c, m, t, tg, r);
    psx_cycle_count += 1 + (lcg(x) & 0xFFFFFu);
    dma_write(OTC_MADR, lcg(x) & 0xFFFFFCu);
    dma_write(OTC_BCR, lcg(x) & 0xFFFFu);
    for (TestDevice* d : {&g_gpu, &g_spu, &g_spu_ram, &g_cdrom, &g_sio, &g_mdec}) {
        for (int i = 0; i < 64; ++i) {
            d->state[lcg(x) % d->state.size()] ^= static_cast<uint8_t>(x >> 24) | 1u;
        }
    }
    for (int i = 0; i < 64; ++i) {
        vram_poke_untracked(lcg(x) % 1024, (x >> 16) % 512, static_cast<uint16_t>(x) | 1u);
    }
}

Digest machine_digest(const CPUState* ctx)
{
    Digest d;
    d["cpu"] = hash_bytes(ctx, PSX_CPU_MACHINE_STATE_BYTES);
    d["ram"] = hash_bytes(memory_get_ram_ptr(), PSX_RAM_BYTES);
    d["scratchpad"] = hash_bytes(memory_get_scratchpad_ptr(), PSX_SCRATCHPAD_BYTES);
    const uint32_t irq[3] = {i_stat, i_mask, interrupts_get_cycles_since_vblank()};
    d["interrupts"] = hash_bytes(irq, sizeof irq);
    struct {
        uint16_t c[3], t[3];
        uint32_t m[3], tg[3], r[3];
    } timers{};
    timers_get_snapshot(timers.c, timers.m, timers.t, timers.tg, timers.r);
    d["timers"] = hash_bytes(&timers, sizeof timers);
    d["clock"] = psx_cycle_count;
    std::vector<uint8_t> dma(dma_snapshot_bytes());
    dma_snapshot_write(dma.data());
    d["dma"] = hash_bytes(dma.data(), dma.size());
    d["icache"] = hash_bytes(g_psx_icache_tv, sizeof g_psx_icache_tv);
    uint32_t pages[PSX_PAGE_BITMAP_WORDS];
    for (uint32_t i = 0; i < PSX_PAGE_BITMAP_WORDS; ++i) {
        pages[i] = dirty_ram_get_bitmap_word(i);
    }
    d["dirty_pages"] = hash_bytes(pages, sizeof pages);
    d["vram"] = hash_bytes(g_vram.pixels.data(), g_vram.pixels.size() * 2);
    const std::pair<const char*, const TestDevice*> devices[] = {
        {"gpu", &g_gpu}, {"spu", &g_spu}, {"spu_ram", &g_spu_ram}, {"cdrom", &g_cdrom}, {"sio", &g_sio}, {"mdec", &g_mdec}};
    for (const auto& [name, dev] : devices) {
        d[name] = hash_bytes(dev->state.data(), dev->state.size());
    }
    return d;
}

namespace {
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
}  // namespace

Image image_parse(const std::vector<uint8_t>& bytes)
{
    Image img;
    img.header.assign(bytes.begin(), bytes.begin() + 36);
    const uint32_t count = le32(bytes.data() + 28);
    size_t at = 36;
    for (uint32_t i = 0; i < count; ++i) {
        ImageSection s;
        s.offset = at;
        s.id = le32(&bytes[at]);
        s.encoding = le32(&bytes[at + 4]);
        const uint64_t len = le32(&bytes[at + 8]) | uint64_t(le32(&bytes[at + 12])) << 32;
        s.payload.assign(bytes.begin() + at + 16, bytes.begin() + at + 16 + len);
        at += 16 + len;
        img.sections.push_back(std::move(s));
    }
    return img;
}

void image_seal(std::vector<uint8_t>& bytes)
{
    const uint32_t crc = static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), bytes.data(), bytes.size()));
    uint8_t trailer[BOOT_STATE_TRAILER_BYTES];
    put_le32(trailer, BOOT_STATE_END_MAGIC);
    put_le32(trailer + 4, crc);
    bytes.insert(bytes.end(), trailer, trailer + sizeof trailer);
}

std::vector<uint8_t> image_build(const Image& image)
{
    std::vector<uint8_t> out = image.header;
    put_le32(out.data() + 28, static_cast<uint32_t>(image.sections.size()));
    for (const ImageSection& s : image.sections) {
        uint8_t h[16];
        put_le32(h, s.id);
        put_le32(h + 4, s.encoding);
        put_le32(h + 8, static_cast<uint32_t>(s.payload.size()));
        put_le32(h + 12, static_cast<uint32_t>(uint64_t(s.payload.size()) >> 32));
        out.insert(out.end(), h, h + 16);
        out.insert(out.end(), s.payload.begin(), s.payload.end());
    }
    if (le32(out.data() + 4) >= BOOT_STATE_FIRST_SEALED_VERSION) {
        image_seal(out);
    }
    return out;
}

ImageSection* image_find(Image& image, uint32_t id)
{
    for (ImageSection& s : image.sections) {
        if (s.id == id) {
            return &s;
        }
    }
    return nullptr;
}

std::vector<uint8_t> save_image(CPUState* ctx, bool raw, uint32_t bios, uint32_t entry)
{
    void* data = nullptr;
    uint64_t size = 0;
    const int ok = raw ? boot_state_save_buffer_raw(ctx, bios, entry, &data, &size)
                       : boot_state_save_buffer(ctx, bios, entry, &data, &size);
    std::vector<uint8_t> out;
    if (ok) {
        out.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    }
    std::free(data);
    return out;
}

int load_image(const std::vector<uint8_t>& image, CPUState* ctx)
{
    return boot_state_load_buffer(image.data(), image.size(), TEST_BIOS, TEST_ENTRY, ctx);
}
