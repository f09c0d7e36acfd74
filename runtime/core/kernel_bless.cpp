#include "runtime/core/kernel_bless.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/memory.h"
#include "runtime/core/psx_env.h"
#include "runtime/recompiled/psx_bios_registry.h"

namespace {

enum : uint8_t { UNVERIFIED = 0, BLESSED = 1, DIFFERS = 2 };

int32_t kbless_enabled = -1;  // -1 not yet decided, 0 off, 1 on
int s_switch = -1;
uint32_t s_kb_lo = 0;
uint32_t s_kb_span = 0;
uint32_t s_kb_rom_off = 0;
uint8_t kbless_state[PSX_KBLESS_MAX_BODIES];
// Bodies whose state is not unverified: a replaced range with none left has nothing to forget
// (CD-ROM DMA tells the bless of every word it moves).
uint32_t s_kb_settled = 0;
uint64_t kbless_native_hits = 0;
uint64_t kbless_verifies = 0;
uint64_t kbless_mismatches = 0;
uint64_t kbless_invalidations = 0;

// Which bodies a store may hit, so that a store into kernel RAM (stack frames, the sector buffer a
// DMA fills) looks at a few rows rather than all of them: the window cut into kIndexChunks equal
// power-of-two chunks, each with the range of row numbers whose bodies overlap it. Built for the
// rows it was made from; other rows (a different image activated) build it anew.
constexpr uint32_t kIndexChunks = 4096;
const PsxBiosKernelBody* s_index_rows = nullptr;
uint32_t s_index_count = 0;
uint32_t s_index_lo = 0;
uint32_t s_index_span = 0;
uint32_t s_index_shift = 0;
uint16_t s_chunk_first[kIndexChunks];
uint16_t s_chunk_end[kIndexChunks];  // 0 (with first 0): no body overlaps the chunk

uint32_t body_count()
{
    return psx_bios_kernel_bodies != nullptr ? psx_bios_kernel_body_count : 0;
}

bool count_in_range()
{
    const uint32_t n = body_count();
    return n >= 1 && n <= PSX_KBLESS_MAX_BODIES;
}

void decide()
{
    bool on = psx_env_switch(&s_switch, "PSX_KERNEL_BLESS", PsxSwitchRule::OnUnlessZero) &&
              body_count() <= PSX_KBLESS_MAX_BODIES;
    s_kb_lo = psx_bios_image.kbless_ram_lo;
    s_kb_span = psx_bios_image.kbless_ram_hi - psx_bios_image.kbless_ram_lo;
    s_kb_rom_off = psx_bios_image.kbless_rom_off;
    if (s_kb_span == 0) {
        kbless_enabled = 0;
        return;
    }
    // A window that runs past the ROM means the image descriptor is broken; the compare below
    // would read outside the ROM, so refuse to go on whatever the switch says.
    if (uint64_t(s_kb_rom_off) + s_kb_span > PSX_BIOS_ROM_BYTES) {
        std::fprintf(stderr, "FATAL: psx_bios_image kbless window [0x%X,+0x%X) exceeds the %u-byte ROM\n",
                     s_kb_rom_off, s_kb_span, PSX_BIOS_ROM_BYTES);
        std::fflush(stderr);
        std::exit(1);
    }
    kbless_enabled = on ? 1 : 0;
}

// RAM bytes of the body against the ROM bytes it was compiled from. A row that leaves the window
// or RAM cannot be verified and counts as different.
bool body_matches_rom(const PsxBiosKernelBody& b)
{
    if (b.start > b.end || b.start < s_kb_lo || b.end - s_kb_lo > s_kb_span || b.end > PSX_RAM_BYTES) {
        return false;
    }
    const uint8_t* ram = memory_get_ram_ptr();
    const uint8_t* rom = memory_get_bios_rom_ptr();
    return std::memcmp(ram + b.start, rom + s_kb_rom_off + (b.start - s_kb_lo), b.end - b.start) == 0;
}

void invalidate_all()
{
    if (s_kb_settled == 0) {
        return;
    }
    const uint32_t n = body_count();
    for (uint32_t i = 0; i < n; ++i) {
        if (kbless_state[i] != UNVERIFIED) {
            kbless_state[i] = UNVERIFIED;
            ++kbless_invalidations;
        }
    }
    // States past the table's end (left by another image's longer table) stay as they are.
    s_kb_settled = 0;
    for (uint32_t i = n; i < PSX_KBLESS_MAX_BODIES; ++i) {
        s_kb_settled += kbless_state[i] != UNVERIFIED;
    }
}

void build_index(const PsxBiosKernelBody* rows, uint32_t n)
{
    s_index_rows = rows;
    s_index_count = n;
    s_index_lo = s_kb_lo;
    s_index_span = s_kb_span;
    s_index_shift = 0;
    while ((uint64_t(kIndexChunks) << s_index_shift) < s_kb_span) {
        ++s_index_shift;
    }
    std::memset(s_chunk_first, 0, sizeof(s_chunk_first));
    std::memset(s_chunk_end, 0, sizeof(s_chunk_end));
    const uint64_t window_end = uint64_t(s_kb_lo) + s_kb_span;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t lo = std::max<uint64_t>(rows[i].start, s_kb_lo);
        const uint64_t hi = std::min<uint64_t>(rows[i].end, window_end);
        if (lo >= hi) {
            continue;  // no store inside the window lands in it
        }
        const uint32_t first_chunk = uint32_t((lo - s_kb_lo) >> s_index_shift);
        const uint32_t last_chunk = uint32_t((hi - 1 - s_kb_lo) >> s_index_shift);
        for (uint32_t c = first_chunk; c <= last_chunk; ++c) {
            if (s_chunk_end[c] == 0) {
                s_chunk_first[c] = uint16_t(i);
            }
            s_chunk_end[c] = uint16_t(i + 1);
        }
    }
}

}  // namespace

bool psx_kernel_bless_dispatchable(uint32_t pc)
{
    if (kbless_enabled < 0) {
        decide();
    }
    if (kbless_enabled != 1 || pc - s_kb_lo >= s_kb_span) {
        return false;
    }
    const PsxBiosKernelBody* rows = psx_bios_kernel_bodies;
    uint32_t lo = 0;
    uint32_t hi = body_count();
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (rows[mid].pc < pc) {
            lo = mid + 1;
        } else if (rows[mid].pc > pc) {
            hi = mid;
        } else {
            uint8_t& state = kbless_state[mid];
            if (state == UNVERIFIED) {
                ++kbless_verifies;
                ++s_kb_settled;
                if (body_matches_rom(rows[mid])) {
                    state = BLESSED;
                } else {
                    state = DIFFERS;
                    ++kbless_mismatches;
                    return false;
                }
            }
            if (state == BLESSED) {
                ++kbless_native_hits;
                return true;
            }
            return false;
        }
    }
    return false;
}

void kbless_note_write(uint32_t p)
{
    if (kbless_enabled != 1 || p - s_kb_lo >= s_kb_span || !count_in_range()) {
        return;
    }
    const PsxBiosKernelBody* rows = psx_bios_kernel_bodies;
    const uint32_t n = body_count();
    if (rows != s_index_rows || n != s_index_count || s_kb_lo != s_index_lo || s_kb_span != s_index_span) {
        build_index(rows, n);
    }
    const uint32_t chunk = (p - s_kb_lo) >> s_index_shift;
    const uint32_t end = s_chunk_end[chunk];
    for (uint32_t i = s_chunk_first[chunk]; i < end; ++i) {
        if (rows[i].start <= p && p < rows[i].end && kbless_state[i] != UNVERIFIED) {
            kbless_state[i] = UNVERIFIED;
            --s_kb_settled;
            ++kbless_invalidations;
        }
    }
}

void psx_kernel_bless_note_range(uint32_t a, uint32_t len)
{
    if (len == 0 || kbless_enabled != 1) {
        return;
    }
    const uint64_t end = uint64_t(a) + len;
    const uint32_t end_sat = end > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(end);
    if (s_kb_lo < end_sat && uint64_t(a) < uint64_t(s_kb_lo) + s_kb_span && count_in_range()) {
        invalidate_all();
    }
}

void psx_kernel_bless_stats(PsxKernelBlessStats* out)
{
    if (out == nullptr) {
        return;
    }
    const uint32_t n = body_count() <= PSX_KBLESS_MAX_BODIES ? body_count() : 0;
    *out = {};
    out->body_count = body_count();
    for (uint32_t i = 0; i < n; ++i) {
        out->blessed += kbless_state[i] == BLESSED;
        out->differing += kbless_state[i] == DIFFERS;
    }
    out->native_hits = kbless_native_hits;
    out->verifies = kbless_verifies;
    out->invalidations = kbless_invalidations;
}

void psx_kernel_bless_reset_for_boot()
{
    kbless_enabled = -1;
    s_switch = -1;
    s_kb_lo = 0;
    s_kb_span = 0;
    s_kb_rom_off = 0;
    s_index_rows = nullptr;
    s_index_count = 0;
    std::memset(kbless_state, 0, sizeof(kbless_state));
    s_kb_settled = 0;
}

void psx_kernel_bless_reset_for_test()
{
    psx_kernel_bless_reset_for_boot();
    kbless_native_hits = 0;
    kbless_verifies = 0;
    kbless_mismatches = 0;
    kbless_invalidations = 0;
}

void psx_kernel_bless_resync_after_restore()
{
    std::memset(kbless_state, 0, sizeof(kbless_state));
    s_kb_settled = 0;
}
