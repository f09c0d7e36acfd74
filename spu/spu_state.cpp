// The SPU state image: the register file, the voices and the globals the next frame depends on,
// in one field list that the sizing pass, the writer and the reader all walk.
#include <cstdlib>
#include <cstring>

#include "cdrom/crc32.h"
#include "runtime/core/clock_devices.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/recompiled/boot_state.h"
#include "spu/spu.h"
#include "spu/spu_internal.h"

using namespace spu_impl;

namespace {

// Byte offsets of the three parts of the image: registers 0..511, 24 voice records of 106 bytes up
// to 3056, then 64 bytes of globals, 3120 in all. The assert ties these constants to each other,
// not to the walks, so a field added to a walk must be counted here as well.
constexpr uint32_t REGS_END = 512;
constexpr uint32_t VOICE_RECORD_BYTES = 106;
constexpr uint32_t VOICES_END = REGS_END + SPU_VOICE_COUNT * VOICE_RECORD_BYTES;
static_assert(VOICES_END + 64 == SPU_SNAPSHOT_BYTES);

// Appends little-endian fields. Without a buffer it only counts; a field that does not fit in
// what is left is skipped.
struct SnapshotCursor {
    uint8_t* pos;
    uint8_t* end;
    uint32_t total;

    void put(uint64_t v, uint32_t n)
    {
        // A skipped field leaves pos alone yet still counts below, so total is the size of the
        // whole list whatever the buffer.
        if (pos != nullptr && static_cast<uint32_t>(end - pos) >= n) {
            for (uint32_t i = 0; i < n; ++i) {
                *pos++ = static_cast<uint8_t>(v >> (8 * i));
            }
        }
        total += n;
    }
    // The names match those of SnapshotReader, and both take references, so one walk template can
    // save or load.
    void u8(const uint8_t& v) { put(v, 1); }
    void u16(const uint16_t& v) { put(v, 2); }
    void i16(const int16_t& v) { put(static_cast<uint16_t>(v), 2); }
    void u32(const uint32_t& v) { put(v, 4); }
    void i32(const int32_t& v) { put(static_cast<uint32_t>(v), 4); }
};

// Has no end pointer: the caller must have checked the length before the first take, as
// spu_snapshot_read does.
struct SnapshotReader {
    const uint8_t* pos;

    uint64_t take(uint32_t n)
    {
        uint64_t v = 0;
        for (uint32_t i = 0; i < n; ++i) {
            v |= static_cast<uint64_t>(*pos++) << (8 * i);
        }
        return v;
    }
    void u8(uint8_t& v) { v = static_cast<uint8_t>(take(1)); }
    void u16(uint16_t& v) { v = static_cast<uint16_t>(take(2)); }
    // Narrowing to 16 bits first restores the sign: bytes FE FF give 0xFFFE, then -2.
    void i16(int16_t& v) { v = static_cast<int16_t>(static_cast<uint16_t>(take(2))); }
    void u32(uint32_t& v) { v = static_cast<uint32_t>(take(4)); }
    void i32(int32_t& v) { v = static_cast<int32_t>(static_cast<uint32_t>(take(4))); }
};

template <class W>
void walk_sweeps(SweepEnv (&sweep)[2], W& w)
{
    for (SweepEnv& e : sweep) {
        w.i16(e.level);
        w.i32(e.counter);
    }
}

// The block's 28 samples sit after its three-sample tail in one array (see Voice).
template <class V, class W>
void walk_voice(V& v, SweepEnv (&sweep)[2], W& w)
{
    w.i32(v.on);
    w.u32(v.cur_addr);
    w.u32(v.repeat_addr);
    for (int32_t k = 0; k < BLOCK_SAMPLES; ++k) {
        w.i16(v.decoded[SAMPLES + k]);
    }
    // Gaussian interpolation at sample index 0 reads these three and the first sample of the
    // block, so a restored voice needs them to continue without a break. The image holds them
    // after the block, the reverse of their order in memory.
    for (int32_t k = 0; k < 3; ++k) {
        w.i16(v.decoded[PREV_TAIL + k]);
    }
    w.i32(v.sample_index);
    w.u32(v.pitch_counter);
    w.i16(v.hist1);
    w.i16(v.hist2);
    w.u8(v.block_flags);
    w.i16(v.env_level);
    w.i32(v.env_counter);
    w.u8(v.env_phase);
    walk_sweeps(sweep, w);
}

template <class W>
void walk_globals(SpuGlobals& g, W& w)
{
    w.u32(g.transfer_addr);
    w.u32(g.key_on_count);
    w.u32(g.endx_latch);
    w.u32(g.kon_latch);
    w.u32(g.koff_latch);
    w.u8(g.irq_flag);
    w.u16(g.noise_lfsr);
    w.i32(g.noise_timer);
    w.u32(g.rev_cur);
    w.u8(g.rev_phase);
    w.i32(g.rev_in_hold_l);
    w.i32(g.rev_in_hold_r);
    w.i32(g.rev_out_l);
    w.i32(g.rev_out_r);
    w.u32(g.capture_pos);
    // These envelopes live outside SpuGlobals; their 12 bytes bring this part from 52 to 64.
    walk_sweeps(sweep_main_env, w);
}

// The order of the walk is the image format. Swapping two fields keeps the size, so an image saved
// before the swap would still be accepted and then misread.
template <class W>
void walk_image(W& w)
{
    for (uint16_t& r : spu_regs) {
        w.u16(r);
    }
    for (uint32_t i = 0; i < SPU_VOICE_COUNT; ++i) {
        walk_voice(voices[i], sweep_voice_env[i], w);
    }
    walk_globals(g_spu, w);
}

// Values that index arrays or sound RAM are brought into range, so a damaged image cannot make
// the voices or the capture reach outside them.
void bound_loaded_state()
{
    for (Voice& v : voices) {
        // BLOCK_SAMPLES itself is valid: it marks a used-up block and makes the next frame fetch
        // one. A bad index is turned into that state. The block addresses need no masking here
        // because the fetch masks them.
        if (v.sample_index < 0 || v.sample_index > BLOCK_SAMPLES) {
            v.sample_index = BLOCK_SAMPLES;
        }
        v.env_phase &= 3;
        v.on = v.on != 0;
    }
    g_spu.transfer_addr &= RAM_MASK;
    // Keeps the position even and below 0x400: 0x7FF becomes 0x3FE.
    g_spu.capture_pos &= 0x3FE;
    g_spu.rev_cur &= 0x7FFFE;
    g_spu.rev_phase &= 1;
    g_spu.endx_latch &= (1u << SPU_VOICE_COUNT) - 1;
}

uint8_t* s_digest_image;

uint64_t device_bytes() { return spu_snapshot_bytes(); }
void device_write(uint8_t* buf) { spu_snapshot_write(buf); }
int device_read(const uint8_t* buf, uint64_t len)
{
    // The full 64-bit length is compared before the cast, so a length of 2^32 + 3120 is refused
    // instead of being cut down to a match.
    return len == SPU_SNAPSHOT_BYTES ? spu_snapshot_read(buf, static_cast<uint32_t>(len)) : 0;
}

// Sound RAM is a device of its own, so neither the state image nor the part digests cover it.
uint64_t ram_bytes() { return SPU_RAM_BYTES; }
void ram_write(uint8_t* buf) { std::memcpy(buf, spu_ram, SPU_RAM_BYTES); }
int ram_read(const uint8_t* buf, uint64_t len)
{
    if (buf == nullptr || len != SPU_RAM_BYTES) {
        return 0;
    }
    std::memcpy(spu_ram, buf, SPU_RAM_BYTES);
    return 1;
}

}  // namespace

namespace spu_impl {

void state_register()
{
    // Static, so the registered pointers stay valid after this function returns.
    static const BootStateDevice image = {device_bytes, device_write, device_read};
    static const BootStateDevice ram = {ram_bytes, ram_write, ram_read};
    boot_state_register_device(BOOT_STATE_SPU, &image);
    boot_state_register_device(BOOT_STATE_SPU_RAM, &ram);
}

}  // namespace spu_impl

uint32_t spu_snapshot_bytes()
{
    SnapshotCursor c{nullptr, nullptr, 0};
    walk_image(c);
    return c.total;
}

// Needs room for SPU_SNAPSHOT_BYTES and returns the position after the last byte written; a null
// buffer gives null back.
uint8_t* spu_snapshot_write(uint8_t* buf)
{
    SnapshotCursor c{buf, buf ? buf + SPU_SNAPSHOT_BYTES : nullptr, 0};
    walk_image(c);
    return c.pos;
}

// Returns 0 with the live state untouched when the image is null or of another size. Past that
// check the walk overwrites the state in place.
int spu_snapshot_read(const uint8_t* buf, uint32_t size)
{
    if (buf == nullptr || size != SPU_SNAPSHOT_BYTES) {
        return 0;
    }
    // Taken before the walk, which replaces the registers, so the change of bit 6 can still be
    // seen afterwards.
    const uint16_t old_cnt = spu_regs[R_SPUCNT];
    SnapshotReader r{buf};
    walk_image(r);
    bound_loaded_state();
    psx_clock_spu_event_changed();
    // The scheduler's audio pump follows SPUCNT bit 6, as after a register write.
    if ((old_cnt ^ spu_regs[R_SPUCNT]) & CNT_IRQ_ENABLE) {
        psx_devices_mmio_sync();
    }
    return 1;
}

void spu_snapshot_part_digests(SpuPartDigests* out)
{
    if (out == nullptr) {
        return;
    }
    *out = SpuPartDigests{};
    // Allocated on first use, then kept and overwritten by later calls. If the allocation fails
    // the digests stay zero, and the next call tries again.
    if (s_digest_image == nullptr) {
        s_digest_image = static_cast<uint8_t*>(std::malloc(SPU_SNAPSHOT_BYTES));
        if (s_digest_image == nullptr) {
            return;
        }
    }
    spu_snapshot_write(s_digest_image);
    // One checksum per part, over 512, 2544 and 64 bytes, so a mismatch between two states shows
    // which part differs.
    out->regs = crc32_compute(s_digest_image, REGS_END);
    out->voices = crc32_compute(s_digest_image + REGS_END, VOICES_END - REGS_END);
    out->globals = crc32_compute(s_digest_image + VOICES_END, SPU_SNAPSHOT_BYTES - VOICES_END);
}
