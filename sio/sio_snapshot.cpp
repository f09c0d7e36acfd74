// The serial port's state image: registers, pads, card machines, transfer timers, the last armed
// interrupt and the pads' rumble tail, 557 bytes little-endian, in five sections. One field walk
// serves the writer, the reader and the sizing pass, so they cannot drift apart.
//
// The image holds neither the card images (they live in their files) nor the host's pad inputs,
// the diagnostics or the workaround state.
#include <cstring>

#include "runtime/core/clock_devices.h"
#include "runtime/recompiled/boot_state.h"
#include "sio/sio_internal.h"

using namespace sio_impl;

namespace {

SioState& S = g_sio;

constexpr uint8_t kDefaultRumbleMap[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kNoPad = 0xFF;

// What the image keeps in a form other than the live one.
struct ImageExtras {
    int16_t type_req[PADS];
    int32_t timing_active;
};

template <class V>
void walk_machine(CardMachine& m, V& v)
{
    v.i32(m.state);
    v.u8(m.cmd);
    v.u16(m.sector);
    v.u8(m.sector_msb);
    v.u8(m.sector_lsb);
    v.bytes(m.data, sizeof m.data);
    v.i32(m.data_idx);
    v.u8(m.checksum);
    v.u8(m.flag);
}

// `with_rumble` false stops before the rumble tail (an image of 541 bytes).
template <class V>
void walk(SioState& s, ImageExtras& x, V& v, bool with_rumble)
{
    // Header.
    v.u8(s.tx_data);
    v.u8(s.rx_data);
    v.u16(s.stat);
    v.u16(s.mode);
    v.u16(s.ctrl);
    v.u16(s.baud);
    // Pads.
    v.u8(s.pads[0].analog);
    v.u8(s.pads[1].analog);
    v.u8(s.pad_connected);
    v.i32(s.pad.state);
    v.i32(s.selected_slot);
    v.bytes(s.pad.response, sizeof s.pad.response);
    v.u8(s.pad.len);
    v.u8(s.pad.idx);
    v.u8(s.pad.cmd);
    v.u8(s.pads[0].in_config);
    v.u8(s.pads[1].in_config);
    v.i16(x.type_req[0]);
    v.i16(x.type_req[1]);
    // Card state.
    v.i32(s.mc.state);
    v.i32(s.mc_slot);
    v.u8(s.mc.cmd);
    v.u16(s.mc.sector);
    v.u8(s.mc.sector_msb);
    v.u8(s.mc.sector_lsb);
    v.bytes(s.mc.data, sizeof s.mc.data);
    v.i32(s.mc.data_idx);
    v.u8(s.mc.checksum);
    v.u8(s.mc.flag);
    walk_machine(s.mc_slots[0], v);
    walk_machine(s.mc_slots[1], v);
    v.i32(s.active_device);
    // Pacing.
    v.i32(x.timing_active);
    v.i32(s.shift_active);
    v.u8(s.shift_byte);
    v.i32(s.shift_remaining);
    v.i32(s.tx_buffered);
    v.u8(s.tx_buffer);
    v.i32(s.shift_ack_irq_en);
    v.i32(s.tx_buffer_ack_irq_en);
    v.i32(s.pending_ack);
    v.i32(s.ack_remaining);
    v.i32(s.pending_ack_irq_en);
    v.u32(s.bus_owner);
    v.u32(s.bus_byte_index);
    v.i32(s.irq_pending);
    v.i32(s.irq_countdown);
    v.i32(s.ack_visible_reads);
    // Last armed interrupt, then the rumble tail.
    v.u8(s.note.source);
    v.u8(s.note.slot);
    v.u8(s.note.delay);
    v.u8(s.note.card_state);
    v.u32(s.note.seq);
    if (!with_rumble) {
        return;
    }
    v.bytes(s.pads[0].rumble_map, sizeof s.pads[0].rumble_map);
    v.bytes(s.pads[1].rumble_map, sizeof s.pads[1].rumble_map);
    v.u8(s.pads[0].rumble_small);
    v.u8(s.pads[1].rumble_small);
    v.u8(s.pads[0].rumble_large);
    v.u8(s.pads[1].rumble_large);
}

// Little-endian emitter; without a buffer it only counts.
struct Writer {
    uint8_t* p;
    uint32_t n = 0;

    void put(uint32_t v, uint32_t size)
    {
        if (p != nullptr) {
            for (uint32_t i = 0; i < size; ++i) {
                p[n + i] = static_cast<uint8_t>(v >> (8 * i));
            }
        }
        n += size;
    }
    void u8(const uint8_t& v) { put(v, 1); }
    void u16(const uint16_t& v) { put(v, 2); }
    void i16(const int16_t& v) { put(static_cast<uint16_t>(v), 2); }
    void u32(const uint32_t& v) { put(v, 4); }
    void i32(const int32_t& v) { put(static_cast<uint32_t>(v), 4); }
    void bytes(const uint8_t* src, uint32_t size)
    {
        if (p != nullptr) {
            std::memcpy(p + n, src, size);
        }
        n += size;
    }
};

struct Reader {
    const uint8_t* p;
    uint32_t n = 0;

    uint32_t take(uint32_t size)
    {
        uint32_t v = 0;
        for (uint32_t i = 0; i < size; ++i) {
            v |= static_cast<uint32_t>(p[n + i]) << (8 * i);
        }
        n += size;
        return v;
    }
    void u8(uint8_t& v) { v = static_cast<uint8_t>(take(1)); }
    void u16(uint16_t& v) { v = static_cast<uint16_t>(take(2)); }
    void i16(int16_t& v) { v = static_cast<int16_t>(static_cast<uint16_t>(take(2))); }
    void u32(uint32_t& v) { v = take(4); }
    void i32(int32_t& v) { v = static_cast<int32_t>(take(4)); }
    void bytes(uint8_t* dst, uint32_t size)
    {
        std::memcpy(dst, p + n, size);
        n += size;
    }
};

// A damaged image must not send the machines past their arrays or make a pad answer that is not
// there.
void sanitize(SioState& s)
{
    if (s.mc_slot < 0 || s.mc_slot >= PADS) {
        s.mc_slot = 0;
    }
    if (s.active_device < DEVICE_NONE || s.active_device > DEVICE_CARD) {
        s.active_device = DEVICE_NONE;
    }
    auto bound = [](CardMachine& m) {
        if (m.state < 0 || m.state > 22) {
            m.state = 0;
        }
        if (m.data_idx < 0 || m.data_idx > CARD_SECTOR_BYTES) {
            m.data_idx = 0;
        }
    };
    bound(s.mc);
    bound(s.mc_slots[0]);
    bound(s.mc_slots[1]);
}

SioState s_restored;

uint64_t boot_bytes() { return sio_snapshot_bytes(); }
void boot_write(uint8_t* buf) { sio_snapshot_write(buf); }
int boot_read(const uint8_t* buf, uint64_t len)
{
    return len <= SIO_SNAPSHOT_BYTES ? sio_snapshot_read(buf, static_cast<uint32_t>(len)) : 0;
}

}  // namespace

namespace sio_impl {

void sio_snapshot_register()
{
    static const BootStateDevice device = {boot_bytes, boot_write, boot_read};
    boot_state_register_device(BOOT_STATE_SIO, &device);
}

}  // namespace sio_impl

uint32_t sio_snapshot_bytes() { return SIO_SNAPSHOT_BYTES; }

uint32_t sio_snapshot_write(uint8_t* buf)
{
    if (buf != nullptr) {
        psx_clock_device_sync(PSX_CLOCK_SIO);
    }
    ImageExtras x{};
    for (int pad = 0; pad < PADS; ++pad) {
        x.type_req[pad] = S.pads[pad].type_req;
    }
    x.timing_active = g_sio_timing_active;
    Writer w{buf};
    walk(S, x, w, true);
    return w.n;
}

int sio_snapshot_read(const uint8_t* buf, uint32_t size)
{
    if (buf == nullptr || (size != SIO_SNAPSHOT_BYTES && size != SIO_SNAPSHOT_BYTES_NO_RUMBLE)) {
        return 0;
    }
    const bool with_rumble = size == SIO_SNAPSHOT_BYTES;
    psx_clock_device_sync(PSX_CLOCK_SIO);
    SioState& r = s_restored;
    r = S;
    ImageExtras x{};
    Reader in{buf};
    walk(r, x, in, with_rumble);
    sanitize(r);
    for (int pad = 0; pad < PADS; ++pad) {
        r.pads[pad].type_req = static_cast<int8_t>(x.type_req[pad] < 0 ? -1 : (x.type_req[pad] ? 1 : 0));
        if (!with_rumble) {
            std::memcpy(r.pads[pad].rumble_map, kDefaultRumbleMap, sizeof kDefaultRumbleMap);
            r.pads[pad].rumble_small = 0;
            r.pads[pad].rumble_large = 0;
        }
    }
    if (r.selected_slot == 0 || r.selected_slot == 1) {
        r.pad.active = static_cast<uint8_t>(r.selected_slot);
    } else {
        r.pad.active = kNoPad;
        r.pad.state = PAD_IDLE;
    }
    if (r.pad.len > sizeof r.pad.response || r.pad.idx > sizeof r.pad.response) {
        r.pad.state = PAD_IDLE;
        r.pad.cmd = 0;
        r.pad.idx = 0;
        r.pad.len = 0;
    }
    S = r;
    g_sio_timing_active = x.timing_active ? 1 : 0;
    set_seq(static_cast<int32_t>(S.note.seq));
    psx_clock_device_changed(PSX_CLOCK_SIO);
    return 1;
}

void sio_snapshot_section_ends(SioSnapshotSections* out)
{
    if (out == nullptr) {
        return;
    }
    // The ends are where the walk's sections stop; they are fixed by the format.
    out->header_end = 10;
    out->pads_end = 38;
    out->card_end = 475;
    out->pacing_end = 533;
    out->image_end = SIO_SNAPSHOT_BYTES;
}
