// Boot-state images of a machine with busy RAM and VRAM: compressed saves (save-state slots), raw
// saves with a few VRAM rows drawn between them (the self-check), and loads of both.
// Usage: bench_boot_state_images [rounds, default 50]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/cpu_state.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/timers.h"
#include "runtime/recompiled/boot_state.h"

namespace {

uint16_t s_vram[BOOT_STATE_VRAM_WIDTH * BOOT_STATE_VRAM_HEIGHT];
// One bit per VRAM row, 64 rows to a word, so eight words have room for 512 rows: row 100 is bit
// 36 of word 1.
uint64_t s_dirty[8];

// The copy hooks ignore the rectangle they are given and move the whole of s_vram, so they are
// right only for a full-area request with a buffer of that size.
const BootStateVram kVram = {
    [](uint32_t, uint32_t, uint32_t, uint32_t, uint16_t* dst) { std::memcpy(dst, s_vram, sizeof s_vram); },
    [](uint32_t, uint32_t, uint32_t, uint32_t, const uint16_t* src) { std::memcpy(s_vram, src, sizeof s_vram); },
    []() -> const uint16_t* { return s_vram; },
    []() -> int { return 1; },
    []() -> uint32_t {
        uint32_t n = 0;
        for (uint64_t w : s_dirty) {
            n += uint32_t(__builtin_popcountll(w));
        }
        return n;
    },
    []() -> const uint64_t* { return s_dirty; },
    [] { std::memset(s_dirty, 0, sizeof s_dirty); },
    []() -> int { return 0; },
};

// Game-like content: runs of repeated words with noise, so compression has real work.
void fill(uint8_t* p, size_t n, uint32_t seed)
{
    uint32_t x = seed;
    // A tail shorter than four bytes is left as it was.
    for (size_t i = 0; i + 4 <= n; i += 4) {
        x = x * 1664525u + 1013904223u;
        // About 160 of 256 words take i >> 6, which stays the same for 64 bytes (16 words) in a
        // row; the others are noise from the generator. The fixed seed gives the same bytes in
        // each run.
        const uint32_t w = (x >> 24) < 160 ? uint32_t(i >> 6) : x;
        std::memcpy(p + i, &w, 4);
    }
}

// Wall-clock milliseconds, so other load on the machine shows in these figures.
template <typename F>
double ms(F&& body)
{
    const auto t0 = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    // atoi gives 0 for text that is not a number, so that ends here as well.
    if (rounds <= 0) {
        std::fprintf(stderr, "usage: %s [rounds]\n", argv[0]);
        return 2;
    }
    CPUState ctx;
    psx_cpu_state_init(&ctx);
    dma_init();
    timers_init();
    interrupts_init();
    fill(memory_get_ram_ptr(), PSX_RAM_BYTES, 1);
    fill(reinterpret_cast<uint8_t*>(s_vram), sizeof s_vram, 2);
    boot_state_register_vram(&kVram);

    double save_ms = 0, load_ms = 0, raw_save_ms = 0, raw_load_ms = 0;
    uint64_t size = 0, raw_size = 0;
    for (int r = 0; r < rounds; ++r) {
        // Each save hands back a new buffer through its pointer, and the round frees both at its
        // end, after the loads have read them.
        void* image = nullptr;
        void* raw = nullptr;
        save_ms += ms([&] { boot_state_save_buffer(&ctx, 0, 0, &image, &size); });
        for (uint32_t row = 0; row < 16; ++row) {
            // The rows are spread out and move on by 37 each round. In round 1, row 2 gives y = 37
            // + 62 = 99, marked as bit 35 of word 1.
            const uint32_t y = (uint32_t(r) * 37 + row * 31) % BOOT_STATE_VRAM_HEIGHT;
            // XOR with a non-zero value changes the pixel whatever it held, so the row really
            // differs from the last save. The dirty bit has to be set with it, as the mask is how
            // the hooks report which rows changed.
            s_vram[y * BOOT_STATE_VRAM_WIDTH + row] ^= 0x5555;
            s_dirty[y / 64] |= 1ull << (y % 64);
        }
        raw_save_ms += ms([&] { boot_state_save_buffer_raw(&ctx, 0, 0, &raw, &raw_size); });
        load_ms += ms([&] { boot_state_load_buffer(image, size, 0, 0, &ctx); });
        raw_load_ms += ms([&] { boot_state_load_buffer(raw, raw_size, 0, 0, &ctx); });
        std::free(image);
        std::free(raw);
    }
    // Times are means over the rounds; the byte counts are those of the last round.
    std::printf("compressed save %8.2f ms  load %8.2f ms  (%llu bytes)\n", save_ms / rounds, load_ms / rounds,
                static_cast<unsigned long long>(size));
    std::printf("raw save        %8.2f ms  load %8.2f ms  (%llu bytes, %u VRAM rows refreshed)\n",
                raw_save_ms / rounds, raw_load_ms / rounds, static_cast<unsigned long long>(raw_size),
                boot_state_last_vram_dirty_rows());
    return 0;
}
