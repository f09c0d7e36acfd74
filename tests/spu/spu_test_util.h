// Register, block and frame helpers for the SPU tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/core/interrupts.h"
#include "spu/spu.h"
#include "spu/spu_internal.h"

namespace spu_test {

using namespace spu_impl;

// Envelope registers: attack linear at rate 0 (a step of 14336 per frame), decay rate 15 x 4 (a
// step every 16 frames), sustain level 15; sustain rising at rate 127 (never steps), release rate 0.
constexpr uint16_t kFastAttackLo = 0x00FF;
constexpr uint16_t kHoldHi = 0x1FC0;

inline uint32_t reg_addr(uint32_t index) { return 0x1F801C00 + 2 * index; }
inline void reg(uint32_t index, uint16_t value) { spu_write(reg_addr(index), value); }
inline uint16_t read_reg(uint32_t index) { return spu_read(reg_addr(index)); }
inline void vreg(uint32_t voice, uint32_t r, uint16_t value) { reg(voice * 8 + r, value); }

inline bool irq9_raised() { return (i_stat >> PSX_IRQ_SPU) & 1; }

// A fresh SPU with the interrupt line clear.
inline void fresh()
{
    spu_init();
    i_stat = 0;
}

// A 16-byte ADPCM block: header (filter << 4 | shift), flags, then 28 nibbles (low nibble first).
inline void put_block(uint32_t addr, uint8_t header, uint8_t flags, const std::vector<int>& nibbles = {})
{
    uint8_t* b = spu_get_ram_ptr() + addr;
    std::memset(b, 0, 16);
    b[0] = header;
    b[1] = flags;
    for (size_t k = 0; k < nibbles.size() && k < 28; ++k) {
        b[2 + k / 2] |= static_cast<uint8_t>((nibbles[k] & 0xF) << (4 * (k & 1)));
    }
}

// Voice v set to play from `addr` at `pitch` with the given ADSR words and fixed volumes.
inline void set_voice(uint32_t v, uint32_t addr, uint16_t pitch, uint16_t adsr_lo, uint16_t adsr_hi,
                      uint16_t vol_l = 0x3FFF, uint16_t vol_r = 0x3FFF)
{
    vreg(v, V_VOL_L, vol_l);
    vreg(v, V_VOL_R, vol_r);
    vreg(v, V_PITCH, pitch);
    vreg(v, V_START, static_cast<uint16_t>(addr / 8));
    vreg(v, V_ADSR_LO, adsr_lo);
    vreg(v, V_ADSR_HI, adsr_hi);
}

inline void key_on_voices(uint32_t mask)
{
    reg(R_KON_LO, static_cast<uint16_t>(mask));
    reg(R_KON_HI, static_cast<uint16_t>(mask >> 16));
}

inline void key_off_voices(uint32_t mask)
{
    reg(R_KOFF_LO, static_cast<uint16_t>(mask));
    reg(R_KOFF_HI, static_cast<uint16_t>(mask >> 16));
}

// The voice part of one frame, frame by frame as the renderer's reference does it.
inline VoiceFrame frame(uint32_t reverb_mask = 0)
{
    VoiceFrame out{};
    voices_frame(reverb_mask, &out);
    noise_step(spu_ctrl_read());
    return out;
}

inline std::vector<SpuEvent> events()
{
    std::vector<SpuEvent> out(64);
    out.resize(spu_event_get(out.data(), static_cast<uint32_t>(out.size())));
    return out;
}

}  // namespace spu_test
