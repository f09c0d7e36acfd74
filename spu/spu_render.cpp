// Frame rendering: the main volume, the voices, the CD-audio ring, the capture buffers, the noise
// generator and the reverb, mixed into 44.1 kHz stereo frames when the front end asks for them.
#include <algorithm>
#include <cstring>

#include "runtime/core/psx_cycles.h"
#include "spu/audio_trace.h"
#include "spu/spu.h"
#include "spu/spu_internal.h"

using namespace spu_impl;

namespace {

constexpr uint32_t AUDIO_TRACE_CD_PUSH = 7;

constexpr uint32_t CAPTURE_CD_LEFT = 0x000;
constexpr uint32_t CAPTURE_CD_RIGHT = 0x400;
constexpr uint32_t CAPTURE_VOICE1 = 0x800;
constexpr uint32_t CAPTURE_VOICE3 = 0xC00;

StereoFrame s_cd_ring[SPU_CD_RING_FRAMES];
uint32_t s_cd_read_pos;
uint32_t s_cd_write_pos;

StereoFrame s_voice_sum[SPU_VOICE_SUM_FRAMES];
StereoFrame s_silence[SPU_VOICE_SUM_FRAMES];
VoiceChunk s_chunk;

inline int32_t mul15(int64_t a, int64_t b) { return static_cast<int32_t>((a * b) >> 15); }

inline void store_sample(uint32_t addr, int32_t value)
{
    const uint16_t v = static_cast<uint16_t>(clamp16(value));
    spu_ram[addr] = static_cast<uint8_t>(v);
    spu_ram[addr + 1] = static_cast<uint8_t>(v >> 8);
}

inline int16_t load_sample(uint32_t addr) { return static_cast<int16_t>(spu_ram[addr] | spu_ram[addr + 1] << 8); }

// ---- reverb ----

// The work area runs from mBASE x 8 to the end of sound RAM; addresses wrap inside it.
uint32_t reverb_addr(uint32_t reg, int32_t extra)
{
    const int64_t base = int64_t{spu_regs[R_REV_BASE]} * 8;
    const int64_t size = int64_t{SPU_RAM_BYTES} - base;
    int64_t rel = (int64_t{spu_regs[reg]} * 8 + extra + g_spu.rev_cur - base) % size;
    if (rel < 0) {
        rel += size;
    }
    return static_cast<uint32_t>(base + rel) & 0x7FFFE;
}

struct ReverbIo {
    bool irq;
    bool write;

    int32_t read(uint32_t reg, int32_t extra = 0) const
    {
        const uint32_t a = reverb_addr(reg, extra);
        if (irq) {
            spu_irq_check(a, 2);
        }
        return load_sample(a);
    }
    void store(uint32_t reg, int32_t value) const
    {
        if (!write) {
            return;
        }
        const uint32_t a = reverb_addr(reg, 0);
        if (irq) {
            spu_irq_check(a, 2);
        }
        store_sample(a, value);
    }
};

inline int32_t vreg(uint32_t reg) { return static_cast<int16_t>(spu_regs[reg]); }
inline int32_t dreg_bytes(uint32_t reg) { return -static_cast<int32_t>(uint32_t{spu_regs[reg]} * 8); }

// One reflection: [m] = [m-2] + vIIR x (in + [d] x vWALL - [m-2]), with the inner sum unclamped.
void reflect(const ReverbIo& io, uint32_t m, uint32_t d, int32_t in)
{
    const int32_t wall = mul15(io.read(d), vreg(RV_VWALL));
    const int32_t prev = io.read(m, -2);
    io.store(m, prev + mul15(vreg(RV_VIIR), int64_t{wall} + in - prev));
}

// One all-pass stage: returns its output, writes its delay line when writing is on.
int32_t all_pass(const ReverbIo& io, uint32_t m, uint32_t d, uint32_t v, int32_t in)
{
    const int32_t x = in - mul15(io.read(m, dreg_bytes(d)), vreg(v));
    io.store(m, x);
    return io.read(m, dreg_bytes(d)) + mul15(clamp16(x), vreg(v));
}

// The reverb at 22,050 Hz: one step on a pair of inputs.
void reverb_step(int32_t in_l, int32_t in_r, bool write)
{
    const ReverbIo io{irq_enabled(), write};
    const int32_t lin = write ? mul15(in_l, vreg(RV_VLIN)) : 0;
    const int32_t rin = write ? mul15(in_r, vreg(RV_VRIN)) : 0;
    reflect(io, RV_MLSAME, RV_DLSAME, lin);
    reflect(io, RV_MRSAME, RV_DRSAME, rin);
    reflect(io, RV_MLDIFF, RV_DRDIFF, lin);
    reflect(io, RV_MRDIFF, RV_DLDIFF, rin);

    int32_t lc = 0;
    int32_t rc = 0;
    for (uint32_t k = 0; k < 4; ++k) {
        static constexpr uint32_t kLeft[4] = {RV_MLCOMB1, RV_MLCOMB2, RV_MLCOMB3, RV_MLCOMB4};
        static constexpr uint32_t kRight[4] = {RV_MRCOMB1, RV_MRCOMB2, RV_MRCOMB3, RV_MRCOMB4};
        lc += mul15(io.read(kLeft[k]), vreg(RV_VCOMB1 + k));
        rc += mul15(io.read(kRight[k]), vreg(RV_VCOMB1 + k));
    }
    const int32_t l1 = all_pass(io, RV_MLAPF1, RV_DAPF1, RV_VAPF1, lc);
    const int32_t r1 = all_pass(io, RV_MRAPF1, RV_DAPF1, RV_VAPF1, rc);
    const int32_t l2 = all_pass(io, RV_MLAPF2, RV_DAPF2, RV_VAPF2, l1);
    const int32_t r2 = all_pass(io, RV_MRAPF2, RV_DAPF2, RV_VAPF2, r1);
    g_spu.rev_out_l = mul15(clamp16(l2), vreg(R_REV_VOL_L));
    g_spu.rev_out_r = mul15(clamp16(r2), vreg(R_REV_VOL_R));

    const uint32_t base = uint32_t{spu_regs[R_REV_BASE]} * 8;
    const uint32_t next = (g_spu.rev_cur + 2) & 0x7FFFE;
    g_spu.rev_cur = next < base ? base : next;
}

// Half rate: even frames hold their input and repeat the last output; odd frames run the step on
// the average of the two inputs and give the average of the last two outputs.
void reverb_frame(int32_t rev_l, int32_t rev_r, bool write, int32_t* out_l, int32_t* out_r)
{
    if (g_spu.rev_phase == 0) {
        g_spu.rev_in_hold_l = rev_l;
        g_spu.rev_in_hold_r = rev_r;
        *out_l = g_spu.rev_out_l;
        *out_r = g_spu.rev_out_r;
        g_spu.rev_phase = 1;
        return;
    }
    const int32_t prev_l = g_spu.rev_out_l;
    const int32_t prev_r = g_spu.rev_out_r;
    reverb_step(clamp16((g_spu.rev_in_hold_l + rev_l) >> 1), clamp16((g_spu.rev_in_hold_r + rev_r) >> 1), write);
    *out_l = (prev_l + g_spu.rev_out_l) >> 1;
    *out_r = (prev_r + g_spu.rev_out_r) >> 1;
    g_spu.rev_phase = 0;
}

// ---- CD audio ----

// One frame of the ring; consumed whether or not CD audio is heard.
StereoFrame cd_pull(bool cd_enabled)
{
    if (g_spu.cd_frame_count > 0) {
        const StereoFrame f = s_cd_ring[s_cd_read_pos];
        s_cd_read_pos = s_cd_read_pos + 1 == SPU_CD_RING_FRAMES ? 0 : s_cd_read_pos + 1;
        --g_spu.cd_frame_count;
        return f;
    }
    if (cd_enabled && g_spu.cd_push_frames > 0) {
        ++g_spu.cd_underflow_frames;
    }
    return StereoFrame{0, 0};
}

void capture(uint32_t offset, int32_t value, bool irq)
{
    const uint32_t a = offset + g_spu.capture_pos;
    if (irq) {
        spu_irq_check(a, 2);
    }
    store_sample(a, value);
}

// ---- the frame ----

struct CallSettings {
    uint16_t spucnt;
    int32_t cd_vol_l;
    int32_t cd_vol_r;
};

inline int32_t main_volume(uint32_t side)
{
    const uint16_t reg = spu_regs[R_MAIN_VOL_L + side];
    if (!sweep_mode(reg)) {
        return fixed_volume(reg);
    }
    const int32_t level = sweep_main_env[side].level;
    sweep_env_step(&sweep_main_env[side], reg);
    return level;
}

inline int16_t apply_volume(int32_t mix, int32_t volume)
{
    const int32_t s = clamp16(mix);
    if (s == -32768 && volume == -32768) {
        return 32767;
    }
    return static_cast<int16_t>((s * volume) >> 15);
}

inline int32_t magnitude(int16_t s) { return s < 0 ? -int32_t{s} : s; }

// Everything of an enabled frame after the voices; returns the output frame and, in `mix`, the
// sums before the main volume.
StereoFrame finish_frame(const CallSettings& cs, int32_t vol_l, int32_t vol_r, const VoiceFrame& v, StereoFrame* mix)
{
    int32_t dry_l = v.dry_l;
    int32_t dry_r = v.dry_r;
    int32_t rev_l = v.rev_l;
    int32_t rev_r = v.rev_r;
    const bool cd_on = (cs.spucnt & CNT_CD_ENABLE) != 0;
    const StereoFrame cd = cd_pull(cd_on);
    if (cd_on) {
        const int32_t l = (int32_t{cd.left} * cs.cd_vol_l) >> 15;
        const int32_t r = (int32_t{cd.right} * cs.cd_vol_r) >> 15;
        dry_l += l;
        dry_r += r;
        if (cs.spucnt & CNT_CD_REVERB) {
            rev_l += l;
            rev_r += r;
        }
    }
    const bool irq = (cs.spucnt & CNT_IRQ_ENABLE) != 0;
    capture(CAPTURE_CD_LEFT, cd.left, irq);
    capture(CAPTURE_CD_RIGHT, cd.right, irq);
    capture(CAPTURE_VOICE1, v.voice1, irq);
    capture(CAPTURE_VOICE3, v.voice3, irq);
    g_spu.capture_pos = (g_spu.capture_pos + 2) & 0x3FF;

    noise_step(cs.spucnt);

    int32_t wet_l = 0;
    int32_t wet_r = 0;
    reverb_frame(rev_l, rev_r, (cs.spucnt & CNT_REVERB_WRITE) != 0, &wet_l, &wet_r);
    const int32_t sum_l = clamp16(dry_l + wet_l);
    const int32_t sum_r = clamp16(dry_r + wet_r);
    *mix = StereoFrame{static_cast<int16_t>(sum_l), static_cast<int16_t>(sum_r)};
    return StereoFrame{apply_volume(sum_l, vol_l), apply_volume(sum_r, vol_r)};
}

}  // namespace

namespace spu_impl {

void render_reset()
{
    // Only frames pushed after the reset are ever read (cd_pull reads while the count is above 0),
    // so the old contents need no clearing: the reset stays cheap however often the drive resets.
    s_cd_read_pos = 0;
    s_cd_write_pos = 0;
    g_spu.cd_frame_count = 0;
}

}  // namespace spu_impl

void spu_cd_audio_reset()
{
    render_reset();
    g_spu.cd_push_frames = 0;
    g_spu.cd_overflow_frames = 0;
    g_spu.cd_underflow_frames = 0;
}

uint32_t spu_cd_audio_unread(StereoFrame* out, uint32_t max)
{
    if (out == nullptr) {
        return 0;
    }
    const uint32_t n = std::min(g_spu.cd_frame_count, max);
    const uint32_t first = std::min(n, SPU_CD_RING_FRAMES - s_cd_read_pos);
    std::memcpy(out, s_cd_ring + s_cd_read_pos, first * sizeof(StereoFrame));
    std::memcpy(out + first, s_cd_ring, (n - first) * sizeof(StereoFrame));
    return n;
}

void spu_cd_audio_push(const StereoFrame* frames, int count)
{
    if (frames == nullptr || count <= 0) {
        return;
    }
    uint32_t n = static_cast<uint32_t>(count);
    g_spu.cd_push_frames += n;  // every frame offered, kept or not
    if (n > SPU_CD_RING_FRAMES) {
        g_spu.cd_overflow_frames += n - SPU_CD_RING_FRAMES;
        frames += n - SPU_CD_RING_FRAMES;
        n = SPU_CD_RING_FRAMES;
    }
    if (g_spu.cd_frame_count + n > SPU_CD_RING_FRAMES) {
        const uint32_t excess = g_spu.cd_frame_count + n - SPU_CD_RING_FRAMES;
        g_spu.cd_overflow_frames += excess;
        s_cd_read_pos = (s_cd_read_pos + excess) % SPU_CD_RING_FRAMES;
        g_spu.cd_frame_count -= excess;
    }
    const uint32_t first = std::min(n, SPU_CD_RING_FRAMES - s_cd_write_pos);
    std::memcpy(s_cd_ring + s_cd_write_pos, frames, first * sizeof(StereoFrame));
    std::memcpy(s_cd_ring, frames + first, (n - first) * sizeof(StereoFrame));
    s_cd_write_pos = (s_cd_write_pos + n) % SPU_CD_RING_FRAMES;
    g_spu.cd_frame_count += n;
    audio_trace_pcm(AUDIO_TAP_CD, frames, static_cast<int>(n));
    audio_trace_event(AUDIO_TRACE_CD_PUSH, static_cast<uint32_t>(psx_get_cycle_count()), g_spu.cd_frame_count);
}

void spu_render(StereoFrame* out, int frames)
{
    if (out == nullptr || frames <= 0) {
        return;
    }
    const uint32_t n = static_cast<uint32_t>(frames);
    CallSettings cs{};
    cs.spucnt = spu_regs[R_SPUCNT];
    cs.cd_vol_l = static_cast<int16_t>(spu_regs[R_CD_VOL_L]);
    cs.cd_vol_r = static_cast<int16_t>(spu_regs[R_CD_VOL_R]);
    const uint32_t reverb_mask = reg_pair(R_EON_LO) & ((1u << SPU_VOICE_COUNT) - 1);
    const bool enabled = (cs.spucnt & CNT_ENABLE) != 0;
    bool any_on = false;
    for (uint32_t i = 0; i < SPU_VOICE_COUNT && !any_on; ++i) {
        any_on = voices[i].on != 0;
    }
    // With no voice on, the voices are skipped altogether: their sweeps do not tick.
    const bool voices_active = enabled && any_on;
    const bool shadow = shadow_tap_begin(n);
    const uint32_t tapped = shadow ? std::min(n, SPU_SHADOW_TAP_FRAMES) : 0;

    uint64_t nonzero = 0;
    int32_t call_peak = 0;
    if (!enabled) {
        std::memset(out, 0, n * sizeof(StereoFrame));
        // The tap's records stay cleared: a disabled frame's shadow is silence.
    } else {
        for (uint32_t base = 0; base < n;) {
            const uint32_t k = std::min(n - base, CHUNK_FRAMES);
            // The shadow's frames take the frame-by-frame form, which taps each voice as it plays;
            // the two forms give the same output.
            const bool tap_chunk = base < tapped;
            if (voices_active && !tap_chunk) {
                voices_run(k, reverb_mask, &s_chunk);
            }
            for (uint32_t f = 0; f < k; ++f) {
                const uint32_t index = base + f;
                const int32_t vol_l = main_volume(0);
                const int32_t vol_r = main_volume(1);
                VoiceFrame vf{};
                VoiceTap tap{};
                if (tap_chunk) {
                    tap.frame = shadow_tap_record(index);
                }
                if (voices_active) {
                    if (tap_chunk) {
                        voices_frame(reverb_mask, &vf, &tap);
                    } else {
                        voices_settle_frame(f, &s_chunk);
                        vf = VoiceFrame{s_chunk.dry_l[f], s_chunk.dry_r[f], s_chunk.rev_l[f],
                                        s_chunk.rev_r[f], s_chunk.voice1[f], s_chunk.voice3[f]};
                    }
                }
                if (index < SPU_VOICE_SUM_FRAMES) {
                    s_voice_sum[index] =
                        StereoFrame{static_cast<int16_t>(clamp16(vf.dry_l)), static_cast<int16_t>(clamp16(vf.dry_r))};
                }
                StereoFrame mix;
                out[index] = finish_frame(cs, vol_l, vol_r, vf, &mix);
                if (tap_chunk) {
                    SpuShadowTapFrame& rec = *tap.frame;
                    rec.main_l = static_cast<int16_t>(vol_l / 2);
                    rec.main_r = static_cast<int16_t>(vol_r / 2);
                    rec.enabled = 1;
                    rec.rest_l = mix.left - tap.dry_l;
                    rec.rest_r = mix.right - tap.dry_r;
                }
            }
            base += k;
        }
    }
    shadow_tap_set_count(tapped);
    for (uint32_t f = 0; f < n; ++f) {
        if (out[f].left != 0 || out[f].right != 0) {
            ++nonzero;
            call_peak = std::max(call_peak, std::max(magnitude(out[f].left), magnitude(out[f].right)));
        }
    }
    if (enabled) {
        const uint32_t stored = voices_active ? std::min(n, SPU_VOICE_SUM_FRAMES) : 0;
        audio_trace_pcm(AUDIO_TAP_VOICES, s_voice_sum, static_cast<int>(stored));
        for (uint32_t done = stored; done < n;) {
            const uint32_t k = std::min(n - done, SPU_VOICE_SUM_FRAMES);
            audio_trace_pcm(AUDIO_TAP_VOICES, s_silence, static_cast<int>(k));
            done += k;
        }
    }
    g_spu.render_frames += n;
    g_spu.nonzero_frames += nonzero;
    g_spu.last_peak = call_peak;
    g_spu.peak = std::max(g_spu.peak, call_peak);
    spu_shadow_process(out, frames);
    audio_trace_pcm(AUDIO_TAP_OUTPUT, out, frames);
}
