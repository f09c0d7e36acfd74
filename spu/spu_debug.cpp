// The SPU event ring and the debug views. The ring is 32 MiB, so it is allocated at the first
// event rather than at start-up; without memory for it events are counted but not kept.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "spu/spu.h"
#include "spu/spu_internal.h"

using namespace spu_impl;

namespace {

// Records SPU events in a ring and copies the unit's live state into plain records for inspection.
// event_record fills the slot at s_event_idx and then advances both the index and the running
// count; spu_event_get works back from the index to find the oldest event it should return.
// events_release returns the ring to its unallocated state, from which the next event starts
// afresh. The views only read the voices, registers and globals, so calling them does not disturb
// the sound.
SpuEvent* s_events = nullptr;
// Counts events since the last release, including those overwritten or not kept.
uint64_t s_event_seq = 0;
// The next slot to write. It stays equal to s_event_seq modulo the ring size, since both start at
// 0 and advance together.
uint32_t s_event_idx = 0;
bool s_events_unavailable = false;  // the allocation failed once; do not retry at every event

bool ensure_ring()
{
    if (s_events == nullptr && !s_events_unavailable) {
        // Zeroed memory matters for the record's unused bytes, which event_record does not write.
        s_events = static_cast<SpuEvent*>(std::calloc(SPU_EVENT_RING_ENTRIES, sizeof(SpuEvent)));
        s_events_unavailable = s_events == nullptr;
    }
    return s_events != nullptr;
}

uint32_t voices_on_mask()
{
    uint32_t mask = 0;
    for (uint32_t i = 0; i < SPU_VOICE_COUNT; ++i) {
        mask |= uint32_t{voices[i].on != 0} << i;
    }
    return mask;
}

// A main volume as the debug record shows it: sweep level / 2, or the register's 15 bits.
int32_t main_volume_view(uint32_t side)
{
    const uint16_t reg = spu_regs[R_MAIN_VOL_L + side];
    if (sweep_mode(reg)) {
        return sweep_main_env[side].level / 2;
    }
    // Shifting left drops bit 15 and makes bit 14 the sign, and shifting back restores the scale:
    // 0x3FFF stays 16383 and 0x7FFF gives -1. Halving the sweep level puts both modes on the same
    // scale.
    return static_cast<int16_t>(static_cast<uint16_t>(reg << 1)) >> 1;
}

}  // namespace

namespace spu_impl {

void event_record(SpuEventKind kind, uint32_t voice, uint32_t value)
{
    if (ensure_ring()) {
        SpuEvent& e = s_events[s_event_idx % SPU_EVENT_RING_ENTRIES];
        e.seq = s_event_seq;
        e.frame = static_cast<int32_t>(s_frame_count);
        e.kind = kind;
        e.value = static_cast<int32_t>(value);
        // The registers are copied as they stand at the event, so later writes do not alter the
        // record.
        if (voice < SPU_VOICE_COUNT) {
            e.voice = static_cast<uint8_t>(voice);
            e.pitch = static_cast<int16_t>(voice_reg(voice, V_PITCH));
            e.adsr = voice_reg(voice, V_ADSR_LO) | uint32_t{voice_reg(voice, V_ADSR_HI)} << 16;
            e.vol_l = static_cast<int16_t>(voice_reg(voice, V_VOL_L));
            e.vol_r = static_cast<int16_t>(voice_reg(voice, V_VOL_R));
        } else {
            // Cleared explicitly because, once the ring has wrapped, the slot still holds an older
            // event's values.
            e.voice = 0xFF;
            e.pitch = 0;
            e.adsr = 0;
            e.vol_l = 0;
            e.vol_r = 0;
        }
    }
    // Both advance even without a ring, so the total stays right when nothing can be kept.
    s_event_idx = (s_event_idx + 1) % SPU_EVENT_RING_ENTRIES;
    ++s_event_seq;
}

void events_release()
{
    std::free(s_events);
    s_events = nullptr;
    // Lets the next event try the allocation again after an earlier failure.
    s_events_unavailable = false;
    s_event_seq = 0;
    s_event_idx = 0;
}

}  // namespace spu_impl

uint64_t spu_event_total() { return s_event_seq; }

uint32_t spu_event_get(SpuEvent* out, uint32_t count)
{
    // A failed allocation is not retried before a release, so a ring that exists holds every event
    // counted since then, up to its size. Without one the count may be above 0 while there is
    // nothing to copy.
    if (out == nullptr || count == 0 || s_events == nullptr || s_event_seq == 0) {
        return 0;
    }
    const uint64_t kept = std::min<uint64_t>(s_event_seq, SPU_EVENT_RING_ENTRIES);
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, kept));
    // Steps back n slots from the next one to write. With index 3 and n = 5 this is slot
    // 1,048,574, and the copy runs through 1,048,575, 0, 1 and 2.
    const uint32_t first = (s_event_idx + SPU_EVENT_RING_ENTRIES - n) % SPU_EVENT_RING_ENTRIES;
    for (uint32_t k = 0; k < n; ++k) {
        out[k] = s_events[(first + k) % SPU_EVENT_RING_ENTRIES];
    }
    return n;
}

// A released ring comes back zeroed at the next event.
void spu_event_reset() { events_release(); }

void spu_debug_info(SpuDebugInfo* out)
{
    if (out == nullptr) {
        return;
    }
    *out = SpuDebugInfo{};
    out->spucnt = spu_regs[R_SPUCNT];
    out->voices_on = voices_on_mask();
    out->main_vol_l = main_volume_view(0);
    out->main_vol_r = main_volume_view(1);
    out->cd_vol_l = static_cast<int16_t>(spu_regs[R_CD_VOL_L]);
    out->cd_vol_r = static_cast<int16_t>(spu_regs[R_CD_VOL_R]);
    out->key_on_count = g_spu.key_on_count;
    out->render_frames = g_spu.render_frames;
    out->nonzero_frames = g_spu.nonzero_frames;
    out->last_peak = g_spu.last_peak;
    out->peak = g_spu.peak;
    out->cd_fill = g_spu.cd_frame_count;
    out->cd_pushed = g_spu.cd_push_frames;
    out->cd_overflowed = g_spu.cd_overflow_frames;
    out->cd_underflowed = g_spu.cd_underflow_frames;
}

void spu_get_voice_state(uint32_t voice, SpuVoiceState* out)
{
    if (out == nullptr) {
        return;
    }
    *out = SpuVoiceState{};
    // The record is already zeroed here, so a voice number out of range yields an empty record
    // rather than stale data.
    if (voice >= SPU_VOICE_COUNT) {
        return;
    }
    const Voice& v = voices[voice];
    out->on = v.on;
    out->vol_l_reg = voice_reg(voice, V_VOL_L);
    out->vol_r_reg = voice_reg(voice, V_VOL_R);
    out->pitch_reg = voice_reg(voice, V_PITCH);
    out->start_reg = voice_reg(voice, V_START);
    out->adsr_lo_reg = voice_reg(voice, V_ADSR_LO);
    out->adsr_hi_reg = voice_reg(voice, V_ADSR_HI);
    out->repeat_reg = voice_reg(voice, V_REPEAT);
    out->cur_addr = v.cur_addr;
    out->repeat_addr = v.repeat_addr;
    out->block_flags = v.block_flags;
    out->sample_index = v.sample_index;
    out->pitch_counter = v.pitch_counter;
    out->env_level = v.env_level;
    out->env_phase = v.env_phase;
    // Uses the register copy taken above, so vol_l_reg and vol_r_reg have to be filled first.
    out->cur_vol_l = current_volume(out->vol_l_reg, sweep_voice_env[voice][0]);
    out->cur_vol_r = current_volume(out->vol_r_reg, sweep_voice_env[voice][1]);
}

void spu_get_global_state(SpuGlobalState* out)
{
    if (out == nullptr) {
        return;
    }
    *out = SpuGlobalState{};
    out->spucnt = spu_regs[R_SPUCNT];
    out->main_vol_l_reg = spu_regs[R_MAIN_VOL_L];
    out->main_vol_r_reg = spu_regs[R_MAIN_VOL_R];
    // The latches keep all 16 bits written to the high half, so bits 24-31, which match no voice,
    // are masked off.
    out->kon_latch = g_spu.kon_latch & 0xFFFFFF;
    out->koff_latch = g_spu.koff_latch & 0xFFFFFF;
    out->pitch_mod_enable = reg_pair(R_PMON_LO);
    out->noise_enable = reg_pair(R_NON_LO);
    out->reverb_enable = reg_pair(R_EON_LO);
    out->endx = g_spu.endx_latch;
    out->voices_on = voices_on_mask();
    out->irq_flag = g_spu.irq_flag;
    out->reverb_master = (spu_regs[R_SPUCNT] & CNT_REVERB_WRITE) != 0;
    // Address registers count 8-byte units, so 0x0200 is shown as byte address 0x1000.
    out->irq_address = uint32_t{spu_regs[R_IRQ_ADDR]} * 8;
    out->reverb_base = uint32_t{spu_regs[R_REV_BASE]} * 8;
    out->reverb_cursor = g_spu.rev_cur;
    out->capture_pos = g_spu.capture_pos;
    out->noise_lfsr = g_spu.noise_lfsr;
    for (uint32_t i = 0; i < SPU_VOICE_COUNT; ++i) {
        // Bits are only ORed in, which relies on the record having been zeroed above.
        out->sweep_mask_l |= uint32_t{sweep_mode(voice_reg(i, V_VOL_L))} << i;
        out->sweep_mask_r |= uint32_t{sweep_mode(voice_reg(i, V_VOL_R))} << i;
    }
    out->main_sweep = static_cast<uint8_t>(uint32_t{sweep_mode(spu_regs[R_MAIN_VOL_L])} |
                                           uint32_t{sweep_mode(spu_regs[R_MAIN_VOL_R])} << 1);
}

uint32_t spu_ram_peek(uint32_t pos, uint8_t* dst, uint32_t len)
{
    if (dst == nullptr || pos >= SPU_RAM_BYTES) {
        return 0;
    }
    // The check on pos keeps this subtraction from going below zero. Unlike the transfers, a peek
    // stops at the end of sound RAM: 64 bytes asked for at 0x7FFF0 give 16.
    const uint32_t n = std::min(len, SPU_RAM_BYTES - pos);
    std::memcpy(dst, spu_ram + pos, n);
    return n;
}
