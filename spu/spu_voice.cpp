// The 24 voices: key-on and key-off, ADPCM block decoding, Gaussian interpolation, the pitch
// counter, the envelope step shared by the ADSR and the volume sweeps, and the noise generator.
// Every voice runs once per 44.1 kHz frame. The frame-by-frame form follows the rules step by
// step; the chunked form runs one voice over many frames in spans where its envelope level,
// volumes and block stay put, four frames at a time, and decodes blocks with a short dependency
// chain. The two give the same results (see spu_internal.h).
#include <algorithm>
#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

constexpr uint32_t NEVER = 0xFFFFFFFFu;

inline int32_t clamp_env(int32_t x) { return x < 0 ? 0 : x > ENV_MAX ? ENV_MAX : x; }

// The envelope step at rate r (shift r >> 2, step bits r & 3) comes in two halves: the counter
// increment of a tick (0: the rate never steps) and the level change when the counter fills.
// `cmp` is the level that the 0x5FFF test of an exponential rise looks at.
inline int32_t env_increment(uint32_t rate, bool decreasing, bool exponential, int32_t cmp)
{
    const int32_t s = static_cast<int32_t>(rate >> 2);
    int32_t inc;
    if (decreasing) {
        inc = s <= 11 ? 0x8000 : 0x8000 >> (s - 11);
    } else {
        const bool slow_top = exponential && cmp > 0x5FFF;
        if (s <= 10) {
            inc = slow_top && s == 10 ? 0x4000 : 0x8000;
        } else if (s == 11) {
            inc = slow_top ? 0x2000 : 0x8000;
        } else {
            inc = (0x8000 >> (s - 11)) >> (slow_top ? 2 : 0);
        }
    }
    if (inc == 0 && rate != 127) {
        inc = 1;
    }
    return inc;
}

inline int32_t env_step_size(uint32_t rate, bool decreasing, bool exponential, int32_t level, int32_t cmp)
{
    const int32_t s = static_cast<int32_t>(rate >> 2);
    const int32_t t = static_cast<int32_t>(rate & 3);
    if (decreasing) {
        int32_t step = t - 8;
        if (s <= 10) {
            step *= 1 << (11 - s);
        }
        return exponential ? (step * level) >> 15 : step;
    }
    int32_t step = 7 - t;
    if (s <= 10) {
        step <<= 11 - s;
        if (exponential && cmp > 0x5FFF) {
            step >>= s == 10 ? 1 : 2;
        }
    }
    return step;
}

// One tick; true when the step was applied.
inline bool env_step(int32_t& level, int32_t& counter, uint32_t rate, bool decreasing, bool exponential, int32_t cmp)
{
    const int32_t inc = env_increment(rate, decreasing, exponential, cmp);
    if (inc == 0) {
        return false;
    }
    if ((counter + inc) & 0x8000) {
        level = clamp_env(level + env_step_size(rate, decreasing, exponential, level, cmp));
        counter = 0;
        return true;
    }
    counter += inc;
    return false;
}

// How many of the coming ticks only add `inc` to the counter (NEVER for a rate that never steps).
inline uint32_t quiet_ticks(int32_t counter, int32_t inc)
{
    if (inc == 0) {
        return NEVER;
    }
    if (counter < 0 || counter > 0x7FFF) {
        return 0;
    }
    // Increments are powers of two.
    return static_cast<uint32_t>(0x7FFF - counter) >> __builtin_ctz(static_cast<uint32_t>(inc));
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

// Block-fetch events and interrupt tests held by the chunked form until their frame settles.
enum PendingKind : uint8_t { PENDING_END = SPU_EVENT_END, PENDING_LOOP = SPU_EVENT_LOOP, PENDING_IRQ_TEST = 0x80 };
struct Pending {
    uint16_t frame;
    uint8_t voice;
    uint8_t kind;
    uint32_t value;
};
// A voice fetches at most one block per frame, which gives at most an end or loop event and
// one interrupt test.
constexpr uint32_t PENDING_MAX = SPU_VOICE_COUNT * CHUNK_FRAMES * 2;

struct Chunk {
    uint32_t frames;
    uint32_t reverb_mask;
    uint32_t noise_mask;
    bool irq_on;
    uint32_t hazard_floor;  // blocks reaching this address or below 0x1000 are written during a frame
    uint32_t late_mask;     // voices that continue frame by frame
    uint32_t late_from[SPU_VOICE_COUNT];
    uint32_t pending_count;
    uint32_t pending_pos;
    int16_t noise[CHUNK_FRAMES];
    Pending pending[PENDING_MAX];
    Pending sorted[PENDING_MAX];
};
Chunk s_chunk;

constexpr uint32_t CAPTURE_END = 0x1000;

void hold(uint32_t frame, uint32_t voice, PendingKind kind, uint32_t value)
{
    s_chunk.pending[s_chunk.pending_count++] = {static_cast<uint16_t>(frame), static_cast<uint8_t>(voice),
                                                static_cast<uint8_t>(kind), value};
}

inline uint32_t next_block_addr(const Voice& v)
{
    const uint32_t addr = ((v.block_flags & BLOCK_LOOP_END) ? v.repeat_addr : v.cur_addr) & RAM_MASK;
    return addr + BLOCK_BYTES > SPU_RAM_BYTES ? 0 : addr;
}

// The prediction filter without clamping, with the nibble folded into the rounding term
// (b + (x >> 6) == (x + 64 b) >> 6), which keeps the chain from one sample to the next to a
// multiply, an add and a shift. False when any sample left 16 bits: then clamping changes the
// result and the caller decodes again.
inline bool decode_predicted(int16_t* out, const int16_t* base, int32_t f0, int32_t f1, int32_t h1, int32_t h2)
{
    uint32_t outside = 0;
    for (int32_t k = 0; k < BLOCK_SAMPLES; ++k) {
        const int32_t s = (f0 * h1 + (f1 * h2 + 32 + base[k] * 64)) >> 6;
        outside |= static_cast<uint32_t>(s + 32768) >> 16;
        out[k] = static_cast<int16_t>(s);
        h2 = h1;
        h1 = s;
    }
    return outside == 0;
}

// Leaves the finished block (looping or ending there), decodes the next one and moves the
// voice's position to its first sample. Events and the interrupt test happen at once for a
// negative `frame`, else they are held for that frame of the chunk.
[[gnu::noinline]] void fetch_block(uint32_t index, Voice& v, int32_t frame)
{
    if (v.block_flags & BLOCK_LOOP_END) {
        const SpuEventKind kind = (v.block_flags & BLOCK_REPEAT) ? SPU_EVENT_LOOP : SPU_EVENT_END;
        v.cur_addr = v.repeat_addr & RAM_MASK;
        if (frame < 0) {
            event_record(kind, index, v.repeat_addr);
        } else {
            hold(static_cast<uint32_t>(frame), index, static_cast<PendingKind>(kind), v.repeat_addr);
        }
        if (kind == SPU_EVENT_END) {
            v.env_phase = ENV_RELEASE;
            v.env_counter = 0;
            v.env_level = 0;
        }
    }
    const uint32_t addr = next_block_addr(v);
    if (irq_enabled()) {
        if (frame < 0) {
            spu_irq_check(addr, BLOCK_BYTES);
        } else {
            hold(static_cast<uint32_t>(frame), index, PENDING_IRQ_TEST, addr);
        }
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
    // The nibbles, sign-extended, x 4096 and shifted; independent of each other.
    // Every nibble of the block (header and flags too) as a 16-bit lane, sign-extended, x 4096
    // and shifted; sample k is lane k + 4.
    alignas(16) int16_t lanes[32];
#if defined(__SSE2__)
    {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
        const __m128i low4 = _mm_set1_epi8(0x0F);
        const __m128i lo = _mm_slli_epi16(_mm_and_si128(bytes, low4), 4);
        const __m128i hi = _mm_andnot_si128(low4, bytes);
        const __m128i n0 = _mm_unpacklo_epi8(lo, hi);
        const __m128i n1 = _mm_unpackhi_epi8(lo, hi);
        const __m128i zero = _mm_setzero_si128();
        const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
        __m128i* out = reinterpret_cast<__m128i*>(lanes);
        _mm_store_si128(out + 0, _mm_sra_epi16(_mm_unpacklo_epi8(zero, n0), count));
        _mm_store_si128(out + 1, _mm_sra_epi16(_mm_unpackhi_epi8(zero, n0), count));
        _mm_store_si128(out + 2, _mm_sra_epi16(_mm_unpacklo_epi8(zero, n1), count));
        _mm_store_si128(out + 3, _mm_sra_epi16(_mm_unpackhi_epi8(zero, n1), count));
    }
#else
    for (int32_t j = 0; j < 16; ++j) {
        const uint32_t b = block[j];
        lanes[2 * j] = static_cast<int16_t>((static_cast<int32_t>(b << 28) >> 16) >> shift);
        lanes[2 * j + 1] = static_cast<int16_t>((static_cast<int32_t>((b >> 4) << 28) >> 16) >> shift);
    }
#endif
    const int16_t* base = lanes + 4;
    if (f0 == 0 && f1 == 0) {
        // Without prediction a sample is its nibble alone, which always fits 16 bits.
        std::memcpy(d + SAMPLES, base, BLOCK_SAMPLES * sizeof(int16_t));
        v.hist1 = base[BLOCK_SAMPLES - 1];
        v.hist2 = base[BLOCK_SAMPLES - 2];
    } else if (!decode_predicted(d + SAMPLES, base, f0, f1, v.hist1, v.hist2)) {
        // A sample left 16 bits: decode again, clamping each sample as the next one uses it.
        int32_t h1 = v.hist1;
        int32_t h2 = v.hist2;
        for (int32_t k = 0; k < BLOCK_SAMPLES; ++k) {
            const int32_t s = clamp16(base[k] + ((f0 * h1 + f1 * h2 + 32) >> 6));
            d[SAMPLES + k] = static_cast<int16_t>(s);
            h2 = h1;
            h1 = s;
        }
        v.hist1 = static_cast<int16_t>(h1);
        v.hist2 = static_cast<int16_t>(h2);
    } else {
        v.hist1 = d[SAMPLES + BLOCK_SAMPLES - 1];
        v.hist2 = d[SAMPLES + BLOCK_SAMPLES - 2];
    }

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

// The largest sum of weight magnitudes: an interpolated sample never leaves -32767..32767, so
// scaling it by any 16-bit envelope level cannot overflow 16 bits after the shift.
constexpr int32_t max_weight_sum()
{
    int32_t best = 0;
    for (const GaussWeights& g : kGaussWeights) {
        int32_t sum = 0;
        for (int16_t w : g.w) {
            sum += w < 0 ? -w : w;
        }
        best = sum > best ? sum : best;
    }
    return best;
}
static_assert(max_weight_sum() < 32768);

// Interpolated sample at the position: sample index in bits 12 and up, fraction below. One
// arithmetic shift of the whole 32-bit sum (which the table keeps inside 32 bits).
inline int32_t gauss(const int16_t* decoded, uint32_t pos)
{
    const int16_t* w = kGaussWeights[(pos >> 4) & 0xFF].w;
    const int16_t* s = decoded + (pos >> 12);
#if defined(__SSE2__)
    const __m128i p = _mm_madd_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w)),
                                     _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)));
    return (_mm_cvtsi128_si32(p) + _mm_cvtsi128_si32(_mm_srli_si128(p, 4))) >> 15;
#else
    return (w[0] * s[0] + w[1] * s[1] + w[2] * s[2] + w[3] * s[3]) >> 15;
#endif
}

// Moves the pitch counter on by one frame: whole steps beyond the end of the block wait in the
// counter for the next block.
inline void advance_pitch(Voice& v, uint32_t pitch)
{
    uint32_t counter = v.pitch_counter + pitch;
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
}

// What the float shadow needs to interpolate the voice at its current position itself.
void tap_position(const Voice& v, SpuShadowVoiceTap* tap)
{
    const int16_t* s = v.decoded + SAMPLES;
    const int32_t n = v.sample_index;
    tap->p[0] = s[std::max(n - 1, 0)];
    tap->p[1] = s[n];
    tap->p[2] = s[std::min(n + 1, BLOCK_SAMPLES - 1)];
    tap->p[3] = s[std::min(n + 2, BLOCK_SAMPLES - 1)];
    tap->t = static_cast<float>(v.pitch_counter & 0xFFF) / 4096.0f;
    tap->env = v.env_level;
    tap->valid = 1;
}

inline int32_t step_voice(uint32_t index, uint32_t noise_mask, SpuShadowVoiceTap* tap = nullptr)
{
    Voice& v = voices[index];
    const uint16_t* regs = &spu_regs[index * 8];
    if (static_cast<uint32_t>(v.sample_index) >= static_cast<uint32_t>(BLOCK_SAMPLES)) {
        fetch_block(index, v, -1);
    }
    const bool noise = ((noise_mask >> index) & 1) != 0;
    if (tap != nullptr && !noise) {
        tap_position(v, tap);
    }
    const int32_t raw = noise ? static_cast<int16_t>(g_spu.noise_lfsr)
                              : gauss(v.decoded, static_cast<uint32_t>(v.sample_index) << 12 | (v.pitch_counter & 0xFFF));
    const int32_t out = clamp16((raw * v.env_level) >> 15);
    adsr_tick(v, regs[V_ADSR_LO], regs[V_ADSR_HI]);
    advance_pitch(v, regs[V_PITCH] & 0x3FFFu);
    return out;
}

inline void tick_sweeps(uint32_t i)
{
    const uint16_t l = voice_reg(i, V_VOL_L);
    const uint16_t r = voice_reg(i, V_VOL_R);
    if (sweep_mode(l)) {
        sweep_env_step(&sweep_voice_env[i][0], l);
    }
    if (sweep_mode(r)) {
        sweep_env_step(&sweep_voice_env[i][1], r);
    }
}

// One frame of a voice that is on, frame by frame, added to a frame's sums.
inline void step_and_mix(uint32_t i, uint32_t noise_mask, uint32_t reverb_mask, int32_t& dry_l, int32_t& dry_r,
                         int32_t& rev_l, int32_t& rev_r, int16_t& voice1, int16_t& voice3, VoiceTap* tap = nullptr)
{
    SpuShadowVoiceTap* entry = tap != nullptr ? &tap->frame->voice[i] : nullptr;
    const int32_t o = step_voice(i, noise_mask, entry);
    const int32_t vol_l = current_volume(voice_reg(i, V_VOL_L), sweep_voice_env[i][0]);
    const int32_t vol_r = current_volume(voice_reg(i, V_VOL_R), sweep_voice_env[i][1]);
    const int32_t l = (o * vol_l) >> 15;
    const int32_t r = (o * vol_r) >> 15;
    if (entry != nullptr && entry->valid) {
        entry->vol_l = static_cast<int16_t>(vol_l / 2);
        entry->vol_r = static_cast<int16_t>(vol_r / 2);
        tap->dry_l += l;
        tap->dry_r += r;
    }
    dry_l += l;
    dry_r += r;
    if ((reverb_mask >> i) & 1) {
        rev_l += l;
        rev_r += r;
    }
    if (i == 1) {
        voice1 = static_cast<int16_t>(o);
    } else if (i == 3) {
        voice3 = static_cast<int16_t>(o);
    }
}

// ---- the chunked form ----

// Ticks of the voice's envelope that only count, from its current state.
uint32_t adsr_quiet(const Voice& v, uint16_t lo, uint16_t hi, int32_t* inc)
{
    const int32_t level = v.env_level;
    *inc = 0;
    switch (v.env_phase) {
    case ENV_ATTACK:
        if (level == ENV_MAX) {
            return 0;
        }
        *inc = env_increment((lo >> 8) & 0x7F, false, (lo & 0x8000) != 0, level);
        break;
    case ENV_DECAY:
        *inc = env_increment(((lo >> 4) & 0xF) * 4u, true, true, level);
        break;
    case ENV_SUSTAIN:
        *inc = env_increment((hi >> 6) & 0x7F, (hi & 0x4000) != 0, (hi & 0x8000) != 0, level);
        break;
    default:
        if (level == 0) {
            return 0;
        }
        if ((hi & 0x1F) == 0x1F) {
            return NEVER;
        }
        *inc = env_increment((hi & 0x1Fu) * 4u, true, (hi & 0x20) != 0, level);
        break;
    }
    return quiet_ticks(v.env_counter, *inc);
}

// Ticks of a sweep that only count. A level outside what the phase bit allows is clamped at the
// next tick, so none is quiet then.
uint32_t sweep_quiet(const SweepEnv& e, uint16_t control, int32_t* inc)
{
    const int32_t value = (control & 0x1000) ? -int32_t{e.level} : e.level;
    *inc = 0;
    if (value < 0 || value > ENV_MAX) {
        return 0;
    }
    *inc = env_increment(control & 0x7Fu, (control & 0x2000) != 0, (control & 0x4000) != 0, value);
    return quiet_ticks(e.counter, *inc);
}

void sweep_advance(SweepEnv& e, uint16_t control, uint32_t ticks)
{
    while (ticks != 0) {
        sweep_env_step(&e, control);
        --ticks;
        int32_t inc;
        const uint32_t quiet = std::min(sweep_quiet(e, control, &inc), ticks);
        e.counter += static_cast<int32_t>(quiet) * inc;
        ticks -= quiet;
    }
}

// This frame's volume of one side; `quiet` gets the ticks after it that leave it unchanged.
inline int32_t frame_volume(SweepEnv& e, uint16_t control, uint32_t* quiet, int32_t* inc)
{
    if (!sweep_mode(control)) {
        *quiet = NEVER;
        *inc = 0;
        return fixed_volume(control);
    }
    sweep_env_step(&e, control);
    *quiet = sweep_quiet(e, control, inc);
    return e.level;
}

struct Span {
    const int16_t* decoded;
    uint32_t pos;
    uint32_t pitch;
    int32_t level;
    int32_t vol_l;
    int32_t vol_r;
};

// Frames [f, end) of one voice at a constant envelope level and volumes, stopping early after the
// frame that finishes the block; the number of frames run. Noise voices take this plain form.
template <bool kNoise, bool kReverb, bool kCapture>
uint32_t run_span(Span& s, uint32_t f, uint32_t end, VoiceChunk* out, int16_t* capture)
{
    constexpr uint32_t block_end = static_cast<uint32_t>(BLOCK_SAMPLES) << 12;
    const uint32_t first = f;
    uint32_t pos = s.pos;
    do {
        // Only noise at -32768 with a level of -32768 could leave 16 bits.
        const int32_t o = kNoise ? clamp16((s_chunk.noise[f] * s.level) >> 15) : (gauss(s.decoded, pos) * s.level) >> 15;
        const int32_t l = (o * s.vol_l) >> 15;
        const int32_t r = (o * s.vol_r) >> 15;
        out->dry_l[f] += l;
        out->dry_r[f] += r;
        if constexpr (kReverb) {
            out->rev_l[f] += l;
            out->rev_r[f] += r;
        }
        if constexpr (kCapture) {
            capture[f] = static_cast<int16_t>(o);
        }
        pos += s.pitch;
        ++f;
    } while (f < end && pos < block_end);
    s.pos = pos;
    return f - first;
}

#if defined(__SSE2__)
// The interpolating form, four frames at a time: the frames of a span are independent once the
// number that fits before the block ends is known. Every product is of two 16-bit values (the
// interpolated sample, the envelope output and the levels all fit), so the 16-bit multiply-add
// with a zero upper half gives it exactly.
template <bool kReverb, bool kCapture>
uint32_t run_span_gauss(Span& s, uint32_t f, uint32_t end, VoiceChunk* out, int16_t* capture)
{
    constexpr uint32_t block_end = static_cast<uint32_t>(BLOCK_SAMPLES) << 12;
    uint32_t n = end - f;
    if (s.pitch != 0) {
        n = std::min(n, (block_end - s.pos + s.pitch - 1) / s.pitch);
    }
    const uint32_t first = f;
    const uint32_t stop = f + n;
    const __m128i level = _mm_set1_epi32(s.level & 0xFFFF);
    const __m128i vol_l = _mm_set1_epi32(s.vol_l & 0xFFFF);
    const __m128i vol_r = _mm_set1_epi32(s.vol_r & 0xFFFF);
    const uint32_t pitch = s.pitch;
    uint32_t pos = s.pos;
    auto pair = [&](uint32_t a, uint32_t b) {
        const __m128i w = _mm_unpacklo_epi64(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kGaussWeights[(a >> 4) & 0xFF].w)),
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kGaussWeights[(b >> 4) & 0xFF].w)));
        const __m128i x = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s.decoded + (a >> 12))),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s.decoded + (b >> 12))));
        return _mm_castsi128_ps(_mm_madd_epi16(w, x));
    };
    for (; f + 4 <= stop; f += 4) {
        const uint32_t p1 = pos + pitch;
        const uint32_t p2 = p1 + pitch;
        const uint32_t p3 = p2 + pitch;
        const __m128 m01 = pair(pos, p1);
        const __m128 m23 = pair(p2, p3);
        pos = p3 + pitch;
        const __m128i sum = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(m01, m23, _MM_SHUFFLE(2, 0, 2, 0))),
                                          _mm_castps_si128(_mm_shuffle_ps(m01, m23, _MM_SHUFFLE(3, 1, 3, 1))));
        const __m128i raw = _mm_srai_epi32(sum, 15);
        const __m128i o = _mm_srai_epi32(_mm_madd_epi16(raw, level), 15);
        const __m128i l = _mm_srai_epi32(_mm_madd_epi16(o, vol_l), 15);
        const __m128i r = _mm_srai_epi32(_mm_madd_epi16(o, vol_r), 15);
        __m128i* dl = reinterpret_cast<__m128i*>(out->dry_l + f);
        __m128i* dr = reinterpret_cast<__m128i*>(out->dry_r + f);
        _mm_storeu_si128(dl, _mm_add_epi32(_mm_loadu_si128(dl), l));
        _mm_storeu_si128(dr, _mm_add_epi32(_mm_loadu_si128(dr), r));
        if constexpr (kReverb) {
            __m128i* rl = reinterpret_cast<__m128i*>(out->rev_l + f);
            __m128i* rr = reinterpret_cast<__m128i*>(out->rev_r + f);
            _mm_storeu_si128(rl, _mm_add_epi32(_mm_loadu_si128(rl), l));
            _mm_storeu_si128(rr, _mm_add_epi32(_mm_loadu_si128(rr), r));
        }
        if constexpr (kCapture) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(capture + f), _mm_packs_epi32(o, o));
        }
    }
    if (f < stop) {
        s.pos = pos;
        f += run_span<false, kReverb, kCapture>(s, f, stop, out, capture);
        pos = s.pos;
    }
    s.pos = pos;
    return f - first;
}
#else
template <bool kReverb, bool kCapture>
uint32_t run_span_gauss(Span& s, uint32_t f, uint32_t end, VoiceChunk* out, int16_t* capture)
{
    return run_span<false, kReverb, kCapture>(s, f, end, out, capture);
}
#endif

using SpanFn = uint32_t (*)(Span&, uint32_t, uint32_t, VoiceChunk*, int16_t*);
constexpr SpanFn kSpans[8] = {
    run_span_gauss<false, false>,  run_span_gauss<false, true>,   run_span_gauss<true, false>,
    run_span_gauss<true, true>,    run_span<true, false, false>, run_span<true, false, true>,
    run_span<true, true, false>,   run_span<true, true, true>,
};

inline uint32_t plus_one(uint32_t quiet) { return quiet == NEVER ? NEVER : quiet + 1; }

void run_voice(uint32_t i, VoiceChunk* out)
{
    Voice& v = voices[i];
    const uint16_t* regs = &spu_regs[i * 8];
    const uint16_t ctl_l = regs[V_VOL_L];
    const uint16_t ctl_r = regs[V_VOL_R];
    const uint16_t lo = regs[V_ADSR_LO];
    const uint16_t hi = regs[V_ADSR_HI];
    const uint32_t pitch = regs[V_PITCH] & 0x3FFFu;
    int16_t* capture = i == 1 ? out->voice1 : i == 3 ? out->voice3 : nullptr;
    const SpanFn span = kSpans[((s_chunk.noise_mask >> i) & 1) << 2 | ((s_chunk.reverb_mask >> i) & 1) << 1 |
                               uint32_t{capture != nullptr}];
    const uint32_t frames = s_chunk.frames;
    uint32_t f = 0;
    while (f < frames) {
        if (!v.on) {
            if (sweep_mode(ctl_l)) {
                sweep_advance(sweep_voice_env[i][0], ctl_l, frames - f);
            }
            if (sweep_mode(ctl_r)) {
                sweep_advance(sweep_voice_env[i][1], ctl_r, frames - f);
            }
            return;
        }
        if (static_cast<uint32_t>(v.sample_index) >= static_cast<uint32_t>(BLOCK_SAMPLES)) {
            const uint32_t addr = next_block_addr(v);
            if (addr < CAPTURE_END || addr + BLOCK_BYTES > s_chunk.hazard_floor) {
                s_chunk.late_mask |= 1u << i;
                s_chunk.late_from[i] = f;
                return;
            }
            fetch_block(i, v, static_cast<int32_t>(f));
        }
        uint32_t quiet_l, quiet_r;
        int32_t inc_l, inc_r, inc_env;
        Span s;
        s.vol_l = frame_volume(sweep_voice_env[i][0], ctl_l, &quiet_l, &inc_l);
        s.vol_r = frame_volume(sweep_voice_env[i][1], ctl_r, &quiet_r, &inc_r);
        const uint32_t quiet_env = adsr_quiet(v, lo, hi, &inc_env);
        s.decoded = v.decoded;
        s.pitch = pitch;
        s.level = v.env_level;
        // Whole steps owed from the last block are taken with the first frame of this one.
        const uint32_t owed = v.pitch_counter & ~0xFFFu;
        s.pos = static_cast<uint32_t>(v.sample_index) << 12 | (v.pitch_counter & 0xFFF);
        uint32_t limit = std::min({frames - f, plus_one(quiet_env), plus_one(quiet_l), plus_one(quiet_r)});
        if (owed != 0) {
            limit = 1;
        }
        const uint32_t k = span(s, f, f + limit, out, capture);
        f += k;

        const uint32_t pos = s.pos + owed;
        if (pos >= static_cast<uint32_t>(BLOCK_SAMPLES) << 12) {
            v.sample_index = BLOCK_SAMPLES;
            v.pitch_counter = pos - (static_cast<uint32_t>(BLOCK_SAMPLES) << 12);
        } else {
            v.sample_index = static_cast<int32_t>(pos >> 12);
            v.pitch_counter = pos & 0xFFF;
        }
        sweep_voice_env[i][0].counter += static_cast<int32_t>(k - 1) * inc_l;
        sweep_voice_env[i][1].counter += static_cast<int32_t>(k - 1) * inc_r;
        if (k <= quiet_env) {
            v.env_counter += static_cast<int32_t>(k) * inc_env;
        } else {
            v.env_counter += static_cast<int32_t>(k - 1) * inc_env;
            adsr_tick(v, lo, hi);
        }
    }
}

// Events and interrupt tests held for this frame, of the voices below `voice_end`.
void release_pending(uint32_t frame, uint32_t voice_end)
{
    while (s_chunk.pending_pos < s_chunk.pending_count) {
        const Pending& p = s_chunk.sorted[s_chunk.pending_pos];
        if (p.frame != frame || p.voice >= voice_end) {
            return;
        }
        if (p.kind == PENDING_IRQ_TEST) {
            spu_irq_check(p.value, BLOCK_BYTES);
        } else {
            event_record(static_cast<SpuEventKind>(p.kind), p.voice, p.value);
        }
        ++s_chunk.pending_pos;
    }
}

// Held entries are appended voice by voice, each voice's in frame order; a stable sort by frame
// puts them in the order the frame-by-frame form makes them.
void sort_pending()
{
    uint32_t start[CHUNK_FRAMES + 1] = {};
    for (uint32_t k = 0; k < s_chunk.pending_count; ++k) {
        ++start[s_chunk.pending[k].frame + 1];
    }
    for (uint32_t f = 0; f < CHUNK_FRAMES; ++f) {
        start[f + 1] += start[f];
    }
    for (uint32_t k = 0; k < s_chunk.pending_count; ++k) {
        s_chunk.sorted[start[s_chunk.pending[k].frame]++] = s_chunk.pending[k];
    }
}

}  // namespace

namespace spu_impl {

void voices_reset()
{
    std::memset(voices, 0, sizeof voices);
    std::memset(sweep_voice_env, 0, sizeof sweep_voice_env);
    std::memset(sweep_main_env, 0, sizeof sweep_main_env);
    s_chunk.frames = 0;
    s_chunk.late_mask = 0;
    s_chunk.pending_count = 0;
    s_chunk.pending_pos = 0;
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

void voices_frame(uint32_t reverb_mask, VoiceFrame* out, VoiceTap* tap)
{
    for (uint32_t i = 0; i < SPU_VOICE_COUNT; ++i) {
        tick_sweeps(i);
    }
    const uint32_t noise_mask = reg_pair(R_NON_LO);
    VoiceFrame sum{};
    for (uint32_t i = 0; i < SPU_VOICE_COUNT; ++i) {
        if (!voices[i].on) {
            continue;
        }
        step_and_mix(i, noise_mask, reverb_mask, sum.dry_l, sum.dry_r, sum.rev_l, sum.rev_r, sum.voice1, sum.voice3,
                     tap);
    }
    *out = sum;
}

void voices_run(uint32_t frames, uint32_t reverb_mask, VoiceChunk* out)
{
    frames = std::min(frames, CHUNK_FRAMES);
    const uint16_t spucnt = spu_regs[R_SPUCNT];
    s_chunk.frames = frames;
    s_chunk.reverb_mask = reverb_mask;
    s_chunk.noise_mask = reg_pair(R_NON_LO) & ((1u << SPU_VOICE_COUNT) - 1);
    s_chunk.irq_on = irq_enabled();
    s_chunk.hazard_floor = (spucnt & CNT_REVERB_WRITE) ? uint32_t{spu_regs[R_REV_BASE]} * 8 : SPU_RAM_BYTES;
    s_chunk.late_mask = 0;
    s_chunk.pending_count = 0;
    s_chunk.pending_pos = 0;
    std::memset(out->dry_l, 0, frames * sizeof(int32_t));
    std::memset(out->dry_r, 0, frames * sizeof(int32_t));
    std::memset(out->rev_l, 0, frames * sizeof(int32_t));
    std::memset(out->rev_r, 0, frames * sizeof(int32_t));
    std::memset(out->voice1, 0, frames * sizeof(int16_t));
    std::memset(out->voice3, 0, frames * sizeof(int16_t));
    if (s_chunk.noise_mask != 0) {
        // The noise the voices hear in each frame: the generator before that frame's step.
        const uint16_t lfsr = g_spu.noise_lfsr;
        const int32_t timer = g_spu.noise_timer;
        for (uint32_t f = 0; f < frames; ++f) {
            s_chunk.noise[f] = static_cast<int16_t>(g_spu.noise_lfsr);
            noise_step(spucnt);
        }
        g_spu.noise_lfsr = lfsr;
        g_spu.noise_timer = timer;
    }
    for (uint32_t i = 0; i < SPU_VOICE_COUNT; ++i) {
        run_voice(i, out);
    }
    sort_pending();
}

void voices_settle_frame(uint32_t frame, VoiceChunk* out)
{
    if (frame >= s_chunk.frames) {
        return;
    }
    uint32_t late = 0;
    for (uint32_t m = s_chunk.late_mask; m != 0; m &= m - 1) {
        const uint32_t i = static_cast<uint32_t>(__builtin_ctz(m));
        if (s_chunk.late_from[i] <= frame) {
            late |= 1u << i;
        }
    }
    for (; late != 0; late &= late - 1) {
        const uint32_t i = static_cast<uint32_t>(__builtin_ctz(late));
        release_pending(frame, i);
        tick_sweeps(i);
        if (!voices[i].on) {
            continue;
        }
        step_and_mix(i, s_chunk.noise_mask, s_chunk.reverb_mask, out->dry_l[frame], out->dry_r[frame], out->rev_l[frame],
                     out->rev_r[frame], out->voice1[frame], out->voice3[frame]);
    }
    release_pending(frame, SPU_VOICE_COUNT);
}

}  // namespace spu_impl
