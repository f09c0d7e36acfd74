// CD audio: XA-ADPCM sectors decoded into the SPU's CD-audio ring, and CD-DA playback with its
// position reports and track ends. The XA sectors and CD-DA tracks come from the disc tool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cd_machine.h"
#include "cdrom/cdrom.h"
#include "cdrom/cdrom_audio.h"
#include "cdrom/iso_reader.h"
#include "spu/spu.h"
#include "tools/mkdisc/disc_image.h"
#include "tools/mkdisc/xa_encoder.h"

using namespace cd_test;
using Bytes = std::vector<uint8_t>;

namespace {

// Checks the sound that CD sectors become on the SPU. The XA tests build sectors with the disc
// tool's encoder, hand them to the decoder through offer() or stream them through the controller,
// and compare the ring's fill and the drained frames with the source signal. The CD-DA tests write
// a disc with two audio tracks, start Play through the ports and step the clock a sector at a
// time, watching interrupts, reports and the count of pushed frames. The SPU is global state, so
// spu_init() has to come before a measurement that counts frames from zero.
class CdAudioCdda : public FreshDrive {};
class CdAudioXa : public FreshDrive {};


// ---- XA ----

struct XaSector {
    // The whole sector as it lies on the disc, with sync and header, so the sound groups begin at
    // byte 24: 12 sync, 4 header and 8 subheader bytes.
    Bytes raw = Bytes(2352);
    // The decoder gets this copy beside the raw bytes. Tests may change it alone to offer a
    // subheader that the raw sector does not carry.
    CdromXaSubheader sub{};
};

// A sine of `period` samples per channel, continuing from sample `first`.
std::vector<int16_t> sine(size_t first, size_t samples, bool stereo, double period = 200.0)
{
    // Stereo is interleaved left, right, with the right channel at half the left. The phase
    // depends on the absolute sample number k, so sine(0, 2016) followed by sine(2016, 2016) has
    // no jump at the seam.
    std::vector<int16_t> pcm;
    for (size_t k = first; k < first + samples; ++k) {
        const auto v = static_cast<int16_t>(std::lround(12000.0 * std::sin(6.283185307 * double(k) / period)));
        pcm.push_back(v);
        if (stereo) {
            pcm.push_back(static_cast<int16_t>(v / 2));
        }
    }
    return pcm;
}

// Encodes one sector of sound. The histories are taken by reference and move on with the encoding,
// so the sectors of one stream must be built in playing order with the same l and r. pcm must hold
// a full sector's worth, xa_samples_per_sector() per channel.
XaSector xa_sector(const std::vector<int16_t>& pcm, uint8_t coding, mkdisc::XaChannelHistory& l,
                   mkdisc::XaChannelHistory& r, uint8_t file = 1, uint8_t channel = 0)
{
    XaSector s;
    uint8_t groups[mkdisc::kXaSoundBytes];
    mkdisc::xa_encode_groups(pcm.data(), (coding & mkdisc::kXaStereo) != 0, l, r, groups);
    mkdisc::cd_encode_xa_audio(100, file, channel, coding, groups, s.raw.data());
    // The submode is read back from the encoded sector, byte 18 being the third subheader byte
    // after 16 bytes of sync and header. That keeps the copy in step with what the encoder wrote.
    s.sub = CdromXaSubheader{2, file, channel, s.raw[18], coding};
    return s;
}

// Sector number `index` of a long sine, encoded with histories of its own. The waveform fits its
// neighbours but the ADPCM prediction does not, so use xa_sector() with shared histories where two
// sectors must decode as one stream.
XaSector sine_sector(size_t index, uint8_t coding)
{
    const bool stereo = (coding & mkdisc::kXaStereo) != 0;
    const size_t n = mkdisc::xa_samples_per_sector(stereo);
    mkdisc::XaChannelHistory l, r;
    return xa_sector(sine(index * n, n, stereo), coding, l, r);
}

// Decoder state before any stream. No sector offered here has 0xFF as its file, channel or coding,
// so the first one accepted cannot be taken for the continuation of an earlier stream.
CdromAudioState fresh_stream()
{
    CdromAudioState a{};
    a.xa_stream_file = a.xa_stream_channel = a.xa_stream_coding = 0xFF;
    return a;
}

// Mode bit 0x40 turns XA playback on. The volumes are ordered L->L, L->R, R->L, R->R and 0x80 is
// unity, so entries 0 and 3 pass both channels through unchanged and the zeroed 1 and 2 mix
// nothing across.
CdromAudioControls xa_controls()
{
    CdromAudioControls c{};
    c.mode_reg = 0x40;
    c.cd_decode_vol[0] = c.cd_decode_vol[3] = 0x80;
    return c;
}

// Returns 1 when the decoder takes the sector and 0 when it refuses it. The sector number 100 is
// the one xa_sector() encodes into the header.
int offer(CdromAudioState& a, const CdromAudioControls& c, const XaSector& s)
{
    return cdrom_audio_decoder()->xa_offer(&a, &c, s.raw.data(), 100, &s.sub);
}

// Stereo frames now waiting in the SPU's CD ring, after conversion to 44.1 kHz.
uint32_t ring_fill()
{
    SpuDebugInfo d{};
    spu_debug_info(&d);
    return d.cd_fill;
}

// The ring's frames, exactly: the SPU renders them one at a time and its capture buffers keep
// the raw CD samples.
std::vector<StereoFrame> drain(uint32_t n)
{
    // Bit 15 of the SPU control register switches the SPU on.
    spu_write(0x1F801DAA, 0x8000);
    std::vector<StereoFrame> out;
    const uint8_t* ram = spu_get_ram_ptr();
    for (uint32_t k = 0; k < n; ++k) {
        SpuGlobalState g{};
        // The capture position has to be read before rendering: it is the byte offset where the
        // coming frame will be stored, and rendering moves it on. Rendering several frames first
        // would lose those positions, and a long run would wrap round the 0x400-byte buffer and
        // overwrite earlier samples.
        spu_get_global_state(&g);
        StereoFrame f{};
        spu_render(&f, 1);
        const uint32_t p = g.capture_pos;
        // Samples are little-endian in SPU RAM, with the left CD capture buffer at 0 and the right
        // one 0x400 bytes further.
        out.push_back(StereoFrame{static_cast<int16_t>(ram[p] | ram[p + 1] << 8),
                                  static_cast<int16_t>(ram[0x400 + p] | ram[0x400 + p + 1] << 8)});
    }
    return out;
}

// The counts follow from the samples in a sector: 2016 per channel in stereo, 4032 in mono. At
// 37.8 kHz stereo, 2016 x 44100 / 37800 = 2352 frames; halving the rate or going to mono doubles
// that, and both together give 9408.
TEST_F(CdAudioXa, SectorsYieldTheirFrameCountsAt44100Hz)
{
    struct Case {
        uint8_t coding;
        uint32_t frames;
    };
    const Case cases[] = {
        {mkdisc::kXaStereo, 2352},                         // 37.8 kHz stereo
        {0x00, 4704},                                      // 37.8 kHz mono
        {mkdisc::kXaStereo | mkdisc::kXaHalfRate, 4704},  // 18.9 kHz stereo
        {mkdisc::kXaHalfRate, 9408},                       // 18.9 kHz mono
    };
    for (const Case& c : cases) {
        // Emptying the ring between cases makes the fill below the yield of this one sector.
        spu_init();
        CdromAudioState a = fresh_stream();
        EXPECT_EQ(offer(a, xa_controls(), sine_sector(0, c.coding)), 1);
        EXPECT_EQ(ring_fill(), c.frames) << int(c.coding);
        EXPECT_EQ(a.xa_stream_active, 1u);
        EXPECT_EQ(a.xa_stream_coding, c.coding);
    }
}

// Each case spoils a single condition of an otherwise playable sector, so a failure points at the
// check that let it through.
TEST_F(CdAudioXa, SectorsThatXaPlaybackDoesNotTakeLeaveEverythingAsItWas)
{
    struct Case {
        const char* what;
        uint8_t mode;
        uint8_t muted;
        uint8_t submode;
        uint8_t coding;
        uint8_t filter_channel;
    };
    const uint8_t audio = mkdisc::kSubmodeXaAudio;
    const Case cases[] = {
        {"XA-ADPCM off in the mode", 0x00, 0, audio, 1, 0},
        {"muted", 0x40, 1, audio, 1, 0},
        {"not real time", 0x40, 0, audio & ~0x40, 1, 0},
        {"not audio", 0x40, 0, audio & ~0x04, 1, 0},
        {"filtered out", 0x48, 0, audio, 1, 3},
        {"8-bit samples", 0x40, 0, audio, 0x11, 0},
        {"unknown rate", 0x40, 0, audio, 0x09, 0},
    };
    for (const Case& c : cases) {
        spu_init();
        XaSector s = sine_sector(0, 1);
        // The raw bytes keep the playable submode and coding 1; the refusal has to come from the
        // subheader passed beside them.
        s.sub.submode = c.submode;
        s.sub.coding = c.coding;
        CdromAudioState a = fresh_stream();
        // A marker in the ADPCM history. Decoding even part of a refused sector would overwrite
        // it, and the next accepted sector would then start from the wrong prediction.
        a.xa_hist_l[0] = 77;
        CdromAudioControls ctl = xa_controls();
        ctl.mode_reg = c.mode;
        ctl.cd_muted = c.muted;
        // The file matches the sector's in all cases, so with the filter on (mode bit 0x08) the
        // channel alone decides: filter channel 3 against the sector's channel 0.
        ctl.filter_file = 1;
        ctl.filter_channel = c.filter_channel;
        EXPECT_EQ(offer(a, ctl, s), 0) << c.what;
        EXPECT_EQ(ring_fill(), 0u) << c.what;
        EXPECT_EQ(a.xa_hist_l[0], 77) << c.what;
        EXPECT_EQ(a.xa_stream_active, 0u) << c.what;
    }
    // The filter passes the sector it names.
    spu_init();
    // The counterpart to the "filtered out" case, with the same mode 0x48 but the sector's own
    // channel. It shows that the refusal above came from the channel and not from the filter bit
    // itself.
    CdromAudioState a = fresh_stream();
    CdromAudioControls ctl = xa_controls();
    ctl.mode_reg = 0x48;
    ctl.filter_file = 1;
    ctl.filter_channel = 0;
    EXPECT_EQ(offer(a, ctl, sine_sector(0, 1)), 1);
}

// Replaces the encoded sound with hand-made groups whose decoded value can be worked out directly.
// Range 11 is included as the neighbour that still shifts.
TEST_F(CdAudioXa, Ranges12To15AllUseShift0)
{
    // Stereo, 37.8 kHz: the first output frame is the first decoded frame, with no filter.
    for (const uint8_t range : {11, 12, 13, 14, 15}) {
        spu_init();
        XaSector s = sine_sector(0, mkdisc::kXaStereo);
        // A sector has 18 sound groups of 128 bytes, each with 16 parameter bytes followed by 112
        // bytes of samples.
        for (int g = 0; g < 18; ++g) {
            uint8_t* group = s.raw.data() + 24 + 128 * g;
            std::memset(group, 0, 128);
            for (int u = 0; u < 8; ++u) {
                group[4 + u] = range;  // filter 0
            }
            for (int k = 16; k < 128; ++k) {
                group[k] = 0x37;  // left nibbles 7, right nibbles 3
            }
        }
        CdromAudioState a = fresh_stream();
        ASSERT_EQ(offer(a, xa_controls(), s), 1);
        const StereoFrame f = drain(1)[0];
        // Range 11 gives a shift of 1, so the nibbles 7 and 3 come out as 14 and 6. From 12
        // upwards the shift stays 0 and they come out as 7 and 3.
        const int shift = range <= 12 ? 12 - range : 0;
        EXPECT_EQ(f.left, 7 << shift) << int(range);
        EXPECT_EQ(f.right, 3 << shift) << int(range);
    }
}

// Largest difference between the decoded left channel and the sine it was made from.
int32_t worst_error(const std::vector<StereoFrame>& frames, size_t first_sample, size_t count)
{
    // 37.8 kHz stereo: output frame k lies at source position k x 37800 / 44100.
    int32_t worst = 0;
    // Seven output frames span six source samples, so frame 7 is compared with source sample
    // first_sample + 6. Amplitude and period must equal those sine() uses by default, and frames
    // must hold at least `count` entries.
    for (size_t k = 0; k < count; ++k) {
        const double pos = double(first_sample) + double(k) * 37800.0 / 44100.0;
        const double want = 12000.0 * std::sin(6.283185307 * pos / 200.0);
        worst = std::max(worst, static_cast<int32_t>(std::fabs(frames[k].left - want)));
    }
    return worst;
}

TEST_F(CdAudioXa, OneStreamDecodesAsOneSignalAndAnotherCodingRestartsIt)
{
    const uint8_t stereo = mkdisc::kXaStereo;
    // The encoder carries its history from the first sector into the second, as a disc's does.
    mkdisc::XaChannelHistory l, r;
    const XaSector first = xa_sector(sine(0, 2016, true), stereo, l, r);
    // Must be encoded after `first`, because l and r now hold that sector's last decoded samples.
    const XaSector second = xa_sector(sine(2016, 2016, true), stereo, l, r);

    spu_init();
    CdromAudioState a = fresh_stream();
    ASSERT_EQ(offer(a, xa_controls(), first), 1);
    ASSERT_EQ(offer(a, xa_controls(), second), 1);
    const std::vector<StereoFrame> both = drain(2 * 2352);
    const std::vector<StereoFrame> continued(both.begin() + 2352, both.end());
    // 64 frames cover about 55 source samples at the very start of the second sector, which is
    // where a lost history would show.
    EXPECT_LT(worst_error(continued, 2016, 64), 600) << "the second sector follows on from the first";

    // The same second sector after a mono sector: another coding byte, so it starts from zero.
    spu_init();
    CdromAudioState b = fresh_stream();
    ASSERT_EQ(offer(b, xa_controls(), first), 1);
    ASSERT_EQ(offer(b, xa_controls(), sine_sector(0, 0x00)), 1);
    EXPECT_EQ(b.xa_stream_coding, 0x00);
    // Empties the ring of both earlier sectors, so that the next drain returns the third sector by
    // itself.
    drain(2352 + 4704);
    ASSERT_EQ(offer(b, xa_controls(), second), 1);
    EXPECT_EQ(b.xa_stream_coding, stereo);
    const std::vector<StereoFrame> restarted = drain(2352);

    spu_init();
    CdromAudioState c = fresh_stream();
    // The reference: the same sector given to a decoder that has seen nothing. A restarted stream
    // has to match it sample for sample.
    ASSERT_EQ(offer(c, xa_controls(), second), 1);
    const std::vector<StereoFrame> alone = drain(2352);

    bool differs = false;
    for (size_t k = 0; k < 2352; ++k) {
        ASSERT_EQ(restarted[k].left, alone[k].left) << k;
        ASSERT_EQ(restarted[k].right, alone[k].right) << k;
        differs |= continued[k].left != alone[k].left;
    }
    // Without this the equality above would prove little, since a sector that decodes alike with
    // and without history could not tell a restart from a continuation.
    EXPECT_TRUE(differs) << "a restarted history changes the decoded signal";
}

// ---- The XA encoder against the decoder ----

// Waveforms for both channels at sample k (the right one shifted and halved).
struct Waveform {
    const char* name;
    double (*at)(size_t k);
    double min_snr_db;  // signal to encoding error, over the whole run
};

// The waveforms are pure functions of k, so a sample can be computed again when the output is
// checked and the signal runs on across sector seams.
double rt_sine_low(size_t k) { return 12000.0 * std::sin(6.283185307 * double(k) / 86.0); }
double rt_sine_high(size_t k) { return 9000.0 * std::sin(6.283185307 * double(k) / 7.3); }
double rt_chord(size_t k)
{
    return 5000.0 * std::sin(6.283185307 * double(k) / 15.0) + 5000.0 * std::sin(6.283185307 * double(k) / 12.0);
}
double rt_full_scale(size_t k) { return 32767.0 * std::sin(6.283185307 * double(k) / 40.0); }
double rt_square(size_t k) { return (k / 50) % 2 ? 8000.0 : -8000.0; }
// Hashes k instead of keeping a generator, which gives the same value for the same k in whatever
// order samples are asked for. The remainder 0..8000 is moved to -4000..4000.
double rt_noise(size_t k)
{
    uint32_t x = static_cast<uint32_t>(k) * 2654435761u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return double(int32_t(x % 8001) - 4000);
}
double rt_silence(size_t) { return 0.0; }

// Serves both as the encoder's input and as the reference for the decoded output, so rounding to
// 16 bits does not count as encoding error. The right channel runs 37 samples ahead, which makes
// swapped channels show up as noise.
int16_t rt_sample(const Waveform& w, size_t k, int channel)
{
    const double v = channel == 0 ? w.at(k) : w.at(k + 37) / 2;
    return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

TEST_F(CdAudioXa, EncodedWaveformsDecodeCloseToTheirSource)
{
    const Waveform waves[] = {
        {"sine_low", rt_sine_low, 50},     {"sine_high", rt_sine_high, 28}, {"chord", rt_chord, 33},
        {"full_scale", rt_full_scale, 45}, {"square", rt_square, 29},      {"noise", rt_noise, 19},
        {"silence", rt_silence, 0},
    };
    const uint8_t codings[] = {mkdisc::kXaStereo, 0x00, mkdisc::kXaStereo | mkdisc::kXaHalfRate, mkdisc::kXaHalfRate};
    constexpr int kSectors = 3;
    for (const Waveform& w : waves) {
        for (const uint8_t coding : codings) {
            const bool stereo = (coding & mkdisc::kXaStereo) != 0;
            const int32_t rate = (coding & mkdisc::kXaHalfRate) ? 18900 : 37800;
            const size_t n = mkdisc::xa_samples_per_sector(stereo);
            spu_init();
            CdromAudioState a = fresh_stream();
            // Encoder histories and decoder state are both kept over the three sectors, so the
            // second and third are decoded as a continuation.
            mkdisc::XaChannelHistory l, r;
            double signal = 0, noise = 0;
            for (int sector = 0; sector < kSectors; ++sector) {
                std::vector<int16_t> pcm;
                // k counts from the start of the run, not of the sector: in stereo, sector 1
                // covers samples 2016 to 4031.
                for (size_t k = sector * n; k < (sector + 1) * n; ++k) {
                    pcm.push_back(rt_sample(w, k, 0));
                    if (stereo) {
                        pcm.push_back(rt_sample(w, k, 1));
                    }
                }
                const XaSector x = xa_sector(pcm, coding, l, r);
                ASSERT_EQ(offer(a, xa_controls(), x), 1);
                const uint32_t frames = ring_fill();
                // Draining after each sector keeps ring_fill() equal to this sector's frames on
                // the next pass.
                const std::vector<StereoFrame> out = drain(frames);
                // The decoder's output is the source linearly interpolated to 44.1 kHz, sector by
                // sector: the same interpolation of the source is what it should come close to.
                size_t j = 0;
                // The position between source samples j and j + 1, in 44100ths. At rate 37800,
                // frame 1 lies at j = 0, v = 37800; frame 2 reaches 75600 and becomes j = 1, v =
                // 31500. A single subtraction is enough because the rate is below 44100.
                int32_t v = 0;
                for (uint32_t f = 0; f < frames && j < n; ++f) {
                    // The sector's last sample has no successor to interpolate towards, so it is
                    // held.
                    const size_t next = std::min(j + 1, n - 1);
                    for (int channel = 0; channel < 2; ++channel) {
                        // Mono sound comes out on both sides, so both are compared with channel 0.
                        const int c = stereo ? channel : 0;
                        const double a0 = rt_sample(w, sector * n + j, c), a1 = rt_sample(w, sector * n + next, c);
                        const double want = a0 + (a1 - a0) * v / 44100.0;
                        const double got = channel == 0 ? out[f].left : out[f].right;
                        signal += want * want;
                        noise += (got - want) * (got - want);
                    }
                    v += rate;
                    if (v >= 44100) {
                        ++j;
                        v -= 44100;
                    }
                }
            }
            // A limit of 0 marks silence, which has no signal to form a ratio with. It has to
            // decode without error instead.
            if (w.min_snr_db == 0) {
                EXPECT_EQ(noise, 0.0) << w.name << " coding " << int(coding);
                continue;
            }
            // The floor of 1.0 avoids dividing by zero should a waveform decode exactly.
            const double snr = 10.0 * std::log10(signal / std::max(noise, 1.0));
            EXPECT_GE(snr, w.min_snr_db) << w.name << " coding " << int(coding);
        }
    }
}

// A Form 2 file made by the disc tool, on the controller: the reader finds it, a 2340-byte read
// delivers its sectors with their subheaders, and with XA on and the filter on its channel its
// audio goes to the SPU while the other channels' sectors are dropped and no sector reaches the
// ring.
TEST_F(CdAudioXa, AForm2FileOfTheDiscToolIsFoundReadAndPlayed)
{
    std::vector<int16_t> pcm;
    for (size_t k = 0; k < 3 * 2016; ++k) {
        const auto v = static_cast<int16_t>(std::lround(rt_chord(k)));
        pcm.insert(pcm.end(), {v, v});
    }
    mkdisc::XaFileSpec xs;
    // With an interleave of 4, the three sectors of sound take up twelve sectors of the file.
    // Channel 1 gets sectors 0, 4 and 8, and the channels 2, 3 and 4 lie between them.
    xs.file = 2;
    xs.channel = 1;
    xs.interleave = 4;
    const Bytes xa = mkdisc::xa_encode_file(pcm, xs);
    ASSERT_EQ(xa.size(), 12 * mkdisc::kForm2FileSector);
    TempDir dir;
    mkdisc::DiscSpec spec;
    spec.volume.files = {{"DATA/A.DAT", Bytes(3000, 'a')}, {"DATA/MUSIC.XA", xa, true}, {"DATA/Z.DAT", Bytes(10, 'z')}};
    const std::string cue = (dir / "xa.cue").string();
    std::string error;
    ASSERT_TRUE(mkdisc::write_disc(spec, cue, error)) << error;

    PS1::ISOReader reader;
    ASSERT_TRUE(reader.Open(cue));
    PS1::ISOFileEntry e;
    ASSERT_TRUE(reader.FindFile("DATA/MUSIC.XA", e));
    EXPECT_EQ(e.size, 12u * 2048u) << "a Form 2 file's size counts 2048 bytes a sector";
    Bytes z(64);
    // Z.DAT follows the Form 2 file on the disc, so reading it shows that the longer sectors have
    // not upset the layout. The buffer has 64 bytes, but the read stops at the file's 10.
    ASSERT_EQ(reader.ReadFile("DATA/Z.DAT", z.data(), z.size()), 10u);
    const int32_t first = static_cast<int32_t>(e.lba);

    spu_init();
    cdrom_init(cue.c_str());
    command(0x0E, {0x20});  // 2340-byte sectors, XA off: the sectors come as data
    ack();
    read_n(first);
    for (int k = 0; k < 12; ++k) {
        ASSERT_TRUE(wait_flag(1, 3 * N1)) << k;
        select(0);
        // Bit 0x80 of port 3 at index 0 asks for the sector's data; the 2340 bytes are then read
        // through port 2, and writing 0 afterwards drops the request before the next sector.
        out(3, 0x80);
        Bytes slot;
        for (int i = 0; i < 2340; ++i) {
            slot.push_back(in(2));
        }
        out(3, 0x00);
        ack();
        // A 2340-byte read starts at the header, so slot[0..2] is the position, slot[3] the mode,
        // slot[4..11] the doubled subheader and the sound follows from slot[12]. The tool's file
        // data has no header, hence the offsets 0 and 8 on its side.
        const uint8_t* want = xa.data() + k * mkdisc::kForm2FileSector;
        EXPECT_EQ(slot[3], 2) << k;
        EXPECT_TRUE(std::equal(slot.begin() + 4, slot.begin() + 12, want)) << "subheader of sector " << k;
        EXPECT_EQ(slot[5], static_cast<uint8_t>(1 + k % 4)) << "channel of sector " << k;
        EXPECT_EQ(slot[6] & 0x80, k == 11 ? 0x80 : 0) << "end of file on the last sector only";
        EXPECT_TRUE(std::equal(slot.begin() + 12, slot.begin() + 12 + 2304, want + 8)) << k;
    }
    command(0x09);
    ack();

    spu_init();
    cdrom_init(cue.c_str());
    // Setfilter to file 2, channel 1, the values given to the encoder. It has no effect until the
    // mode's filter bit is set below.
    command(0x0D, {2, 1});
    ack();
    command(0x0E, {0x48});  // XA on, filter on
    ack();
    read_n(first);
    run(12 * N1);  // the first eleven sectors of the file
    EXPECT_EQ(flag(), 0) << "no sector of the stream reached the ring";
    EXPECT_EQ(ring_fill(), 3u * 2352u) << "the three sectors of channel 1, at 44.1 kHz";
}

// Each output is the sum of both inputs times their volumes over 0x80. Half volume gives 28672 x
// 0x40 / 0x80 = 14336; with four unity entries the sum is 40960, beyond 16 bits, so both sides
// clamp to 32767.
TEST_F(CdAudioXa, TheVolumeMatrixMixesTheChannels)
{
    struct Case {
        uint8_t vol[4];  // L->L, L->R, R->L, R->R
        int16_t left, right;
    };
    // The first frame of a stereo sector with left 7 << 12 = 28672 and right 3 << 12 = 12288.
    const Case cases[] = {
        {{0x80, 0x00, 0x00, 0x80}, 28672, 12288},
        {{0x00, 0x80, 0x80, 0x00}, 12288, 28672},          // swapped
        {{0x40, 0x00, 0x00, 0x40}, 14336, 6144},           // half
        {{0x80, 0x80, 0x80, 0x80}, 32767, 32767},          // both into both: clamped
        {{0x00, 0x00, 0x00, 0x00}, 0, 0},
    };
    for (const Case& c : cases) {
        spu_init();
        XaSector s = sine_sector(0, mkdisc::kXaStereo);
        for (int g = 0; g < 18; ++g) {
            uint8_t* group = s.raw.data() + 24 + 128 * g;
            // Zeroed parameter bytes mean range 0 and filter 0: the nibbles are shifted up by 12
            // and no history enters the result.
            std::memset(group, 0, 128);
            for (int k = 16; k < 128; ++k) {
                group[k] = 0x37;
            }
        }
        CdromAudioState a = fresh_stream();
        CdromAudioControls ctl = xa_controls();
        std::memcpy(ctl.cd_decode_vol, c.vol, 4);
        ASSERT_EQ(offer(a, ctl, s), 1);
        const StereoFrame f = drain(1)[0];
        EXPECT_EQ(f.left, c.left) << int(c.vol[0]) << "," << int(c.vol[1]);
        EXPECT_EQ(f.right, c.right) << int(c.vol[0]) << "," << int(c.vol[1]);
    }
}

// ---- CD-DA ----

constexpr int kTrack2Sectors = 160;
constexpr int kTrack3Sectors = 100;

// Track 2: every frame of sector k has left 1000 + k and right -1000; track 3 a quiet constant.
Bytes track_pcm(int sectors, int base)
{
    // A sector is 588 frames of 4 bytes, 2352 in all. The left level names the sector: 1000 to
    // 1159 over track 2, and 50 to 149 over track 3 by the same rule. Reports can be matched to
    // their sector through the peak they carry.
    Bytes pcm;
    for (int k = 0; k < sectors; ++k) {
        for (int f = 0; f < 588; ++f) {
            const auto l = static_cast<uint16_t>(base + k);
            const auto r = static_cast<uint16_t>(-1000);
            pcm.insert(pcm.end(), {static_cast<uint8_t>(l), static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(r),
                                   static_cast<uint8_t>(r >> 8)});
        }
    }
    return pcm;
}

// The image files are written into dir, so the AudioDisc has to stay in scope while the drive
// plays from them.
struct AudioDisc {
    TempDir dir;
    std::string cue;
    int32_t track2_start = 0;
};

// Fills its argument instead of returning a disc because ASSERT_ macros need a function that
// returns void. A failure leaves this function but not the test that called it.
void make_audio_disc(AudioDisc& d)
{
    mkdisc::DiscSpec spec;
    spec.volume.files.push_back({"README.TXT", Bytes(100, 'x')});
    spec.audio_tracks.push_back(track_pcm(kTrack2Sectors, 1000));
    spec.audio_tracks.push_back(track_pcm(kTrack3Sectors, 50));
    d.cue = (d.dir / "audio.cue").string();
    std::string error;
    ASSERT_TRUE(mkdisc::write_disc(spec, d.cue, error)) << error;
}

// Two decimal digits to one byte, for v from 0 to 99: 42 becomes 4 x 16 + 2 = 0x42.
uint8_t bcd(int v) { return static_cast<uint8_t>((v / 10) * 16 + v % 10); }

// Leaves the drive playing from the start of the track with the INT3 of Play acknowledged, so a
// flag seen later comes from playback. In the mode byte, 0x04 asks for position reports and 0x02
// for auto-pause.
void start_play(const AudioDisc& d, uint8_t mode, int track)
{
    spu_init();
    cdrom_init(d.cue.c_str());
    command(0x0E, {mode});
    ack();
    command(0x03, {bcd(track)});
    ASSERT_EQ(flag(), 3);
    ack();
}

TEST_F(CdAudioCdda, ReportsComeOnEveryTenthSectorAlternatingAbsoluteAndRelative)
{
    AudioDisc d;
    make_audio_disc(d);
    start_play(d, 0x04, 2);
    SpuDebugInfo info{};
    spu_debug_info(&info);
    ASSERT_EQ(info.cd_fill, 0u);

    // The track's first sector, from the first report's relative or absolute position.
    std::vector<Bytes> reports;
    // One pass is one sector. Reports must be acknowledged on the spot, or the next one would find
    // its interrupt still up.
    for (int k = 0; k < 120; ++k) {
        run(N1);
        if (flag() == 1) {
            reports.push_back(response());
            ack();
        } else {
            ASSERT_EQ(flag(), 0) << k;
        }
    }
    spu_debug_info(&info);
    EXPECT_EQ(info.cd_pushed, 120u * 588);

    ASSERT_FALSE(reports.empty());
    std::vector<Bytes> expected;
    int32_t first_lba = -1;
    // The absolute reports name the sector; derive the track start from the first one.
    for (const Bytes& r : reports) {
        ASSERT_EQ(r.size(), 8u);
        // Bit 0x80 in the seconds byte marks a relative position, which says nothing about where
        // the track lies on the disc.
        if ((r[4] & 0x80) == 0) {
            const int abs = ((r[3] >> 4) * 10 + (r[3] & 15)) * 4500 + ((r[4] >> 4) * 10 + (r[4] & 15)) * 75 +
                            (r[5] >> 4) * 10 + (r[5] & 15);
            const int peak = r[6] | r[7] << 8;
            // Absolute time runs 150 sectors ahead of the LBA. A report of 00:10:20 with peak 1005
            // would mean 770 - 150 - 5, a track start at LBA 615.
            first_lba = abs - 150 - (peak - 1000);  // sector k of the track peaks at 1000 + k
            break;
        }
    }
    ASSERT_GE(first_lba, 0);
    for (int k = 0; k < 120; ++k) {
        const int32_t lba = first_lba + k;
        // The sector within the second of absolute time decides, also for relative reports: 0, 20,
        // 40 and 60 report the absolute position, 10, 30, 50 and 70 the relative one.
        const int sis = (lba + 150) % 75;
        if (sis % 10 != 0) {
            continue;
        }
        // Status, track 2, index 1. The status is copied from the first report, so the comparison
        // only shows that it stays the same; its playing bit is checked at the end.
        Bytes r = {reports[0][0], 0x02, 0x01};
        int t;
        uint8_t sec_flag = 0;
        if ((sis / 10) % 2 == 0) {
            t = lba + 150;
        } else {
            t = k;
            sec_flag = 0x80;
        }
        r.push_back(bcd(t / 4500));
        // For a relative report at k = 93 this gives 1 second and 18 frames: 0x81 here and 0x18 in
        // the next byte. The peak 1093 = 0x0445 then follows as 0x45, 0x04.
        r.push_back(static_cast<uint8_t>(bcd((t % 4500) / 75) | sec_flag));
        r.push_back(bcd(t % 75));
        r.push_back(static_cast<uint8_t>((1000 + k) & 0xFF));
        r.push_back(static_cast<uint8_t>((1000 + k) >> 8));
        expected.push_back(r);
    }
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(reports[0][0] & 0x80, 0x80) << "the status shows playing";
}

TEST_F(CdAudioCdda, TrackEndsGiveInt4AtTheLeadOutOrWithAutoPauseAtEveryTrack)
{
    struct Case {
        uint8_t mode;
        int track;
        int sectors;  // played before INT4
    };
    const Case cases[] = {
        {0x00, 3, kTrack3Sectors},                         // the last track ends at the lead-out
        {0x02, 3, kTrack3Sectors},
        {0x02, 2, kTrack2Sectors},                         // auto-pause: at the end of track 2
        {0x00, 2, kTrack2Sectors + 150 + kTrack3Sectors},  // on through track 3's pregap
    };
    AudioDisc d;
    make_audio_disc(d);
    for (const Case& c : cases) {
        start_play(d, c.mode, c.track);
        int played = 0;
        // The limit ends the loop if INT4 fails to come; the longest case needs 160 + 150 + 100 =
        // 410 sectors.
        while (flag() == 0 && played < 1000) {
            run(N1);
            ++played;
        }
        EXPECT_EQ(flag(), 4) << int(c.mode) << " track " << c.track;
        EXPECT_EQ(played, c.sectors) << int(c.mode) << " track " << c.track;
        const Bytes r = response();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0] & 0x80, 0) << "no longer playing";
        ack();
        run(10 * N1);
        EXPECT_EQ(flag(), 0) << "nothing more after the end";
        SpuDebugInfo info{};
        spu_debug_info(&info);
        // The total pushed since spu_init(). It shows that nothing was added during the ten extra
        // sectors, and that the pregap between the tracks counts as played sound.
        EXPECT_EQ(info.cd_pushed, uint64_t(c.sectors) * 588);
    }
}

TEST_F(CdAudioCdda, AnEndWhileAnotherInterruptIsUpWaitsForItsAcknowledge)
{
    AudioDisc d;
    make_audio_disc(d);
    start_play(d, 0x00, 3);
    // Stops one sector short of the end, so that Getstat's interrupt is already up when the track
    // runs out.
    for (int k = 0; k < kTrack3Sectors - 1; ++k) {
        run(N1);
    }
    command(0x01);  // Getstat: INT3 up when the track ends
    ASSERT_EQ(flag(), 3);
    run(3 * N1);
    EXPECT_EQ(flag(), 3);
    response();
    ack();
    // A small part of a sector's 451584 cycles, so the INT4 seen here is the end that was held
    // back and not a later event.
    run(1000);
    EXPECT_EQ(flag(), 4);
}

}  // namespace
