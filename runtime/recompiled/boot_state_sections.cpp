/*
 * Turns each part of the emulated machine into a block of bytes for an image, and such a block
 * back into machine state. The kSections table drives it: row order is the writing order, and a
 * row's kind picks the branch that gathers, checks or applies the section. A device or VRAM that
 * has not joined has its section left out of the order and the required mask, and ignored on load.
 * bs_section_fit has to pass a length before bs_section_apply may use the block. Raw saves, loads
 * and registration share one static VRAM mirror and its valid flag, which must stay in step with
 * the GPU's dirty-row record.
 */
#include "runtime/recompiled/boot_state_sections.h"

#include <cstring>

#include "runtime/core/cpu_state.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/kernel_bless.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/psx_log.h"
#include "runtime/core/text_guard.h"
#include "runtime/core/timers.h"
#include "runtime/recompiled/boot_state.h"
#include "runtime/recompiled/psx_runtime.h"

namespace {

// All devices share one kind because their registered functions do the work; every other kind has
// its own branch in gather, fit and apply.
enum class Kind : uint8_t { Cpu, Ram, Scratchpad, Interrupts, Timers, Clock, Device, Vram, DirtyPages, Icache };

// One row per section. The optional flag only keeps a section out of bs_required_mask; it is still
// written on every save and applied when an image has it.
struct Spec {
    uint32_t id;
    Kind kind;
    bool optional;
    const char* name;
};

// Writing order. The dirty-page bitmap comes last and the instruction cache, which older images
// lack, before it.
constexpr Spec kSections[] = {
    {BOOT_STATE_CPU, Kind::Cpu, false, "CPU context"},
    {BOOT_STATE_RAM, Kind::Ram, false, "RAM"},
    {BOOT_STATE_SCRATCHPAD, Kind::Scratchpad, false, "scratchpad"},
    {BOOT_STATE_INTERRUPTS, Kind::Interrupts, false, "interrupt controller"},
    {BOOT_STATE_TIMERS, Kind::Timers, false, "root counters"},
    {BOOT_STATE_CLOCK, Kind::Clock, false, "clock"},
    {BOOT_STATE_GPU, Kind::Device, false, "GPU"},
    {BOOT_STATE_VRAM, Kind::Vram, false, "VRAM"},
    {BOOT_STATE_SPU, Kind::Device, false, "SPU"},
    {BOOT_STATE_SPU_RAM, Kind::Device, false, "SPU RAM"},
    {BOOT_STATE_CDROM, Kind::Device, false, "CD-ROM"},
    {BOOT_STATE_DMA, Kind::Device, false, "DMA"},
    {BOOT_STATE_SIO, Kind::Device, false, "serial port"},
    {BOOT_STATE_MDEC, Kind::Device, false, "MDEC"},
    {BOOT_STATE_ICACHE, Kind::Icache, true, "instruction cache"},
    {BOOT_STATE_DIRTY_PAGES, Kind::DirtyPages, false, "dirty pages"},
};

constexpr uint32_t kInterruptsBytes = 12;
constexpr uint32_t kInterruptsShortBytes = 8;  // written before the vblank phase was kept
// Three counters of 2 bytes, modes of 4, targets of 2, toggles of 4 and remainders of 4: 6 + 12 +
// 6 + 12 + 12 = 48.
constexpr uint32_t kTimersBytes = 48;
constexpr uint32_t kClockBytes = 8;
constexpr uint32_t kIcacheBytes = PSX_ICACHE_ENTRIES * 4;
constexpr uint32_t kVramRowPixels = BOOT_STATE_VRAM_WIDTH;
constexpr uint32_t kVramRowBytes = kVramRowPixels * 2;
constexpr uint32_t kVramPixels = BOOT_STATE_VRAM_WIDTH * BOOT_STATE_VRAM_HEIGHT;

const BootStateDevice kDma = {
    []() -> uint64_t { return dma_snapshot_bytes(); },
    [](uint8_t* buf) { dma_snapshot_write(buf); },
    [](const uint8_t* buf, uint64_t len) -> int {
        // The length is compared while still 64 bits wide. Cast first, a length of 0x100000004
        // would shrink to 4 and reach the reader as a plausible small block.
        return len <= DMA_SNAPSHOT_BYTES && dma_snapshot_read(buf, static_cast<uint32_t>(len)) ? 1 : 0;
    },
};

// Indexed directly by section id, so an id must be below BS_ID_LIMIT before it is used here.
BootStateDevice s_devices[BS_ID_LIMIT];
bool s_device_joined[BS_ID_LIMIT];
BootStateVram s_vram;
bool s_vram_joined = false;
void (*s_gte_canonicalize)(CPUState*) = nullptr;

// Raw saves copy only the rows the GPU reports as written since the last raw save.
uint16_t s_vram_mirror[kVramPixels];
// True while the mirror matches VRAM except for the rows the GPU currently reports as dirty. An
// incremental copy is correct only under that condition.
bool s_vram_mirror_valid = false;
uint32_t s_last_vram_dirty_rows = BOOT_STATE_VRAM_HEIGHT;
int s_last_vram_incremental = 0;

// Also guards the arrays in boot_state_register_device, which index by id without a bound check of
// their own. DMA is left out because device_for answers it with the built-in kDma.
bool joinable_device(uint32_t id)
{
    switch (id) {
    case BOOT_STATE_GPU:
    case BOOT_STATE_SPU:
    case BOOT_STATE_SPU_RAM:
    case BOOT_STATE_CDROM:
    case BOOT_STATE_SIO:
    case BOOT_STATE_MDEC:
        return true;
    default:
        return false;
    }
}

const BootStateDevice* device_for(uint32_t id)
{
    if (id == BOOT_STATE_DMA) {
        return &kDma;
    }
    // The bound is tested first, so an unknown id from an image never reaches the arrays.
    return id < BS_ID_LIMIT && s_device_joined[id] ? &s_devices[id] : nullptr;
}

const Spec* spec_for(uint32_t id)
{
    for (const Spec& s : kSections) {
        if (s.id == id) {
            return &s;
        }
    }
    return nullptr;
}

// Decides for order, required mask, gather, fit and apply alike whether a section exists in this
// machine, so writing and loading agree on the set.
bool present(const Spec& s)
{
    switch (s.kind) {
    case Kind::Device:
        return device_for(s.id) != nullptr;
    case Kind::Vram:
        return s_vram_joined;
    default:
        return true;
    }
}

// Asked afresh on each use, since the device may switch tracking on or off. A true result promises
// the count and the mask but not get_vram, which refresh_vram_mirror checks itself.
bool tracks_dirty_rows()
{
    return s_vram.dirty_tracking != nullptr && s_vram.dirty_tracking() != 0 && s_vram.dirty_row_count != nullptr &&
           s_vram.dirty_mask != nullptr;
}

void read_back_vram(uint16_t* dst) { s_vram.transfer_out(0, 0, BOOT_STATE_VRAM_WIDTH, BOOT_STATE_VRAM_HEIGHT, dst); }

// Brings the mirror up to date with VRAM, copying only rows written since the last raw save when
// it can.
bool refresh_vram_mirror()
{
    const uint16_t* vram = s_vram.get_vram != nullptr ? s_vram.get_vram() : nullptr;
    if (vram == nullptr) {
        read_back_vram(s_vram_mirror);
        s_last_vram_dirty_rows = BOOT_STATE_VRAM_HEIGHT;
        s_last_vram_incremental = 0;
        s_vram_mirror_valid = true;
    } else {
        const uint32_t n = s_vram.dirty_row_count();
        // The whole array is copied when the mirror cannot serve as a base, or when every row
        // counts as dirty and walking the mask would gain nothing.
        if (!s_vram_mirror_valid || n >= BOOT_STATE_VRAM_HEIGHT) {
            std::memcpy(s_vram_mirror, vram, BOOT_STATE_VRAM_BYTES);
            s_last_vram_incremental = 0;
            s_vram_mirror_valid = true;
        } else {
            const uint64_t* mask = s_vram.dirty_mask();
            // With no dirty rows the loop body never runs, and the save still counts as
            // incremental with 0 rows.
            for (uint32_t row = 0; n != 0 && row < BOOT_STATE_VRAM_HEIGHT; ++row) {
                // The shift binds tighter than the &. Row 130, for example, is tested as bit 2 of
                // word 2.
                if (mask[row / 64] >> (row % 64) & 1) {
                    std::memcpy(s_vram_mirror + row * kVramRowPixels, vram + row * kVramRowPixels, kVramRowBytes);
                }
            }
            s_last_vram_incremental = 1;
        }
        s_last_vram_dirty_rows = n;
    }
    // Compares the mirror with a fresh read through the renderer, an independent path from the
    // GPU's own array, and so catches rows that changed without being marked.
    if (s_vram.dirty_verify_enabled != nullptr && s_vram.dirty_verify_enabled() != 0) {
        BsBuffer check;
        if (!check.allocate(BOOT_STATE_VRAM_BYTES)) {
            return false;
        }
        uint16_t* pixels = reinterpret_cast<uint16_t*>(check.data);
        read_back_vram(pixels);
        if (std::memcmp(pixels, s_vram_mirror, BOOT_STATE_VRAM_BYTES) != 0) {
            psx_log_err("VRAM dirty VERIFY FAIL dirty_rows=%u incr=%d — forcing full mirror", s_last_vram_dirty_rows,
                        s_last_vram_incremental);
            std::memcpy(s_vram_mirror, pixels, BOOT_STATE_VRAM_BYTES);
            s_last_vram_dirty_rows = BOOT_STATE_VRAM_HEIGHT;
            s_last_vram_incremental = 0;
        }
    }
    // Cleared only once the mirror holds those rows. The out-of-memory return above leaves them
    // marked, so the next raw save copies them again.
    if (s_vram.dirty_clear != nullptr) {
        s_vram.dirty_clear();
    }
    return true;
}

// A raw save with row tracking returns a pointer to the static mirror, whose contents last only
// until the next raw save or VRAM load. The other paths read into the caller's buffer and leave
// mirror and dirty rows alone, so a later raw save still sees every pending row.
bool gather_vram(BsGather mode, BsBuffer* owned, const uint8_t** data, BsWhy* why)
{
    if (mode == BsGather::SaveRaw && tracks_dirty_rows()) {
        if (!refresh_vram_mirror()) {
            why->set("out of memory");
            return false;
        }
        *data = reinterpret_cast<const uint8_t*>(s_vram_mirror);
        return true;
    }
    if (!owned->allocate(BOOT_STATE_VRAM_BYTES)) {
        why->set("out of memory");
        return false;
    }
    read_back_vram(reinterpret_cast<uint16_t*>(owned->data));
    // A backup is not a save, so it leaves the figures of the last save standing.
    if (mode != BsGather::Backup) {
        s_last_vram_dirty_rows = BOOT_STATE_VRAM_HEIGHT;
        s_last_vram_incremental = 0;
    }
    *data = owned->data;
    return true;
}

void apply_vram(const uint8_t* data)
{
    // The mirror doubles as the aligned buffer the renderer reads from.
    std::memcpy(s_vram_mirror, data, BOOT_STATE_VRAM_BYTES);
    s_vram.transfer_in(0, 0, BOOT_STATE_VRAM_WIDTH, BOOT_STATE_VRAM_HEIGHT, s_vram_mirror);
    // The mirror now equals VRAM, so the pending dirty marks are obsolete and the next raw save
    // can be incremental. Without tracking, later writes would go unrecorded, so the mirror is
    // declared stale instead.
    if (tracks_dirty_rows()) {
        s_vram_mirror_valid = true;
        if (s_vram.dirty_clear != nullptr) {
            s_vram.dirty_clear();
        }
    } else {
        s_vram_mirror_valid = false;
    }
}

// Groups the values by field, not by timer: counters from byte 0, modes from 6, targets from 18,
// toggles from 24, remainders from 36. Timer 1's mode therefore lies at byte 10. unpack_timers
// must use the same offsets.
void pack_timers(uint8_t* out)
{
    uint16_t counters[TIMER_COUNT], targets[TIMER_COUNT];
    uint32_t modes[TIMER_COUNT], toggles[TIMER_COUNT], remainders[TIMER_COUNT];
    timers_get_snapshot(counters, modes, targets, toggles, remainders);
    for (int i = 0; i < TIMER_COUNT; ++i) {
        bs_put_u16(out + 2 * i, counters[i]);
        bs_put_u32(out + 6 + 4 * i, modes[i]);
        bs_put_u16(out + 18 + 2 * i, targets[i]);
        bs_put_u32(out + 24 + 4 * i, toggles[i]);
        bs_put_u32(out + 36 + 4 * i, remainders[i]);
    }
}

bool unpack_timers(const uint8_t* in)
{
    uint16_t counters[TIMER_COUNT], targets[TIMER_COUNT];
    uint32_t modes[TIMER_COUNT], toggles[TIMER_COUNT], remainders[TIMER_COUNT];
    for (int i = 0; i < TIMER_COUNT; ++i) {
        counters[i] = bs_get_u16(in + 2 * i);
        modes[i] = bs_get_u32(in + 6 + 4 * i);
        targets[i] = bs_get_u16(in + 18 + 2 * i);
        toggles[i] = bs_get_u32(in + 24 + 4 * i);
        remainders[i] = bs_get_u32(in + 36 + 4 * i);
    }
    // The timers have the last word: their refusal becomes a failed bs_section_apply.
    return timers_set_snapshot(counters, modes, targets, toggles, remainders);
}

}  // namespace

void boot_state_register_device(uint32_t section_id, const BootStateDevice* device)
{
    if (!joinable_device(section_id)) {
        return;
    }
    // A record lacking any of its three functions counts as none, so the rest of the code can call
    // all three without checking.
    const bool whole = device != nullptr && device->bytes != nullptr && device->write != nullptr &&
                       device->read != nullptr;
    s_device_joined[section_id] = whole;
    s_devices[section_id] = whole ? *device : BootStateDevice{};
}

void boot_state_register_vram(const BootStateVram* vram)
{
    s_vram_joined = vram != nullptr && vram->transfer_out != nullptr && vram->transfer_in != nullptr;
    s_vram = s_vram_joined ? *vram : BootStateVram{};
    // The mirror may hold pixels from the previous VRAM, which the new one's dirty mask knows
    // nothing about.
    s_vram_mirror_valid = false;
}

void boot_state_register_gte(void (*canonicalize)(CPUState* ctx)) { s_gte_canonicalize = canonicalize; }

const BootStateDevice* boot_state_device(uint32_t section_id) { return device_for(section_id); }

const BootStateVram* boot_state_vram() { return s_vram_joined ? &s_vram : nullptr; }

uint32_t boot_state_last_vram_dirty_rows() { return s_last_vram_dirty_rows; }

int boot_state_last_vram_incremental() { return s_last_vram_incremental; }

// Makes the next raw save copy all of VRAM, whatever the dirty mask says.
void boot_state_vram_mirror_reset()
{
    s_vram_mirror_valid = false;
    s_last_vram_dirty_rows = BOOT_STATE_VRAM_HEIGHT;
    s_last_vram_incremental = 0;
}

// bs_section_gather takes the cycle count and device state as they stand and does not call this
// itself.
void bs_machine_to_now()
{
    psx_cyc_batch_flush();
    psx_devices_service_to_now();
}

// Fills ids in table order and returns how many were written. The array needs room for all 16 rows
// of kSections.
uint32_t bs_section_order(uint32_t* ids)
{
    uint32_t n = 0;
    for (const Spec& s : kSections) {
        if (present(s)) {
            ids[n++] = s.id;
        }
    }
    return n;
}

const char* bs_section_name(uint32_t id)
{
    const Spec* spec = spec_for(id);
    return spec != nullptr ? spec->name : "unknown";
}

// Bit k stands for section id k, which works because the ids end at 16. With no VRAM and no
// registered device the mask is 0x507E: ids 1 to 6, 12 and 14.
uint32_t bs_required_mask()
{
    uint32_t mask = 0;
    for (const Spec& s : kSections) {
        if (!s.optional && present(s)) {
            mask |= 1u << s.id;
        }
    }
    return mask;
}

// On success data points either at live memory, at the VRAM mirror or into owned, so the caller
// must use it before the machine runs on or owned is reused. CPU, RAM and scratchpad are passed
// without a copy unless the mode is Backup; small sections and device blocks are always built in
// owned.
bool bs_section_gather(uint32_t id, CPUState* ctx, BsGather mode, BsBuffer* owned, const uint8_t** data,
                       uint64_t* len, BsWhy* why)
{
    const Spec* spec = spec_for(id);
    if (spec == nullptr || !present(*spec)) {
        why->set("no such section in this machine");
        return false;
    }
    owned->release();
    const uint8_t* live = nullptr;
    uint64_t live_len = 0;
    switch (spec->kind) {
    case Kind::Cpu:
        live = reinterpret_cast<const uint8_t*>(ctx);
        live_len = PSX_CPU_MACHINE_STATE_BYTES;
        break;
    case Kind::Ram:
        live = memory_get_ram_ptr();
        live_len = PSX_RAM_BYTES;
        break;
    case Kind::Scratchpad:
        live = memory_get_scratchpad_ptr();
        live_len = PSX_SCRATCHPAD_BYTES;
        break;
    case Kind::Vram:
        *len = BOOT_STATE_VRAM_BYTES;
        return gather_vram(mode, owned, data, why);
    default:
        break;
    }
    // A nonzero length marks the kinds that the switch above resolved to live memory; the others
    // fall through to be built below.
    if (live_len != 0) {
        if (live == nullptr) {
            why->set("the machine has no such memory");
            return false;
        }
        // A backup must outlive the load that overwrites the live bytes.
        if (mode == BsGather::Backup) {
            if (!owned->allocate(live_len)) {
                why->set("out of memory");
                return false;
            }
            std::memcpy(owned->data, live, live_len);
            live = owned->data;
        }
        *data = live;
        *len = live_len;
        return true;
    }

    uint64_t n = 0;
    const BootStateDevice* device = nullptr;
    switch (spec->kind) {
    case Kind::Interrupts: n = kInterruptsBytes; break;
    case Kind::Timers: n = kTimersBytes; break;
    case Kind::Clock: n = kClockBytes; break;
    case Kind::DirtyPages: n = 4ull * dirty_ram_get_bitmap_word_count(); break;
    case Kind::Icache: n = kIcacheBytes; break;
    case Kind::Device:
        device = device_for(id);
        // present() has already confirmed the device, so the pointer is not null here.
        n = device->bytes();
        // A block no image could load back is refused here rather than written.
        if (n > BOOT_STATE_MAX_BYTES) {
            why->set("the device's block of %llu bytes is above the %llu-byte bound", static_cast<unsigned long long>(n),
                     static_cast<unsigned long long>(BOOT_STATE_MAX_BYTES));
            return false;
        }
        break;
    default:
        why->set("no such section in this machine");
        return false;
    }
    if (!owned->allocate(n)) {
        why->set("out of memory");
        return false;
    }
    uint8_t* out = owned->data;
    switch (spec->kind) {
    case Kind::Interrupts:
        bs_put_u32(out, i_stat);
        bs_put_u32(out + 4, i_mask);
        bs_put_u32(out + 8, interrupts_get_cycles_since_vblank());
        break;
    case Kind::Timers: pack_timers(out); break;
    case Kind::Clock:
        // Low half first, which together forms the little-endian 64-bit value that the load reads
        // in one piece.
        bs_put_u32(out, static_cast<uint32_t>(psx_cycle_count));
        bs_put_u32(out + 4, static_cast<uint32_t>(psx_cycle_count >> 32));
        break;
    case Kind::DirtyPages:
        for (uint32_t i = 0; i < n / 4; ++i) {
            bs_put_u32(out + 4 * i, dirty_ram_get_bitmap_word(i));
        }
        break;
    case Kind::Icache:
        for (uint32_t i = 0; i < PSX_ICACHE_ENTRIES; ++i) {
            bs_put_u32(out + 4 * i, g_psx_icache_tv[i]);
        }
        break;
    case Kind::Device: device->write(out); break;
    default: break;
    }
    *data = out;
    *len = n;
    return true;
}

// Judges a length before anything is applied. Ignore covers both unknown ids and sections whose
// owner has not joined here.
BsFit bs_section_fit(uint32_t id, uint64_t len)
{
    const Spec* spec = spec_for(id);
    if (spec == nullptr || !present(*spec)) {
        return BsFit::Ignore;
    }
    bool ok = false;
    switch (spec->kind) {
    case Kind::Cpu: ok = len == PSX_CPU_MACHINE_STATE_BYTES; break;
    case Kind::Ram: ok = len == PSX_RAM_BYTES; break;
    case Kind::Scratchpad: ok = len == PSX_SCRATCHPAD_BYTES; break;
    case Kind::Interrupts: ok = len == kInterruptsBytes || len == kInterruptsShortBytes; break;
    case Kind::Timers: ok = len == kTimersBytes; break;
    case Kind::Clock: ok = len == kClockBytes; break;
    case Kind::Vram: ok = len == BOOT_STATE_VRAM_BYTES; break;
    // Any whole number of words passes, even none, because apply copes with a bitmap shorter or
    // longer than its own.
    case Kind::DirtyPages: ok = len % 4 == 0; break;
    case Kind::Icache: ok = len == kIcacheBytes; break;
    case Kind::Device: ok = true; break;  // the device judges its own block
    }
    return ok ? BsFit::Ok : BsFit::Bad;
}

// Expects a length that bs_section_fit accepted: the fixed-size kinds copy their full size without
// looking at len. Only the timers and the devices can refuse a block, and they do so after earlier
// sections may already be in place, which is why a load needs backups.
bool bs_section_apply(uint32_t id, const uint8_t* data, uint64_t len, CPUState* ctx, BsApply mode)
{
    const Spec* spec = spec_for(id);
    if (spec == nullptr || !present(*spec)) {
        // Skipping an ignored section counts as success, so it does not fail the load.
        return true;
    }
    switch (spec->kind) {
    case Kind::Cpu:
        std::memcpy(ctx, data, PSX_CPU_MACHINE_STATE_BYTES);
        // The machine's own bytes go back as they were, canonical or not: a refused load changes nothing.
        if (mode == BsApply::Load && s_gte_canonicalize != nullptr) {
            s_gte_canonicalize(ctx);
        }
        return true;
    case Kind::Ram:
        std::memcpy(memory_get_ram_ptr(), data, PSX_RAM_BYTES);
        // The memcpy replaces RAM without telling anyone, so the whole range is reported as
        // changed here.
        psx_kernel_bless_note_range(0, PSX_RAM_BYTES);
        return true;
    case Kind::Scratchpad:
        std::memcpy(memory_get_scratchpad_ptr(), data, PSX_SCRATCHPAD_BYTES);
        return true;
    case Kind::Interrupts:
        i_stat = bs_get_u32(data);
        i_mask = bs_get_u32(data + 4);
        // An 8-byte block has no vblank phase, and reading at offset 8 would run past its end; the
        // phase then starts from 0.
        interrupts_set_cycles_since_vblank(len >= kInterruptsBytes ? bs_get_u32(data + 8) : 0);
        return true;
    case Kind::Timers:
        return unpack_timers(data);
    case Kind::Clock:
        psx_cycle_count = bs_get_u64(data);
        return true;
    case Kind::Vram:
        apply_vram(data);
        return true;
    case Kind::DirtyPages: {
        uint32_t words[PSX_PAGE_BITMAP_WORDS] = {};
        // Takes the smaller of what the block holds and what the local array can take, so extra
        // words are dropped. A 40-byte block, for example, offers 10 words.
        const uint64_t n = len / 4 < PSX_PAGE_BITMAP_WORDS ? len / 4 : PSX_PAGE_BITMAP_WORDS;
        for (uint64_t i = 0; i < n; ++i) {
            words[i] = bs_get_u32(data + 4 * i);
        }
        dirty_ram_set_bitmap_words(words, static_cast<uint32_t>(n));
        return true;
    }
    case Kind::Icache:
        for (uint32_t i = 0; i < PSX_ICACHE_ENTRIES; ++i) {
            g_psx_icache_tv[i] = bs_get_u32(data + 4 * i);
        }
        return true;
    case Kind::Device:
        return device_for(id)->read(data, len) != 0;
    }
    return false;
}
