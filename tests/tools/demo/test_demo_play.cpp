// The demo played: its sound through the program's audio output into SDL's disk device (the real
// path, paced to the device as a window would be), its pad moving the cube and Start ending the
// scene, from scripted input on the pad port. The SPU's output, rendered in step with guest time,
// is what the pump hands the device; its spectrum must show the four notes of the tune, and during
// the CD audio part the tone of the disc's CD-DA track and then the chord of its XA stream; its
// level over time must match the golden digest, and the device's file must hold that same sound.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cdrom/crc32.h"
#include "frontend/psx_sdl_audio.h"
#include "gpu/gpu.h"
#include "platform/sdl_leak_suppressions.h"
#include "sio/sio.h"
#include "spu/spu.h"
#include "tests/config/config_test_util.h"
#include "tests/support/temp_files.h"
#include "tests/tools/demo/changed_demo_disc.h"
#include "tests/tools/demo/demo_machine.h"

namespace {

using config_test::TempDir;
namespace fs = std::filesystem;

constexpr double kRate = 44100.0;
constexpr uint16_t kStart = 0x0008, kUp = 0x0010, kRight = 0x0020, kDown = 0x0040, kLeft = 0x0080, kCross = 0x4000;
// The four notes of the tune (A4, C#5, E5, A5) as the demo pitches its 787.5 Hz sample, and
// frequencies between them where nothing is played.
constexpr double kTones[] = {787.5 * 2289 / 4096, 787.5 * 2883 / 4096, 787.5 * 3429 / 4096, 787.5 * 4577 / 4096};
constexpr double kBetween[] = {497.0, 606.0, 760.0, 1000.0};
// The CD audio part (tools/demo/demo.h): the CD-DA track's 2205 Hz tone in shown frames 5 to 9,
// the XA stream's chord of 2520 Hz and 3150 Hz in shown frames 14 to 21 (after each start, the
// drive's seek and the first sectors).
constexpr double kCddaTone = 2205.0;
constexpr double kXaTones[] = {2520.0, 3150.0};
constexpr double kCdBetween[] = {1900.0, 2362.0, 2835.0, 3600.0};
constexpr int kCddaFrames[] = {5, 9};
constexpr int kXaFrames[] = {14, 21};
// The level digest: RMS of the left channel over windows of 50 ms from the first sound on. A
// window of the capture or of a run may differ from the golden by 3% of the golden or 24.
constexpr size_t kWindow = 2205;
constexpr double kLevelTolerance = 0.03;
constexpr double kLevelFloor = 24.0;

struct Press {
    int from, to;  // shown frames, from inclusive, to exclusive
    uint16_t buttons;
};

struct Play {
    std::vector<Press> presses;
    std::vector<StereoFrame> rendered;  // what the pump rendered, in order
    std::vector<size_t> rendered_at;    // rendered.size() when each shown frame began
    int shown = 0;
    bool pace = false;  // keep the device's queue short, as a window's frame pacing would
};
Play* g_play = nullptr;

void play_tap_render(StereoFrame* out, int frames)
{
    spu_render(out, frames);
    g_play->rendered.insert(g_play->rendered.end(), out, out + frames);
}

void on_play_vblank()
{
    Play& p = *g_play;
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    if (info.disabled == 0) {
        ++p.shown;
        p.rendered_at.push_back(p.rendered.size());
    }
    uint16_t pressed = 0;
    for (const Press& press : p.presses) {
        if (p.shown >= press.from && p.shown < press.to) {
            pressed |= press.buttons;
        }
    }
    sio_set_pad_state_slot(0, uint16_t(~pressed));
    while (p.pace && sdl_audio_device != 0 && psx_sdl_audio_queued_size(sdl_audio_device) > 4 * 4410) {  // 100 ms
        SDL_Delay(2);
    }
}

void prepare_silent(CPUState*)
{
    gpu_set_vblank_callback(on_play_vblank);
    sdl_audio_set_render(play_tap_render);
    audio_output_bring_up(true);
}

void prepare_device(CPUState*)
{
    gpu_set_vblank_callback(on_play_vblank);
    sdl_audio_set_render(play_tap_render);
    audio_output_bring_up(false);
    ASSERT_NE(sdl_audio_device, 0u) << "SDL's disk audio device opened";
}

std::vector<StereoFrame> without_silence(const std::vector<StereoFrame>& frames)
{
    std::vector<StereoFrame> out;
    for (const StereoFrame& f : frames) {
        if (f.left != 0 || f.right != 0) {
            out.push_back(f);
        }
    }
    return out;
}

std::vector<double> levels(const std::vector<StereoFrame>& frames)
{
    std::vector<double> out;
    for (size_t at = 0; at + kWindow <= frames.size(); at += kWindow) {
        double sum = 0;
        for (size_t i = at; i < at + kWindow; ++i) {
            sum += double(frames[i].left) * frames[i].left;
        }
        out.push_back(std::sqrt(sum / kWindow));
    }
    return out;
}

// Goertzel: the power of the left channel at `freq`, per sample.
double power_at(const std::vector<StereoFrame>& frames, double freq)
{
    const double k = 2.0 * std::cos(2.0 * M_PI * freq / kRate);
    double s1 = 0, s2 = 0;
    for (const StereoFrame& f : frames) {
        const double s = f.left + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / double(frames.size());
}

std::string golden_levels_path() { return std::string(KESTRAVIN_SOURCE_DIR) + "/tests/tools/demo/golden/demo_audio.txt"; }

std::vector<double> read_golden_levels()
{
    std::vector<double> out;
    std::ifstream in(golden_levels_path());
    double v = 0;
    while (in >> v) {
        out.push_back(v);
    }
    return out;
}

// Each window within the tolerance of the golden one; a digest with no golden yet is written
// under the build folder for review.
::testing::AssertionResult matches_golden_levels(const std::vector<double>& got)
{
    const std::vector<double> want = read_golden_levels();
    if (want.empty()) {
        const fs::path out = fs::path(KESTRAVIN_BINARY_DIR) / "test-output" / "demo_audio.txt";
        fs::create_directories(out.parent_path());
        std::ofstream file(out);
        for (double v : got) {
            file << long(std::lround(v)) << "\n";
        }
        return ::testing::AssertionFailure() << "no golden level digest; written to " << out;
    }
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << got.size() << " windows, the golden has " << want.size();
    }
    for (size_t i = 0; i < want.size(); ++i) {
        if (std::fabs(got[i] - want[i]) > std::max(kLevelFloor, kLevelTolerance * want[i])) {
            return ::testing::AssertionFailure() << "window " << i << ": level " << got[i] << ", golden " << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// The sound of shown frames [from, to).
std::vector<StereoFrame> shown_frames(const Play& p, const int (&range)[2])
{
    const size_t from = p.rendered_at.at(size_t(range[0]));
    const size_t to = p.rendered_at.at(size_t(range[1]));
    return std::vector<StereoFrame>(p.rendered.begin() + long(from), p.rendered.begin() + long(to));
}

// The sound from the first non-silent frame on.
std::vector<StereoFrame> from_first_sound(const std::vector<StereoFrame>& frames)
{
    size_t first = 0;
    while (first < frames.size() && frames[first].left == 0 && frames[first].right == 0) {
        ++first;
    }
    return std::vector<StereoFrame>(frames.begin() + long(first), frames.end());
}

TEST(DemoAudio, HeadlessRunPlaysItsTuneWithReverbThroughTheAudioDevice)
{
    TempDir dir;
    const fs::path file = dir / "audio.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    setenv("KESTRAVIN_AUDIO_LEGACY", "1", 1);  // the queue path: what the device got is what was queued

    Play play;
    play.pace = true;
    g_play = &play;
    CPUState ctx;
    demo_boot(DEMO_DISC, &ctx, true, prepare_device);
    expect_demo_passed(ctx);
    for (int n = 0; n < 500 && psx_sdl_audio_queued_size(sdl_audio_device) > 0; ++n) {
        SDL_Delay(10);
    }
    SDL_Delay(100);  // the device's last buffer reaches the file
    audio_output_shutdown();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);

    const std::vector<StereoFrame> sound = from_first_sound(play.rendered);
    ASSERT_GT(sound.size(), size_t(kRate / 2)) << "the scene's music was rendered";
    // The four notes stand out of the spectrum; between them there is little.
    double floor = 0;
    for (double f : kBetween) {
        floor = std::max(floor, power_at(sound, f));
    }
    for (double f : kTones) {
        EXPECT_GT(power_at(sound, f), 8 * floor) << f << " Hz";
    }
    // The CD audio part: the CD-DA tone, then the XA chord, each only in its own frames.
    const DemoResults r = demo_results();
    EXPECT_EQ(r.cd_audio, 1u) << "the drive played the CD-DA track";
    EXPECT_EQ(r.xa_audio, 1u) << "the drive streamed the XA file";
    const std::vector<StereoFrame> cdda = shown_frames(play, kCddaFrames);
    const std::vector<StereoFrame> xa = shown_frames(play, kXaFrames);
    double cdda_floor = 0, xa_floor = 0;
    for (double f : kCdBetween) {
        cdda_floor = std::max(cdda_floor, power_at(cdda, f));
        xa_floor = std::max(xa_floor, power_at(xa, f));
    }
    EXPECT_GT(power_at(cdda, kCddaTone), 8 * cdda_floor) << "the CD-DA tone in its part";
    EXPECT_LT(power_at(xa, kCddaTone), 8 * xa_floor) << "no CD-DA tone in the XA part";
    for (double f : kXaTones) {
        EXPECT_GT(power_at(xa, f), 8 * xa_floor) << f << " Hz of the XA chord in its part";
        EXPECT_LT(power_at(cdda, f), 8 * cdda_floor) << f << " Hz: no XA chord in the CD-DA part";
    }
    // Reverb on: the sound goes on after the last note is keyed off.
    EXPECT_NE(play.rendered.back().left | play.rendered.back().right, 0) << "the reverb's tail";
    EXPECT_TRUE(matches_golden_levels(levels(sound)));

    // The device's file: the same sound; only silence the device played while it waited differs.
    const std::vector<uint8_t> bytes = test_support::read_bytes(file);
    std::vector<StereoFrame> captured(bytes.size() / sizeof(StereoFrame));
    std::memcpy(captured.data(), bytes.data(), captured.size() * sizeof(StereoFrame));
    const std::vector<StereoFrame> heard = without_silence(captured);
    const std::vector<StereoFrame> played = without_silence(play.rendered);
    ASSERT_GE(heard.size(), played.size() * 99 / 100) << "the device played what was rendered";
    size_t same = 0;
    for (size_t i = 0; i < heard.size() && i < played.size(); ++i) {
        same += heard[i].left == played[i].left && heard[i].right == played[i].right;
    }
    EXPECT_GE(same, played.size() * 99 / 100);
}

// The same run through the interpreter: the same sound within the digest's tolerance (its key-ons
// land a few cycles apart, as the BIOS's own event calls take their own time).
TEST(DemoAudio, InterpretedRunPlaysTheSameSound)
{
    TempDir dir;
    const fs::path disc = dir / "changed.cue";
    std::string error;
    ASSERT_GT(demo_test::write_changed_demo_disc(demo_test::built_demo_files(), disc, error), 10u) << error;
    Play play;
    g_play = &play;
    CPUState ctx;
    demo_boot(disc.string(), &ctx, false, prepare_silent);
    expect_demo_passed(ctx);
    EXPECT_TRUE(matches_golden_levels(levels(from_first_sound(play.rendered))));
}

struct PadCase {
    const char* name;
    std::vector<Press> presses;
    int32_t pad_x, pad_y;
    bool ended_early;
    uint32_t extra_effects;
};

class DemoPad : public ::testing::TestWithParam<PadCase> {};

TEST_P(DemoPad, ScriptedInputMovesTheCubeAndEndsTheScene)
{
    const PadCase& c = GetParam();
    Play play;
    play.presses = c.presses;
    g_play = &play;
    CPUState ctx;
    demo_boot(DEMO_DISC, &ctx, true, prepare_silent);
    expect_demo_passed(ctx, c.ended_early);
    const DemoResults r = demo_results();
    EXPECT_EQ(r.pad_x, c.pad_x);
    EXPECT_EQ(r.pad_y, c.pad_y);
    // Timed effects every 30 frames from frame 6, and one per press of Cross.
    EXPECT_EQ(r.effects, (r.frames + 23) / 30 + c.extra_effects);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, DemoPad,
    ::testing::Values(PadCase{"nothing", {}, 0, 0, false, 0},
                      PadCase{"right_and_up", {{5, 15, kRight}, {8, 11, kUp}}, 40, -12, false, 0},
                      PadCase{"left_to_the_edge", {{2, 47, kLeft}, {10, 20, kDown}}, -120, 40, false, 0},
                      PadCase{"cross_twice", {{3, 5, kCross}, {9, 10, kCross}}, 0, 0, false, 2},
                      PadCase{"start_ends_early", {{4, 8, kDown}, {20, 22, kStart}}, 0, 16, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
