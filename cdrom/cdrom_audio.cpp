// CD audio: XA-ADPCM sectors of a data read and CD-DA playback, decoded, resampled to 44.1 kHz,
// put through the CD volume matrix and appended to the sound processor's CD-audio ring.
#include "cdrom/cdrom_audio.h"

#include <algorithm>
#include <cstring>

#include "cdrom/cdrom_internal.h"
#include "cdrom/iso_reader_c.h"
#include "spu/audio_trace.h"
#include "spu/spu.h"

using namespace cdrom_impl;

namespace {

constexpr int32_t OUTPUT_RATE = 44100;
constexpr int GROUPS = 18;
// A group is 16 header bytes followed by 28 rows of 4 data bytes, so 16 + 28 * 4 = 128.
constexpr int GROUP_BYTES = 128;
// The groups start after 12 sync bytes, 4 header bytes and the 8 bytes of the doubled subheader.
constexpr int FIRST_GROUP = 24;
constexpr int UNIT_SAMPLES = 28;
constexpr int MAX_SOURCE_FRAMES = GROUPS * 8 * UNIT_SAMPLES;  // mono: 4,032
// The longest case is mono at 18,900 Hz: 4,032 * 44,100 / 18,900 = 9,408 frames.
constexpr int MAX_OUTPUT_FRAMES = 9408;
constexpr int CDDA_FRAMES = 588;
// 33,868,800 cycles / 75 sectors per second; each sector carries 588 frames of 4 bytes, and 588 *
// 75 = 44,100.
constexpr int32_t CDDA_SECTOR_CYCLES = 451584;
constexpr int CDDA_SECTORS_PER_STEP = 16;
constexpr uint32_t AUDIO_TRACE_CD_SILENCE = 9;
constexpr int SILENCE_RUN_MIN = 64;
// Sits above the 14-bit run length and the 14-bit start that report_silence packs, so it cannot
// collide with either.
constexpr uint32_t SILENCE_AFTER_MIX = 0x10000000;

// Predictor weights in 64ths for the previous sample (K0) and the one before it (K1), indexed by
// the filter number.
constexpr int32_t K0[4] = {0, 60, 115, 98};
constexpr int32_t K1[4] = {0, 0, -52, -55};

// Sector-sized work buffers; decoding runs on the main thread only, and guest code may run on a
// small stack.
StereoFrame s_source[MAX_SOURCE_FRAMES];
// Shared by the XA and CD-DA paths; each fills it and hands it to the sound processor before
// returning, so nothing in it outlives a call.
StereoFrame s_output[MAX_OUTPUT_FRAMES];
uint8_t s_raw[RAW_SECTOR];

inline int16_t clamp16(int32_t x) { return static_cast<int16_t>(std::clamp(x, -32768, 32767)); }

// The 28 samples of sound unit u of a group, written every `stride` int16s from `out`.
void decode_unit(const uint8_t* group, int u, int32_t hist[2], int16_t* out, int stride)
{
    const uint8_t param = group[4 + u];
    const int range = param & 0x0F;
    const int filter = (param >> 4) & 3;
    const int shift = range <= 12 ? 12 - range : 0;
    int32_t s1 = hist[0];
    int32_t s2 = hist[1];
    for (int s = 0; s < UNIT_SAMPLES; ++s) {
        // Units are interleaved: each row of 4 bytes holds one sample of all eight, the even unit
        // in the low nibble. Unit 5, sample 3 is the high nibble of byte 16 + 2 + 12 = 30.
        const uint8_t byte = group[16 + u / 2 + 4 * s];
        const int32_t nibble = (u & 1) ? byte >> 4 : byte & 0x0F;
        const int32_t n = nibble >= 8 ? nibble - 16 : nibble;
        // Multiplying rather than shifting keeps a negative nibble well defined. With param 0x12
        // (range 2, filter 1), nibble 9 and s1 = 640: -7 * 1024 + ((640 * 60 + 32) >> 6) = -7168 +
        // 600 = -6568. The clamped value, not the raw sum, feeds the next prediction.
        const int32_t sample = clamp16(n * (1 << shift) + ((s1 * K0[filter] + s2 * K1[filter] + 32) >> 6));
        out[s * stride] = static_cast<int16_t>(sample);
        s2 = s1;
        s1 = sample;
    }
    // The history goes back to the caller because prediction runs on into the next unit of the
    // same channel, across groups and sectors.
    hist[0] = s1;
    hist[1] = s2;
}

// The 18 groups of a sector into s_source; the number of frames.
int decode_sector(const uint8_t* raw, bool stereo, CdromAudioState* a)
{
    int frames = 0;
    for (int g = 0; g < GROUPS; ++g) {
        const uint8_t* group = raw + FIRST_GROUP + g * GROUP_BYTES;
        if (stereo) {
            for (int j = 0; j < 4; ++j) {
                StereoFrame* f = s_source + frames;
                // Even units are left and odd units right. The stride of 2 relies on StereoFrame
                // being two adjacent int16s.
                decode_unit(group, 2 * j, a->xa_hist_l, &f->left, 2);
                decode_unit(group, 2 * j + 1, a->xa_hist_r, &f->right, 2);
                frames += UNIT_SAMPLES;
            }
        } else {
            for (int u = 0; u < 8; ++u) {
                StereoFrame* f = s_source + frames;
                decode_unit(group, u, a->xa_hist_l, &f->left, 2);
                for (int s = 0; s < UNIT_SAMPLES; ++s) {
                    f[s].right = f[s].left;
                }
                frames += UNIT_SAMPLES;
            }
        }
    }
    // Only the left predictor ran for mono; the right history is kept equal to it.
    if (!stereo) {
        a->xa_hist_r[0] = a->xa_hist_l[0];
        a->xa_hist_r[1] = a->xa_hist_l[1];
    }
    return frames;
}

// Linear interpolation to 44.1 kHz; the phase starts afresh with every sector.
int resample(const StereoFrame* src, int count, int32_t rate, StereoFrame* out)
{
    int produced = 0;
    int j = 0;
    int32_t v = 0;
    while (j < count && produced < MAX_OUTPUT_FRAMES) {
        // The last source frame has no successor in this sector, so it is held instead of
        // interpolated.
        const int next = j + 1 < count ? j + 1 : j;
        const int32_t l = src[j].left + (src[next].left - src[j].left) * v / OUTPUT_RATE;
        const int32_t r = src[j].right + (src[next].right - src[j].right) * v / OUTPUT_RATE;
        out[produced++] = StereoFrame{static_cast<int16_t>(l), static_cast<int16_t>(r)};
        v += rate;
        // One step is enough because both XA rates are below 44,100. At 18,900 the phase runs 0,
        // 18,900, 37,800, then 56,700 wraps to 12,600 on the next source frame.
        if (v >= OUTPUT_RATE) {
            ++j;
            v -= OUTPUT_RATE;
        }
    }
    return produced;
}

// Mixes in place. The volumes are ordered left to left, left to right, right to left, right to
// right, with 0x80 as unity. All four at 0x40 turn (1000, 2000) into 500 + 1000 = 1500 on both
// sides. Sums are clamped since volumes go up to 0xFF.
void apply_matrix(const uint8_t vol[4], StereoFrame* frames, int count)
{
    if (vol[0] == 0x80 && vol[1] == 0 && vol[2] == 0 && vol[3] == 0x80) {
        return;
    }
    const int32_t ll = vol[0], lr = vol[1], rl = vol[2], rr = vol[3];
    for (int k = 0; k < count; ++k) {
        const int32_t l = frames[k].left;
        const int32_t r = frames[k].right;
        frames[k].left = clamp16(((ll * l) >> 7) + ((rl * r) >> 7));
        frames[k].right = clamp16(((rr * r) >> 7) + ((lr * l) >> 7));
    }
}

// Traces each run of at least 64 all-zero frames, length in the low 14 bits and start frame above.
// With 100 frames of which only frame 20 sounds, the first run of 20 is skipped and the second is
// reported as start 21, length 79.
void report_silence(const StereoFrame* frames, int count, int32_t lba, uint32_t flag)
{
    int start = 0;
    // The extra pass at k == count counts as not silent, which closes a run reaching the end of
    // the buffer.
    for (int k = 0; k <= count; ++k) {
        const bool silent = k < count && frames[k].left == 0 && frames[k].right == 0;
        if (silent) {
            continue;
        }
        const int run = k - start;
        if (run >= SILENCE_RUN_MIN) {
            const uint32_t value = static_cast<uint32_t>(std::min(run, 16383)) | static_cast<uint32_t>(start) << 14;
            audio_trace_event(AUDIO_TRACE_CD_SILENCE, static_cast<uint32_t>(lba), value | flag);
        }
        start = k + 1;
    }
}

// Returns 1 when the sector was decoded and pushed, 0 when it was refused. All refusals come
// before the stream state is touched, so a filtered sector from another channel does not disturb
// the predictor history of the playing one.
int maybe_deliver_xa_audio(CdromAudioState* a, const CdromAudioControls* c, const uint8_t* raw, int32_t lba,
            const CdromXaSubheader* sub)
{
    if (a == nullptr || c == nullptr || raw == nullptr || sub == nullptr) {
        return 0;
    }
    // Submode 0x44 requires both the audio and the real-time bit.
    if (!(c->mode_reg & MODE_XA_ADPCM) || c->cd_muted || sub->mode != 2 || (sub->submode & 0x44) != 0x44) {
        return 0;
    }
    const uint32_t ident = uint32_t{sub->file} << 16 | uint32_t{sub->channel} << 8 | sub->coding;
    if ((c->mode_reg & MODE_XA_FILTER) && (sub->file != c->filter_file || sub->channel != c->filter_channel)) {
        trace(CDROM_TRACE_FILTERED, static_cast<uint32_t>(lba), ident);
        return 0;
    }
    // Coding bits 2-3 select the rate and bits 4-5 the sample width; only 37,800 or 18,900 Hz with
    // 4-bit samples gets past here.
    const int rate_code = (sub->coding >> 2) & 3;
    if (rate_code > 1 || ((sub->coding >> 4) & 3) != 0) {
        trace(CDROM_TRACE_CANCELLED, static_cast<uint32_t>(lba), ident);
        return 0;
    }
    const int32_t rate = rate_code == 0 ? 37800 : 18900;
    const bool stereo = (sub->coding & 1) != 0;

    // Sectors of one stream continue each other's prediction, so the histories are cleared only
    // when the file, channel or coding changes or no stream was active.
    if (!(a->xa_stream_active && a->xa_stream_file == sub->file && a->xa_stream_channel == sub->channel &&
          a->xa_stream_coding == sub->coding)) {
        a->xa_hist_l[0] = a->xa_hist_l[1] = 0;
        a->xa_hist_r[0] = a->xa_hist_r[1] = 0;
        a->xa_stream_active = 1;
        a->xa_stream_file = sub->file;
        a->xa_stream_channel = sub->channel;
        a->xa_stream_coding = sub->coding;
    }
    const int source = decode_sector(raw, stereo, a);
    report_silence(s_source, source, lba, 0);
    const int frames = resample(s_source, source, rate, s_output);
    apply_matrix(c->cd_decode_vol, s_output, frames);
    report_silence(s_output, frames, lba, SILENCE_AFTER_MIX);
    spu_cd_audio_push(s_output, frames);
    // The low byte is the output length in units of 32 frames: a 37,800 Hz stereo sector gives
    // 2,352 frames, stored as 73.
    trace(CDROM_TRACE_XA_DECODED, static_cast<uint32_t>(lba),
          uint32_t{sub->file} << 24 | uint32_t{sub->channel} << 16 | uint32_t{sub->coding} << 8 |
              (static_cast<uint32_t>(frames / 32) & 0xFF));
    return 1;
}

// Pushes minute, second and sector in BCD from a count of sectors, 75 to the second. 7,654 gives
// 01:42:04. Seconds stop at 0x59, which leaves bit 7 free to mark a relative time, making that
// second byte 0xC2.
void push_time(int32_t t, bool relative)
{
    response_push(to_bcd(t / 4500));
    response_push(static_cast<uint8_t>(to_bcd((t % 4500) / 75) | (relative ? 0x80 : 0)));
    response_push(to_bcd(t % 75));
}

// The position report of a playing sector: absolute on even tenths of a second, relative to the
// track start on odd ones.
void report_position(const CdromAudioState* a, int32_t lba, const StereoFrame* frames)
{
    // The 150 added is the two-second offset of disc time. Reports fall on sectors 0, 10 up to 70
    // of a second, and one is skipped while an interrupt is still flagged, so its response is not
    // overwritten.
    const int32_t sector_in_second = std::max(0, lba + 150) % 75;
    if (sector_in_second % 10 != 0 || g_cdrom_state.irq_flag != 0) {
        return;
    }
    const int32_t track_start = static_cast<int32_t>(iso_track_start_lba(g_cdrom_iso, a->cdda_track));
    int32_t peak = 0;
    for (int k = 0; k < CDDA_FRAMES; ++k) {
        // Widened before negating, so -32,768 becomes 32,768 and is then capped to 0x7FFF.
        peak = std::max(peak, frames[k].left < 0 ? -int32_t{frames[k].left} : int32_t{frames[k].left});
    }
    peak = std::min(peak, 0x7FFF);
    response_clear();
    response_push(g_cdrom_state.stat_reg);
    response_push(to_bcd(a->cdda_track));
    // Index 0 marks the pregap, where the relative time below counts down to the track start.
    response_push(lba >= track_start ? 1 : 0);
    if ((sector_in_second / 10) % 2 == 0) {
        push_time(std::max(0, lba + 150), false);
    } else {
        push_time(lba > track_start ? lba - track_start : track_start - lba, true);
    }
    response_push(static_cast<uint8_t>(peak));
    response_push(static_cast<uint8_t>(peak >> 8));
    arm_irq(1);
}

// Raises interrupt 4 at the end of playback, or leaves it pending for process_cdda_stream when
// another interrupt is still flagged.
void data_end(CdromAudioState* a)
{
    if (g_cdrom_state.irq_flag == 0) {
        response_clear();
        response_push(g_cdrom_state.stat_reg);
        arm_irq(4);
    } else {
        a->cdda_data_end_pending = 1;
    }
}

// Plays one sector and moves to the next, crossing into a following audio track or stopping. An
// unreadable sector plays as silence, so timing and position still advance.
void play_sector(CdromAudioState* a, const CdromAudioControls* c)
{
    const int32_t lba = a->cdda_lba;
    if (!iso_read_raw_sector(g_cdrom_iso, lba, s_raw, RAW_SECTOR)) {
        std::memset(s_raw, 0, sizeof s_raw);
    }
    StereoFrame* frames = s_output;
    for (int k = 0; k < CDDA_FRAMES; ++k) {
        const uint8_t* p = s_raw + 4 * k;
        frames[k].left = static_cast<int16_t>(p[0] | p[1] << 8);
        frames[k].right = static_cast<int16_t>(p[2] | p[3] << 8);
    }
    // Comes before muting and the matrix, so the reported peak is that of the disc data.
    if (c->mode_reg & MODE_REPORT) {
        report_position(a, lba, frames);
    }
    if (c->cd_muted) {
        std::memset(frames, 0, CDDA_FRAMES * sizeof(StereoFrame));
    }
    apply_matrix(c->cd_decode_vol, frames, CDDA_FRAMES);
    spu_cd_audio_push(frames, CDDA_FRAMES);
    ++a->cdda_sectors_played;
    trace(CDROM_TRACE_FILTERED, static_cast<uint32_t>(lba), static_cast<uint32_t>(lba),
          static_cast<uint8_t>(a->cdda_track));
    // Added rather than assigned, so lateness carries over: a delay of -1,000 becomes 450,584 and
    // the average rate holds.
    a->cdda_delay += CDDA_SECTOR_CYCLES;
    a->cdda_lba = lba + 1;

    const int tracks = iso_track_count(g_cdrom_iso);
    // A track ends where the next one's pregap begins, so that pregap already plays under the next
    // track number. The last track ends with the disc.
    const int32_t end = a->cdda_track > 0 && a->cdda_track < tracks
                            ? static_cast<int32_t>(iso_track_pregap_lba(g_cdrom_iso, a->cdda_track + 1))
                            : static_cast<int32_t>(iso_sector_count(g_cdrom_iso));
    if (a->cdda_lba < end) {
        return;
    }
    const int next = a->cdda_track + 1;
    if ((c->mode_reg & MODE_AUTO_PAUSE) || next > tracks || !iso_track_is_audio(g_cdrom_iso, next)) {
        a->cdda_playing = 0;
        a->cdda_track = 0;
        a->cdda_delay = 0;
        // Bit 7 is cleared before data_end, which copies the status into the response.
        g_cdrom_state.stat_reg &= 0x7F;
        data_end(a);
        return;
    }
    a->cdda_track = next;
}

// Counts the delay down by the elapsed cycles and plays what is due. A delay of 1,000 with 500,000
// elapsed gives -499,000, so two sectors play and 404,168 remains.
void process_cdda_stream(CdromAudioState* a, const CdromAudioControls* c, int32_t elapsed)
{
    if (a == nullptr || c == nullptr) {
        return;
    }
    if (a->cdda_playing) {
        a->cdda_delay -= elapsed;
        for (int k = 0; k < CDDA_SECTORS_PER_STEP && a->cdda_playing && a->cdda_delay <= 0; ++k) {
            play_sector(a, c);
        }
        // Far behind (a long stall): the rest is dropped rather than played in a burst.
        if (a->cdda_playing && a->cdda_delay <= 0) {
            a->cdda_delay = CDDA_SECTOR_CYCLES;
        }
    }
    // Outside the playing check because play_sector has already cleared cdda_playing when it
    // leaves this pending.
    if (a->cdda_data_end_pending && g_cdrom_state.irq_flag == 0) {
        response_clear();
        response_push(g_cdrom_state.stat_reg);
        arm_irq(4);
        a->cdda_data_end_pending = 0;
    }
}

// Replaces the buffered audio; a count above the ring's capacity keeps only the first frames.
void restore_ring(const StereoFrame* frames, uint32_t count)
{
    spu_cd_audio_reset();
    spu_cd_audio_push(frames, static_cast<int>(std::min<uint32_t>(count, SPU_CD_RING_FRAMES)));
}

}  // namespace

// The entries are matched to the port's members by position, so their order must follow its
// declaration. The table is static and the caller does not own it.
const CdromAudioPort* cdrom_audio_decoder()
{
    static const CdromAudioPort port = {maybe_deliver_xa_audio, process_cdda_stream, spu_cd_audio_reset,
                                        spu_cd_audio_unread, restore_ring};
    return &port;
}
