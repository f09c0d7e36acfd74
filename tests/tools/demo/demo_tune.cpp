#include "tests/tools/demo/demo_tune.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace demo_tune {

namespace {

// The four notes as the demo pitches its 787.5 Hz sample, and frequencies between them.
constexpr double kTones[] = {787.5 * 2289 / 4096, 787.5 * 2883 / 4096, 787.5 * 3429 / 4096, 787.5 * 4577 / 4096};
constexpr double kBetween[] = {497.0, 606.0, 760.0, 1000.0};
// About 11 Hz per bin.
constexpr size_t kBlock = 4096;
// This many silent frames in a row is no pause of the tune (its reverb rings on): nothing played
// yet, or a device that ran dry and padded with silence.
constexpr size_t kBreak = 16;
constexpr size_t kFewestBlocks = 4;

// Where the blocks of the sound begin that sound all through, without a break.
std::vector<size_t> unbroken_blocks(const std::vector<StereoFrame>& frames)
{
    std::vector<size_t> starts;
    size_t at = 0;
    size_t silent = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        silent = frames[i].left == 0 && frames[i].right == 0 ? silent + 1 : 0;
        if (silent >= kBreak) {
            at = i + 1;
        } else if (i + 1 - at == kBlock) {
            starts.push_back(at);
            at = i + 1;
        }
    }
    return starts;
}

// Goertzel under a Hann window over each block: the power of the left channel at `freq`, per
// sample. A device that plays a little off its nominal rate (the audio ring corrects its rate by a
// fraction of a percent) still shows each note near its bin, while the window keeps a note's power
// out of frequencies several bins away.
double block_power_at(const std::vector<StereoFrame>& frames, const std::vector<size_t>& blocks, double freq)
{
    const double k = 2.0 * std::cos(2.0 * M_PI * freq / kRate);
    double total = 0;
    for (size_t at : blocks) {
        double s1 = 0, s2 = 0;
        for (size_t i = 0; i < kBlock; ++i) {
            const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(kBlock - 1));
            const double s = hann * frames[at + i].left + k * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        total += (s1 * s1 + s2 * s2 - k * s1 * s2) / double(kBlock);
    }
    return total / double(blocks.size());
}

}  // namespace

double power_at(const std::vector<StereoFrame>& frames, double freq)
{
    const double k = 2.0 * std::cos(2.0 * M_PI * freq / kRate);
    double s1 = 0, s2 = 0;
    for (const StereoFrame& f : frames) {
        const double s = f.left + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return frames.empty() ? 0.0 : (s1 * s1 + s2 * s2 - k * s1 * s2) / double(frames.size());
}

::testing::AssertionResult tune_stands_out(const std::vector<StereoFrame>& sound)
{
    const std::vector<size_t> blocks = unbroken_blocks(sound);
    if (blocks.size() < kFewestBlocks) {
        return ::testing::AssertionFailure() << "only " << blocks.size() << " stretches of " << kBlock
                                             << " frames sound without a break, of " << sound.size() << " frames";
    }
    double floor = 0;
    for (double f : kBetween) {
        floor = std::max(floor, block_power_at(sound, blocks, f));
    }
    std::string missing;
    for (double f : kTones) {
        const double power = block_power_at(sound, blocks, f);
        if (!(power > 8 * floor)) {
            missing += " " + std::to_string(f) + " Hz (power " + std::to_string(power) + ")";
        }
    }
    if (!missing.empty()) {
        return ::testing::AssertionFailure() << "notes that do not stand out:" << missing
                                             << "; the floor between the notes " << floor << " (" << blocks.size()
                                             << " stretches of " << kBlock << " frames)";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace demo_tune
