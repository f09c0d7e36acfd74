// The 24 voices: key-on and key-off, ADPCM block decoding, Gaussian interpolation, the pitch
// counter, the envelope step shared by the ADSR and the volume sweeps, and the noise generator.
// The render loop runs every voice once per 44.1 kHz frame, so the common step (no block to
// decode, no event) stays branch-light and touches only the voice's own record.
#include <array>
#include <cstring>

#include "spu/spu_gauss_table.h"
#include "spu/spu_internal.h"

namespace spu_impl {

alignas(64) Voice voices[SPU_VOICE_COUNT];
SweepEnv sweep_voice_env[SPU_VOICE_COUNT][2];
SweepEnv sweep_main_env[2];

}  // namespace spu_impl

using namespace spu_impl;

namespace {

constexpr int32_t kFilterPos[16] = {0, 60, 115, 98, 122};
constexpr int32_t kFilterNeg[16] = {0, 0, -52, -55, -60};

// The four weights for fraction i, in the order of the samples they multiply (oldest first), so
// that one 8-byte load of weights meets one 8-byte load of samples.
struct GaussWeights {
    int16_t w[4];
};
constexpr std::array<GaussWeights, 256> make_gauss_weights()
{
    std::array<GaussWeights, 256> t{};
    for (int i = 0; i < 256; ++i) {
        t[i] = {{spu_gauss_table[0xFF - i], spu_gauss_table[0x1FF - i], spu_gauss_table[0x100 + i], spu_gauss_table[i]}};
    }
    return t;
}
alignas(64) constexpr std::array<GaussWeights, 256> kGaussWeights = make_gauss_weights();

inline int32_t clamp_env(int32_t x) { return x < 0 ? 0 : x > ENV_MAX ? ENV_MAX : x; }

// One envelope step at rate r (shift r >> 2, step bits r & 3). `cmp` is the level the 0x5FFF
// test of an exponential rise looks at. True when the step was applied.
inline bool env_step(int32_t& level, int32_t& counter, uint32_t rate, bool decreasing, bool exponential, int32_t cmp)
{
    const int32_t s = static_cast<int32_t>(rate >> 2);
    const int32_t t = static_cast<int32_t>(rate & 3);
    int32_t step;
    int32_t inc;
    if (decreasing) {
        step = t - 8;
        if (s <= 10) {
            step *= 1 << (11 - s);
        }
        if (exponential) {
            step = (step * level) >> 15;
        }
        inc = s <= 11 ? 0x8000 : 0x8000 >> (s - 11);
    } else {
        step = 7 - t;
        const bool slow_top = exponential && cmp > 0x5FFF;
        if (s <= 10) {
            step <<= 11 - s;
            inc = 0x8000;
            if (slow_top) {
                if (s == 10) {
                    step >>= 1;
                    inc = 0x4000;
                } else {
                    step >>= 2;
                }
            }
        } else if (s == 11) {
            inc = slow_top ? 0x2000 : 0x8000;
        } else {
            inc = 0x8000 >> (s - 11);
            if (slow_top) {
                inc >>= 2;
            }
        }
    }
    if (inc == 0) {
        if (rate == 127) {
            return false;
        }
        inc = 1;
    }
    if ((counter + inc) & 0x8000) {
        level = clamp_env(level + step);
        counter = 0;
        return true;
    }
    counter += inc;
    return false;
}

inline void adsr_tick(Voice& v, uint16_t lo, uint16_t hi)
{
    int32_t level = v.env_level;
    int32_t counter = v.env_counter;
    switch (v.env_phase) {
    case ENV_ATTACK:
        if (level != ENV_MAX) {
            env_step(level, counter, (lo >> 8) & 0x7F, false, (lo & 0x8000) != 0, level);
            break;
        }
        v.env_phase = ENV_DECAY;
        [[fallthrough]];
    case ENV_DECAY:
        if (env_step(level, counter, ((lo >> 4) & 0xF) * 4u, true, true, level) && level < ((lo & 0xF) + 1) * 0x800) {
            v.env_phase = ENV_SUSTAIN;
        }
        break;
    case ENV_SUSTAIN:
        env_step(level, counter, (hi >> 6) & 0x7F, (hi & 0x4000) != 0, (hi & 0x8000) != 0, level);
        break;
    default:
        // Release shift 31 never steps, like rate 127.
        if ((hi & 0x1F) != 0x1F) {
            env_step(level, counter, (hi & 0x1Fu) * 4u, true, (hi & 0x20) != 0, level);
        }
        if (level == 0) {
            v.on = 0;
        }
        break;
    }
    v.env_level = static_cast<int16_t>(level);
    v.env_counter = counter;
}

// Leaves the finished block (looping or ending there), decodes the next one and moves the
// voice's position to its first sample.
[[gnu::noinline]] void fetch_block(uint32_t index, Voice& v)
{
    if (v.block_flags & BLOCK_LOOP_END) {
        v.cur_addr = v.repeat_addr & RAM_MASK;
        if (v.block_flags & BLOCK_REPEAT) {
            event_record(SPU_EVENT_LOOP, index, v.repeat_addr);
        } else {
            event_record(SPU_EVENT_END, index, v.repeat_addr);
            v.env_phase = ENV_RELEASE;
            v.env_counter = 0;
            v.env_level = 0;
        }
    }
    uint32_t addr = v.cur_addr & RAM_MASK;
    if (addr + BLOCK_BYTES > SPU_RAM_BYTES) {
        addr = 0;
    }
    if (irq_enabled()) {
        spu_irq_check(addr, BLOCK_BYTES);
    }
    const uint8_t* block = spu_ram + addr;
    const uint32_t shift = (block[0] & 0xF) > 12 ? 12 : block[0] & 0xF;
    const int32_t f0 = kFilterPos[block[0] >> 4];
    const int32_t f1 = kFilterNeg[block[0] >> 4];
    const uint8_t flags = block[1];

    int16_t* d = v.decoded;
    d[PREV_TAIL + 0] = d[SAMPLES + 25];
    d[PREV_TAIL + 1] = d[SAMPLES + 26];
    d[PREV_TAIL + 2] = d[SAMPLES + 27];
    int32_t h1 = v.hist1;
    int32_t h2 = v.hist2;
    for (int32_t k = 0; k < BLOCK_SAMPLES; ++k) {
        const uint32_t nibble = (block[2 + (k >> 1)] >> ((k & 1) * 4)) & 0xF;
        // Sign-extended nibble x 4096.
        const int32_t base = static_cast<int32_t>(nibble << 28) >> 16;
        const int32_t s = clamp16((base >> shift) + ((f0 * h1 + f1 * h2 + 32) >> 6));
        d[SAMPLES + k] = static_cast<int16_t>(s);
        h2 = h1;
        h1 = s;
    }
    v.hist1 = static_cast<int16_t>(h1);
    v.hist2 = static_cast<int16_t>(h2);

    v.cur_addr = (addr + BLOCK_BYTES) & RAM_MASK;
    v.block_flags = flags;
    v.sample_index = 0;
    if (flags & BLOCK_LOOP_START) {
        v.repeat_addr = addr;
        spu_regs[index * 8 + V_REPEAT] = static_cast<uint16_t>(addr / 8);
    }
    if (flags & BLOCK_LOOP_END) {
        g_spu.endx_latch |= 1u << index;
    }
}

inline int32_t step_voice(uint32_t index, uint32_t noise_mask)
{
    Voice& v = voices[index];
    const uint16_t* regs = &spu_regs[index * 8];
    if (static_cast<uint32_t>(v.sample_index) >= static_cast<uint32_t>(BLOCK_SAMPLES)) {
        fetch_block(index, v);
    }

    int32_t raw;
    if ((noise_mask >> index) & 1) {
        raw = static_cast<int16_t>(g_spu.noise_lfsr);
    } else {
        // One shift of the whole 32-bit sum.
        const int16_t* w = kGaussWeights[(v.pitch_counter >> 4) & 0xFF].w;
        const int16_t* s = &v.decoded[v.sample_index];
        raw = (w[0] * s[0] + w[1] * s[1] + w[2] * s[2] + w[3] * s[3]) >> 15;
    }
    const int32_t out = clamp16((raw * v.env_level) >> 15);

    adsr_tick(v, regs[V_ADSR_LO], regs[V_ADSR_HI]);

    // Whole steps beyond the end of the block wait in the counter for the next block.
    uint32_t counter = v.pitch_counter + (regs[V_PITCH] & 0x3FFFu);
    const uint32_t whole = counter >> 12;
    if (whole != 0) {
        const uint32_t room = static_cast<uint32_t>(BLOCK_SAMPLES - v.sample_index);
        if (whole <= room) {
            v.sample_index += static_cast<int32_t>(whole);
            counter &= 0xFFF;
        } else {
            v.sample_index = BLOCK_SAMPLES;
            counter -= room << 12;
        }
    }
    v.pitch_counter = counter;
    return out;
}

}  // namespace

namespace spu_impl {

void voices_reset()
{
    std::memset(voices, 0, sizeof voices);
    std::memset(sweep_voice_env, 0, sizeof sweep_voice_env);
    std::memset(sweep_main_env, 0, sizeof sweep_main_env);
}

void key_on(uint32_t mask)
{
    mask &= (1u << SPU_VOICE_COUNT) - 1;
    while (mask != 0) {
        const uint32_t i = static_cast<uint32_t>(__builtin_ctz(mask));
        mask &= mask - 1;
        Voice& v = voices[i];
        v = Voice{};
        v.on = 1;
        v.cur_addr = (uint32_t{voice_reg(i, V_START)} * 8) & 0x7FFF0;
        v.repeat_addr = (uint32_t{voice_reg(i, V_REPEAT)} * 8) & 0x7FFF0;
        v.sample_index = BLOCK_SAMPLES;
        v.env_phase = ENV_ATTACK;
        g_spu.endx_latch &= ~(1u << i);
        ++g_spu.key_on_count;
        event_record(SPU_EVENT_KEY_ON, i, v.cur_addr);
    }
}

void key_off(uint32_t mask)
{
    mask &= (1u << SPU_VOICE_COUNT) - 1;
    while (mask != 0) {
        const uint32_t i = static_cast<uint32_t>(__builtin_ctz(mask));
        mask &= mask - 1;
        Voice& v = voices[i];
        if (!v.on) {
            continue;
        }
        event_record(SPU_EVENT_KEY_OFF, i, v.cur_addr);
        v.env_phase = ENV_RELEASE;
        v.env_counter = 0;
    }
}

// The phase bit works on the negated level; the 0x5FFF test sees the value before clamping.
void sweep_env_step(SweepEnv* env, uint16_t control)
{
    const bool negative = (control & 0x1000) != 0;
    const int32_t value = negative ? -int32_t{env->level} : env->level;
    int32_t level = clamp_env(value);
    int32_t counter = env->counter;
    env_step(level, counter, control & 0x7Fu, (control & 0x2000) != 0, (control & 0x4000) != 0, value);
    env->level = static_cast<int16_t>(negative ? -level : level);
    env->counter = counter;
}

int32_t voice_step(uint32_t index, uint32_t noise_mask) { return step_voice(index, noise_mask); }

void noise_step(uint16_t spucnt)
{
    const int32_t shift = (spucnt >> 10) & 0xF;
    g_spu.noise_timer -= 4 + ((spucnt >> 8) & 3);
    if (g_spu.noise_timer < 0) {
        const uint32_t l = g_spu.noise_lfsr;
        const uint32_t bit = ~((l >> 15) ^ (l >> 12) ^ (l >> 11) ^ (l >> 10)) & 1u;
        g_spu.noise_lfsr = static_cast<uint16_t>((l << 1) | bit);
        g_spu.noise_timer += 0x20000 >> shift;
        if (g_spu.noise_timer < 0) {
            g_spu.noise_timer += 0x20000 >> shift;
        }
    }
}

void voices_frame(uint32_t reverb_mask, VoiceFrame* out)
{
    for (uint32_t i = 0; i < SPU_VOICE_COUNT; ++i) {
        const uint16_t l = voice_reg(i, V_VOL_L);
        const uint16_t r = voice_reg(i, V_VOL_R);
        if (sweep_mode(l)) {
            sweep_env_step(&sweep_voice_env[i][0], l);
        }
        if (sweep_mode(r)) {
            sweep_env_step(&sweep_voice_env[i][1], r);
        }
    }
    const uint32_t noise_mask = reg_pair(R_NON_LO);
    int32_t dry_l = 0;
    int32_t dry_r = 0;
    int32_t rev_l = 0;
    int32_t rev_r = 0;
    int32_t outputs[SPU_VOICE_COUNT];
    for (uint32_t i = 0; i < SPU_VOICE_COUNT; ++i) {
        outputs[i] = 0;
        if (!voices[i].on) {
            continue;
        }
        const int32_t o = step_voice(i, noise_mask);
        outputs[i] = o;
        const int32_t l = (o * current_volume(voice_reg(i, V_VOL_L), sweep_voice_env[i][0])) >> 15;
        const int32_t r = (o * current_volume(voice_reg(i, V_VOL_R), sweep_voice_env[i][1])) >> 15;
        dry_l += l;
        dry_r += r;
        if ((reverb_mask >> i) & 1) {
            rev_l += l;
            rev_r += r;
        }
    }
    out->dry_l = dry_l;
    out->dry_r = dry_r;
    out->rev_l = rev_l;
    out->rev_r = rev_r;
    out->voice1 = static_cast<int16_t>(outputs[1]);
    out->voice3 = static_cast<int16_t>(outputs[3]);
}

}  // namespace spu_impl
